/*
 * Loads libcurl at run time and fills a table of its functions. LoadCurlLibrary resolves the
 * names, Curl() does that and the global initialisation once per process, and LoadedCurl() hands
 * out the same table afterwards.
 */
#include "core/psyclient/curl_library.h"

#include <string>

#include "core/common/dynamic_library.h"

namespace orbisend::psyclient {

Result<CurlApi> LoadCurlLibrary(const char* file)
{
    auto handle = LoadLibraryForGood(file, "libcurl");
    if (!handle) {
        return Fail(handle.error());
    }
    CurlApi api;
    // Collects all absent names before failing, so that one message lists them together.
    std::string missing;
#define ORBISEND_CURL_LOOK_UP(name)                                                                                    \
    if (!LookUp(*handle, "curl_" #name, api.name)) {                                                                   \
        missing += missing.empty() ? "curl_" #name : ", curl_" #name;                                                  \
    }
    ORBISEND_CURL_CALLS(ORBISEND_CURL_LOOK_UP)
#undef ORBISEND_CURL_LOOK_UP
    if (!LookUp(*handle, "curl_free", api.release)) {
        missing += missing.empty() ? "curl_free" : ", curl_free";
    }
    if (!missing.empty()) {
        // The table is discarded on this path, so no function pointer into the unloaded library
        // remains.
        UnloadLibrary(*handle);
        return Fail(std::string(file) + " lacks " + missing + " (libcurl 7.84 or later is needed)");
    }
    return api;
}

const Result<const CurlApi*>& Curl()
{
    // A function-local static is initialised once even when threads race to it.
    static const Result<const CurlApi*> loaded = []() -> Result<const CurlApi*> {
        // Static because `loaded` keeps a pointer into it. A failure is kept as well: later calls
        // do not try again.
        static Result<CurlApi> api = LoadCurlLibrary("libcurl.so.4");
        if (!api) {
            return Fail(api.error());
        }
        if (const CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            return Fail(std::string("cannot initialise libcurl: ") + api->easy_strerror(rc));
        }
        return &*api;
    }();
    return loaded;
}

// Neither dereference is checked, so calling this after a failed Curl() is undefined behaviour.
const CurlApi& LoadedCurl() { return **Curl(); }

} // namespace orbisend::psyclient
