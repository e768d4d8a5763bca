/*
 * Draws random numbers from a seeded engine; getGlobal takes no lock, so threads sharing that
 * instance must hold getGlobalInstanceMutex while drawing.
 */
#include "MTRand.h"

#include "Time.h"

namespace vesk {

CMTRand::CMTRand(unsigned int seed) : engine(seed) {}

CMTRand& CMTRand::getGlobal() {
    static CMTRand global([] {
        std::random_device device;
        unsigned long long now = static_cast<unsigned long long>(CTime::now().getMicros());
        return static_cast<unsigned int>(device() ^ now ^ (now >> 32));
    }());
    return global;
}

CMutex& CMTRand::getGlobalInstanceMutex() {
    static CMutex mutex;
    return mutex;
}

unsigned int CMTRand::rand32() { return static_cast<unsigned int>(engine()); }

// The shift keeps the result non-negative: a draw of 0xFFFFFFFF gives 0x7FFFFFFF.
int CMTRand::rand31() { return static_cast<int>(engine() >> 1); }

}  // namespace vesk
