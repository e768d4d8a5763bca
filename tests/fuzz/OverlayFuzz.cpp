// The copy-on-write overlay against a model: the input is a list of reads, writes, trims,
// flushes, reopenings, writes and trims during which the overlay file fails, reopenings over
// the base in another place, and reopenings of a header with a byte patched (and its CRC-32s
// sealed again or not), over a small base whose last block is short. Every read equals the
// model, the overlay opened again from its bytes reads as the model, and the base never
// changes. A write or trim that failed leaves its own range unknown to the model until it is
// written again, and nothing else changed. An overlay of version 2 opens over its own place
// only and refuses any other as another disk's; one turned into version 1 (as earlier releases
// made it) opens over any place of its base; a patched header is refused or reads as the model.
#include "MemoryLayer.h"

#include "layers/Crc32.h"
#include "layers/LittleEndian.h"
#include "layers/Overlay.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ECall = CMemoryLayer::ECall;

constexpr long long block = klv::COverlay::blockSize;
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

klv::CBasePlace placeOf(int partition, long long start, long long sourceSize, const wchar_t* sourceId) {
    klv::CBasePlace place;
    place.partition = partition;
    place.start = start;
    place.sourceSize = sourceSize;
    place.sourceId = sourceId;
    return place;
}

// The base's own place first; each of the others differs from it in one thing.
const klv::CBasePlace& placeNumber(unsigned index) {
    static const klv::CBasePlace places[] = {
        placeOf(2, 1 << 20, 8 << 20, L"0A1B2C3D:2"),         placeOf(3, 1 << 20, 8 << 20, L"0A1B2C3D:2"),
        placeOf(2, (1 << 20) + 512, 8 << 20, L"0A1B2C3D:2"), placeOf(2, 1 << 20, (8 << 20) + 512, L"0A1B2C3D:2"),
        placeOf(2, 1 << 20, 8 << 20, L"0A1B2C3D:3"),         placeOf(0, 0, 8 << 20, L"")};
    return places[index % (sizeof places / sizeof places[0])];
}

void putCrc(std::vector<unsigned char>& bytes, size_t at, size_t covered) {
    klv::putLittleEndian(&bytes[at], klv::CCrc32::of(bytes.data(), covered), 4);
}

// Offsets and lengths near block boundaries and the end, where the mistakes would be.
long long offsetOf(const uint8_t* p) {
    const long long where =
        (p[0] % 7) * block + (static_cast<long long>(p[1] | (p[2] << 8)) % block) - (p[0] & 0x80 ? 40 : 0);
    return std::clamp<long long>(where, 0, baseSize);
}

long long lengthOf(const uint8_t* p, long long offset) {
    const long long wanted = (p[0] & 1) ? (p[0] >> 1) % 3 * block + p[1] : (p[0] | (p[1] << 8)) % 5000;
    return std::min(wanted, baseSize - offset);
}

vesk::P<CMemoryLayer> overlayFile(std::vector<unsigned char> bytes) {
    vesk::P<CMemoryLayer> file = new CMemoryLayer(std::move(bytes), CMemoryLayer::EMode::growing);
    file->setKeepsJournal(false);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Shared by every run: that it never changes is checked at the end of each.
    static const vesk::P<CMemoryLayer> base = new CMemoryLayer(original(), CMemoryLayer::EMode::readOnly);
    const klv::CBasePlace& ownPlace = placeNumber(0);
    vesk::P<CMemoryLayer> file = overlayFile({});
    vesk::P<klv::COverlay> overlay = new klv::COverlay(base, file, ownPlace, true);
    std::vector<unsigned char> model = original();
    std::vector<bool> known(static_cast<size_t>(baseSize), true);
    bool allKnown = true;
    const auto equalsModel = [&](const std::vector<unsigned char>& bytes, long long offset) {
        if (allKnown) return std::equal(bytes.begin(), bytes.end(), model.begin() + offset);
        for (size_t i = 0; i < bytes.size(); ++i)
            if (known[static_cast<size_t>(offset) + i] && bytes[i] != model[static_cast<size_t>(offset) + i])
                return false;
        return true;
    };
    std::vector<unsigned char> buffer;
    unsigned char fill = 1;

    for (size_t at = 0, step = 0; at + 6 <= size; at += 6, ++step) {
        const uint8_t* op = data + at;
        const long long offset = offsetOf(op + 1);
        const long long length = lengthOf(op + 4, offset);
        buffer.assign(static_cast<size_t>(length), 0);
        const unsigned kind = op[0] % 9;
        // A write or trim during which the overlay file fails at its nth write or flush from
        // here, and at every later one.
        const bool failing = kind == 6;
        const unsigned variant = op[0] / 9;
        if (failing)
            file->failCall(variant / 8 % 2 ? ECall::flush : ECall::write, static_cast<int>(variant / 2 % 4 + 1), true);
        try {
            switch (failing ? (variant % 2 ? 0u : 3u) : kind) {
            case 0:
            case 1: {
                for (long long i = 0; i < length; ++i)
                    buffer[static_cast<size_t>(i)] = static_cast<unsigned char>(fill + i);
                ++fill;
                overlay->write(offset, buffer.data(), buffer.size());
                std::copy(buffer.begin(), buffer.end(), model.begin() + offset);
                std::fill(known.begin() + offset, known.begin() + offset + length, true);
                break;
            }
            case 2:
                overlay->read(offset, buffer.data(), buffer.size());
                if (!equalsModel(buffer, offset)) fail("a read differs from the model", step);
                break;
            case 3: {
                if (length == 0) break;
                overlay->trim(offset, length);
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
            case 4:
                file = overlayFile(file->getBytes());
                overlay = nullptr;
                overlay = new klv::COverlay(base, file, ownPlace, true);
                break;
            case 5:
                overlay->flush(-1);
                break;
            case 7: {
                // Over the base in some place; the overlay that was open stays in use.
                const unsigned placeIndex = op[1] % 6;
                std::vector<unsigned char> bytes = file->getBytes();
                const bool firstVersion = (op[2] & 1) != 0;
                if (firstVersion) {
                    // What an earlier release wrote: version 1, and nothing after its one CRC-32.
                    bytes[8] = 1;
                    std::fill(bytes.begin() + 48, bytes.begin() + klv::COverlay::headerSize, 0);
                    putCrc(bytes, 60, 60);
                }
                const bool opens = firstVersion || placeIndex == 0;
                try {
                    vesk::P<klv::COverlay> other =
                        new klv::COverlay(base, overlayFile(bytes), placeNumber(placeIndex), true);
                    if (!opens) fail("an overlay opened over a base in another place", step);
                    if (other->getVersion() != (firstVersion ? 1 : 2)) fail("an overlay of another version", step);
                    buffer.assign(static_cast<size_t>(baseSize), 0);
                    other->read(0, buffer.data(), buffer.size());
                    if (!equalsModel(buffer, 0)) fail("an overlay opened in its place differs from the model", step);
                } catch (const vesk::CError& error) {
                    if (opens ||
                        error.getMessage().find(L"The overlay belongs to another disk: it was made over partition 2") ==
                            std::wstring::npos)
                        fail("an overlay refused for another reason than its place", step);
                }
                break;
            }
            case 8: {
                // A header byte patched, its CRC-32s sealed again or not: refused, or as the model.
                std::vector<unsigned char> bytes = file->getBytes();
                bytes[op[1]] = op[2];
                if (op[3] & 1) putCrc(bytes, 60, 60);
                if (op[3] & 2) putCrc(bytes, 252, 252);
                try {
                    vesk::P<klv::COverlay> other = new klv::COverlay(base, overlayFile(bytes), ownPlace, true);
                    buffer.assign(static_cast<size_t>(baseSize), 0);
                    other->read(0, buffer.data(), buffer.size());
                    if (!equalsModel(buffer, 0)) fail("an overlay with a patched header differs from the model", step);
                } catch (const vesk::CError&) {
                }
                break;
            }
            }
        } catch (const vesk::CError&) {
            if (!failing) fail("a request failed", step);
            std::fill(known.begin() + offset, known.begin() + offset + length, false);
            allKnown = allKnown && length == 0;
        }
        file->stopFailing();
    }
    buffer.assign(static_cast<size_t>(baseSize), 0);
    overlay->read(0, buffer.data(), buffer.size());
    if (!equalsModel(buffer, 0)) fail("the disk differs from the model", size / 6);
    vesk::P<klv::COverlay> reopened = new klv::COverlay(base, overlayFile(file->getBytes()), ownPlace, true);
    reopened->read(0, buffer.data(), buffer.size());
    if (!equalsModel(buffer, 0)) fail("the reopened overlay differs from the model", size / 6);
    if (base->getBytes() != original()) fail("the base changed", size / 6);
    return 0;
}
