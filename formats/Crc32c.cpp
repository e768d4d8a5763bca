#include "Crc32c.h"

#include <array>

namespace klv {

namespace {

// Eight tables, so that the checksum of a 64 KiB region table or a log entry of several pages
// takes eight bytes a step rather than one.
using CTables = std::array<std::array<uint32_t, 256>, 8>;

CTables makeTables() {
    CTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0x82F63B78u : value >> 1;
        tables[0][i] = value;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t t = 1; t < 8; ++t) tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFF];
    return tables;
}

const CTables crcTables = makeTables();

}  // namespace

CCrc32c& CCrc32c::update(const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t crc = state;
    while (length >= 8) {
        const uint32_t low =
            crc ^ (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
        crc = crcTables[7][low & 0xFF] ^ crcTables[6][(low >> 8) & 0xFF] ^ crcTables[5][(low >> 16) & 0xFF] ^
              crcTables[4][low >> 24] ^ crcTables[3][bytes[4]] ^ crcTables[2][bytes[5]] ^ crcTables[1][bytes[6]] ^
              crcTables[0][bytes[7]];
        bytes += 8;
        length -= 8;
    }
    for (; length > 0; --length, ++bytes) crc = crcTables[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    state = crc;
    return *this;
}

}  // namespace klv
