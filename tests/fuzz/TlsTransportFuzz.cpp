// The TLS record layer fed arbitrary bytes as a server's, over the test's own TLS library
// (CFakeTlsEngine), which opens whatever is framed as a record: the layer's own framing, buffering
// and bounds meet every shape of input, truncated records, huge lengths and stray handshake
// messages among them.
//
// Input: one byte that chooses the sizes of the client's receives, then the server's bytes from its
// first handshake message on. Whatever they are: no crash, no read beyond the input, no buffer
// beyond its bound, plaintext delivered only after the server was accepted, and after any failure
// every later call fails at once without touching the wire.
#include "FakeTlsEngine.h"

#include "tls/TlsTransport.h"

#include <vesk/Error.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "TlsTransportFuzz: %s\n", what);
    std::abort();
}

class CReplayTransport : public klv::INbdTransport {
public:
    CReplayTransport(const uint8_t* data, size_t size, int& calls) : data(data), size(size), calls(calls) {}
    void send(const void*, size_t, const void*, size_t) override { ++calls; }
    void receive(void* out, size_t length) override {
        ++calls;
        if (size - head < length) throwClosed(L"CReplayTransport", L"fuzz:1");
        std::memcpy(out, data + head, length);
        head += length;
    }
    void setDeadline(std::chrono::steady_clock::time_point) override {}
    void abort() noexcept override {}

private:
    const uint8_t* data;
    size_t size;
    size_t head = 0;
    int& calls;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t plan = data[0];
    int calls = 0;
    auto engine = std::make_unique<CFakeTlsEngine>(1 + plan % 200);
    CFakeTlsEngine* fake = engine.get();
    klv::CTlsTransport transport(std::make_unique<CReplayTransport>(data + 1, size - 1, calls), std::move(engine), L"fuzz:1");
    bool failed = false;
    try {
        transport.startTls();
        check(fake->handshakeDone && fake->acceptChecks >= 1, "TLS established without the server accepted");
    } catch (const vesk::CError&) {
        failed = true;
    }
    static unsigned char buffer[70000];
    for (int step = 0; step < 16; ++step) {
        const size_t length = 1 + (static_cast<size_t>(plan) * 977 * (step + 1)) % sizeof buffer;
        const int before = calls;
        try {
            transport.receive(buffer, length);
            check(!failed, "a receive succeeded after a failure");
        } catch (const vesk::CError&) {
            if (failed) check(calls == before, "a failed connection touched the wire again");
            failed = true;
        }
    }
    return 0;
}
