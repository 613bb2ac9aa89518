// Fuzz harness for the TPDU parser, the septet coding and the address
// field writer.  The first byte picks what the rest is:
//   mode 0, 1  a TPDU, hex-encoded by the harness (so that the parser gets
//              past the hex check) or, with bit 3, offered as it is; bit 2
//              puts a service-centre address in front, bit 4 writes the
//              hex in lower case.  What parses is written again as an
//              SMS-SUBMIT, which must parse to the same address, text and
//              header;
//   mode 2     septets: packing and unpacking with the fill bits of bits
//              2-4, in hex and in binary, of the rest as hex text and as
//              septet values;
//   mode 3     an address (the rest) with TON bits 2-4 and NPI bits 5-7:
//              what the writer accepts must come back from the parser.
// Every buffer handed over holds exactly its bytes, so a read beyond them
// is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/hex.h"
#include "fuzz_support.h"
#include "model/qe.h"
#include "model/tpdu.h"

namespace {

using fuzz::check;

std::string str(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

std::string option(const QE *qe, int key) {
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p != nullptr ? std::string(p, static_cast<size_t>(len)) : std::string();
}

bool all_digits(const std::string &s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Characters that pass ISO-8859-1 -> GSM -> ISO-8859-1 unchanged for sure.
bool plain_text(const std::string &s) {
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
        if (!ok) return false;
    }
    return true;
}

QE *parse_exact(const std::string &hex, int flags) {
    char *exact = static_cast<char *>(malloc(hex.size() ? hex.size() : 1));
    memcpy(exact, hex.data(), hex.size());
    QE *qe = gsm_unpack_tpdu2("fuzz", exact, static_cast<int>(hex.size()), flags);
    free(exact);
    return qe;
}

std::string header_bytes(const udh_t *udh) {
    if (udh == nullptr) return std::string();
    vbuf_t v;
    vbuf_init0(&v);
    udh_generate(udh, &v);
    std::string out = str(&v);
    vbuf_freeptr(&v);
    return out;
}

// A parsed entry written as an SMS-SUBMIT and parsed again.
void resubmit(const QE *qe) {
    bool submit = qe_option_get(qe, ZRP_KEY_DESTADDR) != nullptr;
    bool deliver = qe_option_get(qe, ZRP_KEY_SOURCEADDR) != nullptr;
    if (!submit && !deliver) return;
    int key = submit ? ZRP_KEY_DESTADDR : ZRP_KEY_SOURCEADDR;
    std::string addr = option(qe, key);
    int ton = qe_option_getint(qe, submit ? ZRP_KEY_DESTADDRTON : ZRP_KEY_SOURCEADDRTON, -1);
    int npi = qe_option_getint(qe, submit ? ZRP_KEY_DESTADDRNPI : ZRP_KEY_SOURCEADDRNPI, -1);
    int dcs = qe_option_getint(qe, ZRP_KEY_ORIGINAL_DCS, -1);
    check(ton >= 0 && ton <= 7 && npi >= 0 && npi <= 15 && dcs >= 0 && dcs <= 255);
    int charcode = qe_option_getint(qe, ZRP_KEY_CHARCODE, CHARCODE_GSM7);
    bool octets = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
    if (!octets) charcode = CHARCODE_GSM7;
    std::string text = option(qe, ZRP_KEY_MESSAGE);
    if (!octets)
        for (char c : text) check((static_cast<unsigned char>(c) & 0x80) == 0);
    std::string udh = header_bytes(qe->udh);

    vbuf_t pdu, da;
    vbuf_init0(&pdu);
    vbuf_init0(&da);
    vbuf_append2(&da, addr.data(), static_cast<int>(addr.size()));
    int n = gsm_encodepdu2(&pdu, 0, &da, ton, npi, dcs, charcode, qe->udh, text.data(),
                           static_cast<int>(text.size()));
    if (n < 0) {
        // Refused only for what the writer cannot put in an address field.
        check(vbuf_length(&pdu) == 0);
        // (An odd count of 255 digits whose filler is not F reads as 256.)
        check(ton == GSM_TON_ALPHANUMERIC ? addr.size() > 72 : !all_digits(addr) || addr.size() > 255);
    } else {
        check(n == vbuf_length(&pdu) && strlen(vbuf_tostring(&pdu)) == static_cast<size_t>(n));
        QE *again = parse_exact(str(&pdu), 0);
        check(again != nullptr);
        check(qe_option_getint(again, ZRP_KEY_DESTADDRTON, -1) == ton);
        check(qe_option_getint(again, ZRP_KEY_DESTADDRNPI, -1) == npi);
        std::string back = option(again, ZRP_KEY_DESTADDR);
        if (ton != GSM_TON_ALPHANUMERIC || plain_text(addr)) check(back == addr);
        check(header_bytes(again->udh) == udh);
        // The text comes back unless the header grew so that it was cut.
        int u = static_cast<int>(udh.size());
        int used = octets ? u : (8 * u + 6) / 7;
        if (used + static_cast<int>(text.size()) <= 255) check(option(again, ZRP_KEY_MESSAGE) == text);
        qe_free0(again);
    }
    vbuf_freeptr(&pdu);
    vbuf_freeptr(&da);
}

void parse_mode(uint8_t ctl, const uint8_t *data, size_t size) {
    std::string hex;
    if (ctl & 0x08) {
        hex.assign(reinterpret_cast<const char *>(data), size);
    } else {
        const char *digits = (ctl & 0x10) ? "0123456789abcdef" : hex_digits;
        for (size_t i = 0; i < size; ++i) {
            hex.push_back(digits[data[i] >> 4]);
            hex.push_back(digits[data[i] & 0xF]);
        }
    }
    QE *qe = parse_exact(hex, (ctl & 0x04) ? GSM_TPDU_SCA : 0);
    if (qe != nullptr) {
        resubmit(qe);
        qe_free0(qe);
    }
}

void septet_mode(uint8_t ctl, const uint8_t *data, size_t size) {
    const int fill = (ctl >> 2) & 7;
    if (size < 1) return;
    const int count = data[0];
    data++;
    size--;
    // The rest as hex text: NUL-terminated, exactly its bytes.
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    std::vector<char> out(static_cast<size_t>(count) + 1);
    check(gsm_decode(text, out.data(), count, fill) == (count > 0 ? count : 0));
    free(text);
    // The rest as binary octets, when it holds as many as the septets need.
    const size_t octets = static_cast<size_t>((fill + 7 * count + 7) / 8);
    if (count > 0 && size >= octets) {
        char *bin = static_cast<char *>(malloc(octets));
        memcpy(bin, data, octets);
        check(gsm_decode2(bin, out.data(), count, fill) == count);
        free(bin);
    }
    // The rest as septet values: packing and unpacking give them back.
    std::string septets;
    for (size_t i = 0; i < size; ++i) septets.push_back(static_cast<char>(data[i] & 0x7F));
    const int len = static_cast<int>(septets.size());
    const int packed = (fill + 7 * len + 7) / 8;
    std::vector<char> hex(2 * static_cast<size_t>(packed) + 1);
    check(gsm_encode(septets.data(), hex.data(), len, fill) == (fill + 7 * len + 3) / 4);
    check(strlen(hex.data()) == 2 * static_cast<size_t>(packed));
    std::vector<char> back(static_cast<size_t>(len) + 1);
    gsm_decode(hex.data(), back.data(), len, fill);
    check(memcmp(back.data(), septets.data(), septets.size()) == 0);
    std::vector<char> bin(static_cast<size_t>(packed) + 1);
    check(gsm_encode2(septets.data(), bin.data(), len, fill) == packed);
    gsm_decode2(bin.data(), back.data(), len, fill);
    check(memcmp(back.data(), septets.data(), septets.size()) == 0);
}

void address_mode(uint8_t ctl, const uint8_t *data, size_t size) {
    const int ton = (ctl >> 2) & 7, npi = ctl >> 5;
    std::string addr(reinterpret_cast<const char *>(data), size);
    vbuf_t field, a;
    vbuf_init0(&field);
    vbuf_init0(&a);
    vbuf_append2(&a, addr.data(), static_cast<int>(addr.size()));
    if (gsm_encode_address(&field, &a, ton, npi) != 0) {
        check(vbuf_length(&field) == 0);
        check(ton == GSM_TON_ALPHANUMERIC ? addr.size() > 72 : !all_digits(addr) || addr.size() > 255);
    } else {
        std::string f = str(&field);
        check(strlen(vbuf_tostring(&field)) == f.size());
        QE *qe = parse_exact("1100" + f + "0000A700", 0);
        check(qe != nullptr);
        if (ton != GSM_TON_ALPHANUMERIC || plain_text(addr)) check(option(qe, ZRP_KEY_DESTADDR) == addr);
        qe_free0(qe);
    }
    vbuf_freeptr(&field);
    vbuf_freeptr(&a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    switch (ctl & 3) {
    case 0:
    case 1: parse_mode(ctl, data + 1, size - 1); break;
    case 2: septet_mode(ctl, data + 1, size - 1); break;
    default: address_mode(ctl, data + 1, size - 1); break;
    }
    return 0;
}
