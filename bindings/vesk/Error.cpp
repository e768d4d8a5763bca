/*
 * Carries a failure as one value whose text is ready once it is constructed. System error numbers
 * become a CError with the system's own wording, and describeException turns a caught exception
 * back into text. A cause is cloned on the way in and then shared by copies, so it outlives the
 * exception it came from.
 */
#include "Error.h"

#include "StringFormat.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vesk {

CError::CError(const String& message, const String& category, long long code, const CProps& props,
               const CError* cause)
    : message(message), category(category), code(code), props(props),
      cause(cause ? std::shared_ptr<const CError>(cause->clone()) : nullptr) {
    // Built here because what() is noexcept and returns a pointer into this object, so the text
    // must already exist and stay in place.
    whatText = getDescription().toUtf8();
}

CError::CError(const CError& other) = default;
CError& CError::operator=(const CError& other) = default;
CError::~CError() = default;

String CError::getDescription() const {
    String result = message;
    // The tag is left out only when the category is empty and the code is -1; "sys" with 5 gives "
    // [sys 5]".
    if (!category.isEmpty() || code != -1) result += CStringFormat(L" [%s %I64d]") << category << code;
    if (!props.isEmpty()) result += L" (" + props.toString() + L")";
    if (cause) result += L" <- " + cause->getDescription();
    return result;
}

const char* CError::what() const noexcept { return whatText.c_str(); }

CError* CError::clone() const { return new CError(*this); }

CBadPathError::CBadPathError(const String& message) : CError(message) {}

CError* CBadPathError::clone() const { return new CBadPathError(*this); }

void throwSysError(long long code, const CProps& props) {
    throw CError(getSysErrorText(code), L"sys", code, props);
}

long long getLastSysError() {
#if defined(_WIN32)
    return static_cast<long long>(GetLastError());
#else
    return errno;
#endif
}

String getSysErrorText(long long code) {
    String text;
#if defined(_WIN32)
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                  nullptr);
    if (length > 0 && buffer) {
        text = String(buffer, length);
        LocalFree(buffer);
    }
#else
    text = String(std::strerror(static_cast<int>(code)));
#endif
    // Cuts "Access is denied.\r\n" to "Access is denied". A text made up only of these characters,
    // or none at all, ends up empty and takes the numbered fallback.
    size_t end = text.find_last_not_of(L"\r\n .");
    text = end == String::npos ? String() : text.substr(0, end + 1);
    if (text.isEmpty()) text = CStringFormat(L"System error %I64d") << code;
    return text;
}

String describeException(const std::exception& error) {
    if (const auto* vError = dynamic_cast<const CError*>(&error)) return vError->getDescription();
    return String(error.what());
}

}  // namespace vesk
