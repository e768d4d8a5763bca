// The partition-table reader fed images that are valid tables (none, MBR with a chain of
// logical partitions, GPT with 512- and 4096-byte sectors) with arbitrary bytes patched in,
// CRC-32s sealed again on request so that damage reaches past the checksums. Whatever the
// image: the reader returns or throws CError; it never reads outside the image, nor more than a
// few megabytes, nor anything but whole aligned 4 KiB blocks; what it returns lies within the
// image, has bytes, overlaps nothing and leaves the first sector's table alone.
#include "PartitionFixture.h"

#include "layers/PartitionTable.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t imageSize = 2 << 20;
constexpr unsigned long long readLimit = 8 << 20;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "PartitionTableFuzz: %s\n", what);
    std::abort();
}

// The image, and a reader that must stay inside it.
class CBoundedImage : public vesk::CBase, public vesk::IInStream {
public:
    explicit CBoundedImage(const std::vector<unsigned char>& bytes) : bytes(bytes) {}

    long long getSize() override { return static_cast<long long>(bytes.size()); }
    void seek(long long to) override { position = to; }
    void read(void* data, int length) override {
        if (length < 0 || position < 0 || static_cast<unsigned long long>(position) + length > bytes.size())
            fail("a read outside the image");
        // Sources such as NBD exports take nothing smaller than their minimum block (up to 4 KiB).
        if (position % 4096 != 0 || (length % 4096 != 0 && static_cast<size_t>(position) + length != bytes.size()))
            fail("a read not of whole aligned 4 KiB blocks");
        bytesRead += static_cast<unsigned long long>(length);
        if (bytesRead > readLimit) fail("more read than a table can hold");
        if (length > 0) std::memcpy(data, bytes.data() + position, static_cast<size_t>(length));
        position += length;
    }

private:
    const std::vector<unsigned char>& bytes;
    long long position = 0;
    unsigned long long bytesRead = 0;
};

CDiskFixture makeTemplate(int kind) {
    const unsigned long long sector = kind == 3 ? 4096 : 512;
    CDiskFixture disk(imageSize, sector);
    if (kind == 1) {
        disk.setMbrEntry(0, 0x07, 64, 512);
        disk.setMbrEntry(1, 0x0F, 1024, 2048);
        disk.setMbrEntry(0, 0x83, 8, 100, 1024 * 512);
        disk.setMbrEntry(1, 0x05, 200, 500, 1024 * 512);
        disk.setMbrEntry(0, 0x07, 8, 100, 1224 * 512);
    } else if (kind >= 2) {
        const unsigned long long last = disk.sectors();
        disk.writeGpt({{CDiskFixture::basicDataType(), last / 8, last / 4, u"one"},
                       {CDiskFixture::basicDataType(), last / 4 + 1, last / 2, u"two"}},
                      kind == 3 ? 32 : 128);
    }
    return disk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const CDiskFixture templates[] = {makeTemplate(0), makeTemplate(1), makeTemplate(2), makeTemplate(3)};
    // One image for every run, so that each copies the template without a new allocation.
    static CDiskFixture disk(imageSize);
    disk.bytes = templates[data[0] % 4].bytes;
    disk.sector = templates[data[0] % 4].sector;
    const long long askedSector = (data[0] >> 2) % 3 == 0 ? 0 : (data[0] >> 2) % 3 == 1 ? 512 : 4096;
    const bool seal = (data[1] & 1) != 0;
    const unsigned long long sectors = disk.sectors();
    // Patches: a sector among the first 64 or the last 64, a byte offset in it, then bytes.
    for (size_t at = 2; at + 4 <= size;) {
        const unsigned choice = data[at] % 128;
        const unsigned long long lba = choice < 64 ? choice : sectors - 128 + choice;
        const size_t offset = static_cast<size_t>(lba * disk.sector) + (data[at + 1] | (data[at + 2] << 8)) % disk.sector;
        const size_t length = std::min<size_t>(data[at + 3] % 32, size - at - 4);
        for (size_t i = 0; i < length && offset + i < disk.bytes.size(); ++i) disk.bytes[offset + i] = data[at + 4 + i];
        at += 4 + length;
    }
    if (seal && templates[data[0] % 4].bytes[disk.sector] == 'E') {
        disk.sealGptHeader(1);
        disk.sealGptHeader(sectors - 1);
    }

    vesk::P<CBoundedImage> image = new CBoundedImage(disk.bytes);
    try {
        const klv::CPartitionTable table(*image, askedSector);
        std::vector<klv::CPartitionTable::CPartition> partitions = table.getPartitions();
        std::sort(partitions.begin(), partitions.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        for (size_t i = 0; i < partitions.size(); ++i) {
            const auto& partition = partitions[i];
            if (partition.length <= 0 || partition.start < 0 ||
                partition.length > static_cast<long long>(disk.bytes.size()) - partition.start)
                fail("a partition outside the image");
            if (i > 0 && partition.start < partitions[i - 1].start + partitions[i - 1].length) fail("overlapping partitions");
            if (partition.start < 512) fail("a partition over the first sector's table");
            if (table.getPartition(partition.number).start != partition.start) fail("two partitions of one number");
        }
        if (table.getScheme() == klv::CPartitionTable::EScheme::none && !partitions.empty()) fail("a volume with partitions");
    } catch (const vesk::CError&) {
    }
    return 0;
}
