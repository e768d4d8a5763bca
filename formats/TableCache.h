#pragma once

#include "DiskLayer.h"
#include "KalvimoApi.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace klv {

// The tables of a format image (block allocation tables, L2 tables, grain tables) read in pieces
// when first needed and kept within a fixed budget, the least recently used going first, so that
// a 64 TiB sparse image costs no more memory than a small one. Several threads may use it at
// once; a piece is loaded without the lock held, so a slow read holds up no other.
class KALVIMO_API CTableCache {
public:
    using CPiece = std::shared_ptr<const std::vector<unsigned char>>;
    static constexpr size_t defaultBudget = 32u << 20;

    explicit CTableCache(size_t budget = defaultBudget);
    CTableCache(const CTableCache&) = delete;
    CTableCache& operator=(const CTableCache&) = delete;

    // The piece of length bytes known by key (the format's own numbering: a table's offset in
    // the file will do), filled by load when the cache does not hold it. What a caller holds
    // stays valid after the cache let it go. A load that throws leaves nothing behind.
    CPiece get(uint64_t key, size_t length, const std::function<void(unsigned char* bytes)>& load);
    // An entry of a table of entryCount entries of entryBytes each at tableOffset in file, read
    // in pieces of pieceEntries entries, each known by its number: the entry's bytes, at the
    // returned piece's data() + at, for the caller to take in its format's byte order.
    struct CEntry {
        CPiece piece;
        size_t at;
    };
    CEntry getTableEntry(IDiskLayer& file, long long tableOffset, uint64_t entryCount, size_t entryBytes,
                         uint64_t pieceEntries, uint64_t index);
    size_t getHeldBytes() const;
    size_t getBudget() const { return budget; }

private:
    struct CHeld {
        uint64_t key;
        CPiece piece;
    };

    const size_t budget;
    mutable std::mutex mutex;
    // Most recently used first.
    std::list<CHeld> entries;
    std::unordered_map<uint64_t, std::list<CHeld>::iterator> byKey;
    size_t heldBytes = 0;
};

}  // namespace klv
