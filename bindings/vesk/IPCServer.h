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

// A named-pipe server. It accepts clients on a thread of its own and hands each connection to
// its connect handler; close() stops accepting and returns promptly.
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

    class VESK_API IConnectHandler : public virtual IBase {
    public:
        // Called once per accepted client, on the server's thread. The handler takes its own
        // reference if it keeps the connection.
        virtual void onConnect(IConnection* connection) = 0;
    };

    // Creates the first pipe instance at once, so that a name already served by another server
    // fails here. acceptRemoteClients false refuses clients from other machines. Without an
    // access-control object only LocalSystem and the server process's own user may connect.
    CIPCServer(const CIPCAddress& address, IConnectHandler* handler, bool acceptRemoteClients,
               const CIPCAccessControl* accessControl);
    ~CIPCServer() override;

    void close();

    class CImpl;

private:
    std::unique_ptr<CImpl> impl;
};

}  // namespace vesk
