// Both digests are delegated to OpenSSL through EVP; the context keeps the
// fields callers know (bit count, state words, pending block, digest) so
// that code written against the classic MD5 interface still reads them.
#include "base/md5.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

void put_le32(uint32_t *dst, const unsigned char *src) {
    *dst = static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
           static_cast<uint32_t>(src[2]) << 16 | static_cast<uint32_t>(src[3]) << 24;
}

}  // namespace

extern "C" void MD5Init(MD5_CTX *ctx) {
    if (ctx == nullptr) return;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (md != nullptr && EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        md = nullptr;
    }
    ctx->engine = md;
}

extern "C" void MD5Update(MD5_CTX *ctx, const unsigned char *bytes, unsigned int len) {
    if (ctx == nullptr || bytes == nullptr || len == 0) return;
    auto *md = static_cast<EVP_MD_CTX *>(ctx->engine);
    if (md != nullptr) EVP_DigestUpdate(md, bytes, len);

    unsigned int used = (ctx->i[0] >> 3) & 0x3f;
    uint64_t bits = (static_cast<uint64_t>(ctx->i[1]) << 32 | ctx->i[0]) +
                    (static_cast<uint64_t>(len) << 3);
    ctx->i[0] = static_cast<uint32_t>(bits);
    ctx->i[1] = static_cast<uint32_t>(bits >> 32);
    // Keep the unfinished block's bytes: only the tail of the input matters.
    unsigned int total = used + len;
    unsigned int tail = total & 0x3f;
    if (total < 64) {
        std::memcpy(ctx->in + used, bytes, len);
    } else if (tail > 0) {
        std::memcpy(ctx->in, bytes + len - tail, tail);
    }
}

extern "C" void MD5Final(unsigned char out[16], MD5_CTX *ctx) {
    if (ctx == nullptr) return;
    auto *md = static_cast<EVP_MD_CTX *>(ctx->engine);
    unsigned char digest[EVP_MAX_MD_SIZE] = {0};
    unsigned int n = 0;
    if (md != nullptr) {
        EVP_DigestFinal_ex(md, digest, &n);
        EVP_MD_CTX_free(md);
    }
    ctx->engine = nullptr;
    std::memcpy(ctx->digest, digest, 16);
    for (int k = 0; k < 4; ++k) put_le32(&ctx->buf[k], ctx->digest + 4 * k);
    std::memset(ctx->in, 0, sizeof ctx->in);
    if (out != nullptr) std::memcpy(out, ctx->digest, 16);
}

extern "C" void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key,
                         int key_len, unsigned char out[16]) {
    if (out == nullptr) return;
    std::memset(out, 0, 16);
    static const unsigned char kEmpty[1] = {0};
    if (text == nullptr || text_len < 0) text_len = 0;
    if (key == nullptr || key_len < 0) key_len = 0;
    // OpenSSL rejects a null key pointer even with length 0; an empty key is
    // legal HMAC.
    if (text_len == 0) text = kEmpty;
    if (key_len == 0) key = kEmpty;
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t n = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key, static_cast<size_t>(key_len),
                  text, static_cast<size_t>(text_len), mac, sizeof mac, &n) != nullptr &&
        n >= 16) {
        std::memcpy(out, mac, 16);
    }
}
