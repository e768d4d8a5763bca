#pragma once

// The image formats that keep their integers big-endian (VHD, qcow2), whatever the machine.
namespace klv {

inline unsigned long long getBigEndian(const unsigned char* bytes, int count) {
    unsigned long long value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

inline void putBigEndian(unsigned char* bytes, unsigned long long value, int count) {
    for (int i = count - 1; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
}

}  // namespace klv
