#pragma once

#include <cstddef>

// The bytes of kalvimo-block-writer: each tells the disk that wrote it (the seed) and its offset
// on that disk, in every sector anew.
inline unsigned char blockPatternByte(unsigned seed, unsigned long long offset) {
    const unsigned long long sector = offset / 512;
    return static_cast<unsigned char>((offset * 131) ^ (sector * 0x9D) ^ (sector >> 8) ^ (seed * 0x3B + 0x11));
}

inline void fillBlockPattern(unsigned char* data, size_t length, unsigned seed, unsigned long long offset) {
    for (size_t i = 0; i < length; ++i) data[i] = blockPatternByte(seed, offset + i);
}
