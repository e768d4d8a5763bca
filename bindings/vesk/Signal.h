#pragma once

#include "Base.h"

#include <condition_variable>
#include <mutex>

namespace vesk {

// A manual-reset event: once set, every wait returns true until it is reset.
class VESK_API CSignal : public CBase {
public:
    CSignal();
    ~CSignal() override;

    void set();
    void reset();
    bool isSet() const;

    // True once the signal is set, false when timeoutMs passed first; a negative limit waits
    // without end.
    bool wait(int timeoutMs);

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool state;
};

}  // namespace vesk
