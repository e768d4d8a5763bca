#include "TestDriverService.h"

#include "ServiceStartLock.h"

#include <pwk/WindowsServiceHandle.h>
#include <pwk/WindowsServiceManagerHandle.h>
#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/Thread.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

#include <atomic>
#include <random>

std::wstring CTestDriverService::getProgramFolder() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

std::wstring CTestDriverService::makeUniqueId(const wchar_t* stem) {
    static std::atomic<int> counter{0};
    std::random_device device;
    wchar_t id[64];
    swprintf(id, 64, L"%ls%lx%x%04x", stem, GetCurrentProcessId(), counter++, device() & 0xFFFF);
    return id;
}

std::wstring CTestDriverService::copyDriverFile(const std::wstring& id) {
    const std::wstring folder = getProgramFolder() + L"test-drivers\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + id + L".sys";
    if (!CopyFileW((getProgramFolder() + L"kvtestdrv.sys").c_str(), path.c_str(), FALSE))
        vesk::throwSysError(vesk::getLastSysError(),
                            vesk::CProps().add(L"func", L"CopyFileW").add(L"action", L"CTestDriverService copy"));
    return path;
}

CTestDriverService::CTestDriverService() : id(makeUniqueId(L"kvt")), driverPath(copyDriverFile(id)) {
    {
        pwk::CWindowsServiceManagerHandle manager(SC_MANAGER_ALL_ACCESS);
        manager.installService(id.c_str(), id.c_str(), L"", SERVICE_DEMAND_START, driverPath.c_str(), {}, L"", L"",
                               SERVICE_KERNEL_DRIVER);
    }
    // Under heavy parallel load Wine's service manager now and then fails a driver's start with
    // 1359 (ERROR_INTERNAL_ERROR); the next start of the same service goes through.
    for (int attempt = 0;; ++attempt) {
        try {
            CServiceStartLock lock;
            pwk::CWindowsServiceHandle(id.c_str(), SERVICE_ALL_ACCESS).start();
            break;
        } catch (const vesk::CError& error) {
            if (error.getCategory() != L"sys" || error.getCode() != ERROR_INTERNAL_ERROR || attempt >= 2) throw;
            vesk::CThread::sleep(200);
        }
    }
    // The control device appears while the service starts; give it a moment.
    for (int attempt = 0;; ++attempt) {
        try {
            vesk::CWindowsFileHandle control(getControlDevicePath().c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ, OPEN_EXISTING, 0);
            break;
        } catch (const vesk::CError&) {
            if (attempt >= 100) throw;
            vesk::CThread::sleep(50);
        }
    }
}

CTestDriverService::~CTestDriverService() {
    try {
        pwk::CWindowsServiceHandle service(id.c_str(), SERVICE_ALL_ACCESS);
        try {
            service.stop();
        } catch (const vesk::CError&) {
        }
        service.uninstall();
    } catch (const vesk::CError& error) {
        vesk::logError(error, L"Cannot remove the test driver service.", L"");
    }
    for (int attempt = 0; attempt < 40 && !DeleteFileW(driverPath.c_str()); ++attempt) vesk::CThread::sleep(25);
}
