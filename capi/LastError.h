#pragma once

#include "kalvimo.h"

#include <string>

namespace klv {

// The failure of the last failing C call on a thread.
struct CLastError {
    kalvimo_status kind = KALVIMO_OK;
    long long code = 0;
    std::wstring text;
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
