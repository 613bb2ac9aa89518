// A connector's treatment of message text, validity period and keyword.
//
// Text travels inside the gateway in the character code of the message's
// option CHARCODE.  On reception a driver hands the received bytes to
// connector_formatmessage_in, which settles the code the gateway keeps and
// stores the converted text as MESSAGE; on sending connector_formatmessage_out
// converts MESSAGE into a code the connector's protocol can carry.  Both go
// through connector_formatmessage2: the forced message, the unconverted pass
// or recode() (engine/recode.h), then the outgoing quoted reply, the byte
// mapping table of the direction and the REGEXP_MESSAGE substitutions, and
// FORCE_CHARCODE on the way out.  Nothing here cuts text: bytes holding 0
// (the GSM "@", UCS-2) go through the substitutions whole.
//
// Also here: the validity period set on reception (connector_checkvp) and
// sent (connector_get_vp), the keyword sent (connector_getkeyword), the
// credit check drivers make before accepting a message (cc_check_credits),
// and the choice of the gateway's text code (charcode_other).
//
// Callers: protocol drivers, the engine's sending path, the ZRP and HTTP
// intakes.  All work on the calling thread's own buffers and the message it
// holds; connector settings are read without locks (they change only while
// connector threads are paused).  connector_checkvp takes the child's
// userlock and then the user's own lock (through the user hook);
// cc_check_credits takes the userlock to read the user's name.  What users
// and the connector log contribute comes through connectorconv_hooks().
#pragma once

#include <stdint.h>

#include "base/vbuf.h"
#include "engine/connector.h"
#include "engine/recode.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// The gateway's internal text code (general DEFAULT_CHARCODE_TEXT, 0 when
// unset), written by the configuration load before connector threads run.
extern int default_charcode_text;

// The character code to convert a message's text into: for codes 0, 1 and
// 3 a configured code above 0 wins; UCS-2 (4) becomes UTF-8 when 32 is
// configured and UTF-8 becomes UCS-2 when 4 is; otherwise the message's code.
int charcode_other(int charcode, int text_charcode);

// The message's CHARCODE, else default_charcode_text.
int connector_getcharcode(connector_t *c, const QE *qe);

// Converts len bytes of text in srccode into out (emptied first) for a
// connector allowing these encodings (ZRP_ENCODING_*), in this direction
// (MAPPINGTYPE_IN or _OUT).  dstcode is the code the caller wants; the
// result is the code of what out holds (outgoing: FORCE_CHARCODE when set).
// c and qe may be null (no connector settings, no message options).
int connector_formatmessage2(connector_t *c, QE *qe, int srccode, int dstcode, uint32_t allowed,
                             int direction, const void *text, int len, vbuf_t *out);
// Converts received text and stores it in the message as MESSAGE with its
// CHARCODE; returns the stored length.
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const void *text, int len);
// Converts the message's MESSAGE (in srccode) for sending into out; returns
// the code of out, also written to *dstcode when given.
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int srccode, int *dstcode,
                                vbuf_t *out);

// Settles VP on reception from the received validity period (seconds, or
// CONNECTOR_VP_UNSET when the submission carried none): FORCE_VP -2 removes
// it, another FORCE_VP sets it, else the received one or DEFAULT_VP, kept
// within the bound user's MIN_VP and MAX_VP.  Returns 0.
int connector_checkvp(connectorchild_t *cc, QE *qe, int vp);
// The validity period to send: VP (CONNECTOR_VP_UNSET when absent), capped
// by MAX_VP when that is not negative.
int connector_get_vp(connector_t *c, const QE *qe);
// The message's KEYWORD after REGEXP_KEYWORD and the outgoing byte mapping,
// as a new NUL-terminated string the caller frees (its length in *len when
// given); null when the message has none.
char *connector_getkeyword(connector_t *c, const QE *qe, int *len);
// 0 when the child's user may send one more message; otherwise the credit
// check's result code, after a RECEIVE record in the connector log.
int cc_check_credits(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif
