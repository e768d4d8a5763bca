/*
 * Keeps a note per disk in the current user's registry, so that another process of the same user
 * can learn what the disk serves. The constructor writes the note, the destructor deletes it, and
 * the lookup answers only while the recorded process still runs. Registry errors do not reach the
 * caller: a failed write or delete is logged, and a failed lookup gives an empty string.
 */
#include "DiskRecord.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

namespace {

constexpr const wchar_t* recordsPath = L"Software\\kalvimo\\kalvimo-mount\\disks";

// "\\.\kvtestdrv_00000003" as a key name: without the prefix, which holds backslashes.
std::wstring keyPathOf(const std::wstring& devicePath) {
    const std::wstring prefix = L"\\\\.\\";
    // A path without the prefix is used whole. Writer and reader both come through here, so they
    // agree on the key.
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
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so the exit code is
    // checked too.
    return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE &&
           std::to_wstring(startTimeOf(process.get())) == startTime;
}

}  // namespace

CDiskRecord::CDiskRecord(const std::wstring& devicePath, const std::wstring& source) : keyPath(keyPathOf(devicePath)) {
    try {
        // The shared parent is created on its own in the ordinary writing mode; just the key of
        // the single disk is volatile.
        vesk::CRegistryKey parent;
        parent.create(HKEY_CURRENT_USER, recordsPath, vesk::CRegistryKey::modeCreateForWriting);
        vesk::CRegistryKey record;
        record.create(HKEY_CURRENT_USER, keyPath.c_str(), vesk::CRegistryKey::modeCreateVolatile);
        record.setStringValue(L"Source", source.c_str(), false);
        record.setDWORDValue(L"ProcessId", GetCurrentProcessId());
        record.setStringValue(L"ProcessStart", std::to_wstring(startTimeOf(GetCurrentProcess())).c_str(), false);
        // Set after the last value is stored; the destructor deletes nothing unless it is set.
        written = true;
    } catch (const vesk::CError& error) {
        vesk::logError(error, L"Kalvimo: cannot record what the disk serves for --list. Ignoring.", L"");
    }
}

CDiskRecord::~CDiskRecord() {
    if (!written) return;
    // A key that is already gone counts as deleted.
    const LSTATUS status = RegDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        vesk::logWarning(L"Kalvimo: cannot delete the record " + vesk::String(keyPath.c_str()) + L" (error " +
                         vesk::String(std::to_wstring(status).c_str()) + L"). Ignoring.");
}

std::wstring CDiskRecord::findSource(const std::wstring& devicePath) {
    try {
        vesk::CRegistryKey record;
        record.create(HKEY_CURRENT_USER, keyPathOf(devicePath).c_str(), vesk::CRegistryKey::modeOpenForReading);
        if (!isRunning(record.getDWORDValue(L"ProcessId"), record.getStringValue(L"ProcessStart").toStdWString()))
            return std::wstring();
        return record.getStringValue(L"Source").toStdWString();
    } catch (const vesk::CError&) {
        return std::wstring();
    }
}
