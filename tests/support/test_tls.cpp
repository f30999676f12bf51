/*
 * Makes throwaway certificate authorities and server certificates with OpenSSL and writes them as
 * PEM files, so that TLS tests can meet a server that clients accept, one with an unknown signer
 * and one with the wrong host name. Each certificate passes through NewKey, NewCert and WriteCert,
 * its CA first. A failed OpenSSL step goes through Check to Throw and ends the generation with an
 * exception. SharedTestTls runs it once and then hands out the same paths.
 */
#include "support/test_tls.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/test_support.h"

namespace orbisend::testing {

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free
{
    void operator()(X509* p) const { X509_free(p); }
};
struct FileClose
{
    void operator()(FILE* f) const { std::fclose(f); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// OpenSSL queues errors per thread: the oldest goes into the text and the rest are cleared, so
// that a later failure does not report them. With an empty queue the text is just "test TLS: " and
// `what`.
[[noreturn]] void Throw(std::string_view what)
{
    std::string text = "test TLS: ";
    text += what;
    if (unsigned long code = ERR_get_error(); code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

void Check(bool ok, std::string_view what)
{
    if (!ok) {
        Throw(what);
    }
}

// P-256 keys: generating them takes microseconds, where RSA keys would slow every test process down.
PkeyPtr NewKey()
{
    PkeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "generating a key");
    return key;
}

// The context carries both certificates because "hash" is computed from the public key of `cert`
// and "keyid:always" takes the key identifier of `issuer`. X509_add_ext appends a copy, so `ext`
// is freed in either case, before Check can throw.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "building a certificate extension");
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    Check(added, "adding a certificate extension");
}

// With isCa false, subjectAltNames must be set, as NewCert passes it on to AddExtension; for a CA
// it is not read.
struct CertProfile
{
    const char* commonName;
    bool isCa = false;
    const char* subjectAltNames = nullptr; // for server certificates
};

// Signs with issuerKey; a CA passes its own certificate as null to get a self-signed one.
X509Ptr NewCert(const CertProfile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    X509Ptr cert(X509_new());
    Check(cert != nullptr, "allocating a certificate");
    Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the version");

    unsigned char serial[16];
    Check(RAND_bytes(serial, sizeof serial) == 1, "drawing a serial number");
    serial[0] &= 0x7f; // keep it positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
          "setting the serial number");
    BN_free(bn);

    // Valid from an hour ago until 7 * 24 * 3600 = 604800 seconds from now, so a clock slightly
    // behind still accepts a fresh certificate.
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "setting notBefore");
    Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "setting notAfter");
    Check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(
              name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orbisend tests"), -1, -1, 0)
              == 1,
          "setting the organisation");
    Check(X509_NAME_add_entry_by_txt(
              name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(profile.commonName), -1, -1, 0)
              == 1,
          "setting the common name");
    // Without an issuer the certificate is its own signer, and its subject, complete by now, also
    // becomes the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "setting the issuer");

    // The subject identifier comes first: in a self-signed certificate the authority identifier is
    // read from it.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (profile.isCa) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), signer, NID_subject_alt_name, profile.subjectAltNames);
    }
    // Last, because the signature covers all that was set above. X509_sign returns the signature's
    // size, hence > 0.
    Check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing a certificate");
    return cert;
}

// A failed fopen puts nothing in OpenSSL's queue, so this throws by itself and names the path.
std::unique_ptr<FILE, FileClose> OpenPrivate(const std::string& path)
{
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        throw std::runtime_error("test TLS: cannot write " + path);
    }
    return f;
}

void WriteCert(const std::string& path, X509* cert)
{
    auto f = OpenPrivate(path);
    Check(PEM_write_X509(f.get(), cert) == 1, "writing a certificate");
}

// With no cipher or passphrase the key is written unencrypted, so a server loads it without a
// prompt.
void WriteKey(const std::string& path, EVP_PKEY* key)
{
    auto f = OpenPrivate(path);
    Check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key");
}

// Clients match an address against the IP entry and a name against the DNS entry, so connecting by
// either needs both.
constexpr const char* kLoopbackNames = "IP:127.0.0.1,DNS:localhost";

} // namespace

// The CA keys are not written out and are gone on return, so nothing more can be signed by these
// CAs later.
TestTlsFiles GenerateTestTls(const std::filesystem::path& dir)
{
    const auto at = [&](const char* file) { return (dir / file).string(); };
    TestTlsFiles files{
        .caCert = at("ca.pem"),
        .serverCert = at("server.pem"),
        .serverKey = at("server-key.pem"),
        .untrustedCaCert = at("untrusted-ca.pem"),
        .untrustedServerCert = at("untrusted-server.pem"),
        .untrustedServerKey = at("untrusted-server-key.pem"),
        .wrongHostServerCert = at("wrong-host-server.pem"),
        .wrongHostServerKey = at("wrong-host-server-key.pem"),
    };

    PkeyPtr caKey = NewKey();
    X509Ptr ca = NewCert({.commonName = "Orbisend Test CA", .isCa = true}, caKey.get(), nullptr, caKey.get());
    WriteCert(files.caCert, ca.get());

    PkeyPtr serverKey = NewKey();
    X509Ptr server =
        NewCert({.commonName = "127.0.0.1", .subjectAltNames = kLoopbackNames}, serverKey.get(), ca.get(), caKey.get());
    WriteCert(files.serverCert, server.get());
    WriteKey(files.serverKey, serverKey.get());

    PkeyPtr otherCaKey = NewKey();
    X509Ptr otherCa =
        NewCert({.commonName = "Orbisend Untrusted CA", .isCa = true}, otherCaKey.get(), nullptr, otherCaKey.get());
    WriteCert(files.untrustedCaCert, otherCa.get());

    // Has the same names as the accepted server, so that only its signer gives a client reason to
    // refuse it.
    PkeyPtr untrustedKey = NewKey();
    X509Ptr untrusted = NewCert({.commonName = "127.0.0.1", .subjectAltNames = kLoopbackNames},
                                untrustedKey.get(),
                                otherCa.get(),
                                otherCaKey.get());
    WriteCert(files.untrustedServerCert, untrusted.get());
    WriteKey(files.untrustedServerKey, untrustedKey.get());

    // The reverse case: the trusted CA signs it, so only the host name is wrong.
    PkeyPtr wrongHostKey = NewKey();
    X509Ptr wrongHost = NewCert({.commonName = "wrong.invalid", .subjectAltNames = "DNS:wrong.invalid"},
                                wrongHostKey.get(),
                                ca.get(),
                                caKey.get());
    WriteCert(files.wrongHostServerCert, wrongHost.get());
    WriteKey(files.wrongHostServerKey, wrongHostKey.get());
    return files;
}

const TestTlsFiles& SharedTestTls()
{
    // `dir` is declared first because `files` is generated into it. If generation throws, `files`
    // stays uninitialised and the next call tries again in the same folder.
    static TempDir dir;
    static const TestTlsFiles files = GenerateTestTls(dir.Path());
    return files;
}

} // namespace orbisend::testing
