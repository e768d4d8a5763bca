// The copy-on-write overlay over memory layers: what it reads and writes, the order in which
// its data, map and flushes reach the overlay file, what a host killed at any moment leaves,
// the overlays it refuses (of another base, in another place, damaged ones), those that earlier
// releases made, and several threads at once.
#include "CatchError.h"
#include "MemoryLayer.h"
#include "TestBytes.h"

#include "layers/Crc32.h"
#include "layers/Overlay.h"
#include "layers/WindowLayer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

using klv::CBasePlace;
using klv::COverlay;
using vesk::P;
using ECall = CMemoryLayer::ECall;

namespace {

constexpr long long block = COverlay::blockSize;
constexpr long long header = COverlay::headerSize;

CBasePlace placeOf(int partition, long long start, long long sourceSize, const wchar_t* sourceId) {
    CBasePlace place;
    place.partition = partition;
    place.start = start;
    place.sourceSize = sourceSize;
    place.sourceId = sourceId;
    return place;
}

const CBasePlace fixturePlace = placeOf(2, 1 << 20, 64 << 20, L"5D3B8C1E-0F2A-4B6C-9D7E-112233445566");

struct COverlayFixture {
    std::vector<unsigned char> original;
    P<CMemoryLayer> base;
    P<CMemoryLayer> file;
    P<COverlay> overlay;
    std::vector<unsigned char> model;

    explicit COverlayFixture(long long size = 16 * block, std::vector<unsigned char> fileBytes = {})
        : original(pattern(static_cast<size_t>(size), 9)),
          base(new CMemoryLayer(original, CMemoryLayer::EMode::readOnly)),
          file(new CMemoryLayer(std::move(fileBytes), CMemoryLayer::EMode::growing)),
          overlay(new COverlay(base, file, fixturePlace, true)),
          model(original) {}

    void write(long long at, const std::vector<unsigned char>& data) {
        overlay->write(at, data.data(), data.size());
        std::copy(data.begin(), data.end(), model.begin() + at);
    }

    static std::vector<unsigned char> readAll(klv::IDiskLayer& from) {
        std::vector<unsigned char> bytes(static_cast<size_t>(from.getSize()));
        from.read(0, bytes.data(), bytes.size());
        return bytes;
    }

    P<COverlay> reopen(std::vector<unsigned char> fileBytes, const CBasePlace& place = fixturePlace) {
        return new COverlay(base, new CMemoryLayer(std::move(fileBytes), CMemoryLayer::EMode::growing), place, true);
    }
};

long long dataStart(long long baseSize) {
    const long long mapEnd = header + (baseSize + block - 1) / block * 4;
    return (mapEnd + block - 1) / block * block;
}

// The header as a release before the base's place was recorded wrote it: version 1, zeros
// after the slots' offset, one CRC-32 of the first 60 bytes.
std::vector<unsigned char> asFirstVersion(std::vector<unsigned char> bytes, unsigned char version = 1) {
    bytes[8] = version;
    std::fill(bytes.begin() + 48, bytes.begin() + header, 0);
    const uint32_t crc = klv::CCrc32::of(bytes.data(), 60);
    for (int i = 0; i < 4; ++i) bytes[60 + static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));
    return bytes;
}

}  // namespace

TEST(Overlay, WritesReadBackAndTheBaseNeverChanges) {
    COverlayFixture fixture;
    EXPECT_TRUE(fixture.overlay->isFormatted());
    EXPECT_EQ(fixture.overlay->getVersion(), 2);
    EXPECT_TRUE(fixture.overlay->isWritable());
    EXPECT_EQ(fixture.overlay->getSize(), 16 * block);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.original);

    fixture.write(100, pattern(5000, 1));             // part of a fresh block
    fixture.write(3 * block, pattern(2 * block, 2));  // whole fresh blocks
    fixture.write(5 * block - 10, pattern(20, 3));    // across a held block and a fresh one
    fixture.write(200, pattern(10, 4));               // a held block again
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    EXPECT_EQ(fixture.base->getBytes(), fixture.original);
    EXPECT_EQ(fixture.overlay->getHeldBlockCount(), 4);

    P<COverlay> reopened = fixture.reopen(fixture.file->getBytes());
    EXPECT_FALSE(reopened->isFormatted());
    EXPECT_EQ(reopened->getHeldBlockCount(), 4);
    EXPECT_EQ(fixture.readAll(*reopened), fixture.model);
}

TEST(Overlay, APartialWriteToAFreshBlockTakesTheRestOfTheBlockFromTheBase) {
    COverlayFixture fixture;
    fixture.write(block + 1000, pattern(100, 6));
    // The slot holds the whole block: the base's bytes around the write, never zeros.
    const long long slot = dataStart(16 * block);
    const std::vector<unsigned char> bytes = fixture.file->getBytes();
    ASSERT_GE(static_cast<long long>(bytes.size()), slot + block);
    EXPECT_TRUE(std::equal(bytes.begin() + slot, bytes.begin() + slot + block, fixture.model.begin() + block));
}

TEST(Overlay, NewBlocksAreAcknowledgedAfterTheirDataAndThenTheirMapEntryAreFlushed) {
    COverlayFixture fixture;
    const long long slots = dataStart(16 * block);

    // A sequential megabyte of fresh blocks: one data write, a flush, one map write, a flush.
    fixture.file->clearJournal();
    fixture.write(0, pattern(16 * block, 7));
    std::vector<CMemoryLayer::CChange> journal = fixture.file->getJournal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].call, ECall::write);
    EXPECT_EQ(journal[0].offset, slots);
    EXPECT_EQ(journal[0].bytes.size(), static_cast<size_t>(16 * block));
    EXPECT_EQ(journal[1].call, ECall::flush);
    EXPECT_EQ(journal[2].call, ECall::write);
    EXPECT_EQ(journal[2].offset, header);
    EXPECT_EQ(journal[2].bytes.size(), 16u * 4);
    EXPECT_EQ(journal[3].call, ECall::flush);

    // A rewrite of held blocks is one write in place, and no flush until flush() asks for one.
    fixture.file->clearJournal();
    fixture.write(block / 2, pattern(2 * block, 8));
    journal = fixture.file->getJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].call, ECall::write);
    EXPECT_EQ(journal[0].offset, slots + block / 2);
    fixture.overlay->flush(1000);  // the controller's, at unmount
    journal = fixture.file->getJournal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].call, ECall::flush);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
}

TEST(Overlay, AHostKilledAtAnyMomentLeavesEveryAcknowledgedWrite) {
    COverlayFixture fixture;
    struct CAcknowledged {
        size_t journalLength;
        std::vector<unsigned char> model;
    };
    std::vector<CAcknowledged> acknowledged{{fixture.file->getJournalLength(), fixture.model}};
    const long long writes[][2] = {
        {10, 100}, {block * 2 + 5, block}, {block * 7, 3 * block}, {300, 50}, {block * 15, 10}};
    unsigned seed = 20;
    for (const auto& item : writes) {
        fixture.write(item[0], pattern(static_cast<size_t>(item[1]), seed++));
        acknowledged.push_back({fixture.file->getJournalLength(), fixture.model});
    }
    // Every prefix of the overlay's changes is what a kill at that moment leaves; formatting
    // that was cut short is no overlay yet, and is refused, never taken for an empty one.
    for (size_t length = acknowledged.front().journalLength; length <= fixture.file->getJournalLength(); ++length) {
        P<COverlay> reopened = fixture.reopen(fixture.file->replay(length));
        const std::vector<unsigned char> seen = fixture.readAll(*reopened);
        const CAcknowledged* last = &acknowledged.front();
        for (const CAcknowledged& ack : acknowledged)
            if (ack.journalLength <= length) last = &ack;
        // Writes here do not overlap, so whatever came after the last acknowledged one can only
        // add bytes of its own; everything acknowledged must read back.
        for (size_t i = 0; i < seen.size(); ++i) {
            if (last->model[i] != fixture.original[i]) {
                ASSERT_EQ(seen[i], last->model[i]) << "prefix " << length << " byte " << i;
            }
        }
    }
    EXPECT_NE(catchError([&] { fixture.reopen(fixture.file->replay(1)); }).getMessage().find(L"not a kalvimo overlay"),
              std::wstring::npos);
}

TEST(Overlay, TrimsDropWholeHeldBlocksOnlyAndTheirSlotsAreTakenAgain) {
    COverlayFixture fixture;
    fixture.write(0, pattern(4 * block, 30));
    const size_t fileSize = fixture.file->getBytes().size();
    fixture.file->clearJournal();
    fixture.overlay->trim(block / 2, 3 * block);  // block 0 and 3 in part, 1 and 2 whole
    EXPECT_EQ(fixture.overlay->getHeldBlockCount(), 2);
    // The map entries go first, flushed, and only then are the slots given back.
    const std::vector<CMemoryLayer::CChange> journal = fixture.file->getJournal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].call, ECall::write);
    EXPECT_EQ(journal[0].offset, header + 4);
    EXPECT_EQ(journal[0].bytes, std::vector<unsigned char>(8, 0));
    EXPECT_EQ(journal[1].call, ECall::flush);
    EXPECT_EQ(journal[2].call, ECall::trim);
    EXPECT_EQ(journal[2].offset, dataStart(16 * block) + block);
    EXPECT_EQ(journal[2].length, block);
    EXPECT_EQ(journal[3].call, ECall::trim);

    std::copy(fixture.original.begin() + block, fixture.original.begin() + 3 * block, fixture.model.begin() + block);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);

    fixture.write(10 * block, pattern(2 * block, 31));  // into the freed slots: the file does not grow
    EXPECT_EQ(fixture.file->getBytes().size(), fileSize);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->getBytes())), fixture.model);
}

TEST(Overlay, TheBasesShortLastBlockIsHeldWholeAndTrimmedWhenTheRangeReachesTheEnd) {
    const long long size = 3 * block + 1234;
    COverlayFixture fixture(size);
    fixture.write(size - 100, pattern(100, 40));
    fixture.write(3 * block, pattern(10, 41));
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->getBytes())), fixture.model);
    fixture.overlay->trim(3 * block, 1234);
    EXPECT_EQ(fixture.overlay->getHeldBlockCount(), 0);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.original);
}

TEST(Overlay, RequestsPastTheEndAreRefusedWith87AndAReadOnlyOverlayRefusesWritesWith19) {
    COverlayFixture fixture;
    std::vector<unsigned char> buffer(100);
    const struct {
        long long offset;
        size_t length;
    } cases[] = {{16 * block - 99, 100}, {16 * block + 1, 0}, {LLONG_MAX, 1}, {-1, 1}, {0, SIZE_MAX}};
    for (const auto& item : cases) {
        EXPECT_EQ(catchError([&] { fixture.overlay->read(item.offset, buffer.data(), item.length); }).getCode(), 87);
        EXPECT_EQ(catchError([&] { fixture.overlay->write(item.offset, buffer.data(), item.length); }).getCode(), 87);
    }
    EXPECT_EQ(fixture.base->getCalls(ECall::read), 2);  // the fingerprint's, at the format
    fixture.write(0, pattern(10, 50));

    // Asked to be read-only, or over an overlay file that is.
    const std::vector<unsigned char> bytes = fixture.file->getBytes();
    const P<COverlay> readOnlies[] = {
        new COverlay(fixture.base, new CMemoryLayer(bytes, CMemoryLayer::EMode::growing), fixturePlace, false),
        new COverlay(fixture.base, new CMemoryLayer(bytes, CMemoryLayer::EMode::readOnly), fixturePlace, true)};
    for (const P<COverlay>& readOnly : readOnlies) {
        EXPECT_FALSE(readOnly->isWritable());
        EXPECT_EQ(fixture.readAll(*readOnly), fixture.model);
        EXPECT_EQ(catchError([&] { readOnly->write(0, "x", 1); }).getCode(), 19);
        EXPECT_EQ(catchError([&] { readOnly->trim(0, block); }).getCode(), 19);
        readOnly->flush(100);
    }
    for (bool writable : {false, true}) {
        P<CMemoryLayer> empty =
            new CMemoryLayer({}, writable ? CMemoryLayer::EMode::readOnly : CMemoryLayer::EMode::growing);
        EXPECT_EQ(
            catchError([&] { P<COverlay>(new COverlay(fixture.base, empty, fixturePlace, writable)); }).getMessage(),
            L"A read-only overlay cannot be made: the overlay file is empty.");
    }
}

TEST(Overlay, AWriteThatFailsLeavesTheOverlayAsItWas) {
    COverlayFixture fixture;
    fixture.write(0, pattern(100, 60));
    // The data, its flush, or the map entry of a write to a fresh block fails.
    const std::pair<ECall, int> failures[] = {{ECall::write, 1}, {ECall::flush, 1}, {ECall::write, 2}};
    for (const auto& failure : failures) {
        fixture.file->failCall(failure.first, failure.second);
        EXPECT_EQ(catchError([&] { fixture.overlay->write(5 * block, "abc", 3); }).getCode(), 1117);
        fixture.file->stopFailing();
        EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    }
    // A base that fails to give the rest of the block.
    fixture.base->failCall(ECall::read, 1);
    EXPECT_EQ(catchError([&] { fixture.overlay->write(7 * block, "abc", 3); }).getCode(), 1117);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);

    fixture.write(6 * block, pattern(block, 61));
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->getBytes())), fixture.model);
}

TEST(Overlay, AWriteAfterATrimThatFailedIsKeptWhereTheOverlayFindsItAgain) {
    // The trim's map entries, or their flush, fail: the entries on the overlay may name the
    // blocks' slots still or not, and a later write must be found either way.
    for (const ECall failing : {ECall::write, ECall::flush}) {
        COverlayFixture fixture;
        fixture.write(2 * block, pattern(2 * block, 62));
        fixture.file->failCall(failing, 1);
        EXPECT_THROW(fixture.overlay->trim(2 * block, 2 * block), vesk::CError);
        fixture.file->stopFailing();
        fixture.write(2 * block, pattern(2 * block, 63));
        EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
        EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->getBytes())), fixture.model);
        fixture.write(5 * block, pattern(3 * block, 64));  // no slot named twice
        EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->getBytes())), fixture.model);
    }
}

TEST(Overlay, ATrimAfterAWriteOrTrimThatFailedHoldsAtTheNextOpen) {
    const struct {
        const char* what;
        bool trimFails;  // else a write to a fresh block
        ECall call;      // the overlay file's call that fails
        int nth;
    } cases[] = {
        {"a trim whose map entry fails", true, ECall::write, 1},
        {"a trim whose map flush fails", true, ECall::flush, 1},
        {"a write whose map flush fails", false, ECall::flush, 2},
    };
    for (const auto& item : cases) {
        COverlayFixture fixture;
        fixture.write(2 * block, pattern(block, 65));
        fixture.file->failCall(item.call, item.nth);
        if (item.trimFails) {
            EXPECT_THROW(fixture.overlay->trim(2 * block, block), vesk::CError) << item.what;
        } else {
            EXPECT_THROW(fixture.overlay->write(5 * block, "abc", 3), vesk::CError) << item.what;
        }
        fixture.file->stopFailing();
        fixture.overlay->trim(2 * block, 4 * block);
        std::copy(fixture.original.begin() + 2 * block, fixture.original.begin() + 6 * block,
                  fixture.model.begin() + 2 * block);
        EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model) << item.what;
        EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->getBytes())), fixture.model) << item.what;
    }
}

TEST(Overlay, DamagedOverlaysAndOverlaysOfOtherBytesAreRefused) {
    COverlayFixture fixture;
    fixture.write(0, pattern(2 * block, 70));
    const std::vector<unsigned char> good = fixture.file->getBytes();
    const long long slots = dataStart(16 * block);

    const struct {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> damage;
        const wchar_t* message;
    } cases[] = {
        {"cut inside its header", [](std::vector<unsigned char>& bytes) { bytes.resize(100); },
         L"The overlay is cut short: it ends at byte 100, inside its header."},
        {"cut inside its map", [](std::vector<unsigned char>& bytes) { bytes.resize(header + 10); },
         L"The overlay's map is cut short"},
        {"cut inside its slots",
         [&](std::vector<unsigned char>& bytes) { bytes.resize(static_cast<size_t>(slots + block + 10)); },
         L"block 1 lies in slot 1, past the 1 slots the overlay holds"},
        {"not an overlay", [](std::vector<unsigned char>& bytes) { bytes[0] = 'X'; },
         L"The file is not a kalvimo overlay."},
        {"a damaged first part of the header", [](std::vector<unsigned char>& bytes) { bytes[20] ^= 1; },
         L"The overlay's header is damaged: its CRC-32 does not match."},
        {"a damaged place", [](std::vector<unsigned char>& bytes) { bytes[90] ^= 1; },
         L"The overlay's header is damaged: its CRC-32 does not match."},
        {"a version to come", [](std::vector<unsigned char>& bytes) { bytes = asFirstVersion(bytes, 4); },
         L"The overlay has version 4 and blocks of 65536 bytes; this library reads versions 1 to 3 with blocks of "
         L"65536 bytes."},
        {"a slot named twice", [](std::vector<unsigned char>& bytes) { bytes[header + 8] = 1; },
         L"The overlay's map is damaged: slot 0 holds two blocks."},
    };
    for (const auto& item : cases) {
        std::vector<unsigned char> bytes = good;
        item.damage(bytes);
        const vesk::String message = catchError([&] { fixture.reopen(bytes); }).getMessage();
        EXPECT_NE(message.find(item.message), std::wstring::npos) << item.what << ": " << message.toStdWString();
    }

    // Another base in the same place: another size, or the same size with other first or last bytes.
    const std::function<void(std::vector<unsigned char>&)> otherBases[] = {
        [](std::vector<unsigned char>& bytes) { bytes.resize(bytes.size() + 512); },
        [](std::vector<unsigned char>& bytes) { bytes[5] ^= 1; },
        [](std::vector<unsigned char>& bytes) { bytes.back() ^= 1; },
    };
    for (const auto& change : otherBases) {
        std::vector<unsigned char> other = fixture.original;
        change(other);
        P<CMemoryLayer> otherBase = new CMemoryLayer(other, CMemoryLayer::EMode::readOnly);
        for (const std::vector<unsigned char>& overlayBytes : {good, asFirstVersion(good)}) {
            const vesk::CError error = catchError([&] {
                P<COverlay>(new COverlay(otherBase, new CMemoryLayer(overlayBytes, CMemoryLayer::EMode::growing), fixturePlace,
                                         true));
            });
            EXPECT_NE(error.getMessage().find(L"The overlay belongs to another disk"), std::wstring::npos) << error.what();
            // Marked, so that a caller tells it from a damaged overlay without reading the words.
            EXPECT_EQ(error.getProps().get(L"overlay"), vesk::String(L"another base")) << error.what();
        }
    }
}

namespace {

// An image whose partitions 2 and 3 have the same size and the same first and last 64 KiB, and
// differ only between them: by their bytes alone, an overlay cannot tell one from the other.
struct CTwinPartitions {
    static constexpr long long partitionSize = 8 * block;
    static constexpr long long starts[] = {0, 1 << 20, 2 << 20, 3 << 20};  // by number - 1
    static constexpr long long sourceSize = 4 << 20;
    P<CMemoryLayer> source;

    CTwinPartitions() {
        std::vector<unsigned char> bytes = pattern(static_cast<size_t>(sourceSize), 80);
        const std::vector<unsigned char> edges = pattern(static_cast<size_t>(partitionSize), 81);
        for (long long start : {starts[1], starts[2]}) {
            std::copy(edges.begin(), edges.begin() + block, bytes.begin() + start);
            std::copy(edges.end() - block, edges.end(), bytes.begin() + start + partitionSize - block);
        }
        source = new CMemoryLayer(bytes, CMemoryLayer::EMode::readOnly);
    }

    // 0: the whole source.
    P<klv::IDiskLayer> partition(int number) {
        if (number == 0) return source;
        return new klv::CWindowLayer(source, starts[number - 1], partitionSize, false);
    }
};

}  // namespace

TEST(Overlay, AnOverlayIsRefusedOverABaseInAnotherPlaceAndSaysWhatDiffers) {
    CTwinPartitions image;
    const long long source = CTwinPartitions::sourceSize;
    const long long* starts = CTwinPartitions::starts;
    P<CMemoryLayer> file = new CMemoryLayer({}, CMemoryLayer::EMode::growing);
    const CBasePlace made = placeOf(2, starts[1], source, L"AAAAAAAA-0000-0000-0000-000000000002");
    {
        P<COverlay> overlay = new COverlay(image.partition(2), file, made, true);
        overlay->write(3 * block, "written over partition 2", 24);
    }
    const std::vector<unsigned char> bytes = file->getBytes();

    const struct {
        const char* what;
        int partition;
        CBasePlace place;
        const wchar_t* message;  // empty: opens
    } cases[] = {
        {"the same place", 2, made, L""},
        // What was seen: the twin partition, of the same size and the same edges, was taken and
        // the disk then mixed both partitions' bytes.
        {"the twin partition", 3, placeOf(3, starts[2], source, L"AAAAAAAA-0000-0000-0000-000000000003"),
         L"The overlay belongs to another disk: it was made over partition 2 (524288 bytes at 1048576) of a source of "
         L"4194304 bytes identified as \"AAAAAAAA-0000-0000-0000-000000000002\"; this disk is partition 3 (524288 "
         L"bytes "
         L"at 2097152) of a source of 4194304 bytes identified as \"AAAAAAAA-0000-0000-0000-000000000003\" (another "
         L"partition number, start and source's identity)."},
        {"another start", 2, placeOf(2, starts[1] + 4096, source, made.sourceId.toStdWString().c_str()),
         L"(another start)."},
        {"another source size", 2, placeOf(2, starts[1], source + 512, made.sourceId.toStdWString().c_str()),
         L"(another source's size)."},
        {"another source", 2, placeOf(2, starts[1], source, L"BBBBBBBB-0000-0000-0000-000000000002"),
         L"(another source's identity)."},
        {"the whole source", 0, placeOf(0, 0, source, L""),
         L"; this disk is the whole of a source of 4194304 bytes (another partition number, start, size and source's "
         L"identity)."},
    };
    for (const auto& item : cases) {
        P<CMemoryLayer> again = new CMemoryLayer(bytes, CMemoryLayer::EMode::growing);
        if (item.message[0] == 0) {
            P<COverlay> reopened = new COverlay(image.partition(item.partition), again, item.place, true);
            std::vector<unsigned char> read(24);
            reopened->read(3 * block, read.data(), read.size());
            EXPECT_EQ(std::string(read.begin(), read.end()), "written over partition 2") << item.what;
            continue;
        }
        const vesk::CError error = catchError([&] {
            P<COverlay>(new COverlay(image.partition(item.partition), again, item.place, true));
        });
        const vesk::String& message = error.getMessage();
        EXPECT_NE(message.find(item.message), std::wstring::npos) << item.what << ": " << message.toStdWString();
        EXPECT_EQ(error.getProps().get(L"overlay"), vesk::String(L"another base")) << item.what;
        EXPECT_EQ(again->getBytes(), bytes) << item.what;  // a refused overlay is left as it was
    }
}

TEST(Overlay, AnOverlayOfAnEarlierReleaseOpensOverABaseOfItsSizeAndFingerprintAndStaysAsItWas) {
    COverlayFixture fixture;
    fixture.write(block, pattern(3 * block, 90));
    const std::vector<unsigned char> firstVersion = asFirstVersion(fixture.file->getBytes());
    // It records no place: any place of the same bytes is taken, as earlier releases took it.
    for (const CBasePlace& place : {fixturePlace, placeOf(0, 0, 16 * block, L""), placeOf(7, 5, 99, L"other")}) {
        P<CMemoryLayer> file = new CMemoryLayer(firstVersion, CMemoryLayer::EMode::growing);
        P<COverlay> reopened = new COverlay(fixture.base, file, place, true);
        EXPECT_EQ(reopened->getVersion(), 1);
        EXPECT_FALSE(reopened->isFormatted());
        EXPECT_EQ(reopened->getHeldBlockCount(), 3);
        EXPECT_EQ(fixture.readAll(*reopened), fixture.model);
        reopened->write(10 * block, "more", 4);
        reopened->trim(block, block);
        // Its header stays what an earlier release reads.
        const std::vector<unsigned char> after = file->getBytes();
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + header, firstVersion.begin()));
    }
}

TEST(Overlay, ThreadsWritingAndReadingAtOnceEachFindTheirOwnBytesAndTheOverlayMatchesTheModel) {
    // Each thread owns every fourth stretch of 24 KiB: stretches straddle blocks, so the threads
    // take fresh blocks, fill them from the base and rewrite them in place side by side.
    constexpr int threadCount = 4;
    constexpr long long stretch = 24 * 1024;
    COverlayFixture fixture(24 * block + 5000);
    fixture.file->setPieceSize(4096);
    const long long size = fixture.overlay->getSize();
    const long long stretches = (size + stretch - 1) / stretch;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(threadCount);
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            std::vector<unsigned char> buffer;
            for (int step = 0; step < 300 && failures[t].empty(); ++step) {
                const long long first =
                    (static_cast<long long>(random() % (stretches / threadCount + 1)) * threadCount + t);
                if (first >= stretches) continue;
                const long long begin = first * stretch, end = std::min(size, begin + stretch);
                const long long offset = begin + static_cast<long long>(random() % static_cast<unsigned>(end - begin));
                const size_t length = 1 + random() % static_cast<unsigned>(end - offset);
                if (random() % 3 != 0) {
                    buffer = pattern(length, static_cast<unsigned>(step * threadCount + t));
                    fixture.overlay->write(offset, buffer.data(), length);
                    // Each thread's model bytes are its own: no lock between the threads.
                    std::copy(buffer.begin(), buffer.end(), fixture.model.begin() + offset);
                } else {
                    buffer.assign(length, 0);
                    fixture.overlay->read(offset, buffer.data(), length);
                    if (!std::equal(buffer.begin(), buffer.end(), fixture.model.begin() + offset))
                        failures[t] = "a read at " + std::to_string(offset) + " differs from the model";
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->getBytes())), fixture.model);
    EXPECT_EQ(fixture.base->getBytes(), fixture.original);
}
