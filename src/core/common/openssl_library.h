#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/common/error.h"

namespace orbisend {

// The OpenSSL calls this program makes, its own and those of the TLS streams it builds on. The program
// does not link OpenSSL: mapping libssl and libcrypto at exec took about 3 of the 85 ms from the start to
// the window shown, while the first digest, signature or TLS session comes after the window is up.
// Each of these names is defined in this program, hidden from other libraries, and hands on to the
// library loaded by the first call in the process, from whichever thread makes it. A call that is not
// in this list fails to link, so the list cannot fall behind the code.
#define ORBISEND_OPENSSL_CALLS(X)                                                                                      \
    X(BIO_ctrl)                                                                                                        \
    X(BIO_ctrl_pending)                                                                                                \
    X(BIO_free)                                                                                                        \
    X(BIO_new_bio_pair)                                                                                                \
    X(BIO_read)                                                                                                        \
    X(BIO_write)                                                                                                       \
    X(CRYPTO_free)                                                                                                     \
    X(ERR_clear_error)                                                                                                 \
    X(ERR_get_error)                                                                                                   \
    X(ERR_reason_error_string)                                                                                         \
    X(EVP_DigestFinal_ex)                                                                                              \
    X(EVP_DigestInit_ex)                                                                                               \
    X(EVP_DigestUpdate)                                                                                                \
    X(EVP_EncodeBlock)                                                                                                 \
    X(EVP_MD_CTX_free)                                                                                                 \
    X(EVP_MD_CTX_new)                                                                                                  \
    X(EVP_sha256)                                                                                                      \
    X(HMAC)                                                                                                            \
    X(OPENSSL_init_crypto)                                                                                             \
    X(SSL_CTX_ctrl)                                                                                                    \
    X(SSL_CTX_free)                                                                                                    \
    X(SSL_CTX_get_default_passwd_cb_userdata)                                                                          \
    X(SSL_CTX_get_ex_data)                                                                                             \
    X(SSL_CTX_get_verify_callback)                                                                                     \
    X(SSL_CTX_load_verify_locations)                                                                                   \
    X(SSL_CTX_new)                                                                                                     \
    X(SSL_CTX_set_default_passwd_cb_userdata)                                                                          \
    X(SSL_CTX_set_default_verify_paths)                                                                                \
    X(SSL_CTX_set_ex_data)                                                                                             \
    X(SSL_CTX_set_options)                                                                                             \
    X(SSL_CTX_set_verify)                                                                                              \
    X(SSL_accept)                                                                                                      \
    X(SSL_connect)                                                                                                     \
    X(SSL_ctrl)                                                                                                        \
    X(SSL_free)                                                                                                        \
    X(SSL_get_error)                                                                                                   \
    X(SSL_get_ex_data)                                                                                                 \
    X(SSL_get_ex_data_X509_STORE_CTX_idx)                                                                              \
    X(SSL_get_shutdown)                                                                                                \
    X(SSL_get_verify_callback)                                                                                         \
    X(SSL_get_verify_mode)                                                                                             \
    X(SSL_new)                                                                                                         \
    X(SSL_read)                                                                                                        \
    X(SSL_set_bio)                                                                                                     \
    X(SSL_set_ex_data)                                                                                                 \
    X(SSL_set_verify)                                                                                                  \
    X(SSL_shutdown)                                                                                                    \
    X(SSL_write)                                                                                                       \
    X(TLS_client_method)                                                                                               \
    X(TLS_method)                                                                                                      \
    X(TLS_server_method)                                                                                               \
    X(X509_STORE_CTX_get_current_cert)                                                                                 \
    X(X509_STORE_CTX_get_error_depth)                                                                                  \
    X(X509_STORE_CTX_get_ex_data)                                                                                      \
    X(X509_check_host)                                                                                                 \
    X(X509_check_ip_asc)

struct OpenSslApi
{
#define ORBISEND_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
    ORBISEND_OPENSSL_CALLS(ORBISEND_OPENSSL_MEMBER)
#undef ORBISEND_OPENSSL_MEMBER
};

// libssl (with the libcrypto it needs), loaded by the first call in the process; every later call gets
// that outcome. Code that can report a failure asks here first; the calls themselves end the process
// with a logged reason when the library cannot be loaded, as the dynamic loader did when it was linked.
const Result<const OpenSslApi*>& OpenSsl();

// Loads `file` (a library name or path) and looks up every call. OpenSsl() loads "libssl.so.3", the
// name of OpenSSL 3's ABI.
Result<OpenSslApi> LoadOpenSslLibrary(const char* file);

} // namespace orbisend
