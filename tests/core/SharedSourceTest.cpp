// Partitions of one source used at once: a window per partition over the one source, each
// written and read by a thread of its own in many requests of random sizes, as the workers of
// four disks of one image do. Afterwards every byte is where its own disk wrote it, and no disk's
// bytes are in another's partition or between them. Also with an overlay per partition, over
// windows that only read the source.
#include "MemoryLayer.h"
#include "TestBytes.h"

#include "layers/Overlay.h"
#include "layers/WindowLayer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

using klv::IDiskLayer;
using vesk::P;

namespace {

constexpr int diskCount = 4;
constexpr long long gap = 64 * 1024;
// Sizes that differ, and are no multiple of one another, so that a request that lands at
// another window's offset shows as a misplaced byte.
constexpr long long partitionSizes[diskCount] = {1 << 20, (1 << 20) + 4096, (1 << 20) - 512, 900 * 1024};

struct CPartitionedSource {
    long long starts[diskCount];
    std::vector<unsigned char> original;
    P<CMemoryLayer> source;

    // pieceSize: the source copies requests in pieces, and lets other threads' requests in
    // between, as a file does.
    explicit CPartitionedSource(size_t pieceSize) {
        long long at = gap;
        for (int disk = 0; disk < diskCount; ++disk) {
            starts[disk] = at;
            at += partitionSizes[disk] + gap;
        }
        original = pattern(static_cast<size_t>(at), 200);
        source = new CMemoryLayer(original);
        source->setKeepsJournal(false);
        source->setPieceSize(pieceSize);
    }
};

// What one disk's program does: requests of 1 byte to 192 KiB at random offsets, two writes to
// each read, the bytes of each write its own (its disk, its request, their offset). The model is
// the disk as its program must see it; a read that differs from it is reported.
std::string useDisk(IDiskLayer& disk, int number, std::vector<unsigned char>& model) {
    std::mt19937 random(static_cast<unsigned>(number) * 7919u + 1u);
    const long long size = disk.getSize();
    std::vector<unsigned char> buffer;
    for (int request = 0; request < 400; ++request) {
        const long long offset = static_cast<long long>(random() % static_cast<unsigned>(size));
        const long long longest = std::min<long long>(size - offset, random() % 4 == 0 ? 192 * 1024 : 8192);
        const size_t length = 1 + random() % static_cast<unsigned>(longest);
        if (random() % 3 != 0) {
            buffer = pattern(length, static_cast<unsigned>(number * 1000003 + request));
            disk.write(offset, buffer.data(), length);
            std::copy(buffer.begin(), buffer.end(), model.begin() + offset);
        } else {
            buffer.assign(length, 0);
            disk.read(offset, buffer.data(), length);
            if (!std::equal(buffer.begin(), buffer.end(), model.begin() + offset))
                return "disk " + std::to_string(number) + " read other bytes at " + std::to_string(offset);
        }
    }
    return std::string();
}

// Every disk's program at once, each on a thread of its own.
void useDisksAtOnce(const std::vector<P<IDiskLayer>>& disks, std::vector<std::vector<unsigned char>>& models) {
    std::vector<std::string> failures(disks.size());
    std::vector<std::thread> threads;
    for (size_t disk = 0; disk < disks.size(); ++disk)
        threads.emplace_back(
            [&, disk] { failures[disk] = useDisk(*disks[disk], static_cast<int>(disk), models[disk]); });
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

std::vector<unsigned char> readAll(IDiskLayer& disk) {
    std::vector<unsigned char> bytes(static_cast<size_t>(disk.getSize()));
    disk.read(0, bytes.data(), bytes.size());
    return bytes;
}

// The first byte at which the partition's bytes differ from what its disk must hold, or -1.
long long firstDifference(const std::vector<unsigned char>& bytes, long long start,
                          const std::vector<unsigned char>& expected) {
    const auto at = std::mismatch(expected.begin(), expected.end(), bytes.begin() + start);
    return at.first == expected.end() ? -1 : at.first - expected.begin();
}

}  // namespace

TEST(SharedSource, DisksOfOnePartitionedSourceUsedAtOnceFindEveryByteWhereTheyWroteIt) {
    for (size_t pieceSize : {size_t(0), size_t(512)}) {
        CPartitionedSource image(pieceSize);
        std::vector<P<IDiskLayer>> disks;
        std::vector<std::vector<unsigned char>> models;
        for (int disk = 0; disk < diskCount; ++disk) {
            // Each disk over a view of its own, as the source opener stacks them.
            disks.push_back(
                new klv::CWindowLayer(image.source->openView(), image.starts[disk], partitionSizes[disk], true));
            models.emplace_back(image.original.begin() + image.starts[disk],
                                image.original.begin() + image.starts[disk] + partitionSizes[disk]);
        }
        useDisksAtOnce(disks, models);

        const std::vector<unsigned char> bytes = image.source->getBytes();
        std::vector<unsigned char> expected = image.original;
        for (int disk = 0; disk < diskCount; ++disk) {
            EXPECT_EQ(firstDifference(bytes, image.starts[disk], models[disk]), -1)
                << "disk " << disk << ", pieces of " << pieceSize;
            EXPECT_EQ(readAll(*disks[static_cast<size_t>(disk)]), models[disk]);
            std::copy(models[disk].begin(), models[disk].end(), expected.begin() + image.starts[disk]);
        }
        // Nothing between the partitions, nor before or after them, was touched.
        EXPECT_EQ(firstDifference(bytes, 0, expected), -1) << "pieces of " << pieceSize;
    }
}

TEST(SharedSource, DisksWithAnOverlayEachOverOnePartitionedSourceKeepTheirOwnBytesAndTheSourceIsOnlyRead) {
    CPartitionedSource image(512);
    std::vector<P<IDiskLayer>> disks;
    std::vector<P<CMemoryLayer>> files;
    std::vector<std::vector<unsigned char>> models;
    std::vector<klv::CBasePlace> places;
    for (int disk = 0; disk < diskCount; ++disk) {
        klv::CBasePlace place;
        place.partition = disk + 1;
        place.start = image.starts[disk];
        place.sourceSize = image.source->getSize();
        places.push_back(place);
        files.push_back(new CMemoryLayer({}, CMemoryLayer::EMode::growing));
        files.back()->setKeepsJournal(false);
        P<IDiskLayer> window =
            new klv::CWindowLayer(image.source->openView(), image.starts[disk], partitionSizes[disk], false);
        disks.push_back(new klv::COverlay(window, files.back(), place, true));
        models.emplace_back(image.original.begin() + image.starts[disk],
                            image.original.begin() + image.starts[disk] + partitionSizes[disk]);
    }
    useDisksAtOnce(disks, models);

    EXPECT_EQ(image.source->getBytes(), image.original);
    EXPECT_EQ(image.source->getCalls(CMemoryLayer::ECall::write), 0);
    for (int disk = 0; disk < diskCount; ++disk) {
        EXPECT_EQ(readAll(*disks[static_cast<size_t>(disk)]), models[disk]) << "disk " << disk;
        // What each overlay keeps is its own disk's, found again over its own partition.
        P<IDiskLayer> window = new klv::CWindowLayer(image.source, image.starts[disk], partitionSizes[disk], false);
        P<klv::COverlay> reopened = new klv::COverlay(
            window, new CMemoryLayer(files[static_cast<size_t>(disk)]->getBytes(), CMemoryLayer::EMode::growing),
            places[static_cast<size_t>(disk)], false);
        EXPECT_EQ(readAll(*reopened), models[disk]) << "disk " << disk;
    }
}
