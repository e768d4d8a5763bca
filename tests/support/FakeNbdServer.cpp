#include "FakeNbdServer.h"

#include "nbd/NbdProtocol.h"

#include <vesk/Error.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>

using namespace klv::nbd;

CFakeNbdServer::CSession::CSession(CFakeNbdServer& server)
    : server(server), script(server.script), silent(server.script.neverGreet || !server.script.greetingInstead.empty()) {
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        ++server.connections;
        vanishings = server.vanishings;
        transmissionFlags = server.script.transmissionFlags;
        minimumBlock = server.script.minimumBlock;
        maximumBlock = server.script.maximumBlock;
    }
    put(script.greetingInstead.data(), script.greetingInstead.size());
    if (silent) return;
    unsigned char greeting[18];
    putUInt64(greeting, initMagic);
    putUInt64(greeting + 8, optionMagic);
    putUInt16(greeting + 16, script.handshakeFlags);
    put(greeting, sizeof greeting);
}

bool CFakeNbdServer::CSession::isCut() const {
    if (cut) return true;
    std::lock_guard<std::mutex> lock(server.mutex);
    return vanishings != server.vanishings;
}

int CFakeNbdServer::CSession::getTrickleMs() const {
    return !script.trickleRepliesOnly || outHead >= handshakeLength ? script.trickleMs : 0;
}

void CFakeNbdServer::CSession::take(const void* data, size_t length) {
    if (silent || isCut()) return;
    const auto* at = static_cast<const unsigned char*>(data);
    in.insert(in.end(), at, at + length);
    while (serveOne()) {
    }
}

void CFakeNbdServer::CSession::put(const void* data, size_t length) {
    const auto* at = static_cast<const unsigned char*>(data);
    out.insert(out.end(), at, at + length);
}

void CFakeNbdServer::CSession::optionReply(uint32_t option, uint32_t type, const void* data, uint32_t length) {
    unsigned char header[20];
    putUInt64(header, optionReplyMagic);
    putUInt32(header + 8, option);
    putUInt32(header + 12, type);
    putUInt32(header + 16, length);
    put(header, sizeof header);
    put(data, length);
}

void CFakeNbdServer::CSession::exportInfo(unsigned char* at) {
    putUInt64(at, server.bytes.size());
    putUInt16(at + 8, transmissionFlags);
}

// Serves one complete message from the client, if one is in; false when none is.
bool CFakeNbdServer::CSession::serveOne() {
    const size_t have = in.size() - inHead;
    const unsigned char* at = in.data() + inHead;
    switch (state) {
    case EState::clientFlags:
        if (have < 4) return false;
        inHead += 4;
        state = EState::options;
        return true;
    case EState::options: {
        if (have < 16) return false;
        const uint32_t option = getUInt32(at + 8), length = getUInt32(at + 12);
        if (have < 16 + length) return false;
        inHead += 16 + length;
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            server.options.push_back(option);
        }
        return serveOption(option);
    }
    case EState::transmission:
        return serveRequest(at, have);
    case EState::closed:
        inHead = in.size();
        return false;
    }
    return false;
}

bool CFakeNbdServer::CSession::serveOption(uint32_t option) {
    if (option == optAbort) {
        optionReply(option, repAck, nullptr, 0);
        state = EState::closed;
    } else if (option == optExportName) {
        if (script.refusal) {
            state = EState::closed;
            cut = true;
            return false;
        }
        unsigned char reply[134] = {};
        exportInfo(reply);
        put(reply, (script.handshakeFlags & flagNoZeroes) ? 10 : 134);
        state = EState::transmission;
        handshakeLength = out.size();
    } else if (option == optList && script.listsExports) {
        for (const std::string& name : script.exportNames) {
            std::vector<unsigned char> listing(4 + name.size());
            putUInt32(listing.data(), static_cast<uint32_t>(name.size()));
            std::memcpy(listing.data() + 4, name.data(), name.size());
            optionReply(option, repServer, listing.data(), static_cast<uint32_t>(listing.size()));
        }
        optionReply(option, repAck, nullptr, 0);
    } else if (option == optGo && script.goUnsupported) {
        optionReply(option, repErrUnsup, nullptr, 0);
    } else if (option == optGo && script.refusal) {
        optionReply(option, script.refusal, script.refusalText.data(), static_cast<uint32_t>(script.refusalText.size()));
    } else if (option == optGo) {
        unsigned char info[14];
        putUInt16(info, infoExport);
        exportInfo(info + 2);
        optionReply(option, repInfo, info, 12);
        if (script.advertiseBlockSizes) {
            putUInt16(info, infoBlockSize);
            putUInt32(info + 2, minimumBlock);
            putUInt32(info + 6, script.preferredBlock);
            putUInt32(info + 10, maximumBlock);
            optionReply(option, repInfo, info, 14);
        }
        optionReply(option, repAck, nullptr, 0);
        state = EState::transmission;
        handshakeLength = out.size();
    } else {
        optionReply(option, repErrUnsup, nullptr, 0);
    }
    return true;
}

bool CFakeNbdServer::CSession::serveRequest(const unsigned char* at, size_t have) {
    if (have < requestHeaderSize) return false;
    CRequest request{getUInt16(at + 4), getUInt16(at + 6), getUInt64(at + 8), getUInt64(at + 16), getUInt32(at + 24),
                     CClock::time_point()};
    const size_t dataLength = request.command == cmdWrite ? request.length : 0;
    if (have < requestHeaderSize + dataLength) return false;
    const unsigned char* data = at + requestHeaderSize;
    inHead += requestHeaderSize + dataLength;
    if (request.command == cmdDisc) {
        state = EState::closed;
        return false;
    }
    request.at = CClock::now();
    int number = 0;
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        server.requests.push_back(request);
        number = static_cast<int>(server.requests.size());
        if (number == script.vanishAtRequest) {
            // Every session made before now sees the count change and is cut.
            ++server.vanishings;
            server.backAt = request.at + std::chrono::milliseconds(script.vanishMs);
        }
    }
    if (number == script.vanishAtRequest) {
        cut = true;
        return false;
    }
    int error = script.onRequest ? script.onRequest(request, number) : 0;
    if (error < 0) {
        cut = true;
        return false;
    }
    const auto scripted = script.commandErrors.find(request.command);
    if (error == 0 && scripted != script.commandErrors.end()) error = static_cast<int>(scripted->second);
    unsigned char reply[16];
    putUInt32(reply, simpleReplyMagic);
    putUInt32(reply + 4, static_cast<uint32_t>(error));
    putUInt64(reply + 8, request.cookie);
    put(reply, sizeof reply);
    std::lock_guard<std::mutex> lock(server.mutex);
    if (error == 0 && request.command == cmdRead) put(server.bytes.data() + request.offset, request.length);
    if (error == 0 && request.command == cmdWrite) std::memcpy(server.bytes.data() + request.offset, data, request.length);
    if (error == 0 && request.command == cmdTrim) std::memset(server.bytes.data() + request.offset, 0, request.length);
    return true;
}

// A connection in memory: what the client sends is served at once, and what the server has to
// say is there to receive, paced by the script's trickle; a receive of more than the server has
// said finds the connection closed, except from a server that never greets, which holds the
// client until its deadline or abort as a silent peer would.
class CFakeNbdServer::CConnection : public klv::INbdTransport {
public:
    explicit CConnection(CFakeNbdServer& server) : session(server), silent(server.script.neverGreet) {}

    void send(const void* first, size_t firstLength, const void* second, size_t secondLength) override {
        ensureOpen(L"send");
        if (session.isCut()) throw vesk::CError(L"The fake server's connection is cut.", L"sys", 10054);
        session.take(first, firstLength);
        if (secondLength) session.take(second, secondLength);
    }

    void receive(void* data, size_t length) override {
        ensureOpen(L"receive");
        if (silent) waitUntil(CClock::time_point::max(), L"receive");
        if (session.isCut() || session.getOutputLength() < length) {
            session.drop();
            throw vesk::CError(L"The fake server closed the connection.", L"nbd", -1);
        }
        auto* out = static_cast<unsigned char*>(data);
        for (size_t i = 0; i < length;) {
            const int pauseMs = session.getTrickleMs();
            if (pauseMs > 0) waitUntil(CClock::now() + std::chrono::milliseconds(pauseMs), L"receive");
            // Untrickled bytes come all at once.
            const size_t part = pauseMs > 0 ? 1 : length - i;
            std::memcpy(out + i, session.getOutput(), part);
            session.consume(part);
            i += part;
        }
    }

    void setDeadline(CClock::time_point newDeadline) override {
        std::lock_guard<std::mutex> lock(mutex);
        deadline = newDeadline;
    }

    void abort() noexcept override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            aborted = true;
        }
        woken.notify_all();
    }

private:
    void ensureOpen(const wchar_t* func) {
        std::lock_guard<std::mutex> lock(mutex);
        if (aborted) throwAborted(func, L"CFakeNbdServer connection", L"fake");
        if (CClock::now() >= deadline) throwTimedOut(func, L"CFakeNbdServer connection", L"fake");
    }

    // Returns at when, or throws for the deadline or an abort that comes first.
    void waitUntil(CClock::time_point when, const wchar_t* func) {
        std::unique_lock<std::mutex> lock(mutex);
        const CClock::time_point end = std::min(when, deadline);
        const auto isAborted = [this] { return aborted; };
        if (end == CClock::time_point::max()) woken.wait(lock, isAborted);
        else woken.wait_until(lock, end, isAborted);
        if (aborted) throwAborted(func, L"CFakeNbdServer connection", L"fake");
        if (CClock::now() >= deadline) throwTimedOut(func, L"CFakeNbdServer connection", L"fake");
    }

    CSession session;
    const bool silent;
    // The deadline and the abort, which another thread may set.
    std::mutex mutex;
    std::condition_variable woken;
    CClock::time_point deadline = CClock::time_point::max();
    bool aborted = false;
};

CFakeNbdServer::CFakeNbdServer(uint64_t size, CScript script) : bytes(size), script(std::move(script)) {}

std::unique_ptr<klv::INbdTransport> CFakeNbdServer::connect() {
    if (isRefusingConnections()) throw vesk::CError(L"Connection refused by the fake server.", L"sys", 10061);
    return std::make_unique<CConnection>(*this);
}

bool CFakeNbdServer::isRefusingConnections() const {
    if (script.refuseConnections && script.refuseConnections()) return true;
    std::lock_guard<std::mutex> lock(mutex);
    return vanishings > 0 && CClock::now() < backAt;
}

void CFakeNbdServer::changeExport(uint16_t transmissionFlags, uint32_t minimumBlock, uint32_t maximumBlock) {
    std::lock_guard<std::mutex> lock(mutex);
    script.transmissionFlags = transmissionFlags;
    script.minimumBlock = minimumBlock;
    script.maximumBlock = maximumBlock;
}

std::vector<unsigned char> CFakeNbdServer::getBytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

std::vector<CFakeNbdServer::CRequest> CFakeNbdServer::getRequests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

std::vector<uint32_t> CFakeNbdServer::getOptions() const {
    std::lock_guard<std::mutex> lock(mutex);
    return options;
}

int CFakeNbdServer::getConnections() const {
    std::lock_guard<std::mutex> lock(mutex);
    return connections;
}
