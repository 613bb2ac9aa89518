// A typical submitted message, the one workload the benchmarks of the option
// holder, the ZRP framing, the queue entry and the record codec all measure:
// addresses with type and plan, a text, a report wish, user and connector,
// times and an id of another system beyond 32 bits.
//
// Header-only on purpose: the benchmarks link only the core library, so
// they include this file by its path ("../tests/support/model_typical.h").
#pragma once

#include <stdint.h>

#include <string>

#include "model/qe.h"
#include "model/udh.h"
#include "model/zrpoption.h"

namespace zavtest {

// Twelve options, one of each value type among them.
inline void model_typical_options(zrp_oh_t *oh) {
    zrp_option_add(oh, ZRP_KEY_SOURCEADDR, "46700000001");
    zrp_option_addint(oh, ZRP_KEY_SOURCEADDRTON, 1);
    zrp_option_addint(oh, ZRP_KEY_SOURCEADDRNPI, 1);
    zrp_option_add(oh, ZRP_KEY_DESTADDR, "46700000002");
    zrp_option_addint(oh, ZRP_KEY_DESTADDRTON, 1);
    zrp_option_addint(oh, ZRP_KEY_DESTADDRNPI, 1);
    zrp_option_addint(oh, ZRP_KEY_DLR, 1);
    zrp_option_addint(oh, ZRP_KEY_CHARCODE, 1);
    zrp_option_addtime(oh, ZRP_KEY_SCTS, 1700000000);
    zrp_option_add(oh, ZRP_KEY_SERVICETYPE, "CMT");
    zrp_option_addint64(oh, ZRP_KEY_ORIGID, 5000000000LL);
    zrp_option_add(oh, ZRP_KEY_MESSAGE, "Hello there, this is a short message of some length.");
}

// The same message as a queue entry with the given id: a full 160-character
// text, and what the server adds on intake (user, connector, start time,
// validity, the sender's address and message id).
inline void model_typical_qe(QE *qe, int64_t id) {
    qe_option_addint64(qe, ZRP_KEY_ID, id);
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "46700000001");
    qe_option_addint(qe, ZRP_KEY_SOURCEADDRTON, 1);
    qe_option_addint(qe, ZRP_KEY_SOURCEADDRNPI, 1);
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46700000002");
    qe_option_addint(qe, ZRP_KEY_DESTADDRTON, 1);
    qe_option_addint(qe, ZRP_KEY_DESTADDRNPI, 1);
    qe_option_add(qe, ZRP_KEY_MESSAGE, std::string(160, 'm').c_str());
    qe_option_addint(qe, ZRP_KEY_DLR, 1);
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    qe_option_add(qe, ZRP_KEY_CONNECTOR, "smpp-in");
    qe_option_addtime(qe, ZRP_KEY_STARTSECS, 1700000000);
    qe_option_addint(qe, ZRP_KEY_VP, 86400);
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "CMT");
    qe_option_add(qe, ZRP_KEY_REMOTEIP, "192.0.2.10");
    qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "abc-1");
    qe_option_addint64(qe, ZRP_KEY_ORIGID, 5000000000LL);
}

// A message as the SMPP intake queues it, built by the same calls in the
// same order: the client's address and port, the bound user, the incoming
// connector and its queue priority, the start time, the header the
// connector creates, the id, both addresses (and their originals) with type
// and plan, the data coding, the report wish and a 160-character text; then
// routing reads the addresses.
inline QE *model_smpp_qe(int64_t id) {
    QE *qe = qe_create_at2(1700000000, 123456);
    if (qe == nullptr) return nullptr;
    qe_option_replace(qe, ZRP_KEY_REMOTEIP, "192.0.2.10");
    qe_option_replace(qe, ZRP_KEY_REMOTEPORT, "40312");
    qe_option_delete(qe, ZRP_KEY_USERNAME);
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    qe_option_replace(qe, ZRP_KEY_CONNECTOR, "smpp-in");
    qe_option_replaceint(qe, ZRP_KEY_QPRIORITY, 3);
    qe_option_replaceint(qe, ZRP_KEY_STARTSECS, 1700000000);
    qe_option_replaceint(qe, ZRP_KEY_STARTMSECS, 123);
    udh_free(qe->udh);
    qe->udh = udh_create(UDH_FLAG_FORCE_CONCAT);
    qe->udh_state = ZRP_STATE_NEW;
    qe_option_addint64(qe, ZRP_KEY_ID, id);
    qe_option_replace(qe, ZRP_KEY_ORIGSOURCEADDR, "46700000001");
    qe_option_replace(qe, ZRP_KEY_ORIGDESTADDR, "46700000002");
    qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "46700000001");
    qe_option_replace(qe, ZRP_KEY_DESTADDR, "46700000002");
    qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTON, 1);
    qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRNPI, 1);
    qe_option_replaceint(qe, ZRP_KEY_DESTADDRTON, 1);
    qe_option_replaceint(qe, ZRP_KEY_DESTADDRNPI, 1);
    qe_option_replaceint(qe, ZRP_KEY_DCS, 0);
    qe_option_replaceint(qe, ZRP_KEY_ORIGINAL_DCS, 0);
    qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
    const std::string text(160, 'm');
    qe_option_replace2(qe, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    (void)qe_option_get(qe, ZRP_KEY_SOURCEADDR);
    (void)qe_option_get(qe, ZRP_KEY_DESTADDR);
    return qe;
}

}  // namespace zavtest
