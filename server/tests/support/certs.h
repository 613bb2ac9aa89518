// Certificates and keys made at test time with the OpenSSL library, written
// as PEM files into a directory (normally a TmpDir).
//
// A "key file" holds what the TLS module's ssl_init reads from one file: the
// certificate (and its chain) followed by the private key.  Every leaf is
// issued by the test CA unless it says otherwise; EC P-256 keys keep the
// generation fast under the sanitizers.
#pragma once

#include <string>
#include <vector>

namespace zavtest {

class Certs {
public:
    // Generates everything below into `dir` (which must exist).
    explicit Certs(const std::string& dir);

    const std::string& dir() const { return dir_; }
    // The test CA's certificate (a CA file for ssl_init).
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    // A second, unrelated CA (for "untrusted" cases).
    std::string other_ca_file() const { return dir_ + "/otherca.pem"; }
    // Server: CN localhost, SAN DNS:localhost, IP:127.0.0.1, IP:::1.
    std::string server_key_file() const { return dir_ + "/server.pem"; }
    // The same certificate with the key encrypted by password().
    std::string server_enc_key_file() const { return dir_ + "/server-enc.pem"; }
    static std::string password() { return "s3cret-pw"; }
    // Client certificate (CN test-client) issued by the test CA.
    std::string client_key_file() const { return dir_ + "/client.pem"; }
    // Client certificate issued by the other CA.
    std::string other_client_key_file() const { return dir_ + "/otherclient.pem"; }
    // Self-signed server certificate for localhost (no CA).
    std::string selfsigned_key_file() const { return dir_ + "/selfsigned.pem"; }
    // CA-signed certificate for "other.test" only.
    std::string wrongname_key_file() const { return dir_ + "/othername.pem"; }
    // Server for localhost with a certificate of some 30 KB (hundreds of
    // names), so that the server's first flight fills small socket buffers.
    std::string big_key_file() const { return dir_ + "/big.pem"; }
    // The server certificate of a key file issued by the other CA.
    std::string other_server_key_file() const { return dir_ + "/otherserver.pem"; }
    // Certificate-only PEM of the client (for fingerprint comparisons).
    std::string client_cert_file() const { return dir_ + "/client-cert.pem"; }
    std::string server_cert_file() const { return dir_ + "/server-cert.pem"; }

    // SHA-1 fingerprint as `openssl x509 -noout -fingerprint -sha1` prints
    // it, with the colons removed (upper-case hex); "" when the command
    // fails.
    static std::string openssl_fingerprint(const std::string& certfile);

private:
    std::string dir_;
};

}  // namespace zavtest
