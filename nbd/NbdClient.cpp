#include "NbdClient.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace klv {

using namespace nbd;

namespace {

constexpr size_t optionReplyHeaderSize = 20;
// Information replies are a few bytes; a refusal's text is at most maxStringLength. Anything
// longer is skipped in chunks up to this bound, beyond which the server is not talking NBD.
constexpr uint32_t maxOptionReplyLength = 1u << 20;
// A server answers GO with a few information replies (the export, its block sizes, perhaps a
// name or a description); one that keeps sending them is not going to end the haggling.
constexpr int maxGoReplies = 64;
constexpr size_t exportNameReplySize = 8 + 2 + 124;
// The largest export a signed 64-bit stream position can reach.
constexpr uint64_t maxExportSize = 0x7fffffffffffffffULL;
constexpr size_t greetingMagicSize = 16;
// What a peer that is not an NBD server is shown by: the bytes it sent, as many as have come.
constexpr size_t shownGreetingSize = 64;
// A listing's names are for a message: the first few are kept; a server that goes on listing
// beyond the most any server has is not going to end its list.
constexpr size_t maxListedNames = 16;
constexpr int maxListReplies = 65536;
constexpr const wchar_t* silentServerMark = L"no greeting";

// The reason for a refusal, in words; the server's own text follows it.
const wchar_t* describeRefusal(uint32_t type) {
    switch (type) {
    case repErrUnsup: return L"it does not support the request";
    case repErrPolicy: return L"its policy forbids it";
    case repErrInvalid: return L"it found the request invalid";
    case repErrPlatform: return L"it cannot serve it on its platform";
    case repErrTlsReqd: return L"it requires TLS; connect with nbds:// instead of nbd://";
    case repErrUnknown: return L"it has no export of that name";
    case repErrShutdown: return L"it is shutting down";
    case repErrBlockSizeReqd: return L"it requires block sizes that were not asked for";
    case repErrTooBig: return L"the request was too big";
    default: return L"for a reason it did not name";
    }
}

// A text from the server for a message: UTF-8, with control characters shown as "?".
vesk::String printable(const unsigned char* data, size_t length) {
    std::string text(reinterpret_cast<const char*>(data), length);
    // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
    // negative there, compare below 0x20 and turn into "?". Zero bytes are replaced too, so the
    // conversion from c_str() below does not stop early.
    for (char& ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return vesk::String(text.c_str());
}

// A peer's bytes for a message: printable ASCII as it is, the rest escaped ("\r\n", "\x00").
vesk::String shown(const unsigned char* data, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char ch = data[i];
        if (ch == '\r') text += "\\r";
        else if (ch == '\n') text += "\\n";
        else if (ch == '\t') text += "\\t";
        else if (ch == '"' || ch == '\\') text += std::string("\\") + static_cast<char>(ch);
        else if (ch >= 0x20 && ch < 0x7f) text += static_cast<char>(ch);
        else {
            static const char digits[] = "0123456789abcdef";
            text += "\\x";
            text += digits[ch >> 4];
            text += digits[ch & 15];
        }
    }
    return vesk::String(text.c_str());
}

// "10 s", "1500 ms".
vesk::String durationText(int ms) {
    return ms % 1000 == 0 ? vesk::CStringFormat(L"%d s") << ms / 1000 : vesk::CStringFormat(L"%d ms") << ms;
}

bool isTimedOut(const vesk::CError& error) {
    return error.getCategory() == L"sys" && error.getCode() == INbdTransport::timedOutError;
}

}  // namespace

CNbdClient::CNbdClient(INbdTransport& transport, const vesk::String& server, int timeoutMs, bool requireTls)
    : transport(transport), server(server), timeoutMs(timeoutMs), requireTls(requireTls) {}

void CNbdClient::beginExchange() {
    using CClock = std::chrono::steady_clock;
    transport.setDeadline(timeoutMs > 0 ? CClock::now() + std::chrono::milliseconds(timeoutMs) : CClock::time_point::max());
}

// Does not return. The flag is set before the throw because, after an unexpected message, nobody
// knows where the next one starts in the stream.
void CNbdClient::violation(const vesk::String& what) {
    broken = true;
    throw vesk::CError(L"The NBD server " + server + L" broke the protocol: " + what + L".", L"nbd", -1,
                       vesk::CProps().add(L"action", L"CNbdClient").add(L"server", server));
}

void CNbdClient::sendOption(uint32_t option, const void* data, uint32_t length) {
    unsigned char header[16];
    putUInt64(header, optionMagic);
    putUInt32(header + 8, option);
    putUInt32(header + 12, length);
    // Header and payload go to the transport in one call; an option without data passes null and
    // 0.
    transport.send(header, sizeof header, data, length);
}

// Reads the header only. The caller must take exactly reply.length bytes off the stream before it
// asks for the next reply, or payload would be read as a header.
CNbdClient::COptionReply CNbdClient::receiveOptionReply(uint32_t option) {
    unsigned char header[optionReplyHeaderSize];
    transport.receive(header, sizeof header);
    if (getUInt64(header) != optionReplyMagic) violation(L"an option reply with a wrong magic");
    if (getUInt32(header + 8) != option)
        violation(vesk::CStringFormat(L"a reply for option %u to option %u") << getUInt32(header + 8) << option);
    COptionReply reply{getUInt32(header + 12), getUInt32(header + 16)};
    // Checked before any payload is read, so the server's number cannot keep skip busy for up to 4
    // GiB.
    if (reply.length > maxOptionReplyLength)
        violation(vesk::CStringFormat(L"an option reply of %u bytes") << reply.length);
    return reply;
}

// Drops bytes to keep the stream in step without a buffer of their size: 1300 bytes go as 512, 512
// and 276.
void CNbdClient::skip(uint64_t length) {
    unsigned char chunk[512];
    while (length > 0) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(length, sizeof chunk));
        transport.receive(chunk, part);
        length -= part;
    }
}

vesk::String CNbdClient::receiveRefusalText(uint32_t length) {
    unsigned char text[maxStringLength];
    // Keeps what fits and drops the rest: with the limit of 4096, a text of 5000 bytes gives 4096
    // for the message and 904 to skip.
    const size_t kept = std::min<size_t>(length, sizeof text);
    transport.receive(text, kept);
    skip(length - kept);
    return printable(text, kept);
}

void CNbdClient::abortHaggling() noexcept {
    // The server may answer with an acknowledgement or simply close; either way the connection
    // ends here, and a failure changes nothing.
    try {
        sendOption(optAbort, nullptr, 0);
        receiveOptionReply(optAbort);
    } catch (const std::exception&) {
    }
    broken = true;
}

void CNbdClient::refuse(uint32_t type, const std::string& exportName, const vesk::String& serverText) {
    // The name meant is often among those the server serves; inside TLS, where there is TLS,
    // as every option after STARTTLS.
    const vesk::String served = type == repErrUnknown ? describeListedExports() : vesk::String();
    abortHaggling();
    vesk::String message = L"The NBD server " + server + L" refused the export \"" +
                           printable(reinterpret_cast<const unsigned char*>(exportName.data()), exportName.size()) +
                           L"\": " + describeRefusal(type);
    if (!serverText.isEmpty()) message += L" (it said: \"" + serverText + L"\")";
    message += served;
    throw vesk::CError(message + L".", L"nbd", type, vesk::CProps().add(L"action", L"CNbdClient negotiate").add(L"server", server));
}

const CNbdExport& CNbdClient::negotiate(const std::string& exportName) {
    if (negotiated || broken) throw vesk::CError(L"An NBD connection is negotiated once.", L"", -1);
    if (exportName.size() > maxStringLength) throw vesk::CError(L"The NBD export name is longer than 4096 bytes.", L"arg", 87);
    broken = true;
    beginExchange();
    unsigned char greeting[18];
    receiveGreeting(greeting);
    if (getUInt64(greeting + 8) == oldStyleMagic) violation(L"an old-style greeting, which this client does not speak");
    if (getUInt64(greeting + 8) != optionMagic) violation(L"a greeting without IHAVEOPT");
    transport.receive(greeting + 16, 2);
    // Only the bits offered are echoed: any other one makes the server drop the connection.
    handshakeFlags = getUInt16(greeting + 16) & (flagFixedNewstyle | flagNoZeroes);
    unsigned char clientFlags[4];
    putUInt32(clientFlags, handshakeFlags);
    transport.send(clientFlags, sizeof clientFlags, nullptr, 0);
    if (requireTls) startTls();

    // Without fixed newstyle a server may drop the connection on any option it does not know.
    if (!(handshakeFlags & flagFixedNewstyle) || !negotiateWithGo(exportName)) {
        // A GO that ends unsupported may have told of the export first: what it said belongs to
        // an answer the server took back, and EXPORT_NAME, which tells no block sizes, opens the
        // export on the defaults.
        exportInfo = CNbdExport();
        negotiateWithExportName(exportName);
    }

    if (!(exportInfo.flags & hasFlags)) violation(L"transmission flags without has-flags");
    if (exportInfo.size > maxExportSize)
        violation(vesk::CStringFormat(L"an export size of %I64u bytes") << exportInfo.size);
    negotiated = true;
    broken = false;
    return exportInfo;
}

bool CNbdClient::isSilentServer(const vesk::CError& error) {
    return isTimedOut(error) && error.getProps().get(L"awaited") == silentServerMark;
}

void CNbdClient::receiveGreeting(unsigned char* greeting) {
    // Byte by byte, out of the transport's buffer (no more calls of the network than one
    // receive): a peer that is not an NBD server is known by its first byte that is not
    // NBDMAGIC's, and shown by what it sent, without waiting for more.
    unsigned char magic[8];
    putUInt64(magic, initMagic);
    unsigned char sent[shownGreetingSize];
    size_t have = 0;
    try {
        for (; have < sizeof magic; ++have) {
            transport.receive(sent + have, 1);
            if (sent[have] != magic[have]) {
                ++have;
                while (have < sizeof sent && transport.hasBytesAhead()) transport.receive(sent + have++, 1);
                notNbd(sent, have);
            }
        }
    } catch (const vesk::CError& error) {
        // A greeting that began as NBD's and stalls is a slow server's, which the time-out tells.
        if (have > 0 || !isTimedOut(error)) throw;
        throw vesk::CError(L"The NBD server " + server + L" took the connection, but sent no NBD greeting within " +
                               durationText(timeoutMs) + L".",
                           L"sys", INbdTransport::timedOutError,
                           vesk::CProps()
                               .add(L"func", L"recv")
                               .add(L"action", L"CNbdClient negotiate")
                               .add(L"server", server)
                               .add(L"awaited", silentServerMark));
    }
    std::memcpy(greeting, sent, sizeof magic);
    transport.receive(greeting + sizeof magic, greetingMagicSize - sizeof magic);
}

void CNbdClient::notNbd(const unsigned char* sent, size_t length) {
    broken = true;
    throw vesk::CError(L"The server " + server + L" is not an NBD server: it sent \"" + shown(sent, length) +
                           L"\" (a greeting without NBDMAGIC).",
                       L"nbd", -1, vesk::CProps().add(L"action", L"CNbdClient negotiate").add(L"server", server));
}

vesk::String CNbdClient::describeListedExports() {
    // Within the handshake's bound, as every reply; a listing that fails or is refused leaves the
    // refusal to be told without it.
    std::vector<std::string> names;
    size_t more = 0;
    try {
        sendOption(optList, nullptr, 0);
        for (int replies = 1;; ++replies) {
            if (replies > maxListReplies) violation(vesk::CStringFormat(L"more than %d replies to LIST") << maxListReplies);
            const COptionReply reply = receiveOptionReply(optList);
            if (reply.type == repAck) {
                if (reply.length != 0) violation(L"an acknowledgement with data");
                break;
            }
            if (reply.type & repErrorBit) {
                skip(reply.length);
                return vesk::String();
            }
            if (reply.type != repServer) violation(vesk::CStringFormat(L"a reply of type %u to LIST") << reply.type);
            unsigned char field[4];
            if (reply.length < sizeof field) violation(L"an export's listing without its name's length");
            transport.receive(field, sizeof field);
            const uint32_t nameLength = getUInt32(field);
            if (nameLength > reply.length - sizeof field || nameLength > maxStringLength)
                violation(vesk::CStringFormat(L"an export name of %u bytes in a listing of %u") << nameLength << reply.length);
            if (names.size() < maxListedNames) {
                std::string name(nameLength, '\0');
                if (nameLength > 0) transport.receive(&name[0], nameLength);
                names.push_back(name);
            } else {
                skip(nameLength);
                ++more;
            }
            // The export's description, which a message has no room for.
            skip(reply.length - sizeof field - nameLength);
        }
    } catch (const vesk::CError&) {
        return vesk::String();
    }
    if (names.empty()) return L"; it lists no export";
    vesk::String text = L"; it serves ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += L", ";
        text += L"\"" + printable(reinterpret_cast<const unsigned char*>(names[i].data()), names[i].size()) + L"\"";
        if (names[i].empty()) text += L" (the default export)";
    }
    if (more > 0) text += vesk::CStringFormat(L" and %I64u more") << static_cast<unsigned long long>(more);
    return text;
}

void CNbdClient::startTls() {
    // Options, STARTTLS among them, need fixed newstyle: without it nothing may be asked, and
    // the connection ends unprotected and unused.
    if (!(handshakeFlags & flagFixedNewstyle))
        throw vesk::CError(L"The NBD server " + server + L" cannot start TLS: it does not speak fixed newstyle.", L"nbd",
                           repErrUnsup, vesk::CProps().add(L"action", L"CNbdClient negotiate").add(L"server", server));
    sendOption(optStartTls, nullptr, 0);
    const COptionReply reply = receiveOptionReply(optStartTls);
    if (reply.type == repAck) {
        if (reply.length != 0) violation(L"an acknowledgement of STARTTLS with data");
        transport.startTls();
        return;
    }
    if (!(reply.type & repErrorBit)) violation(vesk::CStringFormat(L"an option reply of type %u to STARTTLS") << reply.type);
    const vesk::String text = receiveRefusalText(reply.length);
    abortHaggling();
    vesk::String message = L"The NBD server " + server + L" refused TLS: " + describeRefusal(reply.type);
    if (!text.isEmpty()) message += L" (it said: \"" + text + L"\")";
    throw vesk::CError(message + L"; nbds:// never falls back to an unprotected connection.", L"nbd", reply.type,
                       vesk::CProps().add(L"action", L"CNbdClient negotiate").add(L"server", server));
}

// True once the server has acknowledged the export, false when it does not know GO and the
// connection can still be asked by export name. Every other outcome throws.
bool CNbdClient::negotiateWithGo(const std::string& exportName) {
    // Name length, name, one information request: the block sizes.
    unsigned char data[4 + maxStringLength + 4];
    const uint32_t nameLength = static_cast<uint32_t>(exportName.size());
    putUInt32(data, nameLength);
    std::memcpy(data + 4, exportName.data(), nameLength);
    // For a name of 4 bytes the count lies at offset 8, the kind at 10, and the option's data is
    // 12 bytes long, nameLength + 8.
    putUInt16(data + 4 + nameLength, 1);
    putUInt16(data + 6 + nameLength, infoBlockSize);
    sendOption(optGo, data, nameLength + 8);

    bool haveExport = false;
    for (int replies = 1;; ++replies) {
        // The acknowledgement must be among the first 64 replies; a 65th is not read any more.
        if (replies > maxGoReplies)
            violation(vesk::CStringFormat(L"more than %d replies to GO") << maxGoReplies);
        const COptionReply reply = receiveOptionReply(optGo);
        if (reply.type == repAck) {
            if (reply.length != 0) violation(L"an acknowledgement with data");
            // The acknowledgement itself carries nothing, so size and flags must have come in an
            // earlier information reply.
            if (!haveExport) violation(L"an acknowledgement of GO without the export's size and flags");
            return true;
        }
        if (reply.type == repInfo) {
            // The kinds asked for are short; the rest (names, descriptions) is skipped unread.
            unsigned char info[16];
            if (reply.length < 2) violation(L"an information reply without its kind");
            transport.receive(info, 2);
            const uint16_t kind = getUInt16(info);
            if (kind == infoExport || kind == infoBlockSize) {
                // Lengths include the 2 bytes of the kind: 2 + 8 + 2 for the export's size and
                // flags, 2 + 3 * 4 for the three block sizes. The exact match keeps the read below
                // inside info.
                const uint32_t expected = kind == infoExport ? 12 : 14;
                if (reply.length != expected)
                    violation(vesk::CStringFormat(L"information of kind %u in %u bytes") << kind << reply.length);
                transport.receive(info + 2, expected - 2);
                if (kind == infoExport) {
                    receiveExportInfo(info + 2, expected - 2);
                    haveExport = true;
                } else {
                    receiveBlockSizeInfo(info + 2, expected - 2);
                }
            } else {
                skip(reply.length - 2);
            }
            continue;
        }
        if (reply.type & repErrorBit) {
            // Taken off the stream even when it is not shown: after an unsupported GO the same
            // connection goes on with the next option.
            const vesk::String text = receiveRefusalText(reply.length);
            if (reply.type == repErrUnsup) return false;
            refuse(reply.type, exportName, text);
        }
        violation(vesk::CStringFormat(L"an option reply of unknown type %u") << reply.type);
    }
}

void CNbdClient::negotiateWithExportName(const std::string& exportName) {
    sendOption(optExportName, exportName.data(), static_cast<uint32_t>(exportName.size()));
    // A refusal of this option is the connection's end, without a reason.
    unsigned char reply[exportNameReplySize];
    // Uses the flags echoed to the server, not merely those it offered, because the echo decides
    // whether the padding is sent.
    const size_t length = (handshakeFlags & flagNoZeroes) ? 10 : exportNameReplySize;
    try {
        transport.receive(reply, length);
    } catch (const vesk::CError& error) {
        broken = true;
        // Carries the same code as an unknown export refused under GO, so a caller can test for
        // one number on both paths; the transport's error goes along with it.
        throw vesk::CError(L"The NBD server " + server + L" closed the connection when asked for the export \"" +
                               printable(reinterpret_cast<const unsigned char*>(exportName.data()), exportName.size()) +
                               L"\": it has no such export, or refuses it.",
                           L"nbd", repErrUnknown, vesk::CProps().add(L"action", L"CNbdClient negotiate").add(L"server", server),
                           &error);
    }
    receiveExportInfo(reply, 10);
}

// The layout is the same in GO's export information, after the kind, and in the reply to the
// export name: size in bytes 0 to 7, flags in 8 and 9.
void CNbdClient::receiveExportInfo(const unsigned char* data, uint32_t) {
    exportInfo.size = getUInt64(data);
    exportInfo.flags = getUInt16(data + 8);
}

void CNbdClient::receiveBlockSizeInfo(const unsigned char* data, uint32_t) {
    const uint32_t minimum = getUInt32(data), preferred = getUInt32(data + 4), maximum = getUInt32(data + 8);
    // Checked before the values are stored, as ensureSendable later measures alignment and length
    // by them.
    if (!CBlockSizes::isValidAdvertisement(minimum, preferred, maximum))
        violation(vesk::CStringFormat(L"block sizes %u, %u, %u") << minimum << preferred << maximum);
    exportInfo.blockSizes = CBlockSizes::fromAdvertisement(minimum, preferred, maximum);
}

// An export of an odd size that advertised no block sizes takes any length (its minimum block is
// 1 by the protocol, 512 only by the client's own caution): a request that ends at the export's
// end reaches its last, short block.
bool CNbdClient::isShortLastBlock(uint64_t offset, uint64_t length) const {
    return !exportInfo.blockSizes.advertised && length <= exportInfo.size && offset == exportInfo.size - length;
}

void CNbdClient::ensureSendable(uint16_t command, uint64_t offset, uint32_t length, bool fua) const {
    const CBlockSizes& sizes = exportInfo.blockSizes;
    const wchar_t* problem = nullptr;
    if (!negotiated) problem = L"the connection is not negotiated";
    else if (broken) problem = L"the connection is broken";
    else if ((command == cmdRead || command == cmdWrite || command == cmdTrim) && length == 0) problem = L"zero length";
    else if (!sizes.isAligned(offset) || (!sizes.isAligned(length) && !isShortLastBlock(offset, length)))
        problem = L"not aligned to the minimum block size";
    else if ((command == cmdRead || command == cmdWrite) && length > sizes.maximum) problem = L"above the maximum block size";
    else if (offset > exportInfo.size || length > exportInfo.size - offset) problem = L"beyond the end of the export";
    else if (command == cmdWrite && exportInfo.isReadOnly()) problem = L"a write to a read-only export";
    else if (command == cmdFlush && !exportInfo.canFlush()) problem = L"a flush the export does not take";
    else if (command == cmdTrim && !exportInfo.canTrim()) problem = L"a trim the export does not take";
    else if (fua && !exportInfo.canFua()) problem = L"forced unit access the export does not take";
    if (problem)
        throw vesk::CError(vesk::String(L"An NBD request was not sent: ") + problem + L".", L"", -1,
                           vesk::CProps()
                               .add(L"action", L"CNbdClient")
                               .add(L"command", vesk::CStringFormat(L"%u") << command)
                               .add(L"offset", vesk::CStringFormat(L"%I64u") << offset)
                               .add(L"length", vesk::CStringFormat(L"%u") << length));
}

uint32_t CNbdClient::transact(uint16_t commandFlags, uint16_t command, uint64_t offset, uint32_t length,
                              const void* writeData, void* readData) {
    const uint64_t cookie = nextCookie++;
    unsigned char header[requestHeaderSize];
    encodeRequest(header, commandFlags, command, cookie, offset, length);
    broken = true;
    beginExchange();
    transport.send(header, sizeof header, writeData, writeData ? length : 0);
    unsigned char reply[simpleReplySize];
    transport.receive(reply, sizeof reply);
    const uint32_t magic = getUInt32(reply);
    if (magic == structuredReplyMagic) violation(L"a structured reply, which was never asked for");
    if (magic != simpleReplyMagic) violation(L"a reply with a wrong magic");
    const uint64_t replyCookie = getUInt64(reply + 8);
    // One request is in flight: any other cookie answers something never sent, or a request of
    // a connection that timed out.
    if (replyCookie != cookie)
        violation(vesk::CStringFormat(L"a reply for cookie %I64u while %I64u was awaited") << replyCookie << cookie);
    const uint32_t error = getUInt32(reply + 4);
    // An error reply carries no data.
    if (error == 0 && readData) transport.receive(readData, length);
    broken = false;
    return error;
}

uint32_t CNbdClient::read(uint64_t offset, void* data, uint32_t length) {
    ensureSendable(cmdRead, offset, length, false);
    return transact(0, cmdRead, offset, length, nullptr, data);
}

uint32_t CNbdClient::write(uint64_t offset, const void* data, uint32_t length, bool fua) {
    ensureSendable(cmdWrite, offset, length, fua);
    return transact(fua ? cmdFlagFua : 0, cmdWrite, offset, length, data, nullptr);
}

uint32_t CNbdClient::trim(uint64_t offset, uint32_t length) {
    ensureSendable(cmdTrim, offset, length, false);
    return transact(0, cmdTrim, offset, length, nullptr, nullptr);
}

uint32_t CNbdClient::flush() {
    // A flush covers the whole export, so offset and length are zero; the zero-length check leaves
    // this command out.
    ensureSendable(cmdFlush, 0, 0, false);
    return transact(0, cmdFlush, 0, 0, nullptr, nullptr);
}

void CNbdClient::disconnect() {
    if (!negotiated || broken) return;
    unsigned char header[requestHeaderSize];
    encodeRequest(header, 0, cmdDisc, nextCookie++, 0, 0);
    broken = true;
    // A server that reads nothing more must not hold the leaving either.
    beginExchange();
    transport.send(header, sizeof header, nullptr, 0);
}

}  // namespace klv
