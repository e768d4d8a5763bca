#pragma once

#include "KalvimoApi.h"

#include "DiskLayer.h"

#include <vesk/String.h>

#include <vector>

namespace klv {

// The partitions of a whole-disk image, from its MBR (the four primary entries and the
// extended partition's chain of logical partitions) or its GPT (the protective MBR, the header
// and its entry array, both checked against their CRC-32, and the backup header in the disk's
// last sector when the primary is damaged), for 512- and 4096-byte sectors.
//
// The reader trusts nothing it reads: every read lies within the image and is bounded (an
// entry array is at most 1 MiB), the chain of logical partitions is followed at most 128 links
// and never to a link it has seen, and every partition lies within the image, overlaps no
// other and covers none of the table's own sectors (for a GPT: the protective MBR, both headers
// and both entry arrays, whichever of them was read: a header whose usable sectors reach the
// disk's last sector does not make the backup table a partition's). What does not hold is a
// CError that says what is wrong; nothing is half read. A listing (EFaults::list) reads the same
// table but keeps an entry that breaks these rules with its fault instead, so that a person can
// see what the table holds and what is wrong with it; only a table that cannot be read at all (a
// protective MBR without a usable GPT) is an error there too.
class KALVIMO_API CPartitionTable {
public:
    enum class EScheme { none, mbr, gpt };
    // What an entry that breaks the rules makes of the table: an error (what a mount needs:
    // nothing is mounted from a table that lies), or a fault kept with the entry for a listing.
    enum class EFaults { refuse, list };

    struct KALVIMO_API CPartition {
        // MBR: 1–4 the primary entry's slot, 5 on the logical partitions in chain order;
        // GPT: the entry's index + 1. What Windows and Linux number them as.
        int number = 0;
        long long start = 0;   // bytes from the start of the disk
        long long length = 0;  // bytes, never 0
        // MBR: the type byte as "0x07"; GPT: the type GUID as "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7".
        vesk::String type;
        vesk::String name;  // GPT: the partition's name; MBR: empty
        // GPT: the partition's unique GUID, as the type; MBR: empty.
        vesk::String uniqueId;

        // False for what holds no file system by design: the Microsoft reserved partition.
        bool holdsData() const;
        // Why a plain mount of every partition leaves this one out ("" when it holds data):
        // "Microsoft reserved: holds no file system".
        vesk::String getSkipReason() const;
        // What the type stands for, as partitioning tools name it ("FAT32 LBA", "Microsoft
        // basic data"); "" for a type this reader does not know.
        vesk::String getTypeName() const;
    };

    // One entry of the table as it stands: each partition, and the MBR's extended partition,
    // whose chain holds the logical ones.
    struct KALVIMO_API CEntry {
        // The extended partition's number is its slot's (1-4), as Linux numbers it. start and
        // length are 0 for an entry with a fault whose sectors do not fit in bytes.
        CPartition partition;
        // In the table's sectors, as the table gives them (last before first for an entry with
        // that fault).
        unsigned long long firstSector = 0;
        unsigned long long lastSector = 0;
        bool extended = false;
        std::vector<int> logicalNumbers;  // extended: the logical partitions of its chain
        // Why the entry is not fit to be mounted, in sentences ("Partitions 1 and 2 overlap.");
        // "" when nothing is wrong with it. Only a listing keeps entries with faults.
        vesk::String fault;

        // Why a plain mount of every partition leaves the entry out ("" when it mounts it): its
        // fault, "extended: holds 5 and 6", or the partition's own reason.
        vesk::String getSkipReason() const;
    };

    // sectorSize 512 or 4096, or 0 to find out: a GPT header tells where it lies; without one,
    // 512. A first sector without an MBR's signature, or that is a volume's boot sector (NTFS,
    // exFAT, FAT), gives the scheme none and no partitions: the image is a volume.
    explicit CPartitionTable(IDiskLayer& disk, long long sectorSize = 0, EFaults faults = EFaults::refuse);

    EScheme getScheme() const { return scheme; }
    long long getSectorSize() const { return sectorSize; }
    // In number order; the partitions of the entries without a fault, the extended partition
    // not among them.
    const std::vector<CPartition>& getPartitions() const { return partitions; }
    // Every entry, in number order.
    const std::vector<CEntry>& getEntries() const { return entries; }
    // Whether an entry has a fault (never for a table read with EFaults::refuse).
    bool hasFaults() const;
    // Throws when the disk has no partition of that number.
    const CPartition& getPartition(int number) const;
    // GPT: the primary header or its entry array was damaged, and the backup's were read.
    bool isBackupUsed() const { return backupUsed; }
    // What was wrong with the primary when the backup was used: "the primary GPT header fails
    // its CRC-32".
    const vesk::String& getBackupReason() const { return backupReason; }
    // What a copy of the image keeps of its table's identity: the GPT disk GUID, or the MBR disk
    // signature as 8 hexadecimal digits ("" without a table).
    const vesk::String& getDiskId() const { return diskId; }

private:
    class CReader;
    struct CGptHeader;

    void readMbr(CReader& reader, const std::vector<unsigned char>& first);
    void readLogicalPartitions(CReader& reader, size_t extendedEntry);
    bool readGpt(CReader& reader, long long withSectorSize, vesk::String& problem);
    // The new entry's index.
    size_t addEntry(CEntry entry);
    void ensureWithinImage(CReader& reader, size_t entry);
    // Thrown when faults are refused, else kept with the entry it concerns.
    void fault(size_t entry, const vesk::String& message);
    // count sectors from lba, which what names ("the backup GPT header").
    void addTableRange(unsigned long long lba, unsigned long long count, unsigned long long sector,
                       const wchar_t* what);
    // No two partitions share a byte and none covers the table's own; then the entries in number
    // order, and the partitions of those without a fault.
    void finishEntries();

    EFaults faults = EFaults::refuse;
    EScheme scheme = EScheme::none;
    long long sectorSize = 512;
    bool backupUsed = false;
    vesk::String backupReason;
    vesk::String diskId;
    std::vector<CEntry> entries;
    std::vector<CPartition> partitions;
    // The table's own bytes, which no partition may cover: the MBR and each link of the chain;
    // for a GPT the protective MBR and both headers and entry arrays.
    struct CTableRange {
        unsigned long long start;
        unsigned long long length;
        vesk::String what;  // "the backup GPT header (sector 8191)"
    };
    std::vector<CTableRange> tableRanges;
};

}  // namespace klv
