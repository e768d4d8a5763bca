#pragma once

#include "DiskLayer.h"
#include "KalvimoApi.h"
#include "layers/Overlay.h"

#include <vesk/Base.h>
#include <vesk/String.h>

namespace klv {

class CDiskSource;

// How a COverlayCommit finds the overlay's base in its image.
struct COverlayCommitOptions {
    // The partition the overlay was made over (1, 2, …); 0: the whole image.
    int partition = 0;
    // The partition table's sector size, 512 or 4096; 0 finds out.
    long long tableSectorSize = 0;
};

// An overlay file opened to be written into the image (or partition of it) that it was made over:
// the base is named by its caller, as for a mount, never by anything the overlay records, and the
// overlay's own checks (the base's size, fingerprint and place) confirm it, as at a mount.
//
// The image must be a raw image file (an image of a format, VHDX and the others, is only read; an
// NBD export cannot be kept from its other clients meanwhile) that this process can write, and
// that nothing else has open: a mounted disk holds its image and its overlay so that the commit
// is refused while it is mounted. The image is then held for writing without letting other
// writers in, and so is the overlay, for as long as this object lives.
//
// run() writes the overlay's blocks into the base and flushes the base; a run that was cut short
// (stopped by its progress callback, its process killed, a failure) is finished by a later one,
// with the same result: COverlay::commit says how.
//
// Failures throw: the image's or overlay's "sys" error (2 for a missing file), or a CError that
// says in one sentence why the commit is refused.
class KALVIMO_API COverlayCommit : public vesk::CBase {
public:
    COverlayCommit(const vesk::String& image, const vesk::String& overlayPath, const COverlayCommitOptions& options);
    ~COverlayCommit() override;

    // The base: the image's path, with " partition N" for a partition.
    const vesk::String& getBaseDescription() const { return baseDescription; }
    // The blocks of 64 KiB that the overlay holds, and their bytes within the base.
    long long getBlockCount() const { return blockCount; }
    long long getByteCount() const { return byteCount; }
    // Whether an earlier commit of the overlay began and did not finish: the image holds part of
    // the overlay's writes now.
    bool isUnfinished() const { return unfinished; }

    // Writes every block into the base, then flushes the base: true once done, false when progress
    // (may be empty) asked to stop. Throws the base's or the overlay's failure.
    bool run(const COverlay::FCommitProgress& progress);

private:
    vesk::P<CDiskSource> source;
    vesk::P<COverlay> overlay;
    vesk::String baseDescription;
    long long blockCount = 0;
    long long byteCount = 0;
    bool unfinished = false;
};

}  // namespace klv
