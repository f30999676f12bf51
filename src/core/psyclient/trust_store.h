#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orbisend::psyclient {

// Where each family of distributions keeps its bundle of trusted CA certificates, most common first.
// A copy of the program that carries its own TLS libraries (the portable bundle) cannot rely on the
// path those libraries were built with, which is the building system's.
inline constexpr std::string_view kKnownCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Arch, SteamOS, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL and their immutable forms
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // Fedora's extracted store, where the link is missing
    "/etc/ssl/ca-bundle.pem",                            // openSUSE
    "/etc/ssl/cert.pem",                                 // Alpine, Void and others
};

// The CA bundle to trust: SSL_CERT_FILE when set (tests serve TLS with a CA of their own that way),
// else the first of `known` that is a readable file; empty when none is, and the TLS library's
// built-in default is used.
std::string TrustedCaFile(std::span<const std::string_view> known = kKnownCaBundles);

// A copy that carries its own OpenSSL must not read the host's openssl.cnf, which was written for the
// host's OpenSSL (Fedora's includes crypto policies, other systems name providers this build does not
// have). Called first thing in such a copy: OpenSSL reads its configuration only once, at its first use.
void IgnoreHostTlsConfiguration();

} // namespace orbisend::psyclient
