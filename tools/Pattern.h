#pragma once

#include <cstddef>

// The bytes kalvimo-pattern writes across a disk: they differ from sector to sector, so a misplaced
// or lost sector shows.
inline unsigned char patternByte(unsigned long long offset) {
    const unsigned long long sector = offset / 512;
    return static_cast<unsigned char>((offset * 31) ^ (sector * 0x9D) ^ (sector >> 8));
}

inline void fillPattern(unsigned char* data, size_t length, unsigned long long offset) {
    for (size_t i = 0; i < length; ++i) data[i] = patternByte(offset + i);
}
