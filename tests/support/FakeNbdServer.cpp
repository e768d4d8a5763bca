#include "FakeNbdServer.h"

#include "nbd/NbdProtocol.h"

#include <vesk/Error.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

using namespace klv::nbd;

class CFakeNbdServer::CConnection : public klv::INbdTransport {
public:
    explicit CConnection(CFakeNbdServer& server) : server(server) {
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            transmissionFlags = server.script.transmissionFlags;
            minimumBlock = server.script.minimumBlock;
            maximumBlock = server.script.maximumBlock;
        }
        unsigned char greeting[18];
        putUInt64(greeting, initMagic);
        putUInt64(greeting + 8, optionMagic);
        putUInt16(greeting + 16, server.script.handshakeFlags);
        out.insert(out.end(), greeting, greeting + sizeof greeting);
    }

    void send(const void* first, size_t firstLength, const void* second, size_t secondLength) override {
        ensureOpen(L"send");
        if (cut) throw vesk::CError(L"The fake server's connection is cut.", L"sys", 10054);
        const auto* a = static_cast<const unsigned char*>(first);
        const auto* b = static_cast<const unsigned char*>(second);
        in.insert(in.end(), a, a + firstLength);
        if (secondLength) in.insert(in.end(), b, b + secondLength);
        while (serveOne()) {
        }
    }

    void receive(void* data, size_t length) override {
        ensureOpen(L"receive");
        if (cut || out.size() - outHead < length) {
            cut = true;
            throw vesk::CError(L"The fake server closed the connection.", L"nbd", -1);
        }
        std::memcpy(data, out.data() + outHead, length);
        outHead += length;
    }

    void setDeadline(std::chrono::steady_clock::time_point newDeadline) override { deadline = newDeadline; }
    void abort() noexcept override { aborted = true; }

private:
    enum class EState { clientFlags, options, transmission, closed };

    void ensureOpen(const wchar_t* func) {
        if (aborted) throwAborted(func, L"CFakeNbdServer connection", L"fake");
        if (std::chrono::steady_clock::now() >= deadline) throwTimedOut(func, L"CFakeNbdServer connection", L"fake");
    }
    void put(const void* data, size_t length) {
        const auto* at = static_cast<const unsigned char*>(data);
        out.insert(out.end(), at, at + length);
    }
    void optionReply(uint32_t option, uint32_t type, const void* data, uint32_t length) {
        unsigned char header[20];
        putUInt64(header, optionReplyMagic);
        putUInt32(header + 8, option);
        putUInt32(header + 12, type);
        putUInt32(header + 16, length);
        put(header, sizeof header);
        put(data, length);
    }
    void exportInfo(unsigned char* at) {
        putUInt64(at, server.bytes.size());
        putUInt16(at + 8, transmissionFlags);
    }

    // Serves one complete message from the client, if one is in; false when none is.
    bool serveOne() {
        const size_t have = in.size() - inHead;
        const unsigned char* at = in.data() + inHead;
        const CScript& script = server.script;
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
            } else if (option == optGo && script.goUnsupported) {
                optionReply(option, repErrUnsup, nullptr, 0);
            } else if (option == optGo && script.refusal) {
                optionReply(option, script.refusal, script.refusalText.data(),
                            static_cast<uint32_t>(script.refusalText.size()));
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
            } else {
                optionReply(option, repErrUnsup, nullptr, 0);
            }
            return true;
        }
        case EState::transmission: {
            if (have < requestHeaderSize) return false;
            CRequest request{getUInt16(at + 4), getUInt16(at + 6), getUInt64(at + 8), getUInt64(at + 16),
                             getUInt32(at + 24)};
            const size_t dataLength = request.command == cmdWrite ? request.length : 0;
            if (have < requestHeaderSize + dataLength) return false;
            const unsigned char* data = at + requestHeaderSize;
            inHead += requestHeaderSize + dataLength;
            if (request.command == cmdDisc) {
                state = EState::closed;
                return false;
            }
            int error = 0;
            int number = 0;
            {
                std::lock_guard<std::mutex> lock(server.mutex);
                server.requests.push_back(request);
                number = static_cast<int>(server.requests.size());
            }
            if (script.onRequest) error = script.onRequest(request, number);
            if (error < 0) {
                cut = true;
                return false;
            }
            unsigned char reply[16];
            putUInt32(reply, simpleReplyMagic);
            putUInt32(reply + 4, static_cast<uint32_t>(error));
            putUInt64(reply + 8, request.cookie);
            put(reply, sizeof reply);
            std::lock_guard<std::mutex> lock(server.mutex);
            if (error == 0 && request.command == cmdRead)
                put(server.bytes.data() + request.offset, request.length);
            if (error == 0 && request.command == cmdWrite)
                std::memcpy(server.bytes.data() + request.offset, data, request.length);
            if (error == 0 && request.command == cmdTrim)
                std::memset(server.bytes.data() + request.offset, 0, request.length);
            return true;
        }
        case EState::closed:
            inHead = in.size();
            return false;
        }
        return false;
    }

    CFakeNbdServer& server;
    EState state = EState::clientFlags;
    std::vector<unsigned char> in, out;
    size_t inHead = 0, outHead = 0;
    bool cut = false;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> aborted{false};
    uint16_t transmissionFlags;
    uint32_t minimumBlock, maximumBlock;
};

CFakeNbdServer::CFakeNbdServer(uint64_t size, CScript script) : bytes(size), script(std::move(script)) {}

std::unique_ptr<klv::INbdTransport> CFakeNbdServer::connect() {
    if (script.refuseConnections && script.refuseConnections())
        throw vesk::CError(L"Connection refused by the fake server.", L"sys", 10061);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++connections;
    }
    return std::make_unique<CConnection>(*this);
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
