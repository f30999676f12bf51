#include "core/common/openssl_library.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace orbisend {
namespace {

// OpenSSL is loaded at its first use: a library that is missing or is not OpenSSL is an error to report,
// and the program's own calls reach the library that was loaded.
TEST(OpenSslLibraryTest, AMissingOrForeignLibraryIsAnErrorAndCallsReachTheLoadedOne)
{
    auto missing = LoadOpenSslLibrary("libssl-that-is-not-there.so.3");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().Text().find("OpenSSL cannot be loaded"), std::string::npos) << missing.error().Text();

    auto foreign = LoadOpenSslLibrary("libc.so.6");
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().Text().find("lacks BIO_ctrl"), std::string::npos) << foreign.error().Text();

    const auto& loaded = OpenSsl();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // These calls bind to the program's own definitions, which hand on to the loaded library.
    EXPECT_NE(reinterpret_cast<void*>(&::EVP_sha256), reinterpret_cast<void*>((*loaded)->EVP_sha256));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ASSERT_NE(context, nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    ASSERT_EQ(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(context, "abc", 3), 1);
    ASSERT_EQ(EVP_DigestFinal_ex(context, digest.data(), &length), 1);
    EVP_MD_CTX_free(context);
    std::array<unsigned char, 45> encoded{};
    ASSERT_EQ(EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length)), 44);
    EXPECT_STREQ(reinterpret_cast<const char*>(encoded.data()), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

} // namespace
} // namespace orbisend
