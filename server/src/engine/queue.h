// Queue-entry utilities the engine and the drivers share, the text block
// that describes an entry to an external program, and the queue files.
//
// - Freeing an entry together with its store record (qe_free), or without
//   touching the record (qe_free2 with 0, used when the record must stay
//   for the next start); duplicating an entry (qe_duplicate).
// - Data coding schemes: the DCS to send for a character code and message
//   class under a connector's settings (qe_calculate_dcs), and the
//   character code and message class a received DCS carries (qe_parsedcs).
//   With bit 0x10 of a DCS below 0x80 (a class is given) the alphabet is
//   in bits 3-2 (GSM, 8-bit, UCS-2), so every value qe_calculate_dcs sends
//   reads back as the code and class it was made from.
// - The packed form of an alphanumeric address: the number of semi-octets
//   the septets really fill, then the octets (TP-OA of GSM 03.40).
// - The text block (qe_print): "key TAB value" lines for an external
//   program's standard input.  A value never carries a raw CR, LF or TAB:
//   in a value that holds one of them these bytes and the backslash are
//   written as \r, \n, \t and \\, so a value cannot add lines of its own.
// - Queue files: "queues.dat" in the base directory and the legacy spool's
//   queue-entry files hold "key value" lines, entries separated by empty
//   lines; each entry read is routed again from the connector it arrived
//   on and queued there (saved), or orphaned.  The file is deleted once
//   read.  A hex value decoding to more than 512 bytes is skipped (the
//   rest of the entry is kept).
// - The start-up loader of the message store (connector_load_one) and the
//   shutdown flush of every queue (queues_flush).
//
// Callers: the engine, the drivers (DCS, text block, address packing), the
// daemon (queues_load at start, queues_flush at shutdown) and the message
// store's loader.  Thread-safety: the entry functions work on an entry the
// caller holds; queues_load and queues_flush run while no connector thread
// runs.  Failure: a queue file that cannot be opened loads nothing (0).
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"
#include "engine/connectorqueue.h"
#include "model/qe.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest decoded value of a hex key in a queue file.
#define QUEUE_FILE_MAX_BINARY 512

// qe_free2 with unlinking.
void qe_free(QE *qe);
// unlink 1: the store record goes first (qe_unlink).  Then the entry's
// mail-domain record is released and the entry freed with everything it
// owns.  Null ignored.
void qe_free2(QE *qe, int unlink);
// Removes the entry's store record (only an entry marked as stored has
// one).
void qe_unlink(QE *qe);
// A copy that owns its own options, header, addresses and lock; it has no
// id, mail domain, MMS record, parsed URL, preferred routes, parts, merged
// parts, proxy data or entry information, and its protocol operation only
// through the entry's op_dup.  Null for null.
QE *qe_duplicate(const QE *qe);
// Sets ENDSECS and ENDMSECS to now; returns the second.
time_t qe_addendtime(QE *qe);

// The DCS to send for the character code, -1 without an entry.
int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode);
// Takes the character code and class from a received DCS into the entry
// (CHARCODE, MSGCLASS, ORIGINAL_DCS, ORIGINAL_CHARCODE, DCS for the message
// waiting groups); returns the character code (0 unknown).
int qe_parsedcs(QE *qe, int dcs);
// Appends the semi-octet count (two hex digits) and the packed address in
// hex; returns out's new length.  Addresses longer than 145 characters
// are cut there (the count is one octet).
int encode_alphanumeric_address(const char *address, vbuf_t *out);

// Writes the text block of the entry for the snapshot's connector into
// out (emptied first); src and dst are the formatted addresses (may be
// null).
void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *out, const vbuf_t *src, const vbuf_t *dst);
// "\n" key TAB value, when the text is not empty / the value differs from
// the default.
void qe_appendnotnull(vbuf_t *out, int key, const char *text);
void qe_appendnotdefault(vbuf_t *out, int key, int value, int def);

// Loads "queues.dat" of the base directory and deletes it.
void queues_load(void);
// Loads one queue file (dirname/filename, or filename without dirname)
// and deletes it; the number of entries placed on a connector.  dirinfo
// (may be null) counts each entry read.
int queues_loadfile(const char *dirname, const char *filename, dirinfo_t *dirinfo);
// Routes a loaded entry again from its CONNECTOR and queues it (saved): 1;
// else the entry goes to the orphan queue (saved): 0.
int queues_insert(QE *qe);
// The message store's loader: arg points to the save flag (null: 0).
// LOGIN entries are dropped with their record; an entry of an unknown
// connector is orphaned without saving.  The enqueue's result, or 0.
int connector_load_one(QE *qe, const char *connectorname, void *arg);

// Shutdown: empties every queue of every connector not retired (its
// unrouted list, the shared list, the user lists, which are destroyed) and
// the orphan queue.  With flush each entry is written to the store first;
// store records are kept either way.
void queues_flush(int flush);
// Empties one list in order (flush: each entry saved first, with cc's
// connector or as an orphan when cc is null); the entries are freed, their
// store records kept.
void queue_clear(connectorchild_t *cc, list_t *list, int flush);
// queue_clear, then destroys the list.
void queue_clear_list(connectorchild_t *cc, list_t *list, int flush);

#ifdef __cplusplus
}
#endif
