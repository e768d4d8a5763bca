#pragma once

#include "DiskLayer.h"

#include <fstream>
#include <mutex>
#include <string>

// A file read as a layer in either build (natively and under Wine), for tests of what reads
// images: read-only, a lock around the one stream so that several threads may read at once.
class CReadFileLayer : public vesk::CBase, public klv::IDiskLayer {
public:
    // Throws when the file cannot be opened.
    explicit CReadFileLayer(const std::string& path);

    const std::string& getPath() const { return path; }

    long long getSize() override { return size; }
    bool isWritable() override { return false; }
    void read(long long offset, void* data, size_t length) override;
    void write(long long offset, const void* data, size_t length) override;

private:
    std::string path;
    std::mutex mutex;
    std::ifstream file;
    long long size = 0;
};
