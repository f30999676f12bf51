/*
 * Wraps the dynamic loader's open, close and symbol lookup, so that callers need no dlfcn.h and
 * get a failed load as an error value.
 */
#include "core/common/dynamic_library.h"

#include <dlfcn.h>
#include <string>

namespace orbisend {

Result<void*> LoadLibraryForGood(const char* file, std::string_view what)
{
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may give null, which must not be appended to a string, so the file name stands
        // in.
        const char* why = ::dlerror();
        return Fail(std::string(what) + " cannot be loaded: " + (why != nullptr ? why : file));
    }
    return handle;
}

void UnloadLibrary(void* handle) { ::dlclose(handle); }

void* FindSymbol(void* handle, const char* name) { return ::dlsym(handle, name); }

} // namespace orbisend
