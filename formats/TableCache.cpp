#include "TableCache.h"

#include <algorithm>

namespace klv {

CTableCache::CTableCache(size_t budget) : budget(budget) {}

CTableCache::CPiece CTableCache::get(uint64_t key, size_t length, const std::function<void(unsigned char*)>& load) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = byKey.find(key);
        if (found != byKey.end()) {
            entries.splice(entries.begin(), entries, found->second);
            return found->second->piece;
        }
    }
    auto bytes = std::make_shared<std::vector<unsigned char>>(length);
    load(bytes->data());
    std::lock_guard<std::mutex> lock(mutex);
    // Another thread may have loaded the same piece meanwhile: one copy is kept.
    const auto found = byKey.find(key);
    if (found != byKey.end()) return found->second->piece;
    entries.push_front({key, bytes});
    byKey[key] = entries.begin();
    heldBytes += length;
    while (heldBytes > budget && entries.size() > 1) {
        heldBytes -= entries.back().piece->size();
        byKey.erase(entries.back().key);
        entries.pop_back();
    }
    return bytes;
}

size_t CTableCache::getHeldBytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return heldBytes;
}



CTableCache::CEntry CTableCache::getTableEntry(IDiskLayer& file, long long tableOffset, uint64_t entryCount,
                                               size_t entryBytes, uint64_t pieceEntries, uint64_t index) {
    const uint64_t piece = index / pieceEntries;
    const uint64_t first = piece * pieceEntries;
    const size_t length = static_cast<size_t>(std::min(pieceEntries, entryCount - first)) * entryBytes;
    CPiece bytes = get(piece, length, [&](unsigned char* into) {
        file.read(tableOffset + static_cast<long long>(first * entryBytes), into, length);
    });
    return CEntry{std::move(bytes), static_cast<size_t>(index - first) * entryBytes};
}

}  // namespace klv
