#pragma once

#include "KalvimoApi.h"

#include <vesk/Stream.h>

#include <cstdint>
#include <set>
#include <vector>

namespace klv {

// A writable disk over a read-only one: writes go to an overlay stream, reads come from the
// overlay where it holds the block and from the base elsewhere. The base is only ever read.
//
// The overlay holds whole blocks of 64 KiB. Its layout: a 4 KiB header (what the overlay
// belongs to: the base's size and the CRC-32 of its first and last 64 KiB; the header's own
// CRC-32), the map (one 32-bit little-endian entry per block of the base: 0 for "read the base",
// n for "slot n - 1"), and from the next 64 KiB boundary the slots, one block each, in the order
// they were taken. A write to a block that the overlay does not hold yet takes a slot (a freed
// one first, else one at the end) and fills all of it: the rest of the block comes from the base.
//
// Ordering and durability. A write is acknowledged (returns) only after every byte of it has
// been written to the overlay, and for blocks it newly maps: the slots' data is written and
// flushed, and only then their map entries are written and flushed. So:
// - when the host process dies (killed, crashed), every acknowledged write is in the overlay,
//   because every write reaches the system before the call returns;
// - when the machine loses power, every acknowledged write that mapped a block is durable, and
//   a map entry never names a slot whose data might not have reached the disk; a rewrite of a
//   block that the overlay already holds is written in place without a flush (as a disk's write
//   cache does) and is durable at the next flush: a write with flush set, or flush().
// Flushes therefore come in pairs and only when a write maps new blocks (a sequential write of
// 1 MiB into fresh blocks costs two, not thirty-two); rewrites cost none. "Flushed" is a write
// of no bytes with flush set to the overlay stream: vesk::CWindowsFileStream then calls
// FlushFileBuffers.
//
// A trim of whole blocks that the overlay holds writes and flushes their map entries as 0 first,
// and only then frees their slots (and gives them back to the file system where the overlay
// stream is vesk::IDiscardable), so a slot is never named twice; reads of trimmed blocks come
// from the base again. Parts of blocks are not trimmed: trimming is advisory. When writing map
// entries fails, the map in memory stays as it was and the next write or trim of those blocks
// writes their entries again: otherwise a rewrite in place (which writes no entry) over an entry
// that had become 0 would be lost at the next open, and a trim over an entry left naming a slot
// would not hold.
//
// An empty overlay stream is formatted for the base; any other is checked before use and
// refused with a clear error when its header is not an overlay's or is damaged, when it was
// made over another base, or when its map is cut short, points past its slots or names a slot
// twice. The map lives in memory too: 4 bytes per 64 KiB of the base (64 MiB for 1 TiB).
// Used by one thread at a time, like the streams below. Refusing a second user of the same
// overlay at once is the overlay file's sharing (vesk::CWindowsFileStream admits one writer).
class KALVIMO_API COverlayStream : public vesk::CBase, public vesk::IInStream, public vesk::IOutStream,
                                   public vesk::IDiscardable, public vesk::IFlushable {
public:
    static constexpr unsigned blockSize = 64 * 1024;
    static constexpr unsigned headerSize = 4096;

    // overlayOut null: the overlay is only read (a read-only disk over an existing overlay), and
    // writes and trims are refused.
    COverlayStream(const vesk::P<vesk::IInStream>& base, const vesk::P<vesk::IInStream>& overlayIn,
                   const vesk::P<vesk::IOutStream>& overlayOut);
    ~COverlayStream() override;

    // Whether this object formatted an empty overlay stream rather than opening a used one.
    bool isFormatted() const { return formatted; }
    // The blocks that the overlay holds.
    long long getHeldBlockCount() const { return heldBlocks; }
    // Makes every acknowledged write durable; the controller asks for it at unmount (timeoutMs
    // plays no part: the overlay stream's flush is the system's).
    void flush();
    void flush(int timeoutMs) override;

    long long getSize() override { return baseSize; }
    void seek(long long position) override;
    void read(void* data, int length) override;
    void write(const void* data, int length, bool flush) override;
    void discard(long long offset, long long length) override;
    void close() override;

private:
    struct CNewBlock {
        uint32_t block;
        uint32_t slot;
    };

    void format();
    void open();
    void readFingerprint(uint32_t& first, uint32_t& last);
    void ensureWithin(long long length, const wchar_t* action) const;
    void ensureWritable(const wchar_t* action) const;
    uint32_t takeSlot();
    long long slotOffset(uint32_t slot) const { return dataOffset + static_cast<long long>(slot) * blockSize; }
    // The bytes of the block that lie within the base: blockSize but for the last block.
    unsigned validBytesOf(uint32_t block) const;
    void writeOverlay(long long at, const void* data, size_t length, bool flush);
    void readOverlay(long long at, void* data, size_t length);
    void writeMapEntries(const std::vector<CNewBlock>& entries);

    vesk::P<vesk::IInStream> base;
    vesk::P<vesk::IInStream> overlayIn;
    vesk::P<vesk::IOutStream> overlayOut;
    long long baseSize;
    uint32_t blockCount;
    long long dataOffset;
    std::vector<uint32_t> map;
    uint32_t slotCount;
    // Free slots, highest first, so that the lowest is taken next.
    std::vector<uint32_t> freeSlots;
    // Blocks whose entry on the overlay may differ from the map in memory, because writing it
    // failed: the next write or trim of such a block writes its entry again. Empty but for
    // after a failure.
    std::set<uint32_t> unsureEntries;
    long long heldBlocks;
    bool formatted;
    long long position;
    std::vector<unsigned char> blockBuffer;
};

}  // namespace klv
