// A decoded short message, the neutral form between a protocol layer and the
// connector engine.
//
// The loadable-driver connector and other protocol code that does not build
// a queue entry itself fill a message_t; the engine converts it into a queue
// entry (connector_handle_message).  Addresses, text and header are byte
// buffers; every option without a field of its own goes into the holder.
// The record owns its texts, buffers, holder and PDU list; qe and mmsbody are
// borrowed.  No lock.
#pragma once

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/zrpoption.h"

struct QE;

#ifdef __cplusplus
extern "C" {
#endif

typedef struct message_t {
    char *id;  // owned, may be null
    int charcode;
    int concatsmsmax;  // -1 = none
    int concatsmsref;  // -1 = none
    int concatsmsseq;  // -1 = none
    int dcs;
    int destaddr_npi;
    int destaddr_ton;
    int destport;  // -1 = none
    int dlr;
    int flags;
    int len;
    int messagetype;
    int msgclass;
    int protocolid;
    int sourceaddr_npi;
    int sourceaddr_ton;
    int sourceport;  // -1 = none
    int status;
    int udhlen;
    int vp;  // INT_MIN = unset
    time_t deltime;
    char *receipt;  // owned, may be null
    char *itemid;   // owned, may be null
    struct QE *qe;  // borrowed
    zrp_oh_t oh;    // further options
    pbuf_t *pdus;   // owned (freed with its own policy); null until used
    void *mmsbody;  // the MMS body's MIME part, borrowed
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    vbuf_t message;
    vbuf_t udh;
    vbuf_t keyword;
    vbuf_t messageid_in;
    vbuf_t username;
} message_t;

// Null only when memory runs out; release with message_free.
message_t *message_create(void);
// Frees what the record owns, not the record (it must be created again).
void message_destroy(message_t *m);
// message_destroy and the record; null is ignored.
void message_free(message_t *m);

#ifdef __cplusplus
}
#endif
