#pragma once

#include "VeskApi.h"

#include <cstddef>
#include <string>

#if defined(VESK_STRING_WX)
#include <wx/string.h>
#endif

namespace vesk {

// The framework's wide string. One interface over two backends chosen at configure time:
// wxString where wxWidgets is available, std::wstring in the Windows cross build.
class VESK_API String {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    String();
    String(const char* text);  // 8-bit text, read as UTF-8
    String(const wchar_t* text);
    String(const wchar_t* text, size_t length);
    String(size_t count, wchar_t ch);
    String(const std::wstring& text);
#if defined(VESK_STRING_WX)
    String(const wxString& text);
    const wxString& toWxString() const { return value; }
#endif

    String& operator+=(const String& other);
    String& operator+=(const wchar_t* other);
    String& operator+=(wchar_t ch);

    bool operator==(const String& other) const;
    bool operator!=(const String& other) const { return !(*this == other); }
    bool operator<(const String& other) const;

    bool isEmpty() const;
    size_t getLength() const;
    const wchar_t* toWChar() const;
    std::wstring toStdWString() const;
    std::string toUtf8() const;

    size_t find(const String& text, size_t pos = 0) const;
    size_t find(wchar_t ch, size_t pos = 0) const;
    size_t find_first_of(const String& chars, size_t pos = 0) const;
    size_t find_last_of(const String& chars, size_t pos = npos) const;
    size_t find_last_not_of(const String& chars, size_t pos = npos) const;
    String substr(size_t pos = 0, size_t length = npos) const;
    wchar_t operator[](size_t index) const;
    String& MakeLower();

private:
#if defined(VESK_STRING_WX)
    wxString value;
#else
    std::wstring value;
#endif
};

VESK_API String operator+(const String& left, const String& right);
VESK_API String operator+(const String& left, const wchar_t* right);
VESK_API String operator+(const wchar_t* left, const String& right);
VESK_API String operator+(const String& left, wchar_t right);

// Splits text at the last occurrence of separator. Without a separator, before and separator
// are empty and after holds the whole text.
struct CPartition {
    String before;
    String separator;
    String after;
};
VESK_API CPartition rpartition(const String& text, const String& separator);

}  // namespace vesk
