#pragma once

#include <list>
#include <vector>

namespace vesk {

// An indexed sequence.
template <class T>
using TArray = std::vector<T>;

// A sequence that grows at either end.
template <class T>
using TList = std::list<T>;

}  // namespace vesk
