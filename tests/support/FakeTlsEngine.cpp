#include "FakeTlsEngine.h"

#include <vesk/Error.h>

#include <cstring>

namespace {

size_t recordLength(const unsigned char* data, size_t length) {
    if (length < 5) return 0;
    const size_t body = (static_cast<size_t>(data[3]) << 8) | data[4];
    return length < 5 + body ? 0 : 5 + body;
}

[[noreturn]] void broken(const char* what) { throw vesk::CError(vesk::String(L"fake TLS: ") + vesk::String(what), L"tls", -1); }

}  // namespace

std::vector<unsigned char> CFakeTlsEngine::record(unsigned char type, const std::string& payload) {
    std::vector<unsigned char> bytes(5 + payload.size());
    bytes[0] = type, bytes[1] = 3, bytes[2] = 3;
    bytes[3] = static_cast<unsigned char>(payload.size() >> 8), bytes[4] = static_cast<unsigned char>(payload.size());
    if (!payload.empty()) std::memcpy(bytes.data() + 5, payload.data(), payload.size());
    return bytes;
}

std::vector<unsigned char> CFakeTlsEngine::sealed(const std::vector<unsigned char>& plaintext) {
    std::string body;
    for (unsigned char byte : plaintext) body += static_cast<char>(byte ^ key);
    body += "TRLR";
    return record(23, body);
}

bool CFakeTlsEngine::openAll(const std::vector<unsigned char>& bytes, std::vector<unsigned char>& plaintext, size_t& records) {
    records = 0;
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = recordLength(bytes.data() + at, bytes.size() - at);
        if (length == 0 || bytes[at] != 23 || length < 5 + trailerSize) return false;
        for (size_t i = at + 5; i < at + length - trailerSize; ++i) plaintext.push_back(bytes[i] ^ key);
        if (std::memcmp(bytes.data() + at + length - trailerSize, "TRLR", trailerSize) != 0) return false;
        at += length;
        ++records;
    }
    return true;
}

klv::ITlsEngine::CHandshakeStep CFakeTlsEngine::handshake(const unsigned char* input, size_t length) {
    CHandshakeStep step;
    if (!started) {
        started = true;
        step.output = handshakeRecord("client hello");
        step.progress = EProgress::continues;
        return step;
    }
    const size_t first = recordLength(input, length);
    if (first == 0) {
        step.progress = EProgress::needsMore;
        return step;
    }
    if (input[0] != 22) broken("a record that is not a handshake record during the handshake");
    const std::string message(reinterpret_cast<const char*>(input) + 5, first - 5);
    if (handshakeDone) {
        // A post-handshake message: taken, and nothing to answer.
        ++postHandshakeMessages;
        step.consumed = first;
        step.progress = EProgress::done;
        return step;
    }
    if (message.rfind("part", 0) == 0) {
        // A message in several records: it goes on while records begin with "part".
        size_t at = first;
        for (;;) {
            const size_t next = recordLength(input + at, length - at);
            if (next == 0) {
                step.progress = EProgress::needsMore;
                return step;
            }
            const bool more = next >= 9 && std::memcmp(input + at + 5, "part", 4) == 0;
            at += next;
            if (!more) break;
        }
        step.consumed = at;
        step.progress = EProgress::continues;
        return step;
    }
    step.consumed = first;
    if (message == "done") {
        handshakeDone = true;
        step.output = handshakeRecord("finished");
        step.progress = EProgress::done;
        return step;
    }
    step.progress = EProgress::continues;
    return step;
}

void CFakeTlsEngine::ensureServerAccepted() {
    ++acceptChecks;
    if (refuseServer)
        throw vesk::CError(L"The certificate of the fake server is not trusted.", klv::tlsErrorCategory, 0x800B0109LL,
                           vesk::CProps().add(L"trust", L"refused"));
}

size_t CFakeTlsEngine::seal(unsigned char* record, size_t plaintextLength) {
    if (plaintextLength > maximumPlaintext) broken("more plaintext than one record takes");
    const size_t body = plaintextLength + trailerSize;
    record[0] = 23, record[1] = 3, record[2] = 3;
    record[3] = static_cast<unsigned char>(body >> 8), record[4] = static_cast<unsigned char>(body);
    for (size_t i = 0; i < plaintextLength; ++i) record[5 + i] ^= key;
    std::memcpy(record + 5 + plaintextLength, "TRLR", trailerSize);
    return 5 + body;
}

klv::ITlsEngine::COpenedRecord CFakeTlsEngine::open(unsigned char* data, size_t length) {
    COpenedRecord opened;
    const size_t first = recordLength(data, length);
    if (first == 0) return opened;
    if (data[0] == 22) {
        opened.kind = ERecord::handshake;
        return opened;
    }
    if (data[0] == 21) {
        opened.kind = ERecord::closed;
        opened.consumed = first;
        return opened;
    }
    if (data[0] != 23 || first < 5 + trailerSize) broken("a record that does not open");
    for (size_t i = 5; i < first - trailerSize; ++i) data[i] ^= key;
    opened.kind = ERecord::data;
    opened.consumed = first;
    opened.plaintextOffset = 5;
    opened.plaintextLength = first - 5 - trailerSize;
    return opened;
}
