#pragma once

#include <vesk/Error.h>

#include <cstdint>

// The checks that the C functions make of their arguments before anything else, the same for
// every function that takes the value.
namespace klv {

// Throws the invalid-argument error (87) of function unless condition holds.
inline void ensureArgument(bool condition, const wchar_t* function, const wchar_t* problem) {
    if (condition) return;
    throw vesk::CError(vesk::String(L"Invalid argument: ") + problem, L"arg", 87,
                       vesk::CProps().add(L"action", function));
}

// What the driver family takes as bytes per sector.
inline bool isSectorSizeArgument(uint32_t size) { return size == 512 || size == 1024 || size == 2048 || size == 4096; }

inline bool isDriveLetterArgument(wchar_t letter) {
    return letter == 0 || (letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z');
}

}  // namespace klv
