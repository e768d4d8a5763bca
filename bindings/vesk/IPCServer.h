#pragma once

#include "IPCAddress.h"
#include "Stream.h"

#include <memory>

namespace vesk {

// Who may connect to a pipe server: a security descriptor in SDDL form.
class VESK_API CIPCAccessControl {
public:
    explicit CIPCAccessControl(const String& sddl) : sddl(sddl) {}
    const String& getSddl() const { return sddl; }

private:
    String sddl;
};

// A named-pipe server without a thread of its own: clients are accepted on the caller's thread,
// one waitForClient() each, and close() from any thread ends such a wait at once.
class VESK_API CIPCServer : public CBase {
public:
    // One accepted client. Closing it (or either of its streams) ends every wait or read that
    // another thread is blocked in on it.
    class VESK_API IConnection : public virtual IBase {
    public:
        virtual P<IInStream> getInStream() = 0;
        virtual P<IOutStream> getOutStream() = 0;
        virtual void close() = 0;
    };

    // Takes a connection that was accepted for it.
    class VESK_API IConnectHandler : public virtual IBase {
    public:
        // The handler takes its own reference if it keeps the connection.
        virtual void onConnect(IConnection* connection) = 0;
    };

    static constexpr int unlimitedClients = -1;

    // Creates the first pipe instance at once, so that a name already served by another server
    // fails here. acceptRemoteClients false refuses clients from other machines. Without an
    // access-control object only LocalSystem and the server process's own user may connect.
    // maxClients bounds the pipe's instances, connected or listening: with 1 the system itself
    // turns every client but the first away (ERROR_PIPE_BUSY), for as long as the first one's
    // connection lives, without any thread of this process waiting to do it.
    CIPCServer(const CIPCAddress& address, bool acceptRemoteClients, const CIPCAccessControl* accessControl,
               int maxClients = unlimitedClients);
    ~CIPCServer() override;

    // Waits for the next client on the listening instance. The instance is handed over with the
    // connection; the next call makes a new one, which with maxClients 1 fails with the system's
    // ERROR_PIPE_BUSY while the connection handed over lives.
    P<IConnection> waitForClient(int timeoutMs);
    // Ends waits at once and refuses new clients; connections handed out stay as they are.
    void close();

    class CImpl;

private:
    std::unique_ptr<CImpl> impl;
};

}  // namespace vesk
