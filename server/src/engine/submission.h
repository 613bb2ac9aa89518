// The front doors' share of message submission: what the ZRP server
// (job_to_queue), the HTTP "/bin/send" interface and the SMTP server each
// do with a client's submission before and after it becomes a queue entry,
// written once so that the doors cannot drift apart in how they check a
// value or who frees what.
//
// A door walks its own parameters (ZRP options, form or JSON fields, a
// mail's option headers) and keeps its own rules for them; here are the
// pieces the doors share:
//   - submission_take remembers the source and destination TON and NPI and
//     the validity period, which are settled only once the addresses are
//     known (submission_setaddrtypes, connector_checkvp);
//   - submission_udh turns a UDH value into the entry's user data header,
//     submission_text a message text (with a header at its front when the
//     client said so) into the entry's text;
//   - submission_unhex and submission_number are the strict readers of
//     hexadecimal and decimal values the doors use;
//   - submission_before_receive asks the before_receive plugins about one
//     part, and submission_split cuts an entry into its parts (PRE_SPLIT)
//     and hands them, one by one, to the door's receiving of a part.
// Where the doors differ on purpose (whether a value is hexadecimal, a UDH
// value without its length octet, whether the connector forced the source)
// the difference is a parameter.
//
// Results are ZRP result codes, as the doors answer them: 0, 11 for
// hexadecimal that is not, 15 for a user data header that does not parse,
// 17 when memory runs out, or the code of the step that refused.
//
// Thread-safety: everything runs on the submitting session's thread on the
// entry that thread holds; nothing here keeps state between calls.
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a submission's option walk remembers for after the walk.
typedef struct submission_t {
    int ton[4];  // source TON, source NPI, destination TON, destination NPI; -1: not given
    int vp;      // validity period in seconds; CONNECTOR_VP_UNSET: not given
} submission_t;

// Nothing given yet.
void submission_init(submission_t *s);
// Remembers the value (decimal) of SOURCEADDRTON, SOURCEADDRNPI,
// DESTADDRTON, DESTADDRNPI or VP: 1.  Any other key: 0, nothing done.
int submission_take(submission_t *s, int key, const char *value);
// Sets the remembered TON and NPI of both addresses through the
// connector's rules (connector_setaddrton, connector_setaddrnpi); with
// forced (the connector forced the source address) the source's are
// taken as not given.
void submission_setaddrtypes(connector_t *c, QE *qe, const submission_t *s, int forced);

// Flags of submission_udh.
#define SUBMISSION_HEX 1          // the value is hexadecimal
#define SUBMISSION_UDH_LENGTH 2   // a value whose first octet is not the count of those after it is the
                                  // header's elements: their count goes in front as the length octet

// A UDH value (len bytes) as the entry's user data header.  0; 11 when
// SUBMISSION_HEX is given and the value is not hexadecimal; 15 when it
// gives no header (also for an empty value).
int submission_udh(QE *qe, const char *value, int len, int flags);
// A message text (len bytes, already decoded) as the entry's text,
// converted for intake (connector_formatmessage_in).  With udhi the text
// begins with a user data header, which becomes the entry's header and is
// not part of the text.  0, or 15 when udhi is given and the front of the
// text is no header.  *stored (may be null) receives the length of the
// text stored.
int submission_text(connectorchild_t *cc, QE *qe, const char *text, int len, int udhi, int *stored);
// 1 when text is a whole decimal number (an optional sign, no other
// character) within int, with its value in *out; else 0.
int submission_number(const char *text, int *out);

// The before_receive plugins on one part.  0 when they accept (the part
// stays the caller's); else the part is freed and the refusal's code is
// returned: the refusing plugin's error code, else 1 for a negative
// answer, else the answer itself.  The plugin's error message, when it
// gave one, is appended to why (may be null).
int submission_before_receive(connectorchild_t *cc, QE *qe, vbuf_t *why);

// What a door does with one part of a submission: takes the part in every
// case (queued or freed).  0 to go on with the next part, else the code
// that stops the submission.
typedef int (*submission_part_fn)(connectorchild_t *cc, QE *part, void *arg);
// Cuts qe into one entry per PDU (connector_pre_split, with its credit
// check for that many PDUs; without PRE_SPLIT qe is the only part) and
// hands the parts in order to receive while it returns 0.
//
// Ownership: takes qe in every case.  Each part handed to receive is
// receive's.  Everything else is freed here: qe and every part made from
// it when the split or its credit check fails (or the list of parts
// cannot be made), the parts not yet handed on once receive refuses one,
// and qe when the split left it out of the parts.
//
// Returns 17 when the list of parts cannot be made, the split's code when
// it fails, else receive's result for the last part handed on (0 when
// every part was taken).  *event (may be null) receives the split's event.
int submission_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, int *event,
                     submission_part_fn receive, void *arg);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

// Hexadecimal text (either case) into bytes: false for an odd length or a
// byte that is not a hex digit (a pair such as "0Z" is no zero byte), out
// then unspecified.
bool submission_unhex(std::string_view hex, std::string *out);
#endif
