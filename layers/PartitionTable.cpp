#include "PartitionTable.h"

#include "Crc32.h"
#include "LittleEndian.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

namespace klv {

namespace {

// Also the largest single read that CReader accepts, which keeps its buffer small and its length
// within an int. A usual array of 128 entries of 128 bytes takes 16384.
constexpr unsigned long long maxEntryArrayBytes = 1 << 20;
constexpr unsigned long long readAlignment = 4096;
// Counts links of the chain, including those that hold no partition.
constexpr int maxLogicalPartitions = 128;
// Four entries of 16 bytes follow from here and end at 510, where the 55 AA signature stands. The
// links of logical partitions use the same layout.
constexpr size_t mbrEntriesAt = 446;
constexpr unsigned char gptProtectiveType = 0xEE;
// Written exactly as guidText formats a type, in upper case and without braces, because holdsData
// compares the strings.
constexpr const wchar_t* microsoftReservedType = L"E3C9E316-0B5C-4DB8-817D-F92DF00215AE";

// The types for an extended partition: the original one, the one addressed by LBA, and Linux's
// own.
bool isExtendedType(unsigned char type) { return type == 0x05 || type == 0x0F || type == 0x85; }

vesk::CError tableError(const vesk::String& message) {
    return vesk::CError(message, vesk::String(), -1, vesk::CProps().add(L"action", L"CPartitionTable read"));
}

// A volume's own boot sector also ends in 55 AA; its BIOS parameter block tells it apart from
// a partition table, whose bytes at those places are boot code.
bool isVolumeBootSector(const unsigned char* sector) {
    // Both file systems put their name at byte 3, right after the jump instruction, and that alone
    // settles it. FAT has no such dependable name, so its fields are examined below.
    if (std::memcmp(sector + 3, "NTFS    ", 8) == 0 || std::memcmp(sector + 3, "EXFAT   ", 8) == 0) return true;
    const bool jump = (sector[0] == 0xEB && sector[2] == 0x90) || sector[0] == 0xE9;
    const unsigned long long bytesPerSector = getLittleEndian(sector + 11, 2);
    const unsigned clusterSectors = sector[13];
    const bool sectorSizeOk = bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 ||
                              bytesPerSector == 4096;
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4. Zero
    // would pass that test and is excluded first.
    const bool clusterOk = clusterSectors != 0 && (clusterSectors & (clusterSectors - 1)) == 0;
    // All the conditions must hold together, since boot code can match one or two of them by
    // chance. The last two are the reserved sectors, at least one, and the number of FATs.
    return jump && sectorSizeOk && clusterOk && getLittleEndian(sector + 14, 2) >= 1 &&
           (sector[16] == 1 || sector[16] == 2);
}

// Takes 16 bytes and gives the usual text form in upper case. The bytes 16 E3 C9 E3 at the start
// become E3C9E316, while the last eight bytes appear in the order they are stored.
vesk::String guidText(const unsigned char* bytes) {
    // The first three fields are little-endian, the last two big-endian.
    return vesk::CStringFormat(L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X")
           << static_cast<unsigned>(getLittleEndian(bytes, 4)) << static_cast<unsigned>(getLittleEndian(bytes + 4, 2))
           << static_cast<unsigned>(getLittleEndian(bytes + 6, 2)) << static_cast<unsigned>(bytes[8])
           << static_cast<unsigned>(bytes[9]) << static_cast<unsigned>(bytes[10]) << static_cast<unsigned>(bytes[11])
           << static_cast<unsigned>(bytes[12]) << static_cast<unsigned>(bytes[13]) << static_cast<unsigned>(bytes[14])
           << static_cast<unsigned>(bytes[15]);
}

// UTF-16LE up to the first NUL; pairs of surrogates become one character where wchar_t holds it.
vesk::String utf16Text(const unsigned char* bytes, size_t units) {
    std::wstring text;
    for (size_t i = 0; i < units; ++i) {
        unsigned unit = static_cast<unsigned>(getLittleEndian(bytes + 2 * i, 2));
        if (unit == 0) break;
        // Where wchar_t has 16 bits, the two halves are appended one after the other and remain a
        // valid pair. The check on i + 1 keeps the look at the second half inside the field.
        if (sizeof(wchar_t) == 4 && unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            const unsigned low = static_cast<unsigned>(getLittleEndian(bytes + 2 * (i + 1), 2));
            if (low >= 0xDC00 && low < 0xE000) {
                // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A half without
                // its partner is kept as it stands.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        text += static_cast<wchar_t>(unit);
    }
    return vesk::String(text);
}

}  // namespace

// Reads of the image that never reach past its end.
class CPartitionTable::CReader {
public:
    explicit CReader(IDiskLayer& disk) : disk(disk), size(disk.getSize()) {
        if (size < 0) throw tableError(L"The image reports a negative size.");
    }

    unsigned long long getSize() const { return static_cast<unsigned long long>(size); }

    bool isWithin(unsigned long long offset, unsigned long long length) const {
        // The subtraction cannot wrap, because the offset was compared first, whereas offset +
        // length could. An empty range at the very end counts as within.
        return offset <= getSize() && length <= getSize() - offset;
    }

    // Reads cover whole aligned 4 KiB blocks (up to the image's end), because a source may take
    // nothing smaller: an NBD export with a minimum block of 4096 refuses a 512-byte read.
    std::vector<unsigned char> read(unsigned long long offset, unsigned long long length) {
        if (!isWithin(offset, length) || length > maxEntryArrayBytes)
            throw tableError(vesk::CStringFormat(L"The partition table points past the end of the image (%I64u bytes "
                                                 L"at %I64u of %I64u).")
                             << length << offset << getSize());
        if (length == 0) return std::vector<unsigned char>();
        const unsigned long long first = offset / readAlignment * readAlignment;
        const unsigned long long end = std::min(getSize(), (offset + length + readAlignment - 1) / readAlignment * readAlignment);
        std::vector<unsigned char> bytes(static_cast<size_t>(end - first));
        disk.read(static_cast<long long>(first), bytes.data(), bytes.size());
        return std::vector<unsigned char>(bytes.begin() + static_cast<long>(offset - first),
                                          bytes.begin() + static_cast<long>(offset - first + length));
    }

private:
    IDiskLayer& disk;
    long long size;
};

struct CPartitionTable::CGptHeader {
    unsigned long long lba = 0;
    unsigned long long alternateLba = 0;
    vesk::String diskGuid;
    unsigned long long entriesLba = 0;
    unsigned long long firstUsable = 0;
    unsigned long long lastUsable = 0;
    std::vector<unsigned char> entries;
    unsigned long long entrySize = 0;
};

// False just for Microsoft's reserved partition, which has no file system. MBR types have the form
// 0x07 and never equal a GUID, so for them it is true.
bool CPartitionTable::CPartition::holdsData() const { return type != microsoftReservedType; }

vesk::String CPartitionTable::CPartition::getSkipReason() const {
    return holdsData() ? vesk::String() : vesk::String(L"Microsoft reserved: holds no file system");
}

vesk::String CPartitionTable::CPartition::getTypeName() const {
    struct CName {
        const wchar_t* type;
        const wchar_t* name;
    };
    // The names fdisk and gdisk give them, shortened where Windows' own name is plainer.
    static const CName names[] = {
        {L"0x01", L"FAT12"},
        {L"0x04", L"FAT16 <32M"},
        {L"0x05", L"extended"},
        {L"0x06", L"FAT16"},
        {L"0x07", L"NTFS/exFAT"},
        {L"0x0B", L"FAT32"},
        {L"0x0C", L"FAT32 LBA"},
        {L"0x0E", L"FAT16 LBA"},
        {L"0x0F", L"extended LBA"},
        {L"0x27", L"Windows recovery"},
        {L"0x82", L"Linux swap"},
        {L"0x83", L"Linux"},
        {L"0x85", L"Linux extended"},
        {L"0x8E", L"Linux LVM"},
        {L"0xEE", L"GPT protective"},
        {L"0xEF", L"EFI system"},
        {L"0xFD", L"Linux RAID"},
        {L"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", L"EFI system"},
        {L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", L"Microsoft basic data"},
        {microsoftReservedType, L"Microsoft reserved"},
        {L"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", L"Windows recovery"},
        {L"21686148-6449-6E6F-744E-656564454649", L"BIOS boot"},
        {L"0FC63DAF-8483-4772-8E79-3D69D8477DE4", L"Linux filesystem"},
        {L"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", L"Linux swap"},
        {L"E6D6D379-F507-44C2-A23C-238F2A3DF928", L"Linux LVM"},
        {L"A19D880F-05FC-4D3B-A006-743F0F84911E", L"Linux RAID"},
    };
    for (const CName& known : names)
        if (type == known.type) return known.name;
    return vesk::String();
}

vesk::String CPartitionTable::CEntry::getSkipReason() const {
    if (!fault.isEmpty()) return fault;
    if (!extended) return partition.getSkipReason();
    if (logicalNumbers.empty()) return L"extended: holds no logical partition";
    vesk::String holds = vesk::CStringFormat(L"extended: holds %d") << logicalNumbers.front();
    if (logicalNumbers.size() == 2) holds += vesk::CStringFormat(L" and %d") << logicalNumbers.back();
    else if (logicalNumbers.size() > 2) holds += vesk::CStringFormat(L" to %d") << logicalNumbers.back();
    return holds;
}

bool CPartitionTable::hasFaults() const {
    return std::any_of(entries.begin(), entries.end(), [](const CEntry& entry) { return !entry.fault.isEmpty(); });
}

CPartitionTable::CPartitionTable(IDiskLayer& disk, long long askedSectorSize, EFaults faults) : faults(faults) {
    if (askedSectorSize != 0 && askedSectorSize != 512 && askedSectorSize != 4096)
        throw tableError(vesk::CStringFormat(L"Partition tables have 512- or 4096-byte sectors, not %I64d.")
                         << askedSectorSize);
    CReader reader(disk);
    if (reader.getSize() < 512) return;
    const std::vector<unsigned char> first = reader.read(0, 512);
    if (first[510] != 0x55 || first[511] != 0xAA || isVolumeBootSector(first.data())) return;

    bool protective = false, anyEntry = false;
    for (int slot = 0; slot < 4; ++slot) {
        const unsigned char* entry = first.data() + mbrEntriesAt + 16 * slot;
        // Boot code or a volume's data, not a table: an MBR's entries are active or not.
        if (entry[0] != 0x00 && entry[0] != 0x80) return;
        if (entry[4] == gptProtectiveType) protective = true;
        if (entry[4] != 0) anyEntry = true;
    }
    if (!anyEntry) return;

    if (protective) {
        vesk::String problems;
        for (long long candidate : {512LL, 4096LL}) {
            if (askedSectorSize != 0 && candidate != askedSectorSize) continue;
            vesk::String problem;
            if (readGpt(reader, candidate, problem)) {
                scheme = EScheme::gpt;
                sectorSize = candidate;
                finishEntries();
                return;
            }
            if (!problems.isEmpty()) problems += L"; ";
            problems += problem;
        }
        throw tableError(L"The disk has a protective MBR but no usable GUID partition table: " + problems);
    }
    scheme = EScheme::mbr;
    sectorSize = askedSectorSize != 0 ? askedSectorSize : 512;
    diskId = vesk::CStringFormat(L"%08X") << static_cast<unsigned>(getLittleEndian(first.data() + 440, 4));
    addTableRange(0, 1, static_cast<unsigned long long>(sectorSize), L"the MBR");
    readMbr(reader, first);
    finishEntries();
}

// Searches by number and not by index, because numbers have gaps: empty slots keep theirs, and
// logical partitions start at 5. The reference points into this table and lives no longer than it
// does.
const CPartitionTable::CPartition& CPartitionTable::getPartition(int number) const {
    for (const CPartition& partition : partitions)
        if (partition.number == number) return partition;
    throw vesk::CError(vesk::CStringFormat(L"The disk has no partition %d.") << number, vesk::String(), -1,
                       vesk::CProps().add(L"action", L"CPartitionTable getPartition"));
}

namespace {

// An MBR entry of count sectors from first: 32-bit sector numbers times a sector of at most
// 4096 bytes, so no product here overflows 64 bits.
CPartitionTable::CEntry mbrEntry(int number, unsigned char type, unsigned long long first, unsigned long long count,
                                 unsigned long long sector) {
    CPartitionTable::CEntry entry;
    entry.partition.number = number;
    entry.partition.start = static_cast<long long>(first * sector);
    entry.partition.length = static_cast<long long>(count * sector);
    entry.partition.type = vesk::CStringFormat(L"0x%02X") << static_cast<unsigned>(type);
    entry.firstSector = first;
    entry.lastSector = first + count - 1;
    entry.extended = isExtendedType(type);
    return entry;
}

}  // namespace

void CPartitionTable::readMbr(CReader& reader, const std::vector<unsigned char>& first) {
    const unsigned long long sector = static_cast<unsigned long long>(sectorSize);
    bool extendedSeen = false;
    for (int slot = 0; slot < 4; ++slot) {
        const unsigned char* bytes = first.data() + mbrEntriesAt + 16 * slot;
        const unsigned char type = bytes[4];
        const unsigned long long start = getLittleEndian(bytes + 8, 4), count = getLittleEndian(bytes + 12, 4);
        // An entry of no sectors describes nothing: Windows skips it too.
        if (type == 0 || count == 0) continue;
        const size_t index = addEntry(mbrEntry(slot + 1, type, start, count, sector));
        if (start == 0)
            fault(index, vesk::CStringFormat(L"Partition %d starts in the partition table's own sector.") << slot + 1);
        if (!entries[index].extended) {
            ensureWithinImage(reader, index);
            continue;
        }
        // A listing follows the chain of a sound extended partition only.
        if (extendedSeen)
            fault(index, L"The MBR holds more than one extended partition.");
        else if (!reader.isWithin(start * sector, count * sector))
            fault(index, L"The extended partition lies past the end of the image.");
        else if (start != 0)
            readLogicalPartitions(reader, index);
        extendedSeen = true;
    }
}

// Each link of the chain is a sector with two entries: the logical partition, from that
// sector, and the next link, from the extended partition's start. A fault of the chain itself
// ends it, and is the extended partition's.
void CPartitionTable::readLogicalPartitions(CReader& reader, size_t extendedEntry) {
    const unsigned long long sector = static_cast<unsigned long long>(sectorSize);
    const unsigned long long extendedStart = entries[extendedEntry].firstSector;
    const unsigned long long extendedEnd = entries[extendedEntry].lastSector + 1;
    std::set<unsigned long long> seen;
    unsigned long long link = extendedStart;
    int number = 5;
    while (true) {
        if (!seen.insert(link).second)
            return fault(extendedEntry, L"The chain of logical partitions points back into itself.");
        if (static_cast<int>(seen.size()) > maxLogicalPartitions)
            return fault(extendedEntry, vesk::CStringFormat(L"The chain of logical partitions is longer than %d links.")
                                            << maxLogicalPartitions);
        if (link < extendedStart || link >= extendedEnd)
            return fault(extendedEntry, L"The chain of logical partitions leaves the extended partition.");
        const std::vector<unsigned char> ebr = reader.read(link * sector, 512);
        addTableRange(link, 1, sector, L"a link of the chain of logical partitions");
        if (ebr[510] != 0x55 || ebr[511] != 0xAA)
            return fault(extendedEntry,
                         vesk::CStringFormat(L"The link of logical partition %d has no signature.") << number);
        const unsigned char* own = ebr.data() + mbrEntriesAt;
        const unsigned char* next = own + 16;
        const unsigned long long start = getLittleEndian(own + 8, 4), count = getLittleEndian(own + 12, 4);
        if (own[4] != 0 && count != 0) {
            entries[extendedEntry].logicalNumbers.push_back(number);
            const size_t index = addEntry(mbrEntry(number, own[4], link + start, count, sector));
            if (start == 0 || link + start + count > extendedEnd)
                fault(index, vesk::CStringFormat(L"Logical partition %d lies outside the extended partition.") << number);
            ensureWithinImage(reader, index);
            ++number;
        }
        if (next[4] == 0 || getLittleEndian(next + 12, 4) == 0) return;
        link = extendedStart + getLittleEndian(next + 8, 4);
    }
}

bool CPartitionTable::readGpt(CReader& reader, long long withSectorSize, vesk::String& problem) {
    const unsigned long long sector = static_cast<unsigned long long>(withSectorSize);
    const unsigned long long sectors = reader.getSize() / sector;
    if (sectors < 3) {
        problem = vesk::CStringFormat(L"with %I64d-byte sectors the image is too small for one") << withSectorSize;
        return false;
    }

    // Checks one header and its array; what is wrong goes to why.
    auto readHeader = [&](unsigned long long lba, CGptHeader& header, vesk::String& why) {
        const std::vector<unsigned char> bytes = reader.read(lba * sector, sector);
        if (std::memcmp(bytes.data(), "EFI PART", 8) != 0) {
            why = L"is missing";
            return false;
        }
        const unsigned long long headerSize = getLittleEndian(bytes.data() + 12, 4);
        if (headerSize < 92 || headerSize > sector) {
            why = vesk::CStringFormat(L"has a size of %I64u bytes") << headerSize;
            return false;
        }
        std::vector<unsigned char> checked(bytes.begin(), bytes.begin() + static_cast<long>(headerSize));
        std::memset(checked.data() + 16, 0, 4);
        if (CCrc32::of(checked.data(), checked.size()) != getLittleEndian(bytes.data() + 16, 4)) {
            why = L"fails its CRC-32";
            return false;
        }
        if (getLittleEndian(bytes.data() + 24, 8) != lba) {
            why = L"names another sector as its own";
            return false;
        }
        header.alternateLba = getLittleEndian(bytes.data() + 32, 8);
        header.diskGuid = guidText(bytes.data() + 56);
        header.firstUsable = getLittleEndian(bytes.data() + 40, 8);
        header.lastUsable = getLittleEndian(bytes.data() + 48, 8);
        header.lba = lba;
        const unsigned long long entriesLba = getLittleEndian(bytes.data() + 72, 8);
        header.entriesLba = entriesLba;
        const unsigned long long count = getLittleEndian(bytes.data() + 80, 4);
        header.entrySize = getLittleEndian(bytes.data() + 84, 4);
        if (header.firstUsable > header.lastUsable || header.lastUsable >= sectors) {
            why = L"has usable sectors past the end of the image";
            return false;
        }
        if (header.entrySize < 128 || header.entrySize > 4096 || header.entrySize % 8 != 0) {
            why = vesk::CStringFormat(L"has entries of %I64u bytes") << header.entrySize;
            return false;
        }
        // Both are 32-bit, so the product cannot overflow; what it would make the reader read can be huge.
        const unsigned long long arrayBytes = count * header.entrySize;
        if (arrayBytes > maxEntryArrayBytes) {
            why = vesk::CStringFormat(L"has an entry array of %I64u bytes, more than the %I64u a table may have")
                  << arrayBytes << maxEntryArrayBytes;
            return false;
        }
        if (entriesLba >= sectors || !reader.isWithin(entriesLba * sector, arrayBytes)) {
            why = L"has an entry array past the end of the image";
            return false;
        }
        header.entries = reader.read(entriesLba * sector, arrayBytes);
        if (CCrc32::of(header.entries.data(), header.entries.size()) != getLittleEndian(bytes.data() + 88, 4)) {
            why = L"has an entry array that fails its CRC-32";
            return false;
        }
        return true;
    };

    CGptHeader header;
    vesk::String primaryProblem, backupProblem;
    if (!readHeader(1, header, primaryProblem)) {
        if (!readHeader(sectors - 1, header, backupProblem)) {
            problem = vesk::CStringFormat(L"with %I64d-byte sectors the primary header %s and the backup header %s")
                      << withSectorSize << primaryProblem << backupProblem;
            return false;
        }
        backupUsed = true;
        backupReason = L"the primary GPT header " + primaryProblem;
    }

    diskId = header.diskGuid;
    // The table's own sectors: the protective MBR, the header and array that were read, and the
    // other header and array, which were not. Tools place those where the one read implies (the
    // backup header in the disk's last sector with its array just before it; the primary at
    // sector 1 with its array just after it), and the usable sectors of a header that is wrong
    // may take them in: a partition there would destroy the copy that a damaged table is
    // restored from.
    const unsigned long long arraySectors = (header.entries.size() + sector - 1) / sector;
    tableRanges.clear();
    addTableRange(0, 1, sector, L"the protective MBR");
    addTableRange(header.lba, 1, sector, backupUsed ? L"the backup GPT header" : L"the primary GPT header");
    addTableRange(header.entriesLba, arraySectors, sector,
                  backupUsed ? L"the backup GPT entry array" : L"the primary GPT entry array");
    if (backupUsed) {
        addTableRange(1, 1, sector, L"the primary GPT header");
        addTableRange(2, arraySectors, sector, L"the primary GPT entry array");
    } else {
        unsigned long long backupLba = header.alternateLba;
        if (backupLba <= header.lba || backupLba >= sectors) backupLba = sectors - 1;
        addTableRange(backupLba, 1, sector, L"the backup GPT header");
        if (backupLba >= 2 + arraySectors)
            addTableRange(backupLba - arraySectors, arraySectors, sector, L"the backup GPT entry array");
        if (backupLba != sectors - 1)
            addTableRange(sectors - 1, 1, sector, L"the disk's last sector, where the backup GPT header belongs");
    }

    static const unsigned char unused[16] = {};
    const size_t entrySize = static_cast<size_t>(header.entrySize);
    entries.clear();
    for (size_t at = 0, index = 0; at + entrySize <= header.entries.size(); at += entrySize, ++index) {
        const unsigned char* bytes = header.entries.data() + at;
        if (std::memcmp(bytes, unused, 16) == 0) continue;
        CEntry entry;
        entry.firstSector = getLittleEndian(bytes + 32, 8);
        entry.lastSector = getLittleEndian(bytes + 40, 8);
        CPartition& partition = entry.partition;
        partition.number = static_cast<int>(index + 1);
        // Bytes only where they fit: an entry with a fault may name any sectors.
        if (entry.firstSector <= entry.lastSector && entry.lastSector < sectors) {
            partition.start = static_cast<long long>(entry.firstSector * sector);
            partition.length = static_cast<long long>((entry.lastSector - entry.firstSector + 1) * sector);
        }
        partition.type = guidText(bytes);
        partition.name = utf16Text(bytes + 56, 36);
        partition.uniqueId = guidText(bytes + 16);
        const size_t added = addEntry(entry);
        if (entry.lastSector >= sectors)
            fault(added, vesk::CStringFormat(L"Partition %d lies past the end of the image.") << partition.number);
        else if (entry.firstSector > entry.lastSector || entry.firstSector < header.firstUsable ||
                 entry.lastSector > header.lastUsable)
            fault(added,
                  vesk::CStringFormat(L"Partition %d lies outside the table's usable sectors.") << partition.number);
    }
    return true;
}

size_t CPartitionTable::addEntry(CEntry entry) {
    entries.push_back(entry);
    return entries.size() - 1;
}

void CPartitionTable::ensureWithinImage(CReader& reader, size_t entry) {
    const CPartition& partition = entries[entry].partition;
    if (!reader.isWithin(static_cast<unsigned long long>(partition.start), static_cast<unsigned long long>(partition.length)))
        fault(entry, vesk::CStringFormat(L"Partition %d lies past the end of the image.") << partition.number);
}

void CPartitionTable::fault(size_t entry, const vesk::String& message) {
    if (faults == EFaults::refuse) throw tableError(message);
    vesk::String& kept = entries[entry].fault;
    if (kept.find(message) != std::wstring::npos) return;
    if (!kept.isEmpty()) kept += L" ";
    kept += message;
}

void CPartitionTable::addTableRange(unsigned long long lba, unsigned long long count, unsigned long long sector,
                                    const wchar_t* what) {
    if (count == 0) return;
    vesk::String where;
    if (count == 1) where = vesk::CStringFormat(L" (sector %I64u)") << lba;
    else where = vesk::CStringFormat(L" (sectors %I64u to %I64u)") << lba << lba + count - 1;
    tableRanges.push_back({lba * sector, count * sector, what + where});
}

void CPartitionTable::finishEntries() {
    std::vector<size_t> byStart;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].extended && entries[i].partition.length > 0) byStart.push_back(i);
    std::sort(byStart.begin(), byStart.end(), [&](size_t a, size_t b) {
        const CPartition &first = entries[a].partition, &second = entries[b].partition;
        return first.start != second.start ? first.start < second.start : first.number < second.number;
    });
    // Each partition against the one before it that reaches furthest: while none overlap, that is
    // its neighbour, so a refusal names the first overlap in start order; a listing marks every
    // partition that overlaps another.
    const size_t none = entries.size();
    size_t furthest = none;
    for (size_t i : byStart) {
        const CPartition& partition = entries[i].partition;
        if (furthest != none) {
            const CPartition& reach = entries[furthest].partition;
            if (partition.start < reach.start + reach.length) {
                const vesk::String message = vesk::CStringFormat(L"Partitions %d and %d overlap.") << reach.number
                                                                                                  << partition.number;
                fault(furthest, message);
                fault(i, message);
            }
        }
        if (furthest == none || partition.start + partition.length >
                                    entries[furthest].partition.start + entries[furthest].partition.length)
            furthest = i;
    }
    for (size_t i : byStart) {
        const CPartition& partition = entries[i].partition;
        const auto start = static_cast<unsigned long long>(partition.start);
        const auto end = start + static_cast<unsigned long long>(partition.length);
        for (const CTableRange& range : tableRanges)
            if (range.length != 0 && range.start < end && start < range.start + range.length)
                fault(i, vesk::CStringFormat(L"Partition %d covers %s, which belongs to the partition table.")
                             << partition.number << range.what);
    }
    std::sort(entries.begin(), entries.end(),
              [](const CEntry& a, const CEntry& b) { return a.partition.number < b.partition.number; });
    partitions.clear();
    for (const CEntry& entry : entries)
        if (!entry.extended && entry.fault.isEmpty()) partitions.push_back(entry.partition);
}

}  // namespace klv
