#pragma once

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>
#include <vesk/Stream.h>

#include <cstring>
#include <vector>

// A memory stream that keeps every write in order (a write of no bytes with flush set is a
// flush), so that a test can see the order of data, map and flushes, and rebuild the stream as
// it stood after any number of writes: what a host killed at that moment leaves behind.
class CJournalStream : public vesk::CBase, public vesk::IInStream, public vesk::IOutStream, public vesk::IDiscardable {
public:
    struct CWrite {
        long long offset;
        std::vector<unsigned char> bytes;
        bool flush;
    };

    explicit CJournalStream(const std::vector<unsigned char>& initial = {}) : bytes(initial), start(initial) {}

    long long getSize() override { return static_cast<long long>(bytes.size()); }
    void seek(long long to) override { position = to; }
    void read(void* data, int length) override {
        if (position < 0 || static_cast<unsigned long long>(position) + length > bytes.size())
            throw vesk::CError(L"Read past the end of a journal stream.");
        if (length > 0) std::memcpy(data, bytes.data() + position, static_cast<size_t>(length));
        position += length;
    }
    void write(const void* data, int length, bool flush) override {
        if (failAfterWrites >= 0 && static_cast<int>(writes.size()) >= failAfterWrites && keepsWrites)
            throw vesk::CError(L"The journal stream fails as told.");
        if (writesBeforeFailing == 0) throw vesk::CError(L"The journal stream fails as told.");
        if (writesBeforeFailing > 0) --writesBeforeFailing;
        const auto* in = static_cast<const unsigned char*>(data);
        CWrite made{position, std::vector<unsigned char>(in, in + length), flush};
        apply(bytes, made);
        if (keepsWrites) writes.push_back(std::move(made));
        position += length;
    }
    // Holes read as zeros, like a sparse file's.
    void discard(long long offset, long long length) override {
        discards.push_back({offset, length});
        if (offset + length <= getSize()) std::memset(bytes.data() + offset, 0, static_cast<size_t>(length));
    }
    void close() override {}

    // The stream after the first count writes.
    std::vector<unsigned char> replay(size_t count) const {
        std::vector<unsigned char> result = start;
        for (size_t i = 0; i < count && i < writes.size(); ++i) apply(result, writes[i]);
        return result;
    }

    std::vector<CWrite> writes;
    std::vector<std::pair<long long, long long>> discards;
    std::vector<unsigned char> bytes;
    int failAfterWrites = -1;  // the write of that index, and every later one, throws
    bool keepsWrites = true;   // false: only the bytes, for runs that need no journal
    // Journal or not: that many more writes are made, and every later one throws; -1 never.
    int writesBeforeFailing = -1;

private:
    static void apply(std::vector<unsigned char>& target, const CWrite& write) {
        const size_t end = static_cast<size_t>(write.offset) + write.bytes.size();
        if (end > target.size()) target.resize(end);
        if (!write.bytes.empty()) std::memcpy(target.data() + write.offset, write.bytes.data(), write.bytes.size());
    }

    std::vector<unsigned char> start;
    long long position = 0;
};
