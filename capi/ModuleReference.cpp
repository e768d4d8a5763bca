/*
 * Takes a counted reference on the module that contains a code address and gives it back with a
 * single FreeLibrary, so a non-null handle means one release is still owed; builds for other
 * systems hold nothing.
 */
#include "ModuleReference.h"

#include <vesk/Error.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace klv {

#ifdef _WIN32

CModuleReference::CModuleReference(const void* code) : module(nullptr) {
    HMODULE held = nullptr;
    // Without the unchanged-refcount flag, success raises the module's load count, which the
    // destructor lowers again.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(code), &held)) {
        module = held;
        return;
    }
    const long long error = vesk::getLastSysError();
    // No module holds the address: nothing can unload that code from under the library.
    if (error == ERROR_MOD_NOT_FOUND) return;
    vesk::throwSysError(error, vesk::CProps()
                                   .add(L"func", L"GetModuleHandleExW")
                                   .add(L"action", L"CModuleReference hold"));
}

CModuleReference::~CModuleReference() {
    if (module) FreeLibrary(static_cast<HMODULE>(module));
}

#else

CModuleReference::CModuleReference(const void*) : module(nullptr) {}

CModuleReference::~CModuleReference() {}

#endif

// Emptying the source keeps a vector that moves its elements from freeing the module twice.
CModuleReference::CModuleReference(CModuleReference&& other) noexcept : module(other.module) { other.module = nullptr; }

}  // namespace klv
