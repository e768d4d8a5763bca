#pragma once

#include "formats/Crc32c.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// A VHDX image made in memory for the tests of what reads one, in the layout a host writes:
// the identifier, two headers, two region tables, a 1 MiB log at 1 MiB, the metadata at 2 MiB,
// the block allocation table from 3 MiB, and the blocks after it, each placed by the test. The
// test sets what it needs (blocks, bitmaps, log entries, a damaged field) and finish() writes
// the tables and checksums; the bytes may be damaged after that to show a refusal.
class CVhdxBuilder {
public:
    using CGuid = std::array<unsigned char, 16>;
    static constexpr long long MiB = 1 << 20;
    static constexpr long long logOffset = 1 * MiB;
    static constexpr long long logLength = 1 * MiB;
    static constexpr long long metadataOffset = 2 * MiB;
    static constexpr long long batOffset = 3 * MiB;

    enum : uint64_t { notPresent = 0, undefined = 1, zero = 2, unmapped = 3, fullyPresent = 6, partiallyPresent = 7 };

    struct CParentLocator {
        std::vector<std::pair<std::string, std::string>> entries;
    };

    struct CLogDescriptor {
        bool isZero;
        uint64_t fileOffset;
        uint64_t zeroLength;              // a zero descriptor's
        std::vector<unsigned char> page;  // a data descriptor's 4096 bytes
    };

    // A GUID from its text, in the order the image keeps it.
    static CGuid guid(const char* text) {
        CGuid result{};
        std::string digits;
        for (const char* at = text; *at; ++at)
            if (*at != '-' && *at != '{' && *at != '}') digits += *at;
        unsigned char ordered[16];
        for (int i = 0; i < 16; ++i)
            ordered[i] = static_cast<unsigned char>(std::stoul(digits.substr(i * 2, 2), nullptr, 16));
        static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        for (int i = 0; i < 16; ++i) result[i] = ordered[order[i]];
        return result;
    }

    CVhdxBuilder(long long virtualSize, uint32_t blockSize = 1 << 20, uint32_t logicalSector = 512,
                 bool differencing = false)
        : virtualSize(virtualSize), blockSize(blockSize), logicalSector(logicalSector), differencing(differencing) {
        chunkRatio = (uint64_t(1) << 23) * logicalSector / blockSize;
        const uint64_t payloadBlocks = (uint64_t(virtualSize) + blockSize - 1) / blockSize;
        const uint64_t bitmapBlocks = (payloadBlocks + chunkRatio - 1) / chunkRatio;
        batEntries = differencing ? bitmapBlocks * (chunkRatio + 1) : payloadBlocks + (payloadBlocks - 1) / chunkRatio;
        batLength = (static_cast<long long>(batEntries * 8) + MiB - 1) / MiB * MiB;
        bat.assign(batEntries, 0);
        bytes.assign(size_t(batOffset + batLength), 0);
        dataWriteGuid = guid("11111111-2222-3333-4444-555555555555");
    }

    uint64_t payloadEntry(uint64_t block) const { return block + block / chunkRatio; }
    uint64_t bitmapEntry(uint64_t chunk) const { return chunk * (chunkRatio + 1) + chunkRatio; }

    // A new area of length bytes at the end of the file, on a 1 MiB boundary.
    long long allocate(long long length) {
        const long long at = (static_cast<long long>(bytes.size()) + MiB - 1) / MiB * MiB;
        bytes.resize(size_t(at + (length + MiB - 1) / MiB * MiB), 0);
        return at;
    }

    // A block of the state given; a present one gets data (a block's bytes) in a new area.
    long long setBlock(uint64_t block, uint64_t state, const std::vector<unsigned char>& data = {}) {
        long long at = 0;
        if (state == fullyPresent || state == partiallyPresent) {
            at = allocate(blockSize);
            std::copy(data.begin(), data.end(), bytes.begin() + at);
        }
        bat[payloadEntry(block)] = uint64_t(at) | state;
        return at;
    }

    // The sector bitmap of a chunk: bitmap's bytes at its start, the rest not present.
    long long setBitmap(uint64_t chunk, const std::vector<unsigned char>& bitmap) {
        const long long at = allocate(MiB);
        std::copy(bitmap.begin(), bitmap.end(), bytes.begin() + at);
        bat[bitmapEntry(chunk)] = uint64_t(at) | 6;
        return at;
    }

    // A log entry of the sequence number given, at that page of the log (running past the log's
    // end into its start when it is longer than what is left).
    void addLogEntry(uint32_t page, uint64_t sequence, uint32_t tail, const std::vector<CLogDescriptor>& descriptors,
                     uint64_t flushedFileOffset = 0, uint64_t lastFileOffset = 0, const CGuid* entryGuid = nullptr) {
        const size_t descriptorPages = (64 + 32 * descriptors.size() + 4095) / 4096;
        size_t dataPages = 0;
        for (const auto& descriptor : descriptors) dataPages += descriptor.isZero ? 0 : 1;
        std::vector<unsigned char> entry((descriptorPages + dataPages) * 4096, 0);
        std::memcpy(entry.data(), "loge", 4);
        put32(entry, 8, uint32_t(entry.size()));
        put32(entry, 12, tail);
        put64(entry, 16, sequence);
        put32(entry, 24, uint32_t(descriptors.size()));
        const CGuid& owner = entryGuid ? *entryGuid : logGuid;
        std::copy(owner.begin(), owner.end(), entry.begin() + 32);
        put64(entry, 48, flushedFileOffset ? flushedFileOffset : bytes.size());
        put64(entry, 56, lastFileOffset ? lastFileOffset : bytes.size());
        size_t dataPage = descriptorPages;
        for (size_t index = 0; index < descriptors.size(); ++index) {
            const size_t at = 64 + index * 32;
            const CLogDescriptor& descriptor = descriptors[index];
            if (descriptor.isZero) {
                std::memcpy(entry.data() + at, "zero", 4);
                put64(entry, at + 8, descriptor.zeroLength);
            } else {
                std::memcpy(entry.data() + at, "desc", 4);
                std::memcpy(entry.data() + at + 4, descriptor.page.data() + 4092, 4);
                std::memcpy(entry.data() + at + 8, descriptor.page.data(), 8);
                unsigned char* data = entry.data() + dataPage * 4096;
                std::memcpy(data, "data", 4);
                put32(entry, dataPage * 4096 + 4, uint32_t(sequence >> 32));
                std::memcpy(data + 8, descriptor.page.data() + 8, 4084);
                put32(entry, dataPage * 4096 + 4092, uint32_t(sequence));
                ++dataPage;
            }
            put64(entry, at + 16, descriptor.fileOffset);
            put64(entry, at + 24, sequence);
        }
        put32(entry, 4, klv::CCrc32c::of(entry.data(), entry.size()));
        const size_t pages = size_t(logLength / 4096);
        for (size_t index = 0; index < entry.size() / 4096; ++index)
            std::copy(entry.begin() + long(index * 4096), entry.begin() + long(index * 4096 + 4096),
                      bytes.begin() + logOffset + long(((page + index) % pages) * 4096));
        hasLog = true;
    }

    // The headers, region tables, metadata and table written, with their checksums.
    std::vector<unsigned char> finish() {
        std::memcpy(bytes.data(), "vhdxfile", 8);
        for (int index = 0; index < 2; ++index) writeHeader(64 * 1024 * (index + 1), headerSequence[index]);
        for (int index = 0; index < 2; ++index) writeRegionTable(192 * 1024 + index * 64 * 1024);
        writeMetadata();
        for (uint64_t index = 0; index < batEntries; ++index) put64(bytes, size_t(batOffset + index * 8), bat[index]);
        return bytes;
    }

    static void put16(std::vector<unsigned char>& to, size_t at, uint16_t value) {
        to[at] = uint8_t(value), to[at + 1] = uint8_t(value >> 8);
    }
    static void put32(std::vector<unsigned char>& to, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) to[at + i] = uint8_t(value >> (8 * i));
    }
    static void put64(std::vector<unsigned char>& to, size_t at, uint64_t value) {
        for (int i = 0; i < 8; ++i) to[at + i] = uint8_t(value >> (8 * i));
    }
    // The checksum of the structure of that length at that offset made right again.
    static void reseal(std::vector<unsigned char>& to, size_t at, size_t length) {
        put32(to, at + 4, 0);
        put32(to, at + 4, klv::CCrc32c::of(to.data() + at, length));
    }

    long long virtualSize;
    uint32_t blockSize;
    uint32_t logicalSector;
    bool differencing;
    bool leaveAllocated = false;
    uint64_t chunkRatio = 0;
    uint64_t batEntries = 0;
    long long batLength = 0;
    std::vector<uint64_t> bat;
    std::vector<unsigned char> bytes;
    CGuid dataWriteGuid{};
    CGuid logGuid{};  // zero: no log to replay
    bool hasLog = false;
    uint64_t headerSequence[2] = {1, 2};
    CParentLocator locator;
    // Metadata items the test adds (an unknown one, say): GUID, required, bytes.
    struct CExtraItem {
        CGuid guid;
        bool required;
        std::vector<unsigned char> bytes;
    };
    std::vector<CExtraItem> extraItems;
    // Regions the test adds: GUID, required.
    std::vector<std::pair<CGuid, bool>> extraRegions;

private:
    void writeHeader(size_t at, uint64_t sequence) {
        std::memcpy(bytes.data() + at, "head", 4);
        put64(bytes, at + 8, sequence);
        const CGuid fileWrite = guid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
        std::copy(fileWrite.begin(), fileWrite.end(), bytes.begin() + long(at + 16));
        std::copy(dataWriteGuid.begin(), dataWriteGuid.end(), bytes.begin() + long(at + 32));
        std::copy(logGuid.begin(), logGuid.end(), bytes.begin() + long(at + 48));
        put16(bytes, at + 64, 0);
        put16(bytes, at + 66, 1);
        put32(bytes, at + 68, uint32_t(logLength));
        put64(bytes, at + 72, uint64_t(logOffset));
        reseal(bytes, at, 4096);
    }

    void writeRegionTable(size_t at) {
        std::memcpy(bytes.data() + at, "regi", 4);
        size_t count = 0;
        auto entry = [&](const CGuid& id, uint64_t offset, uint32_t length, bool required) {
            const size_t place = at + 16 + count++ * 32;
            std::copy(id.begin(), id.end(), bytes.begin() + long(place));
            put64(bytes, place + 16, offset);
            put32(bytes, place + 24, length);
            put32(bytes, place + 28, required ? 1 : 0);
        };
        entry(guid("2DC27766-F623-4200-9D64-115E9BFD4A08"), uint64_t(batOffset), uint32_t(batLength), true);
        entry(guid("8B7CA206-4790-4B9A-B8FE-575F050F886E"), uint64_t(metadataOffset), uint32_t(MiB), true);
        for (const auto& extra : extraRegions)
            entry(extra.first, uint64_t(metadataOffset), uint32_t(MiB), extra.second);
        put32(bytes, at + 8, uint32_t(count));
        reseal(bytes, at, 64 * 1024);
    }

    void writeMetadata() {
        const size_t base = size_t(metadataOffset);
        std::memcpy(bytes.data() + base, "metadata", 8);
        size_t count = 0, itemAt = 64 * 1024;
        auto item = [&](const CGuid& id, const std::vector<unsigned char>& value, bool required, bool isVirtualDisk) {
            const size_t place = base + 32 + count++ * 32;
            std::copy(id.begin(), id.end(), bytes.begin() + long(place));
            put32(bytes, place + 16, uint32_t(itemAt));
            put32(bytes, place + 20, uint32_t(value.size()));
            put32(bytes, place + 24, (isVirtualDisk ? 2u : 0u) | (required ? 4u : 0u));
            std::copy(value.begin(), value.end(), bytes.begin() + long(base + itemAt));
            itemAt += (value.size() + 7) / 8 * 8;
        };
        std::vector<unsigned char> value(8, 0);
        put32(value, 0, blockSize);
        put32(value, 4, (leaveAllocated ? 1u : 0u) | (differencing ? 2u : 0u));
        item(guid("CAA16737-FA36-4D43-B3B6-33F0AA44E76B"), value, true, false);
        value.assign(8, 0);
        put64(value, 0, uint64_t(virtualSize));
        item(guid("2FA54224-CD1B-4876-B211-5DBED83BF4B8"), value, true, true);
        value.assign(16, 0x5A);
        item(guid("BECA12AB-B2E6-4523-93EF-C309E000C746"), value, true, true);
        value.assign(4, 0);
        put32(value, 0, logicalSector);
        item(guid("8141BF1D-A96F-4709-BA47-F233A8FAAB5F"), value, true, true);
        put32(value, 0, 4096);
        item(guid("CDA348C7-445D-4471-9CC9-E9885251C556"), value, true, true);
        if (differencing) item(guid("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C"), locatorBytes(), true, false);
        for (const auto& extra : extraItems) item(extra.guid, extra.bytes, extra.required, false);
        put16(bytes, base + 10, uint16_t(count));
    }

    std::vector<unsigned char> locatorBytes() const {
        const CGuid type = guid("B04AEFB7-D19E-4A81-B789-25B8E9445913");
        std::vector<unsigned char> out(type.begin(), type.end());
        out.resize(20 + 12 * locator.entries.size(), 0);
        put16(out, 18, uint16_t(locator.entries.size()));
        auto append = [&](const std::string& text) {
            const size_t at = out.size();
            for (const char ch : text) out.push_back(uint8_t(ch)), out.push_back(0);
            return std::make_pair(uint32_t(at), uint16_t(out.size() - at));
        };
        for (size_t index = 0; index < locator.entries.size(); ++index) {
            const auto key = append(locator.entries[index].first);
            const auto value = append(locator.entries[index].second);
            put32(out, 20 + index * 12, key.first);
            put32(out, 20 + index * 12 + 4, value.first);
            put16(out, 20 + index * 12 + 8, key.second);
            put16(out, 20 + index * 12 + 10, value.second);
        }
        return out;
    }
};
