#include "VmdkSparseExtent.h"

#include "ImageFormat.h"
#include "LittleEndian.h"
#include "VmdkDescriptor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace klv {

namespace {

constexpr uint32_t sparseMagic = 0x564D444B;  // "KDMV" read as a little-endian number
constexpr uint64_t directoryAtEnd = 0xFFFFFFFFFFFFFFFFull;
constexpr long long sectorBytes = 512;
constexpr uint32_t flagNewlineCheck = 1u << 0;
constexpr uint32_t flagRedundant = 1u << 1;
constexpr uint32_t flagCompressed = 1u << 16;
constexpr uint32_t flagMarkers = 1u << 17;
constexpr uint32_t deflateAlgorithm = 1;
constexpr uint32_t footerMarker = 3;
// A grain table entry of 1 would be the header's second sector: VMware's zeroed grain instead.
constexpr uint32_t zeroGrainEntry = 1;
// Grains of up to 16 MiB (VMware's are 64 KiB): a deflated one is inflated whole in memory.
constexpr uint64_t maxGrainSectors = 1u << 15;
constexpr uint32_t maxTableEntries = 1u << 16;
constexpr uint64_t maxCapacitySectors = 1ULL << 45;
// The grain directory is read in pieces of this many entries.
constexpr uint64_t directoryPieceEntries = 1024;
// A compressed grain's header: the grain's first sector in the extent and the deflated length.
constexpr size_t grainHeaderBytes = 12;

[[noreturn]] void refuse(const wchar_t* why) { refuseImage(L"VMDK", why); }
[[noreturn]] void fail(const wchar_t* why) { failImageRead(L"VMDK", why); }

uint32_t get32(const unsigned char* bytes) { return static_cast<uint32_t>(getLittleEndian(bytes, 4)); }
uint64_t get64(const unsigned char* bytes) { return getLittleEndian(bytes, 8); }

bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

bool CVmdkSparseExtent::isSparse(const unsigned char* bytes, size_t length) {
    return length >= 4 && get32(bytes) == sparseMagic;
}

CVmdkSparseExtent::CVmdkSparseExtent(const vesk::P<IDiskLayer>& file, CTableCache& cache, uint32_t index)
    : file(file), cache(cache), index(index) {
    fileSize = file->getSize();
    if (fileSize < sectorBytes) refuse(L"its sparse header is cut short.");
    unsigned char header[sectorBytes];
    file->read(0, header, sizeof(header));
    readHeader(header, false);

    const uint64_t descriptorSector = get64(header + 28);
    const uint64_t descriptorSectors = get64(header + 36);
    if (descriptorSectors != 0) {
        if (descriptorSectors > CVmdkDescriptor::maxLength / sectorBytes)
            refuse(L"its embedded descriptor is longer than a descriptor can be.");
        if (descriptorSector > static_cast<uint64_t>(fileSize / sectorBytes) ||
            (descriptorSector + descriptorSectors) * sectorBytes > static_cast<uint64_t>(fileSize))
            refuse(L"its embedded descriptor lies outside the file.");
        embeddedDescriptor.resize(static_cast<size_t>(descriptorSectors * sectorBytes));
        file->read(static_cast<long long>(descriptorSector * sectorBytes), &embeddedDescriptor[0],
                   embeddedDescriptor.size());
    }

    if (directorySector == directoryAtEnd) {
        // A stream written front to back: the tables follow the grains, and the header with
        // their place is repeated as a footer, after a footer marker and before the end marker.
        if (fileSize % sectorBytes != 0 || fileSize < 4 * sectorBytes)
            refuse(L"its grain directory is at the end of the file, and the end of the file is cut short.");
        unsigned char footer[2 * sectorBytes];
        file->read(fileSize - 3 * sectorBytes, footer, sizeof(footer));
        if (get32(footer + 8) != 0 || get32(footer + 12) != footerMarker)
            refuse(L"its grain directory is at the end of the file, and the file ends without a footer.");
        const uint64_t headerCapacity = capacitySectors, headerGrain = grainSectors;
        const uint32_t headerEntries = tableEntries;
        readHeader(footer + sectorBytes, true);
        if (capacitySectors != headerCapacity || grainSectors != headerGrain || tableEntries != headerEntries)
            refuse(L"its footer describes another disk than its header.");
        if (directorySector == directoryAtEnd) refuse(L"its footer does not say where its grain directory is.");
    }

    const uint64_t tableSectors = grainSectors * tableEntries;
    directoryEntries = (capacitySectors + tableSectors - 1) / tableSectors;
    hasDirectory = isDirectoryInFile(directorySector);
    hasRedundant = (flags & flagRedundant) != 0 && isDirectoryInFile(redundantSector);
    if (directoryEntries != 0 && !hasDirectory && !hasRedundant) refuse(L"its grain directory lies outside the file.");
}

void CVmdkSparseExtent::readHeader(const unsigned char* header, bool isFooter) {
    if (get32(header) != sparseMagic) refuse(isFooter ? L"its footer is not a sparse header." : L"it is not a sparse extent.");
    version = get32(header + 4);
    if (version < 1 || version > 3) refuse(L"its sparse header is of a version that is not read.");
    flags = get32(header + 8);
    if ((flags & flagNewlineCheck) != 0 &&
        (header[73] != '\n' || header[74] != ' ' || header[75] != '\r' || header[76] != '\n'))
        refuse(L"its header was changed by a transfer that rewrote line ends.");
    capacitySectors = get64(header + 12);
    grainSectors = get64(header + 20);
    tableEntries = get32(header + 44);
    redundantSector = get64(header + 48);
    directorySector = get64(header + 56);
    if (capacitySectors > maxCapacitySectors) refuse(L"its capacity is larger than any disk it reads.");
    if (!isPowerOfTwo(grainSectors) || grainSectors > maxGrainSectors) refuse(L"its grain size is not one it reads.");
    if (tableEntries == 0 || tableEntries > maxTableEntries) refuse(L"its grain tables are of a size it does not read.");
    compressed = (flags & flagCompressed) != 0;
    markers = (flags & flagMarkers) != 0;
    if (compressed && header[77] + (header[78] << 8) != deflateAlgorithm)
        refuse(L"its grains are compressed in a way that is not read.");
}

bool CVmdkSparseExtent::isDirectoryInFile(uint64_t sector) const {
    const uint64_t size = static_cast<uint64_t>(fileSize);
    return sector != 0 && sector <= size / sectorBytes && directoryEntries <= size / 4 &&
           sector * sectorBytes + directoryEntries * 4 <= size;
}

uint64_t CVmdkSparseExtent::keyOf(ETable table, uint64_t value) const {
    return (static_cast<uint64_t>(index) << 40) | (static_cast<uint64_t>(table) << 36) | value;
}

uint32_t CVmdkSparseExtent::getDirectoryEntry(ETable directory, uint64_t sector, uint64_t entry) {
    const uint64_t piece = entry / directoryPieceEntries;
    const size_t pieceBytes = directoryPieceEntries * 4;
    const auto bytes = cache.get(keyOf(directory, piece), pieceBytes, [&](unsigned char* into) {
        const uint64_t entries = std::min(directoryPieceEntries, directoryEntries - piece * directoryPieceEntries);
        std::memset(into, 0, pieceBytes);
        file->read(static_cast<long long>(sector * sectorBytes + piece * pieceBytes), into, static_cast<size_t>(entries * 4));
    });
    if (bytes->size() != pieceBytes) fail(L"its grain directory was read in pieces of another size.");
    return get32(bytes->data() + (entry % directoryPieceEntries) * 4);
}

CTableCache::CPiece CVmdkSparseExtent::getGrainTable(uint64_t sector) {
    const uint64_t size = static_cast<uint64_t>(fileSize);
    const size_t tableBytes = static_cast<size_t>(tableEntries) * 4;
    if (sector > size / sectorBytes || sector * sectorBytes + tableBytes > size) return nullptr;
    auto table = cache.get(keyOf(ETable::grainTable, sector), tableBytes, [&](unsigned char* into) {
        file->read(static_cast<long long>(sector * sectorBytes), into, tableBytes);
    });
    if (table->size() != tableBytes) fail(L"its grain tables were read with another size.");
    return table;
}

CVmdkSparseExtent::CGrain CVmdkSparseExtent::getGrain(uint64_t grain) {
    const uint64_t entry = grain / tableEntries;
    // The primary directory is the one VMware keeps current; the redundant copy is read only
    // where the primary's table cannot be (it lies outside the file).
    const ETable directories[] = {ETable::directory, ETable::redundantDirectory};
    const uint64_t sectors[] = {directorySector, redundantSector};
    const bool present[] = {hasDirectory, hasRedundant};
    for (int which = 0; which < 2; ++which) {
        if (!present[which]) continue;
        const uint32_t tableSector = getDirectoryEntry(directories[which], sectors[which], entry);
        if (tableSector == 0) return {EGrain::unallocated, 0};
        const auto table = getGrainTable(tableSector);
        if (!table) continue;
        const uint32_t grainSector = get32(table->data() + (grain % tableEntries) * 4);
        if (grainSector == 0) return {EGrain::unallocated, 0};
        if (grainSector == zeroGrainEntry) return {EGrain::zero, 0};
        return {EGrain::stored, grainSector};
    }
    fail(L"a grain table lies outside the file.");
}

void CVmdkSparseExtent::read(long long offset, unsigned char* data, size_t length, const TUnallocated& unallocated) {
    const uint64_t grainBytes = grainSectors * sectorBytes;
    bool hasNext = false;
    CGrain next{EGrain::unallocated, 0};
    while (length > 0) {
        const uint64_t grain = static_cast<uint64_t>(offset) / grainBytes;
        const size_t within = static_cast<size_t>(static_cast<uint64_t>(offset) % grainBytes);
        const CGrain first = hasNext ? next : getGrain(grain);
        hasNext = false;
        size_t run = static_cast<size_t>(std::min<uint64_t>(length, grainBytes - within));
        if (compressed && first.kind == EGrain::stored) {
            readCompressedGrain(grain, first.sector, within, data, run);
        } else {
            // Grains next to each other in the file as on the disk (or unallocated, or zero in a
            // row) are read in one call below.
            for (uint64_t following = grain + 1; run < length; ++following) {
                next = getGrain(following);
                hasNext = true;
                const bool continues = next.kind == first.kind &&
                                       (first.kind != EGrain::stored ||
                                        (!compressed && next.sector == first.sector + (following - grain) * grainSectors));
                if (!continues) break;
                hasNext = false;
                run += static_cast<size_t>(std::min<uint64_t>(length - run, grainBytes));
            }
            if (first.kind == EGrain::unallocated) {
                unallocated(offset, data, run);
            } else if (first.kind == EGrain::zero) {
                std::memset(data, 0, run);
            } else {
                const uint64_t at = first.sector * sectorBytes + within;
                if (at + run > static_cast<uint64_t>(fileSize)) fail(L"a grain lies outside the file.");
                file->read(static_cast<long long>(at), data, run);
            }
        }
        offset += static_cast<long long>(run);
        data += run;
        length -= run;
    }
}

void CVmdkSparseExtent::readCompressedGrain(uint64_t grain, uint64_t sector, size_t within, unsigned char* data,
                                            size_t length) {
    const size_t grainBytes = static_cast<size_t>(grainSectors * sectorBytes);
    // A grain inflated once serves the small reads that follow within it, from the cache's
    // budget; the key is the grain's place in the file, as a grain table's is. The grain it was
    // inflated for is kept after its bytes: two table entries that name one place get the same
    // piece, and the marker check must hold for the second as it did for the first.
    const size_t keptBytes = grainBytes + sizeof(uint64_t);
    const auto bytes = cache.get(keyOf(ETable::inflatedGrain, sector), keptBytes, [&](unsigned char* into) {
        const uint64_t at = sector * sectorBytes;
        if (at + grainHeaderBytes > static_cast<uint64_t>(fileSize)) fail(L"a compressed grain lies outside the file.");
        unsigned char head[grainHeaderBytes];
        file->read(static_cast<long long>(at), head, sizeof(head));
        if (get64(head) != grain * grainSectors) fail(L"a compressed grain's marker names another place of the disk.");
        const uint32_t deflated = get32(head + 8);
        if (deflated == 0 || deflated > compressBound(static_cast<uLong>(grainBytes)))
            fail(L"a compressed grain's length is not one a grain can have.");
        if (at + grainHeaderBytes + deflated > static_cast<uint64_t>(fileSize)) fail(L"a compressed grain lies outside the file.");
        std::vector<unsigned char> input(deflated);
        file->read(static_cast<long long>(at + grainHeaderBytes), input.data(), input.size());
        z_stream stream{};
        if (inflateInit(&stream) != Z_OK) fail(L"the inflater could not be started.");
        stream.next_in = input.data();
        stream.avail_in = deflated;
        stream.next_out = into;
        stream.avail_out = static_cast<uInt>(grainBytes);
        const int result = inflate(&stream, Z_FINISH);
        const size_t produced = grainBytes - stream.avail_out;
        inflateEnd(&stream);
        if (result != Z_STREAM_END) fail(L"a compressed grain does not inflate to a grain.");
        // The disk's last grain may be cut at its capacity.
        const uint64_t grainStart = grain * grainSectors * sectorBytes;
        const uint64_t needed = std::min<uint64_t>(grainBytes, capacitySectors * sectorBytes - grainStart);
        if (produced < needed) fail(L"a compressed grain inflates to less than a grain.");
        std::memset(into + produced, 0, grainBytes - produced);
        std::memcpy(into + grainBytes, &grain, sizeof grain);
    });
    if (bytes->size() != keptBytes) fail(L"a compressed grain was kept with another size.");
    uint64_t inflatedFor = 0;
    std::memcpy(&inflatedFor, bytes->data() + grainBytes, sizeof inflatedFor);
    if (inflatedFor != grain) fail(L"a compressed grain's marker names another place of the disk.");
    std::memcpy(data, bytes->data() + within, length);
}

}  // namespace klv
