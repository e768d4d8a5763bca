#pragma once

#include "ImageFormat.h"
#include "TableCache.h"

#include <cstdint>

namespace klv {

// A VirtualBox disk image: a header, a map of the disk's blocks to their places among the
// image's data blocks, and the blocks, static (every block in place) or dynamic (blocks added
// as they were written, absent ones reading as zeros). Differencing and undo images are
// refused. Read-only.
class KALVIMO_API CVdiImage : public CFormatImage {
public:
    CVdiImage(const vesk::P<IDiskLayer>& file, IImageResolver& resolver);
    ~CVdiImage() override;

    long long getBlockSize() const { return blockSize; }

    void read(long long offset, void* data, size_t length) override;
    void interrupt() override;

private:
    uint32_t getBlockEntry(long long block);

    vesk::P<IDiskLayer> file;
    long long fileSize = 0;
    long long blockSize = 0;
    long long blockCount = 0;
    long long mapOffset = 0;
    long long dataOffset = 0;
    CTableCache cache;
};

}  // namespace klv
