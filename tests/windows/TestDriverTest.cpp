// The test driver's side of the control interface, spoken to directly: the library's tests
// rely on it answering as the virtual disk driver does.
#include "DiskDevice.h"
#include "DriverTest.h"
#include "TestBytes.h"

#include "VirtualDiskController.h"
#include "bindings/ImDiskControl.h"

#include <vesk/MemoryStream.h>
#include <vesk/WindowsFileHandle.h>

#include <cstring>

namespace imdisk = klv::imdisk;

namespace {

class TestDriverTest : public CMountTest {
protected:
    // 0 or the request's Win32 error.
    static DWORD request(HANDLE device, DWORD code, const void* input, DWORD inputLength, void* output,
                         DWORD outputLength, DWORD* returned = nullptr) {
        // DeviceIoControl needs somewhere to put the byte count when no OVERLAPPED is given, so a
        // local takes it even if the caller passes no returned.
        DWORD count = 0;
        BOOL ok =
            DeviceIoControl(device, code, const_cast<void*>(input), inputLength, output, outputLength, &count, nullptr);
        if (returned) *returned = count;
        return ok ? 0 : GetLastError();
    }

    static std::vector<unsigned char> createRecord(const std::wstring& name, unsigned int flags) {
        // The record is 48 bytes plus two for each name unit: geometry from byte 12, flags at 32,
        // the name's length in bytes at 38 and the name from 40. A name of 38 units gives length
        // 76 and a record of 48 + 76 = 124 bytes.
        std::vector<unsigned char> record(48 + 2 * name.size(), 0);
        const unsigned int geometry[] = {16, 63, 512};
        std::memcpy(&record[12], geometry, sizeof geometry);
        std::memcpy(&record[32], &flags, 4);
        const unsigned short length = static_cast<unsigned short>(2 * name.size());
        std::memcpy(&record[38], &length, 2);
        for (size_t i = 0; i < name.size(); ++i) {
            // Units are stored as 16-bit values without a terminator; the length field alone says
            // where the name ends.
            const unsigned short unit = name[i];
            std::memcpy(&record[40 + 2 * i], &unit, 2);
        }
        return record;
    }
};

}  // namespace

TEST_F(TestDriverTest, InvalidCreateRecordsAreRefusedAndCreateNothing) {
    vesk::CWindowsFileHandle device(controlDevicePath().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    OPEN_EXISTING, 0);
    const std::wstring name = L"\\Device\\NamedPipe\\kalvimo-no-such-pipe";
    // Apart from the first, the cases start from createRecord and spoil one thing, so a refusal
    // points at that rule. 0x310 is the flag value taken as good; 0x10 lacks some of its bits and
    // 0x1310 adds one.
    struct Case {
        const char* what;
        std::vector<unsigned char> record;
    } cases[] = {
        {"shorter than its fixed part", std::vector<unsigned char>(40, 0)},
        {"a name length that does not match",
         [&] {
             auto r = createRecord(name, 0x310);
             // The record is now 123 bytes, while its length field still promises a 76-byte name
             // that needs 124.
             r.pop_back();
             return r;
         }()},
        {"an odd name length",
         [&] {
             auto r = createRecord(name, 0x310);
             // The name's length of 76 fits in the low byte and the high byte is already 0, so
             // this makes the length 1. Resizing to 48 + 1 = 49 keeps the total consistent, which
             // leaves the odd length as the only thing wrong.
             r[38] = 1;
             r.resize(49);
             return r;
         }()},
        {"no name", createRecord(L"", 0x310)},
        {"flags that are not a proxy hard disk", createRecord(name, 0x10)},
        {"flags with more bits", createRecord(name, 0x1310)},
    };
    // Taken as a baseline, so that the final check sees only what these requests did.
    const unsigned int succeededBefore = control->getCounters().createsSucceeded;
    for (const auto& c : cases) {
        unsigned int number = 0;
        EXPECT_EQ(request(device.get(), imdisk::IOCTL_IMDISK_CREATE_DEVICE, c.record.data(),
                          static_cast<DWORD>(c.record.size()), &number, 4),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER))
            << c.what;
    }
    EXPECT_EQ(control->getCounters().createsSucceeded, succeededBefore);
}

TEST_F(TestDriverTest, UnknownDeviceNumbersAreNotFound) {
    vesk::CWindowsFileHandle device(controlDevicePath().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    OPEN_EXISTING, 0);
    // A number that belongs to no disk made here. Both requests are otherwise well formed, so the
    // error can only be about the number.
    unsigned int number = 12345;
    unsigned char reply[imdisk::queryReplySize];
    EXPECT_EQ(request(device.get(), imdisk::IOCTL_IMDISK_REMOVE_DEVICE, &number, 4, nullptr, 0),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(request(device.get(), imdisk::IOCTL_IMDISK_QUERY_DEVICE, &number, 4, reply, sizeof reply),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(TestDriverTest, AQueryReplyCarriesTheVolumeNameAndTheLetterWhereTheLibraryReadsThem) {
    vesk::P<vesk::CMemoryStream> disk(new vesk::CMemoryStream(1 << 20));
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    klv::CVirtualDiskController controller(controlDevicePath(), disk.get(), disk.get(), L'\0', 512);
    const std::wstring devicePath = controller.getVirtualDiskDevicePath().toStdWString();
    // The device path ends in the number as eight hexadecimal digits: an ending of 0000000a would
    // give 10.
    unsigned int number = static_cast<unsigned int>(std::stoul(devicePath.substr(devicePath.size() - 8), nullptr, 16));

    // Any number of handles: this one is the test's own, beside the controller's.
    vesk::CWindowsFileHandle device(controlDevicePath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    OPEN_EXISTING, 0);
    // Filled with 0xCC so that bytes the driver leaves alone cannot pass for zeros, such as the
    // end of the name.
    std::vector<unsigned char> reply(imdisk::queryReplySize, 0xCC);
    DWORD returned = 0;
    ASSERT_EQ(request(device.get(), imdisk::IOCTL_IMDISK_QUERY_DEVICE, &number, 4, reply.data(),
                      static_cast<DWORD>(reply.size()), &returned),
              0u);
    EXPECT_EQ(returned, imdisk::queryReplySize);
    std::wstring name;
    // The name starts at byte 4, low byte first. Both bytes of a unit must be zero to end it,
    // since a plain letter has a zero high byte.
    for (size_t offset = 4; reply[offset] || reply[offset + 1]; offset += 2)
        name += static_cast<wchar_t>(reply[offset] | (reply[offset + 1] << 8));
    EXPECT_EQ(controller.getMountPoint().toStdWString(), L"Q:\\");
    EXPECT_EQ(name.substr(0, 11), L"\\\\?\\Volume{");
    // 63 units end at byte 4 + 2 * 63 = 130 and the terminator takes 130 and 131, right before the
    // letter at 132.
    EXPECT_LE(name.size(), 63u);
    EXPECT_EQ(reply[132] | (reply[133] << 8), L'Q');

    // Create and remove need a handle that may write; a query does not.
    EXPECT_EQ(request(device.get(), imdisk::IOCTL_IMDISK_REMOVE_DEVICE, &number, 4, nullptr, 0),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The refused removal must have left the disk in place.
    EXPECT_TRUE(control->getDiskState(number).exists);
}

TEST_F(TestDriverTest, AHandleThatOutlivesItsDiskFailsItsRequestsAndTheDriverGoesOn) {
    vesk::P<vesk::CMemoryStream> disk(new vesk::CMemoryStream(pattern(1 << 20, 3)));
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    auto controller =
        std::make_unique<klv::CVirtualDiskController>(controlDevicePath(), disk.get(), disk.get(), L'\0', 512);
    // Opened while the disk is mounted, so that this handle outlives it.
    CDiskDevice device(controller->getVirtualDiskDevicePath().toStdWString());
    ASSERT_TRUE(device.isOpen()) << GetLastError();
    std::vector<unsigned char> back(4096);
    // Shows that the handle works first; otherwise the failures below would prove nothing.
    ASSERT_EQ(device.read(0, back.data(), 4096), 0u);

    // Wine answers requests on a deleted device itself (error 5); a driver that saw them would
    // answer 55. Either way they fail, and nothing reaches the host stream.
    controller.reset();
    for (int round = 0; round < 3; ++round) {
        EXPECT_NE(device.read(0, back.data(), 4096), 0u);
        EXPECT_NE(device.write(0, back.data(), 4096), 0u);
    }
    // The test's own P keeps the stream alive after the controller has gone, so its bytes can
    // still be compared.
    EXPECT_EQ(disk->getBytes(), pattern(1 << 20, 3));

    // The driver still makes and serves disks.
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    klv::CVirtualDiskController next(controlDevicePath(), disk.get(), disk.get(), L'\0', 512);
    CDiskDevice nextDevice(next.getVirtualDiskDevicePath().toStdWString());
    // Reads the second 4096 bytes, so the comparison starts 4096 bytes into the pattern.
    ASSERT_EQ(nextDevice.read(4096, back.data(), 4096), 0u);
    EXPECT_EQ(0, std::memcmp(back.data(), pattern(1 << 20, 3).data() + 4096, 4096));
}
