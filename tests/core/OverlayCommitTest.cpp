// An overlay's commit into its base, over memory layers: every held block reaches the base, the
// base is flushed before the overlay says so, and a commit cut short at any moment (stopped by
// its progress, its process killed, once or twice) finishes the same when it is run again; the
// overlay is left one of the committed base, and a disk refuses an overlay whose commit did not
// finish.
#include "CatchError.h"
#include "MemoryLayer.h"
#include "TestBytes.h"

#include "layers/Crc32.h"
#include "layers/LittleEndian.h"
#include "layers/Overlay.h"

#include <gtest/gtest.h>

#include <memory>

using klv::CBasePlace;
using klv::COverlay;
using vesk::P;
using ECall = CMemoryLayer::ECall;
using EUse = COverlay::EUse;

namespace {

constexpr long long block = COverlay::blockSize;
// A short last block, so that the base's last 64 KiB span two blocks.
constexpr long long baseSize = 10 * block + 777;

CBasePlace fixturePlace() {
    CBasePlace place;
    place.partition = 1;
    place.start = 1 << 20;
    place.sourceSize = 32 << 20;
    place.sourceId = L"1C2D3E4F-0000-4000-8000-00000000AB01";
    return place;
}

// A layer whose host can die: once the budget of changes (writes, trims, flushes) that it
// shares with the other layers of that host is spent, its calls fail, reads too, as nothing
// happens any more in a process that was killed.
class CDyingLayer : public vesk::CBase, public klv::IDiskLayer {
public:
    CDyingLayer(const P<CMemoryLayer>& inner, const std::shared_ptr<int>& budget) : inner(inner), budget(budget) {}

    long long getSize() override { return inner->getSize(); }
    bool isWritable() override { return inner->isWritable(); }
    void read(long long offset, void* data, size_t length) override {
        ensureAlive(false);
        inner->read(offset, data, length);
    }
    void write(long long offset, const void* data, size_t length) override {
        ensureAlive(true);
        inner->write(offset, data, length);
    }
    void trim(long long offset, long long length) override {
        ensureAlive(true);
        inner->trim(offset, length);
    }
    void flush(int timeoutMs) override {
        ensureAlive(true);
        inner->flush(timeoutMs);
    }

private:
    void ensureAlive(bool changes) {
        if (*budget == 0) throw vesk::CError(L"The host was killed.", L"sys", 1117);
        if (changes) --*budget;
    }

    P<CMemoryLayer> inner;
    std::shared_ptr<int> budget;
};

// An overlay written as a disk writes it, over a read-only base: a part of the first block,
// whole blocks whose slots lie apart, a part of block 7, and the short last block; block 9, whose
// end lies in the base's last 64 KiB, stays the base's.
struct CCommitFixture {
    std::vector<unsigned char> original = pattern(static_cast<size_t>(baseSize), 40);
    std::vector<unsigned char> model = original;
    std::vector<unsigned char> overlayBytes;

    CCommitFixture() {
        P<CMemoryLayer> base = new CMemoryLayer(original, CMemoryLayer::EMode::readOnly);
        P<CMemoryLayer> file = new CMemoryLayer({}, CMemoryLayer::EMode::growing);
        P<COverlay> disk = new COverlay(base, file, fixturePlace(), true);
        const long long writes[][2] = {{5 * block, block}, {100, 5000}, {3 * block, 2 * block}, {7 * block + 10, 20},
                                       {10 * block + 5, 700}};
        unsigned seed = 41;
        for (const auto& item : writes) {
            const std::vector<unsigned char> data = pattern(static_cast<size_t>(item[1]), seed++);
            disk->write(item[0], data.data(), data.size());
            std::copy(data.begin(), data.end(), model.begin() + item[0]);
        }
        overlayBytes = file->getBytes();
    }
};

// The base and the overlay file of one commit's host, as a run left them for the next.
struct CCommitState {
    std::vector<unsigned char> base;
    std::vector<unsigned char> file;
};

// A commit run in a host that dies after budget changes (-1: it lives); whether it finished.
bool runCommit(CCommitState& state, int budget, const COverlay::FCommitProgress& progress = {}) {
    P<CMemoryLayer> base = new CMemoryLayer(state.base, CMemoryLayer::EMode::writable);
    P<CMemoryLayer> file = new CMemoryLayer(state.file, CMemoryLayer::EMode::growing);
    const auto shared = std::make_shared<int>(budget);
    bool finished = false;
    try {
        P<COverlay> overlay = new COverlay(new CDyingLayer(base, shared), new CDyingLayer(file, shared), fixturePlace(),
                                           true, EUse::commit);
        finished = overlay->commit(progress);
    } catch (const vesk::CError& error) {
        if (error.getMessage() != L"The host was killed.") throw;
    }
    state = {base->getBytes(), file->getBytes()};
    return finished;
}

unsigned versionOf(const std::vector<unsigned char>& overlay) {
    return static_cast<unsigned>(klv::getLittleEndian(&overlay[8], 4));
}

std::vector<unsigned char> readAll(klv::IDiskLayer& layer) {
    std::vector<unsigned char> bytes(static_cast<size_t>(layer.getSize()));
    layer.read(0, bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

TEST(OverlayCommit, EveryHeldBlockReachesTheBaseWhichIsFlushedBeforeTheOverlayIsAnOverlayOfTheCommittedBase) {
    CCommitFixture fixture;
    P<CMemoryLayer> base = new CMemoryLayer(fixture.original, CMemoryLayer::EMode::writable);
    P<CMemoryLayer> file = new CMemoryLayer(fixture.overlayBytes, CMemoryLayer::EMode::growing);
    P<COverlay> overlay = new COverlay(base, file, fixturePlace(), true, EUse::commit);
    EXPECT_FALSE(overlay->isCommitUnfinished());
    EXPECT_EQ(overlay->getHeldBlockCount(), 6);
    EXPECT_EQ(overlay->getHeldByteCount(), 5 * block + 777);

    std::vector<COverlay::CCommitProgress> told;
    std::vector<unsigned> versionsTold;
    EXPECT_TRUE(overlay->commit([&](const COverlay::CCommitProgress& progress) {
        told.push_back(progress);
        versionsTold.push_back(versionOf(file->getBytes()));
        return true;
    }));
    EXPECT_EQ(base->getBytes(), fixture.model);

    // Pieces of neighbours in neighbouring slots: 3-4, 5 (whose slot came first), 7; then the
    // blocks of the fingerprint, 0 and 10. The header is marked before the base is touched.
    const long long blocks[] = {2, 3, 4, 5, 6}, bytes[] = {2 * block, 3 * block, 4 * block, 5 * block, 5 * block + 777};
    ASSERT_EQ(told.size(), 5u);
    for (size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].blocksDone, blocks[i]) << i;
        EXPECT_EQ(told[i].bytesDone, bytes[i]) << i;
        EXPECT_EQ(told[i].blockCount, 6);
        EXPECT_EQ(told[i].byteCount, 5 * block + 777);
        EXPECT_EQ(versionsTold[i], 3u) << i;
    }
    // The base's last change is its flush, and only after it is the header written again.
    const std::vector<CMemoryLayer::CChange> baseJournal = base->getJournal();
    ASSERT_FALSE(baseJournal.empty());
    EXPECT_EQ(baseJournal.back().call, ECall::flush);
    EXPECT_EQ(baseJournal.size(), 6u);
    const std::vector<unsigned char> after = file->getBytes();
    EXPECT_EQ(versionOf(after), 2u);
    EXPECT_FALSE(overlay->isCommitUnfinished());

    // The mark is on the overlay before the base's first write, and still there when the base's
    // flush fails.
    for (const ECall call : {ECall::write, ECall::flush}) {
        P<CMemoryLayer> failing = new CMemoryLayer(fixture.original, CMemoryLayer::EMode::writable);
        P<CMemoryLayer> marked = new CMemoryLayer(fixture.overlayBytes, CMemoryLayer::EMode::growing);
        failing->failCall(call, 1);
        EXPECT_EQ(catchError([&] {
                      P<COverlay>(new COverlay(failing, marked, fixturePlace(), true, EUse::commit))->commit({});
                  }).getCode(),
                  1117);
        EXPECT_EQ(versionOf(marked->getBytes()), 3u);
    }

    // A disk over the committed base and the overlay shows what it showed, and goes on writing.
    P<COverlay> disk = new COverlay(new CMemoryLayer(base->getBytes(), CMemoryLayer::EMode::readOnly),
                                    new CMemoryLayer(after, CMemoryLayer::EMode::growing), fixturePlace(), true);
    EXPECT_EQ(readAll(*disk), fixture.model);
    EXPECT_EQ(disk->getHeldBlockCount(), 6);
    disk->write(8 * block, "more", 4);
}

TEST(OverlayCommit, ACommitKilledAtAnyMomentOnceOrTwiceFinishesTheSameWhenRunAgain) {
    CCommitFixture fixture;
    const CCommitState made{fixture.original, fixture.overlayBytes};
    int stagesSeen[4] = {};
    for (int first = 0;; ++first) {
        CCommitState state = made;
        const bool firstFinished = runCommit(state, first);
        ++stagesSeen[versionOf(state.file) == 3 ? klv::getLittleEndian(&state.file[216], 4) : 0];
        for (int second = 0;; ++second) {
            CCommitState again = state;
            const bool secondFinished = runCommit(again, second);
            ASSERT_TRUE(runCommit(again, -1)) << first << ", " << second;
            ASSERT_EQ(again.base, fixture.model) << first << ", " << second;
            ASSERT_EQ(versionOf(again.file), 2u);
            if (secondFinished) break;
        }
        if (firstFinished) break;
    }
    // Kills fell in both stages, and before and after them.
    for (int stage : {0, 1, 2}) EXPECT_GT(stagesSeen[stage], 0) << stage;
}

TEST(OverlayCommit, ACommitStoppedByItsProgressLeavesTheOverlayMarkedAndIsFinishedByTheNext) {
    CCommitFixture fixture;
    for (int stopAt : {1, 3, 4, 5}) {
        CCommitState state{fixture.original, fixture.overlayBytes};
        int calls = 0;
        EXPECT_FALSE(runCommit(state, -1, [&](const COverlay::CCommitProgress&) { return ++calls < stopAt; }));
        EXPECT_EQ(calls, stopAt);
        // An earlier release reads the version and the CRC-32 of the first 60 bytes, and refuses the
        // version; a disk of this one refuses it and says why.
        EXPECT_EQ(versionOf(state.file), 3u);
        EXPECT_EQ(klv::getLittleEndian(&state.file[60], 4), klv::CCrc32::of(state.file.data(), 60));
        // Stopped after its last piece, it has written every block, but neither flushed the base nor
        // said so.
        if (stopAt < 5) {
            EXPECT_NE(state.base, fixture.model);
        }
        const vesk::String refusal =
            catchError([&] {
                P<COverlay>(new COverlay(new CMemoryLayer(state.base, CMemoryLayer::EMode::readOnly),
                                         new CMemoryLayer(state.file, CMemoryLayer::EMode::growing), fixturePlace(), true));
            }).getMessage();
        EXPECT_NE(refusal.find(L"A commit of the overlay into its base began and did not finish"), std::wstring::npos)
            << refusal.toStdWString();

        P<COverlay> resumed = new COverlay(new CMemoryLayer(state.base, CMemoryLayer::EMode::writable),
                                           new CMemoryLayer(state.file, CMemoryLayer::EMode::growing), fixturePlace(),
                                           true, EUse::commit);
        EXPECT_TRUE(resumed->isCommitUnfinished());
        ASSERT_TRUE(runCommit(state, -1));
        EXPECT_EQ(state.base, fixture.model) << stopAt;
    }
}

TEST(OverlayCommit, ABaseChangedWhereTheOverlayDoesNotHoldItIsRefusedInEitherStageAndAHalfWrittenHeldEdgeIsTaken) {
    CCommitFixture fixture;
    // Stage 2 begins after the mark (a write and a flush), stage 1's three pieces and stage 2's
    // mark: the first edge block is then written, the last not.
    CCommitState stage2{fixture.original, fixture.overlayBytes};
    int calls = 0;
    ASSERT_FALSE(runCommit(stage2, -1, [&](const COverlay::CCommitProgress&) { return ++calls < 4; }));
    ASSERT_EQ(klv::getLittleEndian(&stage2.file[216], 4), 2u);
    CCommitState stage1{fixture.original, fixture.overlayBytes};
    calls = 0;
    ASSERT_FALSE(runCommit(stage1, -1, [&](const COverlay::CCommitProgress&) { return ++calls < 2; }));
    ASSERT_EQ(klv::getLittleEndian(&stage1.file[216], 4), 1u);

    // Block 9 ends within the last 64 KiB and is the base's; block 10 is the overlay's.
    const size_t unheld = static_cast<size_t>(9 * block + 1000), held = static_cast<size_t>(10 * block + 3);
    for (CCommitState* state : {&stage1, &stage2}) {
        CCommitState changed = *state;
        changed.base[unheld] ^= 1;
        EXPECT_NE(catchError([&] { runCommit(changed, -1); }).getMessage().find(L"The overlay belongs to another disk"),
                  std::wstring::npos);
    }
    // A block of the fingerprint that power loss left half written is the overlay's to write again.
    CCommitState torn = stage2;
    std::copy(fixture.original.begin(), fixture.original.begin() + block / 2, torn.base.begin());
    torn.base[held] ^= 1;
    ASSERT_TRUE(runCommit(torn, -1));
    EXPECT_EQ(torn.base, fixture.model);
}

TEST(OverlayCommit, AnOverlayOfAnEarlierReleaseIsCommittedAndThenRecordsThePlaceItWasCommittedInto) {
    CCommitFixture fixture;
    // Version 1: zeros after the slots' offset, one CRC-32 of the first 60 bytes.
    std::vector<unsigned char> firstVersion = fixture.overlayBytes;
    firstVersion[8] = 1;
    std::fill(firstVersion.begin() + 48, firstVersion.begin() + COverlay::headerSize, 0);
    klv::putLittleEndian(&firstVersion[60], klv::CCrc32::of(firstVersion.data(), 60), 4);
    CCommitState state{fixture.original, firstVersion};
    ASSERT_TRUE(runCommit(state, -1));
    EXPECT_EQ(state.base, fixture.model);
    EXPECT_EQ(versionOf(state.file), 2u);
    CBasePlace other = fixturePlace();
    other.partition = 2;
    EXPECT_NE(catchError([&] {
                  P<COverlay>(new COverlay(new CMemoryLayer(state.base, CMemoryLayer::EMode::readOnly),
                                           new CMemoryLayer(state.file, CMemoryLayer::EMode::growing), other, true));
              }).getMessage().find(L"The overlay belongs to another disk"),
              std::wstring::npos);
}

TEST(OverlayCommit, AnOverlayHoldingNothingCommitsWithoutAWriteAndCommitsAreRefusedWhereTheyCannotWrite) {
    P<CMemoryLayer> base = new CMemoryLayer(pattern(static_cast<size_t>(baseSize), 50), CMemoryLayer::EMode::writable);
    P<CMemoryLayer> file = new CMemoryLayer({}, CMemoryLayer::EMode::growing);
    P<COverlay>(new COverlay(base, file, fixturePlace(), true));
    const std::vector<unsigned char> empty = file->getBytes();
    P<COverlay> nothing = new COverlay(base, new CMemoryLayer(empty, CMemoryLayer::EMode::growing), fixturePlace(), true,
                                       EUse::commit);
    base->clearJournal();
    EXPECT_TRUE(nothing->commit({}));
    EXPECT_TRUE(base->getJournal().empty());

    const struct {
        const char* what;
        std::function<void()> commit;
        const wchar_t* message;
    } refusals[] = {
        {"an overlay opened for a disk",
         [&] { P<COverlay>(new COverlay(base, new CMemoryLayer(empty, CMemoryLayer::EMode::growing), fixturePlace(), true))->commit({}); },
         L"The overlay was not opened for a commit"},
        {"a read-only base",
         [&] {
             P<COverlay>(new COverlay(new CMemoryLayer(base->getBytes(), CMemoryLayer::EMode::readOnly),
                                      new CMemoryLayer(empty, CMemoryLayer::EMode::growing), fixturePlace(), true,
                                      EUse::commit))
                 ->commit({});
         },
         L"The overlay was not opened for a commit"},
        {"an empty overlay file",
         [&] { P<COverlay>(new COverlay(base, new CMemoryLayer({}, CMemoryLayer::EMode::growing), fixturePlace(), true, EUse::commit)); },
         L"The overlay file is empty: it holds no writes to commit."},
    };
    for (const auto& refusal : refusals) {
        const vesk::CError error = catchError(refusal.commit);
        EXPECT_NE(error.getMessage().find(refusal.message), std::wstring::npos) << refusal.what << ": "
                                                                               << error.getMessage().toStdWString();
    }
}
