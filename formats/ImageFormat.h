#pragma once

#include "DiskLayer.h"
#include "DiskLayerReport.h"

#include <vesk/String.h>

#include <vector>

namespace klv {

// The image formats the library reads; automatic finds out from the image's content.
enum class EImageFormat { automatic, raw, vhd, vhdx, vmdk, qcow2, vdi };

// What a format image needs from whoever opens it: the files it names (a VMDK's extents, a
// parent), resolved relative to the image's own folder and opened for reading only, and its
// parents opened as format images in their turn.
class KALVIMO_API IImageResolver {
public:
    virtual ~IImageResolver();
    // A file by the path the image records, relative to the image's folder (or absolute).
    // Refused (throws) when it names anything but a regular file: a device, a pipe, a URI.
    virtual vesk::P<IDiskLayer> openRelatedFile(const vesk::String& recordedPath) = 0;
    // A parent image (a backing file, a differencing disk's parent) as a format layer of the
    // format given (automatic: found out), with parents of its own. Refused past a fixed depth
    // and when the chain comes back to an image already in it.
    virtual vesk::P<IDiskLayer> openParentImage(const vesk::String& recordedPath, EImageFormat format) = 0;
};

// A format image as a layer: the virtual disk that its tables make of the file below, read-only
// unless the format keeps the disk's bytes as they are under a header (and the file takes
// writes). Every offset and length the image holds is checked against the file and fixed bounds
// before it is used; a table entry that points outside the file fails that read with 1117 (I/O
// error) or the open, and never gives another place's bytes. Several disks' workers may read it
// at once (the partitions inside an image).
class KALVIMO_API CFormatImage : public vesk::CBase, public IDiskLayer, public IDiskLayerReport {
public:
    // "qcow2", "VHDX", …
    const vesk::String& getFormatName() const { return formatName; }
    // What of the format this image is: "version 3, 64 KiB clusters", "dynamic", "streamOptimized".
    const vesk::String& getSubformat() const { return subformat; }
    // The disk's logical sector size, where the image records one (a VHDX of 4096); else 512.
    long long getLogicalSectorSize() const { return logicalSectorSize; }
    // The images below this one, nearest first, as their paths were recorded.
    const std::vector<vesk::String>& getParents() const { return parents; }

    long long getSize() override { return virtualSize; }
    bool isWritable() override { return false; }
    // Refused with 19: the image is only read.
    void write(long long offset, const void* data, size_t length) override;
    void trim(long long offset, long long length) override;
    // What the layer the image is read from tells of itself: an NBD export's server.
    void addReport(CDiskCountersSnapshot& snapshot) override { addLayerReport(below.get(), snapshot); }

protected:
    // below: the layer the image's own file is read from.
    CFormatImage(const vesk::String& formatName, const vesk::P<IDiskLayer>& below) : formatName(formatName), below(below) {}

    // Bytes the image does not hold: the parent's where it has them, zeros past its end or
    // without one.
    static void readFromParent(IDiskLayer* parent, long long parentSize, long long offset, unsigned char* data,
                               size_t length);

    vesk::String formatName;
    vesk::P<IDiskLayer> below;
    vesk::String subformat;
    long long logicalSectorSize = 512;
    long long virtualSize = 0;
    std::vector<vesk::String> parents;
};

// The failures of a format image, as a program's request or the open sees them: an image whose
// tables are damaged or that cannot be read ("sys" 1117 for a request; a CError of category
// "image" with a sentence for the open).
[[noreturn]] KALVIMO_API void failImageRead(const vesk::String& format, const vesk::String& why);
[[noreturn]] KALVIMO_API void refuseImage(const vesk::String& format, const vesk::String& why);

// The block size an image records, if a power of two from 512 bytes to 256 MiB (what the block
// formats' writers use, and what a block the size of a table entry's reach can be); else the
// open is refused with a sentence that says so.
KALVIMO_API long long ensureImageBlockSize(const vesk::String& format, unsigned long long recorded);

}  // namespace klv
