#include "VmdkImage.h"

#include "LayerRequest.h"
#include "VmdkDescriptor.h"
#include "VmdkSparseExtent.h"

#include <algorithm>
#include <cstring>

namespace klv {

namespace {

constexpr long long sectorBytes = 512;

[[noreturn]] void refuse(const wchar_t* why) { refuseImage(L"VMDK", why); }

}  // namespace

CVmdkImage::CVmdkImage(const vesk::P<IDiskLayer>& file, IImageResolver& resolver) : CFormatImage(L"VMDK", file), file(file) {
    const long long size = file->getSize();
    unsigned char start[sectorBytes] = {};
    const size_t startLength = static_cast<size_t>(std::min<long long>(size, sectorBytes));
    file->read(0, start, startLength);
    if (CVmdkSparseExtent::isSparse(start, startLength)) {
        auto sparse = std::make_unique<CVmdkSparseExtent>(file, cache, 0);
        const long long capacity = sparse->getCapacity();
        const std::string descriptorText = sparse->getEmbeddedDescriptor();
        if (descriptorText.find_first_not_of('\0') == std::string::npos) {
            // A sparse extent without a descriptor of its own is a disk of its capacity alone.
            subformat = sparse->isCompressed() ? L"streamOptimized" : L"monolithicSparse";
        } else {
            const CVmdkDescriptor descriptor(descriptorText);
            const auto& described = descriptor.getExtents();
            if (described.size() != 1 || described[0].kind != CVmdkDescriptor::EExtentKind::sparse)
                refuse(L"its descriptor names extents other than the sparse file itself.");
            if (described[0].sectors * sectorBytes != capacity)
                refuse(L"its descriptor's extent is not the size of the sparse file's capacity.");
            subformat = vesk::String(descriptor.getCreateType().c_str());
            contentId = descriptor.getContentId();
            parentContentId = descriptor.getParentContentId();
            if (parentContentId != CVmdkDescriptor::noParent) openParent(descriptor.getParentFileNameHint(), resolver);
        }
        extents.push_back({EKind::sparse, 0, capacity, file, 0, std::move(sparse)});
        virtualSize = capacity;
        return;
    }
    if (!CVmdkDescriptor::isDescriptor(start, startLength)) refuse(L"it is neither a sparse extent nor a descriptor.");
    if (size > static_cast<long long>(CVmdkDescriptor::maxLength)) refuse(L"its descriptor is longer than a descriptor can be.");
    std::string text(static_cast<size_t>(size), '\0');
    file->read(0, &text[0], text.size());
    openDescribed(text, resolver);
}

CVmdkImage::~CVmdkImage() {}

void CVmdkImage::openDescribed(const std::string& text, IImageResolver& resolver) {
    const CVmdkDescriptor descriptor(text);
    subformat = vesk::String(descriptor.getCreateType().c_str());
    contentId = descriptor.getContentId();
    parentContentId = descriptor.getParentContentId();
    long long start = 0;
    uint32_t index = 0;
    for (const auto& described : descriptor.getExtents()) {
        CExtent extent{EKind::zero, start, described.sectors * sectorBytes, nullptr, 0, nullptr};
        if (described.kind == CVmdkDescriptor::EExtentKind::flat) {
            extent.kind = EKind::flat;
            extent.file = resolver.openRelatedFile(vesk::String(described.fileName.c_str()));
            extent.fileOffset = described.fileSector * sectorBytes;
            if (extent.file->getSize() - extent.fileOffset < extent.length)
                refuse(L"a flat extent's file is shorter than its descriptor says.");
        } else if (described.kind == CVmdkDescriptor::EExtentKind::sparse) {
            extent.kind = EKind::sparse;
            extent.file = resolver.openRelatedFile(vesk::String(described.fileName.c_str()));
            extent.sparse = std::make_unique<CVmdkSparseExtent>(extent.file, cache, index);
            if (extent.sparse->getCapacity() < extent.length)
                refuse(L"a sparse extent holds fewer sectors than its descriptor says.");
        }
        ++index;
        start += extent.length;
        if (extent.length > 0) extents.push_back(std::move(extent));
    }
    virtualSize = start;
    if (parentContentId != CVmdkDescriptor::noParent) openParent(descriptor.getParentFileNameHint(), resolver);
}

void CVmdkImage::openParent(const std::string& hint, IImageResolver& resolver) {
    if (hint.empty()) refuse(L"it has a parent (parentCID) but does not name it (parentFileNameHint).");
    parent = resolver.openParentImage(vesk::String(hint.c_str()), EImageFormat::vmdk);
    const auto* parentImage = dynamic_cast<const CVmdkImage*>(parent.get());
    if (!parentImage) refuse(L"its parent is not a VMDK disk.");
    if (parentImage->getContentId() != parentContentId)
        refuse(L"its parent has changed since it was made (the parent's CID is not the child's parentCID).");
    parentSize = parent->getSize();
    parents.push_back(vesk::String(hint.c_str()));
    const auto& further = parentImage->getParents();
    parents.insert(parents.end(), further.begin(), further.end());
}

void CVmdkImage::readParent(long long offset, unsigned char* data, size_t length) {
    readFromParent(parent.get(), parentSize, offset, data, length);
}

void CVmdkImage::read(long long offset, void* buffer, size_t length) {
    ensureWithinLayer(offset, length, virtualSize, L"CVmdkImage read");
    // A disk of no sectors has no extent to look up.
    if (length == 0) return;
    auto* data = static_cast<unsigned char*>(buffer);
    // The extent that holds offset: the last one that starts at or before it.
    auto extent = std::upper_bound(extents.begin(), extents.end(), offset,
                                   [](long long at, const CExtent& one) { return at < one.start; }) - 1;
    for (; length > 0; ++extent) {
        const long long within = offset - extent->start;
        const size_t part = static_cast<size_t>(std::min<long long>(static_cast<long long>(length), extent->length - within));
        switch (extent->kind) {
            case EKind::zero:
                std::memset(data, 0, part);
                break;
            case EKind::flat:
                extent->file->read(extent->fileOffset + within, data, part);
                break;
            case EKind::sparse: {
                const long long start = extent->start;
                extent->sparse->read(within, data, part, [this, start](long long at, unsigned char* into, size_t count) {
                    readParent(start + at, into, count);
                });
                break;
            }
        }
        offset += static_cast<long long>(part);
        data += part;
        length -= part;
    }
}

void CVmdkImage::interrupt() {
    file->interrupt();
    for (auto& extent : extents)
        if (extent.file && extent.file.get() != file.get()) extent.file->interrupt();
    if (parent) parent->interrupt();
}

}  // namespace klv
