#pragma once

#include "DiskLayer.h"

#include <vesk/Error.h>
#include <vesk/String.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

// What the tests of the image formats check a reader with: the images that the test command
// made (KALVIMO_FORMAT_IMAGES, null where it made none), their raw bytes, and reads of a layer
// whole and in pieces of many sizes from several threads at once.
inline const char* imagesFolder() { return std::getenv("KALVIMO_FORMAT_IMAGES"); }

inline std::vector<unsigned char> readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw vesk::CError(L"The test cannot read a file it needs.");
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::string narrow(const vesk::String& text) {
    std::string bytes;
    for (wchar_t ch : text.toStdWString()) bytes += static_cast<char>(ch);
    return bytes;
}

inline std::vector<unsigned char> readAll(klv::IDiskLayer& layer) {
    std::vector<unsigned char> bytes(static_cast<size_t>(layer.getSize()));
    layer.read(0, bytes.data(), bytes.size());
    return bytes;
}

// 4 threads of 200 reads each at random places, of up to 9000 bytes and now and then 3 MiB.
inline void expectPiecesRead(klv::IDiskLayer& layer, const std::vector<unsigned char>& model) {
    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 4; ++seed)
        threads.emplace_back([&, seed] {
            std::mt19937_64 random(seed);
            std::vector<unsigned char> bytes;
            for (int i = 0; i < 200; ++i) {
                const long long size = static_cast<long long>(model.size());
                const long long at = static_cast<long long>(random() % static_cast<unsigned long long>(size));
                const long long length = std::min<long long>(
                    size - at, static_cast<long long>(random() % (i % 16 == 0 ? 3 << 20 : 9000)) + 1);
                bytes.assign(static_cast<size_t>(length), 0xCC);
                layer.read(at, bytes.data(), bytes.size());
                if (!std::equal(bytes.begin(), bytes.end(), model.begin() + at)) ++wrong;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
