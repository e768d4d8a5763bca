#pragma once

#include "Base.h"
#include "Error.h"

#include <cstring>
#include <memory>
#include <new>

namespace vesk {

// A contiguous, growable block of T.
template <class T>
class TBuffer : public CBase {
public:
    TBuffer() : size(0) {}
    // fill: the byte value that every byte starts with, or -1 to leave the contents undefined.
    TBuffer(size_t size, int fill) : data(allocate(size)), size(size) {
        if (fill >= 0 && size > 0) std::memset(data.get(), fill, size * sizeof(T));
    }

    T* get() { return data.get(); }
    const T* get() const { return data.get(); }
    size_t getSize() const { return size; }

    // Grows the buffer to at least n elements; what it held is kept.
    void ensureAllocated(size_t n) {
        if (n <= size) return;
        std::unique_ptr<T[]> grown(allocate(n));
        if (size > 0) std::memcpy(grown.get(), data.get(), size * sizeof(T));
        data = std::move(grown);
        size = n;
    }

private:
    static T* allocate(size_t n) {
        if (n == 0) return nullptr;
        T* block = new (std::nothrow) T[n];
        if (!block) throw CError(L"Out of memory.", L"", -1);
        return block;
    }

    std::unique_ptr<T[]> data;
    size_t size;
};

}  // namespace vesk
