// SMS transfer PDUs (3GPP TS 23.040, GSM 03.40) and GSM 03.38 septet packing.
//
// The GSM modem connector, the UCP and OIS drivers, the alphanumeric-address
// encoder and the Perl bridge exchange short messages as TPDUs in hex text
// and as packed septets.  This module holds that coding:
// - packing and unpacking of 7-bit values (one value per byte, as the
//   character-set module leaves GSM text) into septet streams, in hex text
//   (gsm_encode/gsm_decode) or binary (gsm_encode2/gsm_decode2).  Bit k of
//   septet n is bit (7n + k + fill) of the octet stream; the `fill` zero
//   bits first align text that follows a user data header;
// - semi-octet digit strings and address fields;
// - the writer of one SMS-SUBMIT (gsm_encodepdu and friends) and the parser
//   of a received SMS-SUBMIT or SMS-DELIVER into a queue entry
//   (gsm_unpack_tpdu).
// Character-set conversion is not done here: callers convert to and from the
// GSM alphabet (base character-set module).
//
// The engine-free forms gsm_encodepdu2 and gsm_unpack_tpdu2 take the values
// a connector would decide (address type, data coding, whether a
// service-centre address leads) as arguments; the forms that take a
// connector child or thread snapshot apply the connector's rules and are
// what the drivers call.
//
// Thread-safety: everything here is reentrant; entries are owned by the
// caller.  Hex input is either case, hex output upper case.
//
// Failure: a TPDU parse never keeps a partial entry: an odd length, a field
// that runs past the input or a user data header that does not parse gives
// null (logged at ERROR, the header case by the header parser).  Decoders
// never read past the input they are given.
#pragma once

#include "base/vbuf.h"
#include "model/udh.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QE QE;
typedef struct qepdu_t qepdu_t;
typedef struct connectorthread_t connectorthread_t;
typedef struct connectorchild_t connectorchild_t;

// ---- septets and octets -------------------------------------------------

// Packs len 7-bit values after fill zero bits and writes the octets as
// upper-case hex, NUL-terminated, into out (which holds 2 * octets + 1,
// octets = (fill + 7 * len + 7) / 8).  Returns the semi-octets the bits
// occupy, (fill + 7 * len + 3) / 4 (the length field of an alphanumeric
// address).  A null in gives "" and 0; len 0 packs only the fill bits.
int gsm_encode(const char *in, char *out, int len, int fill);
// The same into binary octets; returns the number of octets written.
int gsm_encode2(const char *in, char *out, int len, int fill);
// Skips fill bits and unpacks count septets from hex text into out (one
// value per byte, NUL-terminated; out holds count + 1).  Septets beyond the
// end of the hex text (or at a character that is not hex) read as 0.
// Returns count; 0 for count <= 0.
int gsm_decode(const char *hex, char *out, int count, int fill);
// The same from binary octets; bin must hold (fill + 7 * count + 7) / 8
// octets.
int gsm_decode2(const char *bin, char *out, int count, int fill);

// Value of two hex characters (either case; a character that is not hex
// counts as 0) into *val; returns p + 2.
const char *get_octet_val(const char *p, int *val);
// Takes the two characters of a semi-octet pair and writes them in reading
// order into buf (NUL-terminated): a missing second character is written as
// F, and an F (or f) that comes out second, the filler, is dropped.  Returns
// the position after the pair (after the one character when the second was
// missing).
const char *get_octet_str_swapped(const char *p, char buf[3]);

// Appends the type-of-address octet 0x80 | ((ton << 4) & 0x70) | (npi & 0xF)
// as two hex digits; negative values count as 0.
void gsm_encode_tonnpi(vbuf_t *vbuf, int ton, int npi);
// Type of number of an alphanumeric address: its text is GSM septets.
#define GSM_TON_ALPHANUMERIC 5

// Appends an address field: the digit count, the type octet and the digits
// as semi-octets.  With TON GSM_TON_ALPHANUMERIC the address is ISO-8859-1
// text instead, converted to the GSM alphabet ('?' for what it lacks) and
// packed as septets after a count of the semi-octets they fill.  Returns 0,
// or -1 with nothing appended when the address cannot be written: a
// numeric address holding anything but the digits 0-9, or more than the
// one-octet count can announce.
int gsm_encode_address(vbuf_t *vbuf, const vbuf_t *addr, int ton, int npi);
// Appends TP-UDL and TP-UD: for character codes 2 (8-bit) and 4 (UCS-2) the
// header bytes and the message bytes; otherwise the header, fill bits up to
// the next septet boundary and the message packed as septets.  TP-UDL is one
// octet: a message that would make it pass 255 is cut so that it holds
// (the network limits of 140 octets / 160 septets are the sender's to keep).
void gsm_encode_message(vbuf_t *vbuf, int charcode, const char *msg, int msglen, const char *udh,
                        int udhlen);

// The data coding scheme for a character code (1 GSM, 2 8-bit, 4 UCS-2,
// anything else GSM) and a message class (0..3, or -1 for none), in the
// general coding group of TS 23.038.
int gsm_dcs_for(int charcode, int msgclass);
// The character code a data coding scheme announces (1 GSM 7-bit, 2 8-bit,
// 4 UCS-2, 0 unknown or compressed) and its message class in *msgclass
// (-1 when none; msgclass may be null).
int gsm_dcs_charcode(int dcs, int *msgclass);

// ---- SMS-SUBMIT -------------------------------------------------------

// Appends one SMS-SUBMIT as hex text: first octet (0x11, + 0x80 with a reply
// path, + 0x40 with a header), TP-MR 00, TP-DA, TP-PID 00, TP-DCS, TP-VP A7,
// TP-UDL and TP-UD.  Returns the characters appended, or -1 (logged, nothing
// appended) when the destination cannot be written (gsm_encode_address).
int gsm_encodepdu2(vbuf_t *vbuf, int replypath, const vbuf_t *destaddr, int ton, int npi, int dcs,
                   int charcode, const udh_t *udh, const char *msg, int msglen);
// One SMS-SUBMIT for a message part with the connector's rules (address
// type and data coding of the snapshot's connector).  A null snapshot uses
// the entry's own DESTADDRTON/DESTADDRNPI (0 when unset), its DCS (else the
// one for the character code and MSGCLASS) and REPLYPATH.  Returns the
// characters appended; -1 (nothing appended) when the destination cannot be
// written, or when a snapshot is given but the connector engine is not part
// of this program.
int gsm_encodepdu(vbuf_t *vbuf, connectorthread_t *ct, const QE *qe, int charcode, udh_t *udh,
                  const vbuf_t *destaddr, const vbuf_t *msg);
// gsm_encodepdu for one outgoing part (its entry, character code, header,
// destination and text); 0 for a null part.  Defined together with the
// part record qepdu_t, in the connector engine (engine/connector.cc).
int gsm_encode_qepdu(vbuf_t *vbuf, connectorthread_t *ct, const qepdu_t *part);
// gsm_encodepdu for a whole entry: its DESTADDR, its message text cut to 255
// bytes, its CHARCODE (else the default text character code: 1 without a
// connector) and its header.
int gsm_encode_qe(vbuf_t *vbuf, connectorchild_t *cc, const QE *qe);

// ---- parsing a received TPDU ------------------------------------------

// Flag of gsm_unpack_tpdu2: a service-centre address field leads the TPDU
// (as a GSM modem gives it).
#define GSM_TPDU_SCA 0x1

// Parses a received SMS-SUBMIT or SMS-DELIVER in hex text (hexlen
// characters; need not be NUL-terminated) into a new entry, without
// connector rules: the address goes to DESTADDR (SUBMIT) or SOURCEADDR
// (DELIVER) with its TON and NPI options as received, TP-DCS to
// ORIGINAL_DCS, CHARCODE (when known) and MSGCLASS (when a class is given),
// the status-report bit to DLR 1, the header to the entry's udh and the text
// to MESSAGE.  `name` prefixes the log lines (may be null).  Null on any
// failure; the caller frees the result.
QE *gsm_unpack_tpdu2(const char *name, const char *hex, int hexlen, int flags);
// The same for a connector child, with its connector's rules (service-centre
// address unless GSMNOSCA_IN, address formatting, DCS parsing, log lines on
// the connector log).  A null child parses like gsm_unpack_tpdu2 with a
// leading service-centre address.  Null on failure, and when a child is
// given but the connector engine is not part of this program.
QE *gsm_unpack_tpdu(const connectorchild_t *cc, const char *hex, int hexlen);

#ifdef __cplusplus
}
#endif
