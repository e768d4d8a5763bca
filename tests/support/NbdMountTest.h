#pragma once

#include "DriverTest.h"
#include "NbdServers.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Disks that a test mounts itself through the library from NBD exports of real servers, with
// the library's log; skipped where the test command made no servers available.
class CNbdMountTest : public CMountTest {
protected:
    void SetUp() override {
        if (!CNbdServers::isAvailable()) GTEST_SKIP() << "no NBD servers (run scripts/test.sh)";
        CMountTest::SetUp();
        servers = std::make_unique<CNbdServers>();
    }
    void TearDown() override {
        controller.reset();
        disk = nullptr;
        source = nullptr;
        servers.reset();
        CMountTest::TearDown();
    }

    // The whole export of uri as one disk.
    void mount(const std::string& uri, const klv::CDiskSourceOptions& options = klv::CDiskSourceOptions(),
               long long sectorSize = 0) {
        source = new klv::CDiskSource(std::wstring(uri.begin(), uri.end()).c_str(), options);
        disk = source->openDisk(klv::CDiskOptions());
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        controller = std::make_unique<klv::CVirtualDiskController>(controlDevicePath(), disk->getLayer(), L'\0',
                                                                   disk->chooseSectorSize(sectorSize));
    }
    std::wstring devicePath() const { return controller->getVirtualDiskDevicePath().toStdWString(); }
    void unmount() {
        controller->ensureUnmounted(true);
        controller.reset();
        disk = nullptr;
        source = nullptr;
    }
    // A file plugin's sparse file of the given size, named for Linux (and windowsPathOf for Windows).
    std::string newRawImage(size_t size) {
        const std::string path = servers->newUnixPath("disk.raw");
        EXPECT_EQ(servers->run({"create", "raw", path, std::to_string(size)}).code, 0);
        return path;
    }

    std::unique_ptr<CNbdServers> servers;
    vesk::P<klv::CDiskSource> source;
    vesk::P<klv::CDiskSource::CDisk> disk;
    std::unique_ptr<klv::CVirtualDiskController> controller;
};
