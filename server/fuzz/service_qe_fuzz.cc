// Fuzz harness for the remote message store's reply parser: any bytes as a
// "/qe/next" reply.  Besides memory safety it checks that an entry read
// from a reply and written as a save body reads back as the same body (the
// store hands out what it was given).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json.h>

#include "store/service_qe.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

const bool kKeywords = (zrp_init_options(), true);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly size bytes on the heap, so any over-read is caught.
    auto* in = static_cast<char*>(malloc(size > 0 ? size : 1));
    if (size > 0) memcpy(in, data, size);
    QE* qe = qe_service_parse_entry(in, static_cast<int>(size));
    if (qe != nullptr) {
        vbuf_t body;
        vbuf_init0(&body);
        qe_service_build_save_body(&body, "c", qe);
        json_value* doc = json_parse(vbuf_tostring(&body), static_cast<size_t>(vbuf_length(&body)));
        check(doc != nullptr && doc->type == json_object && doc->u.object.length == 2);
        // The inner object is what "next" would hand back.
        const json_value* inner = doc->u.object.values[0].value;
        vbuf_t reply;
        vbuf_init0(&reply);
        const char* start = strstr(vbuf_tostring(&body), "{ \"retry_offset\"");
        const char* end = strstr(vbuf_tostring(&body), " }, \"connector\"");
        check(inner->type == json_object && start != nullptr && end != nullptr);
        vbuf_append2(&reply, start, static_cast<int>(end - start) + 2);
        QE* again = qe_service_parse_entry(vbuf_tostring(&reply), vbuf_length(&reply));
        check(again != nullptr);
        vbuf_t body2;
        vbuf_init0(&body2);
        qe_service_build_save_body(&body2, "c", again);
        check(vbuf_length(&body) == vbuf_length(&body2) &&
              memcmp(vbuf_tostring(&body), vbuf_tostring(&body2), static_cast<size_t>(vbuf_length(&body))) == 0);
        json_value_free(doc);
        qe_free0(again);
        qe_free0(qe);
        vbuf_freeptr(&body);
        vbuf_freeptr(&body2);
        vbuf_freeptr(&reply);
    }
    free(in);
    return 0;
}
