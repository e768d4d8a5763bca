#pragma once

#include "DiskLayer.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

// What the fuzz targets of the image formats share: the fuzzer's bytes taken a few at a time,
// and the reads that check a reader against the model of the disk it was built for.

[[noreturn]] inline void failFuzzTarget(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

class CFuzzInput {
public:
    CFuzzInput(const unsigned char* data, size_t size) : data(data), size(size) {}
    bool isEmpty() const { return at >= size; }
    // count bytes as a big-endian number, zeros past the end.
    unsigned long long take(int count) {
        unsigned long long value = 0;
        for (int i = 0; i < count; ++i) value = (value << 8) | (at < size ? data[at++] : 0);
        return value;
    }

private:
    const unsigned char* data;
    size_t size;
    size_t at = 0;
};

// Up to 8 bytes of the image file patched where the input says. diskPlace is each file byte's
// place on the disk, or -1 for the format's own bytes: a patched data byte changes the model
// with it. Returns whether a byte of the format's own was changed.
inline bool patchFuzzedImage(CFuzzInput& input, std::vector<unsigned char>& bytes, const std::vector<long long>& diskPlace,
                             std::vector<unsigned char>& model) {
    bool formatTouched = false;
    const unsigned patches = static_cast<unsigned>(input.take(1) % 9);
    for (unsigned i = 0; i < patches; ++i) {
        const size_t at = static_cast<size_t>(input.take(3) % bytes.size());
        const unsigned char value = static_cast<unsigned char>(input.take(1));
        if (bytes[at] == value) continue;
        bytes[at] = value;
        if (diskPlace[at] < 0)
            formatTouched = true;
        else
            model[static_cast<size_t>(diskPlace[at])] = value;
    }
    return formatTouched;
}

// Reads where the rest of the input says, of up to 65535 times lengthFactor bytes: one past the
// end is refused with 87, one within a damaged image fails with 1117 or gives the right bytes,
// and every read of a sound image (formatTouched false) gives the model's bytes.
inline void checkFuzzedReads(const char* target, klv::IDiskLayer& image, CFuzzInput& input,
                             const std::vector<unsigned char>& model, bool formatTouched, size_t lengthFactor) {
    const long long diskSize = image.getSize();
    if (!formatTouched && diskSize != static_cast<long long>(model.size())) failFuzzTarget(target, "the disk's size is wrong");
    std::vector<unsigned char> bytes;
    while (!input.isEmpty()) {
        const long long at = static_cast<long long>(input.take(3) % static_cast<unsigned long long>(diskSize + 1));
        const size_t length = static_cast<size_t>(input.take(2)) * lengthFactor;
        bytes.assign(length, 0xCC);
        try {
            image.read(at, bytes.data(), length);
        } catch (const vesk::CError& error) {
            if (at + static_cast<long long>(length) > diskSize) {
                if (error.getCode() != 87) failFuzzTarget(target, "a read past the end was not refused with 87");
                continue;
            }
            if (!formatTouched) failFuzzTarget(target, "a read of a sound image failed");
            // 87 here would be the file's: a request for bytes outside it.
            if (error.getCode() != 1117) failFuzzTarget(target, "a read within the disk failed otherwise than with 1117");
            continue;
        }
        if (at + static_cast<long long>(length) > diskSize) failFuzzTarget(target, "a read past the end was done");
        if (!formatTouched && !std::equal(bytes.begin(), bytes.end(), model.begin() + at))
            failFuzzTarget(target, "a read differs from the model");
    }
}
