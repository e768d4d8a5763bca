#pragma once

#include "VeskApi.h"

#include <atomic>
#include <cstddef>
#include <utility>

namespace vesk {

// Every framework object is reference counted through this interface.
class VESK_API IBase {
public:
    virtual ~IBase();
    virtual void addRef() const = 0;
    virtual void release() const = 0;
    virtual void checkCastAllowed() const = 0;
};

// Intrusive, thread-safe reference count. A new object carries one reference; the first P that
// takes the object adopts it instead of adding another, so "P<X> p(new X)" holds exactly one.
// An object that is never given to a P (a local, a member) is destroyed as usual.
class VESK_API CBase : public virtual IBase {
public:
    void addRef() const override;
    void release() const override;
    void checkCastAllowed() const override;
    virtual void deleteThis() const;

    long getRefCount() const { return refCount.load(); }

protected:
    CBase();
    // A copy is a new object with a reference count of its own.
    CBase(const CBase&);
    CBase& operator=(const CBase&) { return *this; }
    ~CBase() override;

private:
    mutable std::atomic<long> refCount;
    mutable std::atomic<bool> adopted;
};

// Marks classes whose objects are only ever made with new and held through P.
template <class TBase>
class TRequireNewAlloc : public TBase {
public:
    using TBase::TBase;

protected:
    ~TRequireNewAlloc() override {}
};

// The smart pointer of the framework.
template <class T>
class P {
public:
    P() : ptr(nullptr) {}
    P(std::nullptr_t) : ptr(nullptr) {}
    P(T* object) : ptr(object) {
        if (ptr) ptr->addRef();
    }
    P(const P& other) : ptr(other.ptr) {
        if (ptr) ptr->addRef();
    }
    P(P&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
    template <class U>
    P(const P<U>& other) : ptr(other.get()) {
        if (ptr) ptr->addRef();
    }
    ~P() {
        if (ptr) ptr->release();
    }

    P& operator=(const P& other) {
        P(other).swap(*this);
        return *this;
    }
    P& operator=(P&& other) noexcept {
        P(std::move(other)).swap(*this);
        return *this;
    }
    P& operator=(T* object) {
        P(object).swap(*this);
        return *this;
    }
    P& operator=(std::nullptr_t) {
        P().swap(*this);
        return *this;
    }

    void swap(P& other) noexcept { std::swap(ptr, other.ptr); }

    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    T& operator*() const { return *ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    bool operator==(const P& other) const { return ptr == other.ptr; }
    bool operator!=(const P& other) const { return ptr != other.ptr; }
    bool operator==(std::nullptr_t) const { return ptr == nullptr; }
    bool operator!=(std::nullptr_t) const { return ptr != nullptr; }

private:
    T* ptr;
};

}  // namespace vesk
