#pragma once

// The on-disk formats that the layers read and write (partition tables, the overlay's header
// and map) keep their integers little-endian, whatever the machine.
namespace klv {

inline unsigned long long getLittleEndian(const unsigned char* bytes, int count) {
    unsigned long long value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

inline void putLittleEndian(unsigned char* bytes, unsigned long long value, int count) {
    for (int i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace klv
