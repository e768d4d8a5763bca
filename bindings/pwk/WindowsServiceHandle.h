#pragma once

#include "PwkApi.h"

#include <vesk/Base.h>
#include <vesk/Buffer.h>
#include <vesk/String.h>

#include <windows.h>

namespace pwk {

// An open handle on one service. Every failure throws the "sys" error of the failed call
// (1060, ERROR_SERVICE_DOES_NOT_EXIST, when there is no such service).
//
// The operations are virtual so that a test can put a handle of its own, which fails on
// purpose, into the real call sequence of its users.
class PWK_API CWindowsServiceHandle : public vesk::CBase {
public:
    CWindowsServiceHandle(const vesk::String& name, unsigned long desiredAccess);
    ~CWindowsServiceHandle() override;
    CWindowsServiceHandle(const CWindowsServiceHandle&) = delete;
    CWindowsServiceHandle& operator=(const CWindowsServiceHandle&) = delete;

    SC_HANDLE get() const { return handle; }
    const vesk::String& getName() const { return name; }

    virtual void start();
    // Asks a running service to stop; a service that is not running gives 1062.
    virtual void stop();
    // Marks the service for deletion; it goes once no handle on it is open.
    virtual void uninstall();
    virtual void queryStatus(SERVICE_STATUS& status);
    // The configuration, placed in buffer, which the result points into.
    virtual QUERY_SERVICE_CONFIGW* queryConfig(vesk::TBuffer<unsigned char>& buffer);

private:
    vesk::String name;
    SC_HANDLE handle;
};

}  // namespace pwk
