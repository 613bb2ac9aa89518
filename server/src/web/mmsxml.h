// Readers of the XML documents of the MMS interfaces, and XML Schema
// dates and durations.
//
// mms_parse_xml reads one MM7 SOAP request or reply, PAP document, or SI
// or SL document with libxml2 into a DOM tree and walks it with one small
// reader per element kind.  The readers fill a parseinfo_t, create the
// mms_t of an incoming message and set options on its queue entry.
//
// Callers: the incoming MMS interface (requests) and the outgoing MMS
// connector (replies).
//
// The documents come from outside.  They are parsed without network
// access, without entity substitution and without loading DTDs; a
// document that declares entities is refused, as is anything libxml2
// refuses (nesting too deep among others).  The readers walk only the
// element kinds they know, so their depth stays small.
//
// Times: every dateTime is UTC unless it carries an offset ("Z", "+hh:mm",
// "-hh:mm"), which is then applied; the server's time zone never matters.
// Durations hold at most XML_MAXFIELD per field so that no sum overflows
// and date arithmetic stays short.
//
// No state; any number of threads parse at the same time.
#pragma once

#include <time.h>

#include "base/pbuf.h"
#include "model/qe.h"
#include "web/mms.h"

#ifdef __cplusplus
extern "C" {
#endif

// The largest value one field of a duration may hold.
#define XML_MAXFIELD 1000000
// papstatus preset of a caller reading a PAP reply: a reply that carries
// no result code is then refused with 2000.
#define PAP_STATUS_NONE (-1)

typedef struct parseinfo_t {
    int messagetype;          // document kind (128 SubmitReq .. 154 badmessage-response); -1 none
    int papstatus;
    int mm7status;
    int papmajor, papminor;   // from the DOCTYPE; 0 when absent
    time_t now;
    mms_t *mms;               // created by a request reader; the caller owns it
    QE *qe;                   // set by the caller
    pbuf_t *recipients;       // list the address readers append to (borrowed)
    char *dlrurl;             // heap copies the caller frees (parseinfo_clear)
    char *href;
    char *transactionid;
    char *messageid;
    char *contentid;
    char *contentname;
    char *statustext;
    char *pushid;
    char *supportedversions;  // not valid after the call
    char *mm7version;
} parseinfo_t;

// 0 when the document was read, -1 otherwise (mm7status and papstatus
// then say why).  The caller zeroes *info, sets qe and, for PAP, papstatus
// 1000 (PAP_STATUS_NONE for a reply).
int mms_parse_xml(const char *buf, int len, parseinfo_t *info);
// Frees the texts of *info (not the MMS).
void parseinfo_clear(parseinfo_t *info);

// Seconds since the epoch of a dateTime, -1 when unreadable.
time_t xml_parse_time(const char *text);
// The same; *tm (may be null) gets the instant as UTC broken-down time.
time_t xml_parse_time2(const char *text, struct tm *tm);
// A dateTime (*relative 0, *tm the UTC fields) or a duration (*relative
// 1; tm_year years, tm_mon months, tm_mday days, tm_hour, tm_min, tm_sec
// as written, negative for "-P"); 0, or -1 when unreadable.
int xml_parse_date(const char *text, struct tm *tm, int *relative);
// base (UTC broken-down) plus duration (as from xml_parse_date) into
// *result (normalised, UTC).
void xml_dateadd(const struct tm *base, const struct tm *duration, struct tm *result);
// Days of a month (1..12; 0 is December of the year before) of a
// calendar year.
int maxdays(int year, int month);

#ifdef __cplusplus
}
#endif
