// The partition-table reader over images built in memory: MBR with logical partitions, GPT with
// 512- and 4096-byte sectors and its backup header, volumes, tables that lie, the identities a
// copy of the image keeps, and tables that the system's partitioning tools made.
#include "CatchError.h"
#include "MemoryLayer.h"
#include "PartitionFixture.h"

#include "layers/PartitionTable.h"

#include <vesk/Error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#ifndef _WIN32
#include <unistd.h>
#endif

using klv::CPartitionTable;
using vesk::P;

namespace {

constexpr size_t MiB = 1 << 20;

// Wraps the fixture's bytes in a read-only layer and parses them in the constructor. The local
// handle to the layer ends with this call, so the tests use only what the returned table has
// already gathered. With sectorSize 0 the reader settles the size itself: a GPT written with
// 4096-byte sectors is reported as 4096, an MBR as 512.
CPartitionTable readTable(const CDiskFixture& disk, long long sectorSize = 0,
                          CPartitionTable::EFaults faults = CPartitionTable::EFaults::refuse) {
    P<CMemoryLayer> image = new CMemoryLayer(disk.bytes, CMemoryLayer::EMode::readOnly);
    return CPartitionTable(*image, sectorSize, faults);
}

// Reads in the mode that marks a broken entry with a fault and goes on, where readTable's default
// throws. A table that cannot be read at all still throws here.
CPartitionTable listTable(const CDiskFixture& disk) { return readTable(disk, 0, CPartitionTable::EFaults::list); }

// Reads in the refusing mode and returns the text of the error raised. The table itself is
// dropped, so this suits images that are expected to fail.
vesk::String errorOf(const CDiskFixture& disk) {
    return catchError([&] { readTable(disk); }).getMessage();
}

// A field of both GPT headers changed, and each sealed again, so that only the field is wrong.
void setBothGptHeaders(CDiskFixture& disk, size_t field, unsigned long long value, int count) {
    // The primary header is in sector 1 and the backup in the image's last sector, both addressed
    // in 512-byte sectors. The field is an offset from the start of the header. Without the new
    // seal the reader would stop at the CRC-32 and never reach the rule under test.
    for (unsigned long long lba : {1ULL, disk.sectors() - 1}) {
        disk.put(lba * 512 + field, value, count);
        disk.sealGptHeader(lba);
    }
}

// Two primaries, and an extended partition with two logical ones.
CDiskFixture mbrDisk() {
    // 8 MiB is 16384 sectors of 512 bytes, so the extended partition, sectors 6144 to 14335, ends
    // inside the image.
    CDiskFixture disk(8 * MiB);
    disk.setMbrEntry(0, 0x07, 2048, 2048, 0, 0x80);
    disk.setMbrEntry(1, 0x0C, 4096, 2048);
    disk.setMbrEntry(2, 0x0F, 6144, 8192);
    // The fifth argument is the byte offset of the sector that receives the entry, here the first
    // sector of the extended partition. A logical partition's start counts from the sector that
    // describes it: 6144 + 63 = 6207.
    disk.setMbrEntry(0, 0x83, 63, 1000, 6144 * 512);
    // A link's start counts from the start of the extended partition, not from the sector that
    // holds it, so 2048 leads to sector 6144 + 2048 = 8192.
    disk.setMbrEntry(1, 0x05, 2048, 4096, 6144 * 512);
    // The second logical partition is described in sector 8192 and starts at 8192 + 63 = 8255. A
    // reader that counted from the extended partition's start would place it at 6207, on top of
    // the first.
    disk.setMbrEntry(0, 0x07, 63, 2000, (6144 + 2048) * 512);
    return disk;
}

CDiskFixture gptDisk(unsigned long long sector) {
    // Both sizes give 8192 sectors, so the same sector numbers fit at either sector size.
    CDiskFixture disk(sector == 512 ? 4 * MiB : 32 * MiB, sector);
    // The last sector is inclusive and the two partitions touch: one ends at 1000 and the next
    // starts at 1001. An end that is one too far would show as an overlap. The second name has a
    // letter outside ASCII, to check that names are decoded as UTF-16.
    disk.writeGpt({{CDiskFixture::basicDataType(), 40, 1000, u"first"},
                   {CDiskFixture::basicDataType(), 1001, 2000, u"Zw\u00f6lf"}});
    return disk;
}

}  // namespace

TEST(PartitionTable, MbrPrimaryAndLogicalPartitionsAreNumberedAsWindowsAndLinuxDo) {
    const CPartitionTable table = readTable(mbrDisk());
    ASSERT_EQ(table.getScheme(), CPartitionTable::EScheme::mbr);
    EXPECT_EQ(table.getSectorSize(), 512);
    const auto& partitions = table.getPartitions();
    ASSERT_EQ(partitions.size(), 4u);
    // Numbers 1 to 4 belong to the four slots of the MBR, so logical partitions begin at 5 even
    // though slot 4 is empty. The extended partition in slot 3 is a container and is absent from
    // getPartitions.
    const struct {
        int number;
        long long start, length;
        const wchar_t* type;
    } expected[] = {{1, 2048 * 512LL, 2048 * 512LL, L"0x07"},
                    {2, 4096 * 512LL, 2048 * 512LL, L"0x0C"},
                    {5, (6144 + 63) * 512LL, 1000 * 512LL, L"0x83"},
                    {6, (6144 + 2048 + 63) * 512LL, 2000 * 512LL, L"0x07"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(partitions[i].number, expected[i].number);
        EXPECT_EQ(partitions[i].start, expected[i].start) << i;
        EXPECT_EQ(partitions[i].length, expected[i].length) << i;
        EXPECT_EQ(partitions[i].type, expected[i].type) << i;
        EXPECT_TRUE(partitions[i].name.isEmpty());
    }
    EXPECT_EQ(table.getPartition(5).start, expected[2].start);
    // Slot 3 is in use, but by the extended partition, so asking for it by number fails like a
    // number that does not exist.
    EXPECT_NE(catchError([&] { table.getPartition(3); }).getMessage().find(L"no partition 3"), std::wstring::npos);
}

TEST(PartitionTable, MbrSectorsOf4096BytesWhenTheCallerSaysSo) {
    CDiskFixture disk(16 * MiB, 4096);
    disk.setMbrEntry(0, 0x07, 256, 1024);
    // An MBR does not record its sector size. The same entry read with 512-byte sectors would
    // start at 131072 instead of 256 * 4096 = 1048576, so the caller's size has to reach the
    // arithmetic.
    const CPartitionTable table = readTable(disk, 4096);
    ASSERT_EQ(table.getPartitions().size(), 1u);
    EXPECT_EQ(table.getPartitions()[0].start, 256 * 4096LL);
    EXPECT_EQ(table.getPartitions()[0].length, 1024 * 4096LL);
}

TEST(PartitionTable, GptPartitionsWithTheirTypesAndNamesAtEitherSectorSize) {
    // The reader is not told the size. It has to find the header at byte 512 or at byte 4096 and
    // scale every sector number by the size that fits.
    for (unsigned long long sector : {512ULL, 4096ULL}) {
        const CPartitionTable table = readTable(gptDisk(sector));
        ASSERT_EQ(table.getScheme(), CPartitionTable::EScheme::gpt) << sector;
        EXPECT_EQ(table.getSectorSize(), static_cast<long long>(sector));
        EXPECT_FALSE(table.isBackupUsed());
        const auto& partitions = table.getPartitions();
        ASSERT_EQ(partitions.size(), 2u);
        EXPECT_EQ(partitions[0].number, 1);
        EXPECT_EQ(partitions[0].start, static_cast<long long>(40 * sector));
        // Both ends of a GPT entry are inclusive, so sectors 40 to 1000 make 1000 - 40 + 1 = 961
        // sectors.
        EXPECT_EQ(partitions[0].length, static_cast<long long>(961 * sector));
        EXPECT_EQ(partitions[0].type, L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
        EXPECT_EQ(partitions[0].name, L"first");
        EXPECT_EQ(partitions[1].number, 2);
        EXPECT_EQ(partitions[1].start, static_cast<long long>(1001 * sector));
        EXPECT_EQ(partitions[1].name, vesk::String(L"Zw\u00f6lf"));
        EXPECT_TRUE(partitions[1].holdsData());
    }
}

TEST(PartitionTable, ADamagedPrimaryGptHeaderOrEntryArrayFallsBackToTheBackup) {
    // Each damage trips a different check. Byte 40 of the header is covered by the header's own
    // CRC-32. Byte 60 of the array lies in the first entry's name, so the header stays valid and
    // the array's CRC-32 fails. A zeroed sector has no GPT signature, so the header counts as
    // missing, not as damaged.
    const struct {
        std::function<void(CDiskFixture&)> damage;
        const wchar_t* reason;
    } damages[] = {
        {[](CDiskFixture& disk) { disk.bytes[512 + 40] ^= 1; }, L"the primary GPT header fails its CRC-32"},
        {[](CDiskFixture& disk) { disk.bytes[2 * 512 + 60] ^= 1; },
         L"the primary GPT header has an entry array that fails its CRC-32"},
        {[](CDiskFixture& disk) { std::memset(&disk.bytes[512], 0, 512); }, L"the primary GPT header is missing"},
    };
    for (const auto& item : damages) {
        // Every case starts from a fresh disk, so damages do not add up and the backup is intact
        // each time.
        CDiskFixture disk = gptDisk(512);
        item.damage(disk);
        const CPartitionTable table = readTable(disk);
        EXPECT_TRUE(table.isBackupUsed());
        EXPECT_EQ(table.getBackupReason(), item.reason);
        ASSERT_EQ(table.getPartitions().size(), 2u);
        // The name comes from the backup's entry array, which shows that the array was read from
        // there too and not just the header.
        EXPECT_EQ(table.getPartitions()[1].name, vesk::String(L"Zw\u00f6lf"));
    }
    // An intact primary leaves the reason empty, so a reason always goes with a use of the backup.
    EXPECT_TRUE(readTable(gptDisk(512)).getBackupReason().isEmpty());
}

TEST(PartitionTable, ImagesWithoutATableAreVolumes) {
    // The bytes 0x55 0xAA end an MBR and a FAT or NTFS boot sector alike, so the signature alone
    // cannot make an image a partitioned disk. These cases hold the other signs the reader has to
    // weigh: the boot sector's own fields, empty entries and the status byte.
    const std::function<void(CDiskFixture&)> cases[] = {
        [](CDiskFixture&) {},  // all zeros
        [](CDiskFixture& disk) {  // an NTFS boot sector
            disk.bytes[0] = 0xEB, disk.bytes[1] = 0x52, disk.bytes[2] = 0x90;
            std::memcpy(&disk.bytes[3], "NTFS    ", 8);
            disk.bytes[510] = 0x55, disk.bytes[511] = 0xAA;
        },
        [](CDiskFixture& disk) {  // a FAT boot sector, whose BPB lies where boot code would
            disk.bytes[0] = 0xEB, disk.bytes[1] = 0x3C, disk.bytes[2] = 0x90;
            // Plausible BPB values: 512 bytes per sector, 4 sectors per cluster, 1 reserved sector
            // and 2 FATs. They are what tells this sector from an MBR, as it carries no file
            // system name.
            disk.put(11, 512, 2), disk.bytes[13] = 4, disk.put(14, 1, 2), disk.bytes[16] = 2;
            disk.bytes[510] = 0x55, disk.bytes[511] = 0xAA;
        },
        [](CDiskFixture& disk) { disk.bytes[510] = 0x55, disk.bytes[511] = 0xAA; },  // signature, no entries
        [](CDiskFixture& disk) { disk.setMbrEntry(0, 0x07, 2048, 100, 0, 0x33); },  // a status no MBR has
    };
    for (const auto& make : cases) {
        CDiskFixture disk(1 * MiB);
        make(disk);
        const CPartitionTable table = readTable(disk);
        EXPECT_EQ(table.getScheme(), CPartitionTable::EScheme::none);
        EXPECT_TRUE(table.getPartitions().empty());
    }
    // An image of 100 bytes cannot hold even one sector. It has to come out as a volume and not as
    // a failed read.
    EXPECT_EQ(readTable(CDiskFixture(100)).getScheme(), CPartitionTable::EScheme::none);
}

TEST(PartitionTable, AZeroLengthEntryDescribesNothing) {
    CDiskFixture disk(4 * MiB);
    disk.setMbrEntry(0, 0x07, 2048, 0);
    disk.setMbrEntry(1, 0x07, 4096, 100);
    const CPartitionTable table = readTable(disk);
    ASSERT_EQ(table.getPartitions().size(), 1u);
    // The number is the slot's, not a count of the partitions found: the empty slot 1 is skipped
    // and the next one stays number 2. Otherwise clearing one slot would renumber the partitions
    // behind it.
    EXPECT_EQ(table.getPartitions()[0].number, 2);
}

// Tables that break the reader's rules, the sentence a mount's reading refuses each with, and the
// entries that a listing marks with a fault (none: a listing cannot read the table either).
struct CLyingTable {
    // Names the case in failure output and takes no part in the checks.
    const char* what;
    std::function<void(CDiskFixture&)> make;
    // Searched for inside the error's message, so a case may give just the part that matters to
    // it.
    const wchar_t* message;
    // In the order in which the listing gives its entries, since the whole vector is compared. The
    // first number has to be the entry whose fault contains the message.
    std::vector<int> faulted;
};

// The cases are shared by the refusing and the listing test, so both modes are held to the same
// sentences. Each case is applied to an empty disk of 4 MiB, which has sectors 0 to 8191; the
// numbers below count on that size.
const std::vector<CLyingTable>& lyingTables() {
    static const std::vector<CLyingTable> cases = {
        {"overlapping primaries",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x07, 2048, 2048);
             // The first partition takes sectors 2048 to 4095 and this one 4000 to 4099, so they
             // share 96 sectors. Both are marked, as neither can be said to be the wrong one.
             disk.setMbrEntry(1, 0x07, 4000, 100);
         },
         L"Partitions 1 and 2 overlap.", {1, 2}},
        {"a primary past the end",
         [](CDiskFixture& disk) { disk.setMbrEntry(0, 0x07, 2048, 8192); },
         L"Partition 1 lies past the end of the image.", {1}},
        {"a primary in the MBR's own sector", [](CDiskFixture& disk) { disk.setMbrEntry(2, 0x07, 0, 10); },
         L"Partition 3 starts in the partition table's own sector.", {3}},
        {"a chain that points back to itself",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 4096);
             disk.setMbrEntry(0, 0x07, 63, 100, 2048 * 512);
             // A link with start 0 leads to the extended partition's first sector, 2048, which is
             // the one that holds it. A reader that did not remember the sectors it had visited
             // would walk this chain forever.
             disk.setMbrEntry(1, 0x05, 0, 4096, 2048 * 512);
         },
         L"The chain of logical partitions points back into itself.", {1}},
        {"a chain that leaves the extended partition",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 2048);
             // The link leads to 2048 + 5000 = 7048. That is inside the image but behind the
             // extended partition's end at 4095, so a check against the image's size alone would
             // let it pass.
             disk.setMbrEntry(1, 0x05, 5000, 100, 2048 * 512);
         },
         L"The chain of logical partitions leaves the extended partition.", {1}},
        {"a logical partition outside its extended one",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 1024);
             // The logical partition runs from 2111 to 4110, while the extended one ends at 3071.
             // The fault goes to the logical entry because the chain itself is sound.
             disk.setMbrEntry(0, 0x07, 63, 2000, 2048 * 512);
         },
         L"Logical partition 5 lies outside the extended partition.", {5}},
        {"an overlapping logical partition",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 4096);
             // Sectors 2100 to 2199 meet the logical partition's 2111 to 2210. They also lie
             // inside the extended partition, yet entry 1 is not marked: a container is not
             // compared with the others for overlap. Starting at 2100 also avoids sector 2048,
             // which would be a different fault.
             disk.setMbrEntry(1, 0x07, 2100, 100);
             disk.setMbrEntry(0, 0x07, 63, 100, 2048 * 512);
         },
         L"Partitions 2 and 5 overlap.", {2, 5}},
        {"a protective MBR with no GPT", [](CDiskFixture& disk) { disk.setMbrEntry(0, 0xEE, 1, 8191); },
         L"The disk has a protective MBR but no usable GUID partition table: with 512-byte sectors the primary "
         L"header is missing and the backup header is missing; with 4096-byte sectors the primary header is missing "
         L"and the backup header is missing", {}},
        {"a GPT whose both headers are damaged",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 100, u""}});
             // One changed bit in each header is enough to leave no copy to fall back on. The
             // message has to give the reason for both.
             disk.bytes[512 + 40] ^= 1;
             disk.bytes[(disk.sectors() - 1) * 512 + 40] ^= 1;
         },
         L"with 512-byte sectors the primary header fails its CRC-32 and the backup header fails its CRC-32", {}},
        {"a GPT whose both entry arrays are damaged",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 100, u""}});
             disk.bytes[2 * 512] ^= 1;
             // The backup array takes the 32 sectors before the backup header, so on 8192 sectors
             // it starts at 8159. The headers are untouched and pass their own CRC-32, which
             // leaves the array's as the failing check.
             disk.bytes[(disk.sectors() - 33) * 512] ^= 1;
         },
         L"the primary header has an entry array that fails its CRC-32 and the backup header has an entry array that "
         L"fails its CRC-32", {}},
        {"a GPT entry count that would read gigabytes",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 100, u""}});
             // 4294967295 entries of 128 bytes make 549755813760 bytes. The headers are sealed
             // again, so a matching CRC-32 does not vouch for the size: the limit has to be
             // applied before the array is read.
             setBothGptHeaders(disk, 80, 0xFFFFFFFF, 4);
         },
         L"has an entry array of 549755813760 bytes, more than the 1048576 a table may have", {}},
        {"a GPT entry size that would read gigabytes",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 100, u""}});
             // Here the entry count stays as written and the size of one entry is absurd. It is
             // refused by itself, before it is multiplied by the count.
             setBothGptHeaders(disk, 84, 0x80000000, 4);
         },
         L"has entries of 2147483648 bytes", {}},
        {"a GPT entry past the end",
         [](CDiskFixture& disk) { disk.writeGpt({{CDiskFixture::basicDataType(), 40, 9000, u""}}); },
         L"Partition 1 lies past the end of the image.", {1}},
        {"GPT entries that overlap",
         [](CDiskFixture& disk) {
             // Ends are inclusive, so the two partitions share exactly sector 200. Comparing the
             // end with "less than" in place of "less than or equal" would miss it.
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 200, u""}, {CDiskFixture::basicDataType(), 200, 300, u""}});
         },
         L"Partitions 1 and 2 overlap.", {1, 2}},
        {"a GPT entry in the table's own sectors",
         [](CDiskFixture& disk) { disk.writeGpt({{CDiskFixture::basicDataType(), 2, 100, u""}}); },
         L"Partition 1 lies outside the table's usable sectors.", {1}},
        // Writes through such a partition would change the table under the other partitions.
        {"a primary that covers a link of the chain",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 4096);
             // Sectors 1000 to 2099 take in sector 2048, where the chain begins, but end before
             // the logical partition at 2111. No two partitions overlap, so the rule about the
             // table's own sectors has to catch this one.
             disk.setMbrEntry(1, 0x07, 1000, 1100);
             disk.setMbrEntry(0, 0x07, 63, 100, 2048 * 512);
         },
         L"Partition 2 covers a link of the chain of logical partitions (sector 2048), which belongs to the partition "
         L"table.", {2}},
        {"a logical partition that covers the next link",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 4096);
             disk.setMbrEntry(0, 0x07, 63, 2000, 2048 * 512);
             // The next link is at 2048 + 1024 = 3072, inside the first logical partition's range
             // of 2111 to 4110.
             disk.setMbrEntry(1, 0x05, 1024, 100, 2048 * 512);
             // The second link describes no partition and leads no further, so the chain ends
             // there and the covered link is the one fault left.
             disk.setMbrEntry(0, 0x00, 0, 0, (2048 + 1024) * 512);
         },
         L"Partition 5 covers a link of the chain of logical partitions (sector 3072)", {5}},
        {"GPT usable sectors that take in the entry array",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 2, 100, u""}});
             // With the first usable sector lowered to 2, the partition passes the check against
             // the usable range. The table's own sectors therefore have to be protected separately
             // from what the header claims.
             setBothGptHeaders(disk, 40, 2, 8);
         },
         L"Partition 1 covers the primary GPT entry array (sectors 2 to 33), which belongs to the partition table.", {1}},
    };
    return cases;
}

TEST(PartitionTable, TablesThatLieAreClearErrors) {
    for (const CLyingTable& item : lyingTables()) {
        CDiskFixture disk(4 * MiB);
        item.make(disk);
        const vesk::String message = errorOf(disk);
        EXPECT_NE(message.find(item.message), std::wstring::npos) << item.what << ": " << message.toStdWString();
    }
}

TEST(PartitionTable, AListingKeepsTheEntriesOfATableThatLiesWithTheirFaultsAndNoneAmongThePartitions) {
    for (const CLyingTable& item : lyingTables()) {
        SCOPED_TRACE(item.what);
        CDiskFixture disk(4 * MiB);
        item.make(disk);
        // No faulted entries means that the table could not be read at all, not that it is sound.
        if (item.faulted.empty()) {
            // Nothing to list: a listing is refused as a mount is.
            const vesk::String message = catchError([&] { listTable(disk); }).getMessage();
            EXPECT_NE(message.find(item.message), std::wstring::npos) << message.toStdWString();
            continue;
        }
        const CPartitionTable table = listTable(disk);
        EXPECT_TRUE(table.hasFaults());
        std::vector<int> faulted;
        for (const CPartitionTable::CEntry& entry : table.getEntries()) {
            // Entries without a fault stay in the listing next to the marked ones. They are passed
            // over here so that the comparison below also proves that no sound entry was marked.
            if (entry.fault.isEmpty()) continue;
            faulted.push_back(entry.partition.number);
            // A fault takes precedence as the reason for skipping, also for an extended entry,
            // which would otherwise say what it holds.
            EXPECT_EQ(entry.getSkipReason(), entry.fault);
        }
        EXPECT_EQ(faulted, item.faulted);
        // The first entry marked carries the sentence that a mount's reading refuses the table with.
        for (const CPartitionTable::CEntry& entry : table.getEntries()) {
            if (entry.partition.number == item.faulted.front()) {
                EXPECT_NE(entry.fault.find(item.message), std::wstring::npos) << entry.fault.toStdWString();
            }
        }
        // A faulted entry is shown in getEntries but must be missing from getPartitions, so that a
        // caller who takes its partitions from there cannot be handed a broken one.
        for (const CPartitionTable::CPartition& partition : table.getPartitions())
            EXPECT_EQ(std::count(faulted.begin(), faulted.end(), partition.number), 0) << partition.number;
    }
}

TEST(PartitionTable, ATableWithoutFaultsListsTheSameAsAMountReadsIt) {
    // One disk of each kind, since the listing mode may differ from the refusing one just in how
    // it treats faults.
    for (const CDiskFixture& disk : {mbrDisk(), gptDisk(512), gptDisk(4096)}) {
        const CPartitionTable mounted = readTable(disk), listed = listTable(disk);
        EXPECT_FALSE(listed.hasFaults());
        ASSERT_EQ(listed.getPartitions().size(), mounted.getPartitions().size());
        for (size_t i = 0; i < mounted.getPartitions().size(); ++i) {
            EXPECT_EQ(listed.getPartitions()[i].number, mounted.getPartitions()[i].number);
            EXPECT_EQ(listed.getPartitions()[i].start, mounted.getPartitions()[i].start);
            EXPECT_EQ(listed.getPartitions()[i].length, mounted.getPartitions()[i].length);
        }
        // The entries are counted as well because they include the extended partition, which
        // getPartitions leaves out.
        EXPECT_EQ(listed.getEntries().size(), mounted.getEntries().size());
    }
}

TEST(PartitionTable, EveryEntryIsListedWithItsSectorsTypeNameAndWhyAPlainMountSkipsIt) {
    // Sectors are absolute and the last is inclusive: the extended partition ends at 6144 + 8192 -
    // 1 = 14335. It stands in slot order between the primaries and its logical partitions, which
    // makes five entries for four partitions.
    const struct {
        int number;
        unsigned long long first, last;
        const wchar_t* typeName;
        bool extended;
        const wchar_t* skipReason;
    } expected[] = {{1, 2048, 4095, L"NTFS/exFAT", false, L""},
                    {2, 4096, 6143, L"FAT32 LBA", false, L""},
                    {3, 6144, 14335, L"extended LBA", true, L"extended: holds 5 and 6"},
                    {5, 6144 + 63, 6144 + 63 + 999, L"Linux", false, L""},
                    {6, 8192 + 63, 8192 + 63 + 1999, L"NTFS/exFAT", false, L""}};
    const CPartitionTable table = readTable(mbrDisk());
    ASSERT_EQ(table.getEntries().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const CPartitionTable::CEntry& entry = table.getEntries()[i];
        SCOPED_TRACE(expected[i].number);
        EXPECT_EQ(entry.partition.number, expected[i].number);
        EXPECT_EQ(entry.firstSector, expected[i].first);
        EXPECT_EQ(entry.lastSector, expected[i].last);
        EXPECT_EQ(entry.partition.getTypeName(), expected[i].typeName);
        EXPECT_EQ(entry.extended, expected[i].extended);
        EXPECT_EQ(entry.getSkipReason(), expected[i].skipReason);
    }
    EXPECT_EQ(table.getEntries()[2].logicalNumbers, (std::vector<int>{5, 6}));

    // Two numbers are joined with "and", and a longer run is given as a range from the first to
    // the last.
    const struct {
        std::vector<int> logicals;
        const wchar_t* reason;
    } holds[] = {{{}, L"extended: holds no logical partition"},
                 {{5}, L"extended: holds 5"},
                 {{5, 6}, L"extended: holds 5 and 6"},
                 {{5, 6, 7, 8}, L"extended: holds 5 to 8"}};
    for (const auto& item : holds) {
        // Built by hand without a table, so the text has to come from the flag and the numbers of
        // the entry alone.
        CPartitionTable::CEntry extended;
        extended.extended = true;
        extended.logicalNumbers = item.logicals;
        EXPECT_EQ(extended.getSkipReason(), item.reason);
    }
}

TEST(PartitionTable, TypesAreNamedAsPartitioningToolsNameThem) {
    // MBR types are looked up by their hex byte and GPT types by their GUID. A type that is not
    // known gives an empty name and not an error, as 0x42 and the last GUID show.
    const struct {
        const wchar_t* type;
        const wchar_t* name;
    } types[] = {{L"0x07", L"NTFS/exFAT"},
                 {L"0x0C", L"FAT32 LBA"},
                 {L"0x05", L"extended"},
                 {L"0x83", L"Linux"},
                 {L"0xEF", L"EFI system"},
                 {L"0x42", L""},
                 {L"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", L"EFI system"},
                 {L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", L"Microsoft basic data"},
                 {L"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", L"Microsoft reserved"},
                 {L"0FC63DAF-8483-4772-8E79-3D69D8477DE4", L"Linux filesystem"},
                 {L"00000000-0000-0000-0000-000000000001", L""}};
    for (const auto& item : types) {
        CPartitionTable::CPartition partition;
        partition.type = item.type;
        EXPECT_EQ(partition.getTypeName(), item.name) << vesk::String(item.type).toStdWString();
    }
}

TEST(PartitionTable, AGptPartitionOverTheBackupTableIsRefusedAndSaysWhichPart) {
    // A 4 MiB disk: the backup header in sector 8191, its array in 8159 to 8190. Each header's
    // usable sectors reach the disk's last, so only the table's own sectors stand in the way.
    const auto usableToTheEnd = [](CDiskFixture& disk, unsigned long long firstLba, unsigned long long lastLba) {
        disk.writeGpt({{CDiskFixture::basicDataType(), firstLba, lastLba, u""}});
        // Offset 48 holds the last usable sector. Raising it to 8191 in both headers gives the
        // same limits whichever header is read.
        setBothGptHeaders(disk, 48, disk.sectors() - 1, 8);
    };
    // This has to come after every change that seals the headers, because a new seal would make
    // the primary valid again and the backup would go unread.
    const auto damagePrimary = [](CDiskFixture& disk) { disk.bytes[512 + 40] ^= 1; };
    const struct {
        const char* what;
        std::function<void(CDiskFixture&)> make;
        const wchar_t* message;
    } cases[] = {
        {"a partition up to the last sector",
         [&](CDiskFixture& disk) { usableToTheEnd(disk, 40, 8191); },
         L"Partition 1 covers the backup GPT header (sector 8191), which belongs to the partition table."},
        {"a partition up to the backup header",
         [&](CDiskFixture& disk) { usableToTheEnd(disk, 40, 8190); },
         L"Partition 1 covers the backup GPT entry array (sectors 8159 to 8190), which belongs to the partition "
         L"table."},
        {"a partition up to the last sector, read from the backup",
         [&](CDiskFixture& disk) { usableToTheEnd(disk, 40, 8191), damagePrimary(disk); },
         L"Partition 1 covers the backup GPT header (sector 8191)"},
        {"a partition up to the backup header, read from the backup",
         [&](CDiskFixture& disk) { usableToTheEnd(disk, 8000, 8190), damagePrimary(disk); },
         L"Partition 1 covers the backup GPT entry array (sectors 8159 to 8190)"},
        {"a partition over the damaged primary's array, read from the backup",
         [&](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 2, 100, u""}});
             setBothGptHeaders(disk, 40, 2, 8);
             // The primary fails its check, so the table comes from the backup, but sectors 2 to
             // 33 stay protected: they still belong to the primary copy.
             damagePrimary(disk);
         },
         L"Partition 1 covers the primary GPT entry array (sectors 2 to 33)"},
        // An image made longer after partitioning: the backup stays where the primary's alternate
        // sector names it, and the last sector is where tools will move it.
        {"a grown image, a partition over the backup array where the primary names it",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 8170, u""}});
             disk.bytes.resize(disk.bytes.size() + MiB);
             // After growing to 5 MiB the last sector is 10239, and the backup still sits in 8191.
             // Only the primary is changed and sealed, as setBothGptHeaders would look for the
             // second header in the new last sector, where there is none.
             disk.put(512 + 48, disk.sectors() - 1, 8);
             disk.sealGptHeader(1);
         },
         L"Partition 1 covers the backup GPT entry array (sectors 8159 to 8190)"},
        {"a grown image, a partition over the new last sector",
         [](CDiskFixture& disk) {
             // The second partition starts behind the old backup header in 8191, so the new last
             // sector is the only part of the table that it touches.
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 100, u""},
                            {CDiskFixture::basicDataType(), 8200, 10239, u""}});
             disk.bytes.resize(disk.bytes.size() + MiB);
             disk.put(512 + 48, disk.sectors() - 1, 8);
             disk.sealGptHeader(1);
         },
         L"Partition 2 covers the disk's last sector, where the backup GPT header belongs (sector 10239)"},
    };
    for (const auto& item : cases) {
        CDiskFixture disk(4 * MiB);
        item.make(disk);
        const vesk::String message = errorOf(disk);
        EXPECT_NE(message.find(item.message), std::wstring::npos) << item.what << ": " << message.toStdWString();
    }
    // Up to the last usable sector of a table as tools write it, from either header.
    for (bool fromBackup : {false, true}) {
        CDiskFixture disk(4 * MiB);
        // The tightest fit that is allowed: the primary array ends at 33 and the backup array
        // starts at 8159. It shows that the checks above do not refuse a neighbouring sector.
        disk.writeGpt({{CDiskFixture::basicDataType(), 34, 8158, u""}});
        if (fromBackup) damagePrimary(disk);
        const CPartitionTable table = readTable(disk);
        EXPECT_EQ(table.isBackupUsed(), fromBackup);
        ASSERT_EQ(table.getPartitions().size(), 1u);
        EXPECT_EQ(table.getPartitions()[0].length, (8158 - 34 + 1) * 512LL);
    }
}

namespace {

// GUIDs as they lie on disk (the first three fields little-endian) and as they are written.
const unsigned char diskGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The first field's bytes 3D 2C 1B 0A read as 0A1B2C3D, then 5F 4E as 4E5F and 89 67 as 6789. The
// last eight bytes keep their order. All bytes differ within a field, so a wrong swap cannot go
// unnoticed.
const unsigned char partitionGuid[16] = {0x3D, 0x2C, 0x1B, 0x0A, 0x5F, 0x4E, 0x89, 0x67,
                                         0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};

// The disk GUID and the first entry's unique GUID of a table that writeGpt made, in both copies.
void setGptGuids(CDiskFixture& disk) {
    // 128 entries of 128 bytes are 16384 bytes, or 32 sectors of 512.
    const size_t arrayBytes = 128 * 128;
    const unsigned long long last = disk.sectors() - 1;
    // The primary array starts in sector 2 and the backup array 32 sectors before the last one. An
    // entry's unique GUID follows the 16 bytes of its type.
    for (unsigned long long arrayLba : {2ULL, last - 32})
        std::memcpy(&disk.bytes[arrayLba * 512 + 16], partitionGuid, 16);
    // Taken after the GUID is in place. Both arrays hold the same bytes, so one checksum serves
    // both headers.
    const uint32_t arrayCrc = klv::CCrc32::of(&disk.bytes[2 * 512], arrayBytes);
    for (unsigned long long lba : {1ULL, last}) {
        std::memcpy(&disk.bytes[lba * 512 + 56], diskGuid, 16);
        // The array's checksum is itself covered by the header's, so it has to be stored before
        // the header is sealed.
        disk.put(lba * 512 + 88, arrayCrc, 4);
        disk.sealGptHeader(lba);
    }
}

}  // namespace

TEST(PartitionTable, TheDiskAndEachGptPartitionCarryTheIdentitiesThatACopyOfTheImageKeeps) {
    for (bool fromBackup : {false, true}) {
        CDiskFixture disk = gptDisk(512);
        setGptGuids(disk);
        if (fromBackup) disk.bytes[512 + 40] ^= 1;
        const CPartitionTable table = readTable(disk);
        EXPECT_EQ(table.isBackupUsed(), fromBackup);
        EXPECT_EQ(table.getDiskId(), L"12345678-9ABC-DEF0-0123-456789ABCDEF");
        EXPECT_EQ(table.getPartition(1).uniqueId, L"0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
        // The second entry keeps the unique GUID that writeGpt gave it, which shows that the
        // identities are read entry by entry.
        EXPECT_EQ(table.getPartition(2).uniqueId, L"00000002-0000-0000-0000-000000000000");
    }
    CDiskFixture mbr = mbrDisk();
    // Bytes 440 to 443 of an MBR hold the disk signature, little-endian. It is reported as eight
    // upper-case hex digits. MBR entries have no identity of their own, so uniqueId stays empty.
    mbr.put(440, 0x1A2B3C4D, 4);
    const CPartitionTable mbrTable = readTable(mbr);
    EXPECT_EQ(mbrTable.getDiskId(), L"1A2B3C4D");
    for (const CPartitionTable::CPartition& partition : mbrTable.getPartitions())
        EXPECT_TRUE(partition.uniqueId.isEmpty());
    // A signature of zero is still reported, as eight zeros, because the disk has an MBR. An empty
    // identity means that there is no table.
    EXPECT_EQ(readTable(mbrDisk()).getDiskId(), L"00000000");
    EXPECT_TRUE(readTable(CDiskFixture(MiB)).getDiskId().isEmpty());
}

#ifndef _WIN32
namespace {

bool isToolInstalled(const std::string& name) {
    // The shell's exit status tells whether it finds the tool, so the tests below can skip
    // themselves on a system without it.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// An empty image file of the test's own, which a tool partitions and the test then reads.
class CToolImage {
public:
    // The process id and the test's name keep test programs that run side by side from
    // partitioning each other's file. The size has to be at least 1.
    explicit CToolImage(size_t size)
        : path(testing::TempDir() + "kalvimo-table-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img") {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        // Writing one byte at the last position gives the file its full length, and the gap before
        // it reads as zeros, like an unused disk.
        file.seekp(static_cast<std::streamoff>(size) - 1);
        file.put(0);
    }
    // Runs also when a failed ASSERT leaves the test early, so no image is left behind.
    ~CToolImage() { std::remove(path.c_str()); }

    bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    // Copies the file into a fixture, so that a test can damage the bytes without changing the
    // file. It has to be called after the tool has run.
    CDiskFixture read() const {
        std::ifstream file(path, std::ios::binary);
        CDiskFixture disk(0);
        disk.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return disk;
    }

    const std::string path;
};

}  // namespace

TEST(PartitionTable, ATableThatSgdiskMadeReadsAsSgdiskWasToldToMakeIt) {
    if (!isToolInstalled("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
    CToolImage image(8 * MiB);
    // The last partition takes every sector up to the last usable one, as "0:0" does.
    ASSERT_TRUE(image.run("sgdisk -U 12345678-9ABC-DEF0-0123-456789ABCDEF -n 1:2048:4095 -t 1:0700 "
                          "-u 1:0A1B2C3D-4E5F-6789-ABCD-EF0123456789 -c 1:Data -n 2:4096:6143 -t 2:0C01 "
                          "-u 2:FEDCBA98-7654-3210-0123-456789ABCDEF -n 3:0:0 -t 3:8300 "
                          "-u 3:11111111-2222-3333-4444-555555555555 " +
                          image.path));
    CDiskFixture disk = image.read();
    for (bool fromBackup : {false, true}) {
        // The loop goes from the intact table to the damaged one, as the wiped header stays wiped.
        // The second pass checks that the tool's own backup gives the same partitions.
        if (fromBackup) std::memset(&disk.bytes[512], 0, 512);
        const CPartitionTable table = readTable(disk);
        ASSERT_EQ(table.getScheme(), CPartitionTable::EScheme::gpt);
        EXPECT_EQ(table.isBackupUsed(), fromBackup);
        EXPECT_EQ(table.getDiskId(), L"12345678-9ABC-DEF0-0123-456789ABCDEF");
        ASSERT_EQ(table.getPartitions().size(), 3u);
        const CPartitionTable::CPartition& data = table.getPartition(1);
        EXPECT_EQ(data.start, 2048 * 512LL);
        EXPECT_EQ(data.length, 2048 * 512LL);
        EXPECT_EQ(data.type, L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
        EXPECT_EQ(data.uniqueId, L"0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
        EXPECT_EQ(data.name, L"Data");
        EXPECT_EQ(table.getPartition(2).type, L"E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
        EXPECT_FALSE(table.getPartition(2).holdsData());
        EXPECT_EQ(table.getPartition(2).uniqueId, L"FEDCBA98-7654-3210-0123-456789ABCDEF");
        const CPartitionTable::CPartition& rest = table.getPartition(3);
        EXPECT_EQ(rest.start, 6144 * 512LL);
        // The image has 16384 sectors: the backup header is in 16383 and its array in 16351 to
        // 16382. The partition's last sector is 16350, so its exclusive end is 16351 = 16384 - 33.
        EXPECT_EQ(rest.start + rest.length, (16384 - 33) * 512LL);  // up to the backup entry array
        EXPECT_EQ(rest.uniqueId, L"11111111-2222-3333-4444-555555555555");
    }
}

TEST(PartitionTable, TheTypesThatSgdiskWritesForItsCodesAreNamedAsSgdiskNamesThem) {
    if (!isToolInstalled("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
    const struct {
        const char* code;
        const wchar_t* name;
    } types[] = {{"ef00", L"EFI system"},     {"0c01", L"Microsoft reserved"}, {"0700", L"Microsoft basic data"},
                 {"2700", L"Windows recovery"}, {"ef02", L"BIOS boot"},        {"8300", L"Linux filesystem"},
                 {"8200", L"Linux swap"},     {"8e00", L"Linux LVM"},          {"fd00", L"Linux RAID"}};
    CToolImage image(16 * MiB);
    std::string command = "sgdisk";
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
        const std::string number = std::to_string(i + 1);
        // Start 0 lets the tool choose the next free place, and each partition takes 1 MiB. Nine
        // of them fit into 16 MiB with room for both copies of the table.
        command += " -n " + number + ":0:+1M -t " + number + ":" + types[i].code;
    }
    ASSERT_TRUE(image.run(command + " " + image.path));
    const CPartitionTable table = readTable(image.read());
    ASSERT_EQ(table.getEntries().size(), sizeof types / sizeof types[0]);
    // The partitions were numbered in the order of the types, so the same index serves for both
    // lists.
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
        EXPECT_EQ(table.getEntries()[i].partition.getTypeName(), types[i].name) << types[i].code;
}

TEST(PartitionTable, ATableThatSfdiskMadeReadsAsSfdiskWasToldToMakeIt) {
    if (!isToolInstalled("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
    CToolImage image(8 * MiB);
    // The script gives absolute sectors for the logical partitions, while the table on disk stores
    // them relative to their links. Getting 6144 and 9216 back shows that the reader adds the
    // right base to each.
    ASSERT_TRUE(image.run("printf 'label: dos\nlabel-id: 0x1a2b3c4d\nstart=2048, size=2048, type=7\n"
                          "start=4096, size=8192, type=5\nstart=6144, size=1024, type=83\n"
                          "start=9216, size=1024, type=7\n' | sfdisk " +
                          image.path));
    const CPartitionTable table = readTable(image.read());
    ASSERT_EQ(table.getScheme(), CPartitionTable::EScheme::mbr);
    EXPECT_EQ(table.getDiskId(), L"1A2B3C4D");
    // The extended partition in slot 2 is missing on purpose: it is an entry but not one of the
    // partitions.
    const struct {
        int number;
        long long start, length;
        const wchar_t* type;
    } expected[] = {{1, 2048, 2048, L"0x07"}, {5, 6144, 1024, L"0x83"}, {6, 9216, 1024, L"0x07"}};
    ASSERT_EQ(table.getPartitions().size(), 3u);
    for (const auto& item : expected) {
        const CPartitionTable::CPartition& partition = table.getPartition(item.number);
        EXPECT_EQ(partition.start, item.start * 512) << item.number;
        EXPECT_EQ(partition.length, item.length * 512) << item.number;
        EXPECT_EQ(partition.type, item.type) << item.number;
        EXPECT_TRUE(partition.uniqueId.isEmpty());
    }
}
#endif

TEST(PartitionTable, AnImageCutShortInsideItsTableIsAClearError) {
    CDiskFixture disk = gptDisk(512);
    // The header's CRC-32 still matches, as all of its sector is there. The usable range has to be
    // compared with the image's size before the array is read, or the user would get a bare read
    // error instead of this sentence.
    disk.bytes.resize(3 * 512);  // the MBR, the primary header and a first sector of its array
    const vesk::String message = errorOf(disk);
    EXPECT_NE(message.find(L"the primary header has usable sectors past the end of the image"), std::wstring::npos)
        << message.toStdWString();
}

namespace {

// A source that takes only whole aligned 4 KiB blocks, as an NBD export with that minimum block.
class CBlockOnlyLayer : public CMemoryLayer {
public:
    explicit CBlockOnlyLayer(std::vector<unsigned char> bytes) : CMemoryLayer(std::move(bytes), EMode::readOnly) {}
    void read(long long offset, void* data, size_t length) override {
        // Both the offset and the length have to be multiples of 4096. Any read of a single
        // 512-byte sector fails here, even one at offset 0.
        if (offset % 4096 != 0 || length % 4096 != 0) throw vesk::CError(L"unaligned", L"sys", 87);
        CMemoryLayer::read(offset, data, length);
    }
};

}  // namespace

TEST(PartitionTable, ASourceThatTakesOnlyWholeBlocksOf4KiBIsReadInThem) {
    for (const CDiskFixture& disk : {mbrDisk(), gptDisk(512), gptDisk(4096)}) {
        // The images go in directly and not through readTable, which would wrap them in a layer
        // that accepts any read.
        P<CBlockOnlyLayer> image = new CBlockOnlyLayer(disk.bytes);
        // With 512-byte sectors the primary header is at byte 512 and, on 4 MiB, the backup header
        // at 4193792, neither on a block boundary. The reader has to fetch the whole surrounding
        // block, such as the one at 4190208, and take the sector out of it.
        const CPartitionTable table(*image);
        EXPECT_NE(table.getScheme(), CPartitionTable::EScheme::none);
        EXPECT_FALSE(table.getPartitions().empty());
    }
}

TEST(PartitionTable, OnlyTheAskedSectorSizesAreTaken) {
    // The image is a valid MBR disk, so the error can come from the sector size alone. It has to
    // name the refused value.
    EXPECT_NE(catchError([] { readTable(mbrDisk(), 1024); }).getMessage().find(L"not 1024"), std::wstring::npos);
}
