#pragma once

#include "DiskLayer.h"
#include "KalvimoApi.h"
#include "formats/ImageFormat.h"

#include <vesk/String.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace klv {

// The files that an image file names (a VMDK's extents, a parent), found and opened for it.
//
// A path the image records is resolved relative to the image's own folder; an absolute one
// ("C:\images\base.vhdx", "\images\base.vhdx" on the image's drive) is taken as it is. The image
// is input, not trust: a path that names anything but a regular file on a disk is refused
// before anything is opened (a device "\\.\X", an NT path "\??\", "\Device\…", a pipe, a URI,
// an alternate data stream "file:stream", a reserved name such as NUL or COM1, a path relative to
// another drive's current folder, a share on another server than the image's own), and the
// opened file is checked to be a file on a disk (GetFileType). Files are opened read-only,
// keeping writers out, for as long as their layers live.
//
// Parents are opened as format images in their turn (a raw parent as its file), each with a
// resolver of its own folder; a chain deeper than maxChainDepth is refused, and so is one that
// comes back to a file already in it (the same volume and file index, whatever path named it).
//
// Of an image on an NBD server every named file is refused: its parents and extents would be
// on this machine's disks, which the server's image has no business naming.
class KALVIMO_API CImageResolver : public IImageResolver {
public:
    static constexpr int maxChainDepth = 32;

    // For the image file at imagePath, which its owner holds open.
    explicit CImageResolver(const vesk::String& imagePath);
    // For an image on an NBD export, described so ("the NBD export "x" on host:port").
    static CImageResolver forNbdImage(const vesk::String& sourceDescription);

    vesk::P<IDiskLayer> openRelatedFile(const vesk::String& recordedPath) override;
    vesk::P<IDiskLayer> openParentImage(const vesk::String& recordedPath, EImageFormat format) override;

    // The parents opened so far, the whole chain, nearest first, by their full paths.
    std::vector<vesk::String> getParentPaths() const { return chain->parentPaths; }

    // The full path that recordedPath names for an image in imageFolder (a full path ending in
    // "\"), or throws a CError of category "image" that says why the path is refused.
    static vesk::String resolvePath(const vesk::String& imageFolder, const vesk::String& recordedPath);

private:
    struct CFileIdentity {
        uint32_t volume;
        uint64_t index;
        bool operator==(const CFileIdentity& other) const { return volume == other.volume && index == other.index; }
    };
    struct CChain {
        std::vector<CFileIdentity> files;
        std::vector<vesk::String> parentPaths;
    };

    CImageResolver(const vesk::String& imagePath, const std::shared_ptr<CChain>& chain, int depth);
    // The regular file at a resolved path, opened read-only keeping writers out, and its identity.
    vesk::P<IDiskLayer> openFile(const vesk::String& path, CFileIdentity& identity) const;
    void ensureFilesAllowed(const vesk::String& recordedPath) const;

    vesk::String imagePath;
    vesk::String folder;
    // Empty for an image whose files are all refused: the source it lies on.
    vesk::String refusingSource;
    std::shared_ptr<CChain> chain;
    int depth = 0;
};

}  // namespace klv
