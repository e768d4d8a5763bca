/*
 * Computes a CRC-32 one byte at a time through a 256-entry table built once, carrying the state
 * between update calls.
 */
#include "Crc32.h"

#include <array>

namespace klv {

namespace {

std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

const std::array<uint32_t, 256> crcTable = makeTable();

}  // namespace

CCrc32& CCrc32::update(const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The state stays uncomplemented here, so data split over several calls gives the same value.
    for (size_t i = 0; i < length; ++i) state = crcTable[(state ^ bytes[i]) & 0xFF] ^ (state >> 8);
    return *this;
}

}  // namespace klv
