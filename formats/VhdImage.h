#pragma once

#include "ImageFormat.h"
#include "TableCache.h"

#include <array>
#include <cstdint>

namespace klv {

// A VHD (Virtual PC, Hyper-V, Azure): fixed (the disk's bytes followed by a 512-byte footer),
// dynamic (a block allocation table of blocks, each led by a bitmap of its sectors' presence)
// or differencing (a dynamic disk whose absent blocks and sectors are its parent's). The parent
// is found through the locators the child records, the relative one first, and must be the disk
// whose identity the child records. Read-only.
class KALVIMO_API CVhdImage : public CFormatImage {
public:
    enum class EDiskType { fixed = 2, dynamic = 3, differencing = 4 };
    using CUniqueId = std::array<unsigned char, 16>;

    CVhdImage(const vesk::P<IDiskLayer>& file, IImageResolver& resolver);
    ~CVhdImage() override;

    EDiskType getDiskType() const { return diskType; }
    // The footer's identity of this disk: what a differencing child records of its parent.
    const CUniqueId& getUniqueId() const { return uniqueId; }
    // The block size of a dynamic or differencing disk; 0 for a fixed one.
    long long getBlockSize() const { return blockSize; }
    const vesk::P<IDiskLayer>& getParent() const { return parent; }

    void read(long long offset, void* data, size_t length) override;
    void interrupt() override;

private:
    void openDynamic(const unsigned char* footer, IImageResolver& resolver);
    void openParent(const unsigned char* header, const CUniqueId& parentId, IImageResolver& resolver);
    uint32_t getBlockEntry(long long block);
    CTableCache::CPiece getBitmap(long long block, long long bitmapAt);
    void readBlock(long long block, long long within, unsigned char* data, size_t length);
    void readAbsent(long long offset, unsigned char* data, size_t length);

    vesk::P<IDiskLayer> file;
    vesk::P<IDiskLayer> parent;
    long long parentSize = 0;
    long long fileSize = 0;
    EDiskType diskType = EDiskType::fixed;
    CUniqueId uniqueId{};
    long long blockSize = 0;
    long long bitmapBytes = 0;
    long long tableOffset = 0;
    long long tableEntries = 0;
    CTableCache cache;
};

}  // namespace klv
