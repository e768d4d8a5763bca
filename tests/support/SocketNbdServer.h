#pragma once

#include "FakeNbdServer.h"

#include <vesk/String.h>

#include <memory>

// A CFakeNbdServer over TCP, for the Windows tests: a listener on 127.0.0.1 at a port it picks,
// served by threads of the test process, each connection a session of the same export, script
// and records. What the script makes a server do is what a client meets on a real socket: a
// trickle is bytes sent one by one, a server that never greets holds the connection open and
// silent, a vanished one closes every connection and, while it is away, closes each new one as
// soon as it is taken. The destructor stops it: every connection is closed, every thread joined.
class CSocketNbdServer : public CFakeNbdServer {
public:
    CSocketNbdServer(uint64_t size, CScript script);
    ~CSocketNbdServer();
    CSocketNbdServer(const CSocketNbdServer&) = delete;
    CSocketNbdServer& operator=(const CSocketNbdServer&) = delete;

    static vesk::String getHost() { return L"127.0.0.1"; }
    unsigned short getPort() const { return port; }

private:
    class CListener;
    class CConnection;

    unsigned short port = 0;
    std::unique_ptr<CListener> listener;
};
