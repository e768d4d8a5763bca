// Images of every format through the test driver, as qemu-img made them (scripts/format-images.sh
// into KALVIMO_FORMAT_IMAGES): each disk reads as `qemu-img convert -O raw` of its image and is
// as large as the virtual disk; partitions inside a format image; an overlay over one that takes
// the writes while the image stays as it was; the paths an image may and may not name, chains
// that loop or go too deep; the C interface's format member, hosts built before it, and
// kalvimo-mount --format with the steps it prints.
#include "CatchError.h"
#include "DiskDevice.h"
#include "ImageMountTest.h"
#include "NbdServers.h"
#include "TestBytes.h"
#include "ToolTest.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"
#include "kalvimo.h"
#include "source/ImageResolver.h"

#include <vesk/Error.h>

#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using vesk::P;

namespace {

constexpr DWORD readPiece = 1 << 20;

// The folder of the images, or empty when the test command did not make them.
std::wstring imagesFolder() {
    const char* folder = std::getenv("KALVIMO_FORMAT_IMAGES");
    if (!folder || !*folder) return std::wstring();
    std::wstring path = widen(folder);
    for (wchar_t& ch : path)
        if (ch == L'/') ch = L'\\';
    if (path.back() != L'\\') path += L'\\';
    return path;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<unsigned char> fileBytes(const std::wstring& path) {
    std::ifstream file(narrow(path), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
}

// What a disk is read whole through the driver up to: a larger image (a VMDK split at 2 GiB) is
// read in windows by the portable core's test of its format instead.
constexpr unsigned long long wholeReadLimit = 256ull << 20;

unsigned long long fileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Every image of the folder that has its raw bytes beside it (NAME.EXT and NAME.raw), up to the
// limit of a whole read.
std::vector<std::wstring> imagesWithRawBytes(const std::wstring& folder) {
    std::vector<std::wstring> images;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return images;
    do {
        const std::wstring name = found.cFileName;
        const size_t dot = name.rfind(L'.');
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || dot == std::wstring::npos || name.substr(dot) == L".raw")
            continue;
        const std::wstring raw = folder + name.substr(0, dot) + L".raw";
        if (exists(raw) && fileSize(raw) <= wholeReadLimit) images.push_back(folder + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return images;
}

std::wstring rawOf(const std::wstring& image) { return image.substr(0, image.rfind(L'.')) + L".raw"; }

class FormatsMountTest : public CImageMountTest {
protected:
    FormatsMountTest() : CImageMountTest(L"kvformats") {}

    void SetUp() override {
        CImageMountTest::SetUp();
        images = imagesFolder();
        if (images.empty()) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set (scripts/format-images.sh makes them)";
    }

    // A disk that the driver reports at once, without a real drive letter.
    std::unique_ptr<klv::CVirtualDiskController> mount(const klv::CDiskSource::CDisk& planned) {
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        return std::make_unique<klv::CVirtualDiskController>(controlDevicePath(), planned.getLayer(), L'\0',
                                                             planned.chooseSectorSize(0));
    }

    // The whole disk through its device path, a piece at a time.
    static std::vector<unsigned char> readWholeDisk(const klv::CVirtualDiskController& disk, long long size) {
        CDiskDevice device(disk.getVirtualDiskDevicePath().toStdWString());
        EXPECT_TRUE(device.isOpen());
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        for (long long offset = 0; offset < size; offset += readPiece) {
            const DWORD length = static_cast<DWORD>(std::min<long long>(readPiece, size - offset));
            DWORD done = 0;
            EXPECT_EQ(device.read(static_cast<unsigned long long>(offset), bytes.data() + offset, length, &done), 0u)
                << "at " << offset;
            EXPECT_EQ(done, length);
        }
        return bytes;
    }

    std::wstring partitioned(const wchar_t* name) {
        const std::wstring path = images + L"partitioned\\" + name;
        if (!exists(path)) ADD_FAILURE() << narrow(path) << " is missing (tests/images/partitioned.sh makes it)";
        return path;
    }

    static P<klv::CDiskSource> openImage(const std::wstring& path, bool forOverlays = false,
                                         klv::EImageFormat format = klv::EImageFormat::automatic) {
        klv::CDiskSourceOptions options;
        options.readOnly = forOverlays;
        options.keepWritersOut = forOverlays;
        options.format = format;
        return new klv::CDiskSource(path.c_str(), options);
    }

    std::wstring images;
};

TEST_F(FormatsMountTest, EveryImageReadsThroughItsDiskAsItsRawBytes) {
    const std::vector<std::wstring> found = imagesWithRawBytes(images);
    ASSERT_FALSE(found.empty()) << narrow(images);
    for (const std::wstring& path : found) {
        SCOPED_TRACE(narrow(path));
        const std::vector<unsigned char> expected = fileBytes(rawOf(path));
        P<klv::CDiskSource> source;
        try {
            source = openImage(path);
        } catch (const vesk::CError& error) {
            ADD_FAILURE() << error.getMessage().toUtf8();
            continue;
        }
        EXPECT_EQ(source->getSize(), static_cast<long long>(expected.size()));
        const bool raw = source->getFormat() == klv::EImageFormat::raw;
        // A format image is only read, and says so; a raw one is written in place.
        EXPECT_EQ(source->isReadOnly(), !raw);
        EXPECT_EQ(source->getReadOnlyNote().isEmpty(), raw);
        if (!raw) {
            EXPECT_NE(source->getDescription().find(source->getFormatName()), vesk::String::npos);
            EXPECT_NE(source->getDescription().find(std::to_wstring(expected.size()).c_str()), vesk::String::npos);
        }
        const P<klv::CDiskSource::CDisk> planned = source->openDisk(klv::CDiskOptions());
        EXPECT_EQ(planned->isReadOnly(), !raw);
        const long long sectorSize = planned->chooseSectorSize(0);
        EXPECT_EQ(sectorSize, source->getFormatImage() ? source->getFormatImage()->getLogicalSectorSize() : 512);
        auto disk = mount(*planned);
        EXPECT_TRUE(readWholeDisk(*disk, source->getSize()) == expected);
        disk->ensureUnmounted();
    }
}

TEST_F(FormatsMountTest, PartitionsInsideAFormatImageAreListedAndMounted) {
    const std::vector<unsigned char> whole = fileBytes(partitioned(L"mbr.raw"));
    ASSERT_FALSE(whole.empty());
    for (const wchar_t* name : {L"mbr.qcow2", L"mbr.vhdx"}) {
        SCOPED_TRACE(narrow(name));
        const P<klv::CDiskSource> source = openImage(partitioned(name));
        EXPECT_NE(source->getFormat(), klv::EImageFormat::raw);
        ASSERT_EQ(source->getDataPartitions(), std::vector<int>({1, 2}));
        for (int number : {1, 2}) {
            klv::CDiskOptions options;
            options.partition = number;
            const P<klv::CDiskSource::CDisk> planned = source->openDisk(options);
            const klv::CPartitionTable::CPartition& partition = *planned->getPartition();
            auto disk = mount(*planned);
            const std::vector<unsigned char> expected(whole.begin() + partition.start,
                                                      whole.begin() + partition.start + partition.length);
            EXPECT_TRUE(readWholeDisk(*disk, partition.length) == expected) << number;
            disk->ensureUnmounted();
        }
    }
}

TEST_F(FormatsMountTest, AnOverlayOverAFormatImageTakesTheWritesAndTheImageStaysAsItWas) {
    const std::wstring path = partitioned(L"mbr.qcow2");
    const std::vector<unsigned char> before = fileBytes(path), whole = fileBytes(partitioned(L"mbr.raw"));
    const std::vector<unsigned char> written = pattern(64 * 1024, 91);
    const long long at = 3 * readPiece - 4096;
    {
        // Without an overlay the disk refuses writes, as a write-protected disk does.
        const P<klv::CDiskSource> plain = openImage(path);
        auto disk = mount(*plain->openDisk(klv::CDiskOptions()));
        CDiskDevice device(disk->getVirtualDiskDevicePath().toStdWString());
        EXPECT_EQ(device.write(static_cast<unsigned long long>(at), written.data(), static_cast<DWORD>(written.size())),
                  static_cast<DWORD>(ERROR_WRITE_PROTECT));
        disk->ensureUnmounted();
    }
    for (int run = 0; run < 2; ++run) {
        const P<klv::CDiskSource> source = openImage(path, true);
        klv::CDiskOptions options;
        options.overlayPath = overlay.c_str();
        const P<klv::CDiskSource::CDisk> planned = source->openDisk(options);
        EXPECT_FALSE(planned->isReadOnly());
        auto disk = mount(*planned);
        CDiskDevice device(disk->getVirtualDiskDevicePath().toStdWString());
        // The first mount writes; the second finds the writes in the overlay.
        if (run == 0) {
            EXPECT_EQ(device.write(static_cast<unsigned long long>(at), written.data(), static_cast<DWORD>(written.size())), 0u);
        }
        std::vector<unsigned char> expected = whole;
        std::copy(written.begin(), written.end(), expected.begin() + at);
        EXPECT_TRUE(readWholeDisk(*disk, source->getSize()) == expected) << run;
        disk->ensureUnmounted();
    }
    EXPECT_TRUE(fileBytes(path) == before);
}

TEST(ImageResolverPathTest, APathIsTheImagesFolderssUnlessItIsAbsolute) {
    const vesk::String folder = L"C:\\images\\vm\\";
    const std::pair<const wchar_t*, const wchar_t*> resolved[] = {
        {L"base.vhdx", L"C:\\images\\vm\\base.vhdx"},
        {L"../base.qcow2", L"C:\\images\\base.qcow2"},
        {L"sub\\..\\.\\base.vmdk", L"C:\\images\\vm\\base.vmdk"},
        {L"D:\\other\\base.vhd", L"D:\\other\\base.vhd"},
        {L"\\root\\base.vhd", L"C:\\root\\base.vhd"},
        {L"\\\\?\\C:\\long\\base.vhd", L"\\\\?\\C:\\long\\base.vhd"},
    };
    for (const auto& entry : resolved)
        EXPECT_EQ(klv::CImageResolver::resolvePath(folder, entry.first), vesk::String(entry.second))
            << vesk::String(entry.first).toUtf8();
    // On a share: its own server only, never one the image chooses.
    EXPECT_EQ(klv::CImageResolver::resolvePath(L"\\\\server\\share\\vm\\", L"\\base.vhdx"),
              vesk::String(L"\\\\server\\share\\base.vhdx"));
    EXPECT_EQ(klv::CImageResolver::resolvePath(L"\\\\server\\share\\vm\\", L"\\\\server\\other\\base.vhdx"),
              vesk::String(L"\\\\server\\other\\base.vhdx"));
}

TEST(ImageResolverPathTest, APathToAnythingButAFileOnADiskIsRefused) {
    const vesk::String folder = L"C:\\images\\";
    const std::pair<const wchar_t*, const char*> refused[] = {
        {L"", "empty path"},
        {L"\\\\.\\PhysicalDrive0", "a device"},
        {L"\\\\.\\pipe\\kalvimo", "a device"},
        {L"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1", "a device"},
        {L"\\??\\C:\\base.vhd", "a device"},
        {L"\\Device\\HarddiskVolume1\\base.vhd", "a device"},
        {L"\\\\server\\pipe\\name", "a pipe"},
        {L"//server/PIPE/name", "a pipe"},
        {L"\\\\evil\\share\\base.vhd", "another server"},
        {L"\\\\evil", "no full path of a file"},
        {L"http://example.com/base.vhdx", "a URI"},
        {L"file:base.vhdx", "a URI"},
        {L"base.vhdx:hidden", "alternate data stream"},
        {L"C:\\images\\base.vhdx:hidden:$DATA", "alternate data stream"},
        {L"NUL", "a device"},
        {L"sub\\com1.vhd", "a device"},
        {L"CONOUT$", "a device"},
        {L"D:base.vhd", "the current folder of a drive"},
    };
    for (const auto& entry : refused) {
        SCOPED_TRACE(vesk::String(entry.first).toUtf8());
        const vesk::CError error = catchError([&] { klv::CImageResolver::resolvePath(folder, entry.first); });
        EXPECT_EQ(error.getCategory(), L"image");
        EXPECT_NE(error.getMessage().toUtf8().find(entry.second), std::string::npos) << error.getMessage().toUtf8();
    }
}

TEST_F(FormatsMountTest, AParentIsOpenedBesideTheImageAndAChainThatLoopsOrGoesTooDeepIsRefused) {
    const std::wstring plain = images + L"raw-plain.img";
    ASSERT_TRUE(exists(plain)) << "tests/images/raw.sh makes it";
    klv::CImageResolver resolver(plain.c_str());
    // A raw parent is its file; the image itself is no parent of its own, by any path.
    EXPECT_EQ(resolver.openParentImage(L"raw-plain.raw", klv::EImageFormat::automatic)->getSize(), 3 << 20);
    EXPECT_EQ(resolver.getParentPaths().size(), 1u);
    for (const wchar_t* itself : {L"raw-plain.img", L"./partitioned/../raw-plain.img"}) {
        const vesk::CError loop = catchError([&] { resolver.openParentImage(itself, klv::EImageFormat::automatic); });
        EXPECT_NE(loop.getMessage().find(L"loops"), vesk::String::npos) << loop.getMessage().toUtf8();
    }
    EXPECT_NE(catchError([&] { resolver.openRelatedFile(L"missing.vmdk"); }).getMessage().find(L"cannot be opened"),
              vesk::String::npos);
    // An image on a server names no file of this machine.
    klv::CImageResolver remote = klv::CImageResolver::forNbdImage(L"the NBD export \"x\" on 127.0.0.1:10809");
    EXPECT_NE(catchError([&] { remote.openRelatedFile(L"raw-plain.raw"); }).getMessage().find(L"NBD server"),
              vesk::String::npos);

    const std::pair<const wchar_t*, const wchar_t*> chains[] = {
        {L"chains\\loop-a.qcow2", L"loops"},
        {L"chains\\deep-33.qcow2", L"more than 32"},
    };
    for (const auto& chain : chains) {
        SCOPED_TRACE(narrow(chain.first));
        const vesk::CError error = catchError([&] { openImage(images + chain.first); });
        vesk::String text = error.getMessage();
        if (error.getCause()) text += L" " + error.getCause()->getMessage();
        EXPECT_NE(text.find(chain.second), vesk::String::npos) << text.toUtf8();
    }
    // 32 parents are still a chain.
    const P<klv::CDiskSource> deepest = openImage(images + L"chains\\deep-32.qcow2");
    ASSERT_EQ(deepest->getParents().size(), 32u);
    EXPECT_NE(deepest->getParents().front().find(L"deep-31.qcow2"), vesk::String::npos);
    EXPECT_NE(deepest->getParents().back().find(L"deep-0.qcow2"), vesk::String::npos);
}

TEST_F(FormatsMountTest, AFormatAskedForIsRefusedWhenTheContentIsAnotherOrRawIsItsPlainBytes) {
    const std::wstring path = partitioned(L"mbr.qcow2");
    const vesk::CError refused = catchError([&] { openImage(path, false, klv::EImageFormat::vhdx); });
    EXPECT_EQ(refused.getMessage(), L"The file is not a VHDX image: its content is that of a qcow2 image.");
    // raw: the file's own bytes, written in place like any raw image's.
    const P<klv::CDiskSource> asRaw = openImage(path, true, klv::EImageFormat::raw);
    EXPECT_EQ(asRaw->getSize(), static_cast<long long>(fileBytes(path).size()));
    EXPECT_EQ(asRaw->getFormatName(), L"raw");
    EXPECT_FALSE(asRaw->getFormatImage());
}

TEST_F(FormatsMountTest, ACHostNamesTheFormatAndAHostBuiltBeforeTheMemberExistedStillMounts) {
    const std::wstring path = partitioned(L"mbr.qcow2");
    kalvimo_source_options options{};
    options.struct_size = sizeof options;
    options.format = KALVIMO_FORMAT_VHDX;
    kalvimo_source* source = nullptr;
    EXPECT_EQ(kalvimo_source_open(path.c_str(), &options, &source), KALVIMO_ERROR_LIBRARY);
    wchar_t text[512];
    ASSERT_EQ(kalvimo_get_last_error_text(text, 512, nullptr), KALVIMO_OK);
    EXPECT_NE(std::wstring(text).find(L"not a VHDX image"), std::wstring::npos);
    options.format = static_cast<kalvimo_image_format>(99);
    EXPECT_EQ(kalvimo_source_open(path.c_str(), &options, &source), KALVIMO_ERROR_INVALID_ARGUMENT);
    options.format = KALVIMO_FORMAT_QCOW2;
    ASSERT_EQ(kalvimo_source_open(path.c_str(), &options, &source), KALVIMO_OK);
    uint32_t count = 0;
    EXPECT_EQ(kalvimo_source_get_partition_count(source, &count), KALVIMO_OK);
    EXPECT_EQ(count, 2u);
    kalvimo_source_close(source);

    // The structure of 0.2 and 0.3 ends before format: its bytes beyond are never read.
    struct COldOptions {
        kalvimo_source_options fields;
        unsigned char beyond[16];
    } old;
    std::memset(&old, 0xEE, sizeof old);
    std::memset(&old.fields, 0, offsetof(kalvimo_source_options, format));
    old.fields.struct_size = offsetof(kalvimo_source_options, format);
    old.fields.partition = 2;
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    kalvimo_disk* disk = nullptr;
    ASSERT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), path.c_str(), &old.fields, 0, 0, &disk), KALVIMO_OK);
    wchar_t device[128];
    ASSERT_EQ(kalvimo_disk_get_device_path(disk, device, 128, nullptr), KALVIMO_OK);
    const std::vector<unsigned char> whole = fileBytes(partitioned(L"mbr.raw"));
    const std::vector<unsigned char> head = readFileBytes(device, 0, 65536);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.begin() + 3 * readPiece));
    // Without an overlay the disk of a format image is read-only.
    std::vector<unsigned char> one(512, 1);
    EXPECT_EQ(transfer(device, true, one, 0), static_cast<DWORD>(ERROR_WRITE_PROTECT));
    EXPECT_EQ(kalvimo_disk_unmount(disk, 1), KALVIMO_OK);
    old.fields.struct_size = offsetof(kalvimo_source_options, format) + 4;
    EXPECT_EQ(kalvimo_source_open(path.c_str(), &old.fields, &source), KALVIMO_ERROR_INVALID_ARGUMENT);
}

class FormatsMountToolTest : public CToolTest {
protected:
    void SetUp() override {
        CToolTest::SetUp();
        images = imagesFolder();
        if (images.empty()) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set (scripts/format-images.sh makes them)";
    }
    std::wstring images;
};

TEST_F(FormatsMountToolTest, TheToolNamesTheFormatItMountsAndListsPartitionsInsideIt) {
    const std::wstring path = images + L"partitioned\\mbr.vhdx";
    const CRun listed = runTool({path, L"--partitions", L"--format", L"vhdx"});
    SCOPED_TRACE(listed.out + listed.err);
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.out.find("image " + narrow(path) + ": VHDX"), std::string::npos);
    EXPECT_NE(listed.out.find(", 8388608 bytes"), std::string::npos);
    EXPECT_NE(listed.out.find("MBR partition table"), std::string::npos);

    // Mounted whole: read-only, and the tool says how to write.
    auto tool = mountQuickly({path, L"--whole"});
    const std::string out = tool->getStdout();
    EXPECT_NE(out.find("VHDX image mounts read-only: --overlay FILE or --temporary"), std::string::npos) << out;
    EXPECT_NE(out.find(" read-only at "), std::string::npos) << out;
    const std::vector<unsigned char> whole = fileBytes(images + L"partitioned\\mbr.raw");
    const std::vector<unsigned char> head = readFileBytes(devicePathOf(*tool), 0, 1 << 20);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.begin()));
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0);

    // --temporary makes it writable.
    auto writable = mountQuickly({path, L"--partition", L"2", L"--temporary"});
    std::vector<unsigned char> written = pattern(4096, 5);
    EXPECT_EQ(transfer(devicePathOf(*writable), true, written, 0), 0u);
    EXPECT_EQ(readFileBytes(devicePathOf(*writable), 0, 4096), written);
    writable->sendCtrlC();
    EXPECT_EQ(writable->waitForExit(toolTimeoutMs), 0);
}

TEST_F(FormatsMountToolTest, AFormatThatIsNotTheContentsOrNoneIsRefused) {
    const std::wstring path = images + L"partitioned\\mbr.qcow2";
    expectRefused({{path, L"--format", L"vhdx"}, 2, "The file is not a VHDX image: its content is that of a qcow2 image."});
    expectRefused({{path, L"--format", L"qcow"}, 1, "--format takes auto, raw, vhd, vhdx, vmdk, qcow2 or vdi"});
    expectRefused({{image, L"--create", L"1M", L"--format", L"vhdx"}, 1, "--create makes a raw image"});
}

}  // namespace

TEST_F(FormatsMountTest, TheDisksOfAnImageOnAnNbdExportEachEndTheirRequestsOnTheirOwn) {
    if (!CNbdServers::isAvailable()) GTEST_SKIP() << "no NBD servers (run scripts/test.sh)";
    const std::vector<unsigned char> whole = fileBytes(partitioned(L"mbr.raw"));
    CNbdServers servers;
    const std::string image = std::string(std::getenv("KALVIMO_FORMAT_IMAGES")) + "/partitioned/mbr.qcow2";
    const unsigned short port = servers.start("image", "nbdkit", {"-r", "file", image});
    const std::string uri = CNbdServers::uri(port);
    const P<klv::CDiskSource> source =
        new klv::CDiskSource(std::wstring(uri.begin(), uri.end()).c_str(), klv::CDiskSourceOptions());
    ASSERT_EQ(source->getFormat(), klv::EImageFormat::qcow2);
    klv::CDiskOptions first, second;
    first.partition = 1;
    second.partition = 2;
    const P<klv::CDiskSource::CDisk> one = source->openDisk(first), two = source->openDisk(second);
    // The first disk's unmount ends its requests; the second disk of the same image goes on.
    one->getLayer()->interrupt();
    std::vector<unsigned char> bytes(4096);
    EXPECT_EQ(catchError([&] { one->getLayer()->read(0, bytes.data(), bytes.size()); }).getCode(), 21);
    two->getLayer()->read(0, bytes.data(), bytes.size());
    const long long start = two->getPartition()->start;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin() + start));
}
