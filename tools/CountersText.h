#pragma once

#include "DiskCounters.h"

#include <string>
#include <vector>

// A disk's figures as --list shows them under the disk, one line each, without indentation: its
// NBD server and its overlay where it has them, a small table of its requests by kind, its
// errors by Win32 number and its time per request.
std::vector<std::wstring> describeCounters(const klv::CDiskCountersSnapshot& counters);

// A byte count as a person reads it: "512 B", "48.0 KiB", "1.50 MiB".
std::wstring describeBytes(unsigned long long bytes);

// Microseconds in milliseconds with three significant digits ("0.120 ms", "1.25 ms", "310 ms"),
// in seconds from 10 s on.
std::wstring describeMicroseconds(unsigned long long us);
