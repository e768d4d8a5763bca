/*
 * Builds time values from microseconds, milliseconds or the system clock, which can jump when it
 * is set and so is not monotonic.
 */
#include "Time.h"

#include <chrono>

namespace vesk {

CTimeSpan CTimeSpan::fromMicros(long long micros) { return CTimeSpan(micros); }
CTimeSpan CTimeSpan::fromMillis(long long millis) { return CTimeSpan(millis * 1000); }

CTime CTime::now() {
    using namespace std::chrono;
    return CTime(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

CTime CTime::fromMicros(long long micros) { return CTime(micros); }

}  // namespace vesk
