#include "DiskSource.h"

#include "ImageResolver.h"
#include "formats/ImageDetector.h"
#include "layers/FileLayer.h"
#include "layers/LayerRequest.h"
#include "layers/Overlay.h"
#include "layers/TemporaryFileLayer.h"
#include "layers/WindowLayer.h"

#include <vesk/Log.h>
#include <vesk/StringFormat.h>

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

vesk::CError sourceError(const vesk::String& message, const vesk::CError* cause = nullptr) {
    return vesk::CError(message, vesk::String(), -1, vesk::CProps().add(L"action", L"CDiskSource openDisk"), cause);
}

bool overlaps(long long start, long long length, long long otherStart, long long otherLength) {
    return start < otherStart + otherLength && otherStart < start + length;
}

}  // namespace

CDiskSource::CDiskSource(const vesk::String& text, const CDiskSourceOptions& options)
    : readOnly(options.readOnly), keepsWritersOut(options.keepWritersOut) {
    tableSectorSize = options.tableSectorSize;
    if (CNbdUri::isNbdUri(text)) openNbd(text, options);
    else openImage(text, options);
}

CDiskSource::~CDiskSource() {}

void CDiskSource::openNbd(const vesk::String& text, const CDiskSourceOptions& options) {
    const CNbdUri uri = CNbdUri::parse(text);
    nbdStream = CNbdStream::open(uri, options.nbd);
    try {
        adoptNbdStream(uri, options);
    } catch (...) {
        // A read that the abort ended fails with 21 like any interrupted one; the open says why.
        if (!options.nbd.abort || !options.nbd.abort->isTriggered()) throw;
        vesk::throwSysError(ERROR_CANCELLED, vesk::CProps()
                                                 .add(L"func", L"NBD read")
                                                 .add(L"action", L"CDiskSource open")
                                                 .add(L"export", uri.getDescription()));
    }
}

void CDiskSource::adoptNbdStream(const CNbdUri& uri, const CDiskSourceOptions& options) {
    sourceLayer = nbdStream.get();
    const CNbdExport& found = nbdStream->getExport();
    size = static_cast<long long>(found.size);
    if (found.isReadOnly()) {
        if (!readOnly) readOnlyNote = L"the server exports it read-only";
        readOnly = true;
    }
    minimumSectorSize = std::max<long long>(minimumDiskSectorSize, found.blockSizes.minimum);
    description = L"the NBD export \"" + vesk::String(uri.getExportName().c_str()) + L"\" on " + uri.getServer();
    if (options.format == EImageFormat::raw) return;
    // An image on the server: its first and last sectors tell, read at the open.
    const EImageFormat shown =
        options.format == EImageFormat::automatic ? detectNbdFormat(options.nbd) : options.format;
    if (shown == EImageFormat::raw) return;
    CImageResolver resolver = CImageResolver::forNbdImage(description);
    adoptFormatImage(openFormatImage(nbdStream.get(), shown, resolver), shown, options.readOnly);
}

namespace {

// An export as detection reads it: each read within the time-out, so that a server too slow to
// show its first sectors holds up no mount.
class CNbdProbe : public vesk::CBase, public IDiskLayer {
public:
    CNbdProbe(CNbdStream& stream, int timeoutMs) : stream(stream), timeoutMs(timeoutMs) {}
    long long getSize() override { return stream.getSize(); }
    bool isWritable() override { return false; }
    void read(long long offset, void* data, size_t length) override { stream.readWithin(offset, data, length, timeoutMs); }
    void write(long long, const void*, size_t) override { ensureLayerWritable(false, L"CNbdProbe write"); }

private:
    CNbdStream& stream;
    const int timeoutMs;
};

}  // namespace

EImageFormat CDiskSource::detectNbdFormat(const CNbdOptions& options) {
    CNbdProbe probe(*nbdStream, options.timeoutMs);
    try {
        return detectImageFormat(probe);
    } catch (const vesk::CError& error) {
        // Ended by the abort: no disk is wanted any more, raw or not.
        if (options.abort && options.abort->isTriggered()) throw;
        if (error.getCategory() != L"sys") throw;
        // The disk is the export's bytes as they are, as it was before images were told apart.
        vesk::logWarning(L"Kalvimo: the first and last sectors of " + description + L" could not be read to tell "
                         L"its format (" + error.getMessage() + L"); taking it as a raw disk (--format names one).");
        return EImageFormat::raw;
    }
}

bool CDiskSource::openFormatFile(const vesk::String& path, const CDiskSourceOptions& options) {
    EImageFormat shown = options.format;
    if (shown == EImageFormat::automatic) {
        // Looked at with a plain reader first: a raw image is then opened as it always is, for
        // writing where it can be.
        const vesk::P<CFileLayer> probe = new CFileLayer(path, CFileLayer::EAccess::read);
        shown = detectImageFormat(*probe);
        if (shown == EImageFormat::raw) return false;
    }
    // The tables are read in pieces as they are needed and cached: nobody may write under them.
    vesk::P<CFileLayer> file;
    try {
        file = new CFileLayer(path, CFileLayer::EAccess::readKeepingWritersOut);
    } catch (const vesk::CError& error) {
        if (!isSysError(error, ERROR_SHARING_VIOLATION)) throw;
        throw vesk::CError(L"The image " + path + L" is open for writing elsewhere, and an image's tables must not "
                                                  L"change while it is read.",
                           vesk::String(), -1, vesk::CProps().add(L"action", L"CDiskSource open"), &error);
    }
    CImageResolver resolver(path);
    description = path;
    adoptFormatImage(openFormatImage(file.get(), shown, resolver), shown, options.readOnly);
    parents = resolver.getParentPaths();
    return true;
}

vesk::P<IDiskLayer> CDiskSource::openDiskView() {
    if (!nbdStream || !formatImage) return sourceLayer->openView();
    // An image on an export: each disk reads it through a view of the export of its own (its
    // tables parsed anew), so that ending one disk's requests leaves the other disks' alone.
    CImageResolver resolver = CImageResolver::forNbdImage(description);
    return openFormatImage(nbdStream->openView(), format, resolver).get();
}

void CDiskSource::adoptFormatImage(const vesk::P<CFormatImage>& image, EImageFormat found, bool readOnlyAsked) {
    formatImage = image;
    format = found;
    sourceLayer = image.get();
    size = image->getSize();
    formatSectorSize = image->getLogicalSectorSize();
    // A table of a 4096-byte-sector image counts in those sectors.
    if (tableSectorSize == 0 && formatSectorSize == largestSectorSize) tableSectorSize = formatSectorSize;
    if (!image->isWritable()) {
        if (!readOnlyAsked && readOnlyNote.isEmpty())
            readOnlyNote = L"a " + image->getFormatName() + L" image is only read (an overlay makes its disk writable)";
        readOnly = true;
    }
    // Its file is held so (the NBD export is written by no one through this source either).
    keepsWritersOut = true;
    const vesk::String subformat = image->getSubformat();
    description += (vesk::CStringFormat(L" (%s%s%s, %I64d bytes)")
                    << image->getFormatName() << (subformat.isEmpty() ? L"" : L" ") << subformat << size)
                       .toString();
}

vesk::String CDiskSource::getFormatName() const { return formatImage ? formatImage->getFormatName() : vesk::String(L"raw"); }

vesk::String CDiskSource::getSubformat() const { return formatImage ? formatImage->getSubformat() : vesk::String(); }

void CDiskSource::openImage(const vesk::String& path, const CDiskSourceOptions& options) {
    if (options.format != EImageFormat::raw && openFormatFile(path, options)) return;
    vesk::P<CFileLayer> image;
    if (!readOnly) {
        try {
            image = new CFileLayer(path, options.alone ? CFileLayer::EAccess::writeAlone : CFileLayer::EAccess::write);
        } catch (const vesk::CError& error) {
            if (!isSysError(error, ERROR_ACCESS_DENIED) && !isSysError(error, ERROR_WRITE_PROTECT)) throw;
            readOnlyNote = L"the image cannot be opened for writing (" + error.getMessage() +
                           (vesk::CStringFormat(L" (Win32 error %I64d))") << error.getCode()).toString();
            readOnly = true;
        }
    }
    if (!image) {
        const auto access = options.keepWritersOut ? CFileLayer::EAccess::readKeepingWritersOut : CFileLayer::EAccess::read;
        try {
            image = new CFileLayer(path, access);
        } catch (const vesk::CError& error) {
            if (!options.keepWritersOut || !isSysError(error, ERROR_SHARING_VIOLATION)) throw;
            throw vesk::CError(L"The image " + path + L" is open for writing elsewhere (a disk mounted writable over "
                                                      L"it?), and no program may write it under an overlay.",
                               vesk::String(), -1, vesk::CProps().add(L"action", L"CDiskSource open"), &error);
        }
    } else {
        // A writer lets other readers in only: nobody else writes under this one.
        keepsWritersOut = true;
    }
    sourceLayer = image.get();
    size = image->getSize();
    description = path;
}

// Read when first asked for, once: a source mounted as one disk never waits for its first
// sectors (an NBD server that is slow to give them), and a source whose table cannot be read is
// still a disk as a whole.
const CPartitionTable& CDiskSource::ensurePartitionTable() const {
    std::lock_guard<std::mutex> lock(tableMutex);
    if (!table && !tableError) {
        try {
            table = std::make_unique<CPartitionTable>(*sourceLayer, tableSectorSize);
        } catch (const vesk::CError& error) {
            tableError = std::make_unique<vesk::CError>(error);
        }
    }
    if (!table) throw *tableError;
    return *table;
}

CPartitionTable CDiskSource::readPartitionListing() const {
    return CPartitionTable(*sourceLayer, tableSectorSize, CPartitionTable::EFaults::list);
}

bool CDiskSource::hasPartitionTable() const {
    try {
        return ensurePartitionTable().getScheme() != CPartitionTable::EScheme::none;
    } catch (const vesk::CError&) {
        return false;
    }
}

std::vector<int> CDiskSource::getDataPartitions() const {
    std::vector<int> numbers;
    if (!hasPartitionTable()) return numbers;
    for (const CPartitionTable::CPartition& partition : table->getPartitions())
        if (partition.holdsData()) numbers.push_back(partition.number);
    return numbers;
}

vesk::P<CDiskSource::CDisk> CDiskSource::openDisk(const CDiskOptions& options) {
    return new CDisk(this, options);
}

CBasePlace CDiskSource::getBasePlace(int partitionNumber) const {
    CBasePlace place;
    place.sourceSize = size;
    // The whole source is known by its table's identity, which a copy of the image keeps.
    if (partitionNumber == 0) {
        if (hasPartitionTable()) place.sourceId = table->getDiskId();
        return place;
    }
    const CPartitionTable& found = ensurePartitionTable();
    if (found.getScheme() == CPartitionTable::EScheme::none)
        throw sourceError(L"The source holds no partition table, so it has no partitions.");
    const CPartitionTable::CPartition& partition = found.getPartition(partitionNumber);
    place.partition = partition.number;
    place.start = partition.start;
    place.sourceId = !partition.uniqueId.isEmpty() ? partition.uniqueId
                                                   : found.getDiskId() + (vesk::CStringFormat(L":%d") << partition.number).toString();
    return place;
}

// Bytes that one disk writes are no other disk's: not another writer's, not the base of an
// overlay (whose copies would no longer match it), not a reader's (whose file system would read
// what it never wrote).
void CDiskSource::ensureNoConflict(const CDisk& disk, bool copiesBase) {
    const bool writes = !copiesBase && !disk.isReadOnly();
    std::lock_guard<std::mutex> lock(disksMutex);
    for (const COpenDisk& other : openDisks)
        if ((writes || other.writes) && overlaps(disk.start, disk.length, other.start, other.length))
            throw sourceError(disk.description + L" shares bytes with " + other.disk->description +
                              L", which is mounted already" +
                              (writes && other.writes ? L": two disks would write the same bytes."
                                                      : L": one disk would write bytes that the other reads."));
    openDisks.push_back({&disk, disk.start, disk.length, writes, copiesBase});
}

void CDiskSource::forget(const CDisk* disk) {
    std::lock_guard<std::mutex> lock(disksMutex);
    openDisks.erase(std::remove_if(openDisks.begin(), openDisks.end(),
                                   [disk](const COpenDisk& open) { return open.disk == disk; }),
                    openDisks.end());
}

CDiskSource::CDisk::CDisk(const vesk::P<CDiskSource>& source, const CDiskOptions& options) : source(source) {
    if (options.temporaryOverlay && !options.overlayPath.isEmpty())
        throw sourceError(L"An overlay is either temporary or in a file of its own, not both.");
    const bool withOverlay = options.temporaryOverlay || !options.overlayPath.isEmpty();
    if (withOverlay && !source->keepsWritersOut && !source->isNbd())
        throw sourceError(L"An overlay keeps copies of the bytes of " + source->description +
                          L", which other programs may write: open the source keeping writers out.");

    description = source->description;
    start = 0;
    length = source->size;
    // Each disk stacks on a view of its own, so that ending its requests leaves the other disks'.
    vesk::P<IDiskLayer> top = source->openDiskView();
    // Below an overlay nothing is written.
    const bool writesBelow = !withOverlay && !options.readOnly && !source->readOnly;

    if (options.partition != 0) {
        const CPartitionTable& table = source->ensurePartitionTable();
        if (table.getScheme() == CPartitionTable::EScheme::none)
            throw sourceError(L"The source holds no partition table, so it has no partitions.");
        partition = table.getPartition(options.partition);
        hasPartition = true;
        const long long block = source->minimumSectorSize;
        if (partition.start % block != 0 || partition.length % block != 0)
            throw sourceError(vesk::CStringFormat(L"Partition %d (%I64d bytes at %I64d) does not lie on whole blocks of "
                                                  L"the %I64d bytes that the source takes.")
                              << partition.number << partition.length << partition.start << block);
        start = partition.start;
        length = partition.length;
        description += vesk::CStringFormat(L" partition %d") << partition.number;
        top = new CWindowLayer(top, partition.start, partition.length, writesBelow);
    }
    writable = withOverlay ? !options.readOnly : writesBelow;
    // Checked before an overlay file is made or formatted, which a refused disk must not leave.
    source->ensureNoConflict(*this, withOverlay);
    if (withOverlay) {
        try {
            // Read only for an overlay: a plain mount of the whole source never waits for its first
            // sectors.
            top = layOverlay(top, options, source->getBasePlace(options.partition));
        } catch (...) {
            // A constructor that throws runs no destructor.
            source->forget(this);
            throw;
        }
    }
    layer = top;
}

vesk::P<IDiskLayer> CDiskSource::CDisk::layOverlay(const vesk::P<IDiskLayer>& base, const CDiskOptions& options,
                                                   const CBasePlace& place) {
    vesk::P<CFileLayer> file;
    if (options.temporaryOverlay) {
        file = new CTemporaryFileLayer();
    } else {
        try {
            // Held for writing whatever the disk does, so that no one writes under a reader.
            file = new CFileLayer(options.overlayPath, CFileLayer::EAccess::write, 0);
        } catch (const vesk::CError& error) {
            if (isSysError(error, ERROR_SHARING_VIOLATION))
                throw sourceError(L"The overlay " + options.overlayPath + L" is in use by another disk or program.", &error);
            throw;
        }
    }
    overlayPath = file->getPath();
    vesk::P<COverlay> overlay = new COverlay(base, file.get(), place, !options.readOnly);
    overlayNew = overlay->isFormatted();
    return overlay.get();
}

CDiskSource::CDisk::~CDisk() { source->forget(this); }

long long CDiskSource::CDisk::chooseSectorSize(long long requested) const {
    const long long minimum = source->minimumSectorSize;
    const long long tableSectorSize = hasPartition ? source->ensurePartitionTable().getSectorSize()
                                                   : source->formatSectorSize;
    if (requested == 0) {
        if (tableSectorSize > minimum && tableSectorSize <= largestSectorSize && tableSectorSize % minimum == 0)
            return tableSectorSize;
        if (minimum > largestSectorSize)
            throw vesk::CError(vesk::CStringFormat(L"The minimum block size of %s is %I64d bytes, larger than the "
                                                   L"largest sector size a disk takes (%I64d).")
                                   << source->description << minimum << largestSectorSize,
                               L"arg", ERROR_INVALID_PARAMETER_CODE, vesk::CProps().add(L"action", L"CDiskSource"));
        return minimum;
    }
    if (requested < minimum || requested % minimum != 0)
        throw vesk::CError(vesk::CStringFormat(L"A sector size of %I64d bytes is smaller than the minimum block size of "
                                               L"%s, %I64d bytes.")
                               << requested << source->description << minimum,
                           L"arg", ERROR_INVALID_PARAMETER_CODE, vesk::CProps().add(L"action", L"CDiskSource"));
    return requested;
}

}  // namespace klv
