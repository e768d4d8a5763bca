#pragma once

#include "DiskLayer.h"
#include "TableCache.h"

#include <cstdint>
#include <functional>
#include <string>

namespace klv {

// One hosted sparse VMDK extent ("KDMV"): its header, grain directory and grain tables, and its
// grains, plain or deflated (a streamOptimized extent, whose tables may follow the grains, with
// the header repeated as a footer). The tables are read through the image's cache in pieces as
// reads need them; nothing else changes after construction, so several threads may read at once.
class KALVIMO_API CVmdkSparseExtent {
public:
    // Called for a run of the extent's bytes that the extent does not hold: the parent's, or zeros.
    using TUnallocated = std::function<void(long long offset, unsigned char* data, size_t length)>;

    // Whether bytes begin as a sparse extent does.
    static bool isSparse(const unsigned char* bytes, size_t length);

    // file: the extent's file; cache: the image's, which index (the extent's place in the image)
    // keeps apart from the other extents' tables. Throws refuseImage's error for a header it
    // cannot or will not read.
    CVmdkSparseExtent(const vesk::P<IDiskLayer>& file, CTableCache& cache, uint32_t index);
    CVmdkSparseExtent(const CVmdkSparseExtent&) = delete;
    CVmdkSparseExtent& operator=(const CVmdkSparseExtent&) = delete;

    // The extent's size in bytes.
    long long getCapacity() const { return capacitySectors * 512; }
    bool isCompressed() const { return compressed; }
    // The descriptor the extent carries (empty without one), as its bytes are, NULs and all.
    const std::string& getEmbeddedDescriptor() const { return embeddedDescriptor; }

    // length bytes at offset (within the capacity); runs the extent does not hold go to unallocated.
    void read(long long offset, unsigned char* data, size_t length, const TUnallocated& unallocated);

private:
    enum class ETable : uint64_t { grainTable = 0, directory = 1, redundantDirectory = 2, inflatedGrain = 3 };
    // What a grain table entry says of a grain.
    enum class EGrain { unallocated, zero, stored };
    struct CGrain {
        EGrain kind;
        uint64_t sector;  // a stored grain's first sector in the file
    };

    void readHeader(const unsigned char* header, bool isFooter);
    bool isDirectoryInFile(uint64_t sector) const;
    uint32_t getDirectoryEntry(ETable directory, uint64_t sector, uint64_t index);
    CTableCache::CPiece getGrainTable(uint64_t sector);
    CGrain getGrain(uint64_t grain);
    void readCompressedGrain(uint64_t grain, uint64_t sector, size_t within, unsigned char* data, size_t length);
    uint64_t keyOf(ETable table, uint64_t value) const;

    vesk::P<IDiskLayer> file;
    CTableCache& cache;
    const uint32_t index;
    long long fileSize = 0;

    uint32_t version = 0;
    uint32_t flags = 0;
    uint64_t capacitySectors = 0;
    uint64_t grainSectors = 0;
    uint32_t tableEntries = 0;  // grain table entries per grain table
    uint64_t directorySector = 0;
    uint64_t redundantSector = 0;
    bool hasDirectory = false;
    bool hasRedundant = false;
    bool compressed = false;
    bool markers = false;
    uint64_t directoryEntries = 0;
    std::string embeddedDescriptor;
};

}  // namespace klv
