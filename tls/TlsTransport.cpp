#include "TlsTransport.h"

#include <vesk/StringFormat.h>

#include <algorithm>
#include <cstring>

namespace klv {

namespace {

// TLS record content types: change_cipher_spec, alert, handshake, application_data, heartbeat.
constexpr unsigned char firstContentType = 20;
constexpr unsigned char lastContentType = 24;
constexpr size_t recordHeaderSize = 5;

}  // namespace

bool isUntrustedCertificate(const vesk::CError& error) {
    return error.getCategory() == tlsErrorCategory && error.getProps().get(L"trust") == L"refused";
}

ITlsEngine::~ITlsEngine() = default;

CTlsTransport::CTlsTransport(std::unique_ptr<INbdTransport> below, std::unique_ptr<ITlsEngine> engine,
                             const vesk::String& server)
    : below(std::move(below)), engine(std::move(engine)), server(server) {}

CTlsTransport::~CTlsTransport() {
    if (!secured || failed) return;
    // A server that reads on after the client's last request takes a bare close as a fault.
    const std::vector<unsigned char> alert = engine->close();
    if (alert.empty()) return;
    try {
        below->send(alert.data(), alert.size(), nullptr, 0);
    } catch (const std::exception&) {
        // The connection ends here either way.
    }
}

void CTlsTransport::violation(const vesk::String& what) {
    throw vesk::CError(L"The NBD server " + server + L" broke TLS: " + what + L".", tlsErrorCategory, -1,
                       vesk::CProps().add(L"action", L"CTlsTransport").add(L"server", server));
}

void CTlsTransport::rethrowEnded(const vesk::CError& error, const wchar_t* when) {
    if (!INbdTransport::isEndedByPeer(error) || engine->hasClientCertificate()) throw error;
    throw vesk::CError(L"The NBD server " + server + L" ended the connection " + when +
                           L": the server may require a client certificate (--tls-client-cert).",
                       tlsErrorCategory, error.getCode(),
                       vesk::CProps().add(L"action", L"CTlsTransport").add(L"server", server), &error);
}

void CTlsTransport::setDeadline(std::chrono::steady_clock::time_point deadline) { below->setDeadline(deadline); }

void CTlsTransport::abort() noexcept { below->abort(); }

bool CTlsTransport::hasBytesAhead() const {
    return plainStart < plainEnd || inputStart < inputEnd || below->hasBytesAhead();
}

void CTlsTransport::sendBelow(const unsigned char* data, size_t length) { below->send(data, length, nullptr, 0); }

// One whole record from below, appended to the input; limit bounds the input as a whole.
void CTlsTransport::readRecord(size_t limit) {
    if (inputStart > 0 && inputStart == inputEnd) inputStart = inputEnd = 0;
    if (inputStart > 0 && plainStart == plainEnd) {
        std::memmove(input.data(), input.data() + inputStart, inputEnd - inputStart);
        inputEnd -= inputStart;
        inputStart = 0;
    }
    unsigned char header[recordHeaderSize];
    below->receive(header, sizeof header);
    const size_t length = (static_cast<size_t>(header[3]) << 8) | header[4];
    if (header[0] < firstContentType || header[0] > lastContentType || header[1] != 3)
        violation(vesk::CStringFormat(L"bytes that are not a TLS record (%02x %02x %02x)")
                  << header[0] << header[1] << header[2]);
    if (recordHeaderSize + length > maxRecordLength)
        violation(vesk::CStringFormat(L"a record of %u bytes") << static_cast<unsigned int>(length));
    if (inputEnd + recordHeaderSize + length > limit)
        violation(vesk::CStringFormat(L"a handshake message of more than %u bytes")
                  << static_cast<unsigned int>(limit));
    if (input.size() < inputEnd + recordHeaderSize + length)
        input.resize(std::max(inputEnd + recordHeaderSize + length, 2 * maxRecordLength));
    std::memcpy(input.data() + inputEnd, header, sizeof header);
    below->receive(input.data() + inputEnd + recordHeaderSize, length);
    inputEnd += recordHeaderSize + length;
}

void CTlsTransport::runHandshake() {
    // The first step has no input (it makes the ClientHello); a post-handshake exchange begins
    // with the message already in the input.
    bool needInput = false;
    for (;;) {
        if (needInput) readRecord(maxHandshakeInput);
        const ITlsEngine::CHandshakeStep step = engine->handshake(input.data() + inputStart, inputEnd - inputStart);
        if (step.consumed > inputEnd - inputStart) violation(L"a handshake step that used more than it was given");
        inputStart += step.consumed;
        if (!step.output.empty()) sendBelow(step.output.data(), step.output.size());
        if (step.progress == ITlsEngine::EProgress::done) return;
        // A step that took nothing and made nothing waits for more of the server's message.
        needInput = step.progress == ITlsEngine::EProgress::needsMore || inputStart == inputEnd ||
                    (step.consumed == 0 && step.output.empty());
    }
}

void CTlsTransport::ensureUsable() const {
    if (failed)
        throw vesk::CError(L"The TLS connection to " + server + L" is broken.", tlsErrorCategory, -1,
                           vesk::CProps().add(L"action", L"CTlsTransport").add(L"server", server));
}

void CTlsTransport::startTls() {
    if (begun) throw vesk::CError(L"TLS is started once on a connection.", L"", -1);
    // From here on nothing passes in the clear, whatever becomes of the handshake.
    begun = true;
    failed = true;
    // Whatever came after the acknowledgement, before the ClientHello, came in the clear: taken
    // as the server's, it would be read as if TLS had protected it.
    if (below->hasBytesAhead()) violation(L"bytes in the clear after it acknowledged STARTTLS");
    try {
        runHandshake();
    } catch (const vesk::CError& error) {
        rethrowEnded(error, L"during the TLS handshake");
    }
    engine->ensureServerAccepted();
    sizes = engine->getRecordSizes();
    if (sizes.maximumPlaintext == 0) violation(L"a session that takes no plaintext");
    output.reserve(std::min<size_t>(4 * (sizes.header + sizes.maximumPlaintext + sizes.trailer), maxGatheredPlaintext));
    secured = true;
    failed = false;
}

void CTlsTransport::send(const void* first, size_t firstLength, const void* second, size_t secondLength) {
    ensureUsable();
    if (!begun) {
        below->send(first, firstLength, second, secondLength);
        return;
    }
    // Broken until the call is done: whatever fails on the way leaves a connection of unknown state.
    failed = true;
    const unsigned char* parts[2] = {static_cast<const unsigned char*>(first),
                                     static_cast<const unsigned char*>(second)};
    size_t left[2] = {firstLength, secondLength};
    const size_t room = sizes.header + sizes.maximumPlaintext + sizes.trailer;
    int part = 0;
    while (part < 2) {
        // The records of up to maxGatheredPlaintext bytes, sealed one after the other and sent
        // as one.
        size_t gathered = 0, at = 0;
        while (part < 2 && gathered < maxGatheredPlaintext) {
            if (left[part] == 0) {
                ++part;
                continue;
            }
            if (output.size() < at + room) output.resize(at + room);
            unsigned char* record = output.data() + at;
            size_t plaintext = 0;
            while (part < 2 && plaintext < sizes.maximumPlaintext) {
                const size_t taken = std::min(left[part], sizes.maximumPlaintext - plaintext);
                if (taken > 0) std::memcpy(record + sizes.header + plaintext, parts[part], taken);
                parts[part] += taken;
                left[part] -= taken;
                plaintext += taken;
                if (left[part] == 0) ++part;
            }
            at += engine->seal(record, plaintext);
            gathered += plaintext;
        }
        if (at > 0) sendBelow(output.data(), at);
    }
    failed = false;
}

void CTlsTransport::openRecord() {
    for (;;) {
        if (inputStart == inputEnd) readRecord(maxRecordLength * 2);
        const ITlsEngine::COpenedRecord opened = engine->open(input.data() + inputStart, inputEnd - inputStart);
        const size_t held = inputEnd - inputStart;
        if (opened.consumed > held || opened.plaintextOffset > held ||
            opened.plaintextLength > held - opened.plaintextOffset)
            violation(L"a record opened beyond its bytes");
        switch (opened.kind) {
            case ITlsEngine::ERecord::needsMore: readRecord(maxRecordLength * 2); continue;
            case ITlsEngine::ERecord::closed: throwClosed(L"CTlsTransport receive", server);
            case ITlsEngine::ERecord::handshake:
                // A post-handshake message (a TLS 1.3 session ticket or key update, or a
                // renegotiation): handled, and the server checked again, before data goes on.
                inputStart += opened.consumed;
                runHandshake();
                engine->ensureServerAccepted();
                continue;
            case ITlsEngine::ERecord::data:
                heardSinceHandshake = true;
                plainStart = inputStart + opened.plaintextOffset;
                plainEnd = plainStart + opened.plaintextLength;
                afterPlain = inputStart + opened.consumed;
                if (plainStart == plainEnd) inputStart = afterPlain;
                // Records without data (Wine's answer to an alert among them) are passed over.
                if (plainStart < plainEnd) return;
                continue;
        }
    }
}

void CTlsTransport::receive(void* data, size_t length) {
    ensureUsable();
    if (!begun) {
        below->receive(data, length);
        return;
    }
    failed = true;
    auto* out = static_cast<unsigned char*>(data);
    while (length > 0) {
        if (plainStart < plainEnd) {
            const size_t taken = std::min(length, plainEnd - plainStart);
            std::memcpy(out, input.data() + plainStart, taken);
            plainStart += taken;
            out += taken;
            length -= taken;
            if (plainStart == plainEnd) inputStart = afterPlain;
            continue;
        }
        try {
            openRecord();
        } catch (const vesk::CError& error) {
            if (heardSinceHandshake) throw;
            rethrowEnded(error, L"right after the TLS handshake");
        }
    }
    failed = false;
}

}  // namespace klv
