/*
 * Builds a disk's stream pair from the bottom up, all in the constructor: top and topOut start as
 * the source, and each chosen layer wraps the current top and replaces both. The partition window
 * goes in before the overlay, so the overlay covers only the partition's bytes. A failed check
 * throws, so no half-built stack reaches a caller.
 */
#include "LayerStack.h"

#include "OverlayStream.h"
#include "TemporaryFileStream.h"
#include "WindowStream.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>
#include <vesk/WindowsFileStream.h>

#include <windows.h>

namespace klv {

namespace {

vesk::CError stackError(const vesk::String& message, const vesk::CError* cause = nullptr) {
    return vesk::CError(message, vesk::String(), -1, vesk::CProps().add(L"action", L"CLayerStack construct"), cause);
}

}  // namespace

CLayerStack::CLayerStack(const vesk::P<vesk::IInStream>& source, const vesk::P<vesk::IOutStream>& sourceOut,
                         const CLayerOptions& options)
    : top(source), topOut(options.readOnly ? nullptr : sourceOut) {
    if (!source) throw stackError(L"A layer stack needs a source.");
    if (options.temporaryOverlay && !options.overlayPath.isEmpty())
        throw stackError(L"An overlay is either temporary or in a file of its own, not both.");
    const bool withOverlay = options.temporaryOverlay || !options.overlayPath.isEmpty();
    // Below an overlay nothing is written.
    vesk::P<vesk::IOutStream> belowOut = withOverlay ? nullptr : topOut;

    if (options.partition != 0) {
        const CPartitionTable table(*source, options.sectorSize);
        if (table.getScheme() == CPartitionTable::EScheme::none)
            throw stackError(L"The source holds no partition table, so it has no partitions.");
        partition = table.getPartition(options.partition);
        hasPartition = true;
        tableSectorSize = table.getSectorSize();
        // Zero or less becomes 1, which keeps the remainders below from dividing by zero.
        const long long block = options.sourceBlockSize > 0 ? options.sourceBlockSize : 1;
        // A start at sector 63 of 512 bytes is 32256, which leaves 3584 over 4096, so it is
        // refused.
        if (partition.start % block != 0 || partition.length % block != 0)
            throw stackError(vesk::CStringFormat(L"Partition %d (%I64d bytes at %I64d) does not lie on whole blocks of "
                                                 L"the %I64d bytes that the source takes.")
                             << partition.number << partition.length << partition.start << block);
        vesk::P<CWindowStream> window = new CWindowStream(source, belowOut, partition.start, partition.length);
        top = window;
        // Null when the disk is read-only or an overlay will take the writes.
        topOut = belowOut ? window : nullptr;
    }
    if (!withOverlay) return;

    vesk::P<vesk::CWindowsFileStream> file;
    if (options.temporaryOverlay) {
        file = new CTemporaryFileStream();
    } else {
        try {
            file = new vesk::CWindowsFileStream(options.overlayPath, true, 0);
        } catch (const vesk::CError& error) {
            // Only a sharing violation is reworded, with the original kept as its cause; other
            // failures pass on unchanged.
            if (error.getCategory() == L"sys" && error.getCode() == ERROR_SHARING_VIOLATION)
                throw stackError(L"The overlay " + options.overlayPath + L" is in use by another disk.", &error);
            throw;
        }
    }
    overlayPath = file->getPath();
    vesk::P<COverlayStream> overlay = new COverlayStream(top, file, file);
    overlayNew = overlay->isFormatted();
    top = overlay;
    // Writable even when sourceOut was null, since writes land in the overlay's file; only
    // readOnly withholds it.
    topOut = options.readOnly ? nullptr : overlay;
}

CLayerStack::~CLayerStack() {}

}  // namespace klv
