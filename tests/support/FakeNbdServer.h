#pragma once

#include "nbd/NbdTransport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// An NBD server inside the test process, for the cases no real server shows (hostile answers,
// a connection cut at a chosen request, a server that trickles, never greets or vanishes): it
// plays the server's side of the handshake and of simple replies over an in-memory export, and
// records what the client sent. One object is the export and its script; each connection made
// with connect() is a transport of its own, and CSocketNbdServer serves the same over TCP. Both
// run the one server side, CSession.
class CFakeNbdServer {
public:
    using CClock = std::chrono::steady_clock;

    struct CRequest {
        uint16_t flags;
        uint16_t command;
        uint64_t cookie;
        uint64_t offset;
        uint32_t length;
        CClock::time_point at;                // when the whole request had reached the server
    };

    struct CScript {
        uint16_t handshakeFlags = 3;          // fixed newstyle, no zeroes
        uint16_t transmissionFlags = 0x2d;    // has-flags, flush, FUA, trim
        bool advertiseBlockSizes = true;
        uint32_t minimumBlock = 512, preferredBlock = 4096, maximumBlock = 1u << 20;
        bool goUnsupported = false;           // answers GO with NBD_REP_ERR_UNSUP
        uint32_t refusal = 0;                 // an option reply error for GO, 0 for none
        std::string refusalText;
        // LIST is answered with these names, where listsExports says so; else it is unsupported.
        bool listsExports = false;
        std::vector<std::string> exportNames;
        // Before each reply: an error to answer with (0 none), or -1 to cut the connection
        // instead. Given the request and its number on this server (from 1).
        std::function<int(const CRequest&, int number)> onRequest;
        // Every request of a command that onRequest lets through answered with an error, such
        // as {nbd::cmdFlush, nbd::errIo}.
        std::map<uint16_t, uint32_t> commandErrors;
        // Refuse connections (connect() throws) while this says so.
        std::function<bool()> refuseConnections;
        // The greeting and every reply go out one byte every trickleMs, 0 at once; with
        // trickleRepliesOnly the handshake goes at once and only the replies to requests trickle.
        // In memory a receive waits that long for each byte, as over a socket.
        int trickleMs = 0;
        bool trickleRepliesOnly = false;
        // Connections are taken and never greeted: a client waits for its deadline or abort.
        // Over TCP the server does not even close its side when the client has closed its own.
        bool neverGreet = false;
        // A peer that is not an NBD server: these bytes instead of the greeting, and then silence
        // as from a server that never greets.
        std::string greetingInstead;
        // At this request (numbered across the server from 1; 0 never) the server vanishes:
        // every connection is dropped, that request unanswered, and new ones are refused for
        // vanishMs. Then it is back, and serves new connections as before.
        int vanishAtRequest = 0;
        int vanishMs = 0;
    };

    // The server's side of one connection, fed what the client sends; used by one thread, beside
    // other sessions of the same server on other threads.
    class CSession {
    public:
        explicit CSession(CFakeNbdServer& server);
        CSession(const CSession&) = delete;
        CSession& operator=(const CSession&) = delete;

        // Takes bytes from the client and serves every complete message among what it has.
        void take(const void* data, size_t length);
        // What the client is to receive next and has not yet taken.
        const unsigned char* getOutput() const { return out.data() + outHead; }
        size_t getOutputLength() const { return out.size() - outHead; }
        void consume(size_t length) { outHead += length; }
        // The pause before the next byte goes out, by the script's trickle.
        int getTrickleMs() const;
        // The connection ends from this side: the client left, or its transport failed.
        void drop() { cut = true; }
        // The connection is dropped (by the script, a vanish, or drop()): nothing more goes out.
        // The one call that another thread may make.
        bool isCut() const;
        // The client has ended the connection (NBD_OPT_ABORT, NBD_CMD_DISC): once its last
        // bytes are out the server closes it.
        bool isEnded() const { return state == EState::closed; }
        // A server that never greets, which ignores the client's leaving too, as a hung one.
        bool isSilent() const { return silent; }

    private:
        enum class EState { clientFlags, options, transmission, closed };

        void put(const void* data, size_t length);
        void optionReply(uint32_t option, uint32_t type, const void* data, uint32_t length);
        void exportInfo(unsigned char* at);
        bool serveOne();
        bool serveOption(uint32_t option);
        bool serveRequest(const unsigned char* at, size_t have);

        CFakeNbdServer& server;
        const CScript& script;
        EState state = EState::clientFlags;
        std::vector<unsigned char> in, out;
        size_t inHead = 0, outHead = 0;
        // Where the replies to requests begin in out, once the handshake is done.
        size_t handshakeLength = static_cast<size_t>(-1);
        std::atomic<bool> cut{false};
        // A server that never greets takes what it is sent and says nothing.
        const bool silent;
        int vanishings;
        uint16_t transmissionFlags;
        uint32_t minimumBlock, maximumBlock;
    };

    CFakeNbdServer(uint64_t size, CScript script);

    // A new connection, or a throw when the script refuses connections.
    std::unique_ptr<klv::INbdTransport> connect();
    // What connections made from now on advertise, as a restarted server may.
    void changeExport(uint16_t transmissionFlags, uint32_t minimumBlock, uint32_t maximumBlock);
    // New connections are refused now: by the script, or while the server has vanished.
    bool isRefusingConnections() const;

    std::vector<unsigned char> getBytes() const;
    std::vector<CRequest> getRequests() const;
    std::vector<uint32_t> getOptions() const;
    int getConnections() const;

private:
    class CConnection;

    mutable std::mutex mutex;
    std::vector<unsigned char> bytes;
    CScript script;
    std::vector<CRequest> requests;
    std::vector<uint32_t> options;
    int connections = 0;
    // Vanishes so far, and the end of the last one.
    int vanishings = 0;
    CClock::time_point backAt;
};
