#pragma once

#include "DiskCounters.h"

#include <vesk/RegistryKey.h>
#include <vesk/ThreadPoolTimer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// What a disk of a running kalvimo-mount serves (the image or export, the partition and the
// overlay) and its figures, kept where every kalvimo-mount of the user finds it for --list: a
// volatile registry key per disk under HKCU\Software\kalvimo\kalvimo-mount\disks, named after the
// disk's device path, with the id and start time of the process that mounted it. The driver
// knows none of this; the record says it only while that very process runs, so a record left by
// a tool that died, or a disk number that another host took over since, is never shown as the
// tool's.
//
// The figures cross to the other process as one binary value of the record, refreshed about once
// a second from a thread of the system's pool, and written only when they changed. A named
// shared-memory section per disk would cost the refresh nothing but a copy, but it needs a name,
// a lifetime and a reader's guard against a half-written copy of its own; the record already has
// all three, and a write a second, only for a disk whose figures changed, is one call to the
// registry (to Wine's server, under Wine) where every request of that disk takes several.
class CDiskRecord {
public:
    using TReadCounters = std::function<klv::CDiskCountersSnapshot()>;

    static constexpr int refreshIntervalMs = 1000;

    // Writes the record, with the figures readCounters gives then, and refreshes them from then
    // on; when the registry refuses, the disk is served all the same and --list does not know
    // what it serves.
    CDiskRecord(const std::wstring& devicePath, const std::wstring& source, TReadCounters readCounters);
    // Stops the refresh (readCounters is not called any more once it returns) and deletes the
    // record.
    ~CDiskRecord();
    CDiskRecord(const CDiskRecord&) = delete;
    CDiskRecord& operator=(const CDiskRecord&) = delete;

    // Who serves a disk, as the records tell: none recorded (not a kalvimo-mount of this user),
    // a kalvimo-mount that runs, or one that has died since it mounted the disk.
    enum class EHost { unrecorded, running, gone };
    struct CFound {
        EHost host = EHost::unrecorded;
        std::wstring source;
        // The figures as last refreshed, while the host runs; false for a record without them.
        bool hasCounters = false;
        klv::CDiskCountersSnapshot counters;
    };
    static CFound find(const std::wstring& devicePath);

    // The figures as the record's value holds them, and back; false for a value that is not one.
    static std::vector<unsigned char> encode(const klv::CDiskCountersSnapshot& counters);
    static bool decode(const std::vector<unsigned char>& value, klv::CDiskCountersSnapshot& counters);

private:
    void refresh();

    std::wstring keyPath;
    vesk::CRegistryKey key;
    TReadCounters readCounters;
    std::vector<unsigned char> lastWritten;
    bool written = false;
    // Last, so that it goes first: its callback uses everything above.
    std::unique_ptr<vesk::CThreadPoolTimer> timer;
};
