#include "BroadcastRecorder.h"

#include "bindings/SystemBroadcast.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

std::mutex mutex;
std::vector<CBroadcastRecorder::CBroadcast> recorded;

long WINAPI record(DWORD flags, LPDWORD recipients, UINT message, WPARAM wParam, LPARAM lParam) {
    CBroadcastRecorder::CBroadcast broadcast{};
    broadcast.flags = flags;
    broadcast.hasRecipients = recipients != nullptr;
    broadcast.recipients = recipients ? *recipients : 0;
    broadcast.message = message;
    broadcast.wParam = wParam;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    // The header's own size bounds the copy, capped at the record's size: a longer structure is
    // cut, and a shorter or null one leaves the rest zero.
    if (header) std::memcpy(&broadcast.volume, header, std::min<size_t>(header->dbch_size, sizeof broadcast.volume));
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back(broadcast);
    return 1;
}

}  // namespace

CBroadcastRecorder::CBroadcastRecorder() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.clear();
    }
    // The list and the installed function are process-wide, so keep one recorder alive at a time.
    klv::setBroadcastSystemMessageFunction(&record);
}

CBroadcastRecorder::~CBroadcastRecorder() { klv::setBroadcastSystemMessageFunction(nullptr); }

std::vector<CBroadcastRecorder::CBroadcast> CBroadcastRecorder::getBroadcasts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

std::vector<int> CBroadcastRecorder::getEvents() const {
    std::vector<int> events;
    for (const auto& broadcast : getBroadcasts()) events.push_back(static_cast<int>(broadcast.wParam));
    return events;
}
