// The VDI reader over images built from the input: dynamic or static, block size, disk size
// and the block map (blocks in any order, free and zero blocks) taken from the input, then
// bytes patched anywhere in the file, then reads. Whatever the bytes, the open and every read
// either succeed or throw a vesk::CError, and no read asks the file for bytes outside it.
// While no patch touched anything but the disk's data, the image opens and every read equals
// the model (the patched data bytes included).
#include "FormatFuzzReads.h"
#include "MemoryLayer.h"

#include "formats/VdiImage.h"
#include "layers/LittleEndian.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) { failFuzzTarget("VdiImageFuzz", what); }

class CNoFilesResolver : public klv::IImageResolver {
public:
    vesk::P<klv::IDiskLayer> openRelatedFile(const vesk::String&) override { throw vesk::CError(L"No files."); }
    vesk::P<klv::IDiskLayer> openParentImage(const vesk::String&, klv::EImageFormat) override {
        throw vesk::CError(L"No parents.");
    }
};

struct CBuilt {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> model;
    // Each file byte's place on the disk, or -1 for the format's own bytes.
    std::vector<long long> diskPlace;
};

CBuilt build(CFuzzInput& input, bool isStatic) {
    using klv::putLittleEndian;
    CBuilt built;
    const long long blockSize = 512LL << (input.take(1) % 5);
    const long long size = 512 * static_cast<long long>(1 + input.take(1) % 96);
    const size_t blocks = static_cast<size_t>((size + blockSize - 1) / blockSize);
    // Each block free, zero, or at a data place chosen by the input (in order for a static one).
    std::vector<uint32_t> map(blocks);
    std::vector<bool> placeTaken(blocks, false);
    uint32_t allocated = 0;
    for (size_t i = 0; i < blocks; ++i) {
        const unsigned choice = static_cast<unsigned>(input.take(1));
        if (isStatic) {
            map[i] = static_cast<uint32_t>(i);
        } else if (choice % 4 == 0) {
            map[i] = 0xFFFFFFFFu;
        } else if (choice % 4 == 1) {
            map[i] = 0xFFFFFFFEu;
        } else {
            size_t place = (choice / 4) % blocks;
            while (placeTaken[place]) place = (place + 1) % blocks;
            placeTaken[place] = true;
            map[i] = static_cast<uint32_t>(place);
        }
        if (map[i] < 0xFFFFFFFEu) allocated = std::max<uint32_t>(allocated, map[i] + 1);
    }
    const size_t mapAt = 512;
    const size_t dataAt = (mapAt + blocks * 4 + 511) / 512 * 512;
    built.bytes.assign(dataAt + allocated * static_cast<size_t>(blockSize), 0xEE);
    std::fill_n(built.bytes.begin(), dataAt, 0);
    built.diskPlace.assign(built.bytes.size(), -1);
    putLittleEndian(&built.bytes[64], 0xBEDA107Fu, 4);
    putLittleEndian(&built.bytes[68], 0x00010001u, 4);
    putLittleEndian(&built.bytes[72], 400, 4);
    putLittleEndian(&built.bytes[76], isStatic ? 2 : 1, 4);
    putLittleEndian(&built.bytes[340], mapAt, 4);
    putLittleEndian(&built.bytes[344], dataAt, 4);
    putLittleEndian(&built.bytes[360], 512, 4);
    putLittleEndian(&built.bytes[368], static_cast<unsigned long long>(size), 8);
    putLittleEndian(&built.bytes[376], static_cast<unsigned long long>(blockSize), 4);
    putLittleEndian(&built.bytes[384], blocks, 4);
    putLittleEndian(&built.bytes[388], allocated, 4);
    built.model.assign(static_cast<size_t>(size), 0);
    for (size_t block = 0; block < blocks; ++block) {
        putLittleEndian(&built.bytes[mapAt + block * 4], map[block], 4);
        if (map[block] >= 0xFFFFFFFEu) continue;
        for (long long i = 0; i < blockSize && static_cast<long long>(block) * blockSize + i < size; ++i) {
            const size_t diskAt = block * static_cast<size_t>(blockSize) + static_cast<size_t>(i);
            const size_t fileAt = dataAt + map[block] * static_cast<size_t>(blockSize) + static_cast<size_t>(i);
            built.model[diskAt] = static_cast<unsigned char>((diskAt * 131) ^ (diskAt >> 9) ^ 0x5A);
            built.bytes[fileAt] = built.model[diskAt];
            built.diskPlace[fileAt] = static_cast<long long>(diskAt);
        }
    }
    return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    CFuzzInput input(data, size);
    const unsigned mode = static_cast<unsigned>(input.take(1));
    CBuilt built = build(input, (mode & 1) != 0);
    const bool formatTouched = patchFuzzedImage(input, built.bytes, built.diskPlace, built.model);
    CNoFilesResolver resolver;
    vesk::P<CMemoryLayer> file = new CMemoryLayer(built.bytes, CMemoryLayer::EMode::readOnly);
    vesk::P<klv::CVdiImage> image;
    try {
        image = new klv::CVdiImage(file, resolver);
    } catch (const vesk::CError&) {
        if (!formatTouched) fail("a sound image was refused");
        return 0;
    }
    checkFuzzedReads("VdiImageFuzz", *image, input, built.model, formatTouched, (mode >> 1) % 4 + 1);
    return 0;
}
