#include "VhdImage.h"

#include "BigEndian.h"
#include "LayerRequest.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <algorithm>
#include <cstring>

namespace klv {

namespace {

const wchar_t* const formatLabel = L"VHD";
constexpr long long sectorSize = 512;
constexpr size_t footerSize = 512;
constexpr size_t headerSize = 1024;
// Far beyond the 2040 GiB that Hyper-V and Virtual PC make, and small enough that no sum of
// the image's offsets and sizes overflows.
constexpr long long maxVirtualSize = 1LL << 50;
constexpr uint32_t absentBlock = 0xFFFFFFFFu;
// The block table is cached in pieces of this many entries (64 KiB of table, 32 GiB of disk
// at 2 MiB blocks); sector bitmaps are cached one a block, under keys of their own.
constexpr uint64_t tablePieceEntries = 16384;
constexpr uint64_t bitmapKey = 1ull << 63;
constexpr size_t locatorCount = 8;
constexpr size_t locatorsAt = 576;
constexpr size_t locatorSize = 24;
// A Windows path of the longest kind, 32767 UTF-16 units.
constexpr unsigned long long maxLocatorBytes = 65536;

constexpr uint32_t platformCode(const char (&code)[5]) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

// The one's complement of the sum of every byte but the checksum's own four.
uint32_t checksumOf(const unsigned char* bytes, size_t length, size_t checksumAt) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        if (i < checksumAt || i >= checksumAt + 4) sum += bytes[i];
    return ~sum;
}

bool isChecksumRight(const unsigned char* bytes, size_t length, size_t checksumAt) {
    return getBigEndian(bytes + checksumAt, 4) == checksumOf(bytes, length, checksumAt);
}

bool isFooter(const unsigned char* footer) { return std::memcmp(footer, "conectix", 8) == 0; }

bool isSoundFooter(const unsigned char* footer) {
    return isFooter(footer) && isChecksumRight(footer, footerSize, 64);
}

vesk::String idText(const CVhdImage::CUniqueId& id) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    for (unsigned char byte : id) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return vesk::String(text);
}

// A locator's path: UTF-16LE for the current Windows codes, single bytes for the deprecated
// ones; it ends at the first NUL where one was written.
vesk::String pathOf(const std::vector<unsigned char>& bytes, bool wide) {
    std::wstring text;
    if (wide) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const unsigned unit = bytes[i] | (static_cast<unsigned>(bytes[i + 1]) << 8);
            if (unit == 0) break;
            text += static_cast<wchar_t>(unit);
        }
        if (sizeof(wchar_t) == 4) {
            // Pairs of surrogates become the one character they stand for.
            std::wstring joined;
            for (size_t i = 0; i < text.size(); ++i) {
                const unsigned long high = static_cast<unsigned long>(text[i]);
                if (high >= 0xD800 && high < 0xDC00 && i + 1 < text.size() &&
                    static_cast<unsigned long>(text[i + 1]) >= 0xDC00 && static_cast<unsigned long>(text[i + 1]) < 0xE000) {
                    joined += static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) +
                                                   (static_cast<unsigned long>(text[i + 1]) - 0xDC00));
                    ++i;
                } else {
                    joined += text[i];
                }
            }
            text.swap(joined);
        }
    } else {
        for (unsigned char byte : bytes) {
            if (byte == 0) break;
            text += static_cast<wchar_t>(byte);
        }
    }
    return vesk::String(text);
}

}  // namespace

CVhdImage::CVhdImage(const vesk::P<IDiskLayer>& file, IImageResolver& resolver)
    : CFormatImage(formatLabel, file), file(file) {
    if (!file) refuseImage(formatLabel, L"there is no file to read it from.");
    fileSize = file->getSize();
    if (fileSize < static_cast<long long>(footerSize))
        refuseImage(formatLabel, vesk::CStringFormat(L"the file of %I64d bytes is too short to hold a footer.")
                                    << fileSize);
    unsigned char footer[footerSize];
    file->read(fileSize - static_cast<long long>(footerSize), footer, footerSize);
    if (!isSoundFooter(footer)) {
        // A dynamic disk begins with a copy of its footer, which stands in for a damaged last one.
        const bool wasFooter = isFooter(footer);
        unsigned char copy[footerSize];
        file->read(0, copy, footerSize);
        const unsigned long long copyType = getBigEndian(copy + 60, 4);
        if (!isSoundFooter(copy) || (copyType != static_cast<unsigned>(EDiskType::dynamic) &&
                                     copyType != static_cast<unsigned>(EDiskType::differencing)))
            refuseImage(formatLabel, wasFooter ? L"its footer is damaged: the checksum does not match."
                                              : L"the file does not end with a VHD footer.");
        std::memcpy(footer, copy, footerSize);
    }
    if (getBigEndian(footer + 12, 2) != 1)
        refuseImage(formatLabel, vesk::CStringFormat(L"its format version is %I64u.%I64u; this library reads 1.x.")
                                    << getBigEndian(footer + 12, 2) << getBigEndian(footer + 14, 2));
    std::memcpy(uniqueId.data(), footer + 68, uniqueId.size());
    const unsigned long long size = getBigEndian(footer + 48, 8);
    if (size == 0 || size % sectorSize != 0 || size > static_cast<unsigned long long>(maxVirtualSize))
        refuseImage(formatLabel, vesk::CStringFormat(L"its disk size of %I64u bytes is not a whole number of sectors "
                                                    L"between 512 bytes and 1 PiB.")
                                    << size);
    virtualSize = static_cast<long long>(size);
    const unsigned long long type = getBigEndian(footer + 60, 4);
    if (type == static_cast<unsigned>(EDiskType::fixed)) {
        diskType = EDiskType::fixed;
        subformat = L"fixed";
        if (virtualSize > fileSize - static_cast<long long>(footerSize))
            refuseImage(formatLabel, vesk::CStringFormat(L"the fixed disk of %I64d bytes is cut short: the file holds "
                                                        L"%I64d bytes before its footer.")
                                        << virtualSize << fileSize - static_cast<long long>(footerSize));
    } else if (type == static_cast<unsigned>(EDiskType::dynamic) ||
               type == static_cast<unsigned>(EDiskType::differencing)) {
        diskType = static_cast<EDiskType>(type);
        subformat = diskType == EDiskType::dynamic ? L"dynamic" : L"differencing";
        openDynamic(footer, resolver);
    } else {
        refuseImage(formatLabel, vesk::CStringFormat(L"its disk type %I64u is none of fixed (2), dynamic (3) and "
                                                    L"differencing (4).")
                                    << type);
    }
}

CVhdImage::~CVhdImage() {}

void CVhdImage::openDynamic(const unsigned char* footer, IImageResolver& resolver) {
    const unsigned long long headerAt = getBigEndian(footer + 16, 8);
    if (headerAt > static_cast<unsigned long long>(fileSize) ||
        static_cast<unsigned long long>(fileSize) - headerAt < headerSize)
        refuseImage(formatLabel, vesk::CStringFormat(L"its dynamic disk header at byte %I64u lies outside the file "
                                                    L"of %I64d bytes.")
                                    << headerAt << fileSize);
    unsigned char header[headerSize];
    file->read(static_cast<long long>(headerAt), header, headerSize);
    if (std::memcmp(header, "cxsparse", 8) != 0)
        refuseImage(formatLabel, L"its dynamic disk header is missing: the footer points at other bytes.");
    if (!isChecksumRight(header, headerSize, 36))
        refuseImage(formatLabel, L"its dynamic disk header is damaged: the checksum does not match.");
    if (getBigEndian(header + 24, 2) != 1)
        refuseImage(formatLabel, vesk::CStringFormat(L"its dynamic disk header has version %I64u.%I64u; this library "
                                                    L"reads 1.x.")
                                    << getBigEndian(header + 24, 2) << getBigEndian(header + 26, 2));
    const unsigned long long recordedBlockSize = getBigEndian(header + 32, 4);
    blockSize = ensureImageBlockSize(formatLabel, recordedBlockSize);
    bitmapBytes = std::max<long long>(sectorSize, (blockSize / sectorSize / 8 + sectorSize - 1) / sectorSize * sectorSize);
    const long long blocksNeeded = (virtualSize + blockSize - 1) / blockSize;
    const long long recordedEntries = static_cast<long long>(getBigEndian(header + 28, 4));
    if (recordedEntries < blocksNeeded)
        refuseImage(formatLabel, vesk::CStringFormat(L"its block table has %I64d entries, fewer than the %I64d blocks "
                                                    L"of its disk size.")
                                    << recordedEntries << blocksNeeded);
    tableEntries = blocksNeeded;
    const unsigned long long tableAt = getBigEndian(header + 16, 8);
    if (tableAt > static_cast<unsigned long long>(fileSize) ||
        static_cast<unsigned long long>(fileSize) - tableAt < static_cast<unsigned long long>(tableEntries) * 4)
        refuseImage(formatLabel, vesk::CStringFormat(L"its block table at byte %I64u runs past the end of the file of "
                                                    L"%I64d bytes.")
                                    << tableAt << fileSize);
    tableOffset = static_cast<long long>(tableAt);
    if (diskType == EDiskType::differencing) {
        CUniqueId parentId;
        std::memcpy(parentId.data(), header + 40, parentId.size());
        openParent(header, parentId, resolver);
    }
}

void CVhdImage::openParent(const unsigned char* header, const CUniqueId& parentId, IImageResolver& resolver) {
    struct CCandidate {
        int rank;
        vesk::String path;
    };
    std::vector<CCandidate> candidates;
    for (size_t i = 0; i < locatorCount; ++i) {
        const unsigned char* locator = header + locatorsAt + i * locatorSize;
        const uint32_t code = static_cast<uint32_t>(getBigEndian(locator, 4));
        // Relative paths before absolute ones, so that a disk moved with its parent still finds it.
        int rank;
        if (code == platformCode("W2ru"))
            rank = 0;
        else if (code == platformCode("W2ku"))
            rank = 1;
        else if (code == platformCode("Wi2r"))
            rank = 2;
        else if (code == platformCode("Wi2k"))
            rank = 3;
        else
            continue;
        const unsigned long long length = getBigEndian(locator + 8, 4);
        const unsigned long long at = getBigEndian(locator + 16, 8);
        if (length == 0 || length > maxLocatorBytes || at > static_cast<unsigned long long>(fileSize) ||
            static_cast<unsigned long long>(fileSize) - at < length)
            refuseImage(formatLabel, vesk::CStringFormat(L"its parent locator %u of %I64u bytes at byte %I64u lies "
                                                        L"outside the file or is longer than a path.")
                                        << static_cast<unsigned>(i) << length << at);
        std::vector<unsigned char> bytes(static_cast<size_t>(length));
        file->read(static_cast<long long>(at), bytes.data(), bytes.size());
        const vesk::String path = pathOf(bytes, rank < 2);
        if (!path.isEmpty()) candidates.push_back({rank, path});
    }
    if (candidates.empty())
        refuseImage(formatLabel, L"the differencing disk records no Windows path to its parent.");
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CCandidate& a, const CCandidate& b) { return a.rank < b.rank; });

    vesk::String openFailure, otherDisk;
    for (const CCandidate& candidate : candidates) {
        vesk::P<IDiskLayer> opened;
        try {
            opened = resolver.openParentImage(candidate.path, EImageFormat::vhd);
        } catch (const vesk::CError& error) {
            if (openFailure.isEmpty())
                openFailure = L"its parent \"" + candidate.path + L"\" cannot be opened: " + error.getMessage();
            continue;
        }
        const CVhdImage* vhd = dynamic_cast<const CVhdImage*>(opened.get());
        if (!vhd) {
            if (otherDisk.isEmpty()) otherDisk = L"its parent \"" + candidate.path + L"\" is not a VHD.";
            continue;
        }
        if (vhd->getUniqueId() != parentId) {
            if (otherDisk.isEmpty())
                otherDisk = L"its parent \"" + candidate.path + L"\" is another disk: its identity " +
                            idText(vhd->getUniqueId()) + L" is not the " + idText(parentId) +
                            L" that the differencing disk records.";
            continue;
        }
        parent = opened;
        parentSize = parent->getSize();
        parents.push_back(candidate.path);
        for (const vesk::String& further : vhd->getParents()) parents.push_back(further);
        return;
    }
    refuseImage(formatLabel, otherDisk.isEmpty() ? openFailure : otherDisk);
}

uint32_t CVhdImage::getBlockEntry(long long block) {
    const CTableCache::CEntry entry = cache.getTableEntry(*file, tableOffset, static_cast<uint64_t>(tableEntries), 4,
                                                          tablePieceEntries, static_cast<uint64_t>(block));
    return static_cast<uint32_t>(getBigEndian(entry.piece->data() + entry.at, 4));
}

CTableCache::CPiece CVhdImage::getBitmap(long long block, long long bitmapAt) {
    return cache.get(bitmapKey | static_cast<uint64_t>(block), static_cast<size_t>(bitmapBytes),
                     [&](unsigned char* into) { file->read(bitmapAt, into, static_cast<size_t>(bitmapBytes)); });
}

void CVhdImage::readAbsent(long long offset, unsigned char* data, size_t length) {
    readFromParent(parent.get(), parentSize, offset, data, length);
}

void CVhdImage::readBlock(long long block, long long within, unsigned char* data, size_t length) {
    const long long diskAt = block * blockSize;
    const uint32_t entry = getBlockEntry(block);
    if (entry == absentBlock) return readAbsent(diskAt + within, data, length);
    const long long bitmapAt = static_cast<long long>(entry) * sectorSize;
    const long long dataAt = bitmapAt + bitmapBytes;
    if (bitmapAt > fileSize - bitmapBytes)
        failImageRead(formatLabel, vesk::CStringFormat(L"the sector bitmap of block %I64d lies outside the file.")
                                      << block);
    const long long end = within + static_cast<long long>(length);
    const CTableCache::CPiece bitmapPiece = getBitmap(block, bitmapAt);
    const unsigned char* bitmap = bitmapPiece->data();
    auto isPresent = [bitmap](long long sector) { return (bitmap[sector >> 3] & (0x80 >> (sector & 7))) != 0; };
    const long long lastSector = (end - 1) / sectorSize;
    for (long long at = within; at < end;) {
        long long sector = at / sectorSize;
        const bool present = isPresent(sector);
        const unsigned char sameByte = present ? 0xFF : 0x00;
        ++sector;
        while (sector <= lastSector) {
            if ((sector & 7) == 0 && sector + 8 <= lastSector + 1 && bitmap[sector >> 3] == sameByte)
                sector += 8;
            else if (isPresent(sector) == present)
                ++sector;
            else
                break;
        }
        const long long runEnd = std::min(sector * sectorSize, end);
        unsigned char* into = data + (at - within);
        const size_t runLength = static_cast<size_t>(runEnd - at);
        if (present) {
            if (dataAt + runEnd > fileSize)
                failImageRead(formatLabel, vesk::CStringFormat(L"the data of block %I64d lies outside the file.")
                                              << block);
            file->read(dataAt + at, into, runLength);
        } else {
            readAbsent(diskAt + at, into, runLength);
        }
        at = runEnd;
    }
}

void CVhdImage::read(long long offset, void* data, size_t length) {
    ensureWithinLayer(offset, length, virtualSize, L"CVhdImage read");
    if (length == 0) return;
    if (diskType == EDiskType::fixed) return file->read(offset, data, length);
    unsigned char* into = static_cast<unsigned char*>(data);
    for (long long at = offset, end = offset + static_cast<long long>(length); at < end;) {
        const long long block = at / blockSize;
        const long long within = at - block * blockSize;
        const size_t piece = static_cast<size_t>(std::min(end - at, blockSize - within));
        readBlock(block, within, into, piece);
        into += piece;
        at += static_cast<long long>(piece);
    }
}

void CVhdImage::interrupt() {
    file->interrupt();
    if (parent) parent->interrupt();
}

}  // namespace klv
