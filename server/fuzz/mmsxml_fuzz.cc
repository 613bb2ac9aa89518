// Fuzz harness for the MM7, PAP, SI and SL readers and the XML Schema date
// readers: any bytes as a document, read once as a request (PAP status
// preset 1000) and once as a PAP reply (no status).  A refused document
// names a status; a reply without a result code is never accepted; a
// created record's recipients are all present.  The same bytes as a
// dateTime or duration: a duration added to a date yields a valid date.
// fuzz-runs: 10000
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "web/mmsxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zrp_init_options();
    const std::string doc(reinterpret_cast<const char *>(data), size);
    for (int preset : {1000, PAP_STATUS_NONE}) {
        QE *qe = qe_create();
        qe_option_add(qe, ZRP_KEY_ID, "17");
        parseinfo_t info{};
        info.qe = qe;
        info.papstatus = preset;
        const int rc = mms_parse_xml(doc.data(), static_cast<int>(doc.size()), &info);
        fuzz::check(rc == 0 || rc == -1);
        if (rc < 0) fuzz::check(info.mm7status != 0 || info.papstatus != preset);
        if (preset == PAP_STATUS_NONE) fuzz::check(rc < 0 || info.papstatus != PAP_STATUS_NONE);
        if (info.mms != nullptr) {
            for (pbuf_t *list : {info.mms->to, info.mms->cc, info.mms->bcc})
                for (int i = 0; i < pbuf_size(list); i++) fuzz::check(pbuf_getat(list, i) != nullptr);
            mms_destroy(info.mms);
        }
        parseinfo_clear(&info);
        qe_free0(qe);
    }
    const std::string text = doc.substr(0, doc.find('\0'));
    struct tm tm{};
    int relative = 0;
    if (xml_parse_date(text.c_str(), &tm, &relative) == 0 && relative) {
        struct tm base{}, out{};
        xml_parse_time2("2024-02-29T23:59:59Z", &base);
        xml_dateadd(&base, &tm, &out);
        fuzz::check(out.tm_mon >= 0 && out.tm_mon <= 11 && out.tm_mday >= 1 &&
                    out.tm_mday <= maxdays(out.tm_year + 1900, out.tm_mon + 1));
    }
    return 0;
}
