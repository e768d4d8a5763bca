/*
 * Publishes what a mounted disk serves in a registry key of its own, and lets another process read
 * it back. The constructor writes the source and the identity of its process, then refresh()
 * stores the encoded figures, first directly and afterwards from a timer that arms itself again.
 * find() takes the opposite path: it opens the key, checks that the recorded process still runs,
 * and only then reads the source and decodes the figures. encode() and decode() share one field
 * order and the same limits, so they have to change together.
 */
#include "DiskRecord.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

#include <cstring>

namespace {

constexpr const wchar_t* recordsPath = L"Software\\kalvimo\\kalvimo-mount\\disks";
constexpr const wchar_t* countersValue = L"Counters";
// The layout of the counters value; a reader that meets another leaves the figures out.
constexpr uint32_t countersLayout = 0x31435642;  // "BVC1"
// No record holds more: a value that claims more is not a record's.
constexpr uint32_t largestErrorCount = 4096;
// Counted in 16-bit units, not bytes. encode() cuts a longer text to this, and decode() refuses a
// value that claims more.
constexpr uint32_t largestTextUnits = 4096;

// "\\.\kvtestdrv_00000003" as a key name: without the prefix, which holds backslashes.
std::wstring keyPathOf(const std::wstring& devicePath) {
    // The rfind from position 0 tests only the start of the path; a path without the prefix is
    // used whole.
    const std::wstring prefix = L"\\\\.\\";
    const std::wstring name = devicePath.rfind(prefix, 0) == 0 ? devicePath.substr(prefix.size()) : devicePath;
    return std::wstring(recordsPath) + L"\\" + name;
}

// When the process started, in 100 ns units: with the id, what tells a process from a later
// one that was given the same id.
unsigned long long startTimeOf(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A process that cannot be opened (gone, or another user's) is taken for one that does not run.
bool isRunning(unsigned long processId, const std::wstring& startTime) {
    const HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!opened) return false;
    const vesk::CWindowsFileHandle process(opened);
    // A process object can outlast its process while someone holds a handle to it, so opening it
    // proves nothing yet: the exit code tells whether it still runs, and the start time whether it
    // is the recorded one.
    DWORD code = 0;
    return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE &&
           std::to_wstring(startTimeOf(process.get())) == startTime;
}

// Little-endian fields one after the other.
class CValueWriter {
public:
    // T alone sets how many bytes are written, so encode() names it at each call.
    // put<uint32_t>(0x0102) appends 02 01 00 00; a negative number keeps its two's complement
    // bytes.
    template <class T>
    void put(T value) {
        for (size_t i = 0; i < sizeof value; ++i)
            bytes.push_back(static_cast<unsigned char>(static_cast<unsigned long long>(value) >> (8 * i)));
    }
    std::vector<unsigned char> bytes;
};

// Takes back what CValueWriter wrote. It refers to the caller's vector, which must outlive it; a
// get() that fails leaves both the value and the position as they were.
class CValueReader {
public:
    explicit CValueReader(const std::vector<unsigned char>& bytes) : bytes(bytes) {}
    template <class T>
    bool get(T& value) {
        // at never passes the size, so the subtraction cannot wrap around.
        if (bytes.size() - at < sizeof value) return false;
        unsigned long long read = 0;
        for (size_t i = 0; i < sizeof value; ++i) read |= static_cast<unsigned long long>(bytes[at + i]) << (8 * i);
        value = static_cast<T>(read);
        at += sizeof value;
        return true;
    }
    bool isAtEnd() const { return at == bytes.size(); }

private:
    const std::vector<unsigned char>& bytes;
    size_t at = 0;
};

// Asks for the size first, then for the data. The host may rewrite the value in between: one that
// has grown no longer fits and gives false, one that has shrunk is trimmed by the second resize.
// An empty value counts as read, and decode() then refuses it.
bool readBinaryValue(HKEY key, const wchar_t* name, std::vector<unsigned char>& value) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY) return false;
    value.resize(size);
    if (size == 0) return true;
    if (RegQueryValueExW(key, name, nullptr, &type, value.data(), &size) != ERROR_SUCCESS) return false;
    value.resize(size);
    return true;
}

}  // namespace

CDiskRecord::CDiskRecord(const std::wstring& devicePath, const std::wstring& source, TReadCounters readCounters)
    : keyPath(keyPathOf(devicePath)), readCounters(std::move(readCounters)) {
    try {
        vesk::CRegistryKey parent;
        // The parent is created by itself first, so that the volatile mode is asked for only with
        // the disk's own key.
        parent.create(HKEY_CURRENT_USER, recordsPath, vesk::CRegistryKey::modeCreateForWriting);
        key.create(HKEY_CURRENT_USER, keyPath.c_str(), vesk::CRegistryKey::modeCreateVolatile);
        key.setStringValue(L"Source", source.c_str(), false);
        key.setDWORDValue(L"ProcessId", GetCurrentProcessId());
        key.setStringValue(L"ProcessStart", std::to_wstring(startTimeOf(GetCurrentProcess())).c_str(), false);
        written = true;
    } catch (const vesk::CError& error) {
        vesk::logError(error, L"Kalvimo: cannot record what the disk serves for --list. Ignoring.", L"");
        key.close();
        return;
    }
    // Runs before the timer exists, so the figures are there from the start and this first write
    // has no other refresh beside it.
    refresh();
    // The next run is armed only after refresh() has returned, so a slow registry delays the
    // following refresh instead of overlapping with it, and lastWritten needs no lock.
    timer = std::make_unique<vesk::CThreadPoolTimer>([this] {
        refresh();
        timer->arm(refreshIntervalMs);
    });
    // Armed in a separate step because the callback reaches the timer through the member, which
    // must be set by then.
    timer->arm(refreshIntervalMs);
}

CDiskRecord::~CDiskRecord() {
    timer.reset();
    key.close();
    if (!written) return;
    const LSTATUS status = RegDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
    // A key that is already gone is as good as deleted. Other failures are only logged, since a
    // destructor has no caller to hand them to.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        vesk::logWarning(L"Kalvimo: cannot delete the record " + vesk::String(keyPath.c_str()) + L" (error " +
                         vesk::String(std::to_wstring(status).c_str()) + L"). Ignoring.");
}

void CDiskRecord::refresh() {
    // Without a source of figures the value is never written, and find() reports hasCounters as
    // false.
    if (!readCounters) return;
    const std::vector<unsigned char> value = encode(readCounters());
    // lastWritten starts empty while an encoded value has at least its layout number, so the first
    // refresh always writes.
    if (value == lastWritten) return;
    const LSTATUS status =
        RegSetValueExW(key.get(), countersValue, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    // A refresh that fails is tried again with the next; --list shows the figures of the last one
    // that went through.
    if (status == ERROR_SUCCESS) lastWritten = value;
}

// The fixed fields and the two counts take 176 bytes; each error adds 12 and each text unit 2, so
// the limits keep a value to 57520 bytes. Any change to the order or width of a field needs a new
// countersLayout, or readers would take old bytes for new fields.
std::vector<unsigned char> CDiskRecord::encode(const klv::CDiskCountersSnapshot& counters) {
    CValueWriter out;
    out.put<uint32_t>(countersLayout);
    for (const klv::CDiskCountersSnapshot::CKind* kind : {&counters.read, &counters.write, &counters.trim, &counters.flush}) {
        out.put<uint64_t>(kind->requests);
        out.put<uint64_t>(kind->bytes);
        out.put<uint64_t>(kind->errors);
    }
    for (unsigned long long figure : {counters.timedRequests, counters.medianUs, counters.p90Us, counters.p99Us, counters.maxUs})
        out.put<uint64_t>(figure);
    out.put<uint32_t>(static_cast<uint32_t>(counters.nbdState));
    out.put<uint64_t>(counters.nbdReconnects);
    // Signed, so that the negative number of a disk without an overlay survives the trip.
    out.put<int64_t>(counters.overlayBlocks);
    out.put<uint64_t>(counters.overlayBlockSize);
    // Entries past the limit are dropped here, since decode() would refuse the whole value for a
    // larger count.
    const size_t errors = std::min<size_t>(counters.errorsByCode.size(), largestErrorCount);
    out.put<uint32_t>(static_cast<uint32_t>(errors));
    for (size_t i = 0; i < errors; ++i) {
        out.put<int32_t>(counters.errorsByCode[i].first);
        out.put<uint64_t>(counters.errorsByCode[i].second);
    }
    const std::wstring text = counters.nbdLastError.toStdWString();
    const size_t units = std::min<size_t>(text.size(), largestTextUnits);
    out.put<uint32_t>(static_cast<uint32_t>(units));
    for (size_t i = 0; i < units; ++i) out.put<uint16_t>(static_cast<uint16_t>(text[i]));
    return out.bytes;
}

// Fills a local snapshot and moves it out only at the end, so a refused value leaves the caller's
// counters untouched.
bool CDiskRecord::decode(const std::vector<unsigned char>& value, klv::CDiskCountersSnapshot& counters) {
    CValueReader in(value);
    klv::CDiskCountersSnapshot read;
    uint32_t layout = 0;
    if (!in.get(layout) || layout != countersLayout) return false;
    for (klv::CDiskCountersSnapshot::CKind* kind : {&read.read, &read.write, &read.trim, &read.flush})
        if (!in.get(kind->requests) || !in.get(kind->bytes) || !in.get(kind->errors)) return false;
    for (unsigned long long* figure : {&read.timedRequests, &read.medianUs, &read.p90Us, &read.p99Us, &read.maxUs})
        if (!in.get(*figure)) return false;
    uint32_t state = 0;
    // The check comes before the cast, so no number above givenUp becomes a state. A state added
    // after givenUp needs this bound moved.
    if (!in.get(state) || state > static_cast<uint32_t>(klv::ENbdServerState::givenUp)) return false;
    read.nbdState = static_cast<klv::ENbdServerState>(state);
    // get() takes the width from the field's type, so these must stay 8 bytes wide, as encode()
    // writes them; another width would shift everything that follows.
    if (!in.get(read.nbdReconnects) || !in.get(read.overlayBlocks) || !in.get(read.overlayBlockSize)) return false;
    uint32_t errors = 0;
    // Checked before the loop, so a wrong count cannot make it run long; a count within the limit
    // but beyond the data ends at the first get() that fails.
    if (!in.get(errors) || errors > largestErrorCount) return false;
    for (uint32_t i = 0; i < errors; ++i) {
        int32_t code = 0;
        unsigned long long count = 0;
        if (!in.get(code) || !in.get(count)) return false;
        read.errorsByCode.emplace_back(code, count);
    }
    uint32_t units = 0;
    if (!in.get(units) || units > largestTextUnits) return false;
    std::wstring text;
    for (uint32_t i = 0; i < units; ++i) {
        uint16_t unit = 0;
        if (!in.get(unit)) return false;
        text.push_back(static_cast<wchar_t>(unit));
    }
    // Bytes left over mean that the value was not written in this layout, even though each field
    // could be read.
    if (!in.isAtEnd()) return false;
    read.nbdLastError = text.c_str();
    counters = std::move(read);
    return true;
}

CDiskRecord::CFound CDiskRecord::find(const std::wstring& devicePath) {
    CFound found;
    vesk::CRegistryKey record;
    try {
        record.create(HKEY_CURRENT_USER, keyPathOf(devicePath).c_str(), vesk::CRegistryKey::modeOpenForReading);
    } catch (const vesk::CError&) {
        // A key that cannot be opened leaves the default, unrecorded.
        return found;
    }
    try {
        if (!isRunning(record.getDWORDValue(L"ProcessId"), record.getStringValue(L"ProcessStart").toStdWString())) {
            found.host = EHost::gone;
            return found;
        }
        found.source = record.getStringValue(L"Source").toStdWString();
    } catch (const vesk::CError&) {
        // A record whose values are not all there yet (its tool is writing it) or no longer.
        return found;
    }
    // Set only after the source was read: a record that is still incomplete is thus reported as
    // unrecorded, not as running with an empty source.
    found.host = EHost::running;
    std::vector<unsigned char> value;
    found.hasCounters = readBinaryValue(record.get(), countersValue, value) && decode(value, found.counters);
    return found;
}
