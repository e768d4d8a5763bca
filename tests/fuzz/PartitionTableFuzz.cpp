// The partition-table reader fed images that are valid tables (none, MBR with a chain of
// logical partitions, GPT with 512- and 4096-byte sectors, GPT whose usable sectors reach the
// disk's last) with arbitrary bytes patched in, CRC-32s sealed again on request so that damage
// reaches past the checksums. Whatever the image: the reader returns or throws CError; it never
// reads outside the image, nor more than a few megabytes, nor anything but whole aligned 4 KiB
// blocks; what it returns lies within the image, has bytes, overlaps nothing, leaves the first
// sector's table alone and, for a GPT, the header it read and the backup header and entry array
// too; its identities are well formed. A listing of the same image (faults kept with their
// entries) reads what a mount's reading reads, marks a fault where that one refuses the table,
// and is refused as a whole only where that one is too.
#include "PartitionFixture.h"

#include "layers/LittleEndian.h"
#include "layers/PartitionTable.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <utility>

namespace {

constexpr size_t imageSize = 2 << 20;
constexpr unsigned long long readLimit = 8 << 20;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "PartitionTableFuzz: %s\n", what);
    std::abort();
}

// The image, and a reader that must stay inside it.
class CBoundedImage : public vesk::CBase, public klv::IDiskLayer {
public:
    explicit CBoundedImage(const std::vector<unsigned char>& bytes) : bytes(bytes) {}

    long long getSize() override { return static_cast<long long>(bytes.size()); }
    bool isWritable() override { return false; }
    void read(long long offset, void* data, size_t length) override {
        if (offset < 0 || static_cast<unsigned long long>(offset) + length > bytes.size())
            fail("a read outside the image");
        // Sources such as NBD exports take nothing smaller than their minimum block (up to 4 KiB).
        if (offset % 4096 != 0 || (length % 4096 != 0 && static_cast<size_t>(offset) + length != bytes.size()))
            fail("a read not of whole aligned 4 KiB blocks");
        bytesRead += static_cast<unsigned long long>(length);
        if (bytesRead > readLimit) fail("more read than a table can hold");
        if (length > 0) std::memcpy(data, bytes.data() + offset, length);
    }
    void write(long long, const void*, size_t) override { fail("a write"); }

private:
    const std::vector<unsigned char>& bytes;
    unsigned long long bytesRead = 0;
};

bool isGuidText(const vesk::String& text) {
    const std::wstring guid = text.toStdWString();
    if (guid.size() != 36) return false;
    for (size_t i = 0; i < guid.size(); ++i)
        if ((i == 8 || i == 13 || i == 18 || i == 23) ? guid[i] != L'-' : !std::iswxdigit(guid[i])) return false;
    return true;
}

// The sectors that a GPT which the reader took keeps for itself, as the image says: the header
// it read, the backup header in the last sector, and the backup's entry array (named by the
// backup header when that was read, else just before where the primary places the backup).
std::vector<std::pair<unsigned long long, unsigned long long>> gptOwnSectors(const CDiskFixture& disk,
                                                                             bool backupUsed) {
    const unsigned long long sector = disk.sector, last = disk.sectors() - 1;
    std::vector<std::pair<unsigned long long, unsigned long long>> own{{0, 1}, {last, 1}};
    const unsigned char* header = disk.bytes.data() + (backupUsed ? last : 1) * sector;
    own.push_back({backupUsed ? last : 1, 1});
    const unsigned long long arraySectors =
        (klv::getLittleEndian(header + 80, 4) * klv::getLittleEndian(header + 84, 4) + sector - 1) / sector;
    if (backupUsed) {
        own.push_back({klv::getLittleEndian(header + 72, 8), arraySectors});
    } else {
        unsigned long long backup = klv::getLittleEndian(header + 32, 8);
        if (backup <= 1 || backup > last) backup = last;
        own.push_back({backup, 1});
        if (backup >= 2 + arraySectors) own.push_back({backup - arraySectors, arraySectors});
    }
    return own;
}

CDiskFixture makeTemplate(int kind) {
    const unsigned long long sector = kind == 3 ? 4096 : 512;
    CDiskFixture disk(imageSize, sector);
    if (kind == 1) {
        disk.setMbrEntry(0, 0x07, 64, 512);
        disk.setMbrEntry(1, 0x0F, 1024, 2048);
        disk.setMbrEntry(0, 0x83, 8, 100, 1024 * 512);
        disk.setMbrEntry(1, 0x05, 200, 500, 1024 * 512);
        disk.setMbrEntry(0, 0x07, 8, 100, 1224 * 512);
    } else if (kind == 2 || kind == 3) {
        const unsigned long long last = disk.sectors();
        disk.writeGpt({{CDiskFixture::basicDataType(), last / 8, last / 4, u"one"},
                       {CDiskFixture::basicDataType(), last / 4 + 1, last / 2, u"two"}},
                      kind == 3 ? 32 : 128);
    } else if (kind == 4) {
        // Usable sectors up to the disk's last, and a partition that ends just before the backup
        // array: a patch of an end moves it over the backup's sectors.
        const unsigned long long last = disk.sectors() - 1;
        disk.writeGpt({{CDiskFixture::basicDataType(), last / 2, last - 33, u"end"}});
        for (unsigned long long lba : {1ULL, last}) {
            disk.put(lba * 512 + 48, last, 8);
            disk.sealGptHeader(lba);
        }
    }
    return disk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const CDiskFixture templates[] = {makeTemplate(0), makeTemplate(1), makeTemplate(2), makeTemplate(3),
                                             makeTemplate(4)};
    constexpr unsigned templateCount = sizeof templates / sizeof templates[0];
    // One image for every run, so that each copies the template without a new allocation.
    static CDiskFixture disk(imageSize);
    // The last template by a bit of its own, so that the first byte keeps choosing among the others.
    const CDiskFixture& chosen =
        (data[1] & 2) != 0 ? templates[templateCount - 1] : templates[data[0] % (templateCount - 1)];
    disk.bytes = chosen.bytes;
    disk.sector = chosen.sector;
    const long long askedSector = (data[0] >> 2) % 3 == 0 ? 0 : (data[0] >> 2) % 3 == 1 ? 512 : 4096;
    const bool seal = (data[1] & 1) != 0;  // the CRC-32s of both GPT headers and their arrays again
    const unsigned long long sectors = disk.sectors();
    // Patches: a sector among the first 64 or the last 64, a byte offset in it, then bytes.
    for (size_t at = 2; at + 4 <= size;) {
        const unsigned choice = data[at] % 128;
        const unsigned long long lba = choice < 64 ? choice : sectors - 128 + choice;
        const size_t offset =
            static_cast<size_t>(lba * disk.sector) + (data[at + 1] | (data[at + 2] << 8)) % disk.sector;
        const size_t length = std::min<size_t>(data[at + 3] % 32, size - at - 4);
        for (size_t i = 0; i < length && offset + i < disk.bytes.size(); ++i) disk.bytes[offset + i] = data[at + 4 + i];
        at += 4 + length;
    }
    if (seal && chosen.bytes[disk.sector] == 'E') {
        // Each header's entry array (where the header says it is) and then the header itself.
        for (unsigned long long lba : {1ULL, sectors - 1}) {
            const unsigned char* header = disk.bytes.data() + lba * disk.sector;
            const unsigned long long entries = klv::getLittleEndian(header + 72, 8);
            const unsigned long long arrayBytes =
                klv::getLittleEndian(header + 80, 4) * klv::getLittleEndian(header + 84, 4);
            if (entries < sectors && arrayBytes <= (1 << 20) && arrayBytes <= disk.bytes.size() - entries * disk.sector)
                disk.put(static_cast<size_t>(lba * disk.sector + 88),
                         klv::CCrc32::of(disk.bytes.data() + entries * disk.sector, static_cast<size_t>(arrayBytes)),
                         4);
            disk.sealGptHeader(lba);
        }
    }

    vesk::P<CBoundedImage> image = new CBoundedImage(disk.bytes);
    bool read = false;
    std::vector<klv::CPartitionTable::CPartition> readPartitions;
    try {
        const klv::CPartitionTable table(*image, askedSector);
        read = true;
        readPartitions = table.getPartitions();
        std::vector<klv::CPartitionTable::CPartition> partitions = table.getPartitions();
        std::sort(partitions.begin(), partitions.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        for (size_t i = 0; i < partitions.size(); ++i) {
            const auto& partition = partitions[i];
            if (partition.length <= 0 || partition.start < 0 ||
                partition.length > static_cast<long long>(disk.bytes.size()) - partition.start)
                fail("a partition outside the image");
            if (i > 0 && partition.start < partitions[i - 1].start + partitions[i - 1].length)
                fail("overlapping partitions");
            if (partition.start < 512) fail("a partition over the first sector's table");
            if (table.getPartition(partition.number).start != partition.start) fail("two partitions of one number");
            if (table.getScheme() == klv::CPartitionTable::EScheme::gpt ? !isGuidText(partition.uniqueId)
                                                                        : !partition.uniqueId.isEmpty())
                fail("a partition's unique GUID that is not one");
        }
        switch (table.getScheme()) {
        case klv::CPartitionTable::EScheme::none:
            if (!partitions.empty()) fail("a volume with partitions");
            if (!table.getDiskId().isEmpty()) fail("a volume with a disk identity");
            break;
        case klv::CPartitionTable::EScheme::mbr:
            if (table.getDiskId().getLength() != 8) fail("an MBR disk signature that is not 8 digits");
            break;
        case klv::CPartitionTable::EScheme::gpt: {
            if (!isGuidText(table.getDiskId())) fail("a GPT disk GUID that is not one");
            const unsigned long long sector = static_cast<unsigned long long>(table.getSectorSize());
            disk.sector = sector;
            for (const auto& own : gptOwnSectors(disk, table.isBackupUsed()))
                for (const auto& partition : partitions) {
                    const unsigned long long start = static_cast<unsigned long long>(partition.start) / sector;
                    const unsigned long long end = start + static_cast<unsigned long long>(partition.length) / sector;
                    if (own.second != 0 && start < own.first + own.second && own.first < end)
                        fail("a partition over the GPT's own sectors");
                }
            break;
        }
        }
    } catch (const vesk::CError&) {
    }

    try {
        const klv::CPartitionTable listed(*image, askedSector, klv::CPartitionTable::EFaults::list);
        if (read && listed.hasFaults()) fail("a listing that finds a fault in a table that a mount reads");
        if (!read && !listed.hasFaults()) fail("a listing that finds nothing wrong with a table that a mount refuses");
        const std::vector<klv::CPartitionTable::CPartition>& partitions = listed.getPartitions();
        if (read && partitions.size() != readPartitions.size()) fail("a listing with other partitions than a mount's");
        for (size_t i = 0; read && i < partitions.size(); ++i)
            if (partitions[i].number != readPartitions[i].number || partitions[i].start != readPartitions[i].start ||
                partitions[i].length != readPartitions[i].length)
                fail("a listing with other partitions than a mount's");
        size_t sound = 0;
        for (const auto& entry : listed.getEntries())
            if (!entry.extended && entry.fault.isEmpty()) ++sound;
        if (sound != partitions.size()) fail("a listing whose partitions are not its sound entries");
    } catch (const vesk::CError&) {
        if (read) fail("a listing refused for a table that a mount reads");
    }
    return 0;
}
