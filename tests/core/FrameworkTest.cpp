#include "InProcessConnection.h"
#include "LogCapture.h"

#include <vesk/Buffer.h>
#include <vesk/DataStream.h>
#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/MTRand.h>
#include <vesk/MemoryStream.h>
#include <vesk/Signal.h>
#include <vesk/Thread.h>
#include <vesk/ThreadPoolTimer.h>
#include <vesk/Time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

using vesk::P;
using vesk::String;

namespace {

struct CCounted : vesk::CBase {
    explicit CCounted(std::atomic<int>& destroyed) : destroyed(destroyed) {}
    ~CCounted() override { ++destroyed; }
    std::atomic<int>& destroyed;
};

long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST(Error, CarriesMessageCategoryCodePropertiesAndCause) {
    vesk::CError cause(L"inner", L"sys", 5, vesk::CProps().add(L"func", L"ReadFile"));
    vesk::CError error(L"outer", L"vdc", 1, vesk::CProps().add(L"action", L"X y"), &cause);
    EXPECT_EQ(error.getMessage().toStdWString(), L"outer");
    EXPECT_EQ(error.getCategory().toStdWString(), L"vdc");
    EXPECT_EQ(error.getCode(), 1);
    EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"X y");
    ASSERT_NE(error.getCause(), nullptr);
    EXPECT_EQ(error.getCause()->getCode(), 5);
    EXPECT_EQ(std::string(error.what()), "outer [vdc 1] (action=X y) <- inner [sys 5] (func=ReadFile)");

    vesk::CError plain(L"There is already a device created.");
    EXPECT_EQ(plain.getCategory().toStdWString(), L"");
    EXPECT_EQ(plain.getCode(), -1);
    EXPECT_TRUE(plain.getProps().isEmpty());
    EXPECT_EQ(std::string(plain.what()), "There is already a device created.");
}

TEST(Error, ThrowSysErrorThrowsCategorySysWithFuncAndActionInOrder) {
    try {
        vesk::throwSysError(5, vesk::CProps().add(L"func", L"DeviceIoControl X").add(L"action", L"C op"));
        FAIL() << "nothing thrown";
    } catch (const vesk::CError& error) {
        EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
        EXPECT_EQ(error.getCode(), 5);
        ASSERT_EQ(error.getProps().getEntries().size(), 2u);
        EXPECT_EQ(error.getProps().getEntries()[0].first.toStdWString(), L"func");
        EXPECT_EQ(error.getProps().getEntries()[0].second.toStdWString(), L"DeviceIoControl X");
        EXPECT_EQ(error.getProps().getEntries()[1].first.toStdWString(), L"action");
        EXPECT_FALSE(error.getMessage().isEmpty());
    }
}

TEST(Error, BadPathErrorIsACErrorAndKeepsItsKindAsACause) {
    vesk::CBadPathError bad(L"Invalid path: ..\\x");
    vesk::CError outer(L"outer", L"", -1, vesk::CProps(), &bad);
    EXPECT_NE(dynamic_cast<const vesk::CBadPathError*>(outer.getCause()), nullptr);
    try {
        throw vesk::CBadPathError(L"Invalid path: a");
    } catch (const vesk::CError& error) {
        EXPECT_EQ(error.getMessage().toStdWString(), L"Invalid path: a");
        EXPECT_EQ(error.getCode(), -1);
    }
}

TEST(Log, LinesReachTheSinkInOrderWithTheirErrors) {
    CLogCapture log;
    vesk::logInfo(L"one");
    vesk::logWarning(L"two");
    vesk::logError(vesk::CError(L"bad", L"sys", 2), L"three", L"");
    vesk::logError(L"four");
    vesk::onExceptionInDestructorIgnored(L"klv::X", std::runtime_error("boom"), true);
    auto records = log.getRecords();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(log.getTexts(true)[0], L"I one");
    EXPECT_EQ(log.getTexts(true)[1], L"W two");
    EXPECT_EQ(log.getTexts(true)[2], L"E three");
    EXPECT_EQ(records[2].errorText.toStdWString(), L"bad [sys 2]");
    EXPECT_EQ(log.getTexts(true)[3], L"E four");
    EXPECT_TRUE(records[3].errorText.isEmpty());
    EXPECT_EQ(log.count(L"klv::X"), 1u);
    EXPECT_EQ(log.count(L"boom"), 1u);
}

TEST(Base, TheFirstPointerAdoptsTheNewObjectsReference) {
    std::atomic<int> destroyed{0};
    {
        P<CCounted> first(new CCounted(destroyed));
        EXPECT_EQ(first->getRefCount(), 1);
        P<CCounted> second = first;
        EXPECT_EQ(first->getRefCount(), 2);
        P<vesk::CBase> asBase(second);
        EXPECT_EQ(first->getRefCount(), 3);
        second = nullptr;
        asBase = nullptr;
        EXPECT_EQ(first->getRefCount(), 1);
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Base, CountsStaySoundAcrossThreads) {
    std::atomic<int> destroyed{0};
    P<CCounted> object(new CCounted(destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                P<CCounted> copy(object);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(object->getRefCount(), 1);
    object = nullptr;
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Signal, WaitTimesOutUntilSet) {
    P<vesk::CSignal> signal(new vesk::CSignal);
    EXPECT_FALSE(signal->wait(20));
    std::thread setter([&] {
        vesk::CThread::sleep(30);
        signal->set();
    });
    EXPECT_TRUE(signal->wait(5000));
    setter.join();
    EXPECT_TRUE(signal->wait(0));
    signal->reset();
    EXPECT_FALSE(signal->wait(0));
}

namespace {

class CTestThread : public vesk::CThread {
public:
    CTestThread(std::atomic<int>& destroyed, bool throwFromRun)
        : vesk::CThread(nullptr, true), destroyed(destroyed), throwFromRun(throwFromRun) {}
    ~CTestThread() override { ++destroyed; }

    std::atomic<int> stops{0};
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};

protected:
    void runImpl() override {
        ran = true;
        if (throwFromRun) throw vesk::CError(L"runImpl failed");
        while (checkContinue()) sleep(5);
        sleep(50);  // the object must outlive its last outside reference meanwhile
        returned = true;
    }
    void onStop() override { ++stops; }

private:
    std::atomic<int>& destroyed;
    bool throwFromRun;
};

}  // namespace

TEST(Thread, StopEndsTheLoopRunsOnStopOnceAndKeepsTheObjectUntilRunImplReturned) {
    std::atomic<int> destroyed{0};
    P<CTestThread> thread(new CTestThread(destroyed, false));
    CTestThread* raw = thread.get();
    EXPECT_TRUE(raw->checkContinue());
    thread->start();
    while (!raw->ran) vesk::CThread::sleep(1);
    thread->stop(false);
    EXPECT_FALSE(raw->checkContinue());
    EXPECT_EQ(raw->stops.load(), 1);
    thread = nullptr;  // the last outside reference; the running thread keeps the object
    EXPECT_EQ(destroyed.load(), 0);
    auto start = std::chrono::steady_clock::now();
    while (destroyed.load() == 0 && elapsedMs(start) < 5000) vesk::CThread::sleep(5);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Thread, AnErrorOutOfRunImplEndsOnlyThatThreadAndStillRunsOnStop) {
    std::atomic<int> destroyed{0};
    P<CTestThread> thread(new CTestThread(destroyed, true));
    thread->start();
    EXPECT_TRUE(thread->waitUntilFinished(5000));
    EXPECT_EQ(thread->stops.load(), 1);
    thread->stop(true);
    EXPECT_EQ(thread->stops.load(), 1);
}

TEST(Thread, AThreadNeverStartedCanBeStoppedAndDestroyed) {
    std::atomic<int> destroyed{0};
    P<CTestThread> thread(new CTestThread(destroyed, false));
    thread->stop(true);
    EXPECT_FALSE(thread->ran.load());
    thread = nullptr;
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ThreadPoolTimer, FiresOnceAfterTheDueTimeOnAnotherThreadAndArmingAgainReplacesTheTime) {
    std::atomic<int> fired{0};
    std::atomic<bool> onCaller{false};
    const std::thread::id caller = std::this_thread::get_id();
    vesk::CThreadPoolTimer timer([&] {
        if (std::this_thread::get_id() == caller) onCaller = true;
        ++fired;
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(timer.arm(60000));
    ASSERT_TRUE(timer.arm(100));  // the minute is forgotten
    while (fired.load() == 0 && elapsedMs(start) < 5000) vesk::CThread::sleep(5);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_GE(elapsedMs(start), 90);
    EXPECT_FALSE(onCaller.load());
    vesk::CThread::sleep(200);
    EXPECT_EQ(fired.load(), 1);
}

TEST(ThreadPoolTimer, TheCallbackMayArmItsTimerAgain) {
    std::atomic<int> fired{0};
    vesk::CThreadPoolTimer* self = nullptr;
    vesk::CThreadPoolTimer timer([&] {
        if (++fired < 3) self->arm(10);
    });
    self = &timer;
    timer.arm(0);
    const auto start = std::chrono::steady_clock::now();
    while (fired.load() < 3 && elapsedMs(start) < 5000) vesk::CThread::sleep(5);
    EXPECT_EQ(fired.load(), 3);
}

TEST(ThreadPoolTimer, CancelWaitsForACallbackUnderWayAndDropsOneThatIsDue) {
    // Each case: whether the callback is under way when cancel comes (else only armed).
    for (const bool underWay : {true, false}) {
        std::atomic<bool> began{false}, ended{false};
        std::atomic<int> fired{0};
        vesk::CThreadPoolTimer timer([&] {
            ++fired;
            began = true;
            vesk::CThread::sleep(200);
            ended = true;
        });
        timer.arm(underWay ? 0 : 100);
        if (underWay) {
            const auto start = std::chrono::steady_clock::now();
            while (!began.load() && elapsedMs(start) < 5000) vesk::CThread::sleep(1);
            ASSERT_TRUE(began.load());
        }
        timer.cancel();
        EXPECT_EQ(ended.load(), underWay);
        EXPECT_FALSE(timer.arm(0));
        vesk::CThread::sleep(300);
        EXPECT_EQ(fired.load(), underWay ? 1 : 0) << underWay;
    }
}

TEST(ThreadPoolTimer, AFailingCallbackIsLoggedAndTheTimerGoesOn) {
    CLogCapture log;
    std::atomic<int> fired{0};
    vesk::CThreadPoolTimer timer([&] {
        if (++fired == 1) throw vesk::CError(L"The callback failed.");
    });
    for (int round = 1; round <= 2; ++round) {
        timer.arm(0);
        const auto start = std::chrono::steady_clock::now();
        while (fired.load() < round && elapsedMs(start) < 5000) vesk::CThread::sleep(5);
    }
    timer.cancel();
    EXPECT_EQ(fired.load(), 2);
    EXPECT_EQ(log.count(L"A timer's callback failed. Ignoring."), 1u);
}

TEST(Time, CountsMicrosecondsAndSpans) {
    vesk::CTime before = vesk::CTime::now();
    vesk::CThread::sleep(20);
    vesk::CTime after = vesk::CTime::now();
    EXPECT_GE((after - before).getMicros(), 15000);
    EXPECT_EQ(vesk::CTimeSpan::fromMillis(-3).getMicros(), -3000);
    vesk::CTime deadline = vesk::CTime::fromMicros(before.getMicros() + vesk::CTimeSpan::fromMillis(10).getMicros());
    EXPECT_TRUE(after >= deadline);
    EXPECT_EQ((before + vesk::CTimeSpan::fromMillis(1)).getMicros(), before.getMicros() + 1000);
    EXPECT_GT(before.getMicros(), 1600000000000000LL);  // after 2020
}

TEST(MTRand, IsTheStandardMersenneTwisterAndRand31IsNonNegative) {
    vesk::CMTRand generator(5489u);
    EXPECT_EQ(generator.rand32(), 3499211612u);  // the first MT19937 output for the reference seed
    std::set<int> seen;
    for (int i = 0; i < 1000; ++i) {
        vesk::CMutexLock lock(vesk::CMTRand::getGlobalInstanceMutex());
        int value = vesk::CMTRand::getGlobal().rand31();
        EXPECT_GE(value, 0);
        seen.insert(value);
    }
    EXPECT_GT(seen.size(), 990u);
}

TEST(Buffer, EnsureAllocatedGrowsAndKeepsTheContents) {
    P<vesk::TBuffer<unsigned char>> buffer(new vesk::TBuffer<unsigned char>(16, 0xAB));
    EXPECT_EQ(buffer->getSize(), 16u);
    buffer->get()[15] = 7;
    buffer->ensureAllocated(8);
    EXPECT_EQ(buffer->getSize(), 16u);
    buffer->ensureAllocated(0x10000);
    EXPECT_EQ(buffer->getSize(), 0x10000u);
    EXPECT_EQ(buffer->get()[0], 0xAB);
    EXPECT_EQ(buffer->get()[15], 7);
}

TEST(DataStream, SixtyFourBitFieldsAreEightBytesLeastSignificantFirst) {
    P<vesk::CMemoryStream> memory(new vesk::CMemoryStream);
    P<vesk::CDataOutStream> out(new vesk::CDataOutStream(memory.get()));
    out->writeUInt64(0x0102030405060708ULL);
    out->writeUInt64(~0ULL);
    out->write("xyz", 3, false);
    auto bytes = memory->getBytes();
    ASSERT_EQ(bytes.size(), 19u);
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(bytes[8], 0xFF);

    memory->seek(0);
    P<vesk::CDataInStream> in(new vesk::CDataInStream(memory.get()));
    EXPECT_EQ(in->readUInt64(), 0x0102030405060708ULL);
    EXPECT_EQ(in->readUInt64(), ~0ULL);
    char text[3];
    in->read(text, 3);
    EXPECT_EQ(std::string(text, 3), "xyz");
    EXPECT_THROW(in->readUInt64(), vesk::CError);  // a short read never passes silently
}

TEST(InProcessConnection, CloseWakesABlockedReadAndAWaitAnswersFalse) {
    auto ends = CInProcessConnection::createPair();
    P<vesk::CDataInStream> in(new vesk::CDataInStream(ends.first->getInStream().get()));
    EXPECT_FALSE(in->waitForData(10));
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        try {
            in->readUInt64();
        } catch (const vesk::CError&) {
            failed = true;
        }
    });
    vesk::CThread::sleep(30);
    auto start = std::chrono::steady_clock::now();
    in->close();
    reader.join();
    EXPECT_TRUE(failed.load());
    EXPECT_LT(elapsedMs(start), 1000);
    EXPECT_FALSE(in->waitForData(1000));
    EXPECT_LT(elapsedMs(start), 1000);
    EXPECT_TRUE(ends.second->isPeerClosed());
}
