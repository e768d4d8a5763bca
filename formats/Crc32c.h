#pragma once

#include "KalvimoApi.h"

#include <cstddef>
#include <cstdint>

namespace klv {

// The CRC-32C (Castagnoli, reflected) that guards a VHDX image's headers, region tables and log
// entries: each computed over its structure with its own checksum field taken as zero.
class KALVIMO_API CCrc32c {
public:
    CCrc32c& update(const void* data, size_t length);
    uint32_t getValue() const { return ~state; }

    static uint32_t of(const void* data, size_t length) { return CCrc32c().update(data, length).getValue(); }

private:
    uint32_t state = 0xFFFFFFFFu;
};

}  // namespace klv
