#include <winsock2.h>
#include <ws2tcpip.h>

#include "NbdServers.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

constexpr int requestTimeoutMs = 60000;

std::string environment(const char* name) {
    char value[1024];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

bool CNbdServers::isAvailable() {
    return !environment("KALVIMO_NBD_SCRIPT").empty() && !environment("KALVIMO_NBD_STATE").empty();
}

CNbdServers::CNbdServers()
    : script(environment("KALVIMO_NBD_SCRIPT")),
      state(environment("KALVIMO_NBD_STATE")),
      prefix("p" + std::to_string(GetCurrentProcessId()) + "-") {}

CNbdServers::~CNbdServers() {
    for (const std::string& name : started) run({"stop", name});
}

std::wstring CNbdServers::windowsPathOf(const std::string& unixPath) {
    std::wstring path = L"Z:" + widen(unixPath);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

std::string CNbdServers::newUnixPath(const std::string& stem) {
    return state + "/" + prefix + std::to_string(++requests) + "-" + stem;
}

CNbdServers::CResult CNbdServers::run(const std::vector<std::string>& arguments) {
    const std::string marker = newUnixPath("done");
    std::wstring command = L"start.exe /unix /bin/bash " + widen(script) + L" run " + widen(state) + L" " + widen(marker);
    for (const std::string& argument : arguments) command += L" " + widen(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    CResult result;
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
        ADD_FAILURE() << "start.exe could not be run: " << GetLastError();
        return result;
    }
    WaitForSingleObject(process.hProcess, requestTimeoutMs);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const std::wstring markerPath = windowsPathOf(marker);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(requestTimeoutMs);
    while (GetFileAttributesW(markerPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "nbd-servers.sh did not finish " << arguments.front();
            return result;
        }
        Sleep(20);
    }
    std::ifstream file(markerPath.c_str());
    std::string first;
    std::getline(file, first);
    result.code = std::atoi(first.c_str());
    std::ostringstream rest;
    rest << file.rdbuf();
    result.output = rest.str();
    file.close();
    DeleteFileW(markerPath.c_str());
    return result;
}

unsigned short CNbdServers::findFreePort() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    unsigned short port = 0;
    int length = sizeof address;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    closesocket(probe);
    WSACleanup();
    return port;
}

bool CNbdServers::startOn(const std::string& name, unsigned short port, const std::string& program,
                          const std::vector<std::string>& arguments) {
    std::vector<std::string> request = {"start", prefix + name, std::to_string(port), program};
    request.insert(request.end(), arguments.begin(), arguments.end());
    const CResult result = run(request);
    if (std::find(started.begin(), started.end(), prefix + name) == started.end()) started.push_back(prefix + name);
    if (result.code != 0) ADD_FAILURE() << program << " did not start: " << result.output;
    return result.code == 0;
}

unsigned short CNbdServers::start(const std::string& name, const std::string& program,
                                  const std::vector<std::string>& arguments) {
    // A port found free may be taken by another test before the server binds it: then another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const unsigned short port = findFreePort();
        std::vector<std::string> request = {"start", prefix + name, std::to_string(port), program};
        request.insert(request.end(), arguments.begin(), arguments.end());
        const CResult result = run(request);
        if (std::find(started.begin(), started.end(), prefix + name) == started.end()) started.push_back(prefix + name);
        if (result.code == 0) return port;
        if (attempt == 2) ADD_FAILURE() << program << " did not start: " << result.output;
    }
    return 0;
}

void CNbdServers::stop(const std::string& name) { run({"stop", prefix + name}); }

std::string CNbdServers::uri(unsigned short port, const std::string& exportName) {
    return "nbd://127.0.0.1:" + std::to_string(port) + "/" + exportName;
}
