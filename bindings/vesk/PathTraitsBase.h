#pragma once

#include "String.h"

namespace vesk {

// What every platform's path rules share. A rules class derives from this one and hides the
// hooks it needs to change; TPathImpl calls them through the rules class, so the defaults
// below are what a platform gets when it has nothing to add.
class CPathTraitsBase {
protected:
    // Components are kept as they are.
    static void normalizeComponent(String& component) {}
    // A rebuilt text is final as it is.
    static void finalizeNormalizedPath(String& text) {}
    // Every text can be used as it stands.
    static bool pathNeedsToBeNormalizedToBeValid(const String& text) { return false; }

    static bool isOneOf(wchar_t ch, const String& chars) { return chars.find(ch) != String::npos; }
    static bool endsWithOneOf(const String& text, const String& chars) {
        return !text.isEmpty() && isOneOf(text[text.getLength() - 1], chars);
    }
};

}  // namespace vesk
