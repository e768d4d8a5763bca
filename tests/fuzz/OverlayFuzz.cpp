// The copy-on-write overlay against a model: the input is a list of reads, writes, trims,
// flushes, reopenings, and writes and trims during which the overlay stream fails, over a small
// base whose last block is short. Every read equals the model, the overlay opened again from its
// bytes reads as the model, and the base never changes. A write or trim that failed leaves its
// own range unknown to the model until it is written again, and nothing else changed.
#include "JournalStream.h"

#include "layers/OverlayStream.h"

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long long block = klv::COverlayStream::blockSize;
constexpr long long baseSize = 5 * block + 777;

[[noreturn]] void fail(const char* what, size_t step) {
    std::fprintf(stderr, "OverlayFuzz: %s at step %zu\n", what, step);
    std::abort();
}

const std::vector<unsigned char>& original() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> made(static_cast<size_t>(baseSize));
        for (size_t i = 0; i < made.size(); ++i) made[i] = static_cast<unsigned char>((i * 131) ^ (i >> 11));
        return made;
    }();
    return bytes;
}

// Offsets and lengths near block boundaries and the end, where the mistakes would be.
long long offsetOf(const uint8_t* p) {
    const long long where = (p[0] % 7) * block + (static_cast<long long>(p[1] | (p[2] << 8)) % block) - (p[0] & 0x80 ? 40 : 0);
    return std::clamp<long long>(where, 0, baseSize);
}

long long lengthOf(const uint8_t* p, long long offset) {
    const long long wanted = (p[0] & 1) ? (p[0] >> 1) % 3 * block + p[1] : (p[0] | (p[1] << 8)) % 5000;
    return std::min(wanted, baseSize - offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Shared by every run: that it never changes is checked at the end of each.
    static const vesk::P<vesk::CMemoryStream> base = new vesk::CMemoryStream(original());
    vesk::P<CJournalStream> file = new CJournalStream();
    file->keepsWrites = false;
    file->bytes.reserve(1 << 20);
    vesk::P<klv::COverlayStream> overlay = new klv::COverlayStream(base, file, file);
    std::vector<unsigned char> model = original();
    std::vector<bool> known(static_cast<size_t>(baseSize), true);
    bool allKnown = true;
    const auto equalsModel = [&](const std::vector<unsigned char>& bytes, long long offset) {
        if (allKnown) return std::equal(bytes.begin(), bytes.end(), model.begin() + offset);
        for (size_t i = 0; i < bytes.size(); ++i)
            if (known[static_cast<size_t>(offset) + i] && bytes[i] != model[static_cast<size_t>(offset) + i]) return false;
        return true;
    };
    std::vector<unsigned char> buffer;
    unsigned char fill = 1;

    for (size_t at = 0, step = 0; at + 6 <= size; at += 6, ++step) {
        const uint8_t* op = data + at;
        const long long offset = offsetOf(op + 1);
        const long long length = lengthOf(op + 4, offset);
        buffer.assign(static_cast<size_t>(length), 0);
        const unsigned kind = op[0] % 7;
        // A write or trim during which the overlay stream fails after a few writes of its own.
        const bool failing = kind == 6;
        if (failing) file->writesBeforeFailing = op[0] / 14 % 4;
        try {
            switch (failing ? (op[0] / 7 % 2 ? 0u : 3u) : kind) {
            case 0:
            case 1: {
                for (long long i = 0; i < length; ++i) buffer[static_cast<size_t>(i)] = static_cast<unsigned char>(fill + i);
                ++fill;
                overlay->seek(offset);
                overlay->write(buffer.data(), static_cast<int>(length), op[0] & 0x40);
                std::copy(buffer.begin(), buffer.end(), model.begin() + offset);
                std::fill(known.begin() + offset, known.begin() + offset + length, true);
                break;
            }
            case 2:
                overlay->seek(offset);
                overlay->read(buffer.data(), static_cast<int>(length));
                if (!equalsModel(buffer, offset)) fail("a read differs from the model", step);
                break;
            case 3: {
                if (length == 0) break;
                overlay->discard(offset, length);
                // Whole blocks of the range read from the base again; the rest keeps what it holds.
                const long long end = offset + length;
                for (long long first = (offset + block - 1) / block * block; first < end; first += block) {
                    const long long last = std::min(first + block, baseSize);
                    if (last > end) break;
                    std::copy(original().begin() + first, original().begin() + last, model.begin() + first);
                    std::fill(known.begin() + first, known.begin() + last, true);
                }
                break;
            }
            case 4: {
                vesk::P<CJournalStream> again = new CJournalStream(file->bytes);
                again->keepsWrites = false;
                file = again;
                overlay = nullptr;
                overlay = new klv::COverlayStream(base, file, file);
                break;
            }
            case 5:
                overlay->flush();
                break;
            }
        } catch (const vesk::CError&) {
            if (!failing) fail("a request failed", step);
            std::fill(known.begin() + offset, known.begin() + offset + length, false);
            allKnown = allKnown && length == 0;
        }
        file->writesBeforeFailing = -1;
    }
    buffer.assign(static_cast<size_t>(baseSize), 0);
    overlay->seek(0);
    overlay->read(buffer.data(), static_cast<int>(baseSize));
    if (!equalsModel(buffer, 0)) fail("the disk differs from the model", size / 6);
    vesk::P<CJournalStream> again = new CJournalStream(file->bytes);
    vesk::P<klv::COverlayStream> reopened = new klv::COverlayStream(base, again, again);
    reopened->seek(0);
    reopened->read(buffer.data(), static_cast<int>(baseSize));
    if (!equalsModel(buffer, 0)) fail("the reopened overlay differs from the model", size / 6);
    if (base->getBytes() != original()) fail("the base changed", size / 6);
    return 0;
}
