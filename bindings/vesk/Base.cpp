/*
 * Implements the intrusive count: the first addRef only marks the object adopted, and the release
 * that takes the count from 1 deletes it.
 */
#include "Base.h"

namespace vesk {

IBase::~IBase() {}

CBase::CBase() : refCount(1), adopted(false) {}
CBase::CBase(const CBase&) : IBase(), refCount(1), adopted(false) {}
CBase::~CBase() {}

void CBase::addRef() const {
    if (!adopted.exchange(true)) return;
    refCount.fetch_add(1);
}

void CBase::release() const {
    adopted.store(true);
    if (refCount.fetch_sub(1) == 1) deleteThis();
}

void CBase::checkCastAllowed() const {}

void CBase::deleteThis() const { delete this; }

}  // namespace vesk
