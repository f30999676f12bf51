#include "core/psyclient/curl_library.h"

#include <dlfcn.h>
#include <string>

namespace orbisend::psyclient {

namespace {

template <class F> bool lookUp(void* handle, const char* name, F& into)
{
    into = reinterpret_cast<F>(::dlsym(handle, name));
    return into != nullptr;
}

} // namespace

Result<CurlApi> LoadCurlLibrary(const char* file)
{
    // Never unloaded: OpenSSL and libcurl keep per-process state and exit handlers.
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return Fail(std::string("libcurl cannot be loaded: ") + (why != nullptr ? why : file));
    }
    CurlApi api;
    std::string missing;
#define ORBISEND_CURL_LOOK_UP(name)                                                                        \
    if (!lookUp(handle, "curl_" #name, api.name)) {                                                        \
        missing += missing.empty() ? "curl_" #name : ", curl_" #name;                                     \
    }
    ORBISEND_CURL_CALLS(ORBISEND_CURL_LOOK_UP)
#undef ORBISEND_CURL_LOOK_UP
    if (!lookUp(handle, "curl_free", api.release)) {
        missing += missing.empty() ? "curl_free" : ", curl_free";
    }
    if (!missing.empty()) {
        ::dlclose(handle);
        return Fail(std::string(file) + " lacks " + missing + " (libcurl 7.84 or later is needed)");
    }
    return api;
}

const Result<const CurlApi*>& Curl()
{
    // A function-local static is initialised once even when threads race to it.
    static const Result<const CurlApi*> loaded = []() -> Result<const CurlApi*> {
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

const CurlApi& LoadedCurl() { return **Curl(); }

} // namespace orbisend::psyclient
