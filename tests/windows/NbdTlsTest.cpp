// Disks on NBD exports over TLS (nbds://): nbdkit and qemu-nbd on 127.0.0.1 with certificates
// that openssl makes for the run (scripts/tls-certificates.sh), a Windows program's reads and
// writes on the disk device, and kalvimo-mount's verdict on every server it must not trust.
// Servers are reached as "localhost": Wine's SSL policy matches no IP address in a certificate.
#include "DiskDevice.h"
#include "DriverTest.h"
#include "NbdMountTest.h"
#include "NbdServers.h"
#include "NbdToolTest.h"
#include "PacedBlockWriter.h"
#include "TestBytes.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"
#include "kalvimo.h"

#include <vesk/Error.h>

#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

using vesk::P;

namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;

std::string environment(const char* name) {
    char value[1024];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

std::string readWindowsText(const std::wstring& path) {
    const std::vector<unsigned char> bytes = readWindowsFile(path);
    return std::string(bytes.begin(), bytes.end());
}

void writeWindowsFile(const std::wstring& path, const std::string& text) {
    std::ofstream(path.c_str(), std::ios::binary) << text;
}

std::string tlsUri(unsigned short port) { return "nbds://localhost:" + std::to_string(port) + "/"; }

// The certificates of the run, made by the first test that asks (nbd-servers.sh certificates)
// in the state folder that every test of the run shares, and the servers' arguments for them.
class CTlsCertificates {
public:
    explicit CTlsCertificates(CNbdServers& servers) : dir(environment("KALVIMO_NBD_STATE") + "/tls-certificates") {
        const CNbdServers::CResult made = servers.run({"certificates", dir});
        EXPECT_EQ(made.code, 0) << made.output;
    }

    // A file of the certificates' folder, as Windows names it.
    std::wstring file(const std::string& name) const { return CNbdServers::windowsPathOf(dir + "/" + name); }
    std::wstring ca() const { return file("ca-cert.pem"); }

    // The arguments that make program serve over TLS alone with the server folder's certificate;
    // with verifyPeer the server takes only clients whose certificate the test CA issued. rest
    // names the export (nbdkit's plugin, qemu-nbd's image).
    std::vector<std::string> serverArguments(const std::string& program, const std::string& folder, bool verifyPeer,
                                             const std::vector<std::string>& rest) const {
        std::vector<std::string> arguments;
        if (program == "nbdkit") {
            arguments = {"--tls=require", "--tls-certificates=" + dir + "/" + folder};
            if (verifyPeer) arguments.push_back("--tls-verify-peer");
        } else {
            // qemu-nbd's server credentials require a client certificate unless told otherwise.
            arguments = {"--object",
                         "tls-creds-x509,id=tls0,dir=" + dir + "/" + folder +
                             ",endpoint=server,verify-peer=" + (verifyPeer ? "on" : "off"),
                         "--tls-creds", "tls0"};
        }
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        return arguments;
    }

private:
    std::string dir;
};

// The name under which nbd-servers.sh knows a server that CNbdServers started: the test
// process's id before the test's name.
std::string scriptNameOf(const std::string& name) { return "p" + std::to_string(GetCurrentProcessId()) + "-" + name; }

// What the server has written to its standard error so far (nbdkit -v tells each option it
// answers there), which the script keeps as NAME.log in the state folder.
std::string serverOutput(const std::string& name) {
    return readWindowsText(CNbdServers::windowsPathOf(environment("KALVIMO_NBD_STATE") + "/" + scriptNameOf(name) + ".log"));
}

// Ends the server at once, as a crash would: a polite stop waits for the next request of a
// client that stays connected.
void killServer(CNbdServers& servers, const std::string& name) {
    EXPECT_EQ(servers.run({"kill", scriptNameOf(name)}).code, 0) << name;
}

// kalvimo-mount against TLS servers.
class NbdTlsToolTest : public CNbdToolTest {
protected:
    void SetUp() override {
        CNbdToolTest::SetUp();
        if (!servers) return;
        certificates = std::make_unique<CTlsCertificates>(*servers);
    }
    void TearDown() override {
        certificates.reset();
        CNbdToolTest::TearDown();
    }

    // A sparse raw file of size bytes, named for Linux.
    std::string newRawImage(size_t size) {
        const std::string path = servers->newUnixPath("disk.raw");
        EXPECT_EQ(servers->run({"create", "raw", path, std::to_string(size)}).code, 0);
        return path;
    }

    std::unique_ptr<CTlsCertificates> certificates;
};

// How an export over TLS is served and reached: the server program, its certificate folder,
// the client certificate the server then requires (none: it requires none), and the name the
// client checks the certificate for instead of localhost.
struct CTlsExport {
    const char* name;
    const char* program;
    const char* folder;
    const char* clientCertificate;
    const char* serverName;
};

std::ostream& operator<<(std::ostream& out, const CTlsExport& served) { return out << served.name; }

// A turn at something the tests of one Wine prefix share, by a mutex of the prefix:
// - Wine keeps the key of every PFX file it imports in one and the same key container, the
//   user's default one (which the library leaves as it is): two tests with client certificates
//   at once would import into it over each other;
// - the user's root store, which one test gives the test CA and another needs without it.
class CPrefixTurn {
public:
    explicit CPrefixTurn(const wchar_t* name) : mutex(CreateMutexW(nullptr, FALSE, name)) {
        EXPECT_NE(mutex, nullptr) << GetLastError();
        if (!mutex) return;
        // A test that ended without letting go leaves the mutex abandoned, and the turn passes.
        const DWORD waited = WaitForSingleObject(mutex, 120000);
        EXPECT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << waited << " " << GetLastError();
    }
    ~CPrefixTurn() {
        if (!mutex) return;
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    CPrefixTurn(const CPrefixTurn&) = delete;
    CPrefixTurn& operator=(const CPrefixTurn&) = delete;

private:
    HANDLE mutex;
};

constexpr const wchar_t* clientKeyTurn = L"kalvimo-tls-test-client-key";
constexpr const wchar_t* rootStoreTurn = L"kalvimo-tls-test-root-store";

class NbdTlsRoundTripTest : public NbdTlsToolTest, public testing::WithParamInterface<CTlsExport> {};

const CTlsExport roundTrips[] = {
    {"nbdkit", "nbdkit", "server", "", ""},
    {"qemu_nbd", "qemu-nbd", "server", "", ""},
    {"nbdkit_client_certificate", "nbdkit", "server", "client.pfx", ""},
    {"nbdkit_legacy_client_certificate", "nbdkit", "server", "client-legacy.pfx", ""},
    {"qemu_nbd_client_certificate", "qemu-nbd", "server", "client.pfx", ""},
    {"qemu_nbd_legacy_client_certificate", "qemu-nbd", "server", "client-legacy.pfx", ""},
    // A leaf whose intermediate the server sends along, checked against the root alone.
    {"nbdkit_chain_to_the_root", "nbdkit", "chain", "", ""},
    // A certificate for another name, taken for the name it is given.
    {"qemu_nbd_server_name_given", "qemu-nbd", "other", "", "other.example"},
};

}  // namespace

TEST_P(NbdTlsRoundTripTest, WritesThroughTheDiskReadBackAndAreTheServersFile) {
    const CTlsExport& served = GetParam();
    const std::string image = newRawImage(4 * MiB);
    const bool nbdkit = std::string(served.program) == "nbdkit";
    const unsigned short port = servers->start(
        "tls", served.program,
        certificates->serverArguments(served.program, served.folder, *served.clientCertificate != 0,
                                      nbdkit ? std::vector<std::string>{"file", image}
                                             : std::vector<std::string>{"-f", "raw", image}));
    std::vector<std::wstring> arguments = {widen(tlsUri(port)), L"--tls-ca", certificates->ca(), L"--nbd-timeout", L"5000"};
    std::unique_ptr<CPrefixTurn> turn;
    if (*served.clientCertificate) {
        turn = std::make_unique<CPrefixTurn>(clientKeyTurn);
        arguments.insert(arguments.end(), {L"--tls-client-cert", certificates->file(served.clientCertificate),
                                           L"--tls-client-cert-password-file", certificates->file("client.password")});
    }
    if (*served.serverName) arguments.insert(arguments.end(), {L"--tls-server-name", widen(served.serverName)});
    auto tool = mountQuickly(arguments);
    ASSERT_NE(tool->getStdout().find("connected to the NBD export \"\" on localhost:" + std::to_string(port) + ": 4194304 bytes"),
              std::string::npos)
        << tool->getStdout() << tool->getStderr();
    const std::wstring device = devicePathOf(*tool);

    // Larger than a TLS record and smaller, one across the boundary of two megabytes.
    std::vector<unsigned char> model(4 * MiB, 0);
    const struct {
        long long offset;
        size_t length;
    } writes[] = {{0, 1 * MiB}, {2 * MiB - 512, 64 * KiB + 512}, {3 * MiB + 512, 4 * KiB}, {4 * MiB - 512, 512}};
    unsigned seed = 60;
    for (const auto& write : writes) {
        std::vector<unsigned char> bytes = pattern(write.length, ++seed);
        ASSERT_EQ(transfer(device, true, bytes, write.offset), 0u) << write.offset;
        std::copy(bytes.begin(), bytes.end(), model.begin() + write.offset);
    }
    EXPECT_EQ(readFileBytes(device, 0, model.size()), model);
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
    servers->stop("tls");
    EXPECT_EQ(readWindowsFile(CNbdServers::windowsPathOf(image)), model) << "the server's file is not what was written";
}

INSTANTIATE_TEST_SUITE_P(Servers, NbdTlsRoundTripTest, testing::ValuesIn(roundTrips),
                         [](const testing::TestParamInfo<CTlsExport>& info) { return std::string(info.param.name); });

TEST_F(NbdTlsToolTest, EveryServerNotToBeTrustedOrRefusingTlsHasItsExitCodeAndNothingIsMounted) {
    // The user's root store without the test CA, and the default key container to itself.
    const CPrefixTurn roots(rootStoreTurn), keys(clientKeyTurn);
    const auto tls = [&](const char* name, const char* folder, bool verifyPeer) {
        return servers->start(name, "nbdkit", certificates->serverArguments("nbdkit", folder, verifyPeer, {"memory", "1M"}));
    };
    const unsigned short trusted = tls("trusted", "server", false);
    const unsigned short stranger = tls("stranger", "stranger", false);
    const unsigned short other = tls("other", "other", false);
    const unsigned short expired = tls("expired", "expired", false);
    const unsigned short peerNbdkit = tls("peer", "server", true);
    const std::string image = newRawImage(1 * MiB);
    const unsigned short peerQemu =
        servers->start("peer-qemu", "qemu-nbd", certificates->serverArguments("qemu-nbd", "server", true, {"-f", "raw", image}));
    const unsigned short plain = servers->start("plain", "nbdkit", {"--tls=off", "memory", "1M"});
    const std::string wrongPassword = servers->newUnixPath("wrong.password");
    writeWindowsFile(CNbdServers::windowsPathOf(wrongPassword), "not-the-password\n");

    const auto uri = [](unsigned short port) { return widen(tlsUri(port)); };
    const auto server = [](unsigned short port) { return "the NBD server localhost:" + std::to_string(port); };
    const std::wstring ca = certificates->ca();
    const std::wstring pfx = certificates->file("client.pfx");
    const std::wstring password = certificates->file("client.password");
    const std::string notTrusted = " is not trusted: ";
    const CRefusal refusals[] = {
        {{uri(stranger), L"--tls-ca", ca}, 9,
         "The certificate of " + server(stranger) + notTrusted + "it is issued for \"localhost\" by an authority not in the CA file " +
             narrow(ca) + "."},
        // Windows' root store lacks the test CA.
        {{uri(trusted)}, 9, server(trusted) + notTrusted + "it is issued for \"localhost\" by an authority not in Windows' root store."},
        {{uri(trusted), L"--tls-ca", certificates->file("stranger-ca-cert.pem")}, 9,
         server(trusted) + notTrusted + "it is issued for \"localhost\" by an authority not in the CA file "},
        {{uri(other), L"--tls-ca", ca}, 9, server(other) + notTrusted + "it is issued for \"other.example\", not for \"localhost\"."},
        {{uri(other), L"--tls-ca", ca, L"--tls-server-name", L"else.example"}, 9,
         server(other) + notTrusted + "it is issued for \"other.example\", not for \"else.example\"."},
        {{uri(expired), L"--tls-ca", ca}, 9,
         server(expired) + notTrusted + "it is valid from 2020-01-01 00:00 UTC to 2020-01-02 00:00 UTC only"},
        {{uri(plain), L"--tls-ca", ca}, 7,
         "The NBD server localhost:" + std::to_string(plain) +
             " refused TLS: its policy forbids it; nbds:// never falls back to an unprotected connection."},
        {{L"nbd://localhost:" + std::to_wstring(trusted) + L"/"}, 7,
         "refused the export \"\": it requires TLS; connect with nbds:// instead of nbd://"},
        // nbdkit resets the connection within the handshake; qemu-nbd completes it and closes
        // at the first option inside it.
        {{uri(peerNbdkit), L"--tls-ca", ca}, 6,
         "The NBD server localhost:" + std::to_string(peerNbdkit) +
             " ended the connection during the TLS handshake: the server may require a client certificate"},
        {{uri(peerQemu), L"--tls-ca", ca}, 6,
         "The NBD server localhost:" + std::to_string(peerQemu) +
             " ended the connection right after the TLS handshake: the server may require a client certificate"},
        {{uri(peerNbdkit), L"--tls-ca", ca, L"--tls-client-cert", pfx, L"--tls-client-cert-password-file",
          CNbdServers::windowsPathOf(wrongPassword)},
         1, "Cannot use the client certificate " + narrow(pfx) + ": the password in " +
                narrow(CNbdServers::windowsPathOf(wrongPassword)) + " does not open it."},
        {{uri(peerNbdkit), L"--tls-ca", ca, L"--tls-client-cert", pfx}, 1,
         "Cannot use the client certificate " + narrow(pfx) + ": it needs a password (--tls-client-cert-password-file)."},
        {{uri(peerNbdkit), L"--tls-ca", ca, L"--tls-client-cert", ca, L"--tls-client-cert-password-file", password}, 1,
         ": it is not a PFX (PKCS #12) file."},
        {{uri(trusted), L"--tls-ca", certificates->file("missing.pem")}, 1,
         "Cannot use the CA file " + narrow(certificates->file("missing.pem")) + ": "},
        {{uri(trusted), L"--tls-ca", password}, 1, "it holds something that is not an X.509 certificate."},
        {{L"nbd://localhost:" + std::to_wstring(peerNbdkit) + L"/", L"--tls-client-cert", pfx,
          L"--tls-client-cert-password-file", password},
         1, "--tls-* options go with an nbds:// source: nbd:// never uses TLS."},
        {{uri(peerNbdkit), L"--tls-ca", ca, L"--tls-client-cert-thumbprint", L"12:34:zz"}, 1,
         "The client certificate thumbprint \"12:34:zz\" is not 40 hexadecimal digits (a SHA-1 hash)."},
        {{uri(peerNbdkit), L"--tls-ca", ca, L"--tls-client-cert-thumbprint", std::wstring(40, L'0')}, 1,
         "The user's certificate store (My) holds no certificate with the thumbprint " + std::string(40, '0') + "."},
        {{uri(peerNbdkit), L"--tls-ca", ca, L"--tls-client-cert", pfx, L"--tls-client-cert-thumbprint", std::wstring(40, L'0')},
         1, "--tls-client-cert and --tls-client-cert-thumbprint go one at a time."},
    };
    for (const CRefusal& refusal : refusals) expectRefused(refusal);
    EXPECT_EQ(disksPresent(), 0u);
}

TEST_F(NbdTlsToolTest, AClientCertificateOfTheUsersStoreIsOfferedByItsThumbprint) {
    const CPrefixTurn turn(clientKeyTurn);
    // The test's client certificate, with its key, in the user's My store, as a user keeps one.
    std::ifstream file(certificates->file("client.pfx").c_str(), std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::ifstream passwordFile(certificates->file("client.password").c_str());
    std::string password;
    std::getline(passwordFile, password);
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(bytes.size()), bytes.data()};
    HCERTSTORE imported = PFXImportCertStore(&blob, widen(password).c_str(), CRYPT_USER_KEYSET);
    ASSERT_NE(imported, nullptr) << GetLastError();
    const CERT_CONTEXT* certificate = CertEnumCertificatesInStore(imported, nullptr);
    ASSERT_NE(certificate, nullptr);
    unsigned char hash[20];
    DWORD hashLength = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, hash, &hashLength));
    std::wstring thumbprint;
    for (unsigned char byte : hash) {
        wchar_t digits[3];
        swprintf(digits, 3, L"%02X", byte);
        thumbprint += digits;
    }
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_NE(my, nullptr) << GetLastError();
    const CERT_CONTEXT* added = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(my, certificate, CERT_STORE_ADD_REPLACE_EXISTING, &added)) << GetLastError();
    // Written through for the tool's process to find it (a store may keep changes until it closes).
    CertControlStore(my, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertFreeCertificateContext(certificate);
    CertCloseStore(imported, 0);

    const unsigned short port =
        servers->start("peer", "nbdkit", certificates->serverArguments("nbdkit", "server", true, {"memory", "1M"}));
    auto tool = mountQuickly({widen(tlsUri(port)), L"--tls-ca", certificates->ca(), L"--tls-client-cert-thumbprint", thumbprint});
    ASSERT_NE(tool->getStdout().find("connected to the NBD export"), std::string::npos) << tool->getStdout() << tool->getStderr();
    EXPECT_EQ(readFileBytes(devicePathOf(*tool), 0, 4096), std::vector<unsigned char>(4096, 0));
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
    // The user's certificate stays where the user keeps it.
    CRYPT_HASH_BLOB wanted = {sizeof hash, hash};
    const CERT_CONTEXT* kept = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &wanted, nullptr);
    EXPECT_NE(kept, nullptr);
    CertFreeCertificateContext(kept);
    CertDeleteCertificateFromStore(added);
    CertCloseStore(my, 0);
}

TEST_F(NbdTlsToolTest, WithoutACaFileTheServerIsCheckedAgainstTheUsersRootStore) {
    const CPrefixTurn turn(rootStoreTurn);
    // The test CA among the user's roots, as an administrator would install a company's CA.
    std::ifstream file(certificates->ca().c_str(), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    DWORD length = 0;
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &length, nullptr, nullptr));
    std::vector<unsigned char> der(length);
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &length, nullptr, nullptr));
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    ASSERT_NE(root, nullptr) << GetLastError();
    const CERT_CONTEXT* added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), length, CERT_STORE_ADD_REPLACE_EXISTING,
                                                 &added))
        << GetLastError();
    CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr);

    const unsigned short port =
        servers->start("trusted", "nbdkit", certificates->serverArguments("nbdkit", "server", false, {"memory", "1M"}));
    const unsigned short other =
        servers->start("other", "nbdkit", certificates->serverArguments("nbdkit", "other", false, {"memory", "1M"}));
    auto tool = mountQuickly({widen(tlsUri(port))});
    EXPECT_NE(tool->getStdout().find("connected to the NBD export"), std::string::npos) << tool->getStdout() << tool->getStderr();
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
    // The root store vouches for the authority, not for the name.
    expectRefused({{widen(tlsUri(other))}, 9, "it is issued for \"other.example\", not for \"localhost\"."});

    // Taken out again, written through like the addition, before the turn passes: the authority
    // is a stranger once more.
    EXPECT_TRUE(CertDeleteCertificateFromStore(added)) << GetLastError();
    CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(root, 0);
    expectRefused({{widen(tlsUri(port))}, 9, "by an authority not in Windows' root store."});
}

TEST_F(NbdTlsToolTest, AfterARefusedStartTlsTheServerHearsOnlyTheAbort) {
    // nbdkit -v tells each option it answers; a client that went on in the clear would show as
    // an NBD_OPT_GO or NBD_OPT_EXPORT_NAME with the export's name.
    const unsigned short port = servers->start("plain", "nbdkit", {"-v", "--tls=off", "memory", "1M"});
    const CRun run = runTool({widen(tlsUri(port)) + L"secret", L"--tls-ca", certificates->ca()});
    EXPECT_EQ(run.exitCode, 7) << run.err;
    EXPECT_TRUE(waitFor([&] { return serverOutput("plain").find("NBD_OPT_ABORT") != std::string::npos; }))
        << serverOutput("plain");
    servers->stop("plain");
    const std::string output = serverOutput("plain");
    const size_t refused = output.find("replying to NBD_OPT_STARTTLS with NBD_REP_ERR_POLICY");
    ASSERT_NE(refused, std::string::npos) << output;
    // nbdkit names the abort twice, as it answers it and as it ends the connection for it.
    std::vector<std::string> options;
    for (size_t at = output.find("NBD_OPT_", output.find('\n', refused)); at != std::string::npos; at = output.find("NBD_OPT_", at + 1))
        options.push_back(output.substr(at, output.find_first_of(" :\n", at) - at));
    EXPECT_FALSE(options.empty()) << output;
    for (const std::string& option : options) EXPECT_EQ(option, "NBD_OPT_ABORT") << output;
    EXPECT_EQ(output.find("secret"), std::string::npos) << output;
    EXPECT_EQ(output.find("accepted connection", output.find("accepted connection") + 1), std::string::npos)
        << "a second connection: " << output;
}

namespace {

// Disks that the test mounts itself through the library, with its log.
class NbdTlsDiskTest : public CNbdMountTest {
protected:
    void SetUp() override {
        CNbdMountTest::SetUp();
        if (servers) certificates = std::make_unique<CTlsCertificates>(*servers);
    }
    void TearDown() override {
        controller.reset();
        disk = nullptr;
        source = nullptr;
        certificates.reset();
        CNbdMountTest::TearDown();
    }

    klv::CDiskSourceOptions trustingTheTestCa() const {
        klv::CDiskSourceOptions options;
        options.nbd.tls.caFile = certificates->ca().c_str();
        return options;
    }
    // nbdkit serving image over TLS with the certificate of folder, on port when one is given.
    unsigned short startNbdkit(const std::string& name, const std::string& folder, const std::string& image,
                               unsigned short port = 0, bool verbose = false) {
        std::vector<std::string> arguments = certificates->serverArguments("nbdkit", folder, false, {"file", image});
        if (verbose) arguments.insert(arguments.begin(), "-v");
        if (port == 0) return servers->start(name, "nbdkit", arguments);
        EXPECT_TRUE(servers->startOn(name, port, "nbdkit", arguments));
        return port;
    }
    std::wstring logLineWith(const std::wstring& part) const {
        for (const std::wstring& text : log->getTexts())
            if (text.find(part) != std::wstring::npos) return text;
        return std::wstring();
    }

    std::unique_ptr<CTlsCertificates> certificates;
};

}  // namespace

TEST_F(NbdTlsDiskTest, AServerKilledAndStartedAgainDuringWritesHasEveryAcknowledgedWrite) {
    const std::string image = newRawImage(8 * MiB);
    const unsigned short port = startNbdkit("restarted", "server", image);
    mount(tlsUri(port), trustingTheTestCa());
    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen()) << GetLastError();
    CPacedBlockWriter writer(device);
    EXPECT_TRUE(waitFor([&] { return writer.getAcknowledged() >= 16; })) << writer.getAcknowledged();
    killServer(*servers, "restarted");
    // Started again once the client has seen its connection go, so that the writes in between
    // are the ones that wait for it.
    EXPECT_TRUE(waitFor([&] { return log->count(L"Kalvimo: the connection to the NBD server") > 0; }));
    startNbdkit("restarted", "server", image, port);
    writer.join();
    EXPECT_EQ(writer.getAcknowledged(), CPacedBlockWriter::blocks);
    EXPECT_GE(log->count(L"Kalvimo: reconnected to the NBD server nbds://localhost:" + std::to_wstring(port)), 1u);
    unmount();
    servers->stop("restarted");
    writer.expectAcknowledgedIn(readWindowsFile(CNbdServers::windowsPathOf(image)));
}

TEST_F(NbdTlsDiskTest, AReconnectChecksTheServerAgainAndSendsNoRequestToOneNotTrusted) {
    const struct {
        const char* folder;
        std::wstring reason;
    } impostors[] = {
        {"other", L"is not trusted: it is issued for \"other.example\", not for \"localhost\"."},
        {"expired", L"is not trusted: it is valid from 2020-01-01 00:00 UTC to 2020-01-02 00:00 UTC only"},
    };
    for (const auto& impostor : impostors) {
        SCOPED_TRACE(impostor.folder);
        log->clear();
        const std::string image = newRawImage(1 * MiB);
        const unsigned short port = startNbdkit("trusted", "server", image);
        klv::CDiskSourceOptions options = trustingTheTestCa();
        options.nbd.timeoutMs = 1000;
        options.nbd.giveUpMs = 1500;
        mount(tlsUri(port), options);
        CDiskDevice device(devicePath());
        ASSERT_TRUE(device.isOpen()) << GetLastError();
        const auto written = pattern(4096, 3);
        ASSERT_EQ(device.write(8192, written.data(), 4096), 0u);

        // Another server with the same files on the same port, with a certificate the client
        // must not take.
        killServer(*servers, "trusted");
        startNbdkit("impostor", impostor.folder, image, port, true);
        std::vector<unsigned char> bytes(4096);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(device.read(8192, bytes.data(), 4096), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
        EXPECT_GE(millisecondsSince(start), 1500);
        const std::wstring gaveUp = logLineWith(L"Kalvimo: giving up on the NBD server nbds://localhost:" + std::to_wstring(port));
        EXPECT_NE(gaveUp.find(L"The certificate of the NBD server localhost:" + std::to_wstring(port) + L" " + impostor.reason),
                  std::wstring::npos)
            << narrow(gaveUp);
        EXPECT_EQ(device.write(8192, written.data(), 4096), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
        killServer(*servers, "impostor");
        // The client went as far as the end of the handshake each time, and no further.
        const std::string heard = serverOutput("impostor");
        EXPECT_NE(heard.find("TLS handshake completed"), std::string::npos) << heard;
        for (const char* request : {"NBD_OPT_GO", "NBD_OPT_EXPORT_NAME", "pread", "pwrite"})
            EXPECT_EQ(heard.find(request), std::string::npos) << request << " in " << heard;

        // The trusted server back: the disk works again.
        startNbdkit("trusted", "server", image, port);
        ASSERT_EQ(device.read(8192, bytes.data(), 4096), 0u);
        EXPECT_EQ(bytes, written);
        unmount();
        servers->stop("trusted");
    }
}


TEST_F(NbdTlsDiskTest, ACHostMountsAnNbdsSourceWithItsTlsOptionsAndGetsEachRefusalAsItsKindAndCode) {
    // An older host's options mean the user's root store, which must not have the test CA meanwhile.
    const CPrefixTurn roots(rootStoreTurn);
    const std::string image = newRawImage(1 * MiB);
    const unsigned short peer =
        servers->start("peer", "nbdkit", certificates->serverArguments("nbdkit", "server", true, {"file", image}));
    const unsigned short other =
        servers->start("other", "nbdkit", certificates->serverArguments("nbdkit", "other", false, {"memory", "1M"}));
    const unsigned short plain = servers->start("plain", "nbdkit", {"--tls=off", "memory", "1M"});
    const std::wstring ca = certificates->ca(), pfx = certificates->file("client-legacy.pfx"),
                       password = certificates->file("client.password"), stranger = certificates->file("stranger-ca-cert.pem");
    const auto uri = [](unsigned short port) { return widen(tlsUri(port)); };
    kalvimo_source_options withClient{};
    withClient.struct_size = sizeof withClient;
    withClient.tls_ca_file = ca.c_str();
    withClient.tls_client_cert_file = pfx.c_str();
    withClient.tls_client_cert_password_file = password.c_str();
    const auto data = pattern(64 * KiB, 29);
    {
        const CPrefixTurn turn(clientKeyTurn);
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        kalvimo_disk* mounted = nullptr;
        ASSERT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), uri(peer).c_str(), &withClient, 0, 0, &mounted), KALVIMO_OK);
        wchar_t path[128];
        ASSERT_EQ(kalvimo_disk_get_device_path(mounted, path, 128, nullptr), KALVIMO_OK);
        {
            CDiskDevice device(path);
            ASSERT_TRUE(device.isOpen()) << GetLastError();
            ASSERT_EQ(device.write(4096, data.data(), static_cast<DWORD>(data.size())), 0u);
            std::vector<unsigned char> back(data.size());
            ASSERT_EQ(device.read(4096, back.data(), static_cast<DWORD>(back.size())), 0u);
            EXPECT_EQ(back, data);
        }
        EXPECT_EQ(kalvimo_disk_unmount(mounted, 1), KALVIMO_OK);
    }
    servers->stop("peer");
    const auto file = readWindowsFile(CNbdServers::windowsPathOf(image));
    ASSERT_EQ(file.size(), 1 * MiB);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 4096));

    kalvimo_source_options trusting{};
    trusting.struct_size = sizeof trusting;
    trusting.tls_ca_file = ca.c_str();
    kalvimo_source_options wrongPassword = withClient;
    wrongPassword.tls_client_cert_password_file = ca.c_str();
    kalvimo_source_options strangerCa = trusting;
    strangerCa.tls_ca_file = stranger.c_str();
    // A host built before the TLS members: Windows' root store, which lacks the test CA.
    kalvimo_source_options older = trusting;
    older.struct_size = offsetof(kalvimo_source_options, tls_ca_file);
    const struct {
        std::wstring source;
        const kalvimo_source_options* options;
        kalvimo_status kind;
        long long code;
        const wchar_t* text;
    } refusals[] = {
        {uri(other), &trusting, KALVIMO_ERROR_LIBRARY, 0x800B010FLL, L"it is issued for \"other.example\", not for \"localhost\""},
        {uri(other), &strangerCa, KALVIMO_ERROR_LIBRARY, 0x800B0109LL, L"by an authority not in the CA file"},
        {uri(other), &older, KALVIMO_ERROR_LIBRARY, 0x800B0109LL, L"by an authority not in Windows' root store"},
        {uri(plain), &trusting, KALVIMO_ERROR_LIBRARY, 0x80000002LL, L"refused TLS: its policy forbids it"},
        {L"nbd://localhost:" + std::to_wstring(plain) + L"/", &trusting, KALVIMO_ERROR_INVALID_ARGUMENT, 87,
         L"TLS options go with an nbds:// export"},
        {uri(other), &wrongPassword, KALVIMO_ERROR_INVALID_ARGUMENT, 87, L"does not open it"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(narrow(refusal.source + L" " + refusal.text));
        kalvimo_disk* refused = nullptr;
        EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), refusal.source.c_str(), refusal.options, 0, 0, &refused),
                  refusal.kind);
        EXPECT_EQ(refused, nullptr);
        kalvimo_status kind;
        int64_t code = 0;
        kalvimo_get_last_error(&kind, &code);
        EXPECT_EQ(kind, refusal.kind);
        EXPECT_EQ(code, refusal.code);
        wchar_t text[4096];
        ASSERT_EQ(kalvimo_get_last_error_text(text, 4096, nullptr), KALVIMO_OK);
        EXPECT_NE(std::wstring(text).find(refusal.text), std::wstring::npos) << narrow(text);
    }
    EXPECT_EQ(control->getCounters().disksPresent, 0u);
}

TEST_F(NbdTlsDiskTest, AClientCertificateLeavesWhatTheUserKeptInTheDefaultKeyContainer) {
    const CPrefixTurn turn(clientKeyTurn);
    // A key of the user's own in the default container, where Wine's import puts the PFX's key
    // too: the library must not delete that container when its export goes.
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) {
        ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << GetLastError();
    }
    HCRYPTKEY userKey = 0;
    ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 0, &userKey)) << GetLastError();
    CryptDestroyKey(userKey);
    CryptReleaseContext(provider, 0);

    const unsigned short port =
        servers->start("tls", "nbdkit", certificates->serverArguments("nbdkit", "server", true, {"memory", "1M"}));
    klv::CDiskSourceOptions options = trustingTheTestCa();
    options.nbd.tls.clientCertificateFile = certificates->file("client.pfx").c_str();
    options.nbd.tls.clientCertificatePasswordFile = certificates->file("client.password").c_str();
    mount(tlsUri(port), options);
    EXPECT_EQ(readFileBytes(devicePath(), 0, 4096), std::vector<unsigned char>(4096, 0));
    unmount();

    ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0))
        << "the user's default key container is gone: " << GetLastError();
    EXPECT_TRUE(CryptGetUserKey(provider, AT_SIGNATURE, &userKey)) << "the user's key is gone: " << GetLastError();
    if (userKey) CryptDestroyKey(userKey);
    CryptReleaseContext(provider, 0);
}
