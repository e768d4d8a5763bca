#pragma once

#include "DiskLayer.h"
#include "KalvimoApi.h"
#include "NbdStream.h"
#include "formats/ImageFormat.h"
#include "layers/Overlay.h"
#include "layers/PartitionTable.h"

#include <vesk/Base.h>
#include <vesk/Error.h>
#include <vesk/String.h>

#include <memory>
#include <mutex>
#include <vector>

namespace klv {

// How a CDiskSource opens its source.
struct CDiskSourceOptions {
    // Open the source for reading only, even where it could take writes.
    bool readOnly = false;
    // Let no other program write the source while it is open (an image file is held without
    // write sharing): what a source needs under which overlays keep copies of its bytes. An image
    // that another program holds for writing is then refused.
    bool keepWritersOut = false;
    // Hold an image file for writing with no other open of it at all, not even a reader's: a
    // commit into the image, whose bytes change under any disk that reads it. An image that
    // anyone has open is then refused (32).
    bool alone = false;
    // The partition table's sector size, 512 or 4096; 0 finds out.
    long long tableSectorSize = 0;
    // The source's format: automatic finds it out from the content (raw when it shows none); a
    // format named that the content does not show is refused.
    EImageFormat format = EImageFormat::automatic;
    // For an NBD source.
    CNbdOptions nbd;
};

// What one disk of a source is made of: the layers between the source and the disk.
struct CDiskOptions {
    int partition = 0;              // the partition of that number (1, 2, …); 0: the whole source
    vesk::String overlayPath;       // a copy-on-write overlay in this file, made when missing
    bool temporaryOverlay = false;  // a copy-on-write overlay in a temporary file, deleted with the disk
    bool readOnly = false;          // the disk is read-only, over an overlay too
};

// A disk's source named by a text, opened once, and the disks that are mounted from it: an image
// file path, or an NBD URI "nbd://HOST[:PORT]/EXPORT" or "nbds://HOST[:PORT]/EXPORT" over TLS
// (CNbdUri; "nbd+unix://" is refused with a message that says so).
//
// An image file is opened for writing unless readOnly is asked; one that cannot be opened for
// writing (access denied, write-protected) is opened read-only instead, and getReadOnlyNote says
// why. An NBD export is read-only when the server says so or readOnly is asked.
//
// A source whose content is an image format's (VHD, VHDX, VMDK, qcow2, VDI; the options' format
// says which are looked for) is the virtual disk that the format's tables make of it, with its
// parents and extents opened beside it (CImageResolver), the image file held so that no other
// program writes it. Such a source is read-only, with a note that says so unless readOnly was
// asked: the disks over it take writes through an overlay. Its size is the virtual size, and its
// disks take the format's logical sector size (a VHDX's 4096) when none is asked for.
//
// Its partition table is read once, at the open; getPartitions lists what it holds, with the
// reason each partition that holds no data is left out of a mount of every data partition. Each
// disk (openDisk) is a stack of layers over a view of the one opened source: the whole source
// or one partition's window, then an overlay, under which the source is only read and the disk
// is writable unless readOnly is asked. The disks of one source may serve at the same time, and
// may outlive this object: each holds what it needs of the source.
//
// Failures throw: the file's "sys" error; for NBD, the "arg" error of a bad URI, a "sys" error
// with the Winsock number when the server cannot be reached, or a CError of category "nbd" when
// it refuses the export (its code the server's reason) or does not speak the protocol (-1). An
// NBD open that the options' abort ends (CNbdOptions::abort), the first reads that tell the
// export's format among it, throws the "sys" error 1223 (ERROR_CANCELLED).
class KALVIMO_API CDiskSource : public vesk::CBase {
public:
    // One disk of the source: the layer a CVirtualDiskController mounts, and what the disk is.
    class KALVIMO_API CDisk : public vesk::CBase {
    public:
        ~CDisk() override;

        // The top of the disk's layers.
        const vesk::P<IDiskLayer>& getLayer() const { return layer; }
        bool isReadOnly() const { return !writable; }
        // The partition the disk shows; null for the whole source.
        const CPartitionTable::CPartition* getPartition() const { return hasPartition ? &partition : nullptr; }
        bool hasOverlay() const { return !overlayPath.isEmpty(); }
        // The overlay's file, the temporary one's too; empty without an overlay.
        const vesk::String& getOverlayPath() const { return overlayPath; }
        // Whether the overlay was made now rather than opened with the writes of earlier mounts.
        bool isOverlayNew() const { return overlayNew; }
        // The source's description, with " partition N" for a partition.
        const vesk::String& getDescription() const { return description; }
        // The sector size for the disk: requested, or with 0 the partition table's sector size
        // for a partition (where the source takes it: an NTFS volume records its sector size
        // and is not mounted on a disk of another), else a format image's logical sector size,
        // else the smallest the source takes. Throws
        // the "arg" error 87 when the source cannot take it.
        long long chooseSectorSize(long long requested) const;

    private:
        friend class CDiskSource;
        CDisk(const vesk::P<CDiskSource>& source, const CDiskOptions& options);
        vesk::P<IDiskLayer> layOverlay(const vesk::P<IDiskLayer>& base, const CDiskOptions& options,
                                       const CBasePlace& place);

        vesk::P<CDiskSource> source;
        vesk::P<IDiskLayer> layer;
        bool writable = false;
        CPartitionTable::CPartition partition;
        bool hasPartition = false;
        vesk::String overlayPath;
        bool overlayNew = false;
        vesk::String description;
        // The source's bytes that the disk writes, and those it keeps copies of in an overlay,
        // for the source's check that no two disks get in each other's way.
        long long start = 0;
        long long length = 0;
    };

    CDiskSource(const vesk::String& text, const CDiskSourceOptions& options);
    ~CDiskSource() override;

    bool isNbd() const { return nbdStream != nullptr; }
    // The whole source's size.
    long long getSize() const { return size; }
    bool isReadOnly() const { return readOnly; }
    // Why a source that was to be writable is read-only ("" when it is not, or was asked to be).
    const vesk::String& getReadOnlyNote() const { return readOnlyNote; }
    // The smallest sector size the source takes: 512, or an NBD export's minimum block size when
    // that is larger.
    long long getMinimumSectorSize() const { return minimumSectorSize; }
    // The image's path, or "the NBD export E on HOST:PORT"; for a format image followed by its
    // format, subformat and virtual size: "disk.vhdx (VHDX dynamic, 8589934592 bytes)".
    const vesk::String& getDescription() const { return description; }
    // The format the source was opened as: raw, or the format of its image.
    EImageFormat getFormat() const { return format; }
    // The format image's own words ("VHDX", "qcow2"), "raw" for a raw source.
    vesk::String getFormatName() const;
    // What of its format the image is ("dynamic", "version 3, 64 KiB clusters"); "" for raw.
    vesk::String getSubformat() const;
    // The images below a format image, the whole chain, nearest first, by their full paths (for
    // an NBD export: none can be opened); empty for an image without parents and for raw.
    const std::vector<vesk::String>& getParents() const { return parents; }
    // The format image, null for a raw source.
    const vesk::P<CFormatImage>& getFormatImage() const { return formatImage; }
    // The source's bytes themselves; the disks have views of their own.
    const vesk::P<IDiskLayer>& getLayer() const { return sourceLayer; }

    // The partition table, read when first asked for, or the error that reading it ended with.
    const CPartitionTable& ensurePartitionTable() const;
    // The partition table read anew for a listing: every entry, those that a mount refuses the
    // table for with their faults (CPartitionTable::EFaults::list). Throws what reading a table
    // that cannot be listed at all ends with.
    CPartitionTable readPartitionListing() const;
    // Whether the source holds a partition table that could be read.
    bool hasPartitionTable() const;
    // The numbers of the partitions that a mount of every partition mounts: those that hold
    // data. Empty for a source without a partition table.
    std::vector<int> getDataPartitions() const;
    // Where the whole source (0) or a partition lies, as an overlay over that disk records it.
    // Throws as openDisk does for a partition that the source does not have.
    CBasePlace getBasePlace(int partition) const;

    // A disk of the source. Throws when the options do not fit the source: a partition it does
    // not have, or that does not lie on whole blocks of what the source takes; an overlay over a
    // source that other programs may write; a disk that would write bytes another disk of this
    // source writes or keeps copies of in its overlay.
    vesk::P<CDisk> openDisk(const CDiskOptions& options);

private:
    void openImage(const vesk::String& path, const CDiskSourceOptions& options);
    void openNbd(const vesk::String& text, const CDiskSourceOptions& options);
    // What the open NBD stream is: its size and write mode, and an image format on it.
    void adoptNbdStream(const CNbdUri& uri, const CDiskSourceOptions& options);
    EImageFormat detectNbdFormat(const CNbdOptions& options);
    // What a new disk stacks on: a view of the source, or of an image on an export.
    vesk::P<IDiskLayer> openDiskView();
    // The image file as a format image, when it is one (false: it is raw).
    bool openFormatFile(const vesk::String& path, const CDiskSourceOptions& options);
    // The source as the format image over it: its size, sector size, read-only state, description.
    void adoptFormatImage(const vesk::P<CFormatImage>& image, EImageFormat found, bool readOnlyAsked);
    // The check of openDisk against the disks open now, and the record of the new one.
    void ensureNoConflict(const CDisk& disk, bool copiesBase);
    void forget(const CDisk* disk);

    vesk::P<IDiskLayer> sourceLayer;
    vesk::P<CNbdStream> nbdStream;
    vesk::P<CFormatImage> formatImage;
    EImageFormat format = EImageFormat::raw;
    std::vector<vesk::String> parents;
    long long size = 0;
    bool readOnly = false;
    bool keepsWritersOut = false;
    vesk::String readOnlyNote;
    long long minimumSectorSize = 512;
    // The format image's logical sector size; 0 for a raw source.
    long long formatSectorSize = 0;
    vesk::String description;
    long long tableSectorSize = 0;
    mutable std::mutex tableMutex;
    mutable std::unique_ptr<CPartitionTable> table;
    mutable std::unique_ptr<vesk::CError> tableError;

    struct COpenDisk {
        const CDisk* disk;
        long long start;
        long long length;
        bool writes;       // writes the source's bytes
        bool copiesBase;   // keeps copies of them in an overlay
    };
    std::mutex disksMutex;
    std::vector<COpenDisk> openDisks;
};

}  // namespace klv
