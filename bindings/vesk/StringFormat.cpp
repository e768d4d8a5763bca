/*
 * Fills a printf-style format one argument at a time. Each operator<< calls nextPlaceholder(),
 * which moves position through the format and copies literal text to output, then appends its
 * argument padded to the field width. Position and output carry the progress from one argument to
 * the next, so arguments must come in the order of their placeholders. An argument with no
 * placeholder left is dropped, and toString() finishes the text on a copy.
 */
#include "StringFormat.h"

namespace vesk {

namespace {

// Digits come out lowest first and are reversed at the end: 26 in base 16 is stored as "a", "1"
// and returned as "1a".
String digits(unsigned long long value, unsigned base, bool upper) {
    const wchar_t* set = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    // The longest result among the bases used here is a 64-bit octal number of 22 digits. Base 2
    // would need 64 places.
    wchar_t buffer[32];
    size_t n = 0;
    // The body runs before the test so that zero gives "0", not an empty string.
    do {
        buffer[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    String result;
    while (n > 0) result += buffer[--n];
    return result;
}

bool isDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

}  // namespace

CStringFormat::CStringFormat(const String& format) : format(format) {}

// Copies literal text up to the next placeholder and parses it into placeholder. False when the
// format has no placeholder left.
bool CStringFormat::nextPlaceholder(CPlaceholder& placeholder) {
    const size_t length = format.getLength();
    while (position < length) {
        wchar_t ch = format[position];
        if (ch != L'%') {
            output += ch;
            ++position;
            continue;
        }
        // "%%" stands for one percent sign and uses up no argument.
        if (position + 1 < length && format[position + 1] == L'%') {
            output += L'%';
            position += 2;
            continue;
        }
        // Looks ahead with p while position stays on the '%', so the whole placeholder can still
        // be copied as written.
        size_t p = position + 1;
        // Clears what an earlier placeholder left behind, since toString() passes the same object
        // repeatedly.
        placeholder = CPlaceholder();
        for (; p < length &&
               (format[p] == L'-' || format[p] == L'0' || format[p] == L'+' || format[p] == L' ' || format[p] == L'#');
             ++p) {
            // The flags '+', ' ' and '#' are skipped without effect.
            if (format[p] == L'-') placeholder.leftAlign = true;
            if (format[p] == L'0') placeholder.zeroPad = true;
        }
        // Leading zeros were already taken as flags, so "%08x" arrives here with zeroPad set and
        // reads a width of 8.
        for (; p < length && isDigit(format[p]); ++p) placeholder.width = placeholder.width * 10 + (format[p] - L'0');
        if (p + 2 < length && format[p] == L'I' && format[p + 1] == L'6' && format[p + 2] == L'4')
            p += 3;
        else if (p + 2 < length && format[p] == L'I' && format[p + 1] == L'3' && format[p + 2] == L'2')
            p += 3;
        while (p < length && (format[p] == L'l' || format[p] == L'h' || format[p] == L'z')) ++p;
        if (p >= length) {
            // A dangling '%' is literal text.
            while (position < length) output += format[position++];
            return false;
        }
        placeholder.conversion = format[p];
        // Runs from the '%' through the conversion character. Its length lets the wchar_t operator
        // step back, and its text lets toString() restore an unfilled placeholder.
        placeholder.original = format.substr(position, p + 1 - position);
        position = p + 1;
        return true;
    }
    return false;
}

void CStringFormat::appendPadded(const String& body, const CPlaceholder& placeholder, bool numeric) {
    // Text as wide as the field or wider is never cut. This return also keeps the subtraction
    // below from wrapping.
    if (body.getLength() >= placeholder.width) {
        output += body;
        return;
    }
    const size_t fill = placeholder.width - body.getLength();
    // Left alignment wins over zero padding, because zeros after a number would change its value.
    if (placeholder.leftAlign) {
        output += body;
        output += String(fill, L' ');
    } else if (placeholder.zeroPad && numeric) {
        // Zeros go between sign and digits: -42 under "%05d" has a fill of 2 and becomes "-0042".
        size_t signLength = (!body.isEmpty() && body[0] == L'-') ? 1 : 0;
        output += body.substr(0, signLength);
        output += String(fill, L'0');
        output += body.substr(signLength);
    } else {
        output += String(fill, L' ');
        output += body;
    }
}

void CStringFormat::appendText(const String& text, const CPlaceholder& placeholder) {
    // Text is padded with spaces even when the placeholder has the '0' flag.
    appendPadded(text, placeholder, false);
}

// magnitude/negative describe the value as a signed number; bits is the same value as an
// unsigned number of the argument's own width (two's complement for negative values).
void CStringFormat::appendInteger(unsigned long long magnitude, bool negative, unsigned long long bits) {
    CPlaceholder placeholder;
    if (!nextPlaceholder(placeholder)) return;
    switch (placeholder.conversion) {
        case L'd':
        case L'i':
            appendPadded(negative ? L"-" + digits(magnitude, 10, false) : digits(magnitude, 10, false), placeholder,
                         true);
            break;
        // The argument's own width shows here: an int of -1 gives 4294967295, while a long long of
        // -1 gives 18446744073709551615.
        case L'u': appendPadded(digits(bits, 10, false), placeholder, true); break;
        case L'x':
        case L'X': appendPadded(digits(bits, 16, placeholder.conversion == L'X'), placeholder, true); break;
        case L'o': appendPadded(digits(bits, 8, false), placeholder, true); break;
        case L'c': appendText(String(1, static_cast<wchar_t>(bits)), placeholder); break;
        // Other conversions, "%s" among them, print a number as decimal text without zero padding.
        default:
            appendText(negative ? L"-" + digits(magnitude, 10, false) : digits(magnitude, 10, false), placeholder);
            break;
    }
}

namespace {
unsigned long long magnitudeOf(long long value) {
    // Subtracting as unsigned avoids the overflow of negating the lowest long long, whose
    // magnitude has no signed counterpart.
    return value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
}
}  // namespace

CStringFormat& CStringFormat::operator<<(int value) {
    // The cast to unsigned int must come before widening. Otherwise -1 under "%x" would show
    // sixteen f digits instead of eight.
    appendInteger(magnitudeOf(value), value < 0, static_cast<unsigned int>(value));
    return *this;
}
CStringFormat& CStringFormat::operator<<(unsigned int value) {
    // A signed conversion of an unsigned value reads its bits as signed, as printf does.
    int asSigned = static_cast<int>(value);
    appendInteger(magnitudeOf(asSigned), asSigned < 0, value);
    return *this;
}
// long is 32 bits on Windows and 64 bits on Linux: format it at its own width.
CStringFormat& CStringFormat::operator<<(long value) {
    if (sizeof(long) == sizeof(int)) return *this << static_cast<int>(value);
    return *this << static_cast<long long>(value);
}
CStringFormat& CStringFormat::operator<<(unsigned long value) {
    if (sizeof(long) == sizeof(int)) return *this << static_cast<unsigned int>(value);
    return *this << static_cast<unsigned long long>(value);
}
CStringFormat& CStringFormat::operator<<(long long value) {
    appendInteger(magnitudeOf(value), value < 0, static_cast<unsigned long long>(value));
    return *this;
}
CStringFormat& CStringFormat::operator<<(unsigned long long value) {
    long long asSigned = static_cast<long long>(value);
    // The highest unsigned value thus prints as -1 under "%d" and in full under "%u".
    appendInteger(magnitudeOf(asSigned), asSigned < 0, value);
    return *this;
}
CStringFormat& CStringFormat::operator<<(wchar_t value) {
    CPlaceholder placeholder;
    if (!nextPlaceholder(placeholder)) return *this;
    if (placeholder.conversion == L'c' || placeholder.conversion == L's') {
        appendText(String(1, value), placeholder);
    } else {
        // Numeric conversions show the character's code: rewind to the placeholder.
        position -= placeholder.original.getLength();
        // Parsing again starts right at the '%', so no literal text is copied twice. L'A' under
        // "%d" gives 65.
        unsigned int code = static_cast<unsigned int>(value);
        return *this << code;
    }
    return *this;
}
// A null pointer becomes empty text through the String constructor.
CStringFormat& CStringFormat::operator<<(const wchar_t* value) { return *this << String(value); }
CStringFormat& CStringFormat::operator<<(const char* value) { return *this << String(value); }
CStringFormat& CStringFormat::operator<<(const String& value) {
    CPlaceholder placeholder;
    // Text is inserted whatever the conversion says, so a string given to "%d" appears as it is.
    if (nextPlaceholder(placeholder)) appendText(value, placeholder);
    return *this;
}

String CStringFormat::toString() const {
    // Working on a copy leaves this object ready for more arguments. "%d of %d" with only 3
    // supplied reads "3 of %d".
    CStringFormat rest(*this);
    CPlaceholder placeholder;
    while (rest.nextPlaceholder(placeholder)) rest.output += placeholder.original;
    return rest.output;
}

}  // namespace vesk
