#pragma once

#include "KalvimoApi.h"

#include <vesk/String.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace klv {

// The kinds of request a disk answers. Flushes: the proxy protocol between the driver and the
// request server carries none, so a disk counts the one flush that its request server makes
// once serving has ended; a source that flushes by itself (an NBD export's idle flush) does so
// below the disk, uncounted.
enum class EDiskRequest { read, write, trim, flush };

// Where a disk's NBD server stands: none for a disk without one; connected; reconnecting from
// the loss of the connection until a new one is made; given up once its requests fail at once
// (the give-up time passed), until a connect succeeds again.
enum class ENbdServerState { none, connected, reconnecting, givenUp };

// A disk's figures at one moment, as CDiskCounters and the disk's layers (IDiskLayerReport)
// give them. Read while the disk serves, the figures of one kind may be a request apart from
// another's: each is exact, the set is not one instant's.
struct KALVIMO_API CDiskCountersSnapshot {
    struct CKind {
        unsigned long long requests = 0;
        // The bytes that requests of the kind moved: read, written, or given up as trims ask.
        // A failed request moved none.
        unsigned long long bytes = 0;
        // The requests answered with a Win32 error.
        unsigned long long errors = 0;
    };
    CKind read, write, trim, flush;
    // Failed requests by the Win32 number they were answered with, in the numbers' order.
    std::vector<std::pair<int, unsigned long long>> errorsByCode;

    // Time per read, write and trim, from the request server taking it off the pipe to its
    // answer going back, in microseconds: the percentiles as the upper edge of the bucket that
    // holds them (CDiskCounters::bucketOf), never above the longest; 0 while none was timed.
    unsigned long long timedRequests = 0;
    unsigned long long medianUs = 0;
    unsigned long long p90Us = 0;
    unsigned long long p99Us = 0;
    unsigned long long maxUs = 0;

    // An NBD source: its server's state, the connections made anew after a loss, and the last
    // reason a connection failed ("" while none has).
    ENbdServerState nbdState = ENbdServerState::none;
    unsigned long long nbdReconnects = 0;
    vesk::String nbdLastError;

    // An overlay: the blocks it holds and their size; -1 without an overlay.
    long long overlayBlocks = -1;
    unsigned long long overlayBlockSize = 0;

    const CKind& of(EDiskRequest kind) const;
    CKind& of(EDiskRequest kind);
};

// A disk's request figures, counted by the disk's request server as it answers, read by anyone
// at any time (getSnapshot). Counting is a few relaxed atomic additions per request and a look at
// the clock before and after it, nothing the serving path would notice beside a request's trip
// through the driver and the pipe; a failed request also takes a lock, for its error number.
//
// Time per request goes into a fixed histogram: exact below 16 µs, above it 8 buckets per
// doubling (each at most 1/8 of its lower edge wide), up to 2^40 µs, where the last bucket
// takes everything longer.
class KALVIMO_API CDiskCounters {
public:
    static constexpr int exactBuckets = 16;
    static constexpr int bucketsPerDoubling = 8;
    static constexpr int largestDoubling = 39;
    static constexpr int bucketCount = exactBuckets + (largestDoubling - 3) * bucketsPerDoubling;

    CDiskCounters();
    CDiskCounters(const CDiskCounters&) = delete;
    CDiskCounters& operator=(const CDiskCounters&) = delete;

    // One answered request: its bytes (for a success), its Win32 error (0 for none) and, for
    // a read, write or trim, how long it took.
    void add(EDiskRequest kind, unsigned long long bytes, int error, std::chrono::steady_clock::duration took);

    // The figures now; the layers' part stays as the snapshot's defaults.
    CDiskCountersSnapshot getSnapshot() const;

    // The histogram's bucket of a time in microseconds, and the largest time that bucket holds.
    static int bucketOf(unsigned long long us);
    static unsigned long long upperEdgeOf(int bucket);
    // The percentile (0 < percent <= 100) of the counts by bucket: the upper edge of the bucket
    // that holds the request of that rank; 0 for no requests.
    static unsigned long long percentileOf(const std::array<unsigned long long, bucketCount>& counts, double percent);

private:
    struct CKindCounters {
        std::atomic<unsigned long long> requests{0};
        std::atomic<unsigned long long> bytes{0};
        std::atomic<unsigned long long> errors{0};
    };

    std::array<CKindCounters, 4> kinds;
    std::array<std::atomic<unsigned long long>, bucketCount> buckets;
    std::atomic<unsigned long long> longestUs{0};
    mutable std::mutex errorsMutex;
    std::vector<std::pair<int, unsigned long long>> errorsByCode;
};

}  // namespace klv
