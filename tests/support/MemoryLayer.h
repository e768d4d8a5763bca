#pragma once

#include "DiskLayer.h"

#include <vesk/Error.h>

#include <mutex>
#include <utility>
#include <vector>

// A disk layer in memory for the layers' tests: a source, a base, an overlay's file. Several
// threads may call it at once. It keeps an ordered journal of what changed it (writes, trims,
// flushes), so that a test can see the order in which a layer above wrote its data, its map and
// its flushes, and rebuild the bytes as they stood after any number of those changes: what a
// host killed at that moment leaves behind. It can be told to fail a chosen call, and refuses
// every request that a layer must never make of it (a range outside it: 87; a write or trim of
// a read-only one: 19), as the library's own layers do.
class CMemoryLayer : public vesk::CBase, public klv::IDiskLayer {
public:
    enum class EMode {
        readOnly,
        writable,
        // Writable, and a write past the end makes it longer, as a file's does (an overlay's).
        growing,
    };
    enum class ECall { read, write, trim, flush };

    struct CChange {
        ECall call;  // write, trim or flush
        long long offset;
        std::vector<unsigned char> bytes;  // a write's
        long long length;                  // a write's or a trim's
        int timeoutMs;                     // a flush's
    };

    static constexpr unsigned char trimmedByte = 0;

    explicit CMemoryLayer(std::vector<unsigned char> bytes, EMode mode = EMode::writable);

    long long getSize() override;
    bool isWritable() override { return mode != EMode::readOnly; }
    void read(long long offset, void* data, size_t length) override;
    void write(long long offset, const void* data, size_t length) override;
    // The range reads as zeros afterwards, as a sparse file's hole does.
    void trim(long long offset, long long length) override;
    void flush(int timeoutMs) override;
    void interrupt() override;

    // The nth call of that kind from now on (1 for the next), and with everyLater each one after
    // it too, throws error instead of doing anything. Replaces the failure set before.
    void failCall(ECall call, int nth, bool everyLater = false,
                  const vesk::CError& error = vesk::CError(L"The memory layer fails as told.", L"sys", 1117));
    void stopFailing();
    // Each request is then done in pieces of that many bytes, with the layer's lock given up
    // between them, so that requests of several threads interleave as they do on a real file.
    // 0: a request is done whole.
    void setPieceSize(size_t bytes);
    // Without a journal only the bytes are kept (for long runs that never replay).
    void setKeepsJournal(bool keeps);

    std::vector<unsigned char> getBytes();
    std::vector<CChange> getJournal();
    size_t getJournalLength();
    void clearJournal();
    // The bytes this layer began with after the first count changes of the journal; the whole
    // journal gives getBytes().
    std::vector<unsigned char> replay(size_t count);
    std::vector<std::pair<long long, long long>> getTrims();
    std::vector<int> getFlushes();
    // The calls of that kind that reached the layer, refused and failed ones too.
    int getCalls(ECall call);
    int getInterrupts();

private:
    void countCall(ECall call, std::unique_lock<std::mutex>& lock);
    static void apply(std::vector<unsigned char>& target, const CChange& change);

    std::mutex mutex;
    std::vector<unsigned char> bytes;
    const std::vector<unsigned char> initial;
    const EMode mode;
    bool keepsJournal = true;
    std::vector<CChange> journal;
    // Every trim and flush, also when the journal is not kept.
    std::vector<std::pair<long long, long long>> trims;
    std::vector<int> flushes;
    int calls[4] = {};
    int interrupts = 0;
    size_t pieceSize = 0;

    bool failing = false;
    ECall failingCall = ECall::read;
    int failAt = 0;  // the count of failingCall's calls at which it fails
    bool failEveryLater = false;
    vesk::CError failure{L""};
};
