/*
 * Keeps the pairs in the order they were added, duplicates included, and searches from the front,
 * so get returns the first value added for a key.
 */
#include "Props.h"

namespace vesk {

CProps& CProps::add(const String& key, const String& value) {
    entries.emplace_back(key, value);
    return *this;
}

bool CProps::has(const String& key) const {
    for (const auto& entry : entries)
        if (entry.first == key) return true;
    return false;
}

String CProps::get(const String& key) const {
    for (const auto& entry : entries)
        if (entry.first == key) return entry.second;
    return String();
}

String CProps::toString() const {
    String result;
    for (const auto& entry : entries) {
        // Every pair contributes at least its "=", so an empty result reliably means the first
        // pair.
        if (!result.isEmpty()) result += L"; ";
        result += entry.first + L"=" + entry.second;
    }
    return result;
}

}  // namespace vesk
