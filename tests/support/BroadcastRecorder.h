#pragma once

#include <windows.h>
#include <dbt.h>

#include <vector>

// Takes the place of BroadcastSystemMessageW while it exists and keeps what each broadcast
// passed, the volume record included, since Wine never delivers posted ones.
class CBroadcastRecorder {
public:
    struct CBroadcast {
        DWORD flags;
        bool hasRecipients;
        DWORD recipients;
        UINT message;
        WPARAM wParam;
        DEV_BROADCAST_VOLUME volume;
    };

    CBroadcastRecorder();
    ~CBroadcastRecorder();
    CBroadcastRecorder(const CBroadcastRecorder&) = delete;
    CBroadcastRecorder& operator=(const CBroadcastRecorder&) = delete;

    std::vector<CBroadcast> getBroadcasts() const;
    // The events (wParam) of the broadcasts, in order.
    std::vector<int> getEvents() const;
};
