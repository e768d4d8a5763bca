#pragma once

#include <vesk/RegistryKey.h>

#include <string>

// What a disk of a running kalvimo-mount serves (the image or export, and the partition), kept
// where every kalvimo-mount of the user finds it for --list: a volatile registry key per disk
// under HKCU\Software\kalvimo\kalvimo-mount\disks, named after the disk's device path, with the
// id and start time of the process that mounted it. The driver knows none of this; the record
// says it only while that very process runs, so a record left by a tool that died, or a disk
// number that another host took over since, is never shown as the tool's.
class CDiskRecord {
public:
    // Writes the record; when the registry refuses, the disk is served all the same and --list
    // does not know what it serves.
    CDiskRecord(const std::wstring& devicePath, const std::wstring& source);
    ~CDiskRecord();
    CDiskRecord(const CDiskRecord&) = delete;
    CDiskRecord& operator=(const CDiskRecord&) = delete;

    // What the disk serves, from the record of a kalvimo-mount that still runs; empty otherwise.
    static std::wstring findSource(const std::wstring& devicePath);

private:
    std::wstring keyPath;
    bool written = false;
};
