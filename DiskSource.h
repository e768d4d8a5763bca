#pragma once

#include "KalvimoApi.h"
#include "NbdStream.h"
#include "layers/LayerStack.h"

#include <vesk/Base.h>
#include <vesk/Stream.h>
#include <vesk/String.h>

#include <memory>

namespace klv {

// How a CDiskSource opens its source.
struct CDiskSourceOptions {
    // Mount read-only even when the source could take writes.
    bool readOnly = false;
    // For an NBD source.
    CNbdOptions nbd;
    // The layers between the source and the disk: a partition, an overlay (CLayerStack). Its
    // readOnly is taken from the member above.
    CLayerOptions layers;
};

// A disk's source named by a text, opened as the host streams a CVirtualDiskController takes:
// an image file path, or an NBD URI "nbd://HOST[:PORT]/EXPORT" (CNbdUri; "nbds://" and
// "nbd+unix://" are refused with a message that says so).
//
// An image file is opened for writing unless readOnly is asked; one that cannot be opened for
// writing (access denied, write-protected) is opened read-only instead, and getReadOnlyNote
// says why. An NBD export is read-only when the server says so or readOnly is asked.
//
// With layers, the streams are those of a CLayerStack over the source: a partition of it, and
// an overlay, under which the source is only read and the disk is writable unless readOnly is
// asked. The size and the description are then the top layer's ("... partition 2").
//
// Failures throw: the file's "sys" error; for NBD, the "arg" error of a bad URI, a "sys" error
// with the Winsock number when the server cannot be reached, or a CError of category "nbd" when
// it refuses the export (its code the server's reason) or does not speak the protocol (-1).
class KALVIMO_API CDiskSource : public vesk::CBase {
public:
    CDiskSource(const vesk::String& text, const CDiskSourceOptions& options);
    ~CDiskSource() override;

    bool isNbd() const { return nbdStream != nullptr; }
    vesk::P<vesk::IInStream> getInStream() const { return inStream; }
    // Null for a read-only disk.
    vesk::P<vesk::IOutStream> getOutStream() const { return readOnly ? nullptr : outStream; }
    long long getSize() const { return size; }
    bool isReadOnly() const { return readOnly; }
    // Why a source that was to be writable is read-only ("" when it is not, or was asked to be).
    const vesk::String& getReadOnlyNote() const { return readOnlyNote; }
    // The smallest sector size the source takes: 512, or an NBD export's minimum block size
    // when that is larger.
    long long getMinimumSectorSize() const { return minimumSectorSize; }
    // The sector size for a disk of this source: requested, or with 0 the sector size of the
    // partition table of a partition (where the source takes it), else the smallest the source
    // takes. Throws the "arg" error 87 when the source cannot take it.
    long long chooseSectorSize(long long requested) const;
    // The image's path, or "the NBD export E on HOST:PORT".
    const vesk::String& getDescription() const { return description; }

private:
    // The source itself, before any layer.
    void openSource(const vesk::String& text, const CDiskSourceOptions& options);

    vesk::P<vesk::IInStream> inStream;
    vesk::P<vesk::IOutStream> outStream;
    vesk::P<CNbdStream> nbdStream;
    long long size = 0;
    bool readOnly = false;
    vesk::String readOnlyNote;
    long long minimumSectorSize = 512;
    long long tableSectorSize = 0;
    vesk::String description;
    // The layers' own objects (a temporary overlay lives as long as the streams do).
    std::unique_ptr<CLayerStack> layers;
};

}  // namespace klv
