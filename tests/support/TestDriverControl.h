#pragma once

#include <windows.h>

#include "testdriver/TestDriverControls.h"

#include "TestBytes.h"

#include <vesk/WindowsFileHandle.h>

#include <string>
#include <vector>

// The test driver's private controls, through a control device handle of the test's own.
class CTestDriverControl {
public:
    explicit CTestDriverControl(const std::wstring& controlDevicePath);

    // 0 on success, else the Win32 error of the request.
    DWORD send(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
               DWORD* returned = nullptr);

    std::vector<unsigned char> getLastCreateRecord();
    void failNextCreate(int status);
    void setCreateReplySize(unsigned int size);
    // reportedLetter: a letter the driver reports without linking it (0: the disk's own).
    void setQuerySchedule(unsigned int letterFirst, unsigned int letterLast, unsigned int nameFirst,
                          unsigned int nameLast, bool unterminatedName = false, wchar_t reportedLetter = 0);
    void failNextQuery(int status);
    void failNextRemove(int status);
    void failNextDismount(int status);
    // Flushes and dismounts of every disk and the removals accepted, in order.
    std::vector<KVTD_VOLUME_EVENT> getVolumeEvents();
    // The kinds of the volume events of one disk, in order.
    std::vector<unsigned int> getVolumeEventKinds(unsigned int deviceNumber);
    void forgetDisk(unsigned int deviceNumber);
    // 0 when every letter of the mask was linked or unlinked, else the first failure's error.
    DWORD setDriveLinks(unsigned int letterMask, bool create);
    KVTD_DISK_STATE getDiskState(unsigned int deviceNumber);
    KVTD_COUNTERS getCounters();
    void resetTestSettings();

    struct CExchange {
        int status;
        bool pipeBroken;
        std::vector<unsigned char> received;
    };
    // Sends raw bytes on a disk's pipe and collects up to expectLength bytes of answer.
    CExchange exchange(unsigned int deviceNumber, const std::vector<unsigned char>& bytes, unsigned int expectLength,
                       unsigned int timeoutMs);
    KVTD_SECOND_CONNECTION_OUTPUT openSecondConnection(unsigned int deviceNumber, unsigned int waitMs);

private:
    void require(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength);
    void failNext(DWORD code, int status);

    vesk::CWindowsFileHandle device;
};
