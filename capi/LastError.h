#pragma once

#include "kalvimo.h"

#include <cstddef>

namespace klv {

// The failure of the last failing C call on a thread. Trivially destructible on purpose: a
// thread-local object with a destructor would leave the C++ runtime a call into this DLL at
// every thread's end, which crashes once a host has unloaded the library.
struct CLastError {
    static constexpr size_t textCapacity = 4096;

    kalvimo_status kind;
    long long code;
    size_t textLength;
    // NUL-terminated; a longer description is cut.
    wchar_t text[textCapacity];
};

// The calling thread's own record.
const CLastError& lastErrorOfThread() noexcept;

// Records the exception being handled as the thread's last error and returns its kind. Call it
// only inside a catch block.
kalvimo_status recordCurrentException() noexcept;

// Runs the body of a C function: no exception leaves it; a failure becomes the status and the
// thread's last error.
template <class TBody>
kalvimo_status guardCall(TBody&& body) noexcept {
    try {
        body();
        return KALVIMO_OK;
    } catch (...) {
        return recordCurrentException();
    }
}

}  // namespace klv
