// The data of one received delivery report.
//
// A protocol driver fills a dlrinfo_t from a receipt (status, dates, the
// message-centre reference in `keyword`, error and network details) and
// hands it to the delivery-report store, which matches it to the pending
// report and builds the report message.  The record owns its text buffers
// and proxydata; mess, delayed, qe, cc and oh are borrowed.  No lock: the
// thread that received the receipt uses it and frees it.
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/vbuf.h"
#include "model/qe.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dlrinfo_t {
    int messlen;
    zrp_status_t status;
    int bufferedstatus;  // -1 = none
    int message_error;
    int network_error;  // -1 = none
    int npdus;          // -1 = unknown
    time_t sdate;        // submit date
    time_t ddate;        // done date
    time_t received_at;  // time of reception
    const char *mess;    // the receipt text, borrowed
    int *delayed;        // the driver's "answer delayed" flag, borrowed
    QE *qe;
    post_response_t *post_response;
    dlr_post_response_t *dlr_post_response;
    void *proxydata;       // owned (oqa_free)
    connectorchild_t *cc;  // borrowed
    vbuf_t keyword;        // the message-centre reference of the match
    vbuf_t err;
    vbuf_t infotext;
    vbuf_t mcc;
    vbuf_t mnc;
    vbuf_t msc;
    vbuf_t imsi;
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    vbuf_t statustext;
    zrp_oh_t *oh;  // extra options, borrowed
    vbuf_t service_type;
    vbuf_t part_id;
    // A driver that can answer the receipt after its reader has moved on
    // sets answer and what it needs to write the answer (the request's
    // command, sequence number and the child's connection number; cc is
    // the child).  A receipt held until the answers in flight on its
    // connector are applied is answered through it once it was matched or
    // given up, with the matcher's result (1 or 0: taken; -1: its report
    // could not be stored, the centre should send it again), or called
    // with -2 when it is dropped unanswered.  Null: never held.
    void (*answer)(struct dlrinfo_t *info, int result);
    uint32_t answer_operation;
    int answer_trn;
    int answer_conn;
} dlrinfo_t;

// Null only when memory runs out.
dlrinfo_t *dlrinfo_create(void);
// Frees the twelve text buffers, proxydata and the record; null is ignored.
void dlrinfo_free(dlrinfo_t *d);

#ifdef __cplusplus
}
#endif
