#include "DiskSource.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>
#include <vesk/WindowsFileStream.h>

#include <windows.h>

#include <algorithm>

namespace klv {

namespace {

constexpr long long ERROR_INVALID_PARAMETER_CODE = 87;
constexpr long long minimumDiskSectorSize = 512;
constexpr long long largestSectorSize = 4096;

bool isSysError(const vesk::CError& error, long long code) {
    return error.getCategory() == L"sys" && error.getCode() == code;
}

}  // namespace

CDiskSource::CDiskSource(const vesk::String& text, const CDiskSourceOptions& options) : readOnly(options.readOnly) {
    const CLayerOptions& layered = options.layers;
    const bool withOverlay = layered.temporaryOverlay || !layered.overlayPath.isEmpty();
    if (withOverlay) readOnly = true;
    openSource(text, options);
    if (layered.partition == 0 && !withOverlay) return;

    CLayerOptions stacked = layered;
    stacked.readOnly = options.readOnly || (readOnly && !withOverlay);
    stacked.sourceBlockSize = minimumSectorSize;
    layers = std::make_unique<CLayerStack>(inStream, getOutStream(), stacked);
    inStream = layers->getInStream();
    outStream = layers->getOutStream();
    readOnly = !outStream;
    if (withOverlay) readOnlyNote = vesk::String();
    size = inStream->getSize();
    if (layers->getPartition())
        description += vesk::CStringFormat(L" partition %d") << layers->getPartition()->number;
    // A partition's file system counts in the sectors of its table (an NTFS volume records its
    // sector size and is not mounted on a disk of another).
    tableSectorSize = layers->getTableSectorSize();
}

void CDiskSource::openSource(const vesk::String& text, const CDiskSourceOptions& options) {
    if (CNbdUri::isNbdUri(text)) {
        const CNbdUri uri = CNbdUri::parse(text);
        nbdStream = CNbdStream::open(uri, options.nbd);
        const CNbdExport& found = nbdStream->getExport();
        inStream = nbdStream.get();
        outStream = nbdStream.get();
        size = static_cast<long long>(found.size);
        if (found.isReadOnly()) {
            if (!readOnly) readOnlyNote = L"the server exports it read-only";
            readOnly = true;
        }
        minimumSectorSize = std::max<long long>(minimumDiskSectorSize, found.blockSizes.minimum);
        description = L"the NBD export \"" + vesk::String(uri.getExportName().c_str()) + L"\" on " + uri.getServer();
        return;
    }

    vesk::P<vesk::CWindowsFileStream> image;
    if (!readOnly) {
        try {
            image = new vesk::CWindowsFileStream(text, true);
        } catch (const vesk::CError& error) {
            if (!isSysError(error, ERROR_ACCESS_DENIED) && !isSysError(error, ERROR_WRITE_PROTECT)) throw;
            readOnlyNote = L"the image cannot be opened for writing (" + error.getMessage() +
                           (vesk::CStringFormat(L" (Win32 error %I64d))") << error.getCode()).toString();
            readOnly = true;
        }
    }
    if (!image) image = new vesk::CWindowsFileStream(text, false);
    size = image->getSize();
    inStream = image.get();
    outStream = image.get();
    description = text;
}

CDiskSource::~CDiskSource() {}

long long CDiskSource::chooseSectorSize(long long requested) const {
    if (requested == 0) {
        if (tableSectorSize > minimumSectorSize && tableSectorSize <= largestSectorSize &&
            tableSectorSize % minimumSectorSize == 0)
            return tableSectorSize;
        if (minimumSectorSize > largestSectorSize)
            throw vesk::CError(vesk::CStringFormat(L"The minimum block size of %s is %I64d bytes, larger than the "
                                                   L"largest sector size a disk takes (%I64d).")
                                   << description << minimumSectorSize << largestSectorSize,
                               L"arg", ERROR_INVALID_PARAMETER_CODE, vesk::CProps().add(L"action", L"CDiskSource"));
        return minimumSectorSize;
    }
    if (requested < minimumSectorSize || requested % minimumSectorSize != 0)
        throw vesk::CError(vesk::CStringFormat(L"A sector size of %I64d bytes is smaller than the minimum block size of "
                                               L"%s, %I64d bytes.")
                               << requested << description << minimumSectorSize,
                           L"arg", ERROR_INVALID_PARAMETER_CODE, vesk::CProps().add(L"action", L"CDiskSource"));
    return requested;
}

}  // namespace klv
