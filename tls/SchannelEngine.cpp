/*
 * Runs the client side of a TLS session over memory buffers: it does no network I/O, but takes
 * received bytes and hands back bytes to send. handshake() is repeated until it reports done, and
 * ensureServerAccepted() must then pass before the server is trusted, because the handshake does
 * not judge the certificate. getRecordSizes() comes before seal(), which relies on the sizes it
 * stores. All calls share one security context, made by the first step() and deleted by the
 * destructor. When open() reports a handshake record, the bytes it left unconsumed go back through
 * handshake().
 */
#include "SchannelEngine.h"

#include "tls/CryptoHandles.h"

#include <schannel.h>

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <algorithm>

namespace klv {

namespace {

// The server's certificate is left to the library's check (ISC_REQ_MANUAL_CRED_VALIDATION);
// only the client certificate given is offered, never one Schannel would look up for itself.
constexpr DWORD contextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                               ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;

// A buffer that Schannel allocated (ISC_REQ_ALLOCATE_MEMORY), freed on every way out.
struct CContextBuffer {
    // A reference, not a copy: the guard is set up before Schannel fills in the pointer, and must
    // see the value it has at the end.
    SecBuffer& buffer;
    ~CContextBuffer() {
        if (buffer.pvBuffer) FreeContextBuffer(buffer.pvBuffer);
    }
};

// The input of ISC that a step left unused: Schannel names it in a SECBUFFER_EXTRA buffer.
size_t extraOf(const SecBuffer& buffer) { return buffer.BufferType == SECBUFFER_EXTRA ? buffer.cbBuffer : 0; }

const wchar_t* describeVersion(DWORD protocol) {
    if (protocol & (SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT)) return L"SSL";
    if (protocol & SP_PROT_TLS1_0_CLIENT) return L"TLS 1.0";
    if (protocol & SP_PROT_TLS1_1_CLIENT) return L"TLS 1.1";
    return L"an unknown version";
}

}  // namespace

// No Schannel call is made yet; the context comes with the first step. The shared credentials are
// held for the whole session, as each step uses their handle.
CSchannelEngine::CSchannelEngine(std::shared_ptr<const CTlsClientCredentials> credentials, const vesk::String& serverName,
                                 const vesk::String& server)
    : credentials(std::move(credentials)), serverName(serverName), targetName(serverName.toStdWString()), server(server) {}

CSchannelEngine::~CSchannelEngine() {
    if (hasContext) DeleteSecurityContext(&context);
}

// The status goes through unsigned long so that the error code stays positive: 0x80090308 is
// recorded as 2148074248, not as a negative number.
void CSchannelEngine::fail(SECURITY_STATUS status, const wchar_t* func, const vesk::String& what) const {
    throw vesk::CError(L"The TLS connection to the NBD server " + server + L" failed " + what + L": " +
                           vesk::getSysErrorText(status) + vesk::String(vesk::CStringFormat(L" (0x%08x).") << static_cast<unsigned int>(status)),
                       tlsErrorCategory, static_cast<long long>(static_cast<unsigned long>(status)),
                       vesk::CProps().add(L"func", func).add(L"action", L"CSchannelEngine").add(L"server", server));
}

// One call of InitializeSecurityContext, shared by handshake() and close(). It appends what must
// be sent to result.output and returns the status unjudged, since the two callers accept different
// ones.
SECURITY_STATUS CSchannelEngine::step(const unsigned char* input, size_t length, CHandshakeStep& result) {
    SecBuffer in[2] = {};
    in[0].BufferType = SECBUFFER_TOKEN;
    in[0].cbBuffer = static_cast<unsigned long>(length);
    in[0].pvBuffer = const_cast<unsigned char*>(input);
    // Room for Schannel to report unused input: it turns this buffer into SECBUFFER_EXTRA when
    // bytes are left over.
    in[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {};
    out[0].BufferType = SECBUFFER_TOKEN;
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
    const CContextBuffer freeOutput{out[0]};
    unsigned long attributes = 0;
    // The first call passes no context and no input and has Schannel fill in context; later calls
    // pass that context back as the existing one.
    const SECURITY_STATUS status =
        InitializeSecurityContextW(credentials->getHandle(), hasContext ? &context : nullptr, &targetName[0], contextFlags, 0, 0,
                                   hasContext && input ? &inDesc : nullptr, 0, hasContext ? nullptr : &context, &outDesc, &attributes,
                                   nullptr);
    // A first call that fails makes no context, so the flag stays false and neither close() nor
    // the destructor touches it. Once set it stays set, so a later failure still gets the context
    // deleted.
    if (!hasContext && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS))
        hasContext = true;
    if (out[0].pvBuffer && out[0].cbBuffer > 0) {
        const auto* bytes = static_cast<const unsigned char*>(out[0].pvBuffer);
        result.output.insert(result.output.end(), bytes, bytes + out[0].cbBuffer);
    }
    // With 500 bytes given and 120 left over, 380 are consumed. An incomplete message consumes
    // nothing: the same bytes must be given again with more after them.
    result.consumed = status == SEC_E_INCOMPLETE_MESSAGE ? 0 : length - std::min<size_t>(extraOf(in[1]), length);
    return status;
}

ITlsEngine::CHandshakeStep CSchannelEngine::handshake(const unsigned char* input, size_t length) {
    CHandshakeStep result;
    SECURITY_STATUS status = step(input, length, result);
    // Windows asks for credentials when the server wants a client certificate and none was
    // given; asked again, it goes on without one, and the server decides.
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
        // The second call gets the same input, so its result replaces the first one; adding them
        // up would count the input twice. A second request for credentials falls to the default
        // case and fails.
        CHandshakeStep again;
        status = step(input, length, again);
        result = std::move(again);
    }
    switch (status) {
    case SEC_E_OK: result.progress = EProgress::done; return result;
    case SEC_I_CONTINUE_NEEDED: result.progress = EProgress::continues; return result;
    case SEC_E_INCOMPLETE_MESSAGE: result.progress = EProgress::needsMore; return result;
    default: fail(status, L"InitializeSecurityContextW", L"in its handshake");
    }
}

// Needs a finished handshake. The version is checked first, then the certificate; either one
// throws when it does not hold.
void CSchannelEngine::ensureServerAccepted() {
    SecPkgContext_ConnectionInfo connection = {};
    SECURITY_STATUS status = QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &connection);
    if (status != SEC_E_OK) fail(status, L"QueryContextAttributesW", L"when asked for its version");
    if (!(connection.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)))
        throw vesk::CError(vesk::String(L"The NBD server ") + server + L" negotiated " + describeVersion(connection.dwProtocol) +
                               L", older than TLS 1.2, the oldest this client takes.",
                           tlsErrorCategory, static_cast<long long>(static_cast<unsigned long>(SEC_E_UNSUPPORTED_FUNCTION)),
                           vesk::CProps().add(L"action", L"CSchannelEngine").add(L"server", server));

    const CERT_CONTEXT* remote = nullptr;
    status = QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    // A success status without a certificate would give an error that reads as success, so
    // SEC_E_CERT_UNKNOWN takes its place.
    if (status != SEC_E_OK || !remote) fail(status != SEC_E_OK ? status : SEC_E_CERT_UNKNOWN, L"QueryContextAttributesW",
                                            L"as it sent no certificate");
    // The query hands over a context that the caller must free; the handle does so even when
    // ensureTrusted throws.
    const CCertificateHandle certificate(remote);
    credentials->getServerCheck().ensureTrusted(certificate.get(), serverName, server);
}

// Asked of Schannel once, then kept: seal() lays out its buffers from the same streamSizes.
ITlsEngine::CRecordSizes CSchannelEngine::getRecordSizes() {
    if (!haveSizes) {
        const SECURITY_STATUS status = QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &streamSizes);
        if (status != SEC_E_OK) fail(status, L"QueryContextAttributesW", L"when asked for its record sizes");
        haveSizes = true;
    }
    return CRecordSizes{streamSizes.cbHeader, streamSizes.cbTrailer, streamSizes.cbMaximumMessage};
}

// Encrypts in place. The plaintext must already lie cbHeader bytes into record, be no longer than
// cbMaximumMessage, and have cbTrailer bytes of room after it. With a header of 5, a plaintext of
// 100 and a trailer of 36, the parts start at 0, 5 and 105, and up to 141 bytes are returned.
size_t CSchannelEngine::seal(unsigned char* record, size_t plaintextLength) {
    SecBuffer buffers[4] = {};
    buffers[0].BufferType = SECBUFFER_STREAM_HEADER;
    buffers[0].cbBuffer = streamSizes.cbHeader;
    buffers[0].pvBuffer = record;
    buffers[1].BufferType = SECBUFFER_DATA;
    buffers[1].cbBuffer = static_cast<unsigned long>(plaintextLength);
    buffers[1].pvBuffer = record + streamSizes.cbHeader;
    buffers[2].BufferType = SECBUFFER_STREAM_TRAILER;
    buffers[2].cbBuffer = streamSizes.cbTrailer;
    buffers[2].pvBuffer = record + streamSizes.cbHeader + plaintextLength;
    buffers[3].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context, 0, &desc, 0);
    if (status != SEC_E_OK) fail(status, L"EncryptMessage", L"when sealing a record");
    // The trailer may come out shorter than its room (a block cipher's padding): the record is
    // what the three buffers hold now.
    return buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
}

// Decrypts the first record in data in place; the plaintext is returned as an offset into data, so
// it lasts only as long as that buffer is left alone.
ITlsEngine::COpenedRecord CSchannelEngine::open(unsigned char* data, size_t length) {
    SecBuffer buffers[4] = {};
    buffers[0].BufferType = SECBUFFER_DATA;
    buffers[0].cbBuffer = static_cast<unsigned long>(length);
    buffers[0].pvBuffer = data;
    // DecryptMessage needs four buffers: it rewrites them to name the header, plaintext, trailer
    // and any bytes that follow the record.
    for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context, &desc, 0, nullptr);

    COpenedRecord opened;
    size_t extra = 0;
    for (const SecBuffer& buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_EXTRA) extra = buffer.cbBuffer;
        // The input went in as SECBUFFER_DATA too, so without the status test a call that
        // decrypted nothing could pass ciphertext off as plaintext.
        if (buffer.BufferType == SECBUFFER_DATA && buffer.pvBuffer && status == SEC_E_OK) {
            opened.plaintextOffset = static_cast<size_t>(static_cast<unsigned char*>(buffer.pvBuffer) - data);
            opened.plaintextLength = buffer.cbBuffer;
        }
    }
    // With 300 bytes given and 80 of them extra, 220 are consumed and the next record starts at
    // data + 220.
    opened.consumed = length - std::min(extra, length);
    switch (status) {
    case SEC_E_OK: opened.kind = ERecord::data; break;
    case SEC_E_INCOMPLETE_MESSAGE: opened.kind = ERecord::needsMore, opened.consumed = 0; break;
    // The post-handshake message is what Schannel left over: ISC takes it from there.
    case SEC_I_RENEGOTIATE: opened.kind = ERecord::handshake; break;
    // The server has ended its side of the session with a close alert; this is an orderly end, not
    // a failure.
    case SEC_I_CONTEXT_EXPIRED: opened.kind = ERecord::closed; break;
    default: fail(status, L"DecryptMessage", L"when opening a record");
    }
    return opened;
}

// Returns the closing alert for the caller to send, or nothing when there is no session or the
// alert cannot be made; closing never throws.
std::vector<unsigned char> CSchannelEngine::close() noexcept {
    if (!hasContext) return {};
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token = {sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc tokenDesc = {SECBUFFER_VERSION, 1, &token};
    // This only marks the session for shutdown; the step below, run without input, produces the
    // alert's bytes.
    if (ApplyControlToken(&context, &tokenDesc) != SEC_E_OK) return {};
    CHandshakeStep alert;
    // step() can throw when its output vector grows, which would end the process in a noexcept
    // function, so the exception becomes a status that returns nothing.
    const SECURITY_STATUS status = [&] {
        try {
            return step(nullptr, 0, alert);
        } catch (const std::exception&) {
            return SEC_E_INTERNAL_ERROR;
        }
    }();
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return {};
    return alert.output;
}

}  // namespace klv
