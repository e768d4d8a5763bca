// The window layer: one range of the layer below as a disk, and nothing outside it touched.
#include "CatchError.h"
#include "MemoryLayer.h"
#include "TestBytes.h"

#include "layers/WindowLayer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

using klv::CWindowLayer;
using vesk::P;
using ECall = CMemoryLayer::ECall;

TEST(WindowLayer, ReadsAndWritesLandAtTheWindowsOffsetBelow) {
    const std::vector<unsigned char> original = pattern(64 * 1024, 3);
    P<CMemoryLayer> below = new CMemoryLayer(original);
    P<CWindowLayer> window = new CWindowLayer(below, 4096, 8192, true);
    EXPECT_EQ(window->getSize(), 8192);
    EXPECT_EQ(window->getStart(), 4096);
    EXPECT_TRUE(window->isWritable());

    std::vector<unsigned char> read(8192);
    window->read(0, read.data(), 8192);
    EXPECT_EQ(read, std::vector<unsigned char>(original.begin() + 4096, original.begin() + 4096 + 8192));

    const std::vector<unsigned char> data = pattern(3000, 77);
    window->write(5192, data.data(), data.size());
    std::vector<unsigned char> expected = original;
    std::copy(data.begin(), data.end(), expected.begin() + 4096 + 5192);
    EXPECT_EQ(below->getBytes(), expected);
    window->read(5192, read.data(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), read.begin()));
}

TEST(WindowLayer, ARequestThatReachesPastTheWindowIsRefusedWholeWith87AndMovesNoByte) {
    const std::vector<unsigned char> original = pattern(16384, 5);
    P<CMemoryLayer> below = new CMemoryLayer(original);
    P<CWindowLayer> window = new CWindowLayer(below, 4096, 4096, true);
    std::vector<unsigned char> buffer(8192, 0xAB);
    const struct {
        long long offset;
        size_t length;
    } cases[] = {{0, 4097}, {4095, 2}, {4096, 1}, {4097, 0}, {LLONG_MAX, 1}, {-1, 1}, {LLONG_MIN, 0}, {1, SIZE_MAX}};
    for (const auto& item : cases) {
        EXPECT_EQ(catchError([&] { window->read(item.offset, buffer.data(), item.length); }).getCode(), 87)
            << item.offset << " " << item.length;
        EXPECT_EQ(catchError([&] { window->write(item.offset, buffer.data(), item.length); }).getCode(), 87)
            << item.offset << " " << item.length;
    }
    EXPECT_EQ(below->getCalls(ECall::read), 0);
    EXPECT_EQ(below->getCalls(ECall::write), 0);
    EXPECT_EQ(below->getBytes(), original);
    window->read(4096, buffer.data(), 0);  // an empty request at the very end is within, and does nothing
    window->write(4096, buffer.data(), 0);
    EXPECT_EQ(below->getCalls(ECall::read) + below->getCalls(ECall::write), 0);
}

TEST(WindowLayer, AWindowMustLieWithinTheLayerBelow) {
    P<CMemoryLayer> below = new CMemoryLayer(std::vector<unsigned char>(10000));
    const long long cases[][2] = {{-1, 10}, {0, -1}, {9000, 1001}, {10001, 0}, {LLONG_MAX, LLONG_MAX}, {1, LLONG_MAX}};
    for (const auto& item : cases)
        EXPECT_NE(catchError([&] { P<CWindowLayer>(new CWindowLayer(below, item[0], item[1], true)); })
                      .getMessage()
                      .find(L"does not lie within"),
                  std::wstring::npos)
            << item[0] << " " << item[1];
    EXPECT_EQ(P<CWindowLayer>(new CWindowLayer(below, 10000, 0, true))->getSize(), 0);
    EXPECT_NE(
        catchError([&] { P<CWindowLayer>(new CWindowLayer(nullptr, 0, 0, true)); }).getMessage().find(L"needs a layer"),
        std::wstring::npos);
}

TEST(WindowLayer, AReadOnlyWindowRefusesWritesAndTrimsWith19AndNothingReachesBelow) {
    P<CMemoryLayer> writableBelow = new CMemoryLayer(std::vector<unsigned char>(10000));
    P<CMemoryLayer> readOnlyBelow = new CMemoryLayer(std::vector<unsigned char>(10000), CMemoryLayer::EMode::readOnly);
    // Asked to be read-only, or over a layer that is.
    const P<CWindowLayer> windows[] = {new CWindowLayer(writableBelow, 100, 100, false),
                                       new CWindowLayer(readOnlyBelow, 100, 100, true)};
    for (const P<CWindowLayer>& window : windows) {
        EXPECT_FALSE(window->isWritable());
        const char byte = 1;
        EXPECT_EQ(catchError([&] { window->write(0, &byte, 1); }).getCode(), 19);
        EXPECT_EQ(catchError([&] { window->trim(0, 1); }).getCode(), 19);
        window->flush(100);  // nothing was written: nothing to flush below
    }
    for (const P<CMemoryLayer>& below : {writableBelow, readOnlyBelow}) {
        EXPECT_EQ(below->getCalls(ECall::write) + below->getCalls(ECall::trim) + below->getCalls(ECall::flush), 0);
        EXPECT_EQ(below->getBytes(), std::vector<unsigned char>(10000));
    }
}

TEST(WindowLayer, FlushesAndInterruptsArePassedOnBelow) {
    P<CMemoryLayer> below = new CMemoryLayer(std::vector<unsigned char>(10000));
    P<CWindowLayer> window = new CWindowLayer(below, 100, 100, true);
    window->flush(1234);
    EXPECT_EQ(below->getFlushes(), std::vector<int>{1234});
    window->interrupt();
    EXPECT_EQ(below->getInterrupts(), 1);
    // A failing flush below is the window's failure.
    below->failCall(ECall::flush, 1);
    EXPECT_EQ(catchError([&] { window->flush(10); }).getCode(), 1117);
}

TEST(WindowLayer, TrimsArePassedOnClippedToTheWindow) {
    P<CMemoryLayer> below = new CMemoryLayer(std::vector<unsigned char>(10000, 1));
    P<CWindowLayer> window = new CWindowLayer(below, 1000, 2000, true);
    window->trim(500, 100000);
    window->trim(2000, 10);  // wholly past the end: nothing
    window->trim(-5, 10);    // a range no caller gives: nothing
    window->trim(10, 0);
    ASSERT_EQ(below->getTrims().size(), 1u);
    EXPECT_EQ(below->getTrims()[0], std::make_pair(1500LL, 1500LL));
    std::vector<unsigned char> expected(10000, 1);
    std::fill(expected.begin() + 1500, expected.begin() + 3000, CMemoryLayer::trimmedByte);
    EXPECT_EQ(below->getBytes(), expected);
}

TEST(WindowLayer, AFailureBelowReachesTheCallerAsItIs) {
    P<CMemoryLayer> below = new CMemoryLayer(std::vector<unsigned char>(10000));
    P<CWindowLayer> window = new CWindowLayer(below, 100, 100, true);
    std::vector<unsigned char> buffer(10);
    below->failCall(ECall::read, 1, false, vesk::CError(L"gone", L"sys", 21));
    EXPECT_EQ(catchError([&] { window->read(0, buffer.data(), buffer.size()); }).getCode(), 21);
    window->read(0, buffer.data(), buffer.size());  // only that one
    below->failCall(ECall::write, 1, false, vesk::CError(L"gone", L"sys", 21));
    EXPECT_EQ(catchError([&] { window->write(0, buffer.data(), buffer.size()); }).getCode(), 21);
}
