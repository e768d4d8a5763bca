#include "Overlay.h"

#include "LayerRequest.h"

#include "Crc32.h"
#include "LittleEndian.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <algorithm>
#include <cstring>

namespace klv {

namespace {

const unsigned char overlayMagic[8] = {'K', 'L', 'V', 'O', 'V', 'L', 'Y', '1'};
// Version 1 (earlier releases) knows its base by size and fingerprint; version 2 also records
// the base's place. Both keep the fields of version 1 where version 1 has them, with its CRC-32
// of bytes 0-59 at 60, so that a release that reads only version 1 tells a version-2 overlay
// by its version rather than taking it for a damaged one.
constexpr uint32_t placeVersion = 2;
constexpr uint32_t firstVersion = 1;
// Version 2 with a commit begun: earlier releases refuse it for its version.
constexpr uint32_t commitVersion = 3;
constexpr size_t firstHeaderUsed = 64;   // version 1's fields; its CRC-32 covers them, the rest is zeros
constexpr size_t placeHeaderUsed = 256;  // version 2's; its second CRC-32 covers all of them
// Version 2's fields beyond version 1's.
constexpr size_t partitionAt = 48;
constexpr size_t sourceIdLengthAt = 52;
constexpr size_t startAt = 64;
constexpr size_t sourceSizeAt = 72;
constexpr size_t sourceIdAt = 80;
constexpr size_t maxSourceIdUnits = 64;  // UTF-16 units, up to byte 208
// Version 3's fields beyond version 2's.
constexpr size_t committedFirstAt = 208;
constexpr size_t committedLastAt = 212;
constexpr size_t commitStageAt = 216;
// A commit writes the base in pieces of this many blocks at most (1 MiB).
constexpr uint32_t commitPieceBlocks = 16;
constexpr size_t mapChunkBytes = 1 << 20;
constexpr unsigned long long maxBlocks = 0xFFFFFFFEu;  // map entries are slot + 1 in 32 bits

vesk::CError overlayError(const vesk::String& message, const wchar_t* action) {
    return vesk::CError(message, vesk::String(), -1, vesk::CProps().add(L"action", action));
}

// An overlay made over another base, marked so that a caller can tell it from a damaged one.
vesk::CError anotherBaseError(const vesk::String& message, const wchar_t* action) {
    return vesk::CError(message, vesk::String(), -1, vesk::CProps().add(L"action", action).add(L"overlay", L"another base"));
}

// The source's identity as the header keeps it: UTF-16, whatever wchar_t is here.
std::vector<uint16_t> utf16Of(const vesk::String& text) {
    std::vector<uint16_t> units;
    for (wchar_t ch : text.toStdWString()) {
        const unsigned long code = static_cast<unsigned long>(ch);
        if (code >= 0x10000 && code <= 0x10FFFF) {
            units.push_back(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(code));
        }
    }
    return units;
}

vesk::String textOf(const std::vector<uint16_t>& units) {
    std::wstring text;
    for (size_t i = 0; i < units.size(); ++i) {
        unsigned long code = units[i];
        if (sizeof(wchar_t) == 4 && code >= 0xD800 && code < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
        text += static_cast<wchar_t>(code);
    }
    return vesk::String(text);
}

// "partition 2 (1048576 bytes at 1048576) of a source of 8388608 bytes identified as "…""
vesk::String describePlace(const CBasePlace& place, long long baseSize) {
    vesk::String text;
    if (place.partition != 0)
        text = vesk::CStringFormat(L"partition %d (%I64d bytes at %I64d) of a source of %I64d bytes")
               << place.partition << baseSize << place.start << place.sourceSize;
    else if (place.start == 0 && baseSize == place.sourceSize)
        text = vesk::CStringFormat(L"the whole of a source of %I64d bytes") << place.sourceSize;
    else
        text = vesk::CStringFormat(L"%I64d bytes at %I64d of a source of %I64d bytes")
               << baseSize << place.start << place.sourceSize;
    if (!place.sourceId.isEmpty()) text += L" identified as \"" + place.sourceId + L"\"";
    return text;
}

}  // namespace

COverlay::COverlay(const vesk::P<IDiskLayer>& base, const vesk::P<IDiskLayer>& overlayFile, const CBasePlace& place,
                   bool writable, EUse use)
    : base(base), file(overlayFile), place(place), use(use),
      writable(writable && overlayFile && overlayFile->isWritable()), baseSize(0),
      blockCount(0), dataOffset(0), formatted(false), version(0), slotCount(0), heldBlocks(0), blockBuffer(blockSize) {
    if (!base || !file) throw overlayError(L"An overlay needs a base and an overlay file.", L"COverlay open");
    baseSize = base->getSize();
    if (baseSize <= 0) throw overlayError(L"An overlay needs a base of at least one byte.", L"COverlay open");
    const unsigned long long blocks = (static_cast<unsigned long long>(baseSize) + blockSize - 1) / blockSize;
    if (blocks > maxBlocks)
        throw overlayError(vesk::CStringFormat(L"A base of %I64d bytes is larger than an overlay can map.") << baseSize,
                           L"COverlay open");
    blockCount = static_cast<uint32_t>(blocks);
    const unsigned long long mapEnd = headerSize + blocks * 4;
    dataOffset = static_cast<long long>((mapEnd + blockSize - 1) / blockSize * blockSize);
    map.assign(blockCount, 0);

    if (file->getSize() == 0) {
        if (use == EUse::commit)
            throw overlayError(L"The overlay file is empty: it holds no writes to commit.", L"COverlay open");
        if (!this->writable)
            throw overlayError(L"A read-only overlay cannot be made: the overlay file is empty.", L"COverlay format");
        format();
    } else {
        open();
    }
}

COverlay::~COverlay() {}

void COverlay::readFingerprint(uint32_t& first, uint32_t& last) {
    const unsigned length = static_cast<unsigned>(std::min<long long>(baseSize, blockSize));
    base->read(0, blockBuffer.data(), length);
    first = CCrc32::of(blockBuffer.data(), length);
    base->read(baseSize - length, blockBuffer.data(), length);
    last = CCrc32::of(blockBuffer.data(), length);
}

void COverlay::readShownFingerprint(uint32_t& first, uint32_t& last) {
    const unsigned length = static_cast<unsigned>(std::min<long long>(baseSize, blockSize));
    readShown(0, blockBuffer.data(), length);
    first = CCrc32::of(blockBuffer.data(), length);
    readShown(baseSize - length, blockBuffer.data(), length);
    last = CCrc32::of(blockBuffer.data(), length);
}

// The blocks whose bytes lie within the base's first or last 64 KiB.
bool COverlay::touchesFingerprint(uint32_t block) const {
    const long long length = std::min<long long>(baseSize, blockSize);
    const long long start = static_cast<long long>(block) * blockSize;
    return start < length || start + blockSize > baseSize - length;
}

// The map's zeros first, the header last and flushed: until the header is there the file is
// no overlay, so formatting that was cut short is refused later rather than taken for an empty map.
void COverlay::format() {
    const size_t sourceIdUnits = utf16Of(place.sourceId).size();
    if (sourceIdUnits > maxSourceIdUnits)
        throw overlayError(vesk::CStringFormat(L"The base's source is identified by %u characters, more than the %u "
                                               L"an overlay records.")
                               << static_cast<unsigned>(sourceIdUnits) << static_cast<unsigned>(maxSourceIdUnits),
                           L"COverlay format");
    readFingerprint(fingerprintFirst, fingerprintLast);
    std::vector<unsigned char> zeros(static_cast<size_t>(std::min<long long>(dataOffset - headerSize, mapChunkBytes)));
    for (long long at = headerSize; at < dataOffset;) {
        const size_t chunk = static_cast<size_t>(std::min<long long>(dataOffset - at, mapChunkBytes));
        file->write(at, zeros.data(), chunk);
        at += static_cast<long long>(chunk);
    }
    version = static_cast<int>(placeVersion);
    writeHeader();
    formatted = true;
}

void COverlay::writeHeader() {
    const std::vector<uint16_t> sourceId = utf16Of(place.sourceId);
    if (sourceId.size() > maxSourceIdUnits)
        throw overlayError(vesk::CStringFormat(L"The base's source is identified by %u characters, more than the %u "
                                               L"an overlay records.")
                               << static_cast<unsigned>(sourceId.size()) << static_cast<unsigned>(maxSourceIdUnits),
                           L"COverlay write header");
    std::vector<unsigned char> header(headerSize);
    std::memcpy(header.data(), overlayMagic, sizeof overlayMagic);
    putLittleEndian(&header[8], static_cast<unsigned long long>(version), 4);
    putLittleEndian(&header[12], blockSize, 4);
    putLittleEndian(&header[16], static_cast<unsigned long long>(baseSize), 8);
    putLittleEndian(&header[24], fingerprintFirst, 4);
    putLittleEndian(&header[28], fingerprintLast, 4);
    putLittleEndian(&header[32], blockCount, 8);
    putLittleEndian(&header[40], static_cast<unsigned long long>(dataOffset), 8);
    putLittleEndian(&header[partitionAt], static_cast<uint32_t>(place.partition), 4);
    putLittleEndian(&header[sourceIdLengthAt], sourceId.size(), 4);
    putLittleEndian(&header[firstHeaderUsed - 4], CCrc32::of(header.data(), firstHeaderUsed - 4), 4);
    putLittleEndian(&header[startAt], static_cast<unsigned long long>(place.start), 8);
    putLittleEndian(&header[sourceSizeAt], static_cast<unsigned long long>(place.sourceSize), 8);
    for (size_t i = 0; i < sourceId.size(); ++i) putLittleEndian(&header[sourceIdAt + 2 * i], sourceId[i], 2);
    if (version == static_cast<int>(commitVersion)) {
        putLittleEndian(&header[committedFirstAt], committedFirst, 4);
        putLittleEndian(&header[committedLastAt], committedLast, 4);
        putLittleEndian(&header[commitStageAt], commitStage, 4);
    }
    putLittleEndian(&header[placeHeaderUsed - 4], CCrc32::of(header.data(), placeHeaderUsed - 4), 4);
    file->write(0, header.data(), header.size());
    file->flush(-1);
}

void COverlay::open() {
    const wchar_t* action = L"COverlay open";
    const long long overlaySize = file->getSize();
    if (overlaySize < headerSize)
        throw overlayError(vesk::CStringFormat(L"The overlay is cut short: it ends at byte %I64d, inside its header.")
                               << overlaySize,
                           action);
    std::vector<unsigned char> header(headerSize);
    file->read(0, header.data(), header.size());
    if (std::memcmp(header.data(), overlayMagic, sizeof overlayMagic) != 0)
        throw overlayError(L"The file is not a kalvimo overlay.", action);
    const unsigned long long recordedVersion = getLittleEndian(&header[8], 4);
    if (getLittleEndian(&header[firstHeaderUsed - 4], 4) != CCrc32::of(header.data(), firstHeaderUsed - 4) ||
        ((recordedVersion == placeVersion || recordedVersion == commitVersion) &&
         getLittleEndian(&header[placeHeaderUsed - 4], 4) != CCrc32::of(header.data(), placeHeaderUsed - 4)))
        throw overlayError(L"The overlay's header is damaged: its CRC-32 does not match.", action);
    if ((recordedVersion != firstVersion && recordedVersion != placeVersion && recordedVersion != commitVersion) ||
        getLittleEndian(&header[12], 4) != blockSize)
        throw overlayError(vesk::CStringFormat(L"The overlay has version %I64u and blocks of %I64u bytes; this "
                                               L"library reads versions %u to %u with blocks of %u bytes.")
                               << recordedVersion << getLittleEndian(&header[12], 4) << firstVersion << commitVersion
                               << blockSize,
                           action);
    version = static_cast<int>(recordedVersion);
    fingerprintFirst = static_cast<uint32_t>(getLittleEndian(&header[24], 4));
    fingerprintLast = static_cast<uint32_t>(getLittleEndian(&header[28], 4));
    if (recordedVersion == commitVersion) {
        if (use != EUse::commit)
            throw overlayError(L"A commit of the overlay into its base began and did not finish, so the base holds part "
                               L"of the overlay's writes: commit the overlay again to finish it before a disk uses it.",
                               action);
        commitStage = static_cast<uint32_t>(getLittleEndian(&header[commitStageAt], 4));
        committedFirst = static_cast<uint32_t>(getLittleEndian(&header[committedFirstAt], 4));
        committedLast = static_cast<uint32_t>(getLittleEndian(&header[committedLastAt], 4));
        if (commitStage != 1 && commitStage != 2)
            throw overlayError(L"The overlay's header is damaged: its commit has no stage.", action);
    }
    const unsigned long long recordedSize = getLittleEndian(&header[16], 8);
    if (recordedVersion != firstVersion) {
        // Where the base lies comes before what it holds: another partition of the same size and
        // the same edges is another base all the same.
        const unsigned long long idUnits = getLittleEndian(&header[sourceIdLengthAt], 4);
        if (idUnits > maxSourceIdUnits)
            throw overlayError(L"The overlay's header is damaged: its base's source identity is too long.", action);
        CBasePlace recorded;
        recorded.partition = static_cast<int>(static_cast<uint32_t>(getLittleEndian(&header[partitionAt], 4)));
        recorded.start = static_cast<long long>(getLittleEndian(&header[startAt], 8));
        recorded.sourceSize = static_cast<long long>(getLittleEndian(&header[sourceSizeAt], 8));
        std::vector<uint16_t> units(static_cast<size_t>(idUnits));
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<uint16_t>(getLittleEndian(&header[sourceIdAt + 2 * i], 2));
        recorded.sourceId = textOf(units);
        std::vector<const wchar_t*> differences;
        if (recorded.partition != place.partition) differences.push_back(L"partition number");
        if (recorded.start != place.start) differences.push_back(L"start");
        if (recordedSize != static_cast<unsigned long long>(baseSize)) differences.push_back(L"size");
        if (recorded.sourceSize != place.sourceSize) differences.push_back(L"source's size");
        if (units != utf16Of(place.sourceId)) differences.push_back(L"source's identity");
        if (!differences.empty()) {
            vesk::String listed;
            for (size_t i = 0; i < differences.size(); ++i)
                listed += vesk::String(i == 0 ? L"" : i + 1 == differences.size() ? L" and " : L", ") + differences[i];
            throw anotherBaseError(L"The overlay belongs to another disk: it was made over " +
                                   describePlace(recorded, static_cast<long long>(recordedSize)) + L"; this disk is " +
                                   describePlace(place, baseSize) + L" (another " + listed + L").",
                               action);
        }
    }
    uint32_t first = 0, last = 0;
    // While a commit writes the base's first and last 64 KiB they are checked through the overlay,
    // once its map is read (below); the size is checked here all the same.
    if (commitStage == 2) first = fingerprintFirst, last = fingerprintLast;
    else readFingerprint(first, last);
    if (recordedSize != static_cast<unsigned long long>(baseSize) || getLittleEndian(&header[24], 4) != first ||
        getLittleEndian(&header[28], 4) != last)
        throw anotherBaseError(vesk::CStringFormat(L"The overlay belongs to another disk: it was made over %I64u bytes "
                                               L"whose first and last blocks have the CRC-32s %08X and %08X; the "
                                               L"disk below has %I64d bytes, %08X and %08X.")
                               << recordedSize << static_cast<unsigned>(getLittleEndian(&header[24], 4))
                               << static_cast<unsigned>(getLittleEndian(&header[28], 4)) << baseSize << first << last,
                           action);
    if (getLittleEndian(&header[32], 8) != blockCount || getLittleEndian(&header[40], 8) != static_cast<unsigned long long>(dataOffset))
        throw overlayError(L"The overlay's header is damaged: its layout does not fit its base.", action);
    if (overlaySize < dataOffset)
        throw overlayError(vesk::CStringFormat(L"The overlay's map is cut short: the overlay ends at byte %I64d, its "
                                               L"map at %I64d.")
                               << overlaySize << dataOffset,
                           action);

    const unsigned long long slotsInFile = static_cast<unsigned long long>(overlaySize - dataOffset) / blockSize;
    slotCount = static_cast<uint32_t>(std::min<unsigned long long>(slotsInFile, maxBlocks));
    std::vector<bool> used(slotCount);
    std::vector<unsigned char> chunk;
    for (uint32_t block = 0; block < blockCount;) {
        const uint32_t count = static_cast<uint32_t>(std::min<unsigned long long>(blockCount - block, mapChunkBytes / 4));
        chunk.resize(static_cast<size_t>(count) * 4);
        file->read(headerSize + static_cast<long long>(block) * 4, chunk.data(), chunk.size());
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t entry = static_cast<uint32_t>(getLittleEndian(&chunk[static_cast<size_t>(i) * 4], 4));
            if (entry == 0) continue;
            const uint32_t slot = entry - 1;
            if (slot >= slotCount)
                throw overlayError(vesk::CStringFormat(L"The overlay's map is damaged: block %u lies in slot %u, past "
                                                       L"the %u slots the overlay holds.")
                                       << block + i << slot << slotCount,
                                   action);
            if (used[slot])
                throw overlayError(vesk::CStringFormat(L"The overlay's map is damaged: slot %u holds two blocks.") << slot,
                                   action);
            used[slot] = true;
            map[block + i] = entry;
            ++heldBlocks;
        }
        block += count;
    }
    // A slot whose data was written when the host died before its map entry was: free again.
    for (uint32_t slot = slotCount; slot-- > 0;)
        if (!used[slot]) freeSlots.push_back(slot);
    if (commitStage == 2) {
        readShownFingerprint(first, last);
        if (first != committedFirst || last != committedLast)
            throw anotherBaseError(L"The overlay belongs to another disk: the first or last 64 KiB of the disk below, where "
                               L"the overlay does not hold them, are not what they were when the overlay's commit "
                               L"began.",
                               action);
    }
}

unsigned COverlay::validBytesOf(uint32_t block) const {
    const long long start = static_cast<long long>(block) * blockSize;
    return static_cast<unsigned>(std::min<long long>(baseSize - start, blockSize));
}

void COverlay::read(long long offset, void* data, size_t length) {
    ensureWithinLayer(offset, length, baseSize, L"COverlay read");
    std::lock_guard<std::mutex> lock(mutex);
    readShown(offset, static_cast<unsigned char*>(data), length);
}

// Runs of blocks that lie side by side in the same place (the base, or consecutive slots) are
// read with one call.
void COverlay::readShown(long long offset, unsigned char* out, size_t length) {
    long long at = offset;
    const long long end = offset + static_cast<long long>(length);
    while (at < end) {
        uint32_t block = static_cast<uint32_t>(at / blockSize);
        const uint32_t entry = map[block];
        uint32_t next = block + 1;
        while (next < blockCount && static_cast<long long>(next) * blockSize < end &&
               (entry == 0 ? map[next] == 0 : map[next] == entry + (next - block)))
            ++next;
        const long long runEnd = std::min<long long>(end, static_cast<long long>(next) * blockSize);
        const size_t count = static_cast<size_t>(runEnd - at);
        if (entry == 0) {
            base->read(at, out, count);
        } else {
            file->read(slotOffset(entry - 1) + at % blockSize, out, count);
        }
        out += count;
        at = runEnd;
    }
}

uint32_t COverlay::takeSlot() {
    if (!freeSlots.empty()) {
        const uint32_t slot = freeSlots.back();
        freeSlots.pop_back();
        return slot;
    }
    if (slotCount >= maxBlocks) throw overlayError(L"The overlay has no slot left.", L"COverlay write");
    return slotCount++;
}

void COverlay::write(long long offset, const void* data, size_t length) {
    ensureLayerWritable(writable, L"COverlay write");
    ensureWithinLayer(offset, length, baseSize, L"COverlay write");
    if (length == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto* in = static_cast<const unsigned char*>(data);
    long long at = offset;
    const long long end = offset + static_cast<long long>(length);
    std::vector<CNewBlock> newBlocks;
    // Held blocks whose entries are unsure: written again once their data is in.
    std::vector<CNewBlock> reaffirmed;
    try {
        while (at < end) {
            const uint32_t block = static_cast<uint32_t>(at / blockSize);
            const long long blockStart = static_cast<long long>(block) * blockSize;
            const unsigned inBlock = static_cast<unsigned>(at - blockStart);
            const unsigned valid = validBytesOf(block);
            if (map[block] != 0) {
                // Held blocks in consecutive slots take one write in place.
                uint32_t next = block + 1;
                while (next < blockCount && static_cast<long long>(next) * blockSize < end &&
                       map[next] == map[block] + (next - block))
                    ++next;
                const long long runEnd = std::min<long long>(end, static_cast<long long>(next) * blockSize);
                const size_t count = static_cast<size_t>(runEnd - at);
                file->write(slotOffset(map[block] - 1) + inBlock, in, count);
                if (!unsureEntries.empty())
                    for (uint32_t held = block; held < next && static_cast<long long>(held) * blockSize < runEnd; ++held)
                        if (unsureEntries.count(held) != 0) reaffirmed.push_back({held, map[held] - 1});
                in += count;
                at = runEnd;
                continue;
            }
            const uint32_t slot = takeSlot();
            newBlocks.push_back({block, slot});
            const long long blockEnd = blockStart + valid;
            if (inBlock == 0 && end >= blockEnd && valid == blockSize) {
                // A whole block, and the whole blocks after it that take the slots after its own.
                long long runEnd = blockEnd;
                while (runEnd + blockSize <= end && freeSlots.empty() && slotCount == newBlocks.back().slot + 1 &&
                       slotCount < maxBlocks) {
                    const uint32_t nextBlock = static_cast<uint32_t>(runEnd / blockSize);
                    if (map[nextBlock] != 0 || validBytesOf(nextBlock) != blockSize) break;
                    newBlocks.push_back({nextBlock, takeSlot()});
                    runEnd += blockSize;
                }
                const size_t count = static_cast<size_t>(runEnd - at);
                file->write(slotOffset(slot), in, count);
                in += count;
                at = runEnd;
                continue;
            }
            // Part of a block, or the base's short last block: the slot takes the whole block,
            // the rest of it from the base, so that it never holds bytes of another block.
            std::fill(blockBuffer.begin(), blockBuffer.end(), 0);
            base->read(blockStart, blockBuffer.data(), valid);
            const size_t count = static_cast<size_t>(std::min<long long>(end, blockEnd) - at);
            std::memcpy(blockBuffer.data() + inBlock, in, count);
            file->write(slotOffset(slot), blockBuffer.data(), blockSize);
            in += count;
            at += static_cast<long long>(count);
        }
        if (!newBlocks.empty() || !reaffirmed.empty()) file->flush(-1);
    } catch (...) {
        // No map entry names these slots yet: they are free again.
        for (auto it = newBlocks.rbegin(); it != newBlocks.rend(); ++it) {
            if (it->slot + 1 == slotCount) --slotCount;
            else freeSlots.push_back(it->slot);
        }
        std::sort(freeSlots.begin(), freeSlots.end(), [](uint32_t a, uint32_t b) { return a > b; });
        throw;
    }
    // From here a failure may leave map entries on the overlay that the map in memory lacks:
    // their slots stay taken (until the overlay is opened again), so no slot is ever given twice,
    // and the entries are unsure.
    if (!newBlocks.empty() || !reaffirmed.empty()) {
        std::vector<CNewBlock> entries = newBlocks;
        entries.insert(entries.end(), reaffirmed.begin(), reaffirmed.end());
        std::sort(entries.begin(), entries.end(), [](const CNewBlock& a, const CNewBlock& b) { return a.block < b.block; });
        try {
            writeMapEntries(entries);
        } catch (...) {
            for (const CNewBlock& entry : entries) unsureEntries.insert(entry.block);
            throw;
        }
        for (const CNewBlock& added : newBlocks) map[added.block] = added.slot + 1;
        heldBlocks += static_cast<long long>(newBlocks.size());
        if (!unsureEntries.empty())
            for (const CNewBlock& entry : entries) unsureEntries.erase(entry.block);
    }
}

// Entries of neighbouring blocks in one write each, then one flush.
void COverlay::writeMapEntries(const std::vector<CNewBlock>& entries) {
    std::vector<unsigned char> bytes;
    for (size_t first = 0; first < entries.size();) {
        size_t last = first;
        while (last + 1 < entries.size() && entries[last + 1].block == entries[last].block + 1) ++last;
        bytes.assign((last - first + 1) * 4, 0);
        for (size_t i = first; i <= last; ++i)
            putLittleEndian(&bytes[(i - first) * 4], entries[i].slot == UINT32_MAX ? 0 : entries[i].slot + 1ull, 4);
        file->write(headerSize + static_cast<long long>(entries[first].block) * 4, bytes.data(), bytes.size());
        first = last + 1;
    }
    file->flush(-1);
}

void COverlay::trim(long long offset, long long length) {
    ensureLayerWritable(writable, L"COverlay trim");
    if (offset < 0 || length <= 0 || offset >= baseSize) return;
    std::lock_guard<std::mutex> lock(mutex);
    const long long end = length > baseSize - offset ? baseSize : offset + length;
    // Whole blocks only; the base's short last block is whole when the range reaches the end.
    uint32_t block = static_cast<uint32_t>((offset + blockSize - 1) / blockSize);
    const uint32_t endBlock = end == baseSize ? blockCount : static_cast<uint32_t>(end / blockSize);
    std::vector<CNewBlock> dropped;
    for (; block < endBlock; ++block)
        if (map[block] != 0 || (!unsureEntries.empty() && unsureEntries.count(block) != 0))
            dropped.push_back({block, UINT32_MAX});
    if (dropped.empty()) return;
    try {
        writeMapEntries(dropped);
    } catch (...) {
        for (const CNewBlock& gone : dropped) unsureEntries.insert(gone.block);
        throw;
    }
    std::vector<uint32_t> freed;
    for (const CNewBlock& gone : dropped) {
        unsureEntries.erase(gone.block);
        if (map[gone.block] == 0) continue;
        freed.push_back(map[gone.block] - 1);
        map[gone.block] = 0;
    }
    heldBlocks -= static_cast<long long>(freed.size());
    freeSlots.insert(freeSlots.end(), freed.begin(), freed.end());
    std::sort(freeSlots.begin(), freeSlots.end(), [](uint32_t a, uint32_t b) { return a > b; });
    for (uint32_t slot : freed) file->trim(slotOffset(slot), blockSize);
}

void COverlay::flush(int) {
    if (!writable) return;
    std::lock_guard<std::mutex> lock(mutex);
    file->flush(-1);
}

long long COverlay::getHeldBlockCount() { return heldBlocks.load(); }

long long COverlay::getHeldByteCount() {
    std::lock_guard<std::mutex> lock(mutex);
    const uint32_t last = blockCount - 1;
    return heldBlocks * blockSize - (map[last] != 0 ? blockSize - validBytesOf(last) : 0);
}

bool COverlay::isCommitUnfinished() {
    std::lock_guard<std::mutex> lock(mutex);
    return commitStage != 0;
}

bool COverlay::commit(const FCommitProgress& progress) {
    if (use != EUse::commit || !writable || !base->isWritable())
        throw vesk::CError(L"The overlay was not opened for a commit into a base that takes writes.", L"sys", 19,
                           vesk::CProps().add(L"action", L"COverlay commit"));
    std::lock_guard<std::mutex> lock(mutex);
    // Stage 1's blocks, then stage 2's, each in block order.
    std::vector<CNewBlock> inner, edges;
    CCommitProgress done;
    for (uint32_t block = 0; block < blockCount; ++block) {
        if (map[block] == 0) continue;
        (touchesFingerprint(block) ? edges : inner).push_back({block, map[block] - 1});
        ++done.blockCount;
        done.byteCount += validBytesOf(block);
    }
    if (done.blockCount == 0 && commitStage == 0) return true;
    if (commitStage == 0) {
        // The overlay changes no more until the commit is done (a disk refuses it meanwhile), so
        // the fingerprint the base will have is known now.
        readShownFingerprint(committedFirst, committedLast);
        version = static_cast<int>(commitVersion);
        commitStage = 1;
        writeHeader();
    }
    if (!commitBlocks(inner, done, progress)) return false;
    if (!edges.empty() && commitStage == 1) {
        commitStage = 2;
        writeHeader();
    }
    if (!commitBlocks(edges, done, progress)) return false;
    // The base's writes are durable before the header says that the base has the new fingerprint:
    // a header that said so too early would refuse the base that power loss left with old edges.
    base->flush(-1);
    fingerprintFirst = committedFirst;
    fingerprintLast = committedLast;
    commitStage = 0;
    version = static_cast<int>(placeVersion);
    writeHeader();
    return true;
}

// Blocks that lie side by side in the base and in the slots are read and written together.
bool COverlay::commitBlocks(const std::vector<CNewBlock>& blocks, CCommitProgress& done, const FCommitProgress& progress) {
    std::vector<unsigned char> piece;
    for (size_t first = 0; first < blocks.size();) {
        size_t end = first + 1;
        while (end < blocks.size() && end - first < commitPieceBlocks && blocks[end].block == blocks[end - 1].block + 1 &&
               blocks[end].slot == blocks[end - 1].slot + 1)
            ++end;
        const uint32_t lastBlock = blocks[end - 1].block;
        const size_t bytes = static_cast<size_t>(static_cast<long long>(lastBlock - blocks[first].block) * blockSize +
                                                 validBytesOf(lastBlock));
        piece.resize(bytes);
        file->read(slotOffset(blocks[first].slot), piece.data(), bytes);
        base->write(static_cast<long long>(blocks[first].block) * blockSize, piece.data(), bytes);
        done.blocksDone += static_cast<long long>(end - first);
        done.bytesDone += static_cast<long long>(bytes);
        first = end;
        if (progress && !progress(done)) return false;
    }
    return true;
}

void COverlay::interrupt() { base->interrupt(); }

void COverlay::addReport(CDiskCountersSnapshot& snapshot) {
    snapshot.overlayBlocks = getHeldBlockCount();
    snapshot.overlayBlockSize = blockSize;
    addLayerReport(base.get(), snapshot);
}

}  // namespace klv
