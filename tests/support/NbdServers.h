#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// NBD servers on the Linux side of Wine, started, stopped and inspected by the test itself
// through scripts/nbd-servers.sh. The test command names the script and its state folder in
// KALVIMO_NBD_SCRIPT and KALVIMO_NBD_STATE, and stops whatever a test leaves running; this object
// stops the servers it started when it goes.
//
// Wine's "start /unix" runs the script without waiting for it, so each request waits for a
// marker file that the script writes when done.
class CNbdServers {
public:
    struct CResult {
        int code = -1;
        std::string output;
    };

    CNbdServers();
    ~CNbdServers();
    CNbdServers(const CNbdServers&) = delete;
    CNbdServers& operator=(const CNbdServers&) = delete;

    // Whether the test command made servers available; tests skip without them.
    static bool isAvailable();

    // Starts program (nbdkit or qemu-nbd) with arguments on a free port of 127.0.0.1 and
    // returns the port; the test fails when the server does not start.
    unsigned short start(const std::string& name, const std::string& program, const std::vector<std::string>& arguments);
    // The same on a given port (a server restarted where it was).
    bool startOn(const std::string& name, unsigned short port, const std::string& program,
                 const std::vector<std::string>& arguments);
    void stop(const std::string& name);

    // A request to the script: its exit code and output.
    CResult run(const std::vector<std::string>& arguments);

    // A new file name in the state folder, as the Linux side names it, and as Windows does.
    std::string newUnixPath(const std::string& stem);
    static std::wstring windowsPathOf(const std::string& unixPath);

    // A port of 127.0.0.1 that nothing listens on just now.
    static unsigned short findFreePort();

    static std::string uri(unsigned short port, const std::string& exportName = "");

private:
    std::string script;
    std::string state;
    std::string prefix;
    std::vector<std::string> started;
    int requests = 0;
};

// Skips the test when the test command made no servers available.
#define KALVIMO_REQUIRE_NBD_SERVERS()                                                   \
    do {                                                                                \
        if (!CNbdServers::isAvailable()) GTEST_SKIP() << "no NBD servers (run scripts/test.sh)"; \
    } while (0)
