#pragma once

#include "ImageFormat.h"
#include "TableCache.h"

#include <cstdint>

namespace klv {

// A QEMU copy-on-write image (versions 2 and 3) read as the virtual disk of its active layer:
// the L1 table points at L2 tables whose entries map each guest cluster to a host cluster, a
// cluster of zeros, deflate-compressed bytes or nothing (the backing image's bytes, or zeros
// where there is none); with extended L2 entries each cluster's 32 subclusters are mapped on
// their own. Internal snapshots are not read. Both tables are read in pieces through the table
// cache, so the memory an image costs does not grow with its virtual size.
//
// Refused at the open: encrypted images, an external data file, a compression other than
// deflate, a corrupt mark, and incompatible features the library does not know. A dirty mark
// (lazy refcounts) does not matter for reading, as reading never needs the refcounts.
class KALVIMO_API CQcow2Image : public CFormatImage {
public:
    CQcow2Image(const vesk::P<IDiskLayer>& file, IImageResolver& resolver);

    void read(long long offset, void* data, size_t length) override;
    void interrupt() override;

    long long getClusterSize() const { return clusterSize; }
    // What the cache of tables and decompressed clusters holds now, within its budget.
    size_t getCachedBytes() const { return cache.getHeldBytes(); }

private:
    enum class EKind { zeros, host, below };
    struct CMapping;
    struct CRun;

    void parseHeaderExtensions(const std::vector<unsigned char>& first, size_t from);
    void openBackingImage(const std::vector<unsigned char>& first, IImageResolver& resolver);
    uint64_t getL1Entry(uint64_t index, CTableCache::CPiece& piece, uint64_t& pieceKey);
    void readMapping(uint64_t cluster, CMapping& mapping);
    void readCompressed(uint64_t descriptor, long long inCluster, unsigned char* to, size_t length);
    void readBelow(long long offset, unsigned char* to, size_t length);
    void finishRun(CRun& run, long long requestOffset, unsigned char* data);

    vesk::P<IDiskLayer> file;
    vesk::P<IDiskLayer> parent;
    long long fileSize = 0;
    int version = 0;
    int clusterBits = 0;
    long long clusterSize = 0;
    bool extendedL2 = false;
    int l2Bits = 0;  // of a guest cluster's number, those that index its L2 table
    uint64_t l1Offset = 0;
    uint64_t l1Entries = 0;
    size_t l2SliceBytes = 0;
    uint64_t incompatibleFeatures = 0;
    std::vector<vesk::String> incompatibleNames;  // the feature name table's, by bit
    vesk::String backingFormatName;
    bool hasBackingFormat = false;
    CTableCache cache;
};

}  // namespace klv
