// The window layer: one range of the stream below as a disk, and nothing outside it touched.
#include "CatchError.h"
#include "TestBytes.h"
#include "TestStreams.h"

#include "layers/WindowStream.h"

#include <vesk/MemoryStream.h>

#include <gtest/gtest.h>

#include <climits>

using klv::CWindowStream;
using vesk::P;

TEST(WindowStream, ReadsAndWritesLandAtTheWindowsOffsetBelow) {
    const std::vector<unsigned char> original = pattern(64 * 1024, 3);
    P<vesk::CMemoryStream> below = new vesk::CMemoryStream(original);
    P<CWindowStream> window = new CWindowStream(below, below, 4096, 8192);
    EXPECT_EQ(window->getSize(), 8192);

    std::vector<unsigned char> read(8192);
    window->seek(0);
    window->read(read.data(), 8192);
    EXPECT_EQ(read, std::vector<unsigned char>(original.begin() + 4096, original.begin() + 4096 + 8192));

    const std::vector<unsigned char> data = pattern(8192, 77);
    window->seek(0);
    window->write(data.data(), 8192, false);
    std::vector<unsigned char> expected = original;
    std::copy(data.begin(), data.end(), expected.begin() + 4096);
    EXPECT_EQ(below->getBytes(), expected);
}

TEST(WindowStream, ARequestThatReachesPastTheWindowIsRefusedWholeAndMovesNoByte) {
    const std::vector<unsigned char> original = pattern(16384, 5);
    P<vesk::CMemoryStream> below = new vesk::CMemoryStream(original);
    P<CWindowStream> window = new CWindowStream(below, below, 4096, 4096);
    std::vector<unsigned char> buffer(8192, 0xAB);
    const struct {
        long long position;
        int length;
    } cases[] = {{0, 4097}, {4095, 2}, {4096, 1}, {LLONG_MAX, 1}, {0, -1}};
    for (const auto& item : cases) {
        window->seek(item.position);
        EXPECT_NE(catchError([&] { window->read(buffer.data(), item.length); }).getMessage().find(L"past the end"),
                  std::wstring::npos);
        window->seek(item.position);
        EXPECT_NE(catchError([&] { window->write(buffer.data(), item.length, false); }).getMessage().find(L"past the end"),
                  std::wstring::npos);
    }
    EXPECT_EQ(below->getBytes(), original);
    window->seek(4096);
    window->read(buffer.data(), 0);  // an empty read at the very end is within
}

TEST(WindowStream, AWindowMustLieWithinTheStreamBelow) {
    P<vesk::CMemoryStream> below = new vesk::CMemoryStream(10000);
    const long long cases[][2] = {{-1, 10}, {0, -1}, {9000, 1001}, {10001, 0}, {LLONG_MAX, LLONG_MAX}, {1, LLONG_MAX}};
    for (const auto& item : cases)
        EXPECT_NE(catchError([&] { P<CWindowStream>(new CWindowStream(below, below, item[0], item[1])); })
                      .getMessage()
                      .find(L"does not lie within"),
                  std::wstring::npos)
            << item[0] << " " << item[1];
    EXPECT_EQ(P<CWindowStream>(new CWindowStream(below, below, 10000, 0))->getSize(), 0);
}

TEST(WindowStream, WithoutAStreamToWriteToTheWindowIsReadOnly) {
    P<vesk::CMemoryStream> below = new vesk::CMemoryStream(10000);
    P<CWindowStream> window = new CWindowStream(below, nullptr, 100, 100);
    const char byte = 1;
    EXPECT_EQ(catchError([&] { window->write(&byte, 1, false); }).getMessage(), L"The window is read-only.");
    EXPECT_EQ(catchError([&] { window->discard(0, 1); }).getMessage(), L"The window is read-only.");
}

namespace {

class CFlushCountingStream : public vesk::CMemoryStream, public vesk::IFlushable {
public:
    using vesk::CMemoryStream::CMemoryStream;
    void flush(int timeoutMs) override { flushes.push_back(timeoutMs); }
    std::vector<int> flushes;
};

}  // namespace

TEST(WindowStream, AFlushIsPassedOnToALayerBelowThatTakesOne) {
    P<CFlushCountingStream> below = new CFlushCountingStream(10000);
    P<CWindowStream> window = new CWindowStream(below, below, 100, 100);
    window->flush(1234);
    EXPECT_EQ(below->flushes, std::vector<int>{1234});
    P<vesk::CMemoryStream> plain = new vesk::CMemoryStream(10000);
    P<CWindowStream>(new CWindowStream(plain, plain, 0, 10))->flush(10);  // durable as it writes: nothing to do
    P<CWindowStream>(new CWindowStream(below, nullptr, 0, 10))->flush(10);
    EXPECT_EQ(below->flushes.size(), 1u);
}

TEST(WindowStream, TrimsArePassedOnClippedToTheWindowAndOnlyToStreamsThatTakeThem) {
    P<CDiscardingStream> below = new CDiscardingStream(std::vector<unsigned char>(10000, 1));
    P<CWindowStream> window = new CWindowStream(below, below, 1000, 2000);
    window->discard(500, 100000);
    window->discard(2000, 10);  // wholly past the end: nothing
    window->discard(-5, 10);    // a range no caller gives: nothing
    ASSERT_EQ(below->getDiscards().size(), 1u);
    EXPECT_EQ(below->getDiscards()[0], std::make_pair(1500LL, 1500LL));

    P<vesk::CMemoryStream> keeping = new vesk::CMemoryStream(10000);
    P<CWindowStream> plain = new CWindowStream(keeping, keeping, 0, 100);
    plain->discard(0, 100);  // trim is advisory: a stream that keeps every byte is right too
}
