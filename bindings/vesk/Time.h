/*
 * Keeps points in time and lengths of time as separate types, both around a signed microsecond
 * count. A point plus a span gives a point, and the difference of two points gives a span. The
 * constructors from a bare number are private, so callers must name the unit through a factory.
 */
#pragma once

#include "VeskApi.h"

namespace vesk {

// A length of time in microseconds.
class VESK_API CTimeSpan {
public:
    CTimeSpan() : micros(0) {}
    static CTimeSpan fromMicros(long long micros);
    static CTimeSpan fromMillis(long long millis);
    long long getMicros() const { return micros; }
    // Truncates toward zero: 1999 microseconds give 1, and -1999 give -1.
    long long getMillis() const { return micros / 1000; }

private:
    explicit CTimeSpan(long long micros) : micros(micros) {}
    long long micros;
};

// A point in time: microseconds since 1970-01-01 UTC.
class VESK_API CTime {
public:
    CTime() : micros(0) {}
    static CTime now();
    static CTime fromMicros(long long micros);
    long long getMicros() const { return micros; }

    CTime operator+(const CTimeSpan& span) const { return CTime(micros + span.getMicros()); }
    // Negative when other is the later point.
    CTimeSpan operator-(const CTime& other) const { return CTimeSpan::fromMicros(micros - other.micros); }
    bool operator<(const CTime& other) const { return micros < other.micros; }
    bool operator<=(const CTime& other) const { return micros <= other.micros; }
    bool operator>(const CTime& other) const { return micros > other.micros; }
    bool operator>=(const CTime& other) const { return micros >= other.micros; }
    bool operator==(const CTime& other) const { return micros == other.micros; }

private:
    explicit CTime(long long micros) : micros(micros) {}
    long long micros;
};

}  // namespace vesk
