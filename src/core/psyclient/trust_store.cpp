/*
 * Probes the file system for a CA bundle on each call, without remembering the result, and
 * separately turns off OpenSSL's automatic configuration loading.
 */
#include "core/psyclient/trust_store.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace orbisend::psyclient {

std::string TrustedCaFile(std::span<const std::string_view> known)
{
    // An empty value counts as unset; a wrong path is returned as it is and surfaces when the
    // bundle is loaded.
    if (const char* given = std::getenv("SSL_CERT_FILE"); given != nullptr && *given != '\0') {
        return given;
    }
    for (const std::string_view candidate : known) {
        const std::string path(candidate);
        struct stat st = {};
        // stat follows the links distributions use (Fedora's ca-bundle.crt points into ca-trust).
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return {};
}

void IgnoreHostTlsConfiguration()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

} // namespace orbisend::psyclient
