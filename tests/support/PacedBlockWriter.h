#pragma once

#include "DiskDevice.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

// Writes a disk's first 8 MiB in blocks of 64 KiB, one every few milliseconds, from a thread of
// its own: the writes that are under way while a server goes and comes back. Each block's
// result is kept, so that every acknowledged block can be looked for on the server afterwards.
class CPacedBlockWriter {
public:
    static constexpr unsigned int blocks = 128;
    static constexpr size_t blockSize = 64 * 1024;

    explicit CPacedBlockWriter(CDiskDevice& device) : data(pattern(blocks * blockSize, 17)), results(blocks, ~0u) {
        writer = std::thread([this, &device] {
            for (unsigned int block = 0; block < blocks; ++block) {
                results[block] = device.write(block * static_cast<unsigned long long>(blockSize), data.data() + block * blockSize,
                                              static_cast<DWORD>(blockSize));
                if (results[block] == 0) ++acknowledged;
                Sleep(5);
            }
        });
    }
    ~CPacedBlockWriter() { join(); }
    CPacedBlockWriter(const CPacedBlockWriter&) = delete;
    CPacedBlockWriter& operator=(const CPacedBlockWriter&) = delete;

    unsigned int getAcknowledged() const { return acknowledged.load(); }
    void join() {
        if (writer.joinable()) writer.join();
    }
    // Every block whose write was acknowledged holds its bytes in the server's file.
    void expectAcknowledgedIn(const std::vector<unsigned char>& file) const {
        ASSERT_GE(file.size(), blocks * blockSize);
        for (unsigned int block = 0; block < blocks; ++block) {
            if (results[block] != 0) continue;
            EXPECT_TRUE(std::equal(file.begin() + block * blockSize, file.begin() + (block + 1) * blockSize,
                                   data.begin() + block * blockSize))
                << "block " << block;
        }
    }

private:
    const std::vector<unsigned char> data;
    std::vector<DWORD> results;
    std::atomic<unsigned int> acknowledged{0};
    std::thread writer;
};
