#pragma once

#include "ImageFormat.h"
#include "TableCache.h"

#include <array>
#include <cstdint>

namespace klv {

// A VHDX image (Hyper-V's format since Windows 8) as the virtual disk it holds: fixed, dynamic
// or differencing, 512- or 4096-byte logical sectors. The current of its two headers is the
// intact one written last; an image whose log still holds changes is read with them replayed in
// memory (CVhdxLog), the file never written. The block allocation table is read in pieces
// through a bounded cache; the blocks a differencing image holds in part read, sector by sector
// as its sector bitmaps say, from the image or its parent. Read-only.
class KALVIMO_API CVhdxImage : public CFormatImage {
public:
    using CGuid = std::array<unsigned char, 16>;

    // Reads the headers, region table, metadata and log, and opens the parent of a differencing
    // image through resolver (its recorded relative path first, then its absolute one), checked
    // to be the image this one was made over; refuses (refuseImage) an image it cannot read.
    CVhdxImage(const vesk::P<IDiskLayer>& file, IImageResolver& resolver);

    // What a child made over this image records as its parent's identity (its parent_linkage).
    const CGuid& getDataWriteGuid() const { return dataWriteGuid; }
    long long getBlockSize() const { return blockSize; }
    // The log entries replayed in memory when the image was opened; 0 for an image closed cleanly.
    int getReplayedLogEntries() const { return replayedLogEntries; }

    void read(long long offset, void* data, size_t length) override;
    void interrupt() override;

private:
    // Where a run of the virtual disk's bytes comes from.
    enum class ESource { file, zeros, parent };

    void readHeaders();
    void readRegionTable();
    void readMetadata(IImageResolver& resolver);
    void openParent(const std::vector<unsigned char>& locator, IImageResolver& resolver);

    uint64_t getBatEntry(uint64_t index);
    void readRun(ESource source, long long fileOffset, long long virtualOffset, unsigned char* out, size_t length);
    void readPartialBlock(uint64_t block, uint64_t blockOffset, long long virtualOffset, unsigned char* out,
                          size_t length);

    vesk::P<IDiskLayer> file;
    // The file as its log leaves it (the file itself when nothing was pending).
    vesk::P<IDiskLayer> data;
    long long dataSize = 0;
    vesk::P<IDiskLayer> parent;
    long long parentSize = 0;

    CGuid dataWriteGuid{};
    CGuid logGuid{};
    long long logOffset = 0;
    uint32_t logLength = 0;
    int replayedLogEntries = 0;

    long long batOffset = 0;
    long long batLength = 0;
    long long metadataOffset = 0;
    long long metadataLength = 0;

    long long blockSize = 0;
    bool leavesBlocksAllocated = false;
    bool hasParent = false;
    uint64_t chunkRatio = 0;
    uint64_t batEntries = 0;

    CTableCache cache;
};

}  // namespace klv
