#include "DiskCounters.h"

#include <algorithm>
#include <cmath>

namespace klv {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

int highestBitOf(unsigned long long value) { return 63 - __builtin_clzll(value); }

}  // namespace

const CDiskCountersSnapshot::CKind& CDiskCountersSnapshot::of(EDiskRequest kind) const {
    switch (kind) {
    case EDiskRequest::read: return read;
    case EDiskRequest::write: return write;
    case EDiskRequest::trim: return trim;
    default: return flush;
    }
}

CDiskCountersSnapshot::CKind& CDiskCountersSnapshot::of(EDiskRequest kind) {
    return const_cast<CKind&>(static_cast<const CDiskCountersSnapshot&>(*this).of(kind));
}

CDiskCounters::CDiskCounters() {
    for (auto& bucket : buckets) bucket.store(0, relaxed);
}

void CDiskCounters::add(EDiskRequest kind, unsigned long long bytes, int error,
                        std::chrono::steady_clock::duration took) {
    CKindCounters& counters = kinds[static_cast<size_t>(kind)];
    counters.requests.fetch_add(1, relaxed);
    if (error == 0) {
        counters.bytes.fetch_add(bytes, relaxed);
    } else {
        counters.errors.fetch_add(1, relaxed);
        std::lock_guard<std::mutex> lock(errorsMutex);
        const auto at = std::lower_bound(errorsByCode.begin(), errorsByCode.end(), error,
                                         [](const std::pair<int, unsigned long long>& entry, int code) {
                                             return entry.first < code;
                                         });
        if (at != errorsByCode.end() && at->first == error) ++at->second;
        else errorsByCode.insert(at, {error, 1});
    }
    // The unmount's flush waits for a server as no program's request does: its time would only
    // blur what programs see.
    if (kind == EDiskRequest::flush) return;
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    const unsigned long long time = us > 0 ? static_cast<unsigned long long>(us) : 0;
    buckets[static_cast<size_t>(bucketOf(time))].fetch_add(1, relaxed);
    unsigned long long longest = longestUs.load(relaxed);
    while (time > longest && !longestUs.compare_exchange_weak(longest, time, relaxed)) {
    }
}

CDiskCountersSnapshot CDiskCounters::getSnapshot() const {
    CDiskCountersSnapshot snapshot;
    for (EDiskRequest kind : {EDiskRequest::read, EDiskRequest::write, EDiskRequest::trim, EDiskRequest::flush}) {
        const CKindCounters& counters = kinds[static_cast<size_t>(kind)];
        CDiskCountersSnapshot::CKind& figures = snapshot.of(kind);
        figures.requests = counters.requests.load(relaxed);
        figures.bytes = counters.bytes.load(relaxed);
        figures.errors = counters.errors.load(relaxed);
    }
    {
        std::lock_guard<std::mutex> lock(errorsMutex);
        snapshot.errorsByCode = errorsByCode;
    }
    std::array<unsigned long long, bucketCount> counts;
    for (size_t i = 0; i < counts.size(); ++i) {
        counts[i] = buckets[i].load(relaxed);
        snapshot.timedRequests += counts[i];
    }
    // A bucket's upper edge may lie beyond every time it holds: no percentile above the longest.
    snapshot.maxUs = longestUs.load(relaxed);
    const auto within = [&](unsigned long long us) { return std::min(us, snapshot.maxUs); };
    snapshot.medianUs = within(percentileOf(counts, 50));
    snapshot.p90Us = within(percentileOf(counts, 90));
    snapshot.p99Us = within(percentileOf(counts, 99));
    return snapshot;
}

int CDiskCounters::bucketOf(unsigned long long us) {
    if (us < static_cast<unsigned long long>(exactBuckets)) return static_cast<int>(us);
    const int doubling = highestBitOf(us);
    if (doubling > largestDoubling) return bucketCount - 1;
    const int within = static_cast<int>((us >> (doubling - 3)) & (bucketsPerDoubling - 1));
    return exactBuckets + (doubling - 4) * bucketsPerDoubling + within;
}

unsigned long long CDiskCounters::upperEdgeOf(int bucket) {
    if (bucket < exactBuckets) return static_cast<unsigned long long>(bucket);
    const int doubling = 4 + (bucket - exactBuckets) / bucketsPerDoubling;
    const unsigned long long within = static_cast<unsigned long long>((bucket - exactBuckets) % bucketsPerDoubling);
    const unsigned long long width = 1ULL << (doubling - 3);
    return (bucketsPerDoubling + within) * width + width - 1;
}

unsigned long long CDiskCounters::percentileOf(const std::array<unsigned long long, bucketCount>& counts,
                                               double percent) {
    unsigned long long total = 0;
    for (unsigned long long count : counts) total += count;
    if (total == 0) return 0;
    // The rank of the request that the percentile names, counted from 1.
    const double wanted = std::ceil(static_cast<double>(total) * percent / 100.0);
    const unsigned long long rank =
        std::min(total, std::max<unsigned long long>(1, static_cast<unsigned long long>(wanted)));
    unsigned long long seen = 0;
    for (int bucket = 0; bucket < bucketCount; ++bucket) {
        seen += counts[static_cast<size_t>(bucket)];
        if (seen >= rank) return upperEdgeOf(bucket);
    }
    return upperEdgeOf(bucketCount - 1);
}

}  // namespace klv
