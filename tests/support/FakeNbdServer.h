#pragma once

#include "nbd/NbdTransport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// An NBD server inside the test process, for the cases no real server shows (hostile answers,
// a connection cut at a chosen request): it plays the server's side of the handshake and of
// simple replies over an in-memory export, and records what the client sent. One object is the
// export and its script; each connection made with connect() is a transport of its own.
class CFakeNbdServer {
public:
    struct CRequest {
        uint16_t flags;
        uint16_t command;
        uint64_t cookie;
        uint64_t offset;
        uint32_t length;
    };

    struct CScript {
        uint16_t handshakeFlags = 3;          // fixed newstyle, no zeroes
        uint16_t transmissionFlags = 0x2d;    // has-flags, flush, FUA, trim
        bool advertiseBlockSizes = true;
        uint32_t minimumBlock = 512, preferredBlock = 4096, maximumBlock = 1u << 20;
        bool goUnsupported = false;           // answers GO with NBD_REP_ERR_UNSUP
        uint32_t refusal = 0;                 // an option reply error for GO, 0 for none
        std::string refusalText;
        // Before each reply: an error to answer with (0 none), or -1 to cut the connection
        // instead. Given the request and its number on this server (from 1).
        std::function<int(const CRequest&, int number)> onRequest;
        // Refuse connections (connect() throws) while this says so.
        std::function<bool()> refuseConnections;
    };

    CFakeNbdServer(uint64_t size, CScript script);

    // A new connection, or a throw when the script refuses connections.
    std::unique_ptr<klv::INbdTransport> connect();
    // What connections made from now on advertise, as a restarted server may.
    void changeExport(uint16_t transmissionFlags, uint32_t minimumBlock, uint32_t maximumBlock);

    std::vector<unsigned char> getBytes() const;
    std::vector<CRequest> getRequests() const;
    std::vector<uint32_t> getOptions() const;
    int getConnections() const;

private:
    class CConnection;
    friend class CConnection;

    mutable std::mutex mutex;
    std::vector<unsigned char> bytes;
    CScript script;
    std::vector<CRequest> requests;
    std::vector<uint32_t> options;
    int connections = 0;
};
