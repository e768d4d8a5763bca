#pragma once

#include "DiskLayer.h"
#include "DiskLayerReport.h"

#include <vesk/String.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace klv {

// Where an overlay's base lies in its source, recorded in the overlay so that it is never laid
// over another base whose bytes merely look alike.
struct KALVIMO_API CBasePlace {
    int partition = 0;        // the partition's number; 0 for the whole source
    long long start = 0;      // the base's first byte in its source
    long long sourceSize = 0; // the whole source's size
    // What identifies the base, where a copy of the image keeps it: a GPT partition's unique
    // GUID, or an MBR disk's signature and the partition's number; for the whole source, its
    // table's disk GUID or signature ("" when the source has no such identity).
    vesk::String sourceId;
};

// A writable disk over a read-only one: writes go to an overlay file, reads come from the
// overlay where it holds the block and from the base elsewhere. The base is only ever read, but
// by a commit, which writes the overlay's blocks into it.
//
// The overlay holds whole blocks of 64 KiB. Its layout: a 4 KiB header (what the overlay
// belongs to: the base's size, the CRC-32 of its first and last 64 KiB, and the base's place;
// the header's own CRC-32s), the map (one 32-bit little-endian entry per block of the base: 0
// for "read the base", n for "slot n - 1"), and from the next 64 KiB boundary the slots, one
// block each, in the order they were taken. A write to a block that the overlay does not hold
// yet takes a slot (a freed one first, else one at the end) and fills all of it: the rest of
// the block comes from the base.
//
// The header, little-endian: "KLVOVLY1", the version (4 bytes at 8), the block size (12), the
// base's size (8 bytes at 16), the fingerprint's two CRC-32s (24, 28), the block count (8 bytes
// at 32) and the slots' offset (40); version 2 adds the partition's number (4 bytes at 48) and
// the length of the source's identity in UTF-16 units (52); the CRC-32 of bytes 0-59 (at 60);
// then version 2's start (8 bytes at 64), source size (72), the identity (at most 64 UTF-16
// units at 80) and the CRC-32 of bytes 0-251 (at 252). Version 1, which earlier releases
// write, has zeros from 48 to 59 and nothing after its first CRC-32: a release that reads only
// version 1 refuses version 2 for its version, not as damaged. Version 3 is a version-2 overlay
// whose commit into its base (commit(), below) began and has not finished: version 2's fields,
// and within the bytes that the CRC-32 at 252 covers, the CRC-32s of the first and last 64 KiB
// of the disk that the overlay shows (4 bytes each at 208 and 212: the base's fingerprint once
// the commit is done) and the commit's stage (4 bytes at 216). A release that reads versions 1
// and 2 refuses it for its version, so that no disk is laid over a base that holds part of the
// overlay's writes; this one refuses it to a disk and opens it for a commit, which finishes it.
// The fields lie in the header's first sector, which a disk writes whole.
//
// Ordering and durability. A write is acknowledged (returns) only after every byte of it has
// been written to the overlay, and for blocks it newly maps: the slots' data is written and
// flushed, and only then their map entries are written and flushed. So:
// - when the host process dies (killed, crashed), every acknowledged write is in the overlay,
//   because every write reaches the system before the call returns;
// - when the machine loses power, every acknowledged write that mapped a block is durable, and
//   a map entry never names a slot whose data might not have reached the disk; a rewrite of a
//   block that the overlay already holds is written in place without a flush (as a disk's write
//   cache does) and is durable at the next flush: flush().
// Flushes therefore come in pairs and only when a write maps new blocks (a sequential write of
// 1 MiB into fresh blocks costs two, not thirty-two); rewrites cost none. "Flushed" is a write
// of the overlay file (CFileLayer::flush: FlushFileBuffers).
//
// A trim of whole blocks that the overlay holds writes and flushes their map entries as 0 first,
// and only then frees their slots (and trims them in the overlay file, which gives them back to the
// file system where it is sparse), so a slot is never named twice; reads of trimmed blocks come
// from the base again. Parts of blocks are not trimmed: trimming is advisory. When writing map
// entries fails, the map in memory stays as it was and the next write or trim of those blocks
// writes their entries again: otherwise a rewrite in place (which writes no entry) over an entry
// that had become 0 would be lost at the next open, and a trim over an entry left naming a slot
// would not hold.
//
// What the overlay belongs to: the base's size and a fingerprint of its content (the CRC-32 of
// its first and last 64 KiB), and where the base lies in its source (CBasePlace: the partition's
// number and start, the source's size, and the identity of the source's table where it has one,
// which a copy of the image keeps). An empty overlay file is formatted for the base; any other is
// checked before use and refused with a clear error when its header is not an overlay's or is
// damaged, when it was made over another base (other bytes, or another place: another partition
// of the same size and the same edges is another base; that error has the property "overlay" =
// "another base"), or when its map is cut short, points past
// its slots or names a slot twice. Overlays made before the place was recorded are taken on their
// size and fingerprint alone.
//
// Committing (commit()) writes every block that the overlay holds into the base, which must take
// writes then, and flushes the base. Each block's write is the same whenever it is made, so a
// commit that was cut short (stopped, its process killed, the machine's power lost) finishes the
// same when it is run again; what needs care is the fingerprint, which the base's first and last
// 64 KiB make and which the blocks written there change. So the commit marks the header first
// (version 3, written and flushed before the base is touched) and writes in two stages:
// - stage 1, the blocks that do not touch the fingerprint, in block order; the base's first and
//   last 64 KiB are still what the overlay was made over, and a commit run again checks them so,
//   as an open does;
// - stage 2 (marked in the header before it begins), the blocks that do; the base's first and
//   last 64 KiB may be anything of the overlay's and the base's own (a block half written when the
//   power went), so a commit run again reads them through the overlay (its own blocks there, the
//   base's others) and checks that they show the fingerprint recorded at the mark.
// Then the base is flushed, and only then is the header written as version 2 again, with the
// base's new fingerprint: the overlay is left a valid overlay over the committed base, its blocks
// equal to the base's, so that a disk laid over both shows what it showed before, and writes go
// on into the overlay for a later commit. (An overlay of version 1 is version 2 after its commit,
// with the place it was committed into.) An overlay that holds no block is committed without a
// mark: nothing is written.
//
// The map lives in memory too: 4 bytes per 64 KiB of the base (64 MiB for 1 TiB).
// One disk's layer: a lock keeps its requests in turn, so that threads may call it at once.
// Refusing a second user of the same overlay at once is the overlay file's sharing (CFileLayer
// admits one writer).
class KALVIMO_API COverlay : public vesk::CBase, public IDiskLayer, public IDiskLayerReport {
public:
    static constexpr unsigned blockSize = 64 * 1024;
    static constexpr unsigned headerSize = 4096;

    // What the overlay is opened for.
    enum class EUse {
        // A disk's layer. An overlay whose commit was cut short is refused: its base holds part of
        // its writes.
        disk,
        // commit(): the base takes writes, and an overlay whose commit was cut short is taken, to be
        // finished. An empty overlay file is refused (it holds nothing to commit, and is left as it
        // is).
        commit,
    };

    // What a commit has done, after each write into the base.
    struct CCommitProgress {
        long long blocksDone = 0;
        long long blockCount = 0;  // the blocks that the overlay holds
        long long bytesDone = 0;
        long long byteCount = 0;   // their bytes within the base
    };
    // Told the progress after each write into the base; returns false to stop the commit there.
    using FCommitProgress = std::function<bool(const CCommitProgress&)>;

    // overlayFile empty (size 0): formatted for the base and its place. writable false, or an
    // overlay file that is read-only: the overlay is only read (a read-only disk over an existing
    // overlay), and writes and trims are refused with 19; an empty overlay file cannot then be
    // formatted.
    COverlay(const vesk::P<IDiskLayer>& base, const vesk::P<IDiskLayer>& overlayFile, const CBasePlace& place,
             bool writable, EUse use = EUse::disk);
    ~COverlay() override;

    // Whether this object formatted an empty overlay file rather than opening a used one.
    bool isFormatted() const { return formatted; }
    // The header's version: 2 for an overlay that records its base's place (every one made
    // now), 1 for one made by an earlier release, which is known by its base's size and
    // fingerprint alone and is kept at version 1 (an earlier release still opens it).
    int getVersion() const { return version; }
    // The blocks that the overlay holds.
    long long getHeldBlockCount();
    // Their bytes within the base: 64 KiB each, but for the base's short last block.
    long long getHeldByteCount();
    // Whether a commit of the overlay began and did not finish (opened for a commit only).
    bool isCommitUnfinished();
    // Writes every block that the overlay holds into the base, in pieces of at most 1 MiB, telling
    // progress (may be empty) after each; then flushes the base, then writes the header as an
    // overlay over the committed base. Returns true once all of that is done, false when
    // progress asked to stop (the overlay is then still marked, and a later commit finishes the
    // same). Throws the base's or the overlay file's failure, after which a later commit finishes
    // the same too; and the "sys" error 19 for an overlay not opened for a commit, or over a base
    // that takes no writes.
    bool commit(const FCommitProgress& progress);

    long long getSize() override { return baseSize; }
    bool isWritable() override { return writable; }
    void read(long long offset, void* data, size_t length) override;
    void write(long long offset, const void* data, size_t length) override;
    void trim(long long offset, long long length) override;
    // Makes every acknowledged write durable (timeoutMs plays no part: the overlay file's flush
    // is the system's).
    void flush(int timeoutMs) override;
    // Passed on to the base: the overlay file is local.
    void interrupt() override;
    // The blocks held, then what the base reports.
    void addReport(CDiskCountersSnapshot& snapshot) override;

private:
    struct CNewBlock {
        uint32_t block;
        uint32_t slot;
    };

    void format();
    void open();
    void readFingerprint(uint32_t& first, uint32_t& last);
    // The fingerprint of the disk that the overlay shows: its blocks where it holds them.
    void readShownFingerprint(uint32_t& first, uint32_t& last);
    void readShown(long long offset, unsigned char* data, size_t length);
    // The header for the overlay's state now (version, fingerprint, commit), written and flushed.
    void writeHeader();
    bool touchesFingerprint(uint32_t block) const;
    // The held blocks of one commit stage in pieces; false when progress asked to stop.
    bool commitBlocks(const std::vector<CNewBlock>& blocks, CCommitProgress& done, const FCommitProgress& progress);
    uint32_t takeSlot();
    long long slotOffset(uint32_t slot) const { return dataOffset + static_cast<long long>(slot) * blockSize; }
    // The bytes of the block that lie within the base: blockSize but for the last block.
    unsigned validBytesOf(uint32_t block) const;
    void writeMapEntries(const std::vector<CNewBlock>& entries);

    vesk::P<IDiskLayer> base;
    vesk::P<IDiskLayer> file;
    CBasePlace place;
    EUse use;
    bool writable;
    long long baseSize;
    uint32_t blockCount;
    long long dataOffset;
    bool formatted;
    int version;
    // The base's fingerprint as the header records it.
    uint32_t fingerprintFirst = 0;
    uint32_t fingerprintLast = 0;
    // A commit that has begun: its stage (0: none, 1 and 2 as above) and the fingerprint the base
    // has once it is done.
    uint32_t commitStage = 0;
    uint32_t committedFirst = 0;
    uint32_t committedLast = 0;

    // The map and the slots, and the block buffer, are the requests' in turn.
    std::mutex mutex;
    std::vector<uint32_t> map;
    uint32_t slotCount;
    // Free slots, highest first, so that the lowest is taken next.
    std::vector<uint32_t> freeSlots;
    // Blocks whose entry on the overlay may differ from the map in memory, because writing it
    // failed: the next write or trim of such a block writes its entry again. Empty but for
    // after a failure.
    std::set<uint32_t> unsureEntries;
    // Changed by the requests in turn; read without waiting for them (a report while a read
    // waits on a base that is away).
    std::atomic<long long> heldBlocks;
    std::vector<unsigned char> blockBuffer;
};

}  // namespace klv
