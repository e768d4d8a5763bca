#include "OverlayCommit.h"

#include "DiskSource.h"
#include "layers/FileLayer.h"
#include "layers/WindowLayer.h"
#include "nbd/NbdUri.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

namespace klv {

namespace {

const wchar_t* const action = L"COverlayCommit open";

vesk::CError commitError(const vesk::String& message, const vesk::CError* cause = nullptr) {
    return vesk::CError(message, vesk::String(), -1, vesk::CProps().add(L"action", action), cause);
}

bool isSharingViolation(const vesk::CError& error) {
    return error.getCategory() == L"sys" && error.getCode() == ERROR_SHARING_VIOLATION;
}

vesk::CError imageInUse(const vesk::String& image, const vesk::CError& cause) {
    return commitError(L"The image " + image + L" is in use by another disk or program, and an overlay is committed "
                                               L"into an image that nothing else has open.",
                       &cause);
}

// Whether any other handle of the image is open, readers' too: the image is held for writing
// afterwards, which lets readers in, and a read-only disk over the image would see its bytes change
// under it. The open with no sharing at all is refused while any other open lasts.
void ensureNothingElseHolds(const vesk::String& image) {
    try {
        vesk::CWindowsFileHandle(image, GENERIC_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    } catch (const vesk::CError& error) {
        if (isSharingViolation(error)) throw imageInUse(image, error);
        // Any other failure (no such file) is the open's to report, in its own words.
    }
}

}  // namespace

COverlayCommit::COverlayCommit(const vesk::String& image, const vesk::String& overlayPath,
                               const COverlayCommitOptions& options) {
    if (CNbdUri::isNbdUri(image))
        throw commitError(L"An overlay is committed into an image file only: nothing keeps the other clients of an NBD "
                          L"export from writing it meanwhile.");
    ensureNothingElseHolds(image);
    CDiskSourceOptions sourceOptions;
    sourceOptions.tableSectorSize = options.tableSectorSize;
    // Held alone for the commit: a disk that began reading the image now would see its bytes
    // change under it.
    sourceOptions.alone = true;
    try {
        source = new CDiskSource(image, sourceOptions);
    } catch (const vesk::CError& error) {
        if (isSharingViolation(error)) throw imageInUse(image, error);
        throw;
    }
    if (source->getFormatImage())
        throw commitError(L"The image " + image + L" is a " + source->getFormatName() +
                          L" image, which is only read: an overlay over it cannot be committed into it.");
    if (source->isReadOnly()) throw commitError(L"The image " + image + L" cannot be written: " + source->getReadOnlyNote() + L".");

    const CBasePlace place = source->getBasePlace(options.partition);
    vesk::P<IDiskLayer> base = source->getLayer();
    baseDescription = image;
    if (options.partition != 0) {
        const CPartitionTable::CPartition& partition = source->ensurePartitionTable().getPartition(options.partition);
        base = new CWindowLayer(base, partition.start, partition.length, true);
        baseDescription += vesk::CStringFormat(L" partition %d") << partition.number;
    }

    vesk::P<CFileLayer> file;
    try {
        file = new CFileLayer(overlayPath, CFileLayer::EAccess::write);
    } catch (const vesk::CError& error) {
        if (isSharingViolation(error))
            throw commitError(L"The overlay " + overlayPath + L" is in use by another disk or program.", &error);
        throw;
    }
    overlay = new COverlay(base, file.get(), place, true, COverlay::EUse::commit);
    blockCount = overlay->getHeldBlockCount();
    byteCount = overlay->getHeldByteCount();
    unfinished = overlay->isCommitUnfinished();
}

COverlayCommit::~COverlayCommit() {}

bool COverlayCommit::run(const COverlay::FCommitProgress& progress) { return overlay->commit(progress); }

}  // namespace klv
