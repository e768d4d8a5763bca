#include "VhdxImage.h"

#include "Crc32c.h"
#include "VhdxLog.h"
#include "layers/LayerRequest.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>

namespace klv {

namespace {

constexpr long long KiB = 1024;
constexpr long long MiB = 1024 * KiB;
constexpr long long headerOffsets[2] = {64 * KiB, 128 * KiB};
constexpr long long regionTableOffsets[2] = {192 * KiB, 256 * KiB};
constexpr size_t headerLength = 4 * KiB;
constexpr size_t regionTableLength = 64 * KiB;
constexpr size_t metadataTableLength = 64 * KiB;
constexpr uint32_t maxTableEntries = 2047;
constexpr long long maxVirtualSize = 64LL << 40;
// A locator holds a few paths; a longer one is no parent locator a host writes.
constexpr uint32_t maxLocatorLength = 1 << 20;
// The table is read in pieces of this many entries (64 KiB), each cached on its own.
constexpr uint64_t batPieceEntries = 8192;
// Keys of the cache for the sector bitmaps' slices, apart from the table's pieces.
constexpr uint64_t bitmapKey = 1ull << 63;

enum : unsigned {
    blockNotPresent = 0,
    blockUndefined = 1,
    blockZero = 2,
    blockUnmapped = 3,
    blockFullyPresent = 6,
    blockPartiallyPresent = 7,
};
constexpr unsigned bitmapPresent = 6;

const wchar_t* const format = L"VHDX";

uint16_t le16(const unsigned char* bytes) { return uint16_t(bytes[0] | bytes[1] << 8); }
uint32_t le32(const unsigned char* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}
uint64_t le64(const unsigned char* bytes) { return uint64_t(le32(bytes)) | uint64_t(le32(bytes + 4)) << 32; }

[[noreturn]] void refuse(const vesk::String& why) { refuseImage(format, why); }

using CGuid = CVhdxImage::CGuid;

// A GUID as its text ("2DC27766-F623-4200-9D64-115E9BFD4A08", braces allowed) in the order the
// image stores it: the first three groups little-endian.
bool parseGuid(const std::wstring& text, CGuid& guid) {
    std::wstring digits;
    size_t begin = 0, end = text.size();
    if (end >= 2 && text[0] == L'{' && text[end - 1] == L'}') ++begin, --end;
    if (end - begin != 36) return false;
    for (size_t at = begin; at < end; ++at) {
        const size_t place = at - begin;
        if (place == 8 || place == 13 || place == 18 || place == 23) {
            if (text[at] != L'-') return false;
        } else {
            if (!iswxdigit(text[at])) return false;
            digits += text[at];
        }
    }
    unsigned char inTextOrder[16];
    for (size_t index = 0; index < 16; ++index)
        inTextOrder[index] = static_cast<unsigned char>(std::stoul(digits.substr(index * 2, 2), nullptr, 16));
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t index = 0; index < 16; ++index) guid[index] = inTextOrder[order[index]];
    return true;
}

CGuid guidOf(const wchar_t* text) {
    CGuid guid{};
    parseGuid(text, guid);
    return guid;
}

CGuid guidAt(const unsigned char* bytes) {
    CGuid guid;
    std::memcpy(guid.data(), bytes, guid.size());
    return guid;
}

vesk::String textOf(const CGuid& guid) {
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::wstring text;
    static const wchar_t hex[] = L"0123456789ABCDEF";
    for (int index = 0; index < 16; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text += L'-';
        text += hex[guid[order[index]] >> 4];
        text += hex[guid[order[index]] & 15];
    }
    return vesk::String(text);
}

const CGuid batRegion = guidOf(L"2DC27766-F623-4200-9D64-115E9BFD4A08");
const CGuid metadataRegion = guidOf(L"8B7CA206-4790-4B9A-B8FE-575F050F886E");
const CGuid fileParametersItem = guidOf(L"CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
const CGuid virtualDiskSizeItem = guidOf(L"2FA54224-CD1B-4876-B211-5DBED83BF4B8");
const CGuid page83Item = guidOf(L"BECA12AB-B2E6-4523-93EF-C309E000C746");
const CGuid logicalSectorSizeItem = guidOf(L"8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
const CGuid physicalSectorSizeItem = guidOf(L"CDA348C7-445D-4471-9CC9-E9885251C556");
const CGuid parentLocatorItem = guidOf(L"A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");
const CGuid vhdxParentLocator = guidOf(L"B04AEFB7-D19E-4A81-B789-25B8E9445913");

bool isZero(const CGuid& guid) {
    return std::all_of(guid.begin(), guid.end(), [](unsigned char byte) { return byte == 0; });
}

// UTF-16LE as the locator stores its keys and values.
std::wstring utf16Of(const unsigned char* bytes, size_t length) {
    std::wstring text;
    for (size_t at = 0; at + 1 < length; at += 2) {
        uint32_t unit = le16(bytes + at);
        if (sizeof(wchar_t) == 4 && unit >= 0xD800 && unit < 0xDC00 && at + 3 < length) {
            const uint32_t low = le16(bytes + at + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

bool isChecked(std::vector<unsigned char>& bytes) {
    const uint32_t stored = le32(bytes.data() + 4);
    std::memset(bytes.data() + 4, 0, 4);
    const bool intact = CCrc32c::of(bytes.data(), bytes.size()) == stored;
    bytes[4] = uint8_t(stored), bytes[5] = uint8_t(stored >> 8), bytes[6] = uint8_t(stored >> 16),
    bytes[7] = uint8_t(stored >> 24);
    return intact;
}

vesk::String sizeText(long long bytes) {
    if (bytes % MiB == 0) return vesk::String(std::to_wstring(bytes / MiB) + L" MiB");
    return vesk::String(std::to_wstring(bytes / KiB) + L" KiB");
}

}  // namespace

CVhdxImage::CVhdxImage(const vesk::P<IDiskLayer>& file, IImageResolver& resolver)
    : CFormatImage(format, file), file(file), data(file) {
    if (file->getSize() < MiB) refuse(L"the file is shorter than a VHDX image's headers.");
    unsigned char identifier[8];
    file->read(0, identifier, sizeof identifier);
    if (std::memcmp(identifier, "vhdxfile", 8) != 0) refuse(L"the file does not begin with a VHDX file identifier.");
    readHeaders();
    if (!isZero(logGuid)) {
        vesk::P<CVhdxLog> log = new CVhdxLog(file, logOffset, logLength, logGuid);
        replayedLogEntries = log->getReplayedEntries();
        data = log;
    }
    dataSize = data->getSize();
    readRegionTable();
    readMetadata(resolver);
}

void CVhdxImage::readHeaders() {
    // The image keeps two headers and writes the older one each time, so that a host stopped
    // while it wrote one leaves the other intact: the current one is the intact one with the
    // higher sequence number.
    std::vector<unsigned char> headers[2];
    int current = -1;
    uint64_t currentSequence = 0;
    for (int index = 0; index < 2; ++index) {
        headers[index].resize(headerLength);
        file->read(headerOffsets[index], headers[index].data(), headerLength);
        if (std::memcmp(headers[index].data(), "head", 4) != 0 || !isChecked(headers[index])) continue;
        const uint64_t sequence = le64(headers[index].data() + 8);
        if (current < 0 || sequence > currentSequence) current = index, currentSequence = sequence;
    }
    if (current < 0) refuse(L"neither of its two headers is intact.");
    const unsigned char* header = headers[current].data();
    const uint16_t logVersion = le16(header + 64), version = le16(header + 66);
    if (version != 1)
        refuse(vesk::String(L"its version ") + vesk::String(std::to_wstring(version)) +
               L" is not one this reader knows.");
    dataWriteGuid = guidAt(header + 32);
    logGuid = guidAt(header + 48);
    logLength = le32(header + 68);
    const uint64_t offset = le64(header + 72);
    if (isZero(logGuid)) return;
    if (logVersion != 0) refuse(L"its log holds changes not yet applied, in a log version this reader does not know.");
    if (offset % MiB != 0 || offset < uint64_t(MiB) || offset > uint64_t(file->getSize()) || logLength % MiB != 0)
        refuse(L"its log holds changes not yet applied, and the header places the log where no log can be.");
    logOffset = static_cast<long long>(offset);
}

void CVhdxImage::readRegionTable() {
    std::vector<unsigned char> table(regionTableLength);
    bool found = false;
    for (const long long offset : regionTableOffsets) {
        data->read(offset, table.data(), table.size());
        if (std::memcmp(table.data(), "regi", 4) == 0 && isChecked(table) &&
            le32(table.data() + 8) <= maxTableEntries) {
            found = true;
            break;
        }
    }
    if (!found) refuse(L"neither of its two region tables is intact.");
    const uint32_t count = le32(table.data() + 8);
    bool hasBat = false, hasMetadata = false;
    for (uint32_t index = 0; index < count; ++index) {
        const unsigned char* entry = table.data() + 16 + size_t(index) * 32;
        const CGuid guid = guidAt(entry);
        const uint64_t offset = le64(entry + 16);
        const uint32_t length = le32(entry + 24);
        const bool required = (le32(entry + 28) & 1) != 0;
        const bool isBat = guid == batRegion, isMetadata = guid == metadataRegion;
        if (!isBat && !isMetadata) {
            if (required) refuse(L"it needs a region this reader does not know ({" + textOf(guid) + L"}).");
            continue;
        }
        if ((isBat && hasBat) || (isMetadata && hasMetadata)) refuse(L"its region table names a region twice.");
        if (offset % MiB != 0 || offset < uint64_t(MiB) || length % MiB != 0 || length == 0 ||
            offset > uint64_t(dataSize) || length > uint64_t(dataSize) - offset)
            refuse(L"its region table places a region outside the file.");
        if (isBat) {
            hasBat = true;
            batOffset = static_cast<long long>(offset), batLength = length;
        } else {
            hasMetadata = true;
            metadataOffset = static_cast<long long>(offset), metadataLength = length;
        }
    }
    if (!hasBat || !hasMetadata) refuse(L"its region table lacks the block allocation table or the metadata.");
}

void CVhdxImage::readMetadata(IImageResolver& resolver) {
    if (metadataLength < static_cast<long long>(metadataTableLength)) refuse(L"its metadata region is too short.");
    std::vector<unsigned char> table(metadataTableLength);
    data->read(metadataOffset, table.data(), table.size());
    if (std::memcmp(table.data(), "metadata", 8) != 0) refuse(L"its metadata table is damaged.");
    const uint16_t count = le16(table.data() + 10);
    if (count > maxTableEntries) refuse(L"its metadata table is damaged.");

    struct CItem {
        CItem(const CGuid* guid, uint32_t minLength) : guid(guid), minLength(minLength) {}
        const CGuid* guid;
        uint32_t minLength;
        bool found = false;
        std::vector<unsigned char> bytes;
    };
    CItem items[] = {{&fileParametersItem, 8},    {&virtualDiskSizeItem, 8},    {&page83Item, 16},
                     {&logicalSectorSizeItem, 4}, {&physicalSectorSizeItem, 4}, {&parentLocatorItem, 20}};
    for (uint16_t index = 0; index < count; ++index) {
        const unsigned char* entry = table.data() + 32 + size_t(index) * 32;
        const CGuid guid = guidAt(entry);
        const uint32_t offset = le32(entry + 16), length = le32(entry + 20);
        const bool required = (le32(entry + 24) & 4) != 0;
        CItem* item = nullptr;
        for (CItem& known : items)
            if (*known.guid == guid) item = &known;
        if (!item) {
            if (required) refuse(L"it needs metadata this reader does not know ({" + textOf(guid) + L"}).");
            continue;
        }
        if (item->found) refuse(L"its metadata table names an item twice.");
        if (length < item->minLength || offset < metadataTableLength || offset > uint64_t(metadataLength) ||
            length > uint64_t(metadataLength) - offset ||
            (item->guid == &parentLocatorItem && length > maxLocatorLength))
            refuse(L"its metadata table places an item where it cannot be.");
        item->found = true;
        item->bytes.resize(item->guid == &parentLocatorItem ? length : item->minLength);
        data->read(metadataOffset + offset, item->bytes.data(), item->bytes.size());
    }
    for (size_t index = 0; index < 5; ++index)
        if (!items[index].found) refuse(L"its metadata lacks an item every VHDX image has.");

    const unsigned char* parameters = items[0].bytes.data();
    blockSize = le32(parameters);
    leavesBlocksAllocated = (le32(parameters + 4) & 1) != 0;
    hasParent = (le32(parameters + 4) & 2) != 0;
    virtualSize = static_cast<long long>(std::min<uint64_t>(le64(items[1].bytes.data()), uint64_t(maxVirtualSize) + 1));
    logicalSectorSize = le32(items[3].bytes.data());
    const uint32_t physicalSectorSize = le32(items[4].bytes.data());
    if (blockSize < MiB || blockSize > 256 * MiB || (blockSize & (blockSize - 1)) != 0)
        refuse(L"its block size is not one a VHDX image can have.");
    if ((logicalSectorSize != 512 && logicalSectorSize != 4096) ||
        (physicalSectorSize != 512 && physicalSectorSize != 4096))
        refuse(L"its sector size is not one a VHDX image can have.");
    if (virtualSize <= 0 || virtualSize > maxVirtualSize || virtualSize % logicalSectorSize != 0)
        refuse(L"its virtual size is not one a VHDX image can have.");

    // A sector bitmap block of 1 MiB has a bit for each of 2^23 sectors: the payload blocks it
    // serves come before it in the table, a chunk of them at a time.
    chunkRatio = (uint64_t(1) << 23) * uint64_t(logicalSectorSize) / uint64_t(blockSize);
    const uint64_t payloadBlocks = (uint64_t(virtualSize) + blockSize - 1) / blockSize;
    const uint64_t bitmapBlocks = (payloadBlocks + chunkRatio - 1) / chunkRatio;
    batEntries = hasParent ? bitmapBlocks * (chunkRatio + 1) : payloadBlocks + (payloadBlocks - 1) / chunkRatio;
    if (batEntries > uint64_t(batLength) / 8)
        refuse(L"its block allocation table is shorter than its virtual size needs.");

    std::wstring kind = hasParent ? L"differencing" : leavesBlocksAllocated ? L"fixed" : L"dynamic";
    kind += L", " + sizeText(blockSize).toStdWString() + L" blocks";
    if (logicalSectorSize == 4096) kind += L", 4096-byte sectors";
    subformat = vesk::String(kind);

    if (hasParent) {
        if (!items[5].found) refuse(L"it is a differencing image without a parent locator.");
        openParent(items[5].bytes, resolver);
    }
}

void CVhdxImage::openParent(const std::vector<unsigned char>& locator, IImageResolver& resolver) {
    if (guidAt(locator.data()) != vhdxParentLocator)
        refuse(L"its parent locator is of a kind this reader does not know.");
    const uint16_t count = le16(locator.data() + 18);
    if (20 + size_t(count) * 12 > locator.size()) refuse(L"its parent locator is damaged.");
    std::wstring linkage, linkage2, relativePath, absolutePath;
    for (uint16_t index = 0; index < count; ++index) {
        const unsigned char* entry = locator.data() + 20 + size_t(index) * 12;
        const uint32_t keyOffset = le32(entry), valueOffset = le32(entry + 4);
        const uint16_t keyLength = le16(entry + 8), valueLength = le16(entry + 10);
        if (keyOffset > locator.size() || keyLength > locator.size() - keyOffset || valueOffset > locator.size() ||
            valueLength > locator.size() - valueOffset)
            refuse(L"its parent locator is damaged.");
        const std::wstring key = utf16Of(locator.data() + keyOffset, keyLength);
        const std::wstring value = utf16Of(locator.data() + valueOffset, valueLength);
        if (key == L"parent_linkage")
            linkage = value;
        else if (key == L"parent_linkage2")
            linkage2 = value;
        else if (key == L"relative_path")
            relativePath = value;
        else if (key == L"absolute_win32_path")
            absolutePath = value;
    }
    CGuid expected{}, alternative{};
    if (!parseGuid(linkage, expected)) refuse(L"its parent locator does not name its parent's identity.");
    const bool hasAlternative = parseGuid(linkage2, alternative);

    // The relative path first: a child and its parent moved together keep it, while the
    // absolute one names where they were made.
    bool foundOther = false;
    vesk::CError lastError(L"");
    bool hasError = false;
    for (const std::wstring* path : {&relativePath, &absolutePath}) {
        if (path->empty()) continue;
        vesk::P<IDiskLayer> candidate;
        try {
            candidate = resolver.openParentImage(vesk::String(*path), EImageFormat::vhdx);
        } catch (const vesk::CError& error) {
            lastError = error;
            hasError = true;
            continue;
        }
        auto* image = dynamic_cast<CVhdxImage*>(candidate.get());
        if (!image) refuse(L"its parent " + vesk::String(*path) + L" is not a VHDX image.");
        if (image->getDataWriteGuid() != expected && !(hasAlternative && image->getDataWriteGuid() == alternative)) {
            foundOther = true;
            continue;
        }
        if (image->getLogicalSectorSize() != logicalSectorSize)
            refuse(L"its parent " + vesk::String(*path) + L" has sectors of another size.");
        parent = candidate;
        parentSize = candidate->getSize();
        parents.push_back(vesk::String(*path));
        for (const vesk::String& further : image->getParents()) parents.push_back(further);
        return;
    }
    if (foundOther)
        refuse(L"its parent has changed since this image was made over it (its identity is not the one recorded).");
    if (hasError) throw lastError;
    refuse(L"its parent locator names no path to its parent.");
}

uint64_t CVhdxImage::getBatEntry(uint64_t index) {
    const CTableCache::CEntry entry = cache.getTableEntry(*data, batOffset, batEntries, 8, batPieceEntries, index);
    return le64(entry.piece->data() + entry.at);
}

void CVhdxImage::readRun(ESource source, long long fileOffset, long long virtualOffset, unsigned char* out,
                         size_t length) {
    switch (source) {
        case ESource::file:
            if (fileOffset < MiB || fileOffset > dataSize || static_cast<long long>(length) > dataSize - fileOffset)
                failImageRead(format, L"its block allocation table places a block outside the file.");
            data->read(fileOffset, out, length);
            return;
        case ESource::zeros: std::memset(out, 0, length); return;
        case ESource::parent: {
            const size_t inParent =
                virtualOffset >= parentSize
                    ? 0
                    : size_t(std::min<long long>(static_cast<long long>(length), parentSize - virtualOffset));
            if (inParent > 0) parent->read(virtualOffset, out, inParent);
            std::memset(out + inParent, 0, length - inParent);
            return;
        }
    }
}

void CVhdxImage::read(long long offset, void* buffer, size_t length) {
    ensureWithinLayer(offset, length, virtualSize, L"CVhdxImage read");
    auto* out = static_cast<unsigned char*>(buffer);
    // Neighbouring blocks that come from the same place (one after the other in the file,
    // zeros, the parent) are read as one run.
    ESource runSource = ESource::zeros;
    long long runFileOffset = 0, runVirtualOffset = offset;
    size_t runLength = 0;
    auto flushRun = [&]() {
        if (runLength > 0)
            readRun(runSource, runFileOffset, runVirtualOffset, out + (runVirtualOffset - offset), runLength);
        runLength = 0;
    };
    long long at = offset;
    const long long stop = offset + static_cast<long long>(length);
    while (at < stop) {
        const uint64_t block = uint64_t(at) / uint64_t(blockSize);
        const uint64_t inBlock = uint64_t(at) % uint64_t(blockSize);
        const size_t part = size_t(std::min<uint64_t>(uint64_t(blockSize) - inBlock, uint64_t(stop - at)));
        const uint64_t entry = getBatEntry(block + block / chunkRatio);
        const unsigned state = unsigned(entry & 7);
        const uint64_t blockOffset = entry & ~uint64_t(MiB - 1);
        ESource source;
        long long fileOffset = 0;
        switch (state) {
            case blockFullyPresent:
                if (blockOffset > uint64_t(dataSize))
                    failImageRead(format, L"its block allocation table places a block outside the file.");
                source = ESource::file;
                fileOffset = static_cast<long long>(blockOffset + inBlock);
                break;
            case blockPartiallyPresent:
                if (!parent) failImageRead(format, L"a block is marked as held in part in an image without a parent.");
                flushRun();
                readPartialBlock(block, blockOffset, at, out + (at - offset), part);
                at += static_cast<long long>(part);
                runVirtualOffset = at;
                continue;
            case blockZero: source = ESource::zeros; break;
            case blockNotPresent:
            case blockUndefined:
            case blockUnmapped: source = parent ? ESource::parent : ESource::zeros; break;
            default: failImageRead(format, L"its block allocation table holds an entry of no known state.");
        }
        const bool continues =
            runLength > 0 && source == runSource &&
            (source != ESource::file || fileOffset == runFileOffset + static_cast<long long>(runLength));
        if (!continues) {
            flushRun();
            runSource = source, runFileOffset = fileOffset, runVirtualOffset = at;
        }
        runLength += part;
        at += static_cast<long long>(part);
    }
    flushRun();
}

void CVhdxImage::readPartialBlock(uint64_t block, uint64_t blockOffset, long long virtualOffset, unsigned char* out,
                                  size_t length) {
    if (blockOffset > uint64_t(dataSize))
        failImageRead(format, L"its block allocation table places a block outside the file.");
    const uint64_t chunk = block / chunkRatio;
    const uint64_t bitmapEntry = getBatEntry(chunk * (chunkRatio + 1) + chunkRatio);
    const uint64_t bitmapOffset = bitmapEntry & ~uint64_t(MiB - 1);
    if ((bitmapEntry & 7) != bitmapPresent) failImageRead(format, L"a block held in part has no sector bitmap.");
    if (bitmapOffset < uint64_t(MiB) || bitmapOffset > uint64_t(dataSize) ||
        uint64_t(MiB) > uint64_t(dataSize) - bitmapOffset)
        failImageRead(format, L"its block allocation table places a sector bitmap outside the file.");
    const uint64_t sectorsPerBlock = uint64_t(blockSize) / uint64_t(logicalSectorSize);
    const uint64_t sliceLength = sectorsPerBlock / 8;
    const uint64_t sliceOffset = bitmapOffset + (block % chunkRatio) * sliceLength;
    // The bitmap is cached a page at a time (or a block's slice, where that is longer), so that
    // the small slices of 4096-byte sectors do not make many small pieces.
    const uint64_t pieceLength = std::max<uint64_t>(sliceLength, 4096);
    const uint64_t pieceOffset = sliceOffset - (sliceOffset - bitmapOffset) % pieceLength;
    const CTableCache::CPiece piece = cache.get(
        bitmapKey | pieceOffset, size_t(pieceLength),
        [&](unsigned char* bytes) { data->read(static_cast<long long>(pieceOffset), bytes, size_t(pieceLength)); });
    const unsigned char* bits = piece->data() + (sliceOffset - pieceOffset);
    const uint64_t sector = uint64_t(logicalSectorSize);
    const uint64_t blockStart = uint64_t(virtualOffset) - uint64_t(virtualOffset) % uint64_t(blockSize);
    uint64_t at = uint64_t(virtualOffset) - blockStart;
    const uint64_t stop = at + length;
    auto isPresent = [&](uint64_t index) { return (bits[index / 8] >> (index % 8)) & 1; };
    while (at < stop) {
        // The run of sectors that come from the same place, whole bytes of the bitmap at a time
        // where they can.
        uint64_t index = at / sector;
        const bool present = isPresent(index);
        uint64_t next = index + 1;
        const uint64_t lastSector = (stop - 1) / sector;
        while (next <= lastSector) {
            if (next % 8 == 0 && next + 8 <= lastSector + 1 && bits[next / 8] == (present ? 0xFF : 0x00)) {
                next += 8;
                continue;
            }
            if (isPresent(next) != present) break;
            ++next;
        }
        const uint64_t until = std::min(stop, next * sector);
        const size_t part = size_t(until - at);
        unsigned char* target = out + (at - (uint64_t(virtualOffset) - blockStart));
        if (present)
            readRun(ESource::file, static_cast<long long>(blockOffset + at), static_cast<long long>(blockStart + at),
                    target, part);
        else
            readRun(ESource::parent, 0, static_cast<long long>(blockStart + at), target, part);
        at = until;
    }
}

void CVhdxImage::interrupt() {
    file->interrupt();
    if (parent) parent->interrupt();
}

}  // namespace klv
