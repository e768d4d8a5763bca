#pragma once

#include "String.h"

#include <utility>
#include <vector>

namespace vesk {

// An ordered list of named texts attached to an error ("func", "action", ...).
class VESK_API CProps {
public:
    CProps& add(const String& key, const String& value);

    bool has(const String& key) const;
    String get(const String& key) const;  // empty when the key is missing
    bool isEmpty() const { return entries.empty(); }
    const std::vector<std::pair<String, String>>& getEntries() const { return entries; }

    // "key=value; key=value"
    String toString() const;

private:
    std::vector<std::pair<String, String>> entries;
};

}  // namespace vesk
