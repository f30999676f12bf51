/*
 * Computes the signature of a request body in one function that keeps no state between calls.
 */
#include "core/psyclient/psy_sig.h"

#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace orbisend::psyclient {

Result<std::string> GeneratePsySig(std::string_view signingKey, std::string_view body)
{
    if (signingKey.empty()) {
        return Fail("PsyNetSigningKey is not configured");
    }
    std::string message;
    message.reserve(body.size() + 1);
    message += '-';
    message += body;

    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int macLen = 0;
    if (HMAC(EVP_sha256(),
             signingKey.data(),
             static_cast<int>(signingKey.size()),
             reinterpret_cast<const unsigned char*>(message.data()),
             message.size(),
             mac.data(),
             &macLen)
        == nullptr) {
        return Fail("failed to compute request signature");
    }
    // Base64 turns each started group of 3 bytes into 4 characters: a 32-byte MAC gives (32 + 2) /
    // 3 = 11 groups, so 44 characters. EVP_EncodeBlock also writes a closing NUL, which falls on
    // the string's own terminator.
    std::string out(4 * ((macLen + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac.data(), static_cast<int>(macLen));
    out.resize(static_cast<size_t>(written));
    return out;
}

} // namespace orbisend::psyclient
