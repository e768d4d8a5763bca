// The disk stream of a C host: the host's callbacks behind the request server's stream calls.
#include "CatchError.h"

#include "capi/CallbackStream.h"

#include <vesk/Error.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using vesk::P;

namespace {

// What the callbacks were asked, and what they answer.
struct CHost {
    struct CCall {
        char kind;
        uint64_t offset;
        uint64_t length;
    };
    std::vector<CCall> calls;
    uint64_t size = 4096;
    uint32_t error = 0;

    static CHost& of(void* context) { return *static_cast<CHost*>(context); }

    static uint32_t KALVIMO_CALL getSize(void* context, uint64_t* size) {
        *size = of(context).size;
        return of(context).error;
    }
    static uint32_t KALVIMO_CALL read(void* context, uint64_t offset, void* buffer, uint32_t length) {
        of(context).calls.push_back({'r', offset, length});
        std::memset(buffer, static_cast<int>(offset & 0xFF), length);
        return of(context).error;
    }
    static uint32_t KALVIMO_CALL write(void* context, uint64_t offset, const void*, uint32_t length) {
        of(context).calls.push_back({'w', offset, length});
        return of(context).error;
    }
    static uint32_t KALVIMO_CALL discard(void* context, uint64_t offset, uint64_t length) {
        of(context).calls.push_back({'d', offset, length});
        return of(context).error;
    }
    static void KALVIMO_CALL release(void* context) { of(context).calls.push_back({'x', 0, 0}); }

    kalvimo_callbacks callbacks(bool withDiscard) {
        kalvimo_callbacks result{};
        result.struct_size = sizeof result;
        result.context = this;
        result.get_size = &getSize;
        result.read = &read;
        result.write = &write;
        result.discard = withDiscard ? &discard : nullptr;
        result.release = &release;
        return result;
    }
};

bool operator==(const CHost::CCall& a, const CHost::CCall& b) {
    return a.kind == b.kind && a.offset == b.offset && a.length == b.length;
}

}  // namespace

TEST(CallbackStream, ReadsAndWritesReachTheCallbacksAtTheSoughtOffsetAndMoveOn) {
    CHost host;
    P<klv::CCallbackStream> stream = klv::CCallbackStream::create(host.callbacks(false));
    unsigned char data[100];
    stream->seek(0x1234);
    stream->read(data, 16);
    stream->read(data, 32);
    EXPECT_EQ(data[0], 0x44);  // the second read's bytes
    stream->seek(0x100000000LL);
    stream->write(data, 100, false);
    stream->write(data, 8, true);
    const std::vector<CHost::CCall> expected = {
        {'r', 0x1234, 16}, {'r', 0x1244, 32}, {'w', 0x100000000ULL, 100}, {'w', 0x100000064ULL, 8}};
    EXPECT_EQ(host.calls, expected);
    EXPECT_EQ(stream->getSize(), 4096);
}

TEST(CallbackStream, ACallbacksErrorNumberIsTheSysErrorCodeAndNamesTheCallback) {
    CHost host;
    P<klv::CCallbackStream> stream = klv::CCallbackStream::create(host.callbacks(true));
    host.error = 5;
    unsigned char data[8];
    struct Case {
        const wchar_t* func;
        std::function<void()> call;
    } cases[] = {
        {L"get_size callback", [&] { stream->getSize(); }},
        {L"read callback", [&] { stream->read(data, 8); }},
        {L"write callback", [&] { stream->write(data, 8, false); }},
        {L"discard callback", [&] { dynamic_cast<vesk::IDiscardable&>(*stream).discard(0, 512); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vesk::String(c.func).toUtf8());
        const vesk::CError error = catchError(c.call);
        EXPECT_EQ(error.getCategory(), L"sys");
        EXPECT_EQ(error.getCode(), 5);
        EXPECT_EQ(error.getProps().get(L"func"), c.func);
    }
}

TEST(CallbackStream, OnlyAHostWithADiscardCallbackIsHandedTrims) {
    CHost host;
    P<klv::CCallbackStream> keeping = klv::CCallbackStream::create(host.callbacks(false));
    EXPECT_EQ(dynamic_cast<vesk::IDiscardable*>(keeping.get()), nullptr);

    P<klv::CCallbackStream> discarding = klv::CCallbackStream::create(host.callbacks(true));
    auto* discardable = dynamic_cast<vesk::IDiscardable*>(discarding.get());
    ASSERT_NE(discardable, nullptr);
    discardable->discard(0x7FFFFFFFFFFFF000LL, 0x1000);
    const std::vector<CHost::CCall> expected = {{'d', 0x7FFFFFFFFFFFF000ULL, 0x1000}};
    EXPECT_EQ(host.calls, expected);
}

TEST(CallbackStream, ASizeBeyondTheDriversSigned64BitOffsetsOrOfNoBytesIsRefused) {
    CHost host;
    P<klv::CCallbackStream> stream = klv::CCallbackStream::create(host.callbacks(false));
    for (const uint64_t size : {0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0ULL}) {
        SCOPED_TRACE(size);
        host.size = size;
        const vesk::CError error = catchError([&] { stream->getSize(); });
        EXPECT_EQ(error.getCategory(), L"sys");
        EXPECT_EQ(error.getCode(), 87);
        EXPECT_EQ(error.getProps().get(L"func"), L"get_size callback");
    }
    for (const uint64_t size : {0x7FFFFFFFFFFFFFFFULL, 1ULL}) {
        host.size = size;
        EXPECT_EQ(stream->getSize(), static_cast<long long>(size));
    }
}

TEST(CallbackStream, TheReleaseCallbackComesOnceWhenTheLastHolderLetsGoAndAfterEveryOtherCall) {
    CHost host;
    P<klv::CCallbackStream> stream = klv::CCallbackStream::create(host.callbacks(true));
    P<klv::CCallbackStream> second = stream;
    unsigned char data[8];
    stream->read(data, 8);
    stream = nullptr;
    EXPECT_TRUE(host.calls.size() == 1 && host.calls.back().kind == 'r');
    second->write(data, 8, false);
    second = nullptr;
    const std::vector<CHost::CCall> expected = {{'r', 0, 8}, {'w', 8, 8}, {'x', 0, 0}};
    EXPECT_EQ(host.calls, expected);

    // Without a release callback nothing is called at the end.
    kalvimo_callbacks callbacks = host.callbacks(false);
    callbacks.release = nullptr;
    host.calls.clear();
    klv::CCallbackStream::create(callbacks);
    EXPECT_TRUE(host.calls.empty());
}
