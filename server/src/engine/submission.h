// The front doors' share of message submission: what the ZRP server
// (job_to_queue), the HTTP "/bin/send" interface and the SMTP server each
// do with a client's submission before and after it becomes a queue entry,
// written once so that the doors cannot drift apart in how they check a
// value or who frees what.
//
// A door walks its own parameters (ZRP options, form or JSON fields, a
// mail's option headers); here are the pieces the doors share:
//   - submission_rule and submission_apply: the key policy, one table with
//     a column per door (ZRP and HTTP) saying what is done with each key
//     and who may give it;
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
// ---- the key policy ------------------------------------------------------------
//
// How each front door takes a key of a client's submission: one rule per
// door, side by side in one table (submission.cc), so that where the doors
// differ on purpose it is a cell, and a change made for one door is seen
// beside the other.  A key without a row is a keyword: kept as given
// unless it is a system keyword (for ZRP, a key that is no keyword is the
// client's own option where the connector allows them).

// The doors, one column each.
typedef enum submission_door_t {
    SUBMISSION_DOOR_ZRP = 0,   // job_to_queue
    SUBMISSION_DOOR_HTTP = 1,  // "/bin/send"
    SUBMISSION_DOORS = 2
} submission_door_t;

// What a door does with the value.
typedef enum submission_use_t {
    SUBMISSION_USE_KEYWORD = 0,     // kept when a keyword that is not a system one
    SUBMISSION_USE_CUSTOM,          // as KEYWORD; a key that is no keyword is the client's own option
                                    // (CF1_ALLOW_CUSTOM_OPTIONS_IN), when not empty
    SUBMISSION_USE_SKIP,            // taken elsewhere (addresses, text, log-in), or ignored
    SUBMISSION_USE_DOOR,            // the door's own, remembered for after the walk
    SUBMISSION_USE_REMEMBER,        // address TON and NPI, validity period (submission_take)
    SUBMISSION_USE_REPLACE,         // kept as given
    SUBMISSION_USE_ADD,             // added beside any earlier one
    SUBMISSION_USE_NUMBER,          // kept as its decimal value
    SUBMISSION_USE_DELTIME,         // seconds from now, as given (atoi)
    SUBMISSION_USE_DELTIME_STRICT,  // seconds from now, only a whole number above 0
    SUBMISSION_USE_PRIORITY,        // a whole number, else 3
    SUBMISSION_USE_DCS,             // the coding it names (qe_parsedcs)
    SUBMISSION_USE_SINGLESHOT,      // above 0: message mode 2
    SUBMISSION_USE_UDH,             // the user data header (hexadecimal with hex)
    SUBMISSION_USE_UDH_COUNTED,     // the same, hexadecimal, SUBMISSION_UDH_LENGTH
    SUBMISSION_USE_BYTES,           // added as bytes (hexadecimal with hex); 11 when it is not
    SUBMISSION_USE_BYTES_IF_HEX     // added as the bytes of hexadecimal; ignored when it is not
} submission_use_t;

// Who may give the key; a closed gate drops the value, the submission goes on.
typedef enum submission_gate_t {
    SUBMISSION_GATE_ANY = 0,
    SUBMISSION_GATE_ALLOWROUTE,          // the connector's ALLOWROUTE
    SUBMISSION_GATE_ALLOWROUTE_OR_USER,  // ALLOWROUTE, or the user's AU_PERM_HTTP_ROUTE
    SUBMISSION_GATE_USER_QPRIORITY,      // the user's AU_PERM_QPRIORITY
    SUBMISSION_GATE_ALLOW_QPRIORITY,     // the connector's ALLOW_QPRIORITY
    SUBMISSION_GATE_USER_XUSERNAME,      // the user's AU_PERM_XUSERNAME: whose queue the message lands in
    SUBMISSION_GATE_QUERY,               // a query's only (message type QUERY)
    SUBMISSION_GATE_DLR                  // a delivery report's only (message type DLR)
} submission_gate_t;

typedef struct submission_rule_t {
    submission_use_t use;
    submission_gate_t gate;
} submission_rule_t;

// The rule of door for key.
submission_rule_t submission_rule(submission_door_t door, int key);
// Takes one value (len bytes) by rule onto qe, or into s for REMEMBER;
// msgtype is the submission's message type, hex whether the door's values
// are hexadecimal.  0 when taken (also when the gate dropped it); 11 or 15
// as submission_udh gives them, 11 for BYTES that are not hexadecimal; -1
// for SKIP and DOOR, which the door handles itself.
int submission_apply(connectorchild_t *cc, QE *qe, submission_t *s, submission_rule_t rule, int key,
                     const char *value, int len, int msgtype, int hex);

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
// converted for intake (connector_formatmessage_in); a mail (MSGTYPE
// EMAIL) is stored as it came.  With udhi the text begins with a user data
// header, which becomes the entry's header and is not part of the text.  0, or 15 when udhi is given and the front of the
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
