#pragma once

#include <filesystem>
#include <string>

namespace orbisend::testing {

// PEM files for TLS tests, generated with fresh keys. Point SSL_CERT_FILE at caCert (for example with
// ScopedEnv) to make clients trust the servers that present serverCert/serverKey.
struct TestTlsFiles
{
    std::string caCert; // the test CA to trust

    // For 127.0.0.1 and localhost (subject alternative names), signed by caCert.
    std::string serverCert;
    std::string serverKey;

    // A second CA that nobody trusts, and a certificate for 127.0.0.1 and localhost that it signed.
    std::string untrustedCaCert;
    std::string untrustedServerCert;
    std::string untrustedServerKey;

    // Signed by the trusted caCert, but for the host name "wrong.invalid" only.
    std::string wrongHostServerCert;
    std::string wrongHostServerKey;
};

// Generates every file of TestTlsFiles into `dir` (which must exist). Throws std::runtime_error with
// OpenSSL's reason if something fails, which GoogleTest reports as a test failure.
TestTlsFiles GenerateTestTls(const std::filesystem::path& dir);

// One set per test process, generated on first use into a temporary folder that is removed at exit.
const TestTlsFiles& SharedTestTls();

} // namespace orbisend::testing
