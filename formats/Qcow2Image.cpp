#include "Qcow2Image.h"

#include "formats/BigEndian.h"
#include "layers/LayerRequest.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace klv {

namespace {

const wchar_t* const qcow2Name = L"qcow2";

constexpr size_t v2HeaderLength = 72;
constexpr size_t v3HeaderLength = 104;
constexpr int minClusterBits = 9;   // 512 bytes
constexpr int maxClusterBits = 21;  // 2 MiB, as far as QEMU itself goes
constexpr size_t maxBackingNameLength = 1023;
// An L1 table beyond this is no image qemu-img makes (it covers 64 PiB at 64 KiB clusters) and
// would only stand for a damaged size.
constexpr uint64_t maxL1Bytes = 32u << 20;
constexpr size_t l1PieceBytes = 64u << 10;
constexpr size_t maxL2SliceBytes = 64u << 10;

// The cache's keys: L2 slices by their offset in the file (below 2^56), L1 pieces and
// decompressed clusters apart from them.
constexpr uint64_t l1KeyBit = 1ull << 63;
constexpr uint64_t decompressedKeyBit = 1ull << 62;

constexpr uint32_t extensionEnd = 0;
constexpr uint32_t extensionBackingFormat = 0xE2792ACA;
constexpr uint32_t extensionFeatureNames = 0x6803F857;

constexpr uint64_t featureDirty = 1ull << 0;
constexpr uint64_t featureCorrupt = 1ull << 1;
constexpr uint64_t featureDataFile = 1ull << 2;
constexpr uint64_t featureCompressionType = 1ull << 3;
constexpr uint64_t featureExtendedL2 = 1ull << 4;
constexpr uint64_t knownIncompatibleFeatures =
    featureDirty | featureCorrupt | featureDataFile | featureCompressionType | featureExtendedL2;

constexpr uint64_t offsetMask = 0x00FFFFFFFFFFFE00ull;  // bits 9-55 of an L1 or standard L2 entry
constexpr uint64_t compressedFlag = 1ull << 62;
constexpr uint64_t zeroFlag = 1ull;
constexpr int subclusters = 32;

// A table entry, read once for every cluster a request covers.
uint64_t getEntry(const unsigned char* bytes) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t value;
    std::memcpy(&value, bytes, 8);
    return __builtin_bswap64(value);
#else
    return getBigEndian(bytes, 8);
#endif
}

[[noreturn]] void refuse(const vesk::String& why) { refuseImage(qcow2Name, why); }
[[noreturn]] void failRead(const vesk::String& why) { failImageRead(qcow2Name, why); }

vesk::String describeSize(long long bytes) {
    if (bytes >= (1 << 20)) return vesk::CStringFormat(L"%I64d MiB") << (bytes >> 20);
    if (bytes >= (1 << 10)) return vesk::CStringFormat(L"%I64d KiB") << (bytes >> 10);
    return vesk::CStringFormat(L"%I64d bytes") << bytes;
}

// The backing format header extension names QEMU's drivers; "vpc" is VHD.
bool imageFormatOf(const std::string& name, EImageFormat& format) {
    static const struct {
        const char* name;
        EImageFormat format;
    } names[] = {{"qcow2", EImageFormat::qcow2}, {"raw", EImageFormat::raw},   {"vmdk", EImageFormat::vmdk},
                 {"vpc", EImageFormat::vhd},     {"vhdx", EImageFormat::vhdx}, {"vdi", EImageFormat::vdi}};
    for (const auto& entry : names)
        if (name == entry.name) {
            format = entry.format;
            return true;
        }
    return false;
}

vesk::String textOfBytes(const unsigned char* bytes, size_t length, const wchar_t* what) {
    std::string text(reinterpret_cast<const char*>(bytes), length);
    if (text.find('\0') != std::string::npos) refuse(vesk::String(L"its ") + what + L" holds a NUL character.");
    return vesk::String(text.c_str());
}

}  // namespace

// Where one guest cluster's bytes are, with the table pieces of the last lookup kept, so that a
// run of clusters in one L2 slice takes the cache's lock once.
struct CQcow2Image::CMapping {
    uint64_t descriptor = 0;
    uint64_t bitmap = 0;
    CTableCache::CPiece l1Piece;
    uint64_t l1Key = 0;
    CTableCache::CPiece l2Piece;
    uint64_t l2Key = 0;
};

// Consecutive bytes of a request that come from one kind of place, and for the file's one
// contiguous range: read with one call below.
struct CQcow2Image::CRun {
    EKind kind = EKind::zeros;
    long long offset = 0;  // guest
    long long host = 0;
    size_t length = 0;
};

CQcow2Image::CQcow2Image(const vesk::P<IDiskLayer>& file, IImageResolver& resolver)
    : CFormatImage(qcow2Name, file), file(file) {
    fileSize = file->getSize();
    if (fileSize < static_cast<long long>(v2HeaderLength)) refuse(L"the file is shorter than a qcow2 header.");
    unsigned char header[v3HeaderLength + 8] = {};
    file->read(0, header, static_cast<size_t>(std::min<long long>(fileSize, sizeof header)));
    if (std::memcmp(header, "QFI\xfb", 4) != 0) refuse(L"the file does not begin with the qcow2 signature.");
    version = static_cast<int>(getBigEndian(header + 4, 4));
    if (version != 2 && version != 3) refuse(vesk::CStringFormat(L"its version %d is neither 2 nor 3.") << version);
    const uint64_t bits = getBigEndian(header + 20, 4);
    if (bits < minClusterBits || bits > maxClusterBits)
        refuse(vesk::CStringFormat(L"its cluster size of 2^%I64u bytes lies outside 512 bytes to 2 MiB.") << bits);
    clusterBits = static_cast<int>(bits);
    clusterSize = 1ll << clusterBits;

    size_t headerLength = v2HeaderLength;
    uint32_t compressionType = 0;
    if (version == 3) {
        if (fileSize < static_cast<long long>(v3HeaderLength)) refuse(L"the file is shorter than its header.");
        headerLength = static_cast<size_t>(std::min<uint64_t>(getBigEndian(header + 100, 4), UINT32_MAX));
        if (headerLength < v3HeaderLength || static_cast<long long>(headerLength) > std::min(fileSize, clusterSize))
            refuse(vesk::CStringFormat(L"its header length of %I64u bytes does not fit its first cluster.")
                   << static_cast<unsigned long long>(headerLength));
        incompatibleFeatures = getBigEndian(header + 72, 8);
        if (headerLength > v3HeaderLength) compressionType = header[104];
    }
    const uint32_t cryptMethod = static_cast<uint32_t>(getBigEndian(header + 32, 4));
    if (cryptMethod != 0)
        refuse(cryptMethod == 1   ? L"it is encrypted with AES, which the library does not decrypt."
               : cryptMethod == 2 ? L"it is encrypted with LUKS, which the library does not decrypt."
                                  : L"it is encrypted by a method the library does not know.");

    // The first cluster holds the header, its extensions and the backing file's name; it is at
    // most 2 MiB.
    std::vector<unsigned char> first(static_cast<size_t>(std::min(fileSize, clusterSize)));
    file->read(0, first.data(), first.size());
    parseHeaderExtensions(first, headerLength);

    if (incompatibleFeatures & featureCorrupt)
        refuse(L"it is marked corrupt, as QEMU marks an image whose tables it found inconsistent.");
    if (incompatibleFeatures & featureDataFile)
        refuse(L"its guest data is kept in an external data file, which the library does not read.");
    const uint64_t unknown = incompatibleFeatures & ~knownIncompatibleFeatures;
    if (unknown != 0) {
        int bit = 0;
        while (!(unknown & (1ull << bit))) ++bit;
        vesk::String named;
        if (static_cast<size_t>(bit) < incompatibleNames.size() && !incompatibleNames[bit].isEmpty())
            named = L" (\"" + incompatibleNames[bit] + L"\")";
        refuse(vesk::CStringFormat(L"it uses incompatible feature %d%s, which the library does not know.") << bit << named);
    }
    if (!(incompatibleFeatures & featureCompressionType) && compressionType != 0)
        refuse(L"its compression type is set without the feature bit that goes with it.");
    if (compressionType == 1)
        refuse(L"its clusters are compressed with zstd, which the library does not decompress.");
    if (compressionType != 0)
        refuse(vesk::CStringFormat(L"its clusters are compressed by method %u, which the library does not know.")
               << compressionType);
    extendedL2 = (incompatibleFeatures & featureExtendedL2) != 0;
    // Smaller clusters would make subclusters of less than 512 bytes, which no writer makes.
    if (extendedL2 && clusterBits < 14) refuse(L"its extended L2 entries are only valid with clusters of 16 KiB or more.");

    const uint64_t size = getBigEndian(header + 24, 8);
    l1Entries = getBigEndian(header + 36, 4);
    l1Offset = getBigEndian(header + 40, 8);
    l2Bits = clusterBits - (extendedL2 ? 4 : 3);
    // Each L1 entry covers an L2 table's clusters: 2^(clusterBits + l2Bits) bytes, at most 2^59.
    const int coveredBits = clusterBits + l2Bits;
    if (size > (maxL1Bytes / 8) << coveredBits)
        refuse(vesk::CStringFormat(L"its virtual size of %I64u bytes is beyond what an L1 table of %s maps.")
               << static_cast<unsigned long long>(size) << describeSize(static_cast<long long>(maxL1Bytes)));
    const uint64_t neededL1 = (size + (1ull << coveredBits) - 1) >> coveredBits;
    if (l1Entries < neededL1)
        refuse(vesk::CStringFormat(L"its L1 table of %I64u entries does not cover its virtual size of %I64u bytes.")
               << static_cast<unsigned long long>(l1Entries) << static_cast<unsigned long long>(size));
    if (l1Entries != 0 && ((l1Offset & static_cast<uint64_t>(clusterSize - 1)) != 0 || l1Offset > offsetMask ||
                           l1Offset + neededL1 * 8 > static_cast<uint64_t>(fileSize)))
        refuse(vesk::CStringFormat(L"its L1 table at %I64u does not lie within the file at a cluster's start.")
               << static_cast<unsigned long long>(l1Offset));
    // Entries past the virtual size are never read.
    l1Entries = neededL1;
    virtualSize = static_cast<long long>(size);
    l2SliceBytes = static_cast<size_t>(std::min<long long>(clusterSize, maxL2SliceBytes));

    subformat = vesk::CStringFormat(L"version %d, %s clusters") << version
                << (clusterSize < 1024 ? vesk::String(L"512-byte") : describeSize(clusterSize));
    if (extendedL2) subformat += L", extended L2 entries";
    openBackingImage(first, resolver);
}

void CQcow2Image::parseHeaderExtensions(const std::vector<unsigned char>& first, size_t from) {
    size_t at = from;
    while (at + 8 <= first.size()) {
        const uint32_t type = static_cast<uint32_t>(getBigEndian(&first[at], 4));
        const uint64_t length = getBigEndian(&first[at + 4], 4);
        if (type == extensionEnd) return;
        if (length > first.size() - at - 8)
            refuse(vesk::CStringFormat(L"its header extension 0x%08x runs past the first cluster.") << type);
        const unsigned char* data = &first[at + 8];
        if (type == extensionBackingFormat) {
            if (length > maxBackingNameLength) refuse(L"its backing format's name is too long.");
            backingFormatName = textOfBytes(data, static_cast<size_t>(length), L"backing format");
            hasBackingFormat = true;
        } else if (type == extensionFeatureNames) {
            for (uint64_t entry = 0; entry + 48 <= length; entry += 48) {
                const unsigned char* name = data + entry;
                // Type 0 names an incompatible feature; the name is padded with NULs, not ended by one.
                if (name[0] != 0 || name[1] >= 64) continue;
                if (incompatibleNames.size() <= name[1]) incompatibleNames.resize(name[1] + 1u);
                const unsigned char* text = name + 2;
                incompatibleNames[name[1]] =
                    vesk::String(std::string(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), 46)).c_str());
            }
        }
        at += 8 + static_cast<size_t>((length + 7) & ~7ull);
    }
}

void CQcow2Image::openBackingImage(const std::vector<unsigned char>& first, IImageResolver& resolver) {
    const uint64_t nameOffset = getBigEndian(&first[8], 8);
    const uint64_t nameLength = getBigEndian(&first[16], 4);
    if (nameOffset == 0) return;
    if (nameLength == 0 || nameLength > maxBackingNameLength)
        refuse(vesk::CStringFormat(L"its backing file's name of %I64u bytes is empty or too long.")
               << static_cast<unsigned long long>(nameLength));
    if (nameOffset > first.size() || nameLength > first.size() - nameOffset)
        refuse(L"its backing file's name does not lie within the first cluster.");
    const vesk::String name = textOfBytes(&first[static_cast<size_t>(nameOffset)], static_cast<size_t>(nameLength),
                                          L"backing file's name");
    EImageFormat format = EImageFormat::automatic;
    if (hasBackingFormat && !imageFormatOf(backingFormatName.toUtf8(), format))
        refuse(L"its backing file's format \"" + backingFormatName + L"\" is not one the library reads.");
    parent = resolver.openParentImage(name, format);
    parents.push_back(name);
    if (auto* below = dynamic_cast<CFormatImage*>(parent.get()))
        parents.insert(parents.end(), below->getParents().begin(), below->getParents().end());
}

uint64_t CQcow2Image::getL1Entry(uint64_t index, CTableCache::CPiece& piece, uint64_t& pieceKey) {
    const uint64_t perPiece = l1PieceBytes / 8;
    const uint64_t key = l1KeyBit | (index / perPiece);
    if (!piece || pieceKey != key) {
        const uint64_t start = index / perPiece * perPiece;
        const size_t bytes = static_cast<size_t>(std::min<uint64_t>(perPiece, l1Entries - start) * 8);
        // Two words of capture stay within std::function's own storage: no allocation per lookup.
        const long long at = static_cast<long long>(l1Offset + start * 8);
        piece = cache.get(key, bytes, [this, at](unsigned char* to) {
            file->read(at, to, static_cast<size_t>(std::min<uint64_t>(l1PieceBytes, l1Entries * 8 - (at - l1Offset))));
        });
        pieceKey = key;
    }
    return getEntry(piece->data() + (index % perPiece) * 8);
}

void CQcow2Image::readMapping(uint64_t cluster, CMapping& mapping) {
    const uint64_t l1Entry = getL1Entry(cluster >> l2Bits, mapping.l1Piece, mapping.l1Key);
    const uint64_t l2Offset = l1Entry & offsetMask;
    mapping.descriptor = 0;
    mapping.bitmap = 0;
    if (l2Offset == 0) return;
    if ((l2Offset & static_cast<uint64_t>(clusterSize - 1)) != 0)
        failRead(vesk::CStringFormat(L"the L2 table at %I64u does not begin at a cluster's start.")
                 << static_cast<unsigned long long>(l2Offset));
    const size_t entryBytes = extendedL2 ? 16 : 8;
    const uint64_t inTable = (cluster & ((1ull << l2Bits) - 1)) * entryBytes;
    const uint64_t sliceKey = l2Offset + inTable / l2SliceBytes * l2SliceBytes;
    if (!mapping.l2Piece || mapping.l2Key != sliceKey) {
        if (sliceKey + l2SliceBytes > static_cast<uint64_t>(fileSize))
            failRead(vesk::CStringFormat(L"the L2 table at %I64u lies beyond the end of the file.")
                     << static_cast<unsigned long long>(l2Offset));
        mapping.l2Piece = cache.get(sliceKey, l2SliceBytes,
                                    [this, sliceKey](unsigned char* to) { file->read(static_cast<long long>(sliceKey), to, l2SliceBytes); });
        mapping.l2Key = sliceKey;
    }
    const unsigned char* entry = mapping.l2Piece->data() + inTable % l2SliceBytes;
    mapping.descriptor = getEntry(entry);
    if (extendedL2) mapping.bitmap = getEntry(entry + 8);
}

void CQcow2Image::readCompressed(uint64_t descriptor, long long inCluster, unsigned char* to, size_t length) {
    // Bits 0 to x-1 hold the byte offset of the deflate stream, the bits up to 61 the count of
    // 512-byte sectors it takes beyond the first.
    const int offsetBits = 62 - (clusterBits - 8);
    const uint64_t host = descriptor & ((1ull << offsetBits) - 1);
    const uint64_t sectors = (descriptor & (compressedFlag - 1)) >> offsetBits;
    if (host >= static_cast<uint64_t>(fileSize))
        failRead(vesk::CStringFormat(L"the compressed cluster at %I64u lies beyond the end of the file.")
                 << static_cast<unsigned long long>(host));
    // The last sector may be shared with the next compressed cluster or cut by the file's end;
    // the stream ends where a whole cluster has come out.
    const uint64_t stored = std::min<uint64_t>((sectors + 1) * 512 - (host & 511), static_cast<uint64_t>(fileSize) - host);
    const CTableCache::CPiece cluster =
        cache.get(decompressedKeyBit | host, static_cast<size_t>(clusterSize), [&](unsigned char* out) {
            std::vector<unsigned char> packed(static_cast<size_t>(stored));
            file->read(static_cast<long long>(host), packed.data(), packed.size());
            z_stream stream{};
            if (inflateInit2(&stream, -15) != Z_OK) failRead(L"the deflate decoder could not be started.");
            stream.next_in = packed.data();
            stream.avail_in = static_cast<uInt>(packed.size());
            stream.next_out = out;
            stream.avail_out = static_cast<uInt>(clusterSize);
            const int result = inflate(&stream, Z_FINISH);
            const bool whole = stream.avail_out == 0 && result != Z_DATA_ERROR && result != Z_MEM_ERROR &&
                               result != Z_STREAM_ERROR && result != Z_NEED_DICT;
            inflateEnd(&stream);
            if (!whole)
                failRead(vesk::CStringFormat(L"the compressed cluster at %I64u does not inflate to a whole cluster.")
                         << static_cast<unsigned long long>(host));
        });
    std::memcpy(to, cluster->data() + inCluster, length);
}

void CQcow2Image::readBelow(long long offset, unsigned char* to, size_t length) {
    size_t fromParent = 0;
    if (parent) {
        const long long parentSize = parent->getSize();
        if (offset < parentSize) fromParent = static_cast<size_t>(std::min<long long>(static_cast<long long>(length), parentSize - offset));
        if (fromParent != 0) parent->read(offset, to, fromParent);
    }
    std::memset(to + fromParent, 0, length - fromParent);
}

void CQcow2Image::finishRun(CRun& run, long long requestOffset, unsigned char* data) {
    if (run.length == 0) return;
    unsigned char* to = data + (run.offset - requestOffset);
    if (run.kind == EKind::zeros) {
        std::memset(to, 0, run.length);
    } else if (run.kind == EKind::below) {
        readBelow(run.offset, to, run.length);
    } else {
        if (run.host > fileSize - static_cast<long long>(run.length))
            failRead(vesk::CStringFormat(L"the data cluster at %I64d lies beyond the end of the file.")
                     << (run.host & ~(clusterSize - 1)));
        file->read(run.host, to, run.length);
    }
    run.length = 0;
}

void CQcow2Image::read(long long offset, void* data, size_t length) {
    ensureWithinLayer(offset, length, virtualSize, L"CQcow2Image read");
    unsigned char* bytes = static_cast<unsigned char*>(data);
    const long long end = offset + static_cast<long long>(length);
    const long long subclusterSize = extendedL2 ? clusterSize / subclusters : clusterSize;
    CMapping mapping;
    CRun run;
    // Adds [at, at + count) of the kind (at host where it is in the file) to the run, or
    // finishes the run and begins another where the bytes do not continue it.
    auto add = [&](EKind kind, long long at, long long host, long long count) {
        const bool continues = run.length != 0 && run.kind == kind &&
                               (kind != EKind::host || run.host + static_cast<long long>(run.length) == host);
        if (!continues) {
            finishRun(run, offset, bytes);
            run.kind = kind;
            run.offset = at;
            run.host = host;
        }
        run.length += static_cast<size_t>(count);
    };
    for (long long at = offset; at < end;) {
        const uint64_t cluster = static_cast<uint64_t>(at) >> clusterBits;
        const long long inCluster = at & (clusterSize - 1);
        const long long clusterEnd = std::min(end, static_cast<long long>((cluster + 1) << clusterBits));
        readMapping(cluster, mapping);
        const uint64_t descriptor = mapping.descriptor;
        if (descriptor & compressedFlag) {
            finishRun(run, offset, bytes);
            readCompressed(descriptor, inCluster, bytes + (at - offset), static_cast<size_t>(clusterEnd - at));
            at = clusterEnd;
            continue;
        }
        const long long host = static_cast<long long>(descriptor & offsetMask);
        if (host & (clusterSize - 1))
            failRead(vesk::CStringFormat(L"the data cluster at %I64d does not begin at a cluster's start.") << host);
        if (!extendedL2) {
            // Version 2 has no zero flag: the bit is reserved there.
            if (version >= 3 && (descriptor & zeroFlag))
                add(EKind::zeros, at, 0, clusterEnd - at);
            else if (host == 0)
                add(EKind::below, at, 0, clusterEnd - at);
            else
                add(EKind::host, at, host + inCluster, clusterEnd - at);
            at = clusterEnd;
            continue;
        }
        // Clusters written or zeroed whole, or not at all, take one step as without subclusters.
        const uint64_t allocatedBits = mapping.bitmap & 0xFFFFFFFFu, zeroBits = mapping.bitmap >> 32;
        if ((allocatedBits == 0xFFFFFFFFu && zeroBits == 0 && host != 0) || allocatedBits == 0) {
            if (allocatedBits != 0)
                add(EKind::host, at, host + inCluster, clusterEnd - at);
            else if (zeroBits == 0)
                add(EKind::below, at, 0, clusterEnd - at);
            else if (zeroBits == 0xFFFFFFFFu)
                add(EKind::zeros, at, 0, clusterEnd - at);
            if (allocatedBits != 0 || zeroBits == 0 || zeroBits == 0xFFFFFFFFu) {
                at = clusterEnd;
                continue;
            }
        }
        while (at < clusterEnd) {
            const long long within = at & (clusterSize - 1);
            const int index = static_cast<int>(within / subclusterSize);
            const long long pieceEnd = std::min(clusterEnd, at - within + (index + 1) * subclusterSize);
            const bool allocated = (mapping.bitmap >> index) & 1;
            const bool zeros = (mapping.bitmap >> (32 + index)) & 1;
            if (allocated && (zeros || host == 0))
                failRead(vesk::CStringFormat(L"the subcluster bitmap of guest cluster %I64u is inconsistent.")
                         << static_cast<unsigned long long>(cluster));
            if (zeros)
                add(EKind::zeros, at, 0, pieceEnd - at);
            else if (!allocated)
                add(EKind::below, at, 0, pieceEnd - at);
            else
                add(EKind::host, at, host + within, pieceEnd - at);
            at = pieceEnd;
        }
    }
    finishRun(run, offset, bytes);
}

void CQcow2Image::interrupt() {
    file->interrupt();
    if (parent) parent->interrupt();
}

}  // namespace klv
