/*
 * Turns a snapshot of a disk's counters into the lines that --list prints. describeCounters() sets
 * their order and sends sizes and times through describeBytes() and describeMicroseconds(), which
 * pick a unit first and then the decimals by the value left in that unit. The server and overlay
 * lines drop out when the snapshot has nothing for them; the rest are always there.
 */
#include "CountersText.h"

#include <cwchar>

namespace {

std::wstring format(const wchar_t* pattern, double value) {
    wchar_t text[64];
    std::swprintf(text, 64, pattern, value);
    return text;
}

// Empty for a state without a line of its own; describeCounters() then leaves the server out.
std::wstring describeServer(const klv::CDiskCountersSnapshot& counters) {
    std::wstring state;
    switch (counters.nbdState) {
    case klv::ENbdServerState::connected: state = L"connected"; break;
    case klv::ENbdServerState::reconnecting: state = L"reconnecting"; break;
    case klv::ENbdServerState::givenUp: state = L"given up on (requests fail until it is back)"; break;
    default: return std::wstring();
    }
    const unsigned long long reconnects = counters.nbdReconnects;
    std::wstring line = L"NBD server " + state + L", " + std::to_wstring(reconnects) +
                        (reconnects == 1 ? L" reconnect" : L" reconnects");
    const std::wstring error = counters.nbdLastError.toStdWString();
    if (!error.empty()) line += L", last error: " + error;
    return line;
}

// The widths 8, 10, 12 and 6 are also those of the header in describeCounters(); change both
// together or the columns no longer line up.
std::wstring row(const wchar_t* kind, const klv::CDiskCountersSnapshot::CKind& figures) {
    wchar_t text[128];
    std::swprintf(text, 128, L"%-8ls %10llu  %12ls  %6llu", kind, figures.requests, describeBytes(figures.bytes).c_str(),
                  figures.errors);
    return text;
}

}  // namespace

std::wstring describeBytes(unsigned long long bytes) {
    if (bytes < 1024) return std::to_wstring(bytes) + L" B";
    const wchar_t* const units[] = {L"KiB", L"MiB", L"GiB", L"TiB", L"PiB", L"EiB"};
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // 5242880 bytes start as 5120 KiB, pass through once and come out as "5.00 MiB". The bound on
    // unit keeps the index inside the array; the largest count is just under 16 EiB, so the last
    // unit is enough.
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    return format(value < 10 ? L"%.2f " : value < 100 ? L"%.1f " : L"%.0f ", value) + units[unit];
}

std::wstring describeMicroseconds(unsigned long long us) {
    const double ms = static_cast<double>(us) / 1000;
    // 12345678 us is 12345.678 ms and reads "12.3 s"; 9999000 us stays below the limit and reads
    // "9999 ms".
    if (ms >= 10000) return format(L"%.1f s", ms / 1000);
    return format(ms < 1 ? L"%.3f ms" : ms < 10 ? L"%.2f ms" : ms < 100 ? L"%.1f ms" : L"%.0f ms", ms);
}

std::vector<std::wstring> describeCounters(const klv::CDiskCountersSnapshot& counters) {
    std::vector<std::wstring> lines;
    const std::wstring server = describeServer(counters);
    if (!server.empty()) lines.push_back(server);
    // Negative means no overlay; 0 is an overlay that holds nothing, and is shown. 3 blocks of
    // 65536 bytes read "3 blocks of 64.0 KiB (192 KiB)".
    if (counters.overlayBlocks >= 0)
        lines.push_back(L"overlay holds " + std::to_wstring(counters.overlayBlocks) +
                        (counters.overlayBlocks == 1 ? L" block of " : L" blocks of ") +
                        describeBytes(counters.overlayBlockSize) + L" (" +
                        describeBytes(static_cast<unsigned long long>(counters.overlayBlocks) * counters.overlayBlockSize) +
                        L")");
    wchar_t header[128];
    std::swprintf(header, 128, L"%-8ls %10ls  %12ls  %6ls", L"REQUEST", L"COUNT", L"BYTES", L"ERRORS");
    lines.push_back(header);
    lines.push_back(row(L"read", counters.read));
    lines.push_back(row(L"write", counters.write));
    lines.push_back(row(L"trim", counters.trim));
    lines.push_back(row(L"flush", counters.flush));
    std::wstring errors;
    // The separator is chosen before the entry is appended, so the first gets none: "5 x2, 23 x1".
    for (const auto& entry : counters.errorsByCode)
        errors += (errors.empty() ? L"" : L", ") + std::to_wstring(entry.first) + L" x" + std::to_wstring(entry.second);
    lines.push_back(L"errors by Win32 number: " + (errors.empty() ? std::wstring(L"none") : errors));
    if (counters.timedRequests == 0) {
        lines.push_back(L"time per request: none timed yet");
    } else {
        lines.push_back(L"time per request: median " + describeMicroseconds(counters.medianUs) + L", 90% " +
                        describeMicroseconds(counters.p90Us) + L", 99% " + describeMicroseconds(counters.p99Us) +
                        L", longest " + describeMicroseconds(counters.maxUs));
    }
    return lines;
}
