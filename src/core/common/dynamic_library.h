#pragma once

#include <string_view>

#include "core/common/error.h"

namespace orbisend {

// Loads `file` (a library name or path) with every symbol bound now, for the rest of the process: the
// libraries loaded this way keep per-process state and exit handlers. The error reads "<what> cannot be
// loaded: <the loader's reason>".
Result<void*> LoadLibraryForGood(const char* file, std::string_view what);

// Gives up a library loaded above whose calls turned out to be incomplete.
void UnloadLibrary(void* handle);

// The address of `name` in `handle` and the libraries it loaded, or null.
void* FindSymbol(void* handle, const char* name);

// Looks `name` up into the function pointer `into`; false when the library lacks it.
template <class F> bool LookUp(void* handle, const char* name, F& into)
{
    into = reinterpret_cast<F>(FindSymbol(handle, name));
    return into != nullptr;
}

} // namespace orbisend
