// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), used for MD5 password forms and
// the CRAM-MD5 mail authentication.  The digests are computed by OpenSSL
// (EVP); this header keeps the gateway's own context type and call names.
//
// The context type is called MD5_CTX, as OpenSSL's <openssl/md5.h> calls
// its own: never include that header together with this one (nothing in
// the tree needs it; digests go through EVP).
//
// Lifecycle: MD5Init, any number of MD5Update, then MD5Final.  MD5Init
// allocates the OpenSSL digest state and MD5Final releases it, so every
// MD5Init must be followed by MD5Final (MD5Final may be called on a context
// whose MD5Init failed: it then writes a zero digest).
//
// Thread-safety: a context belongs to one thread at a time; hmac_md5 is
// reentrant.
//
// Failure: MD5 and HMAC-MD5 cannot fail except for memory exhaustion inside
// OpenSSL, which leaves the digest zero.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5Context {
    uint32_t i[2];              // message length in bits, low word first
    uint32_t buf[4];            // state: RFC 1321 initial values after MD5Init,
                                // the final A, B, C, D after MD5Final
    unsigned char in[64];       // bytes of the current, unfinished input block
    unsigned char digest[16];   // the digest, after MD5Final
    void *engine;               // OpenSSL digest state between MD5Init and MD5Final
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const unsigned char *bytes, unsigned int len);
// Writes the 16-byte digest into ctx->digest and into `out` (may be null),
// and releases the digest state.
void MD5Final(unsigned char out[16], MD5_CTX *ctx);

// HMAC-MD5 of `text` under `key` into the 16 bytes of `out`.  Keys longer
// than 64 bytes are replaced by their MD5 digest, as RFC 2104 says.
void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char out[16]);

#ifdef __cplusplus
}
#endif
