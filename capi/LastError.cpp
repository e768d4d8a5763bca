#include "LastError.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cwchar>
#include <new>

namespace klv {

namespace {

thread_local CLastError lastError;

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
