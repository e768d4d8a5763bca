/*
 * Wraps a wide string so that callers see one interface whether wxString or std::wstring holds the
 * text. Two local helpers convert between UTF-8 and wide text, and the constructors and toUtf8()
 * go through them where the backend offers no conversion of its own choosing. Searches hand back
 * positions or npos, which substr() and rpartition() then use to cut the text.
 */
#include "String.h"

#include <cwctype>

namespace vesk {

// Exported for callers that take its address (a reference), as with any imported data.
constexpr size_t String::npos;

namespace {

// UTF-8 to wide text; wchar_t is UTF-16 on Windows and UTF-32 elsewhere.
[[maybe_unused]] std::wstring wideFromUtf8(const char* text) {
    // Malformed input becomes U+FFFD instead of an error. A sequence that breaks off yields one
    // U+FFFD, and the byte that broke it is decoded afresh.
    std::wstring result;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned long cp = *p++;
        int extra = 0;
        // The lead byte gives its payload bits and the number of continuation bytes. E2 82 AC
        // starts as 2 with two to come, grows to 0x82, then to 0x20AC.
        if (cp >= 0xF0) { cp &= 0x07; extra = 3; }
        else if (cp >= 0xE0) { cp &= 0x0F; extra = 2; }
        else if (cp >= 0xC0) { cp &= 0x1F; extra = 1; }
        else if (cp >= 0x80) { cp = 0xFFFD; }
        // The terminating null is not a continuation byte, so a sequence cut short at the end of
        // the text stops here and is not read past.
        for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) cp = (cp << 6) | (*p++ & 0x3F);
        if (extra > 0) cp = 0xFFFD;
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            // UTF-16 needs a surrogate pair above U+FFFF. U+1F600 leaves 0xF600, whose upper bits
            // give D83D and whose low ten bits give DE00.
            cp -= 0x10000;
            result += static_cast<wchar_t>(0xD800 + (cp >> 10));
            result += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            result += static_cast<wchar_t>(cp);
        }
    }
    return result;
}

// Works from a length, not a terminator, so null characters inside the text are converted like
// others.
std::string utf8FromWide(const wchar_t* text, size_t length) {
    std::string result;
    // A wide unit yields at least one byte, or a pair four, so this is the least that can be
    // needed.
    result.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned long cp = static_cast<unsigned long>(text[i]);
        if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp < 0xDC00 && i + 1 < length) {
            unsigned long low = static_cast<unsigned long>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                // Reverses the split made above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The extra step of i keeps the low half from being encoded again.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // The size of the code point picks one to four bytes. U+20AC takes three: E2, 82, AC.
        if (cp < 0x80) {
            result += static_cast<char>(cp);
        } else if (cp < 0x800) {
            result += static_cast<char>(0xC0 | (cp >> 6));
            result += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            result += static_cast<char>(0xE0 | (cp >> 12));
            result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (cp >> 18));
            result += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return result;
}

}  // namespace

#if defined(VESK_STRING_WX)

String::String() {}
String::String(const char* text) : value(wxString::FromUTF8(text ? text : "")) {}
String::String(const wchar_t* text) : value(text ? text : L"") {}
String::String(const wchar_t* text, size_t length) : value(text, length) {}
// wxString takes the character before the count, the reverse of std::wstring.
String::String(size_t count, wchar_t ch) : value(ch, count) {}
String::String(const std::wstring& text) : value(text.c_str(), text.size()) {}
String::String(const wxString& text) : value(text) {}

const wchar_t* String::toWChar() const { return value.wc_str(); }
std::wstring String::toStdWString() const { return value.ToStdWstring(); }
std::string String::toUtf8() const { return utf8FromWide(value.wc_str(), value.length()); }
String& String::MakeLower() {
    value.MakeLower();
    return *this;
}

#else

String::String() {}
String::String(const char* text) : value(wideFromUtf8(text ? text : "")) {}
String::String(const wchar_t* text) : value(text ? text : L"") {}
// No null check here, unlike the constructor above: text must point to length readable characters.
String::String(const wchar_t* text, size_t length) : value(text, length) {}
String::String(size_t count, wchar_t ch) : value(count, ch) {}
String::String(const std::wstring& text) : value(text) {}

// The pointer leads into value, so it holds only until this string is changed or destroyed.
const wchar_t* String::toWChar() const { return value.c_str(); }
std::wstring String::toStdWString() const { return value; }
std::string String::toUtf8() const { return utf8FromWide(value.data(), value.size()); }
String& String::MakeLower() {
    // Maps one character to one character under the current C locale, so the length stays the
    // same.
    for (auto& ch : value) ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
    return *this;
}

#endif

// The operations below read the same with either backend: wxString offers the std::wstring
// names the system relies on.

String& String::operator+=(const String& other) {
    value += other.value;
    return *this;
}
String& String::operator+=(const wchar_t* other) {
    // The pointer goes straight to the backend, so it must be a null-terminated string and not
    // null.
    value += other;
    return *this;
}
String& String::operator+=(wchar_t ch) {
    value += ch;
    return *this;
}

bool String::operator==(const String& other) const { return value == other.value; }
// Orders by character value, not by the rules of a language.
bool String::operator<(const String& other) const { return value.compare(other.value) < 0; }

bool String::isEmpty() const { return value.empty(); }
size_t String::getLength() const { return value.length(); }

// The result passes through unconverted because both backends use the same npos value as this
// class.
size_t String::find(const String& text, size_t pos) const { return value.find(text.value, pos); }
size_t String::find(wchar_t ch, size_t pos) const { return value.find(ch, pos); }
size_t String::find_first_of(const String& chars, size_t pos) const {
    return value.find_first_of(chars.value, pos);
}
size_t String::find_last_of(const String& chars, size_t pos) const {
    return value.find_last_of(chars.value, pos);
}
size_t String::find_last_not_of(const String& chars, size_t pos) const {
    return value.find_last_not_of(chars.value, pos);
}
String String::substr(size_t pos, size_t length) const { return String(value.substr(pos, length)); }
// wxString yields its own character type here, hence the cast. The index must be below the length.
wchar_t String::operator[](size_t index) const { return static_cast<wchar_t>(value[index]); }

String operator+(const String& left, const String& right) {
    String result(left);
    result += right;
    return result;
}
String operator+(const String& left, const wchar_t* right) {
    String result(left);
    result += right;
    return result;
}
// A null left counts as empty text, since it passes through the constructor.
String operator+(const wchar_t* left, const String& right) {
    String result(left);
    result += right;
    return result;
}
String operator+(const String& left, wchar_t right) {
    String result(left);
    result += right;
    return result;
}

CPartition rpartition(const String& text, const String& separator) {
    // For a single character, searching for a set is the same as searching for the separator. An
    // empty separator counts as not found.
    size_t pos = separator.isEmpty() ? String::npos : text.find_last_of(separator);
    if (separator.getLength() > 1) {
        // A separator of several characters is searched as a whole.
        pos = String::npos;
        // Advancing by one also finds overlapping matches: "aa" in "aaa" is found at 0, then at 1,
        // and 1 wins.
        for (size_t at = text.find(separator); at != String::npos; at = text.find(separator, at + 1)) pos = at;
    }
    if (pos == String::npos) return CPartition{String(), String(), text};
    // "a.b.c" split at "." has pos 3 and gives "a.b" and "c". A separator at the very end leaves
    // after empty.
    return CPartition{text.substr(0, pos), separator, text.substr(pos + separator.getLength())};
}

}  // namespace vesk
