#pragma once

#include "KalvimoApi.h"

#include <cstddef>
#include <cstdint>

namespace klv {

// The CRC-32 of GPT headers and entry arrays (IEEE 802.3, reflected, as zlib's crc32): what
// the partition table checks and what the overlay's header and base fingerprint use.
class KALVIMO_API CCrc32 {
public:
    CCrc32& update(const void* data, size_t length);
    uint32_t getValue() const { return ~state; }

    static uint32_t of(const void* data, size_t length) { return CCrc32().update(data, length).getValue(); }

private:
    uint32_t state = 0xFFFFFFFFu;
};

}  // namespace klv
