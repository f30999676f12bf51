/*
 * Stands between the program's OpenSSL calls and a libssl loaded at run time. A call binds to the
 * function of the same name defined below, which fetches the shared table through Loaded and jumps
 * through the pointer stored there. The first such call makes OpenSsl load the library and fill
 * the table; later ones find it ready. Arguments and results pass through unchanged, on the
 * caller's thread, so OpenSSL's own rules on ownership, order and errors hold for the callers as
 * they stand.
 */
#include "core/common/openssl_library.h"

#include <cstdlib>
#include <string>

#include "core/common/dynamic_library.h"
#include "core/common/logger.h"

namespace orbisend {

namespace {

// Turns the stored outcome into a plain reference for the forwarding functions, whose C signatures
// leave no room to report a failed load.
const OpenSslApi& Loaded()
{
    const auto& api = OpenSsl();
    if (!api) {
        // Nothing can go on without it: the digest, signature or TLS session asked for has no other way.
        log::Error("OpenSSL is needed and cannot be loaded", {{"err", api.error()}});
        std::abort();
    }
    // The first star unwraps the Result, the second follows the pointer in it.
    return **api;
}

} // namespace

// Gives back a complete table or an error, never a partly filled one, so callers need not test
// single pointers for null.
Result<OpenSslApi> LoadOpenSslLibrary(const char* file)
{
    auto handle = LoadLibraryForGood(file, "OpenSSL");
    if (!handle) {
        return Fail(handle.error());
    }
    OpenSslApi api;
    std::string missing;
    // libssl's handle also finds the calls of the libcrypto it depends on.
#define ORBISEND_OPENSSL_LOOK_UP(name)                                                                                 \
    if (!LookUp(*handle, #name, api.name)) {                                                                           \
        missing += missing.empty() ? #name : ", " #name;                                                               \
    }
    // Expands to one lookup per listed call, using the name both as the symbol's text and as the
    // member to fill. Misses are collected rather than ending the search: without HMAC and SSL_new
    // the error reads "libssl.so.3 lacks HMAC, SSL_new (OpenSSL 3 is needed)".
    ORBISEND_OPENSSL_CALLS(ORBISEND_OPENSSL_LOOK_UP)
#undef ORBISEND_OPENSSL_LOOK_UP
    if (!missing.empty()) {
        UnloadLibrary(*handle);
        return Fail(std::string(file) + " lacks " + missing + " (OpenSSL 3 is needed)");
    }
    // The library is not unloaded on this path, because the pointers in the table lead into its
    // mapped code.
    return api;
}

// The load runs inside the initialisation of a static, so nothing it calls may use one of the
// forwarding functions below: that would enter the same initialisation again. A failure is kept
// like a success, and there is no second attempt.
const Result<const OpenSslApi*>& OpenSsl()
{
    // A function-local static is initialised once even when threads race to it.
    static const Result<const OpenSslApi*> loaded = []() -> Result<const OpenSslApi*> {
        // Static as well, since the pointer handed out below must outlive the lambda.
        static Result<OpenSslApi> api = LoadOpenSslLibrary("libssl.so.3");
        if (!api) {
            return Fail(api.error());
        }
        return &*api;
    }();
    return loaded;
}

} // namespace orbisend

// The definitions the program's calls bind to. Hidden: a library loaded later (libcurl and the libssl it
// brings) must bind to OpenSSL's own definitions, never to these.
#define ORBISEND_OPENSSL_SHIM extern "C" __attribute__((visibility("hidden")))

using orbisend::Loaded;

// Loaded().BIO_ctrl is a pointer held in the table, so this does not call itself. The signature
// has to agree with OpenSSL's header, and a new call needs both an entry in the list and a
// function here.
ORBISEND_OPENSSL_SHIM long BIO_ctrl(BIO* b, int cmd, long larg, void* parg)
{
    return Loaded().BIO_ctrl(b, cmd, larg, parg);
}
ORBISEND_OPENSSL_SHIM size_t BIO_ctrl_pending(BIO* b) { return Loaded().BIO_ctrl_pending(b); }
ORBISEND_OPENSSL_SHIM int BIO_free(BIO* a) { return Loaded().BIO_free(a); }
// The two BIOs are joined: what is written to one is read from the other, so TLS bytes can be
// moved without OpenSSL owning a socket.
ORBISEND_OPENSSL_SHIM int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2)
{
    return Loaded().BIO_new_bio_pair(bio1, writebuf1, bio2, writebuf2);
}
ORBISEND_OPENSSL_SHIM int BIO_read(BIO* b, void* data, int dlen) { return Loaded().BIO_read(b, data, dlen); }
ORBISEND_OPENSSL_SHIM int BIO_write(BIO* b, const void* data, int dlen) { return Loaded().BIO_write(b, data, dlen); }
// OPENSSL_free is a macro over this function, which is why the list carries this name.
ORBISEND_OPENSSL_SHIM void CRYPTO_free(void* ptr, const char* file, int line) { Loaded().CRYPTO_free(ptr, file, line); }
ORBISEND_OPENSSL_SHIM void ERR_clear_error(void) { Loaded().ERR_clear_error(); }
// The error queue belongs to the thread, and forwarding stays on the caller's thread, so callers
// see their own errors. Each call takes one entry off the queue.
ORBISEND_OPENSSL_SHIM unsigned long ERR_get_error(void) { return Loaded().ERR_get_error(); }
ORBISEND_OPENSSL_SHIM const char* ERR_reason_error_string(unsigned long e)
{
    return Loaded().ERR_reason_error_string(e);
}
ORBISEND_OPENSSL_SHIM int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s)
{
    return Loaded().EVP_DigestFinal_ex(ctx, md, s);
}
// Contexts and digest types come from the same table as the calls that use them, so no object of
// one OpenSSL copy reaches another through these functions.
ORBISEND_OPENSSL_SHIM int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl)
{
    return Loaded().EVP_DigestInit_ex(ctx, type, impl);
}
ORBISEND_OPENSSL_SHIM int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt)
{
    return Loaded().EVP_DigestUpdate(ctx, d, cnt);
}
// The output needs 4 characters for every 3 input bytes begun, plus a terminating NUL: 32 bytes
// take 44 + 1 = 45.
ORBISEND_OPENSSL_SHIM int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n)
{
    return Loaded().EVP_EncodeBlock(t, f, n);
}
ORBISEND_OPENSSL_SHIM void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { Loaded().EVP_MD_CTX_free(ctx); }
ORBISEND_OPENSSL_SHIM EVP_MD_CTX* EVP_MD_CTX_new(void) { return Loaded().EVP_MD_CTX_new(); }
ORBISEND_OPENSSL_SHIM const EVP_MD* EVP_sha256(void) { return Loaded().EVP_sha256(); }
ORBISEND_OPENSSL_SHIM unsigned char* HMAC(const EVP_MD* evp_md,
                                          const void* key,
                                          int key_len,
                                          const unsigned char* data,
                                          size_t data_len,
                                          unsigned char* md,
                                          unsigned int* md_len)
{
    return Loaded().HMAC(evp_md, key, key_len, data, data_len, md, md_len);
}
ORBISEND_OPENSSL_SHIM int OPENSSL_init_crypto(uint64_t opts, const OPENSSL_INIT_SETTINGS* settings)
{
    return Loaded().OPENSSL_init_crypto(opts, settings);
}
// Many SSL_CTX_ setters are macros that arrive here with a command number; SSL_ctrl and BIO_ctrl
// serve their own macros in the same way.
ORBISEND_OPENSSL_SHIM long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg)
{
    return Loaded().SSL_CTX_ctrl(ctx, cmd, larg, parg);
}
ORBISEND_OPENSSL_SHIM void SSL_CTX_free(SSL_CTX* ctx) { Loaded().SSL_CTX_free(ctx); }
ORBISEND_OPENSSL_SHIM void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx)
{
    return Loaded().SSL_CTX_get_default_passwd_cb_userdata(ctx);
}
ORBISEND_OPENSSL_SHIM void* SSL_CTX_get_ex_data(const SSL_CTX* ssl, int idx)
{
    return Loaded().SSL_CTX_get_ex_data(ssl, idx);
}
ORBISEND_OPENSSL_SHIM SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* ctx)
{
    return Loaded().SSL_CTX_get_verify_callback(ctx);
}
ORBISEND_OPENSSL_SHIM int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* CAfile, const char* CApath)
{
    return Loaded().SSL_CTX_load_verify_locations(ctx, CAfile, CApath);
}
ORBISEND_OPENSSL_SHIM SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) { return Loaded().SSL_CTX_new(meth); }
ORBISEND_OPENSSL_SHIM void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u)
{
    Loaded().SSL_CTX_set_default_passwd_cb_userdata(ctx, u);
}
ORBISEND_OPENSSL_SHIM int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx)
{
    return Loaded().SSL_CTX_set_default_verify_paths(ctx);
}
ORBISEND_OPENSSL_SHIM int SSL_CTX_set_ex_data(SSL_CTX* ssl, int idx, void* data)
{
    return Loaded().SSL_CTX_set_ex_data(ssl, idx, data);
}
ORBISEND_OPENSSL_SHIM uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op)
{
    return Loaded().SSL_CTX_set_options(ctx, op);
}
// OpenSSL gets the callback's own address and calls it directly; the X509_STORE_CTX_ calls made
// inside it come back through this table.
ORBISEND_OPENSSL_SHIM void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback)
{
    Loaded().SSL_CTX_set_verify(ctx, mode, callback);
}
ORBISEND_OPENSSL_SHIM int SSL_accept(SSL* ssl) { return Loaded().SSL_accept(ssl); }
ORBISEND_OPENSSL_SHIM int SSL_connect(SSL* ssl) { return Loaded().SSL_connect(ssl); }
ORBISEND_OPENSSL_SHIM long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg)
{
    return Loaded().SSL_ctrl(ssl, cmd, larg, parg);
}
ORBISEND_OPENSSL_SHIM void SSL_free(SSL* ssl) { Loaded().SSL_free(ssl); }
// The answer depends on the thread's error queue as well as ret_code, so ask on the same thread,
// right after the failed call.
ORBISEND_OPENSSL_SHIM int SSL_get_error(const SSL* s, int ret_code) { return Loaded().SSL_get_error(s, ret_code); }
ORBISEND_OPENSSL_SHIM void* SSL_get_ex_data(const SSL* ssl, int idx) { return Loaded().SSL_get_ex_data(ssl, idx); }
// The index under which a verify callback finds its SSL, by way of X509_STORE_CTX_get_ex_data.
ORBISEND_OPENSSL_SHIM int SSL_get_ex_data_X509_STORE_CTX_idx(void)
{
    return Loaded().SSL_get_ex_data_X509_STORE_CTX_idx();
}
ORBISEND_OPENSSL_SHIM int SSL_get_shutdown(const SSL* ssl) { return Loaded().SSL_get_shutdown(ssl); }
ORBISEND_OPENSSL_SHIM SSL_verify_cb SSL_get_verify_callback(const SSL* s)
{
    return Loaded().SSL_get_verify_callback(s);
}
ORBISEND_OPENSSL_SHIM int SSL_get_verify_mode(const SSL* s) { return Loaded().SSL_get_verify_mode(s); }
ORBISEND_OPENSSL_SHIM SSL* SSL_new(SSL_CTX* ctx) { return Loaded().SSL_new(ctx); }
ORBISEND_OPENSSL_SHIM int SSL_read(SSL* ssl, void* buf, int num) { return Loaded().SSL_read(ssl, buf, num); }
// The session takes over both BIOs and SSL_free releases them, so the caller must not free them
// again.
ORBISEND_OPENSSL_SHIM void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) { Loaded().SSL_set_bio(s, rbio, wbio); }
ORBISEND_OPENSSL_SHIM int SSL_set_ex_data(SSL* ssl, int idx, void* data)
{
    return Loaded().SSL_set_ex_data(ssl, idx, data);
}
ORBISEND_OPENSSL_SHIM void SSL_set_verify(SSL* s, int mode, SSL_verify_cb callback)
{
    Loaded().SSL_set_verify(s, mode, callback);
}
ORBISEND_OPENSSL_SHIM int SSL_shutdown(SSL* s) { return Loaded().SSL_shutdown(s); }
ORBISEND_OPENSSL_SHIM int SSL_write(SSL* ssl, const void* buf, int num) { return Loaded().SSL_write(ssl, buf, num); }
ORBISEND_OPENSSL_SHIM const SSL_METHOD* TLS_client_method(void) { return Loaded().TLS_client_method(); }
ORBISEND_OPENSSL_SHIM const SSL_METHOD* TLS_method(void) { return Loaded().TLS_method(); }
ORBISEND_OPENSSL_SHIM const SSL_METHOD* TLS_server_method(void) { return Loaded().TLS_server_method(); }
ORBISEND_OPENSSL_SHIM X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx)
{
    return Loaded().X509_STORE_CTX_get_current_cert(ctx);
}
ORBISEND_OPENSSL_SHIM int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx)
{
    return Loaded().X509_STORE_CTX_get_error_depth(ctx);
}
ORBISEND_OPENSSL_SHIM void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int idx)
{
    return Loaded().X509_STORE_CTX_get_ex_data(ctx, idx);
}
// A match is exactly 1; errors are negative, so a test for non-zero would accept them. A name
// returned through peername is the caller's to free with OPENSSL_free.
ORBISEND_OPENSSL_SHIM int X509_check_host(X509* x, const char* chk, size_t chklen, unsigned int flags, char** peername)
{
    return Loaded().X509_check_host(x, chk, chklen, flags, peername);
}
ORBISEND_OPENSSL_SHIM int X509_check_ip_asc(X509* x, const char* ipasc, unsigned int flags)
{
    return Loaded().X509_check_ip_asc(x, ipasc, flags);
}
