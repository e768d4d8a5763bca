#pragma once

#include "KalvimoApi.h"

#include <cstddef>

namespace klv {

// One connection to an NBD server, as the protocol needs it. Every failure (the server gone, a
// reset, a time-out, end of file inside a message) throws, and the connection is then of no
// further use: its fate is unknown, so it is closed, never read again.
class KALVIMO_API INbdTransport {
public:
    virtual ~INbdTransport();
    // Sends first and then second as one message; second may be empty (null, 0). Both are sent
    // whole or the call throws.
    virtual void send(const void* first, size_t firstLength, const void* second, size_t secondLength) = 0;
    // Fills data with exactly length bytes or throws.
    virtual void receive(void* data, size_t length) = 0;
};

}  // namespace klv
