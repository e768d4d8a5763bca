#pragma once

#include "Arguments.h"
#include "LastError.h"
#include "kalvimo.h"

#include <vesk/Error.h>
#include <vesk/String.h>

#include <cstddef>
#include <cstring>

namespace klv {

// The body of a function with a text result, which getText gives, copied out as kalvimo.h
// describes under "Texts". A question for the length alone is answered "buffer too small"
// without taking the place of the thread's last error: a host asks it to size the buffer for
// a text, often that of the very error it is handling.
template <class TGetText>
kalvimo_status returnText(wchar_t* buffer, size_t capacity, size_t* length, const wchar_t* function, TGetText getText) {
    bool lengthOnly = false;
    const kalvimo_status status = guardCall([&] {
        ensureArgument(buffer || capacity == 0, function, L"buffer is null but capacity is not 0");
        const vesk::String text = getText();
        const size_t needed = text.getLength();
        if (length) *length = needed;
        if (!buffer) {
            lengthOnly = true;
            return;
        }
        if (capacity > needed) {
            std::memcpy(buffer, text.toWChar(), (needed + 1) * sizeof(wchar_t));
            return;
        }
        if (capacity > 0) buffer[0] = L'\0';
        // ERROR_INSUFFICIENT_BUFFER
        throw vesk::CError(L"The buffer is too small for the text.", L"buf", 122,
                           vesk::CProps().add(L"action", function));
    });
    return lengthOnly ? KALVIMO_ERROR_BUFFER_TOO_SMALL : status;
}

}  // namespace klv
