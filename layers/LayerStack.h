#pragma once

#include "KalvimoApi.h"
#include "PartitionTable.h"

#include <vesk/Stream.h>
#include <vesk/String.h>

namespace klv {

// What goes between a source and its disk.
struct CLayerOptions {
    int partition = 0;              // the partition of that number (1, 2, …); 0: the whole source
    vesk::String overlayPath;       // a copy-on-write overlay in this file, made when missing
    bool temporaryOverlay = false;  // a copy-on-write overlay in a temporary file, deleted with the disk
    bool readOnly = false;          // the disk is read-only, over an overlay too
    long long sectorSize = 0;       // the partition table's sector size; 0 finds out
    // The smallest block the source takes (an NBD export's minimum block); a partition not on
    // whole blocks of it, such as one at sector 63 of an export that takes 4096, is refused,
    // as every request of its disk would be.
    long long sourceBlockSize = 1;
};

// The layers between a source and its disk, built from options the way the tool and the C
// interface take them: the source, then a window on one of its partitions, then an overlay.
// The top layer is the host stream pair that the controller mounts.
//
// With an overlay the source is only ever read, whatever the caller opened it for. The overlay
// file is held for writing, shared with readers only, so a second disk over the same overlay is
// refused (also with --read-only, so that no one writes under a reader). A temporary overlay goes
// when the last reference to it goes, that is once the disk that uses it is unmounted.
class KALVIMO_API CLayerStack {
public:
    // sourceOut null: the source is read-only, and so is the disk unless an overlay takes the writes.
    CLayerStack(const vesk::P<vesk::IInStream>& source, const vesk::P<vesk::IOutStream>& sourceOut,
                const CLayerOptions& options);
    ~CLayerStack();

    const vesk::P<vesk::IInStream>& getInStream() const { return top; }
    // Null for a read-only disk.
    const vesk::P<vesk::IOutStream>& getOutStream() const { return topOut; }
    // The partition the disk shows; null for the whole source.
    const CPartitionTable::CPartition* getPartition() const { return hasPartition ? &partition : nullptr; }
    // The sector size of the partition table that the partition comes from; 0 for the whole source.
    long long getTableSectorSize() const { return tableSectorSize; }
    bool hasOverlay() const { return !overlayPath.isEmpty(); }
    // The overlay's file, the temporary one's too; empty without an overlay.
    const vesk::String& getOverlayPath() const { return overlayPath; }
    // Whether the overlay was made now rather than opened with the writes of earlier mounts.
    bool isOverlayNew() const { return overlayNew; }

private:
    vesk::P<vesk::IInStream> top;
    vesk::P<vesk::IOutStream> topOut;
    CPartitionTable::CPartition partition;
    bool hasPartition = false;
    long long tableSectorSize = 0;
    vesk::String overlayPath;
    bool overlayNew = false;
};

}  // namespace klv
