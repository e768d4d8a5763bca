/*
 * Checks the broadcasts that tell Windows and its programs about a drive coming or going. The
 * function under test is static, so it is called without mounting a disk. Most of the checks read
 * what a recorder captured in place of the system call, while the last test has no recorder and
 * lets the broadcast really go out.
 */
#include "BroadcastRecorder.h"
#include "LogCapture.h"

#include "VirtualDiskController.h"

#include <gtest/gtest.h>

namespace {

// Re-exports the inherited overloads so that the tests can call them directly.
class CNotifier : public klv::CVirtualDiskController {
public:
    using klv::CVirtualDiskController::broadcastVolumeNotification;
};

// The text is the event in decimal, as the log prints it: 0x8003 becomes 32771.
struct CNotificationCase {
    wchar_t letter;
    int event;
    const wchar_t* eventText;
};

}  // namespace

TEST(VolumeNotification, TwoBroadcastsCarryTheVolumeRecordFirstToAllThenToApplications) {
    const CNotificationCase cases[] = {
        {L'M', 0x8000, L"32768"}, {L'm', 0x8003, L"32771"}, {L'z', 0x8004, L"32772"}, {L'A', 0x8000, L"32768"}};
    for (const auto& c : cases) {
        // A new recorder and log for each case keep the counts below from including the previous
        // one.
        CBroadcastRecorder recorder;
        CLogCapture log;
        CNotifier::broadcastVolumeNotification(c.letter, c.event);

        const auto broadcasts = recorder.getBroadcasts();
        ASSERT_EQ(broadcasts.size(), 2u);
        EXPECT_FALSE(broadcasts[0].hasRecipients);  // no mask at all, not a mask of zero
        EXPECT_TRUE(broadcasts[1].hasRecipients);
        EXPECT_EQ(broadcasts[1].recipients, static_cast<DWORD>(BSM_APPLICATIONS));
        for (const auto& broadcast : broadcasts) {
            EXPECT_EQ(broadcast.flags, static_cast<DWORD>(BSF_POSTMESSAGE | BSF_FORCEIFHUNG));
            EXPECT_EQ(broadcast.message, static_cast<UINT>(WM_DEVICECHANGE));
            EXPECT_EQ(broadcast.wParam, static_cast<WPARAM>(c.event));
            // Four DWORDs take 16 bytes and the WORD of flags is padded to four, which makes 20.
            EXPECT_EQ(broadcast.volume.dbcv_size, 20u);
            EXPECT_EQ(broadcast.volume.dbcv_devicetype, static_cast<DWORD>(DBT_DEVTYP_VOLUME));
            EXPECT_EQ(broadcast.volume.dbcv_reserved, 0u);
            // Bit 0 is drive A, so M and m both give bit 12, or 0x1000. Without the upper-casing,
            // m would ask for a shift by 44, more than the mask holds.
            EXPECT_EQ(broadcast.volume.dbcv_unitmask, 1u << (towupper(c.letter) - L'A'));
            EXPECT_EQ(broadcast.volume.dbcv_flags, 0);
        }

        // The log keeps the letter's case as passed, unlike the mask.
        const std::wstring drive = std::wstring(1, c.letter) + L":";
        const std::vector<std::wstring> expected = {
            L"I Kalvimo: Sending volume notification " + std::wstring(c.eventText) + L" for drive " + drive +
                L" to system components...",
            L"I Kalvimo: Sending volume notification " + std::wstring(c.eventText) + L" for drive " + drive +
                L" to applications...",
            L"I Kalvimo: Done sending volume notification " + std::wstring(c.eventText) + L" for drive " + drive + L".",
        };
        EXPECT_EQ(log.getTexts(true), expected);
    }
}

TEST(VolumeNotification, OneBroadcastReturnsWhatTheCallReturned) {
    CBroadcastRecorder recorder;
    unsigned long recipients = BSM_APPLICATIONS;
    // The overload with a recipients pointer sends a single broadcast and accepts null, hence two
    // records after two calls.
    EXPECT_EQ(CNotifier::broadcastVolumeNotification(L'M', 0x8000, &recipients), 1u);
    EXPECT_EQ(CNotifier::broadcastVolumeNotification(L'M', 0x8000, nullptr), 1u);
    EXPECT_EQ(recorder.getBroadcasts().size(), 2u);
}

TEST(VolumeNotification, TheRealBroadcastReturnsNormallyAndLogsItsThreeLines) {
    CLogCapture log;
    CNotifier::broadcastVolumeNotification(L'M', 0x8004);
    EXPECT_EQ(log.getTexts().size(), 3u);
    EXPECT_EQ(log.count(L"Kalvimo: Done sending volume notification 32772 for drive M:."), 1u);
}
