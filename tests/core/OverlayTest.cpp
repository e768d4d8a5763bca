// The copy-on-write overlay over memory streams: what it reads and writes, the order in which
// its data, map and flushes reach the overlay stream, what a host killed at any moment leaves,
// and the overlays it refuses.
#include "CatchError.h"
#include "JournalStream.h"
#include "TestBytes.h"

#include "layers/OverlayStream.h"

#include <vesk/MemoryStream.h>

#include <gtest/gtest.h>

#include <climits>

using klv::COverlayStream;
using vesk::P;

namespace {

constexpr long long block = COverlayStream::blockSize;
constexpr long long header = COverlayStream::headerSize;

struct COverlayFixture {
    std::vector<unsigned char> original;
    P<vesk::CMemoryStream> base;
    P<CJournalStream> file;
    P<COverlayStream> overlay;
    std::vector<unsigned char> model;

    explicit COverlayFixture(long long size = 16 * block, std::vector<unsigned char> fileBytes = {})
        : original(pattern(static_cast<size_t>(size), 9)), base(new vesk::CMemoryStream(original)),
          file(new CJournalStream(std::move(fileBytes))), overlay(new COverlayStream(base, file, file)),
          model(original) {}

    void write(long long at, const std::vector<unsigned char>& data) {
        overlay->seek(at);
        overlay->write(data.data(), static_cast<int>(data.size()), false);
        std::copy(data.begin(), data.end(), model.begin() + at);
    }

    std::vector<unsigned char> readAll(COverlayStream& from) {
        std::vector<unsigned char> bytes(static_cast<size_t>(from.getSize()));
        from.seek(0);
        from.read(bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }

    P<COverlayStream> reopen(std::vector<unsigned char> fileBytes) {
        P<CJournalStream> again = new CJournalStream(std::move(fileBytes));
        return new COverlayStream(base, again, again);
    }
};

long long dataStart(long long baseSize) {
    const long long mapEnd = header + (baseSize + block - 1) / block * 4;
    return (mapEnd + block - 1) / block * block;
}

}  // namespace

TEST(OverlayStream, WritesReadBackAndTheBaseNeverChanges) {
    COverlayFixture fixture;
    EXPECT_TRUE(fixture.overlay->isFormatted());
    EXPECT_EQ(fixture.overlay->getSize(), 16 * block);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.original);

    fixture.write(100, pattern(5000, 1));                 // part of a fresh block
    fixture.write(3 * block, pattern(2 * block, 2));      // whole fresh blocks
    fixture.write(5 * block - 10, pattern(20, 3));        // across a held block and a fresh one
    fixture.write(200, pattern(10, 4));                   // a held block again
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    EXPECT_EQ(fixture.base->getBytes(), fixture.original);
    EXPECT_EQ(fixture.overlay->getHeldBlockCount(), 4);

    P<COverlayStream> reopened = fixture.reopen(fixture.file->bytes);
    EXPECT_FALSE(reopened->isFormatted());
    EXPECT_EQ(reopened->getHeldBlockCount(), 4);
    EXPECT_EQ(fixture.readAll(*reopened), fixture.model);
}

TEST(OverlayStream, APartialWriteToAFreshBlockTakesTheRestOfTheBlockFromTheBase) {
    COverlayFixture fixture;
    fixture.write(block + 1000, pattern(100, 6));
    // The slot holds the whole block: the base's bytes around the write, never zeros.
    const long long slot = dataStart(16 * block);
    const std::vector<unsigned char>& bytes = fixture.file->bytes;
    ASSERT_GE(static_cast<long long>(bytes.size()), slot + block);
    EXPECT_TRUE(std::equal(bytes.begin() + slot, bytes.begin() + slot + block, fixture.model.begin() + block));
}

TEST(OverlayStream, NewBlocksAreAcknowledgedAfterTheirDataAndThenTheirMapEntryAreFlushed) {
    COverlayFixture fixture;
    const long long slots = dataStart(16 * block);
    auto& writes = fixture.file->writes;

    // A sequential megabyte of fresh blocks: one data write, a flush, one map write, a flush.
    writes.clear();
    fixture.write(0, pattern(16 * block, 7));
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].offset, slots);
    EXPECT_EQ(writes[0].bytes.size(), static_cast<size_t>(16 * block));
    EXPECT_TRUE(writes[1].bytes.empty() && writes[1].flush);
    EXPECT_EQ(writes[2].offset, header);
    EXPECT_EQ(writes[2].bytes.size(), 16u * 4);
    EXPECT_TRUE(writes[3].bytes.empty() && writes[3].flush);

    // A rewrite of held blocks is one write in place, and no flush.
    writes.clear();
    fixture.write(block / 2, pattern(2 * block, 8));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, slots + block / 2);
    EXPECT_FALSE(writes[0].flush);

    // Unless the caller asks for one, or for flush().
    writes.clear();
    fixture.overlay->seek(0);
    fixture.overlay->write("x", 1, true);
    fixture.overlay->flush();
    static_cast<vesk::IFlushable&>(*fixture.overlay).flush(1000);  // the controller's, at unmount
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_TRUE(writes[1].flush && writes[2].flush && writes[3].flush);
    fixture.model[0] = 'x';
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
}

TEST(OverlayStream, AHostKilledAtAnyMomentLeavesEveryAcknowledgedWrite) {
    COverlayFixture fixture;
    struct CAcknowledged {
        size_t journalLength;
        std::vector<unsigned char> model;
    };
    std::vector<CAcknowledged> acknowledged{{fixture.file->writes.size(), fixture.model}};
    const long long writes[][2] = {{10, 100}, {block * 2 + 5, block}, {block * 7, 3 * block}, {300, 50}, {block * 15, 10}};
    unsigned seed = 20;
    for (const auto& item : writes) {
        fixture.write(item[0], pattern(static_cast<size_t>(item[1]), seed++));
        acknowledged.push_back({fixture.file->writes.size(), fixture.model});
    }
    // Every prefix of the overlay's writes is what a kill at that moment leaves; formatting
    // that was cut short is no overlay yet, and is refused, never taken for an empty one.
    for (size_t length = acknowledged.front().journalLength; length <= fixture.file->writes.size(); ++length) {
        P<COverlayStream> reopened = fixture.reopen(fixture.file->replay(length));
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

TEST(OverlayStream, TrimsDropWholeHeldBlocksOnlyAndTheirSlotsAreTakenAgain) {
    COverlayFixture fixture;
    fixture.write(0, pattern(4 * block, 30));
    const size_t fileSize = fixture.file->bytes.size();
    fixture.file->writes.clear();
    fixture.overlay->discard(block / 2, 3 * block);  // block 0 and 3 in part, 1 and 2 whole
    EXPECT_EQ(fixture.overlay->getHeldBlockCount(), 2);
    // The map entries go first, flushed, and only then are the slots given back.
    ASSERT_EQ(fixture.file->writes.size(), 2u);
    EXPECT_EQ(fixture.file->writes[0].offset, header + 4);
    EXPECT_EQ(fixture.file->writes[0].bytes, std::vector<unsigned char>(8, 0));
    EXPECT_TRUE(fixture.file->writes[1].flush);
    ASSERT_EQ(fixture.file->discards.size(), 2u);
    EXPECT_EQ(fixture.file->discards[0].first, dataStart(16 * block) + block);

    std::copy(fixture.original.begin() + block, fixture.original.begin() + 3 * block, fixture.model.begin() + block);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);

    fixture.write(10 * block, pattern(2 * block, 31));  // into the freed slots: the file does not grow
    EXPECT_EQ(fixture.file->bytes.size(), fileSize);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->bytes)), fixture.model);
}

TEST(OverlayStream, TheBasesShortLastBlockIsHeldWholeAndTrimmedWhenTheRangeReachesTheEnd) {
    const long long size = 3 * block + 1234;
    COverlayFixture fixture(size);
    fixture.write(size - 100, pattern(100, 40));
    fixture.write(3 * block, pattern(10, 41));
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->bytes)), fixture.model);
    fixture.overlay->discard(3 * block, 1234);
    EXPECT_EQ(fixture.overlay->getHeldBlockCount(), 0);
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.original);
}

TEST(OverlayStream, RequestsPastTheEndAndWritesWithoutAnOverlayToWriteToAreRefused) {
    COverlayFixture fixture;
    std::vector<unsigned char> buffer(100);
    const struct {
        long long position;
        int length;
    } cases[] = {{16 * block - 99, 100}, {16 * block + 1, 0}, {LLONG_MAX, 1}, {0, -1}};
    for (const auto& item : cases) {
        fixture.overlay->seek(item.position);
        EXPECT_NE(catchError([&] { fixture.overlay->read(buffer.data(), item.length); }).getMessage().find(L"past the end"),
                  std::wstring::npos);
        fixture.overlay->seek(item.position);
        EXPECT_NE(catchError([&] { fixture.overlay->write(buffer.data(), item.length, false); })
                      .getMessage()
                      .find(L"past the end"),
                  std::wstring::npos);
    }
    fixture.write(0, pattern(10, 50));
    P<CJournalStream> copy = new CJournalStream(fixture.file->bytes);
    P<COverlayStream> readOnly = new COverlayStream(fixture.base, copy, nullptr);
    EXPECT_EQ(fixture.readAll(*readOnly), fixture.model);
    EXPECT_EQ(catchError([&] { readOnly->write("x", 1, false); }).getMessage(), L"The overlay is read-only.");
    EXPECT_EQ(catchError([&] { readOnly->discard(0, block); }).getMessage(), L"The overlay is read-only.");
    P<CJournalStream> empty = new CJournalStream();
    EXPECT_EQ(catchError([&] { P<COverlayStream>(new COverlayStream(fixture.base, empty, nullptr)); }).getMessage(),
              L"The overlay is read-only.");
}

TEST(OverlayStream, AWriteThatFailsLeavesTheOverlayAsItWas) {
    COverlayFixture fixture;
    fixture.write(0, pattern(100, 60));
    for (int failing = 0; failing < 3; ++failing) {
        // The data, the flush, or the map entry of a write to a fresh block fails.
        fixture.file->failAfterWrites = static_cast<int>(fixture.file->writes.size()) + failing;
        fixture.overlay->seek(5 * block);
        EXPECT_THROW(fixture.overlay->write("abc", 3, false), vesk::CError);
        fixture.file->failAfterWrites = -1;
        EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    }
    fixture.write(6 * block, pattern(block, 61));
    EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model);
    EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->bytes)), fixture.model);
}

TEST(OverlayStream, AWriteAfterATrimThatFailedIsKeptWhereTheOverlayFindsItAgain) {
    for (int failing = 0; failing < 2; ++failing) {
        // The trim's map entries, or their flush, fail: the entries on the overlay may name the
        // blocks' slots still or not, and a later write must be found either way.
        COverlayFixture fixture;
        fixture.write(2 * block, pattern(2 * block, 62));
        fixture.file->failAfterWrites = static_cast<int>(fixture.file->writes.size()) + failing;
        EXPECT_THROW(fixture.overlay->discard(2 * block, 2 * block), vesk::CError) << failing;
        fixture.file->failAfterWrites = -1;
        fixture.write(2 * block, pattern(2 * block, 63));
        EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model) << failing;
        EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->bytes)), fixture.model) << failing;
        fixture.write(5 * block, pattern(3 * block, 64));  // no slot named twice
        EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->bytes)), fixture.model) << failing;
    }
}

TEST(OverlayStream, ATrimAfterAWriteOrTrimThatFailedHoldsAtTheNextOpen) {
    const struct {
        const char* what;
        bool trimFails;  // else a write to a fresh block
        int failing;     // the index, among the failing request's writes, of the one that fails
    } cases[] = {
        {"a trim whose map entry fails", true, 0},
        {"a trim whose map flush fails", true, 1},
        {"a write whose map flush fails", false, 3},
    };
    for (const auto& item : cases) {
        COverlayFixture fixture;
        fixture.write(2 * block, pattern(block, 65));
        fixture.file->failAfterWrites = static_cast<int>(fixture.file->writes.size()) + item.failing;
        if (item.trimFails) {
            EXPECT_THROW(fixture.overlay->discard(2 * block, block), vesk::CError) << item.what;
        } else {
            fixture.overlay->seek(5 * block);
            EXPECT_THROW(fixture.overlay->write("abc", 3, false), vesk::CError) << item.what;
        }
        fixture.file->failAfterWrites = -1;
        fixture.overlay->discard(2 * block, 4 * block);
        std::copy(fixture.original.begin() + 2 * block, fixture.original.begin() + 6 * block,
                  fixture.model.begin() + 2 * block);
        EXPECT_EQ(fixture.readAll(*fixture.overlay), fixture.model) << item.what;
        EXPECT_EQ(fixture.readAll(*fixture.reopen(fixture.file->bytes)), fixture.model) << item.what;
    }
}

TEST(OverlayStream, OverlaysOfAnotherBaseOrDamagedOnesAreRefused) {
    COverlayFixture fixture;
    fixture.write(0, pattern(2 * block, 70));
    const std::vector<unsigned char> good = fixture.file->bytes;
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
        {"cut inside its slots", [&](std::vector<unsigned char>& bytes) { bytes.resize(static_cast<size_t>(slots + block + 10)); },
         L"block 1 lies in slot 1, past the 1 slots the overlay holds"},
        {"not an overlay", [](std::vector<unsigned char>& bytes) { bytes[0] = 'X'; }, L"The file is not a kalvimo overlay."},
        {"a damaged header", [](std::vector<unsigned char>& bytes) { bytes[20] ^= 1; },
         L"The overlay's header is damaged: its CRC-32 does not match."},
        {"a slot named twice", [](std::vector<unsigned char>& bytes) { bytes[header + 8] = 1; },
         L"The overlay's map is damaged: slot 0 holds two blocks."},
    };
    for (const auto& item : cases) {
        std::vector<unsigned char> bytes = good;
        item.damage(bytes);
        const vesk::String message = catchError([&] { fixture.reopen(bytes); }).getMessage();
        EXPECT_NE(message.find(item.message), std::wstring::npos) << item.what << ": " << message.toStdWString();
    }

    // Another base: another size, or the same size with other first or last bytes.
    const std::function<void(std::vector<unsigned char>&)> otherBases[] = {
        [](std::vector<unsigned char>& bytes) { bytes.resize(bytes.size() + 512); },
        [](std::vector<unsigned char>& bytes) { bytes[5] ^= 1; },
        [](std::vector<unsigned char>& bytes) { bytes.back() ^= 1; },
    };
    for (const auto& change : otherBases) {
        std::vector<unsigned char> other = fixture.original;
        change(other);
        P<vesk::CMemoryStream> otherBase = new vesk::CMemoryStream(other);
        P<CJournalStream> file = new CJournalStream(good);
        EXPECT_NE(catchError([&] { P<COverlayStream>(new COverlayStream(otherBase, file, file)); })
                      .getMessage()
                      .find(L"The overlay belongs to another disk"),
                  std::wstring::npos);
    }
}
