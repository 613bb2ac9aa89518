/*
 * Makes X.509 test certificates in memory and writes them out as PEM files. The constructor
 * repeats one path: make_key draws a key, make_cert builds and signs a certificate around it, and
 * write_pem stores the result. The two CAs come first because later leaves are signed with their
 * keys. Those CA keys are not written to disk and are freed when the constructor returns. A failed
 * key, extension, signature or file opening throws std::runtime_error.
 */
#include "support/certs.h"

#include <stdio.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace zavtest {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr make_key() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (k == nullptr) throw std::runtime_error("EC key generation failed");
    return KeyPtr(k, EVP_PKEY_free);
}

// The context carries subject and issuer because the value "hash" is computed from the subject's
// public key, so that key must already be set in cert. X509_add_ext stores a copy, hence the free
// at the end.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("extension failed: " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `cn` with `key`, signed by issuer (self-signed when
// issuer is null).  `san` may be empty.
CertPtr make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                  bool is_ca, const std::string& san, long serial) {
    CertPtr c(X509_new(), X509_free);
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Starting an hour back tolerates small clock differences; the end lies 30 days (2,592,000
    // seconds) ahead.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * 30);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zav tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject must be filled in before the
    // name is copied.
    X509* iss = issuer != nullptr ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
    if (is_ca) {
        add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c.get(), iss, NID_basic_constraints, "CA:FALSE");
        add_ext(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyAgreement");
        add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
    if (!san.empty()) add_ext(c.get(), iss, NID_subject_alt_name, san);
    // The signature covers the fields set above, so nothing may change after it. Without an issuer
    // key the certificate's own key signs.
    if (X509_sign(c.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        throw std::runtime_error("signing failed for " + cn);
    return c;
}

// Certificates go first and the key last. A null key leaves certificates only; a null password
// writes the key unencrypted. With no callback given, OpenSSL takes the last argument as a
// NUL-terminated passphrase.
void write_pem(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key,
               const char* password) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    for (X509* c : certs) PEM_write_X509(f, c);
    if (key != nullptr) {
        if (password != nullptr)
            PEM_write_PrivateKey(f, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                 const_cast<char*>(password));
        else
            PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    fclose(f);
}

}  // namespace

Certs::Certs(const std::string& dir) : dir_(dir) {
    KeyPtr cakey = make_key();
    CertPtr ca = make_cert("zav test CA", cakey.get(), nullptr, nullptr, true, "", 1);
    write_pem(ca_file(), {ca.get()}, nullptr, nullptr);

    KeyPtr ocakey = make_key();
    CertPtr oca = make_cert("zav other CA", ocakey.get(), nullptr, nullptr, true, "", 2);
    write_pem(other_ca_file(), {oca.get()}, nullptr, nullptr);

    const std::string local_san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    KeyPtr skey = make_key();
    CertPtr srv = make_cert("localhost", skey.get(), ca.get(), cakey.get(), false, local_san, 10);
    write_pem(server_key_file(), {srv.get()}, skey.get(), nullptr);
    write_pem(server_enc_key_file(), {srv.get()}, skey.get(), password().c_str());
    write_pem(server_cert_file(), {srv.get()}, nullptr, nullptr);

    KeyPtr ckey = make_key();
    CertPtr cli = make_cert("test-client", ckey.get(), ca.get(), cakey.get(), false, "", 11);
    write_pem(client_key_file(), {cli.get()}, ckey.get(), nullptr);
    write_pem(client_cert_file(), {cli.get()}, nullptr, nullptr);

    KeyPtr ockey = make_key();
    CertPtr ocli = make_cert("other-client", ockey.get(), oca.get(), ocakey.get(), false, "", 12);
    write_pem(other_client_key_file(), {ocli.get()}, ockey.get(), nullptr);

    KeyPtr sskey = make_key();
    CertPtr ss = make_cert("localhost", sskey.get(), nullptr, nullptr, false, local_san, 13);
    write_pem(selfsigned_key_file(), {ss.get()}, sskey.get(), nullptr);

    // Neither CN nor SAN says localhost, so the chain verifies against the test CA while a name
    // check for localhost fails.
    KeyPtr wkey = make_key();
    CertPtr wrong = make_cert("other.test", wkey.get(), ca.get(), cakey.get(), false,
                              "DNS:other.test", 14);
    write_pem(wrongname_key_file(), {wrong.get()}, wkey.get(), nullptr);

    KeyPtr osk = make_key();
    CertPtr osrv = make_cert("localhost", osk.get(), oca.get(), ocakey.get(), false, local_san, 15);
    write_pem(other_server_key_file(), {osrv.get()}, osk.get(), nullptr);

    std::string big_san = local_san;
    // Names 0 to 899 take 22 characters each plus their digits: 19,800 + 2,590 = 22,390 in total.
    // The localhost names stay in front, so the certificate still matches localhost.
    for (int i = 0; i < 900; i++) big_san += ",DNS:padding-name-" + std::to_string(i) + ".zav.test";
    KeyPtr bkey = make_key();
    CertPtr big = make_cert("localhost", bkey.get(), ca.get(), cakey.get(), false, big_san, 16);
    write_pem(big_key_file(), {big.get()}, bkey.get(), nullptr);
}

// Keeps what follows '=' in the command's first line, without colons: a line ending in "=AB:0C"
// gives "AB0C".
std::string Certs::openssl_fingerprint(const std::string& certfile) {
    std::string cmd = "openssl x509 -noout -fingerprint -sha1 -in '" + certfile + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char line[512] = "";
    // A failed command leaves nothing on standard output, so the line stays empty, no '=' is found
    // and the result is "".
    if (fgets(line, sizeof(line), p) == nullptr) line[0] = '\0';
    pclose(p);
    std::string s(line);
    size_t eq = s.find('=');
    if (eq == std::string::npos) return "";
    std::string out;
    for (char c : s.substr(eq + 1))
        if (c != ':' && c != '\n' && c != '\r') out += (char)toupper((unsigned char)c);
    return out;
}

}  // namespace zavtest
