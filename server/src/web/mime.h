// MIME mail: mail-formatted text into the gateway's mail record, and part
// trees back into multipart bodies.
//
// mime_parse reads an RFC 822 message with MIME bodies (nested multiparts,
// quoted-printable and base64, RFC 2047 words in the Subject) into one
// mimemail_t: the top-level From, To and Subject, the part tree with each
// leaf's decoded body, every top-level header line, the message options
// carried in "X-ZAV-Option-" headers, and one decoded text (the text/plain
// and octet-stream leaves) converted to the character code the caller
// asks for.  mime_encodepart writes a part tree as a multipart body shaped
// for the connector it goes to (MM7, PAP, CMGPAP or none).
//
// Callers: the SMTP server and client, the MMS interfaces and the engine's
// parsing of mail-formatted message bodies.  A parsed mail belongs to its
// caller, who frees it with mimemail_free.
//
// Input is any peer's bytes: the parser never reads outside the counted
// data, whatever its delimiters and line ends, and refuses multiparts
// nested deeper than MIME_MAXDEPTH (the parse returns null), so that no
// mail can exhaust a thread's stack.  Nothing is shared between calls:
// any number of threads parse and encode at the same time.
#pragma once

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_t connectorchild_t;

// Parse flags (mimemail_t.mimeflags).
#define MIME_FLAG_SUBJECT 1       // the caller uses the subject
#define MIME_FLAG_HEADERSONLY 4   // the body is not MIME-parsed
#define MIME_FLAG_SENDER 8        // the caller uses the sender
// Destination code of the decoded text (bits 4 to 7).
#define MIME_DEST_GSM 16
#define MIME_DEST_LATIN1 32
#define MIME_DEST_UCS2 64
#define MIME_DEST_NONE 128
#define MIME_DEST_MASK 0xF0

// Deepest nesting of multiparts a parse accepts.
#define MIME_MAXDEPTH 16
// Longest boundary parameter used; longer ones are cut.
#define MIME_MAXBOUNDARY 250
// Longest charset name or encoded text of one RFC 2047 word decoded;
// longer words stay as written.
#define MIME_MAXWORD 1024

typedef enum mime_encoding_t {
    ENCODING_NONE = 0,
    ENCODING_QP = 1,
    ENCODING_BASE64 = 2,
    ENCODING_BINARY = 3,
    ENCODING_7BIT = 4,
} mime_encoding_t;

// Header names the parser interprets, in table order.
typedef enum mime_label_t {
    MIME_LABEL_MIME_VERSION = 0,
    MIME_LABEL_CONTENT_TYPE,
    MIME_LABEL_CONTENT_TRANSFER_ENCODING,
    MIME_LABEL_X_PRIORITY,
    MIME_LABEL_FROM,
    MIME_LABEL_TO,
    MIME_LABEL_SUBJECT,
    MIME_LABEL_CONTENT_DISPOSITION,
    MIME_LABEL_CONTENT_ID,
    MIME_LABEL_MESSAGE_ID,
    MIME_LABEL_REFERENCES,
    MIME_NLABELS
} mime_label_t;

extern const char *const mimelabels[MIME_NLABELS];

typedef struct mimepart_t {
    int charset;          // character code of the body (32 UTF-8, 2 binary, ...)
    char *content_type;   // owned, may be null
    char *id;             // Content-ID as written, owned, may be null
    char *name;           // Content-Type name, else Content-Disposition filename
    char *related_type;   // multipart/related "type", owned, may be null
    char *related_start;  // multipart/related "start", owned, may be null
    vbuf_t *body;         // decoded content of a leaf; null for a multipart
    pbuf_t *parts;        // sub-parts of a multipart; null for a leaf
    pbuf_t *headers;      // the part's own header lines; null when none
} mimepart_t;

typedef struct mimemail_t {
    int charset;           // code of the decoded text; 0 unknown
    char *from;            // top-level From as written, owned
    char *to;              // top-level To as written, owned
    vbuf_t subject;        // top-level Subject, encoded words decoded
    int mimeflags;
    int maxsize;           // cap on the decoded text; <= 0 none
    int priority;          // 1 for X-Priority "high" or 1
    zrp_oh_t oh;           // options from option headers, MESSAGEID, REFERENCES
    const char *boundary;  // borrowed, kept for the caller, never read here
    vbuf_t *body;          // the decoded text
    pbuf_t *parts;         // the part tree
    pbuf_t *headers;       // top-level header lines (rfc822_headerfield_t)
    pbuf_t headerstack;    // parse-time stacks; empty outside a parse
    pbuf_t boundarystack;
} mimemail_t;

// One header block as the parser reads it.
typedef struct mimeheader_t {
    int last;
    pbuf_t *headerfields[MIME_NLABELS];  // per label: "" = main value, then parameters
    pbuf_t *headers;                     // every line with a colon
} mimeheader_t;

// The encoder's walking state.
typedef struct mimeinfo_t {
    int level;
    vbuf_t *headers;         // where the root's header text goes
    vbuf_t *vbuf;            // the body
    vbuf_t *boundary;        // base text of every delimiter
    connectorchild_t *cc;    // shapes the output; may be null
} mimeinfo_t;

// Null when the message cannot be parsed (a text/plain part in a charset
// outside the conversion table, multiparts nested too deep, no memory).
mimemail_t *mime_parse(const char *msg, int len, int maxsize, int mimeflags, const char *boundary);
mimemail_t *mime_parse2(const char *msg, int len, int maxsize, int msgtype, int subject, int sender,
                        const char *boundary, int charcode);
int mime_charcode2flag(int charcode);
// The body of a mail-formatted message text, as a connector sends a mail
// message as an SMS: the mail parsed in full (transfer encodings undone),
// its text/plain and octet-stream leaves, at most limit bytes, appended to
// body in the mail's own character set, whose code goes to *charset (0
// when the mail names none: the bytes are as written).  0, or -1 when the
// mail cannot be parsed.
int mime_mailbody(const char *text, int len, int limit, vbuf_t *body, int *charset);
// Hands mime_mailbody to the connector engine.  Once at start-up.
void mime_install(void);
// 0, or -1 for a charset it cannot convert; *code (when code is not null)
// gets the code of what was appended.
int mime_append_converted(vbuf_t *dest, const mimemail_t *mail, const char *data, int len,
                          const char *charset, int *code);
// Gives nameless parts on MM7 a Content-ID (the part is changed).
void mime_encodepart(mimepart_t *part, mimeinfo_t *info);

// The SMIL part (its type set to "application/smil"), or null.
mimepart_t *mime_findsmil(pbuf_t *parts);
mimepart_t *mime_findpart(pbuf_t *parts, const char *name);
int mime_countnamedleafs(const pbuf_t *parts);

mimemail_t *mimemail_create(void);
void mimemail_free(mimemail_t *mail);
void mimemail_freepart(void *part);
// A leaf or multipart with owned copies of the texts given (each may be
// null); the element free function of part lists is mimemail_freepart.
mimepart_t *mimepart_create(const char *content_type, const char *id, const char *name);

#ifdef __cplusplus
}
#endif
