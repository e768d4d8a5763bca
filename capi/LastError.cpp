#include "LastError.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cwchar>
#include <new>

#include <windows.h>

// The GCC runtime's entry to emulated thread-local storage, as this DLL imports it.
extern "C" __declspec(dllimport) void* __emutls_get_address(void* control);

namespace klv {

namespace {

thread_local CLastError lastError;

// Thread-local storage here (this record, the C++ runtime's exception state) is emulated by the
// GCC runtime, which frees a thread's share when the thread ends through a destructor it
// registers with the threads library. A host whose threads come from that library (pthreads)
// keeps the library loaded after unloading kalvimo.dll, and the destructor would then run in an
// unloaded runtime. The runtime therefore stays loaded for the rest of the process, once this
// DLL has been loaded; it needs nothing of this DLL to free the storage.
struct CEmulatedStorageRuntimePin {
    CEmulatedStorageRuntimePin() {
        // Nothing can report a failure while the DLL loads, and it would only leave the hazard
        // in place.
        HMODULE runtime = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&__emutls_get_address), &runtime);
    }
};

const CEmulatedStorageRuntimePin emulatedStorageRuntimePin;

constexpr long long ERROR_NOT_ENOUGH_MEMORY_CODE = 8;

kalvimo_status kindOf(const vesk::CError& error) {
    const vesk::String& category = error.getCategory();
    if (category == L"sys") return KALVIMO_ERROR_SYSTEM;
    if (category == L"arg") return KALVIMO_ERROR_INVALID_ARGUMENT;
    if (category == L"buf") return KALVIMO_ERROR_BUFFER_TOO_SMALL;
    return KALVIMO_ERROR_LIBRARY;
}

void record(kalvimo_status kind, long long code, const wchar_t* text) noexcept {
    lastError.kind = kind;
    lastError.code = code;
    lastError.textLength = std::min(std::wcslen(text), CLastError::textCapacity - 1);
    std::wmemcpy(lastError.text, text, lastError.textLength);
    lastError.text[lastError.textLength] = L'\0';
}

}  // namespace

const CLastError& lastErrorOfThread() noexcept { return lastError; }

kalvimo_status recordCurrentException() noexcept {
    try {
        throw;
    } catch (const vesk::CError& error) {
        try {
            record(kindOf(error), error.getCode(), error.getDescription().toWChar());
        } catch (...) {
            record(kindOf(error), error.getCode(), L"");
        }
    } catch (const std::bad_alloc&) {
        record(KALVIMO_ERROR_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY_CODE, L"Out of memory.");
    } catch (const std::exception& error) {
        try {
            record(KALVIMO_ERROR_INTERNAL, -1, vesk::String(error.what()).toWChar());
        } catch (...) {
            record(KALVIMO_ERROR_INTERNAL, -1, L"");
        }
    } catch (...) {
        record(KALVIMO_ERROR_INTERNAL, -1, L"Unknown exception.");
    }
    return lastError.kind;
}

}  // namespace klv
