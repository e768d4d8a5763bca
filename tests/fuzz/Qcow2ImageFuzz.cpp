// The qcow2 reader over small valid images with bytes patched in: version 3 and version 2 with
// 512-byte clusters, and version 3 with extended L2 entries, each over a backing image in
// memory, with data, zero, compressed and unallocated clusters. The input chooses the image,
// the patches and how the disk is read. Whatever the patches, the open either succeeds or throws
// a CError; every read either throws a CError or gives the same bytes as any other read of the
// same place; the cache stays within its budget; and where the patches touched only data
// clusters, every read gives the bytes of the model.
#include "MemoryLayer.h"

#include "formats/Qcow2Image.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "Qcow2ImageFuzz: %s\n", what);
    std::abort();
}

// The backing image is this many bytes shorter than the disk, whose end then reads as zeros.
constexpr long long backingShortBy = 1000;

unsigned char backingByte(long long at) { return static_cast<unsigned char>((at * 7) ^ (at >> 10) ^ 0x33); }

std::vector<unsigned char> patternOf(size_t length, unsigned seed) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 131) ^ (i >> 9) ^ seed);
    return bytes;
}

// Header in cluster 0 with a backing name, L1 in cluster 1, L2 in cluster 2, data clusters 5 and
// 4, a compressed cluster from cluster 6 on (stored deflate blocks). Guest clusters 0 and 1 are
// data, 2 zeros (subclusters: half zeros, half from below; version 2: from below), 3 compressed,
// the rest from below.
struct CTemplate {
    long long clusterSize = 0;
    long long virtualSize = 0;
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> model;  // what the disk reads as, the backing image's bytes too
    long long dataStart = 0, dataEnd = 0;

    // The guest offset of a byte of the data clusters.
    long long guestOf(long long host) const {
        return host < 5 * clusterSize ? host - 4 * clusterSize + clusterSize : host - 5 * clusterSize;
    }

    void put(long long at, unsigned long long value, int count) {
        for (int i = 0; i < count; ++i) bytes[static_cast<size_t>(at + i)] = static_cast<unsigned char>(value >> (8 * (count - 1 - i)));
    }

    CTemplate(int clusterBits, int version, bool extended) {
        clusterSize = 1ll << clusterBits;
        const long long entry = extended ? 16 : 8;
        virtualSize = clusterSize / entry * clusterSize + 3 * clusterSize + 777;
        bytes.resize(static_cast<size_t>(6 * clusterSize));
        std::memcpy(bytes.data(), "QFI\xfb", 4);
        put(4, static_cast<unsigned>(version), 4);
        put(8, 300, 8);
        put(16, 4, 4);
        std::memcpy(&bytes[300], "base", 4);
        put(20, static_cast<unsigned>(clusterBits), 4);
        put(24, static_cast<unsigned long long>(virtualSize), 8);
        put(36, 2, 4);
        put(40, static_cast<unsigned long long>(clusterSize), 8);
        long long extensions = 72;
        if (version == 3) {
            put(72, extended ? 1u << 4 : 1u, 8);  // with the dirty mark, which does not matter
            put(96, 4, 4);
            put(100, 112, 4);
            extensions = 112;
        }
        put(extensions, 0xE2792ACA, 4);
        put(extensions + 4, 5, 4);
        std::memcpy(&bytes[static_cast<size_t>(extensions + 8)], "qcow2", 5);
        put(clusterSize, 2 * clusterSize, 8);
        const std::vector<unsigned char> data = patternOf(static_cast<size_t>(2 * clusterSize), 0x5A);
        std::copy(data.begin(), data.end(), bytes.begin() + 4 * clusterSize);
        dataStart = 4 * clusterSize;
        dataEnd = 6 * clusterSize;
        const long long l2 = 2 * clusterSize;
        // Guest clusters 0 and 1 in the host's clusters 5 and 4: the one read below must not run
        // on from one into the other.
        put(l2, static_cast<unsigned long long>(5 * clusterSize), 8);
        put(l2 + entry, static_cast<unsigned long long>(4 * clusterSize), 8);
        if (extended) {
            put(l2 + 8, 0xFFFFFFFFull, 8);
            put(l2 + entry + 8, 0xFFFFFFFFull, 8);
            put(l2 + 2 * entry + 8, 0x0000FFFFull << 32, 8);
        } else {
            put(l2 + 2 * entry, version == 3 ? 1 : 0, 8);
        }
        const long long packedAt = 6 * clusterSize + 44;
        std::vector<unsigned char> packed;
        for (long long left = clusterSize; left > 0;) {
            const unsigned block = static_cast<unsigned>(std::min<long long>(left, 32768));
            left -= block;
            const unsigned char head[] = {static_cast<unsigned char>(left == 0), static_cast<unsigned char>(block),
                                          static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(~block),
                                          static_cast<unsigned char>(~block >> 8)};
            packed.insert(packed.end(), head, head + 5);
            packed.resize(packed.size() + block, 0xC5);
        }
        bytes.resize(static_cast<size_t>(packedAt) + packed.size());
        std::copy(packed.begin(), packed.end(), bytes.begin() + packedAt);
        const int offsetBits = 62 - (clusterBits - 8);
        const unsigned long long sectors = (packedAt % 512 + packed.size() - 1) / 512;
        put(l2 + 3 * entry, 1ull << 62 | sectors << offsetBits | static_cast<unsigned long long>(packedAt), 8);

        model.resize(static_cast<size_t>(virtualSize));
        for (size_t i = 0; i + static_cast<size_t>(backingShortBy) < model.size(); ++i) model[i] = backingByte(static_cast<long long>(i));
        std::copy(data.begin() + clusterSize, data.end(), model.begin());
        std::copy(data.begin(), data.begin() + clusterSize, model.begin() + clusterSize);
        // Version 2 has no zero clusters: its guest cluster 2 is unallocated.
        const long long zeros = extended ? clusterSize / 2 : version == 3 ? clusterSize : 0;
        std::fill(model.begin() + 2 * clusterSize, model.begin() + 2 * clusterSize + zeros, 0);
        std::fill(model.begin() + 3 * clusterSize, model.begin() + 4 * clusterSize, 0xC5);
    }
};

const CTemplate& templateNumber(unsigned index) {
    static const CTemplate templates[] = {CTemplate(9, 3, false), CTemplate(9, 2, false), CTemplate(14, 3, true)};
    return templates[index % 3];
}

// The backing image's bytes, made as they are read: the extended template's disk is 16 MiB.
class CPatternLayer : public vesk::CBase, public klv::IDiskLayer {
public:
    explicit CPatternLayer(long long size) : size(size) {}
    long long getSize() override { return size; }
    bool isWritable() override { return false; }
    void read(long long offset, void* data, size_t length) override {
        if (offset < 0 || offset > size || static_cast<long long>(length) > size - offset) fail("a read past the backing image");
        for (size_t i = 0; i < length; ++i) static_cast<unsigned char*>(data)[i] = backingByte(offset + static_cast<long long>(i));
    }
    void write(long long, const void*, size_t) override { fail("a write to the backing image"); }

private:
    long long size;
};

class CFuzzResolver : public klv::IImageResolver {
public:
    explicit CFuzzResolver(const CTemplate& made) : made(made) {}
    vesk::P<klv::IDiskLayer> openRelatedFile(const vesk::String&) override { throw vesk::CError(L"no related files"); }
    vesk::P<klv::IDiskLayer> openParentImage(const vesk::String&, klv::EImageFormat) override {
        return new CPatternLayer(made.virtualSize - backingShortBy);
    }

private:
    const CTemplate& made;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const CTemplate& made = templateNumber(data[0]);
    const size_t pieceSeed = data[1] | (data[2] << 8);
    std::vector<unsigned char> bytes = made.bytes;
    std::vector<std::pair<long long, unsigned char>> dataPatches;  // guest offset, byte, in order
    bool dataOnly = true;
    // Patches of 4 bytes each: an offset of 3 bytes into the image, and the byte put there.
    for (size_t at = 3; at + 4 <= size && at < 3 + 4 * 64; at += 4) {
        const size_t where = (data[at] | (data[at + 1] << 8) | (data[at + 2] << 16)) % bytes.size();
        bytes[where] = data[at + 3];
        if (static_cast<long long>(where) >= made.dataStart && static_cast<long long>(where) < made.dataEnd)
            dataPatches.emplace_back(made.guestOf(static_cast<long long>(where)), data[at + 3]);
        else
            dataOnly = false;
    }

    CFuzzResolver resolver(made);
    vesk::P<klv::CQcow2Image> image;
    try {
        image = new klv::CQcow2Image(new CMemoryLayer(bytes, CMemoryLayer::EMode::readOnly), resolver);
    } catch (const vesk::CError&) {
        if (dataOnly) fail("an image with only its data patched was refused");
        return 0;
    }
    if (dataOnly && image->getSize() != made.virtualSize) fail("the virtual size differs from the template's");

    // The first and the last 128 KiB of the disk (a patched size may make it huge), whole and some
    // of it in pieces of the input's size.
    const long long diskSize = image->getSize();
    const long long window = 128 << 10;
    for (long long start : {0ll, std::max(0ll, diskSize - window)}) {
        const size_t length = static_cast<size_t>(std::min(window, diskSize - start));
        std::vector<unsigned char> whole(length);
        bool wholeRead = true;
        try {
            image->read(start, whole.data(), length);
        } catch (const vesk::CError&) {
            wholeRead = false;
        }
        if (dataOnly) {
            std::vector<unsigned char> model(made.model.begin() + start, made.model.begin() + start + static_cast<long>(length));
            for (const auto& patch : dataPatches)
                if (patch.first >= start && patch.first < start + static_cast<long long>(length))
                    model[static_cast<size_t>(patch.first - start)] = patch.second;
            if (!wholeRead || whole != model) fail("a read of an image with only its data patched differs from the model");
        }
        // At most 24 pieces, from a place of the input's choice.
        const size_t piece = 1 + pieceSeed % 9000;
        std::vector<unsigned char> part;
        for (size_t at = length == 0 ? 0 : pieceSeed * 37 % length, count = 0; at < length && count < 24;
             at += piece, ++count) {
            part.resize(std::min(piece, length - at));
            try {
                image->read(start + static_cast<long long>(at), part.data(), part.size());
            } catch (const vesk::CError&) {
                if (dataOnly) fail("a piece of an image with only its data patched failed");
                continue;
            }
            if (wholeRead && !std::equal(part.begin(), part.end(), whole.begin() + static_cast<long>(at)))
                fail("a piece read differs from the same bytes read whole");
        }
        if (start + static_cast<long long>(length) >= diskSize) break;
    }
    if (image->getCachedBytes() > klv::CTableCache::defaultBudget + (2u << 20)) fail("the cache outgrew its budget");
    return 0;
}
