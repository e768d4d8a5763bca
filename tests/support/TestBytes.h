#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

// Bytes that differ with their position and the seed, so that a misplaced or lost byte shows.
inline std::vector<unsigned char> pattern(size_t length, unsigned int seed) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 131) ^ (i >> 9) ^ (i >> 17) ^ seed);
    return bytes;
}

// 64-bit fields as they travel on the proxy pipe: 8 bytes each, least significant first.
inline std::vector<unsigned char> proxyFields(std::initializer_list<unsigned long long> fields) {
    std::vector<unsigned char> bytes;
    for (unsigned long long field : fields)
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(field >> (8 * i)));
    return bytes;
}

inline unsigned long long proxyField(const std::vector<unsigned char>& bytes, size_t index) {
    unsigned long long value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes.at(index * 8 + static_cast<size_t>(i));
    return value;
}
