// The Windows path value fed arbitrary texts. Whatever the text: normalising either succeeds or
// throws CBadPathError; a normalised text keeps the kind of root it was built from (relative or
// rooted), needs no further normalisation, and normalises to itself again; every other
// operation returns.
#include <driverservice/PathImpl.h>
#include <vesk/Error.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using vesk::CWindowsPath;
using vesk::String;

// The rules' own view of a text, which the path value keeps to itself.
struct CRules : vesk::CWindowsPathTraits {
    static bool isRooted(const String& text) { return getRootLength(text, nullptr) != -1; }
    static bool needsNormalizing(const String& text) { return pathNeedsToBeNormalizedToBeValid(text); }
};

[[noreturn]] void fail(const char* what, const String& text) {
    std::fprintf(stderr, "PathFuzz: %s: \"%s\"\n", what, text.toUtf8().c_str());
    std::abort();
}

// Bytes as characters, the high half spent on the characters that paths are made of, so that
// short inputs reach roots, prefixes and dot components.
String toText(const uint8_t* data, size_t size) {
    static const wchar_t pathChars[] = L"\\/.:?CcUNn x";
    String text;
    for (size_t i = 0; i < size; ++i)
        text += data[i] >= 0x80 || data[i] == 0 ? pathChars[data[i] % (sizeof pathChars / sizeof pathChars[0] - 1)]
                                                : static_cast<wchar_t>(data[i]);
    return text;
}

void checkNormalized(const CWindowsPath& given, const CWindowsPath& normalized, bool madeAbsolute) {
    const String text = normalized.toString();
    if (CRules::needsNormalizing(text)) fail("a normalised text needs normalising", text);
    if (!madeAbsolute && CRules::isRooted(given.toString()) != CRules::isRooted(text))
        fail("normalising changed the kind of root", given.toString());
    if (madeAbsolute && !text.isEmpty() && !CRules::isRooted(text)) fail("an anchored text is relative", text);
    const String again = CWindowsPath(text).getNormalized(false, CWindowsPath()).toString();
    if (again != text) fail("normalising twice differs from once", given.toString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const String text = toText(data, size);
    try {
        const CWindowsPath given(text);
        for (bool makeAbsolute : {false, true}) {
            try {
                const CWindowsPath normalized = given.getNormalized(makeAbsolute, CWindowsPath());
                checkNormalized(given, normalized, makeAbsolute);
                String lower = normalized.toString();
                lower.MakeLower();
                if (given.getNormalizedLowerCase(makeAbsolute, CWindowsPath()).toString() != lower)
                    fail("lower-case normalisation differs", text);
            } catch (const vesk::CBadPathError&) {
            }
        }
        given.getFileName();
        given.getFileNameWithoutExtension();
        given.getStringWithTrailingSep();
        given.toAPIPath();
        given.join(given);
    } catch (const vesk::CBadPathError&) {
        // Construction normalises texts Windows cannot use as they stand; it may refuse them.
    }
    return 0;
}
