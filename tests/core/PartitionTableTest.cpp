// The partition-table reader over images built in memory: MBR with logical partitions, GPT with
// 512- and 4096-byte sectors and its backup header, volumes, and tables that lie.
#include "CatchError.h"
#include "PartitionFixture.h"

#include "layers/PartitionTable.h"

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>

#include <gtest/gtest.h>

#include <functional>

using klv::CPartitionTable;
using vesk::P;

namespace {

// Typed as size_t, so products such as 8 * MiB are already in the type used for image sizes.
constexpr size_t MiB = 1 << 20;

// A sector size of 0 leaves the choice to the reader. The GPT tests rely on this: they pass
// nothing for a disk of 4096-byte sectors and still expect 4096 back. The stream lives only inside
// this function, so the tests look at the returned table without touching the image again.
CPartitionTable readTable(const CDiskFixture& disk, long long sectorSize = 0) {
    P<vesk::CMemoryStream> stream = new vesk::CMemoryStream(disk.bytes);
    return CPartitionTable(*stream, sectorSize);
}

// Reads with the default sector size and keeps just the message. The table itself is thrown away,
// so this suits images whose reading has to fail.
vesk::String errorOf(const CDiskFixture& disk) {
    return catchError([&] { readTable(disk); }).getMessage();
}

// A field of both GPT headers changed, and each sealed again, so that only the field is wrong.
void setBothGptHeaders(CDiskFixture& disk, size_t field, unsigned long long value, int count) {
    // The primary header is in sector 1 and the backup in the last sector. Both must get the same
    // change, or the reader could fall back to the untouched one. The offset counts in 512-byte
    // sectors, so this helper fits only disks of that sector size.
    for (unsigned long long lba : {1ULL, disk.sectors() - 1}) {
        disk.put(lba * 512 + field, value, count);
        // Without a new seal the header would be turned down for its CRC-32, and the check on the
        // changed field would not be reached.
        disk.sealGptHeader(lba);
    }
}

// Two primaries, and an extended partition with two logical ones.
CDiskFixture mbrDisk() {
    // 8 MiB are 16384 sectors. The extended partition ends before sector 6144 + 8192 = 14336, so
    // everything fits.
    CDiskFixture disk(8 * MiB);
    disk.setMbrEntry(0, 0x07, 2048, 2048, 0, 0x80);
    disk.setMbrEntry(1, 0x0C, 4096, 2048);
    disk.setMbrEntry(2, 0x0F, 6144, 8192);
    // From here on the entries go into the links of the chain, whose byte offset is the fifth
    // argument. A logical partition counts from its own link, so this one starts at sector 6144 +
    // 63 = 6207.
    disk.setMbrEntry(0, 0x83, 63, 1000, 6144 * 512);
    // The pointer to the next link counts from the start of the extended partition, not from the
    // current link: 6144 + 2048 = sector 8192. In this first link the two bases are the same
    // sector.
    disk.setMbrEntry(1, 0x05, 2048, 4096, 6144 * 512);
    // The second link is at sector 8192, so its partition starts at 8192 + 63 = 8255. A reader
    // that took the extended partition as the base would arrive at 6207 again.
    disk.setMbrEntry(0, 0x07, 63, 2000, (6144 + 2048) * 512);
    return disk;
}

CDiskFixture gptDisk(unsigned long long sector) {
    // Both sizes give 8192 sectors. With 4096-byte sectors, 4 MiB would be only 1024 sectors, too
    // few for a partition that ends at sector 2000.
    CDiskFixture disk(sector == 512 ? 4 * MiB : 32 * MiB, sector);
    // The two numbers are the first and last sector, both included. The second partition starts
    // right after the first, so a reader that took the end one sector too far would report an
    // overlap. The second name has a letter outside ASCII to exercise the UTF-16 decoding.
    disk.writeGpt({{CDiskFixture::basicDataType(), 40, 1000, u"first"},
                   {CDiskFixture::basicDataType(), 1001, 2000, u"Zw\u00f6lf"}});
    return disk;
}

}  // namespace

// Primaries keep the number of their slot and logical partitions count from 5, however few
// primaries there are. With two primaries and an extended entry in slot 3, the numbers are 1, 2, 5
// and 6.
TEST(PartitionTable, MbrPrimaryAndLogicalPartitionsAreNumberedAsWindowsAndLinuxDo) {
    const CPartitionTable table = readTable(mbrDisk());
    ASSERT_EQ(table.getScheme(), CPartitionTable::EScheme::mbr);
    EXPECT_EQ(table.getSectorSize(), 512);
    const auto& partitions = table.getPartitions();
    // Four and not five: the extended partition is a container for the chain and is not listed
    // itself.
    ASSERT_EQ(partitions.size(), 4u);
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
    // The lookup goes by partition number, not by position: number 5 is the third item of the
    // list.
    EXPECT_EQ(table.getPartition(5).start, expected[2].start);
    // Slot 3 is in use on the disk, but it holds the extended partition, so asking for it is an
    // error like asking for an empty slot.
    EXPECT_NE(catchError([&] { table.getPartition(3); }).getMessage().find(L"no partition 3"), std::wstring::npos);
}

// An MBR does not record its sector size, so the caller's value decides what the entries mean.
// Start 256 is byte 1048576 with 4096-byte sectors, but would be byte 131072 with 512-byte ones.
TEST(PartitionTable, MbrSectorsOf4096BytesWhenTheCallerSaysSo) {
    CDiskFixture disk(16 * MiB, 4096);
    disk.setMbrEntry(0, 0x07, 256, 1024);
    const CPartitionTable table = readTable(disk, 4096);
    ASSERT_EQ(table.getPartitions().size(), 1u);
    EXPECT_EQ(table.getPartitions()[0].start, 256 * 4096LL);
    EXPECT_EQ(table.getPartitions()[0].length, 1024 * 4096LL);
}

TEST(PartitionTable, GptPartitionsWithTheirTypesAndNamesAtEitherSectorSize) {
    for (unsigned long long sector : {512ULL, 4096ULL}) {
        // No sector size is passed, so the reader has to find it from where the GPT header lies:
        // byte 512 or byte 4096.
        const CPartitionTable table = readTable(gptDisk(sector));
        ASSERT_EQ(table.getScheme(), CPartitionTable::EScheme::gpt) << sector;
        EXPECT_EQ(table.getSectorSize(), static_cast<long long>(sector));
        EXPECT_FALSE(table.isBackupUsed());
        const auto& partitions = table.getPartitions();
        ASSERT_EQ(partitions.size(), 2u);
        EXPECT_EQ(partitions[0].number, 1);
        EXPECT_EQ(partitions[0].start, static_cast<long long>(40 * sector));
        // Both ends count, so 40 to 1000 is 1000 - 40 + 1 = 961 sectors: 492032 bytes with
        // 512-byte sectors and 3936256 with 4096-byte ones.
        EXPECT_EQ(partitions[0].length, static_cast<long long>(961 * sector));
        // A GPT stores the first three groups of a GUID in little-endian order, so the reader has
        // to swap their bytes to get this text.
        EXPECT_EQ(partitions[0].type, L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
        EXPECT_EQ(partitions[0].name, L"first");
        EXPECT_EQ(partitions[1].number, 2);
        EXPECT_EQ(partitions[1].start, static_cast<long long>(1001 * sector));
        EXPECT_EQ(partitions[1].name, vesk::String(L"Zw\u00f6lf"));
        EXPECT_TRUE(partitions[1].holdsData());
    }
}

TEST(PartitionTable, ADamagedPrimaryGptHeaderOrEntryArrayFallsBackToTheBackup) {
    // Each damage touches the primary copy alone and leaves the backup header and its array whole.
    // Byte 60 of the first entry lies in its name, so the second damage leaves a believable entry
    // that just the array's CRC gives away.
    const std::function<void(CDiskFixture&)> damages[] = {
        [](CDiskFixture& disk) { disk.bytes[512 + 40] ^= 1; },              // header field, CRC now wrong
        [](CDiskFixture& disk) { disk.bytes[2 * 512 + 60] ^= 1; },          // entry array, array CRC wrong
        [](CDiskFixture& disk) { std::memset(&disk.bytes[512], 0, 512); },  // header gone
    };
    for (const auto& damage : damages) {
        // Built anew for each damage, so that no case inherits the harm done by the one before.
        CDiskFixture disk = gptDisk(512);
        damage(disk);
        const CPartitionTable table = readTable(disk);
        EXPECT_TRUE(table.isBackupUsed());
        // The backup has to give the same two partitions, names included, so its own entry array
        // must have been found and read.
        ASSERT_EQ(table.getPartitions().size(), 2u);
        EXPECT_EQ(table.getPartitions()[1].name, vesk::String(L"Zw\u00f6lf"));
    }
}

TEST(PartitionTable, ImagesWithoutATableAreVolumes) {
    // The signature 55 AA ends boot sectors and MBRs alike, so it cannot decide alone. The reader
    // has to look at the rest of the sector before it takes four entries from it.
    const std::function<void(CDiskFixture&)> cases[] = {
        [](CDiskFixture&) {},  // all zeros
        [](CDiskFixture& disk) {  // an NTFS boot sector
            // Jump instruction, file system name and signature, as NTFS starts its volumes.
            disk.bytes[0] = 0xEB, disk.bytes[1] = 0x52, disk.bytes[2] = 0x90;
            std::memcpy(&disk.bytes[3], "NTFS    ", 8);
            disk.bytes[510] = 0x55, disk.bytes[511] = 0xAA;
        },
        [](CDiskFixture& disk) {  // a FAT boot sector, whose BPB lies where boot code would
            disk.bytes[0] = 0xEB, disk.bytes[1] = 0x3C, disk.bytes[2] = 0x90;
            // The BIOS parameter block: 512 bytes per sector, 4 sectors per cluster, 1 reserved
            // sector and 2 FATs. No file system name is written, so these numbers are what marks
            // the volume.
            disk.put(11, 512, 2), disk.bytes[13] = 4, disk.put(14, 1, 2), disk.bytes[16] = 2;
            disk.bytes[510] = 0x55, disk.bytes[511] = 0xAA;
        },
        [](CDiskFixture& disk) { disk.bytes[510] = 0x55, disk.bytes[511] = 0xAA; },  // signature, no entries
        [](CDiskFixture& disk) { disk.setMbrEntry(0, 0x07, 2048, 100, 0, 0x33); },  // a status no MBR has
    };
    for (const auto& make : cases) {
        // 1 MiB is 2048 sectors, so the entry with status 0x33, which starts at sector 2048, is
        // also past the end. The expected answer is still "no table" and not an error, so the
        // status has to be judged before the bounds.
        CDiskFixture disk(1 * MiB);
        make(disk);
        const CPartitionTable table = readTable(disk);
        EXPECT_EQ(table.getScheme(), CPartitionTable::EScheme::none);
        EXPECT_TRUE(table.getPartitions().empty());
    }
    // An image shorter than one sector cannot hold a table, and that is no error either.
    EXPECT_EQ(readTable(CDiskFixture(100)).getScheme(), CPartitionTable::EScheme::none);
}

// The empty first slot is skipped, but it still counts in the numbering, so the partition in the
// second slot stays number 2.
TEST(PartitionTable, AZeroLengthEntryDescribesNothing) {
    CDiskFixture disk(4 * MiB);
    disk.setMbrEntry(0, 0x07, 2048, 0);
    disk.setMbrEntry(1, 0x07, 4096, 100);
    const CPartitionTable table = readTable(disk);
    ASSERT_EQ(table.getPartitions().size(), 1u);
    EXPECT_EQ(table.getPartitions()[0].number, 2);
}

TEST(PartitionTable, TablesThatLieAreClearErrors) {
    // The images have 8192 sectors of 512 bytes unless a case says otherwise. Each message is
    // looked for as a part of the error text, so a case may give just the piece that matters to
    // it.
    const struct {
        const char* what;
        std::function<void(CDiskFixture&)> make;
        const wchar_t* message;
    } cases[] = {
        {"overlapping primaries",
         [](CDiskFixture& disk) {
             // Partition 1 takes sectors 2048 to 4095, so a start at 4000 falls inside it.
             disk.setMbrEntry(0, 0x07, 2048, 2048);
             disk.setMbrEntry(1, 0x07, 4000, 100);
         },
         L"Partitions 1 and 2 overlap."},
        {"a primary past the end",
         [](CDiskFixture& disk) { disk.setMbrEntry(0, 0x07, 2048, 8192); },
         L"Partition 1 lies past the end of the image."},
        {"a primary in the MBR's own sector", [](CDiskFixture& disk) { disk.setMbrEntry(2, 0x07, 0, 10); },
         L"Partition 3 starts in the partition table's own sector."},
        {"a chain that points back to itself",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 4096);
             disk.setMbrEntry(0, 0x07, 63, 100, 2048 * 512);
             // Start 0 counts from the extended partition, so the next link is sector 2048, the
             // one being read. Without a check the walk would never end.
             disk.setMbrEntry(1, 0x05, 0, 4096, 2048 * 512);
         },
         L"The chain of logical partitions points back into itself."},
        {"a chain that leaves the extended partition",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 2048);
             // The next link would be at 2048 + 5000 = 7048. That is still inside the image, so
             // the bounds of the image alone would not catch it; the extended partition ends at
             // sector 4095.
             disk.setMbrEntry(1, 0x05, 5000, 100, 2048 * 512);
         },
         L"The chain of logical partitions leaves the extended partition."},
        {"a logical partition outside its extended one",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 1024);
             // The partition runs from 2111 to 4110, while the extended one ends at 3071.
             disk.setMbrEntry(0, 0x07, 63, 2000, 2048 * 512);
         },
         L"Logical partition 5 lies outside the extended partition."},
        {"an overlapping logical partition",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 4096);
             // The primary takes sectors 2100 to 2199 and the logical one 2111 to 2210. The error
             // names these two and not the extended partition, which also surrounds the primary.
             disk.setMbrEntry(1, 0x07, 2100, 100);
             disk.setMbrEntry(0, 0x07, 63, 100, 2048 * 512);
         },
         L"Partitions 2 and 5 overlap."},
        {"a protective MBR with no GPT", [](CDiskFixture& disk) { disk.setMbrEntry(0, 0xEE, 1, 8191); },
         L"The disk has a protective MBR but no usable GUID partition table: with 512-byte sectors the primary "
         L"header is missing and the backup header is missing; with 4096-byte sectors the primary header is missing "
         L"and the backup header is missing"},
        {"a GPT whose both headers are damaged",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 100, u""}});
             // Not sealed again on purpose: the wrong CRC-32 is the point here, and the backup
             // gets the same flipped bit so that no copy is left to use.
             disk.bytes[512 + 40] ^= 1;
             disk.bytes[(disk.sectors() - 1) * 512 + 40] ^= 1;
         },
         L"with 512-byte sectors the primary header fails its CRC-32 and the backup header fails its CRC-32"},
        {"a GPT whose both entry arrays are damaged",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 100, u""}});
             disk.bytes[2 * 512] ^= 1;
             // The backup array comes before its header: 32 sectors of entries and then the header
             // in the last one, so it starts 33 sectors from the end.
             disk.bytes[(disk.sectors() - 33) * 512] ^= 1;
         },
         L"the primary header has an entry array that fails its CRC-32 and the backup header has an entry array that "
         L"fails its CRC-32"},
        {"a GPT entry count that would read gigabytes",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 100, u""}});
             // The entry count is at offset 80. With 128-byte entries, 4294967295 * 128 =
             // 549755813760 bytes, so the size has to be worked out in 64 bits and refused before
             // memory is taken for it.
             setBothGptHeaders(disk, 80, 0xFFFFFFFF, 4);
         },
         L"has an entry array of 549755813760 bytes, more than the 1048576 a table may have"},
        {"a GPT entry size that would read gigabytes",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 100, u""}});
             // The size of one entry is at offset 84. It is refused by itself, whatever the entry
             // count.
             setBothGptHeaders(disk, 84, 0x80000000, 4);
         },
         L"has entries of 2147483648 bytes"},
        {"a GPT entry past the end",
         [](CDiskFixture& disk) { disk.writeGpt({{CDiskFixture::basicDataType(), 40, 9000, u""}}); },
         L"Partition 1 lies past the end of the image."},
        {"GPT entries that overlap",
         [](CDiskFixture& disk) {
             // Sector 200 is the last of one and the first of the other. This single shared sector
             // is enough, since the ends are included.
             disk.writeGpt({{CDiskFixture::basicDataType(), 40, 200, u""}, {CDiskFixture::basicDataType(), 200, 300, u""}});
         },
         L"Partitions 1 and 2 overlap."},
        {"a GPT entry in the table's own sectors",
         [](CDiskFixture& disk) { disk.writeGpt({{CDiskFixture::basicDataType(), 2, 100, u""}}); },
         L"Partition 1 lies outside the table's usable sectors."},
        // Writes through such a partition would change the table under the other partitions.
        {"a primary that covers a link of the chain",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 4096);
             // The primary takes sectors 1000 to 2099 and so covers the link at 2048. The logical
             // partition starts at 2111, so the two do not overlap, and the link is the one thing
             // hit.
             disk.setMbrEntry(1, 0x07, 1000, 1100);
             disk.setMbrEntry(0, 0x07, 63, 100, 2048 * 512);
         },
         L"Partition 2 covers part of the partition table."},
        {"a logical partition that covers the next link",
         [](CDiskFixture& disk) {
             disk.setMbrEntry(0, 0x05, 2048, 4096);
             disk.setMbrEntry(0, 0x07, 63, 2000, 2048 * 512);
             // The next link is at 2048 + 1024 = 3072, inside the logical partition, which runs
             // from 2111 to 4110.
             disk.setMbrEntry(1, 0x05, 1024, 100, 2048 * 512);
             // An empty entry at sector 3072 gives the chain a link to end on without adding a
             // second logical partition.
             disk.setMbrEntry(0, 0x00, 0, 0, (2048 + 1024) * 512);
         },
         L"Partition 5 covers part of the partition table."},
        {"GPT usable sectors that take in the entry array",
         [](CDiskFixture& disk) {
             disk.writeGpt({{CDiskFixture::basicDataType(), 2, 100, u""}});
             // Offset 40 holds the first usable sector, eight bytes long. Set to 2, it lets the
             // partition pass the usable range check, so the comparison with the table's own
             // sectors has to stop it.
             setBothGptHeaders(disk, 40, 2, 8);
         },
         L"Partition 1 covers part of the partition table."},
    };
    for (const auto& item : cases) {
        // A fresh image for each case, as the cases write straight into it.
        CDiskFixture disk(4 * MiB);
        item.make(disk);
        const vesk::String message = errorOf(disk);
        EXPECT_NE(message.find(item.message), std::wstring::npos) << item.what << ": " << message.toStdWString();
    }
}

TEST(PartitionTable, AnImageCutShortInsideItsTableIsAClearError) {
    CDiskFixture disk = gptDisk(512);
    // The primary header is still whole and its CRC-32 still fits. It is wrong only about the
    // image, which now ends after sector 2, far short of the usable sectors it names.
    disk.bytes.resize(3 * 512);  // the MBR, the primary header and a first sector of its array
    const vesk::String message = errorOf(disk);
    EXPECT_NE(message.find(L"the primary header has usable sectors past the end of the image"), std::wstring::npos)
        << message.toStdWString();
}

namespace {

// A source that takes only whole aligned 4 KiB blocks, as an NBD export with that minimum block.
class CBlockOnlyStream : public vesk::CMemoryStream {
public:
    using vesk::CMemoryStream::CMemoryStream;
    // Keeps its own copy of the position, since read() has to judge the offset as well as the
    // length.
    void seek(long long to) override {
        at = to;
        vesk::CMemoryStream::seek(to);
    }
    void read(void* data, int length) override {
        // A read that passes moves on by a multiple of 4096, so the verdict on the next read stays
        // right although the stored position is not advanced.
        if (at % 4096 != 0 || length % 4096 != 0) throw vesk::CError(L"unaligned", L"sys", 87);
        vesk::CMemoryStream::read(data, length);
    }

private:
    // Zero is aligned, so a first read without a seek is accepted.
    long long at = 0;
};

}  // namespace

TEST(PartitionTable, ASourceThatTakesOnlyWholeBlocksOf4KiBIsReadInThem) {
    // The disks with 512-byte sectors are the hard ones: their primary header is at byte 512 and
    // their backup header in the last 512 bytes. The reader must fetch the whole block around each
    // and cut the sector out.
    for (const CDiskFixture& disk : {mbrDisk(), gptDisk(512), gptDisk(4096)}) {
        P<CBlockOnlyStream> stream = new CBlockOnlyStream(disk.bytes);
        // An unaligned read would throw out of this constructor and fail the test.
        const CPartitionTable table(*stream);
        EXPECT_NE(table.getScheme(), CPartitionTable::EScheme::none);
        EXPECT_FALSE(table.getPartitions().empty());
    }
}

TEST(PartitionTable, OnlyTheAskedSectorSizesAreTaken) {
    // The disk itself is good, so the sector size is the one thing to object to.
    EXPECT_NE(catchError([] { readTable(mbrDisk(), 1024); }).getMessage().find(L"not 1024"), std::wstring::npos);
}
