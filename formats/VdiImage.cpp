#include "VdiImage.h"

#include "LayerRequest.h"
#include "LittleEndian.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <algorithm>
#include <cstring>

namespace klv {

namespace {

const wchar_t* const formatLabel = L"VDI";
constexpr uint32_t signature = 0xBEDA107Fu;
constexpr uint32_t version11 = 0x00010001u;
constexpr size_t headerBytes = 512;
constexpr size_t headerFieldsAt = 72;
// The header's fields up to the parent's identity, which is all this library reads.
constexpr unsigned long long minHeaderLength = 384;
constexpr long long sectorSize = 512;
constexpr long long maxVirtualSize = 1LL << 50;
constexpr uint32_t freeBlock = 0xFFFFFFFFu;
constexpr uint32_t zeroBlock = 0xFFFFFFFEu;
// The block map is cached in pieces of this many entries: 64 KiB of map, 16 GiB of disk at
// 1 MiB blocks.
constexpr uint64_t mapPieceEntries = 16384;

enum EImageType : uint32_t { dynamicImage = 1, staticImage = 2, undoImage = 3, differencingImage = 4 };

}  // namespace

CVdiImage::CVdiImage(const vesk::P<IDiskLayer>& file, IImageResolver&) : CFormatImage(formatLabel, file), file(file) {
    if (!file) refuseImage(formatLabel, L"there is no file to read it from.");
    fileSize = file->getSize();
    if (fileSize < static_cast<long long>(headerBytes))
        refuseImage(formatLabel, vesk::CStringFormat(L"the file of %I64d bytes is too short to hold a header.")
                                    << fileSize);
    unsigned char header[headerBytes];
    file->read(0, header, headerBytes);
    if (getLittleEndian(header + 64, 4) != signature)
        refuseImage(formatLabel, L"the file does not begin with a VirtualBox disk image header.");
    const unsigned long long version = getLittleEndian(header + 68, 4);
    if (version != version11)
        refuseImage(formatLabel, vesk::CStringFormat(L"its header has version %I64u.%I64u; this library reads 1.1.")
                                    << (version >> 16) << (version & 0xFFFF));
    const unsigned long long headerLength = getLittleEndian(header + headerFieldsAt, 4);
    if (headerLength < minHeaderLength || headerLength > headerBytes - headerFieldsAt)
        refuseImage(formatLabel, vesk::CStringFormat(L"its header's length of %I64u bytes is not that of a version 1.1 "
                                                    L"header.")
                                    << headerLength);
    const unsigned long long type = getLittleEndian(header + 76, 4);
    if (type == differencingImage || type == undoImage)
        refuseImage(formatLabel, type == differencingImage
                                    ? L"it is a differencing image, which this library does not read."
                                    : L"it is an undo image, which this library does not read.");
    if (type != dynamicImage && type != staticImage)
        refuseImage(formatLabel, vesk::CStringFormat(L"its image type %I64u is neither dynamic (1) nor static (2).")
                                    << type);
    subformat = type == dynamicImage ? L"dynamic" : L"static";

    const unsigned long long recordedSectorSize = getLittleEndian(header + 360, 4);
    if (recordedSectorSize != static_cast<unsigned long long>(sectorSize))
        refuseImage(formatLabel, vesk::CStringFormat(L"its sectors of %I64u bytes are not the 512 bytes this library "
                                                    L"reads.")
                                    << recordedSectorSize);
    const unsigned long long size = getLittleEndian(header + 368, 8);
    if (size == 0 || size % sectorSize != 0 || size > static_cast<unsigned long long>(maxVirtualSize))
        refuseImage(formatLabel, vesk::CStringFormat(L"its disk size of %I64u bytes is not a whole number of sectors "
                                                    L"between 512 bytes and 1 PiB.")
                                    << size);
    virtualSize = static_cast<long long>(size);
    const unsigned long long recordedBlockSize = getLittleEndian(header + 376, 4);
    blockSize = ensureImageBlockSize(formatLabel, recordedBlockSize);
    // Extra bytes before each block's data: VirtualBox and qemu write none, and where they
    // would lie is not settled enough to read them safely.
    const unsigned long long extra = getLittleEndian(header + 380, 4);
    if (extra != 0)
        refuseImage(formatLabel, vesk::CStringFormat(L"its blocks carry %I64u bytes of extra data each, which this "
                                                    L"library does not read.")
                                    << extra);
    const long long blocksNeeded = (virtualSize + blockSize - 1) / blockSize;
    const long long recordedBlocks = static_cast<long long>(getLittleEndian(header + 384, 4));
    if (recordedBlocks < blocksNeeded)
        refuseImage(formatLabel, vesk::CStringFormat(L"its block map has %I64d entries, fewer than the %I64d blocks of "
                                                    L"its disk size.")
                                    << recordedBlocks << blocksNeeded);
    blockCount = blocksNeeded;
    const long long mapAt = static_cast<long long>(getLittleEndian(header + 340, 4));
    if (mapAt < static_cast<long long>(headerBytes) || mapAt > fileSize || fileSize - mapAt < blockCount * 4)
        refuseImage(formatLabel, vesk::CStringFormat(L"its block map at byte %I64d lies outside the file of %I64d "
                                                    L"bytes or inside the header.")
                                    << mapAt << fileSize);
    mapOffset = mapAt;
    dataOffset = static_cast<long long>(getLittleEndian(header + 344, 4));
    if (dataOffset < mapOffset + blockCount * 4)
        refuseImage(formatLabel, vesk::CStringFormat(L"its data at byte %I64d begins inside its block map.")
                                    << dataOffset);
}

CVdiImage::~CVdiImage() {}

uint32_t CVdiImage::getBlockEntry(long long block) {
    const CTableCache::CEntry entry = cache.getTableEntry(*file, mapOffset, static_cast<uint64_t>(blockCount), 4,
                                                          mapPieceEntries, static_cast<uint64_t>(block));
    return static_cast<uint32_t>(getLittleEndian(entry.piece->data() + entry.at, 4));
}

void CVdiImage::read(long long offset, void* data, size_t length) {
    ensureWithinLayer(offset, length, virtualSize, L"CVdiImage read");
    unsigned char* into = static_cast<unsigned char*>(data);
    // Blocks that follow each other in the file as on the disk (a static image's, a converted
    // one's) are read in one request below.
    long long runFileAt = 0;
    size_t runLength = 0;
    unsigned char* runInto = nullptr;
    auto flushRun = [&] {
        if (runLength != 0) file->read(runFileAt, runInto, runLength);
        runLength = 0;
    };
    for (long long at = offset, end = offset + static_cast<long long>(length); at < end;) {
        const long long block = at / blockSize;
        const long long within = at - block * blockSize;
        const size_t piece = static_cast<size_t>(std::min(end - at, blockSize - within));
        const uint32_t entry = getBlockEntry(block);
        if (entry == freeBlock || entry == zeroBlock) {
            flushRun();
            std::memset(into, 0, piece);
        } else {
            const long long fileAt = dataOffset + static_cast<long long>(entry) * blockSize + within;
            if (fileAt > fileSize || fileSize - fileAt < static_cast<long long>(piece))
                failImageRead(formatLabel, vesk::CStringFormat(L"the data of block %I64d lies outside the file.")
                              << block);
            if (runLength != 0 && runFileAt + static_cast<long long>(runLength) == fileAt) {
                runLength += piece;
            } else {
                flushRun();
                runFileAt = fileAt;
                runInto = into;
                runLength = piece;
            }
        }
        into += piece;
        at += static_cast<long long>(piece);
    }
    flushRun();
}

void CVdiImage::interrupt() { file->interrupt(); }

}  // namespace klv
