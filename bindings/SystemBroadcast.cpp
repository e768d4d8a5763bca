/*
 * Sends device-change broadcasts through one atomic function pointer, so it can be swapped while
 * other threads broadcast; a call already under way finishes in the function it loaded.
 */
#include "SystemBroadcast.h"

#include <atomic>

namespace klv {

namespace {
std::atomic<BroadcastSystemMessageFunction> current{&BroadcastSystemMessageW};
}  // namespace

BroadcastSystemMessageFunction setBroadcastSystemMessageFunction(BroadcastSystemMessageFunction function) {
    return current.exchange(function ? function : &BroadcastSystemMessageW);
}

long broadcastSystemMessage(DWORD flags, LPDWORD recipients, UINT message, WPARAM wParam, LPARAM lParam) {
    return current.load()(flags, recipients, message, wParam, lParam);
}

}  // namespace klv
