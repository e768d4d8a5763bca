#pragma once

#include "Mutex.h"

#include <random>

namespace vesk {

// Mersenne Twister (MT19937). Not thread-safe: the process-wide generator is drawn from under
// getGlobalInstanceMutex().
class VESK_API CMTRand {
public:
    explicit CMTRand(unsigned int seed);

    static CMTRand& getGlobal();
    static CMutex& getGlobalInstanceMutex();

    unsigned int rand32();
    // 0 to 2^31 - 1.
    int rand31();

private:
    std::mt19937 engine;
};

}  // namespace vesk
