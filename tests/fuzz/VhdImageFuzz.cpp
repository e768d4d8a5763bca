// The VHD reader over disks built from the input: fixed, dynamic or differencing (over a parent
// in memory), with block size, disk size and the sectors each block holds taken from the input,
// then bytes patched anywhere in the file (with the checksums sealed again or not), then reads.
// Whatever the bytes, the open and every read either succeed or throw a vesk::CError, and no
// read asks the file for bytes outside it. While no patch touched anything but the disk's data,
// the disk opens and every read equals the model (the patched data bytes included).
#include "FormatFuzzReads.h"
#include "MemoryLayer.h"

#include "formats/BigEndian.h"
#include "formats/VhdImage.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using klv::putBigEndian;

namespace {

[[noreturn]] void fail(const char* what) { failFuzzTarget("VhdImageFuzz", what); }

void seal(std::vector<unsigned char>& bytes, size_t at, size_t length, size_t checksumAt) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        if (i < checksumAt || i >= checksumAt + 4) sum += bytes[at + i];
    putBigEndian(&bytes[at + checksumAt], ~sum, 4);
}

const unsigned char parentId[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

struct CBuilt {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> model;
    // Each file byte's place on the disk, or -1 for the format's own bytes.
    std::vector<long long> diskPlace;
    size_t headerAt = 512;
};

// The parent: a fixed disk of 64 KiB whose bytes differ with their position.
const std::vector<unsigned char>& parentBytes() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> made(64 * 1024 + 512);
        for (size_t i = 0; i < 64 * 1024; ++i) made[i] = static_cast<unsigned char>((i * 7) ^ (i >> 8) ^ 0x3C);
        unsigned char* footer = &made[64 * 1024];
        std::copy_n("conectix", 8, footer);
        putBigEndian(footer + 12, 0x00010000, 4);
        putBigEndian(footer + 16, ~0ull, 8);
        putBigEndian(footer + 48, 64 * 1024, 8);
        putBigEndian(footer + 60, 2, 4);
        std::copy(parentId, parentId + 16, footer + 68);
        seal(made, 64 * 1024, 512, 64);
        return made;
    }();
    return bytes;
}

class CParentResolver : public klv::IImageResolver {
public:
    int depth = 0;
    vesk::P<klv::IDiskLayer> openRelatedFile(const vesk::String& path) override {
        if (path != vesk::String(L"parent.vhd") && path != vesk::String(L"self.vhd"))
            throw vesk::CError(L"No such file.");
        return new CMemoryLayer(path == vesk::String(L"self.vhd") ? self : parentBytes(), CMemoryLayer::EMode::readOnly);
    }
    vesk::P<klv::IDiskLayer> openParentImage(const vesk::String& path, klv::EImageFormat) override {
        if (depth >= 3) throw vesk::CError(L"Too deep.", L"image", -1);
        vesk::P<klv::IDiskLayer> file = openRelatedFile(path);
        ++depth;
        try {
            vesk::P<klv::IDiskLayer> image = new klv::CVhdImage(file, *this);
            --depth;
            return image;
        } catch (...) {
            --depth;
            throw;
        }
    }
    std::vector<unsigned char> self;
};

CBuilt build(CFuzzInput& input, unsigned type) {
    CBuilt built;
    const long long blockSize = 512LL << (input.take(1) % 6);
    const long long size = 512 * static_cast<long long>(1 + input.take(1) % 128);
    const unsigned long long presence = input.take(8);
    built.model.assign(static_cast<size_t>(size), 0);
    for (size_t i = 0; i < built.model.size(); ++i) built.model[i] = static_cast<unsigned char>((i * 131) ^ (i >> 9) ^ 0xA5);
    auto isPresent = [&](long long sector) { return type != 4 || ((presence >> (sector % 64)) & 1) != 0; };
    std::vector<unsigned char> footer(512);
    std::copy_n("conectix", 8, footer.begin());
    putBigEndian(&footer[12], 0x00010000, 4);
    putBigEndian(&footer[16], type == 2 ? ~0ull : built.headerAt, 8);
    putBigEndian(&footer[48], static_cast<unsigned long long>(size), 8);
    putBigEndian(&footer[60], type, 4);
    footer[68] = 0x77;
    seal(footer, 0, 512, 64);
    if (type == 2) {
        built.bytes = built.model;
        for (long long i = 0; i < size; ++i) built.diskPlace.push_back(i);
    } else {
        const long long blocks = (size + blockSize - 1) / blockSize;
        const size_t tableAt = 1536;
        const size_t locatorAt = tableAt + static_cast<size_t>((blocks * 4 + 511) / 512 * 512);
        built.bytes.assign(locatorAt + 512, 0);
        std::copy(footer.begin(), footer.end(), built.bytes.begin());
        unsigned char* header = &built.bytes[built.headerAt];
        std::copy_n("cxsparse", 8, header);
        putBigEndian(header + 8, ~0ull, 8);
        putBigEndian(header + 16, tableAt, 8);
        putBigEndian(header + 24, 0x00010000, 4);
        putBigEndian(header + 28, static_cast<unsigned long long>(blocks), 4);
        putBigEndian(header + 32, static_cast<unsigned long long>(blockSize), 4);
        if (type == 4) {
            std::copy(parentId, parentId + 16, header + 40);
            const char path[] = "parent.vhd";
            std::copy_n("W2ru", 4, header + 576);
            putBigEndian(header + 576 + 4, 512, 4);
            putBigEndian(header + 576 + 8, 2 * (sizeof path - 1), 4);
            putBigEndian(header + 576 + 16, locatorAt, 8);
            for (size_t i = 0; i + 1 < sizeof path; ++i) built.bytes[locatorAt + 2 * i] = static_cast<unsigned char>(path[i]);
            const std::vector<unsigned char>& parent = parentBytes();
            for (long long i = 0; i < size; ++i)
                if (!isPresent(i / 512)) built.model[static_cast<size_t>(i)] = i < 64 * 1024 ? parent[static_cast<size_t>(i)] : 0;
        }
        seal(built.bytes, built.headerAt, 1024, 36);
        built.diskPlace.assign(built.bytes.size(), -1);
        const long long bitmapBytes = std::max<long long>(512, (blockSize / 512 / 8 + 511) / 512 * 512);
        for (long long block = 0; block < blocks; ++block) {
            const size_t at = built.bytes.size();
            putBigEndian(&built.bytes[tableAt + static_cast<size_t>(block) * 4], at / 512, 4);
            built.bytes.resize(at + static_cast<size_t>(bitmapBytes + blockSize), 0xEE);
            built.diskPlace.resize(built.bytes.size(), -1);
            std::fill_n(built.bytes.begin() + static_cast<long long>(at), bitmapBytes, 0);
            for (long long s = 0; s < blockSize / 512; ++s) {
                const long long sector = block * (blockSize / 512) + s;
                if (sector * 512 >= size || !isPresent(sector)) continue;
                built.bytes[at + static_cast<size_t>(s / 8)] |= static_cast<unsigned char>(0x80 >> (s % 8));
                for (long long i = 0; i < 512; ++i) {
                    const size_t fileAt = at + static_cast<size_t>(bitmapBytes + s * 512 + i);
                    built.bytes[fileAt] = built.model[static_cast<size_t>(sector * 512 + i)];
                    built.diskPlace[fileAt] = sector * 512 + i;
                }
            }
        }
    }
    built.bytes.insert(built.bytes.end(), footer.begin(), footer.end());
    built.diskPlace.resize(built.bytes.size(), -1);
    return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    CFuzzInput input(data, size);
    const unsigned mode = static_cast<unsigned>(input.take(1));
    const unsigned type = 2 + (mode & 3) % 3;
    const bool reseal = (mode & 4) != 0;
    CBuilt built = build(input, type);
    const bool formatTouched = patchFuzzedImage(input, built.bytes, built.diskPlace, built.model);
    if (reseal) {
        seal(built.bytes, built.bytes.size() - 512, 512, 64);
        if (type != 2) {
            seal(built.bytes, 0, 512, 64);
            seal(built.bytes, built.headerAt, 1024, 36);
        }
    }
    CParentResolver resolver;
    resolver.self = built.bytes;
    vesk::P<CMemoryLayer> file = new CMemoryLayer(built.bytes, CMemoryLayer::EMode::readOnly);
    vesk::P<klv::CVhdImage> image;
    try {
        image = new klv::CVhdImage(file, resolver);
    } catch (const vesk::CError&) {
        if (!formatTouched) fail("a sound disk was refused");
        return 0;
    }
    checkFuzzedReads("VhdImageFuzz", *image, input, built.model, formatTouched, (mode >> 3) % 4 + 1);
    return 0;
}
