// A disk's request figures: counts and bytes by kind, errors by number, and the time histogram
// with its percentiles; counted on one thread while another reads them.
#include "DiskCounters.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

using klv::CDiskCounters;
using klv::EDiskRequest;

namespace {

std::chrono::microseconds us(long long count) { return std::chrono::microseconds(count); }

}  // namespace

TEST(DiskCountersTest, RequestsBytesAndErrorsAreCountedByKindAndFailedOnesMoveNoBytes) {
    CDiskCounters counters;
    counters.add(EDiskRequest::read, 4096, 0, us(10));
    counters.add(EDiskRequest::read, 512, 0, us(10));
    counters.add(EDiskRequest::read, 4096, 1117, us(10));
    counters.add(EDiskRequest::write, 65536, 0, us(10));
    counters.add(EDiskRequest::write, 65536, 19, us(10));
    counters.add(EDiskRequest::trim, 1 << 20, 0, us(10));
    counters.add(EDiskRequest::flush, 0, 21, us(10));

    const klv::CDiskCountersSnapshot snapshot = counters.getSnapshot();
    struct Case {
        EDiskRequest kind;
        unsigned long long requests, bytes, errors;
    } cases[] = {
        {EDiskRequest::read, 3, 4608, 1},
        {EDiskRequest::write, 2, 65536, 1},
        {EDiskRequest::trim, 1, 1 << 20, 0},
        {EDiskRequest::flush, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(snapshot.of(c.kind).requests, c.requests);
        EXPECT_EQ(snapshot.of(c.kind).bytes, c.bytes);
        EXPECT_EQ(snapshot.of(c.kind).errors, c.errors);
    }
    // In the numbers' order, whatever order they came in.
    EXPECT_EQ(snapshot.errorsByCode, (std::vector<std::pair<int, unsigned long long>>{{19, 1}, {21, 1}, {1117, 1}}));
    // The flush waits as no program's request does: it is counted, not timed.
    EXPECT_EQ(snapshot.timedRequests, 6u);
    // The layers' part stays unknown until a layer reports it.
    EXPECT_EQ(snapshot.nbdState, klv::ENbdServerState::none);
    EXPECT_EQ(snapshot.overlayBlocks, -1);
}

TEST(DiskCountersTest, BucketsAreExactBelowSixteenMicrosecondsAndAnEighthOfADoublingAbove) {
    struct Case {
        unsigned long long us;
        int bucket;
        unsigned long long upperEdge;
    } cases[] = {
        {0, 0, 0},       {1, 1, 1},       {15, 15, 15},   {16, 16, 17},   {17, 16, 17},    {18, 17, 19},
        {31, 23, 31},    {32, 24, 35},    {1000, 63, 1023}, {1023, 63, 1023}, {1024, 64, 1151},
        {1ULL << 39, CDiskCounters::bucketCount - 8, (9ULL << 36) - 1},
        // Beyond the histogram, the last bucket takes everything.
        {1ULL << 41, CDiskCounters::bucketCount - 1, (1ULL << 40) - 1},
        {~0ULL, CDiskCounters::bucketCount - 1, (1ULL << 40) - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us);
        EXPECT_EQ(CDiskCounters::bucketOf(c.us), c.bucket);
        EXPECT_EQ(CDiskCounters::upperEdgeOf(c.bucket), c.upperEdge);
    }
    // Every time lands in a bucket whose edges hold it, and the buckets follow on without gaps.
    for (int bucket = 1; bucket < CDiskCounters::bucketCount; ++bucket) {
        const unsigned long long lower = CDiskCounters::upperEdgeOf(bucket - 1) + 1;
        EXPECT_EQ(CDiskCounters::bucketOf(lower), bucket);
        EXPECT_EQ(CDiskCounters::bucketOf(CDiskCounters::upperEdgeOf(bucket)), bucket);
        // At most an eighth of the lower edge wide.
        EXPECT_LE((CDiskCounters::upperEdgeOf(bucket) - lower + 1) * 8, std::max(lower, 8ULL));
    }
}

TEST(DiskCountersTest, PercentilesAreTheUpperEdgeOfTheBucketHoldingThatRankAndNeverAboveTheLongest) {
    CDiskCounters counters;
    // 1 to 100 µs, one request each.
    for (int i = 1; i <= 100; ++i) counters.add(EDiskRequest::read, 512, 0, us(i));
    klv::CDiskCountersSnapshot snapshot = counters.getSnapshot();
    EXPECT_EQ(snapshot.timedRequests, 100u);
    EXPECT_EQ(snapshot.medianUs, CDiskCounters::upperEdgeOf(CDiskCounters::bucketOf(50)));
    EXPECT_EQ(snapshot.medianUs, 51u);
    EXPECT_EQ(snapshot.p90Us, 95u);
    // 99 lies in the bucket 96-103, whose upper edge is above the longest time: the longest.
    EXPECT_EQ(snapshot.p99Us, 100u);
    EXPECT_EQ(snapshot.maxUs, 100u);

    // One slow request among many fast ones moves the longest, not the median.
    counters.add(EDiskRequest::write, 512, 0, std::chrono::seconds(3));
    snapshot = counters.getSnapshot();
    EXPECT_EQ(snapshot.medianUs, 51u);
    EXPECT_EQ(snapshot.maxUs, 3000000u);

    std::array<unsigned long long, CDiskCounters::bucketCount> counts{};
    EXPECT_EQ(CDiskCounters::percentileOf(counts, 50), 0u);
    counts[static_cast<size_t>(CDiskCounters::bucketOf(7))] = 1;
    struct Case {
        double percent;
        unsigned long long us;
    } cases[] = {{0.1, 7}, {50, 7}, {100, 7}};
    for (const Case& c : cases) EXPECT_EQ(CDiskCounters::percentileOf(counts, c.percent), c.us) << c.percent;
    counts[static_cast<size_t>(CDiskCounters::bucketOf(5000))] = 1;
    EXPECT_EQ(CDiskCounters::percentileOf(counts, 50), 7u);
    EXPECT_EQ(CDiskCounters::percentileOf(counts, 51), CDiskCounters::upperEdgeOf(CDiskCounters::bucketOf(5000)));
}

TEST(DiskCountersTest, AReaderWhileRequestsAreCountedSeesCountsThatOnlyGrowAndEndsWithEveryOne) {
    CDiskCounters counters;
    constexpr int requests = 20000;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < requests; ++i)
            counters.add(i % 2 ? EDiskRequest::write : EDiskRequest::read, 512, i % 100 == 0 ? 21 : 0, us(i % 300));
        done = true;
    });
    unsigned long long lastReads = 0, lastWrites = 0, lastTimed = 0;
    while (!done) {
        const klv::CDiskCountersSnapshot snapshot = counters.getSnapshot();
        EXPECT_GE(snapshot.read.requests, lastReads);
        EXPECT_GE(snapshot.write.requests, lastWrites);
        EXPECT_GE(snapshot.timedRequests, lastTimed);
        EXPECT_LE(snapshot.medianUs, snapshot.maxUs);
        lastReads = snapshot.read.requests;
        lastWrites = snapshot.write.requests;
        lastTimed = snapshot.timedRequests;
    }
    worker.join();
    const klv::CDiskCountersSnapshot snapshot = counters.getSnapshot();
    EXPECT_EQ(snapshot.read.requests, requests / 2u);
    EXPECT_EQ(snapshot.write.requests, requests / 2u);
    EXPECT_EQ(snapshot.read.bytes + snapshot.write.bytes, (requests - requests / 100) * 512ull);
    EXPECT_EQ(snapshot.errorsByCode, (std::vector<std::pair<int, unsigned long long>>{{21, requests / 100}}));
    EXPECT_EQ(snapshot.timedRequests, static_cast<unsigned long long>(requests));
    EXPECT_EQ(snapshot.maxUs, 299u);
}
