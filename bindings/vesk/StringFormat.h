#pragma once

#include "String.h"

namespace vesk {

// printf-style formatting whose placeholders are filled in order by operator<<.
//
// Each argument is formatted from its own type: the conversion of the placeholder chooses the
// notation (%d signed decimal, %u unsigned decimal, %x/%X hexadecimal, %s text, %c character),
// while the width of the value comes from the argument, so "%x" shows every bit of a 64-bit
// value and Windows' "%I64u" works the same on every platform. Flags '-' and '0' and a field
// width are honoured; length modifiers (I64, ll, l, h) are accepted and need not match.
class VESK_API CStringFormat {
public:
    explicit CStringFormat(const String& format);

    CStringFormat& operator<<(int value);
    CStringFormat& operator<<(unsigned int value);
    CStringFormat& operator<<(long value);
    CStringFormat& operator<<(unsigned long value);
    CStringFormat& operator<<(long long value);
    CStringFormat& operator<<(unsigned long long value);
    CStringFormat& operator<<(wchar_t value);
    CStringFormat& operator<<(const wchar_t* value);
    CStringFormat& operator<<(const char* value);
    CStringFormat& operator<<(const String& value);

    // The text with every filled placeholder; placeholders without an argument stay as written.
    String toString() const;
    operator String() const { return toString(); }

private:
    struct CPlaceholder {
        bool leftAlign = false;
        bool zeroPad = false;
        size_t width = 0;
        wchar_t conversion = 0;
        String original;
    };

    bool nextPlaceholder(CPlaceholder& placeholder);
    void appendInteger(unsigned long long magnitude, bool negative, unsigned long long bits);
    void appendText(const String& text, const CPlaceholder& placeholder);
    void appendPadded(const String& body, const CPlaceholder& placeholder, bool numeric);

    String format;
    size_t position = 0;
    String output;
};

}  // namespace vesk
