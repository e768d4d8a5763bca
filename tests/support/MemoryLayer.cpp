#include "MemoryLayer.h"

#include "layers/LayerRequest.h"

#include <algorithm>
#include <cstring>
#include <thread>

CMemoryLayer::CMemoryLayer(std::vector<unsigned char> bytes, EMode mode)
    : bytes(bytes), initial(std::move(bytes)), mode(mode) {}

long long CMemoryLayer::getSize() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<long long>(bytes.size());
}

void CMemoryLayer::countCall(ECall call, std::unique_lock<std::mutex>&) {
    const int count = ++calls[static_cast<int>(call)];
    if (failing && call == failingCall && (count == failAt || (failEveryLater && count > failAt))) throw failure;
}

void CMemoryLayer::read(long long offset, void* data, size_t length) {
    std::unique_lock<std::mutex> lock(mutex);
    countCall(ECall::read, lock);
    klv::ensureWithinLayer(offset, length, static_cast<long long>(bytes.size()), L"CMemoryLayer read");
    auto* out = static_cast<unsigned char*>(data);
    for (size_t done = 0; done < length;) {
        const size_t piece = pieceSize == 0 ? length - done : std::min(pieceSize, length - done);
        std::memcpy(out + done, bytes.data() + offset + done, piece);
        done += piece;
        if (pieceSize != 0 && done < length) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    }
}

void CMemoryLayer::write(long long offset, const void* data, size_t length) {
    std::unique_lock<std::mutex> lock(mutex);
    countCall(ECall::write, lock);
    klv::ensureLayerWritable(mode != EMode::readOnly, L"CMemoryLayer write");
    if (mode == EMode::growing && offset >= 0 && static_cast<unsigned long long>(offset) + length > bytes.size())
        bytes.resize(static_cast<size_t>(offset) + length);
    klv::ensureWithinLayer(offset, length, static_cast<long long>(bytes.size()), L"CMemoryLayer write");
    const auto* in = static_cast<const unsigned char*>(data);
    for (size_t done = 0; done < length;) {
        const size_t piece = pieceSize == 0 ? length - done : std::min(pieceSize, length - done);
        std::memcpy(bytes.data() + offset + done, in + done, piece);
        done += piece;
        if (pieceSize != 0 && done < length) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    }
    if (keepsJournal)
        journal.push_back(
            {ECall::write, offset, std::vector<unsigned char>(in, in + length), static_cast<long long>(length), 0});
}

void CMemoryLayer::trim(long long offset, long long length) {
    std::unique_lock<std::mutex> lock(mutex);
    trims.emplace_back(offset, length);
    countCall(ECall::trim, lock);
    klv::ensureLayerWritable(mode != EMode::readOnly, L"CMemoryLayer trim");
    if (length < 0) length = -1;  // refused below as a range that does not lie within
    klv::ensureWithinLayer(offset, static_cast<unsigned long long>(length), static_cast<long long>(bytes.size()),
                           L"CMemoryLayer trim");
    CChange change{ECall::trim, offset, {}, length, 0};
    apply(bytes, change);
    if (keepsJournal) journal.push_back(std::move(change));
}

void CMemoryLayer::flush(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    flushes.push_back(timeoutMs);
    countCall(ECall::flush, lock);
    if (keepsJournal) journal.push_back({ECall::flush, 0, {}, 0, timeoutMs});
}

void CMemoryLayer::interrupt() {
    std::lock_guard<std::mutex> lock(mutex);
    ++interrupts;
}

void CMemoryLayer::failCall(ECall call, int nth, bool everyLater, const vesk::CError& error) {
    std::lock_guard<std::mutex> lock(mutex);
    failing = true;
    failingCall = call;
    failAt = calls[static_cast<int>(call)] + nth;
    failEveryLater = everyLater;
    failure = error;
}

void CMemoryLayer::stopFailing() {
    std::lock_guard<std::mutex> lock(mutex);
    failing = false;
}

void CMemoryLayer::setPieceSize(size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    pieceSize = size;
}

void CMemoryLayer::setKeepsJournal(bool keeps) {
    std::lock_guard<std::mutex> lock(mutex);
    keepsJournal = keeps;
}

std::vector<unsigned char> CMemoryLayer::getBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

std::vector<CMemoryLayer::CChange> CMemoryLayer::getJournal() {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
}

size_t CMemoryLayer::getJournalLength() {
    std::lock_guard<std::mutex> lock(mutex);
    return journal.size();
}

void CMemoryLayer::clearJournal() {
    std::lock_guard<std::mutex> lock(mutex);
    journal.clear();
}

std::vector<unsigned char> CMemoryLayer::replay(size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<unsigned char> result = initial;
    for (size_t i = 0; i < count && i < journal.size(); ++i) apply(result, journal[i]);
    return result;
}

std::vector<std::pair<long long, long long>> CMemoryLayer::getTrims() {
    std::lock_guard<std::mutex> lock(mutex);
    return trims;
}

std::vector<int> CMemoryLayer::getFlushes() {
    std::lock_guard<std::mutex> lock(mutex);
    return flushes;
}

int CMemoryLayer::getCalls(ECall call) {
    std::lock_guard<std::mutex> lock(mutex);
    return calls[static_cast<int>(call)];
}

int CMemoryLayer::getInterrupts() {
    std::lock_guard<std::mutex> lock(mutex);
    return interrupts;
}

void CMemoryLayer::apply(std::vector<unsigned char>& target, const CChange& change) {
    const size_t end = static_cast<size_t>(change.offset + change.length);
    if (change.call == ECall::write) {
        if (end > target.size()) target.resize(end);
        if (!change.bytes.empty()) std::memcpy(target.data() + change.offset, change.bytes.data(), change.bytes.size());
    } else if (change.call == ECall::trim) {
        std::fill(target.begin() + change.offset, target.begin() + static_cast<long long>(std::min(end, target.size())),
                  trimmedByte);
    }
}
