#pragma once

#include "NbdServers.h"
#include "ToolTest.h"

#include <memory>

// kalvimo-mount as a real process against NBD servers the test starts; skipped without them.
class CNbdToolTest : public CToolTest {
protected:
    void SetUp() override {
        if (!CNbdServers::isAvailable()) GTEST_SKIP() << "no NBD servers (run scripts/test.sh)";
        CToolTest::SetUp();
        servers = std::make_unique<CNbdServers>();
    }
    void TearDown() override {
        servers.reset();
        CToolTest::TearDown();
    }

    std::unique_ptr<CNbdServers> servers;
};
