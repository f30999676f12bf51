#pragma once

#include <curl/curl.h>

#include "core/common/error.h"

namespace orbisend::psyclient {

// The libcurl calls this program makes. Each member is named after its function without the "curl_"
// prefix (curl_easy_init is easy_init); curl_free is release.
#define ORBISEND_CURL_CALLS(X)                                                                             \
    X(global_init)                                                                                         \
    X(easy_init)                                                                                           \
    X(easy_cleanup)                                                                                        \
    X(easy_setopt)                                                                                         \
    X(easy_getinfo)                                                                                        \
    X(easy_perform)                                                                                        \
    X(easy_strerror)                                                                                       \
    X(slist_append)                                                                                        \
    X(slist_free_all)                                                                                      \
    X(mime_init)                                                                                           \
    X(mime_addpart)                                                                                        \
    X(mime_name)                                                                                           \
    X(mime_filedata)                                                                                       \
    X(mime_data)                                                                                           \
    X(mime_filename)                                                                                       \
    X(mime_type)                                                                                           \
    X(mime_free)                                                                                           \
    X(url)                                                                                                 \
    X(url_set)                                                                                             \
    X(url_get)                                                                                             \
    X(url_cleanup)                                                                                         \
    X(url_strerror)                                                                                        \
    X(multi_init)                                                                                          \
    X(multi_add_handle)                                                                                    \
    X(multi_remove_handle)                                                                                 \
    X(multi_perform)                                                                                       \
    X(multi_poll)                                                                                          \
    X(multi_info_read)                                                                                     \
    X(multi_wakeup)                                                                                        \
    X(multi_cleanup)                                                                                       \
    X(multi_strerror)                                                                                      \
    X(getdate)

struct CurlApi
{
#define ORBISEND_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
    ORBISEND_CURL_CALLS(ORBISEND_CURL_MEMBER)
#undef ORBISEND_CURL_MEMBER
    decltype(&curl_free) release = nullptr;
};

// libcurl, loaded and initialised (curl_global_init) by the first call in the process, from whichever
// thread makes it; every later call gets that outcome. The program does not link libcurl: loading libcurl
// and what it pulls in (TLS, Kerberos, LDAP, IDN, SSH libraries) took a tenth of the time from the start
// to the window shown, while the first request is made only after the window is up.
const Result<const CurlApi*>& Curl();

// The entry points of an already loaded libcurl: only for code that runs after Curl() succeeded (the
// deleters of handles it made).
const CurlApi& LoadedCurl();

// Loads `file` (a library name or path) and looks up every call; no initialisation. Curl() loads
// "libcurl.so.4", the name of libcurl's ABI since 2006.
Result<CurlApi> LoadCurlLibrary(const char* file);

} // namespace orbisend::psyclient
