#pragma once

#include "DiskLayer.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace klv {

// A VHDX image file as its log leaves it: the pages that the active sequence of log entries
// still has to write (data and zeros) kept in memory over the file, which is never written, so
// that an image a host left with changes in its log reads as the host that wrote it meant. The
// size is the file's, or the size the log's last entry gave the file when that is larger (read
// as zeros beyond the file). Read-only; thread-safe, as nothing changes after construction.
class KALVIMO_API CVhdxLog : public vesk::CBase, public IDiskLayer {
public:
    using CGuid = std::array<unsigned char, 16>;
    // Beyond this a log is refused rather than read into memory whole (hosts make 1 MiB ones).
    static constexpr uint32_t maxLogLength = 32u << 20;

    // Replays the log of logLength bytes at logOffset whose entries carry logGuid, or refuses
    // the image (refuseImage) when the log cannot be replayed: damaged, too long, or the file
    // shorter than the log says it was when the entries were written.
    CVhdxLog(const vesk::P<IDiskLayer>& file, long long logOffset, uint32_t logLength, const CGuid& logGuid);

    // The entries of the active sequence replayed; 0 when none was pending.
    int getReplayedEntries() const { return replayedEntries; }

    long long getSize() override { return size; }
    bool isWritable() override { return false; }
    void read(long long offset, void* data, size_t length) override;
    void write(long long offset, const void* data, size_t length) override;
    void interrupt() override;

private:
    // One run of pages the log writes: zeros (no bytes) or one page's 4096 bytes.
    struct CRun {
        long long end;
        std::shared_ptr<const std::vector<unsigned char>> page;
        long long pageStart;  // the file offset of page's first byte
    };

    void replay(const std::vector<unsigned char>& log, const CGuid& logGuid);
    void put(long long start, long long end, const std::shared_ptr<const std::vector<unsigned char>>& page);

    vesk::P<IDiskLayer> file;
    long long fileSize = 0;
    long long size = 0;
    int replayedEntries = 0;
    // By start: what the log writes there, runs never overlapping.
    std::map<long long, CRun> runs;
};

}  // namespace klv
