// The client's side of the NBD protocol fed arbitrary bytes as the server's.
//
// Input: one byte that chooses the plan (the export name, whether TLS is required, and the
// requests made after the handshake), then the server's bytes as they come on the wire (with TLS,
// the bytes after a STARTTLS acknowledgement stand for what TLS opens). Whatever they are: no crash,
// no hang (every read is of bytes that are there or ends the input), no allocation by a length
// from the wire, an export that was accepted obeys the protocol's rules (one opened with
// EXPORT_NAME has the default block sizes, whatever a GO that ended unsupported said before), a
// read writes only its own buffer, a request the client refuses to send leaves the connection as
// it was, and after any other failure the connection is broken and no later request touches the
// wire. With TLS required, nothing but STARTTLS (and an ABORT after its refusal) is ever sent
// before TLS has started.
#include "nbd/NbdClient.h"

#include <vesk/Error.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace klv::nbd;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "NbdClientFuzz: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

class CReplayTransport : public klv::INbdTransport {
public:
    CReplayTransport(const uint8_t* data, size_t size, bool tls) : data(data), size(size), tls(tls) {}

    void send(const void* first, size_t firstLength, const void*, size_t secondLength) override {
        ++calls;
        const auto* header = static_cast<const unsigned char*>(first);
        if (firstLength >= 16 && getUInt64(header) == optionMagic) lastOption = getUInt32(header + 8);
        // The first message is the client's flags.
        if (tls && !tlsStarted && ++sendsInClear > 1) {
            check(firstLength >= 16 && getUInt64(header) == optionMagic, "a message in the clear that is not an option");
            check(lastOption == optStartTls || (lastOption == optAbort && sawStartTls), "an option in the clear before TLS");
            sawStartTls = sawStartTls || lastOption == optStartTls;
        }
        // The largest message a client sends: an option with a 4096-byte name, or a write of the
        // largest request.
        check(firstLength <= 16 + 4 + maxStringLength + 4, "a header longer than any message");
        check(secondLength <= maxRequestLength, "data longer than the largest request");
    }
    // Replayed bytes are all there at once: no deadline can pass, and nothing is in flight to
    // abort.
    void setDeadline(std::chrono::steady_clock::time_point) override {}
    void abort() noexcept override {}
    void startTls() override {
        check(tls && !tlsStarted, "TLS started where it was not asked for, or twice");
        check(lastOption == optStartTls, "TLS started without STARTTLS");
        tlsStarted = true;
    }
    void receive(void* out, size_t length) override {
        ++calls;
        if (size - head < length) throw vesk::CError(L"End of the server's bytes.", L"nbd", -1);
        std::memcpy(out, data + head, length);
        head += length;
    }

    int calls = 0;
    uint32_t lastOption = 0;
    bool tlsStarted = false;

private:
    const uint8_t* data;
    size_t size;
    bool tls;
    bool sawStartTls = false;
    int sendsInClear = 0;
    size_t head = 0;
};

constexpr size_t bufferSize = 1 << 20;
constexpr size_t guardSize = 64;
constexpr unsigned char guardByte = 0xa5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t plan = data[0];
    const bool tls = (plan & 0x80) != 0;
    CReplayTransport transport(data + 1, size - 1, tls);
    klv::CNbdClient client(transport, L"fuzz:1", klv::CNbdClient::defaultTimeoutMs, tls);
    static const std::string names[] = {"", "disk", std::string(4096, 'n')};
    try {
        const klv::CNbdExport& found = client.negotiate(names[plan % 3]);
        check(!tls || transport.tlsStarted, "an export accepted without the TLS it required");
        check((found.flags & hasFlags) != 0, "an export without has-flags accepted");
        check(found.size <= 0x7fffffffffffffffULL, "an export size beyond 2^63 accepted");
        const CBlockSizes& sizes = found.blockSizes;
        check(sizes.minimum >= 1 && sizes.minimum <= maxMinimumBlock && (sizes.minimum & (sizes.minimum - 1)) == 0,
              "a minimum block size against the rules");
        check(sizes.maximum >= sizes.minimum && sizes.maximum <= maxRequestLength && sizes.maximum % sizes.minimum == 0,
              "a maximum block size against the rules");
        // EXPORT_NAME tells no block sizes: an export it opened has the defaults, whatever a GO
        // that ended unsupported said before.
        if (transport.lastOption == optExportName)
            check(!sizes.advertised && sizes.minimum == defaultMinimumBlock && sizes.maximum == maxRequestLength,
                  "block sizes of a refused GO kept for EXPORT_NAME");
    } catch (const vesk::CError&) {
        check(client.isBroken(), "a failed handshake left the connection usable");
        return 0;
    }

    static std::vector<unsigned char> buffer(bufferSize + guardSize);
    std::memset(buffer.data() + bufferSize, guardByte, guardSize);
    const klv::CNbdExport found = client.getExport();
    const uint32_t unit = found.blockSizes.minimum;
    for (int step = 0; step < 8; ++step) {
        const int kind = (plan >> 2) + step;
        // Lengths of one or a few blocks, some beyond what the export takes, so that refusals
        // are exercised too.
        const uint32_t length = unit * static_cast<uint32_t>(1 + step % 3);
        const uint64_t offset = static_cast<uint64_t>(unit) * static_cast<uint64_t>(step % 2);
        const int callsBefore = transport.calls;
        const bool wasBroken = client.isBroken();
        try {
            switch (kind % 4) {
            case 0: client.read(offset, buffer.data(), std::min<uint32_t>(length, bufferSize)); break;
            case 1: client.write(offset, buffer.data(), std::min<uint32_t>(length, bufferSize), (plan & 2) != 0); break;
            case 2: client.trim(offset, length); break;
            case 3: client.flush(); break;
            }
            check(!wasBroken, "a request on a broken connection succeeded");
        } catch (const vesk::CError& error) {
            if (wasBroken) check(transport.calls == callsBefore, "a broken connection was used again");
            if (!client.isBroken()) check(transport.calls == callsBefore, "a refused request reached the wire");
        }
        for (size_t i = 0; i < guardSize; ++i) check(buffer[bufferSize + i] == guardByte, "a read beyond its buffer");
    }
    client.disconnect();
    return 0;
}
