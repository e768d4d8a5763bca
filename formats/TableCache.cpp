#include "TableCache.h"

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

}  // namespace klv
