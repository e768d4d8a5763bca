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
// CError that says what is wrong; nothing is half read.
class KALVIMO_API CPartitionTable {
public:
    enum class EScheme { none, mbr, gpt };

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
    };

    // sectorSize 512 or 4096, or 0 to find out: a GPT header tells where it lies; without one,
    // 512. A first sector without an MBR's signature, or that is a volume's boot sector (NTFS,
    // exFAT, FAT), gives the scheme none and no partitions: the image is a volume.
    explicit CPartitionTable(IDiskLayer& disk, long long sectorSize = 0);

    EScheme getScheme() const { return scheme; }
    long long getSectorSize() const { return sectorSize; }
    // In number order.
    const std::vector<CPartition>& getPartitions() const { return partitions; }
    // Throws when the disk has no partition of that number.
    const CPartition& getPartition(int number) const;
    // GPT: the primary header or its entry array was damaged, and the backup's were read.
    bool isBackupUsed() const { return backupUsed; }
    // What a copy of the image keeps of its table's identity: the GPT disk GUID, or the MBR disk
    // signature as 8 hexadecimal digits ("" without a table).
    const vesk::String& getDiskId() const { return diskId; }

private:
    class CReader;
    struct CGptHeader;

    void readMbr(CReader& reader, const std::vector<unsigned char>& first);
    void readLogicalPartitions(CReader& reader, unsigned long long extendedStart, unsigned long long extendedSectors);
    bool readGpt(CReader& reader, long long withSectorSize, vesk::String& problem);
    void addPartition(CReader& reader, CPartition partition);
    // count sectors from lba, which what names ("the backup GPT header").
    void addTableRange(unsigned long long lba, unsigned long long count, unsigned long long sector,
                       const wchar_t* what);
    void ensureNoOverlaps();

    EScheme scheme = EScheme::none;
    long long sectorSize = 512;
    bool backupUsed = false;
    vesk::String diskId;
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
