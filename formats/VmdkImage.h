#pragma once

#include "ImageFormat.h"
#include "TableCache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace klv {

class CVmdkSparseExtent;

// A VMDK disk as a layer: a sparse extent with its descriptor inside (monolithicSparse,
// streamOptimized), or a text descriptor whose extents (flat, sparse, zero) are files beside it
// (monolithicFlat, twoGbMaxExtentSparse, twoGbMaxExtentFlat), with the parent named by
// parentFileNameHint below what the sparse extents do not hold. Read-only.
class KALVIMO_API CVmdkImage : public CFormatImage {
public:
    // file: the descriptor, or the sparse extent that carries it. Extents and the parent are
    // opened through resolver during construction; the parent's content id must be the one the
    // child recorded. Throws refuseImage's error for a disk it cannot or will not read.
    CVmdkImage(const vesk::P<IDiskLayer>& file, IImageResolver& resolver);
    ~CVmdkImage() override;

    // The descriptor's CID, and its parentCID (0xFFFFFFFF without a parent).
    uint32_t getContentId() const { return contentId; }
    uint32_t getParentContentId() const { return parentContentId; }

    void read(long long offset, void* data, size_t length) override;
    void interrupt() override;

private:
    enum class EKind { flat, sparse, zero };
    struct CExtent {
        EKind kind;
        long long start;   // on the disk, in bytes
        long long length;  // in bytes
        vesk::P<IDiskLayer> file;
        long long fileOffset;  // a flat extent's first byte in its file
        std::unique_ptr<CVmdkSparseExtent> sparse;
    };

    void openDescribed(const std::string& text, IImageResolver& resolver);
    void openParent(const std::string& hint, IImageResolver& resolver);
    void readParent(long long offset, unsigned char* data, size_t length);

    CTableCache cache;
    std::vector<CExtent> extents;
    vesk::P<IDiskLayer> file;
    vesk::P<IDiskLayer> parent;
    long long parentSize = 0;
    uint32_t contentId = 0;
    uint32_t parentContentId = 0xFFFFFFFFu;
};

}  // namespace klv
