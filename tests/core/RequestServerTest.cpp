// The proxy request server over an in-process connection: the test plays the driver's end.
#include "TestBytes.h"
#include "InProcessConnection.h"
#include "LogCapture.h"
#include "MemoryLayer.h"
#include "TestStreams.h"

#include "DiskLayer.h"
#include "VirtualDiskControllerCallbackHandler.h"
#include "layers/Overlay.h"
#include "layers/WindowLayer.h"

#include <vesk/DataStream.h>
#include <vesk/Error.h>
#include <vesk/MemoryStream.h>
#include <vesk/Signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using vesk::P;

namespace {

// Naming the nested handler from inside a derived struct works even when the base declares it
// protected. The struct serves this alias and is never instantiated.
struct CAccess : klv::CVirtualDiskController {
    using CHandler = klv::CVirtualDiskController::CCallbackHandler;
};
using CHandler = CAccess::CHandler;

constexpr unsigned long long MiB = 1ULL << 20;

// Uses the steady clock, so a change of the system time during a test cannot distort a measured
// wait. The cast cuts to whole milliseconds: 999.9 ms counts as 999.
long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The handler serving one end of an in-process connection; the test writes requests on the
// other end and reads the answers, each wait bounded so that a missing answer fails the test.
class RequestServerTest : public ::testing::Test {
protected:
    // Builds a fresh handler and a fresh connection, replacing those of an earlier call. A test
    // that serves twice must stop the first handler and wait for it beforehand, since TearDown
    // sees just the latest one. A null out makes the disk read-only.
    void serve(vesk::IInStream* in, vesk::IOutStream* out) {
        handler = new CHandler(in, out);
        auto ends = CInProcessConnection::createPair();
        server = ends.first;
        driver = ends.second;
        // Both data streams are set up on the driver's end before onConnect, so the test is ready
        // to talk as soon as the handler starts serving the other end.
        toServer = new vesk::CDataOutStream(driver->getOutStream().get());
        fromServer = new vesk::CDataInStream(driver->getInStream().get());
        handler->onConnect(server.get());
    }

    // Runs after a failed ASSERT too, so a thread is not left behind by a test that gave up early.
    // Tests that stopped the handler themselves get a second stop here, which therefore has to be
    // harmless; those that set handler to null skip this.
    void TearDown() override {
        if (handler) {
            handler->stop(false);
            EXPECT_TRUE(handler->waitUntilFinished(5000));
        }
    }

    // Writes each field separately. Where the server may close the pipe partway through a request,
    // tests pack the fields with proxyFields and use sendBytes instead, so that a later write does
    // not hit a closed pipe.
    void send(std::initializer_list<unsigned long long> fields) {
        for (unsigned long long field : fields) toServer->writeUInt64(field);
    }
    // The length is passed as an int, so one call can carry less than 2 GiB; the largest list sent
    // here is 16 MiB.
    void sendBytes(const std::vector<unsigned char>& bytes) {
        toServer->write(bytes.data(), static_cast<int>(bytes.size()), false);
    }
    // Waits without consuming anything. The long default is for answers that must come; tests that
    // expect silence pass a short timeout and check for false.
    bool answerArrives(int timeoutMs = 60000) { return fromServer->waitForData(timeoutMs); }
    // Waits anew before each field, and throws when one is missing, which ends the test as failed
    // instead of leaving it blocked in readUInt64. The fields are taken off the pipe, so asking
    // for too few leaves the rest in front of the next answer.
    std::vector<unsigned long long> answer(size_t count) {
        std::vector<unsigned long long> fields;
        for (size_t i = 0; i < count; ++i) {
            if (!answerArrives()) throw std::runtime_error("no answer from the request server");
            fields.push_back(fromServer->readUInt64());
        }
        return fields;
    }
    // Has no bounded wait of its own: call it once the answer's header has announced this many
    // bytes. A count of 0 must not reach read, since an empty vector may have no buffer to point
    // to.
    std::vector<unsigned char> answerBytes(size_t count) {
        std::vector<unsigned char> bytes(count);
        if (count > 0) fromServer->read(bytes.data(), static_cast<int>(count));
        return bytes;
    }
    // Sends code 2 with offset and length, then takes the error number and the byte count. Data
    // follows on the pipe only after error 0, so a refused read returns an empty vector and leaves
    // the pipe ready for the next request. Pass fields to tell a refusal from a read that found
    // nothing.
    std::vector<unsigned char> read(unsigned long long offset, unsigned long long length,
                                    std::vector<unsigned long long>* fields = nullptr) {
        send({2, offset, length});
        auto reply = answer(2);
        if (fields) *fields = reply;
        return reply[0] == 0 ? answerBytes(static_cast<size_t>(reply[1])) : std::vector<unsigned char>();
    }
    // An unmap request with the given (offset, length) ranges; the answer's one field.
    unsigned long long unmap(const std::vector<std::pair<unsigned long long, unsigned long long>>& ranges) {
        std::vector<unsigned char> list;
        for (const auto& range : ranges) {
            const auto fields = proxyFields({range.first, range.second});
            list.insert(list.end(), fields.begin(), fields.end());
        }
        // The second field is the length of the list in bytes, not the number of ranges. Each
        // range is two 8-byte fields, so three ranges are announced as 48.
        send({6, list.size()});
        sendBytes(list);
        return answer(1)[0];
    }
    // Sends code 3, offset and length, then the data, and only then reads the answer: the error
    // number and the count of bytes written. The answer comes after the server has taken all the
    // data, even when it refuses the write.
    std::vector<unsigned long long> write(unsigned long long offset, const std::vector<unsigned char>& data) {
        send({3, offset, data.size()});
        sendBytes(data);
        return answer(2);
    }

    // Declared before the handler and so destroyed after it: members go in reverse order, and the
    // capture is still there while the handler is released.
    CLogCapture log;
    P<CHandler> handler;
    P<CInProcessConnection> server, driver;
    P<vesk::CDataOutStream> toServer;
    P<vesk::CDataInStream> fromServer;
};

using U = std::vector<unsigned long long>;

}  // namespace

TEST_F(RequestServerTest, InformationReportsTheInputSizeAndWhetherTheDiskIsWritable) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(5000));
    // Far smaller than the input, so that the reported size of 5000 can only come from the input
    // stream.
    P<vesk::CMemoryStream> out(new vesk::CMemoryStream(100));
    serve(in.get(), out.get());
    send({1});
    // The third field is 2 while there is an output stream and becomes 3 below, where the same
    // input is served without one.
    EXPECT_EQ(answer(3), (U{5000, 1, 2}));
    // The first handler has to end here, because the next serve overwrites the pointer that
    // TearDown would use.
    handler->stop(false);
    EXPECT_TRUE(handler->waitUntilFinished(5000));

    serve(in.get(), nullptr);
    send({1});
    EXPECT_EQ(answer(3), (U{5000, 1, 3}));
}

TEST_F(RequestServerTest, ReadsAnswerWhatTheStreamHoldsFromTheOffset) {
    const auto content = pattern(10000, 3);
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(content));
    serve(in.get(), nullptr);
    struct Case {
        unsigned long long offset, length, expectedLength;
    } cases[] = {
        {0, 4096, 4096},
        {1234, 1, 1},
        {9000, 4096, 1000},            // across the end: up to the end
        {10000, 512, 0},               // at the end
        {20000, 512, 0},               // beyond the end
        {0x8000000000000000ULL, 512, 0},  // an offset no signed size can reach
        {~0ULL, ~0ULL, 0},
        {0, 0, 0},
    };
    // All cases share one connection. A case that sent more or fewer bytes than it announced would
    // therefore upset the answer of the next one. For offset 9000 and length 4096 the stream holds
    // 10000 - 9000 = 1000 bytes.
    for (const auto& c : cases) {
        U fields;
        auto bytes = read(c.offset, c.length, &fields);
        EXPECT_EQ(fields, (U{0, c.expectedLength})) << c.offset;
        ASSERT_EQ(bytes.size(), c.expectedLength);
        // With nothing expected, the offset may lie far outside content, and even forming the
        // pointer for the comparison would be invalid.
        if (c.expectedLength > 0) {
            EXPECT_EQ(0, std::memcmp(bytes.data(), content.data() + c.offset, bytes.size())) << c.offset;
        }
    }
    EXPECT_EQ(log.countErrors(), 0u);
}

TEST_F(RequestServerTest, AReadLongerThanOneGibibyteIsRefusedWith1450) {
    P<CSyntheticStream> in(new CSyntheticStream(3LL << 30));
    serve(in.get(), nullptr);
    U fields;
    // One byte over the limit: 0x40000001 is 1073741825, the number the log line must show. The
    // stream is 3 GiB long, so clipping to its end does not shorten this request.
    read(0, 0x40000001, &fields);
    EXPECT_EQ(fields, (U{1450, 0}));
    // The refusal comes before the host's stream is read at all.
    EXPECT_EQ(in->getReads(), 0);
    EXPECT_EQ(log.count(L"kalvimo error (read): read chunk too big: 1073741825"), 1u);
    // Cut to what the stream holds beyond the offset first: no refusal then.
    auto bytes = read((3LL << 30) - 100, 0x50000000, &fields);
    EXPECT_EQ(fields, (U{0, 100}));
    // The read began 100 bytes before the end, so index 99 is the stream's last byte, at offset 3
    // GiB - 1. The requested 0x50000000 was over the limit, but clipping had already brought it
    // down to 100.
    EXPECT_EQ(bytes[99], CSyntheticStream::byteAt((3ULL << 30) - 1));
}

TEST_F(RequestServerTest, AReadOfExactlyOneGibibyteIsServed) {
    // Five bytes longer than 1 GiB, so that a read from offset 5 has exactly 1 GiB left and is not
    // clipped.
    P<CSyntheticStream> in(new CSyntheticStream((1LL << 30) + 5));
    serve(in.get(), nullptr);
    send({2, 5, 0x40000000});
    EXPECT_EQ(answer(2), (U{0, 0x40000000}));
    std::vector<unsigned char> chunk(MiB);
    bool intact = true;
    // Takes the answer in 1024 pieces of 1 MiB, so the test never holds the whole gibibyte.
    // Checking the first and last byte of each piece reveals a shift or a gap at a piece's border:
    // the second piece must start with the stream's byte 5 + 1048576.
    for (unsigned long long done = 0; done < 0x40000000ULL; done += MiB) {
        fromServer->read(chunk.data(), static_cast<int>(MiB));
        intact = intact && chunk[0] == CSyntheticStream::byteAt(5 + done) && chunk[MiB - 1] == CSyntheticStream::byteAt(5 + done + MiB - 1);
    }
    EXPECT_TRUE(intact);
    EXPECT_EQ(log.countErrors(), 0u);
}

TEST_F(RequestServerTest, WritesLandInTheOutputStreamAndStopAtItsEnd) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(8192));
    // Half the size of the input, which makes it visible which of the two streams limits a write.
    P<vesk::CMemoryStream> out(new vesk::CMemoryStream(4096));
    serve(in.get(), out.get());
    EXPECT_EQ(write(100, pattern(1000, 1)), (U{0, 1000}));
    // 4096 - 4000 leaves room for 96 of the 500 bytes. A cut write is still a success; the count
    // tells the driver how much landed, and the other 404 bytes are read and dropped.
    EXPECT_EQ(write(4000, pattern(500, 2)), (U{0, 96}));  // cut at the output stream's end, not the input's
    EXPECT_EQ(write(4096, pattern(10, 3)), (U{0, 0}));
    EXPECT_EQ(write(0x8000000000000000ULL, pattern(10, 4)), (U{0, 0}));
    send({1});
    EXPECT_EQ(answer(3), (U{8192, 1, 2}));  // all the data was consumed: the server is in step

    auto bytes = out->getBytes();
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 100, bytes.begin() + 1100), pattern(1000, 1));
    auto second = pattern(500, 2);
    // The tail must hold the first 96 bytes of the second pattern, the part before the cut, and
    // the two writes that lay beyond the end must not have changed it.
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 4000, bytes.end()), std::vector<unsigned char>(second.begin(), second.begin() + 96));
    EXPECT_EQ(log.countErrors(), 0u);
}

TEST_F(RequestServerTest, AWriteOnAReadOnlyDiskConsumesItsDataAndAnswers19) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(8192));
    serve(in.get(), nullptr);
    // Three mebibytes are more than one chunk of the work buffer, so the refused data has to be
    // drained in several rounds. Any byte left over would be read as the start of the next
    // request.
    EXPECT_EQ(write(0, pattern(3 * MiB, 5)), (U{19, 0}));
    send({1});
    EXPECT_EQ(answer(3), (U{8192, 1, 3}));
    EXPECT_EQ(log.count(L"kalvimo error (write): disk is mounted as read-only"), 1u);
}

TEST_F(RequestServerTest, AHostWriteFailingInTheSecondChunkConsumesTheRestAndAnswersItsError) {
    P<vesk::CMemoryStream> out(new vesk::CMemoryStream(4 * MiB));
    // Forwards to out and throws on the second write call. The server writes 1 MiB chunks, so of
    // the 3 MiB the first is stored, the second fails and the third is drained without a host
    // call.
    P<CFailingStream> failing(new CFailingStream(nullptr, out.get(), CFailingStream::ECall::write, 2, [] {
        vesk::throwSysError(5, vesk::CProps().add(L"func", L"WriteFile"));
    }));
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(4 * MiB));
    serve(in.get(), failing.get());
    const auto data = pattern(3 * MiB, 9);
    // A failed write reports 0 bytes written although its first chunk is already in the output
    // stream.
    EXPECT_EQ(write(0, data), (U{5, 0}));
    auto bytes = out->getBytes();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + MiB, bytes.begin()));  // the first chunk was written
    EXPECT_EQ(bytes[MiB], 0);
    // The third chunk was not offered to the stream after the failure.
    EXPECT_EQ(failing->getCalls(CFailingStream::ECall::write), 2);
    send({1});
    EXPECT_EQ(answer(3).size(), 3u);
    EXPECT_EQ(log.count(L"kalvimo error (write)"), 1u);
}

TEST_F(RequestServerTest, FailuresAreAnsweredWithTheirErrorNumbers) {
    // Each case makes one kind of stream call throw. onOutput picks the stream that fails and with
    // it the request sent, a write or a read; operation is the log text that tells in which phase
    // the failure was caught.
    struct Case {
        const char* name;
        CFailingStream::ECall call;
        bool onOutput;
        std::function<void()> thrower;
        // A sys error keeps its number: 2^32 + 5 arrives as 5. A code whose low half is 0, such as
        // 2^32, becomes 31, since 0 would read as success; so do other categories and exceptions.
        // For -2 the expected ~1ULL is the same value in 64-bit two's complement, with the sign
        // carried into the upper half.
        unsigned long long expected;
        const wchar_t* operation;
    } cases[] = {
        {"sys 5 while reading", CFailingStream::ECall::read, false,
         [] { vesk::throwSysError(5, vesk::CProps()); }, 5, L"kalvimo error (read)"},
        {"sys 0", CFailingStream::ECall::read, false, [] { throw vesk::CError(L"odd", L"sys", 0); }, 31,
         L"kalvimo error (read)"},
        {"another category", CFailingStream::ECall::seek, false, [] { throw vesk::CError(L"odd", L"vdc", 5); }, 31,
         L"kalvimo error (read)"},
        {"another exception", CFailingStream::ECall::getSize, false, [] { throw std::runtime_error("odd"); }, 31,
         L"kalvimo error (read)"},
        {"sys 1117 sizing the output", CFailingStream::ECall::getSize, true,
         [] { vesk::throwSysError(1117, vesk::CProps()); }, 1117, L"kalvimo error (write.seek)"},
        {"positioning the output", CFailingStream::ECall::seek, true, [] { throw std::runtime_error("odd"); }, 31,
         L"kalvimo error (write.seek)"},
        {"a negative sys code", CFailingStream::ECall::write, true,
         [] { vesk::throwSysError(-2, vesk::CProps()); }, ~1ULL, L"kalvimo error (write)"},
        // Only the low 32 bits travel: a code that is 0 there is still a failure.
        {"sys 2^32 while reading", CFailingStream::ECall::read, false,
         [] { vesk::throwSysError(1LL << 32, vesk::CProps()); }, 31, L"kalvimo error (read)"},
        {"sys 2^32 + 5 while reading", CFailingStream::ECall::read, false,
         [] { vesk::throwSysError((1LL << 32) + 5, vesk::CProps()); }, 5, L"kalvimo error (read)"},
        {"sys 2^32 sizing the output", CFailingStream::ECall::getSize, true,
         [] { vesk::throwSysError(1LL << 32, vesk::CProps()); }, 31, L"kalvimo error (write.seek)"},
        {"sys 2^32 positioning the output", CFailingStream::ECall::seek, true,
         [] { vesk::throwSysError(1LL << 32, vesk::CProps()); }, 31, L"kalvimo error (write.seek)"},
        {"sys 2^32 writing", CFailingStream::ECall::write, true,
         [] { vesk::throwSysError(1LL << 32, vesk::CProps()); }, 31, L"kalvimo error (write)"},
        // A host may throw anything at all; the request still gets its answer.
        {"an int while reading", CFailingStream::ECall::read, false, [] { throw 7; }, 31, L"kalvimo error (read)"},
        {"an int sizing the input", CFailingStream::ECall::getSize, false, [] { throw 7; }, 31, L"kalvimo error (read)"},
        {"an int sizing the output", CFailingStream::ECall::getSize, true, [] { throw 7; }, 31,
         L"kalvimo error (write.seek)"},
        {"an int writing", CFailingStream::ECall::write, true, [] { throw 7; }, 31, L"kalvimo error (write)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(8192));
        // The 1 makes the very first call of the chosen kind throw.
        P<CFailingStream> failing(c.onOutput ? new CFailingStream(nullptr, memory.get(), c.call, 1, c.thrower)
                                             : new CFailingStream(memory.get(), nullptr, c.call, 1, c.thrower));
        // For a write the plain memory is the input, so the output is the one stream that can
        // fail.
        if (c.onOutput) serve(memory.get(), failing.get());
        else serve(failing.get(), nullptr);
        U fields;
        if (c.onOutput) fields = write(0, pattern(100, 1));
        else read(0, 100, &fields);
        EXPECT_EQ(fields, (U{c.expected, 0}));
        EXPECT_EQ(log.count(c.operation), 1u);
        // A write whose sizing or positioning failed writes nothing.
        if (c.call != CFailingStream::ECall::write) {
            // The stream started as zeros, so a single byte of the pattern would show here.
            EXPECT_EQ(memory->getBytes(), std::vector<unsigned char>(8192, 0));
        }
        // A following request proves that the failure left the thread alive and the pipe at a
        // request boundary.
        send({1});
        EXPECT_EQ(answer(3).size(), 3u);
        handler->stop(false);
        EXPECT_TRUE(handler->waitUntilFinished(5000));
        // With the thread ended and the pointer cleared, the handler lets go of this round's
        // streams, and TearDown has nothing left to stop.
        handler = nullptr;
    }
}

TEST_F(RequestServerTest, UnmapRangesAreClippedToTheOutputStreamAndNothingElseIsTouched) {
    const auto content = pattern(10000, 4);
    // Twice as long as the output, so that a range clipped to the wrong stream would be recorded
    // as a discard.
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(20000));
    P<CDiscardingStream> out(new CDiscardingStream(content));
    serve(in.get(), out.get());
    using R = std::vector<std::pair<long long, long long>>;
    // An empty list is valid: length 0, no list bytes, and success as the answer.
    EXPECT_EQ(unmap({}), 0u);
    EXPECT_EQ(unmap({{100, 200},
                     {9000, 4096},                  // across the end: up to the end
                     {10000, 512},                  // at the end
                     {12000, 512},                  // beyond the end (though within the input stream)
                     {0x8000000000000000ULL, 512},  // an offset no signed size reaches
                     {~0ULL, ~0ULL},
                     {500, 0},
                     {5000, ~0ULL}}),               // a length that would overflow an end
              0u);
    // Ranges that clip to nothing do not reach the stream. The range at 9000 is cut to 1000 bytes,
    // and the one at 5000 with the greatest possible length to 5000. Adding that length to the
    // offset would wrap around, so the clipping has to compare it with the room left.
    EXPECT_EQ(out->getDiscards(), (R{{100, 200}, {9000, 1000}, {5000, 5000}}));
    send({1});
    EXPECT_EQ(answer(3), (U{20000, 1, 2}));  // in step

    EXPECT_EQ(out->getBytes(), out->getExpectedBytes(content));
    EXPECT_EQ(log.countErrors(), 0u);
}

TEST_F(RequestServerTest, UnmapIsAnsweredWithoutDiscardingWhenTheStreamCannotOrMayNot) {
    const auto content = pattern(10000, 5);
    struct Case {
        const char* name;
        bool writable;
        unsigned long long extraBytes;  // beyond whole ranges
        unsigned long long expected;
        const wchar_t* logged;
    } cases[] = {
        {"a stream without discards", true, 0, 0, nullptr},
        {"a read-only disk", false, 0, 19, L"kalvimo error (unmap): disk is mounted as read-only"},
        {"a list length that is not a multiple of 16", true, 7, 87,
         L"kalvimo error (unmap): range list length not a multiple of 16: 39"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(content));
        serve(memory.get(), c.writable ? memory.get() : nullptr);
        // Two ranges within the content, 32 bytes in all. With 7 more the length is 39, the number
        // in the logged text. Since the ranges are good, unchanged content shows that nothing was
        // discarded.
        auto list = proxyFields({0, 4096, 8192, 100});
        // The trailing bytes are not zero, so if they stayed on the pipe the next request would
        // come out garbled.
        list.resize(list.size() + c.extraBytes, 0xEE);
        send({6, list.size()});
        sendBytes(list);
        EXPECT_EQ(answer(1), (U{c.expected}));
        send({1});
        EXPECT_EQ(answer(3).size(), 3u);  // the list was consumed: in step
        EXPECT_EQ(memory->getBytes(), content);
        // A stream that cannot discard is no error: the request is answered with 0 and nothing is
        // logged.
        EXPECT_EQ(log.countErrors(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), 1u);
        }
        handler->stop(false);
        EXPECT_TRUE(handler->waitUntilFinished(5000));
        handler = nullptr;
    }
}

TEST_F(RequestServerTest, AFailingDiscardIsAnsweredWithItsErrorAndTheRestOfTheListIsConsumed) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(8192));
    // The second discard throws, with one range before it and one after it.
    P<CDiscardingStream> out(new CDiscardingStream(pattern(8192, 6), 2, [] {
        vesk::throwSysError(1117, vesk::CProps().add(L"func", L"DeviceIoControl FSCTL_SET_ZERO_DATA"));
    }));
    serve(in.get(), out.get());
    EXPECT_EQ(unmap({{0, 512}, {1024, 512}, {4096, 512}}), 1117u);
    // The count includes the attempt that threw; the third range was read off the pipe but not
    // passed on.
    EXPECT_EQ(out->getDiscards().size(), 2u);  // none after the failure
    EXPECT_EQ(log.count(L"kalvimo error (unmap)"), 1u);
    send({1});
    EXPECT_EQ(answer(3), (U{8192, 1, 2}));
}

TEST_F(RequestServerTest, LongUnmapListsGoThroughTheWorkBufferInChunks) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(1 << 20));
    P<CDiscardingStream> out(new CDiscardingStream(std::vector<unsigned char>(1 << 20, 1)));
    serve(in.get(), out.get());
    // 16 MiB of ranges, one byte each, every 16th of them within the stream.
    std::vector<unsigned char> list(16 << 20, 0);
    // Fills 2^20 entries of 16 bytes. Every 16th gets its own index as offset, which lies inside
    // the 1 MiB stream; the others start past 2^40 and are clipped away. That leaves 65536
    // discards, and a range lost or split wrongly where two chunks meet would change the count.
    for (size_t i = 0; i < (1u << 20); ++i) {
        const unsigned long long offset = i % 16 == 0 ? i : (1ULL << 40) + i;
        // Fields travel with the lowest byte first. The upper seven bytes of the length stay 0
        // from the vector's initial value, so setting the one byte below gives a length of 1.
        for (int b = 0; b < 8; ++b) list[16 * i + b] = static_cast<unsigned char>(offset >> (8 * b));
        list[16 * i + 8] = 1;
    }
    send({6, list.size()});
    sendBytes(list);
    EXPECT_EQ(answer(1), (U{0}));
    EXPECT_EQ(out->getDiscards().size(), (1u << 20) / 16);
    send({1});
    EXPECT_EQ(answer(3), (U{1 << 20, 1, 2}));

    // A list longer than any memory is taken a chunk at a time as it comes, never allocated:
    // the driver leaving before a chunk is whole ends the thread.
    send({6, 1ULL << 62});
    // This one range lies inside the stream, yet it must not be discarded, because its chunk never
    // becomes whole. The count checked at the end is still 65536.
    sendBytes(proxyFields({0, 16}));
    driver->close();
    EXPECT_TRUE(handler->waitUntilFinished(5000));
    EXPECT_EQ(out->getDiscards().size(), (1u << 20) / 16);
}

TEST_F(RequestServerTest, OnlyTheFirstNineFailuresAreLoggedThenOneWarning) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(8192));
    serve(in.get(), nullptr);
    // The log limit does not touch the answers: each of the 12 writes gets its 19.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(write(0, pattern(10, 1)), (U{19, 0})) << i;
    EXPECT_EQ(log.count(L"kalvimo error (write): disk is mounted as read-only"), 9u);
    EXPECT_EQ(log.count(L"Not logging any more kalvimo op errors."), 1u);
    EXPECT_EQ(log.getTexts(true).back(), L"W Not logging any more kalvimo op errors.");
    // Nine failures and the warning make ten records. The tenth failure brings the warning in
    // place of its own text, and the last two leave no trace.
    EXPECT_EQ(log.getRecords().size(), 10u);
}

TEST_F(RequestServerTest, ANullRequestGetsNoAnswerAndTheNextIsServed) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(777));
    serve(in.get(), nullptr);
    send({0});
    // Silence has to be waited for: 400 ms without data counts as no answer. The information
    // request below then shows that the thread is still serving.
    EXPECT_FALSE(answerArrives(400));
    send({1});
    EXPECT_EQ(answer(3), (U{777, 1, 3}));
}

TEST_F(RequestServerTest, AConnectRequestIsConsumedAndRefused) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(777));
    serve(in.get(), nullptr);
    // Code 4 is followed by one field, the length of the data, and the data itself. All of it must
    // be consumed before the refusal, or the 12 bytes would be taken for the next request.
    send({4, 0xABCD, 12});
    sendBytes(pattern(12, 1));
    EXPECT_EQ(answer(2), (U{1, 0}));
    send({1});
    EXPECT_EQ(answer(3), (U{777, 1, 3}));
}

TEST_F(RequestServerTest, AConnectLengthBeyond32BitsEndsTheThread) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(777));
    serve(in.get(), nullptr);
    // Its data could only be read as requests: nothing of it is taken as one. One write, since
    // the server may close the pipe as soon as it has the length.
    sendBytes(proxyFields({4, 0, (1ULL << 32) + 3, 1}));
    EXPECT_TRUE(handler->waitUntilFinished(5000));
    EXPECT_FALSE(answerArrives(100));
    EXPECT_EQ(log.count(L"Error in CVirtualDiskController::CCallbackHandler::runImpl."), 1u);
    EXPECT_EQ(log.count(L"Connect request length does not fit 32 bits: 4294967299"), 1u);
    EXPECT_TRUE(server->isClosed());
}

TEST_F(RequestServerTest, AnUnknownRequestEndsTheThreadAndLaterConnectionsAreTurnedAway) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(777));
    serve(in.get(), nullptr);
    // One write, since the server may close the pipe as soon as it has the code.
    sendBytes(proxyFields({5, 1}));
    EXPECT_TRUE(handler->waitUntilFinished(5000));
    EXPECT_FALSE(answerArrives(100));
    const auto records = log.getRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text.toStdWString(),
              L"Error in CVirtualDiskController::CCallbackHandler::runImpl. Letting through to abort thread.");
    EXPECT_EQ(records[0].errorText.toStdWString(), L"Unknown request received.");
    // The pipe was closed when the thread ended.
    EXPECT_TRUE(server->isClosed());

    // The handler outlives its thread, but a finished handler does not start again: a new
    // connection is closed within onConnect itself, with no wait needed.
    auto later = CInProcessConnection::createPair();
    handler->onConnect(later.first.get());
    EXPECT_TRUE(later.first->isClosed());
}

TEST_F(RequestServerTest, ASecondConnectionIsClosedAtOnceAndTheFirstGoesOn) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(777));
    serve(in.get(), nullptr);
    auto second = CInProcessConnection::createPair();
    handler->onConnect(second.first.get());
    EXPECT_TRUE(second.first->isClosed());
    // The one reference left is that of the pair made here.
    EXPECT_EQ(second.first->getRefCount(), 1);  // not kept
    send({1});
    EXPECT_EQ(answer(3), (U{777, 1, 3}));
}

TEST_F(RequestServerTest, AStopOnAQuietPipeEndsTheThreadPromptlyWithoutAnError) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(777));
    serve(in.get(), nullptr);
    // A request that has been answered proves the thread is up and back to waiting, so the stop
    // meets a quiet pipe and not a thread still starting.
    send({1});
    answer(3);
    const auto start = std::chrono::steady_clock::now();
    handler->stop(false);
    EXPECT_TRUE(handler->waitUntilFinished(2000));
    // Tighter than the wait above: the stop has to interrupt the wait for a request, not just be
    // noticed eventually.
    EXPECT_LT(millisecondsSince(start), 1000);
    EXPECT_EQ(log.countErrors(), 0u);
    EXPECT_TRUE(server->isClosed());
}

TEST_F(RequestServerTest, AStopInTheMiddleOfARequestEndsTheThreadPromptly) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(8192));
    P<vesk::CMemoryStream> out(new vesk::CMemoryStream(8192));
    serve(in.get(), out.get());
    // Announces 4096 bytes, of which 100 follow, so the request stays unfinished.
    send({3, 0, 4096});
    sendBytes(pattern(100, 1));  // the server now waits for the rest of the data
    // Gives the server time to take the header and the 100 bytes and to block on the remainder
    // before the stop arrives.
    vesk::CThread::sleep(100);
    const auto start = std::chrono::steady_clock::now();
    handler->stop(false);
    EXPECT_TRUE(handler->waitUntilFinished(2000));
    EXPECT_LT(millisecondsSince(start), 1000);
    // Unlike a stop between requests, one that cuts a request short is logged, once.
    EXPECT_EQ(log.count(L"Error in CVirtualDiskController::CCallbackHandler::runImpl."), 1u);
}

TEST_F(RequestServerTest, ADriverThatLeavesBetweenRequestsIsNoErrorAndTheThreadWaitsForItsStop) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(777));
    serve(in.get(), nullptr);
    send({1});
    answer(3);
    driver->close();
    // Long enough for the thread to notice the closed pipe; after that it must still be running,
    // since it ends on stop and not because the driver went away.
    vesk::CThread::sleep(600);
    EXPECT_FALSE(handler->isFinished());
    EXPECT_EQ(log.countErrors(), 0u);
    handler->stop(false);
    EXPECT_TRUE(handler->waitUntilFinished(2000));
    EXPECT_EQ(log.countErrors(), 0u);
}

// With no connection there is no thread, so stop has nothing to wait for and must not start one.
// The counts of 2 are the test's reference and the handler's; leaving the scope destroys the
// handler and gives back its share.
TEST(RequestServer, AHandlerThatNeverGotAConnectionCanBeStoppedAndReleasesTheStreams) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(10));
    P<vesk::CMemoryStream> out(new vesk::CMemoryStream(10));
    {
        P<CHandler> handler(new CHandler(in.get(), out.get()));
        EXPECT_EQ(in->getRefCount(), 2);
        EXPECT_EQ(out->getRefCount(), 2);
        handler->stop(false);
        EXPECT_FALSE(handler->isStarted());
    }
    EXPECT_EQ(in->getRefCount(), 1);
    EXPECT_EQ(out->getRefCount(), 1);
}

TEST(RequestServer, TheHandlerIsReleasedOnlyAfterItsThreadHasEnded) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(10));
    auto ends = CInProcessConnection::createPair();
    {
        P<CHandler> handler(new CHandler(in.get(), nullptr));
        handler->onConnect(ends.first.get());
        // Deliberately not followed by a wait: the test's pointer goes at the end of this scope,
        // possibly while the thread is still running. The handler must stay alive until that
        // thread is done with it.
        handler->stop(false);
    }
    // The thread still holds the handler and with it the stream until runImpl returned.
    const auto start = std::chrono::steady_clock::now();
    while (in->getRefCount() != 1 && millisecondsSince(start) < 5000) vesk::CThread::sleep(5);
    // Back to the test's own reference, which means that the handler is gone and has released its
    // stream.
    EXPECT_EQ(in->getRefCount(), 1);
}

namespace {

// Reports a size with the top bit set, the way an unsigned size of 2^63 or more looks in a signed
// 64-bit value. The failure comes from the value alone: nothing throws.
class CNegativeSizeStream : public vesk::CMemoryStream {
public:
    CNegativeSizeStream() : vesk::CMemoryStream(4096) {}
    long long getSize() override { return -1; }
};

}  // namespace

// The information answer has no error field: the server records why, for the mount to report,
// and closes the pipe so that the driver learns at once that no answer comes.
TEST_F(RequestServerTest, AnInformationRequestWhoseSizeFailsIsRecordedAndClosesThePipe) {
    struct Case {
        const char* name;
        // Builds the stream anew for each case around that round's memory; the last case ignores
        // the memory and brings its own.
        std::function<P<vesk::IInStream>(vesk::CMemoryStream*)> make;
        long long expected;
    } cases[] = {
        {"sys 21",
         [](vesk::CMemoryStream* memory) -> P<vesk::IInStream> {
             return new CFailingStream(memory, nullptr, CFailingStream::ECall::getSize, 1,
                                       [] { vesk::throwSysError(21, vesk::CProps()); });
         },
         21},
        {"an int",
         [](vesk::CMemoryStream* memory) -> P<vesk::IInStream> {
             return new CFailingStream(memory, nullptr, CFailingStream::ECall::getSize, 1, [] { throw 7; });
         },
         31},
        {"a size of 2^63 or more", [](vesk::CMemoryStream*) -> P<vesk::IInStream> { return new CNegativeSizeStream; },
         87},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(8192));
        P<vesk::IInStream> stream = c.make(memory.get());
        serve(stream.get(), nullptr);
        send({1});
        EXPECT_TRUE(handler->waitUntilFinished(5000));
        // No waiting is needed: the thread has ended, so an answer would already be on the pipe.
        EXPECT_FALSE(fromServer->waitForData(0));
        vesk::CError failure(L"");
        // An ASSERT, because the checks below read the error that this call fills in. Failures
        // other than sys errors are recorded under sys as well, as 31 for the int and 87 for the
        // impossible size.
        ASSERT_TRUE(handler->getInfoFailure(failure));
        EXPECT_EQ(failure.getCategory().toStdWString(), L"sys");
        EXPECT_EQ(failure.getCode(), c.expected);
        EXPECT_EQ(log.count(L"kalvimo error (info)"), 1u);
        handler = nullptr;
    }
}

// Unmounting: once requests are held, the one in hand finishes and is answered, and the next
// one stays on the pipe, unread, until serving resumes.
TEST_F(RequestServerTest, HeldRequestsStayOnThePipeWhileTheOneInHandFinishesAndAreServedOnceResumed) {
    P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(8192));
    // Holds each write for 300 ms, which leaves time to act while the first request is still in
    // hand.
    P<CSlowStream> slow(new CSlowStream(memory.get(), memory.get(), 300));
    serve(slow.get(), slow.get());
    send({3, 0, 100});
    sendBytes(pattern(100, 1));
    // Without this the hold could come before the first request was taken, and that request would
    // then stay on the pipe as well.
    ASSERT_TRUE(slow->waitUntilWriteBegun(5000));
    handler->holdRequests();
    send({3, 4096, 100});
    sendBytes(pattern(100, 2));
    // Idle means that no request is in hand. The second write, already waiting on the pipe, does
    // not count, which is why the check with a timeout of 0 further down succeeds too.
    EXPECT_TRUE(handler->waitUntilIdle(5000));
    EXPECT_EQ(answer(2), (U{0, 100}));
    // Taken once the first write is complete, so any later increase could only come from the held
    // one.
    const int calls = slow->getCalls();
    // Nothing of the second write reaches the host while requests are held.
    EXPECT_FALSE(answerArrives(300));
    EXPECT_EQ(slow->getCalls(), calls);
    EXPECT_TRUE(handler->waitUntilIdle(0));

    handler->resumeRequests();
    // The second request was left whole on the pipe, so it is served from its first field and the
    // driver need not send it again.
    EXPECT_EQ(answer(2), (U{0, 100}));
    const std::vector<unsigned char> bytes = memory->getBytes();
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 4096, bytes.begin() + 4196), pattern(100, 2));
}

// Past the bound, the host call in hand is the request's last: the rest of it is answered with
// an error and never reaches the host.
TEST_F(RequestServerTest, AWaitForTheRequestInHandThatRunsOutLetsNoFurtherHostCallOfItBegin) {
    P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(3 * MiB));
    // Each host write lasts 600 ms, far beyond the 100 ms wait below, so that wait is sure to run
    // out during the first chunk.
    P<CSlowStream> slow(new CSlowStream(memory.get(), memory.get(), 600));
    serve(slow.get(), slow.get());
    // Three chunks of the work buffer: three host writes, each held.
    send({3, 0, 3 * MiB});
    sendBytes(pattern(3 * MiB, 3));
    ASSERT_TRUE(slow->waitUntilWriteBegun(5000));
    handler->holdRequests();
    // The false return is more than a report: from here on the request may not begin another host
    // call. The answer arrives once the write in progress returns, with an error and a count of 0.
    EXPECT_FALSE(handler->waitUntilIdle(100));
    const U fields = answer(2);
    EXPECT_NE(fields[0], 0u);
    EXPECT_EQ(fields[1], 0u);
    EXPECT_EQ(slow->getCalls(), 1 + 2);  // the two size and position calls, then one write
    EXPECT_EQ(handler->getHostCallInProgress().toStdWString(), L"");
}

// A write whose first chunk has reached the host is the host's: when the rest of its data is
// slow to come off the pipe at the moment of unmount, the wait takes the whole write rather than
// answering it failed with its first bytes already in the host's stream.
TEST_F(RequestServerTest, AWriteThatHasReachedTheHostIsWaitedForWhileItsDataIsStillOnThePipe) {
    P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(2 * MiB));
    serve(memory.get(), memory.get());
    const std::vector<unsigned char> data = pattern(2 * MiB, 7);
    send({3, 0, 2 * MiB});
    sendBytes(std::vector<unsigned char>(data.begin(), data.begin() + MiB));
    // The first chunk is in the host's stream; the second is still on its way.
    const auto start = std::chrono::steady_clock::now();
    // Polls the last byte of the first chunk, since its arrival means that the whole chunk has
    // been written and not just its start. The time limit keeps a stuck server from hanging the
    // test.
    while (memory->getBytes()[MiB - 1] != data[MiB - 1] && millisecondsSince(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(memory->getBytes()[MiB - 1], data[MiB - 1]);
    handler->holdRequests();
    // Sends the second half from another thread, because this one is blocked in waitUntilIdle
    // meanwhile. The 300 ms delay puts the data's arrival well after the hold.
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sendBytes(std::vector<unsigned char>(data.begin() + MiB, data.end()));
    });
    // An EXPECT and not an ASSERT: returning here would destroy a thread that has not been joined,
    // which terminates the program.
    EXPECT_TRUE(handler->waitUntilIdle(5000));
    rest.join();
    // Success with the full 2 MiB, although half of the data arrived after requests were held.
    EXPECT_EQ(answer(2), (U{0, 2 * MiB}));
    EXPECT_EQ(memory->getBytes(), data);
}

namespace {

// A memory stream that the worker flushes as it ends: the flush counts, takes holdMs, then runs
// the thrower if there is one; writes take writeHoldMs each.
class CFlushableStream : public vesk::CMemoryStream, public vesk::IFlushable {
public:
    explicit CFlushableStream(size_t size, std::function<void()> thrower = nullptr, int holdMs = 0, int writeHoldMs = 0)
        : vesk::CMemoryStream(size), thrower(std::move(thrower)), holdMs(holdMs), writeHoldMs(writeHoldMs) {}
    void write(const void* data, int length, bool flush) override {
        writeBegun.set();
        std::this_thread::sleep_for(std::chrono::milliseconds(writeHoldMs));
        vesk::CMemoryStream::write(data, length, flush);
    }
    void flush(int timeoutMs) override {
        ++flushes;
        flushBegun.set();
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        if (thrower) thrower();
    }
    int getFlushes() const { return flushes.load(); }

    vesk::CSignal writeBegun, flushBegun;

private:
    const std::function<void()> thrower;
    const int holdMs;
    const int writeHoldMs;
    std::atomic<int> flushes{0};
};

// A layer whose write or flush waits for the server, which never comes, until interrupt();
// interrupted, it fails that call and every later one with 21, as a layer of the library's does.
class CInterruptibleLayer : public vesk::CBase, public klv::IDiskLayer {
public:
    enum class EBlock { write, flush };

    CInterruptibleLayer(long long size, EBlock block) : bytes(static_cast<size_t>(size)), block(block) {}

    long long getSize() override { return static_cast<long long>(bytes.size()); }
    bool isWritable() override { return true; }
    void read(long long offset, void* data, size_t length) override {
        enter(L"read");
        std::memcpy(data, bytes.data() + offset, length);
    }
    void write(long long offset, const void* data, size_t length) override {
        enter(L"write");
        if (block == EBlock::write) waitForInterrupt(L"write");
        std::memcpy(bytes.data() + offset, data, length);
    }
    void flush(int) override {
        enter(L"flush");
        if (block == EBlock::flush) waitForInterrupt(L"flush");
    }
    void interrupt() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++interrupts;
            interrupted = true;
        }
        changed.notify_all();
    }

    bool waitUntilBlocked(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return blocked; });
    }
    int getInterrupts() {
        std::lock_guard<std::mutex> lock(mutex);
        return interrupts;
    }
    // The calls, in order, each marked with whether it came after the interrupt.
    std::vector<std::wstring> getCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    void enter(const wchar_t* call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::wstring(call) + (interrupted ? L" refused" : L""));
        if (interrupted) vesk::throwSysError(21, vesk::CProps().add(L"func", call));
    }
    void waitForInterrupt(const wchar_t* call) {
        std::unique_lock<std::mutex> lock(mutex);
        blocked = true;
        changed.notify_all();
        changed.wait(lock, [this] { return interrupted; });
        vesk::throwSysError(21, vesk::CProps().add(L"func", call));
    }

    std::vector<unsigned char> bytes;
    const EBlock block;
    std::mutex mutex;
    std::condition_variable changed;
    bool blocked = false;
    bool interrupted = false;
    int interrupts = 0;
    std::vector<std::wstring> calls;
};

// The host streams over a layer, as the controller serves one.
class CLayerStream : public vesk::CBase, public vesk::IInStream, public vesk::IOutStream, public vesk::IFlushable {
public:
    explicit CLayerStream(klv::IDiskLayer* layer) : layer(layer) {}
    long long getSize() override { return layer->getSize(); }
    void seek(long long to) override { position = to; }
    void read(void* data, int length) override { layer->read(position, data, static_cast<size_t>(length)); }
    void write(const void* data, int length, bool) override { layer->write(position, data, static_cast<size_t>(length)); }
    void flush(int timeoutMs) override { layer->flush(timeoutMs); }
    void close() override {}

private:
    P<klv::IDiskLayer> layer;
    long long position = 0;
};

}  // namespace

// The proxy protocol has no flush: the worker's flush as it ends is the one that makes the disk's
// writes durable, and its failure is what the unmount reports.
TEST_F(RequestServerTest, TheFinalFlushsFailureIsKeptWithTheNumberItMapsTo) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        long long expected;  // 0: no failure
        const wchar_t* message;
    } cases[] = {
        {"succeeds", nullptr, 0, L""},
        {"sys 1117", [] { vesk::throwSysError(1117, vesk::CProps().add(L"func", L"NBD_CMD_FLUSH")); }, 1117,
         nullptr},
        {"another category", [] { throw vesk::CError(L"odd", L"nbd", 5); }, 31, L"odd"},
        {"another exception", [] { throw std::runtime_error("odd"); }, 31, L"odd"},
        {"an int", [] { throw 7; }, 31, L"The output stream threw something that is not a std::exception."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        P<vesk::CMemoryStream> in(new vesk::CMemoryStream(8192));
        P<CFlushableStream> out(new CFlushableStream(8192, c.thrower));
        serve(in.get(), out.get());
        EXPECT_EQ(write(0, pattern(100, 1)), (U{0, 100}));
        vesk::CError failure(L"");
        EXPECT_FALSE(handler->getFlushFailure(failure));  // not while serving
        handler->stop(false);
        ASSERT_TRUE(handler->waitUntilEnded(5000));
        EXPECT_EQ(out->getFlushes(), 1);
        ASSERT_EQ(handler->getFlushFailure(failure), c.expected != 0);
        if (c.expected != 0) {
            EXPECT_EQ(failure.getCategory().toStdWString(), L"sys");
            EXPECT_EQ(failure.getCode(), c.expected);
            EXPECT_EQ(failure.getProps().get(L"func").toStdWString(), L"flush of the output stream");
            if (c.message) {
                EXPECT_EQ(failure.getMessage().toStdWString(), c.message);
            }
            EXPECT_EQ(log.count(L"kalvimo error (flush)"), 1u);
        }
        // The host's own error stays the cause, with what it says of itself.
        if (c.expected == 1117) {
            ASSERT_NE(failure.getCause(), nullptr);
            EXPECT_EQ(failure.getCause()->getProps().get(L"func").toStdWString(), L"NBD_CMD_FLUSH");
        }
        handler = nullptr;
    }
}

TEST_F(RequestServerTest, AStreamThatCannotBeFlushedHasNoFlushFailure) {
    P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(8192));
    serve(memory.get(), memory.get());
    handler->stop(false);
    ASSERT_TRUE(handler->waitUntilEnded(5000));
    handler->abandon();  // even a tear-down that stopped waiting leaves nothing unflushed
    vesk::CError failure(L"");
    EXPECT_FALSE(handler->getFlushFailure(failure));
}

// A flush that tear-down's bound cut short has left the disk's writes where they were: failed,
// with 21, whether it never began or had not returned when tear-down stopped waiting.
TEST_F(RequestServerTest, AFinalFlushThatTheBoundCutShortCountsAsFailedWith21) {
    {
        SCOPED_TRACE("never begun: the bound passed in the request in hand");
        P<vesk::CMemoryStream> in(new vesk::CMemoryStream(8192));
        P<CFlushableStream> out(new CFlushableStream(8192, nullptr, 0, 600));
        serve(in.get(), out.get());
        send({3, 0, 100});
        sendBytes(pattern(100, 1));
        ASSERT_TRUE(out->writeBegun.wait(5000));
        handler->holdRequests();
        EXPECT_FALSE(handler->waitUntilIdle(100));
        handler->stop(false);
        ASSERT_TRUE(handler->waitUntilEnded(5000));
        EXPECT_EQ(out->getFlushes(), 0);
        vesk::CError failure(L"");
        ASSERT_TRUE(handler->getFlushFailure(failure));
        EXPECT_EQ(failure.getCode(), 21);
        EXPECT_EQ(failure.getProps().get(L"func").toStdWString(), L"flush of the output stream");
        handler = nullptr;
    }
    {
        SCOPED_TRACE("still under way when tear-down stopped waiting");
        P<vesk::CMemoryStream> in(new vesk::CMemoryStream(8192));
        P<CFlushableStream> out(new CFlushableStream(8192, nullptr, 800));
        serve(in.get(), out.get());
        handler->stop(false);
        ASSERT_TRUE(out->flushBegun.wait(5000));
        EXPECT_FALSE(handler->waitUntilEnded(300));
        handler->abandon();
        // The flush that returns afterwards, successfully, changes nothing of what was reported.
        ASSERT_TRUE(handler->waitUntilFinished(5000));
        vesk::CError failure(L"");
        ASSERT_TRUE(handler->getFlushFailure(failure));
        EXPECT_EQ(failure.getCode(), 21);
        EXPECT_EQ(out->getFlushes(), 1);
    }
}

// A request that waits on a server which is away: the wait interrupts the layer a lead before
// its bound, the request is answered 21 and done in time, and the flush that follows is refused.
TEST_F(RequestServerTest, ARequestInALayerCloseToTheBoundIsInterruptedAndAnswered21) {
    P<CInterruptibleLayer> layer(new CInterruptibleLayer(8192, CInterruptibleLayer::EBlock::write));
    P<CLayerStream> streams(new CLayerStream(layer.get()));
    handler = new CHandler(streams.get(), streams.get(), layer);
    auto ends = CInProcessConnection::createPair();
    server = ends.first;
    driver = ends.second;
    toServer = new vesk::CDataOutStream(driver->getOutStream().get());
    fromServer = new vesk::CDataInStream(driver->getInStream().get());
    handler->onConnect(server.get());

    send({3, 0, 100});
    sendBytes(pattern(100, 1));
    ASSERT_TRUE(layer->waitUntilBlocked(5000));
    handler->holdRequests();
    const int boundMs = CHandler::interruptLeadMs + 1000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(handler->waitUntilIdle(boundMs));
    const long long elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, boundMs - CHandler::interruptLeadMs - 50);
    EXPECT_LT(elapsed, boundMs);
    EXPECT_EQ(answer(2), (U{21, 0}));
    EXPECT_EQ(layer->getInterrupts(), 1);

    handler->stop(false);
    ASSERT_TRUE(handler->waitUntilEnded(5000));
    EXPECT_EQ(layer->getCalls(), (std::vector<std::wstring>{L"write", L"flush refused"}));
    vesk::CError failure(L"");
    ASSERT_TRUE(handler->getFlushFailure(failure));
    EXPECT_EQ(failure.getCode(), 21);
    EXPECT_EQ(layer->getInterrupts(), 1);
    // The worker let go of the layer as it ended.
    EXPECT_EQ(layer->getRefCount(), 2);  // this test's and the streams'
}

// The same for the final flush: one that is still in the layer when its own time-out is up is
// interrupted, and the worker ends within the bound.
TEST_F(RequestServerTest, AFinalFlushInALayerPastItsTimeIsInterruptedAndTheWorkerEndsWithinTheBound) {
    P<CInterruptibleLayer> layer(new CInterruptibleLayer(8192, CInterruptibleLayer::EBlock::flush));
    P<CLayerStream> streams(new CLayerStream(layer.get()));
    handler = new CHandler(streams.get(), streams.get(), layer);
    auto ends = CInProcessConnection::createPair();
    server = ends.first;
    driver = ends.second;
    handler->onConnect(server.get());

    const auto start = std::chrono::steady_clock::now();
    handler->finishBy(start + std::chrono::milliseconds(1000));
    handler->stop(false);
    ASSERT_TRUE(layer->waitUntilBlocked(5000));
    EXPECT_TRUE(handler->waitUntilEnded(1000 - static_cast<int>(millisecondsSince(start))));
    EXPECT_LT(millisecondsSince(start), 1000 + 100);
    EXPECT_EQ(layer->getInterrupts(), 1);
    vesk::CError failure(L"");
    ASSERT_TRUE(handler->getFlushFailure(failure));
    EXPECT_EQ(failure.getCode(), 21);
}

// A layer is interrupted only for a host call that would outlast the bound; either way the worker
// lets go of it as it ends.
TEST_F(RequestServerTest, ATearDownThatEndsInTimeLeavesTheLayerUninterruptedAndLetsGoOfIt) {
    P<CInterruptibleLayer> layer(new CInterruptibleLayer(8192, CInterruptibleLayer::EBlock::flush));
    P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(8192));
    handler = new CHandler(memory.get(), memory.get(), layer);
    auto ends = CInProcessConnection::createPair();
    server = ends.first;
    driver = ends.second;
    toServer = new vesk::CDataOutStream(driver->getOutStream().get());
    fromServer = new vesk::CDataInStream(driver->getInStream().get());
    handler->onConnect(server.get());
    EXPECT_EQ(write(0, pattern(100, 1)), (U{0, 100}));
    handler->holdRequests();
    EXPECT_TRUE(handler->waitUntilIdle(CHandler::interruptLeadMs + 5000));
    handler->stop(false);
    EXPECT_TRUE(handler->waitUntilEnded(CHandler::finishMarginMs + 5000));
    EXPECT_EQ(layer->getInterrupts(), 0);
    EXPECT_EQ(layer->getRefCount(), 1);
}

// The figures of a known series of requests, each as the driver sends it: every request counted
// once with the bytes it moved, failures by their number, and the final flush once serving ends.
TEST_F(RequestServerTest, TheCountersHoldEachRequestOfASeriesWithItsBytesAndItsErrorNumber) {
    P<vesk::CMemoryStream> in(new vesk::CMemoryStream(pattern(8192, 4)));
    P<CFlushableStream> out(new CFlushableStream(8192));
    serve(in.get(), out.get());
    send({1});
    answer(3);  // information is no request of a program's

    EXPECT_EQ(read(0, 4096).size(), 4096u);
    EXPECT_EQ(read(4096, 512).size(), 512u);
    EXPECT_EQ(read(20000, 100).size(), 0u);  // beyond the end: answered, with nothing
    EXPECT_EQ(write(0, pattern(100, 1)), (U{0, 100}));
    EXPECT_EQ(write(8000, pattern(400, 2)), (U{0, 192}));  // cut at the end
    EXPECT_EQ(unmap({{0, 512}, {1024, 1024}}), 0u);
    send({6, 17});  // not a whole number of ranges
    sendBytes(pattern(17, 3));
    EXPECT_EQ(answer(1)[0], 87u);

    klv::CDiskCountersSnapshot snapshot = handler->getCounters();
    struct Case {
        klv::EDiskRequest kind;
        unsigned long long requests, bytes, errors;
    } cases[] = {
        {klv::EDiskRequest::read, 3, 4096 + 512, 0},
        {klv::EDiskRequest::write, 2, 100 + 192, 0},
        {klv::EDiskRequest::trim, 2, 512 + 1024, 1},
        {klv::EDiskRequest::flush, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(snapshot.of(c.kind).requests, c.requests);
        EXPECT_EQ(snapshot.of(c.kind).bytes, c.bytes);
        EXPECT_EQ(snapshot.of(c.kind).errors, c.errors);
    }
    EXPECT_EQ(snapshot.errorsByCode, (std::vector<std::pair<int, unsigned long long>>{{87, 1}}));
    EXPECT_EQ(snapshot.timedRequests, 7u);
    EXPECT_LE(snapshot.medianUs, snapshot.maxUs);
    // The streams are no layer: nothing is reported of a source.
    EXPECT_EQ(snapshot.nbdState, klv::ENbdServerState::none);
    EXPECT_EQ(snapshot.overlayBlocks, -1);

    handler->stop(false);
    ASSERT_TRUE(handler->waitUntilEnded(5000));
    snapshot = handler->getCounters();
    EXPECT_EQ(snapshot.flush.requests, 1u);
    EXPECT_EQ(snapshot.flush.errors, 0u);
    EXPECT_EQ(snapshot.read.requests, 3u);
}

// A read-only disk's refusals, and a host stream's failures, are counted under the number each
// request was answered with.
TEST_F(RequestServerTest, RefusedAndFailedRequestsAreCountedUnderTheirAnswersNumber) {
    P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(8192));
    P<CFailingStream> in(new CFailingStream(memory.get(), nullptr, CFailingStream::ECall::read, 1, [] {
        vesk::throwSysError(1117, vesk::CProps().add(L"func", L"read"));
    }, true));
    serve(in.get(), nullptr);
    EXPECT_EQ(write(0, pattern(512, 1)), (U{19, 0}));
    EXPECT_EQ(unmap({{0, 512}}), 19u);
    std::vector<unsigned long long> fields;
    read(0, 512, &fields);
    EXPECT_EQ(fields, (U{1117, 0}));
    read(0, 512, &fields);

    const klv::CDiskCountersSnapshot snapshot = handler->getCounters();
    EXPECT_EQ(snapshot.read.requests, 2u);
    EXPECT_EQ(snapshot.read.errors, 2u);
    EXPECT_EQ(snapshot.read.bytes, 0u);
    EXPECT_EQ(snapshot.write.errors, 1u);
    EXPECT_EQ(snapshot.trim.errors, 1u);
    EXPECT_EQ(snapshot.errorsByCode, (std::vector<std::pair<int, unsigned long long>>{{19, 2}, {1117, 2}}));
}

// Mounted from a layer, the disk's figures carry what the stack reports of itself: an overlay
// over a partition's window tells its blocks; once the worker has let go of the layer, the
// counts stay and the layers' part goes.
TEST_F(RequestServerTest, TheCountersOfALayersDiskCarryWhatTheStackReportsWhileTheWorkerHoldsIt) {
    P<CMemoryLayer> base(new CMemoryLayer(pattern(1 << 20, 5), CMemoryLayer::EMode::readOnly));
    P<CMemoryLayer> file(new CMemoryLayer({}, CMemoryLayer::EMode::growing));
    P<klv::IDiskLayer> window = new klv::CWindowLayer(base.get(), 512 * 1024, 512 * 1024, false);
    klv::CBasePlace place;
    place.sourceSize = 1 << 20;
    P<klv::COverlay> overlay(new klv::COverlay(window, file.get(), place, true));
    P<CLayerStream> streams(new CLayerStream(overlay.get()));
    handler = new CHandler(streams.get(), streams.get(), overlay.get());
    auto ends = CInProcessConnection::createPair();
    server = ends.first;
    driver = ends.second;
    toServer = new vesk::CDataOutStream(driver->getOutStream().get());
    fromServer = new vesk::CDataInStream(driver->getInStream().get());
    handler->onConnect(server.get());

    EXPECT_EQ(handler->getCounters().overlayBlocks, 0);
    // Three blocks: one write within the first, one across the second and the third.
    EXPECT_EQ(write(100, pattern(100, 1)), (U{0, 100}));
    EXPECT_EQ(write(2 * klv::COverlay::blockSize - 50, pattern(100, 2)), (U{0, 100}));
    klv::CDiskCountersSnapshot snapshot = handler->getCounters();
    EXPECT_EQ(snapshot.overlayBlocks, 3);
    EXPECT_EQ(snapshot.overlayBlockSize, 65536u);
    EXPECT_EQ(snapshot.write.requests, 2u);
    EXPECT_EQ(snapshot.nbdState, klv::ENbdServerState::none);

    handler->stop(false);
    ASSERT_TRUE(handler->waitUntilEnded(5000));
    snapshot = handler->getCounters();
    EXPECT_EQ(snapshot.overlayBlocks, -1);
    EXPECT_EQ(snapshot.write.requests, 2u);
    EXPECT_EQ(snapshot.flush.requests, 1u);
}
