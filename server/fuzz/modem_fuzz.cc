// Fuzz harness for what a modem line brings in: result lines read from raw
// bytes, their classification, and the status reports a GSM device lists.
// The first byte picks what the rest is:
//   mode 0  raw bytes of the line, read as one result (several results
//           with bit 2: each read starts where the text's next line does);
//   mode 1  one line, classified (embedded NULs end it);
//   mode 2  a status report TPDU in hex, bit 2 with a service-centre
//           address in front; bit 3 hex-encodes the rest first so that the
//           parser gets past the hex check;
//   mode 3  a received line as the GSM poll judges it (skipped or not).
// Every buffer handed over holds exactly its bytes, so a read beyond them
// is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/io.h"
#include "drivers/gsm.h"
#include "drivers/modem.h"
#include "fuzz_support.h"

namespace {

using fuzz::check;

// The holder's texts stay terminated within their arrays, and the code is
// one of the table's.
void check_holder(const FaxData *fd) {
    check(memchr(fd->msgtxt, '\0', sizeof fd->msgtxt) != nullptr);
    check(memchr(fd->remote_id, '\0', sizeof fd->remote_id) != nullptr);
    const int m = fd->message;
    check(m == -1 || (m >= 0 && m <= 9) || m == 17 || m == 18 || m == 19);
}

void read_mode(uint8_t ctl, const uint8_t *data, size_t size) {
    FaxData *fd = fd_create();
    if (fd == nullptr) return;
    char *exact = static_cast<char *>(malloc(size ? size : 1));
    memcpy(exact, data, size);
    deadline_t d;
    deadline_init(0, &d);
    if (ctl & 0x04) {
        // Each line of the text as a result of its own.
        size_t at = 0;
        while (at < size) {
            const char *nl = static_cast<const char *>(memchr(exact + at, '\n', size - at));
            const size_t end = nl != nullptr ? static_cast<size_t>(nl - exact) + 1 : size;
            const int rc = mread_message_buf(fd, exact + at, static_cast<int>(end - at), &d);
            check(rc == 0 || rc == -1 || rc == -2);
            check_holder(fd);
            at = end;
        }
    } else {
        const int rc = mread_message_buf(fd, exact, static_cast<int>(size), &d);
        // -2: the bytes ran out before a line ended, and there is no stream.
        check(rc == 0 || rc == -1 || rc == -2);
        if (rc != 0) check(fd->message == -1);
        check_holder(fd);
    }
    free(exact);
    fd_free(fd);
}

void parse_mode(const uint8_t *data, size_t size) {
    FaxData *fd = fd_create();
    if (fd == nullptr) return;
    char *line = static_cast<char *>(malloc(size + 1));
    memcpy(line, data, size);
    line[size] = '\0';
    const int code = msg_parse(fd, line);
    check(code == fd->message);
    check_holder(fd);
    free(line);
    fd_free(fd);
}

void report_mode(uint8_t ctl, const uint8_t *data, size_t size) {
    std::string hex;
    if (ctl & 0x08) {
        static const char kDigits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < size; ++i) {
            hex.push_back(kDigits[data[i] >> 4]);
            hex.push_back(kDigits[data[i] & 0xF]);
        }
    } else {
        hex.assign(reinterpret_cast<const char *>(data), size);
    }
    char *exact = static_cast<char *>(malloc(hex.size() ? hex.size() : 1));
    memcpy(exact, hex.data(), hex.size());
    gsm_status_report_t r;
    if (gsm_parse_status_report(exact, static_cast<int>(hex.size()), (ctl & 0x04) != 0, &r)) {
        check(r.reference >= 0 && r.reference <= 255 && r.status >= 0 && r.status <= 255);
        check(r.recipient.size() <= 255);
        for (char c : r.recipient) check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        const zrp_status_t s = gsm_report_status(r.status);
        check(s == ZRP_STATUS_DELIVERED || s == ZRP_STATUS_INPROCESS || s == ZRP_STATUS_FAILED);
    }
    free(exact);
}

void ignored_mode(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    const int skip = gsm_should_be_ignored(line.c_str());
    check(skip == 0 || skip == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    switch (ctl & 3) {
    case 0: read_mode(ctl, data + 1, size - 1); break;
    case 1: parse_mode(data + 1, size - 1); break;
    case 2: report_mode(ctl, data + 1, size - 1); break;
    default: ignored_mode(data + 1, size - 1); break;
    }
    return 0;
}
