// An overlay's commit through the C++ class and the C function: the blocks of a disk over a GPT
// partition reach the image, which a disk then shows as the overlay's disk showed it; a commit
// that the progress callback stops leaves the overlay marked, refused by a disk, and is finished
// by the next; a commit while a disk uses the image is refused; bad arguments are refused with 87.
#include "CatchError.h"
#include "DiskDevice.h"
#include "ImageMountTest.h"
#include "PartitionFixture.h"
#include "TestBytes.h"

#include "DiskSource.h"
#include "OverlayCommit.h"
#include "kalvimo.h"

#include <vesk/Error.h>

#include <string>
#include <vector>

using vesk::P;

namespace {

constexpr long long MiB = 1 << 20;
constexpr long long block = klv::COverlay::blockSize;

class OverlayCommitInterfaceTest : public CImageMountTest {
protected:
    OverlayCommitInterfaceTest() : CImageMountTest(L"kvcommit") {}

    // A GPT image of 4 MiB with partition 1 (1 MiB at 1 MiB), and an overlay over that partition
    // holding parts of blocks 2, 5 and 9 and of the last block, 15, whose bytes make the
    // partition's fingerprint: four pieces to commit. Gives back what the overlay's disk shows.
    std::vector<unsigned char> makeOverlay() {
        CDiskFixture disk(static_cast<size_t>(4 * MiB));
        disk.writeGpt({{CDiskFixture::basicDataType(), 2048, 4095, u"one"}});
        const std::vector<unsigned char> data = pattern(MiB, 20);
        std::copy(data.begin(), data.end(), disk.bytes.begin() + MiB);
        original = disk.bytes;
        writeImage(original);

        klv::CDiskSourceOptions sourceOptions;
        sourceOptions.readOnly = true;
        sourceOptions.keepWritersOut = true;
        const P<klv::CDiskSource> source = new klv::CDiskSource(image.c_str(), sourceOptions);
        klv::CDiskOptions options;
        options.partition = 1;
        options.overlayPath = overlay.c_str();
        const P<klv::CDiskSource::CDisk> overlaid = source->openDisk(options);
        unsigned seed = 21;
        for (long long at : {2 * block + 100, 5 * block, 9 * block + 4000, 15 * block + 512}) {
            const std::vector<unsigned char> bytes = pattern(3000, seed++);
            overlaid->getLayer()->write(at, bytes.data(), bytes.size());
        }
        std::vector<unsigned char> shown(static_cast<size_t>(MiB));
        overlaid->getLayer()->read(0, shown.data(), shown.size());
        return shown;
    }

    // The image as the commit leaves it: partition 1 as the disk showed it.
    std::vector<unsigned char> committed(const std::vector<unsigned char>& shown) const {
        std::vector<unsigned char> bytes = original;
        std::copy(shown.begin(), shown.end(), bytes.begin() + MiB);
        return bytes;
    }

    // Partition 1 as a disk of the driver shows it now, without the overlay.
    std::vector<unsigned char> readPartitionDisk() {
        kalvimo_source_options options{};
        options.struct_size = sizeof options;
        options.partition = 1;
        options.read_only = 1;
        kalvimo_disk* disk = nullptr;
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), image.c_str(), &options, 0, 0, &disk), KALVIMO_OK);
        if (!disk) return {};
        wchar_t path[128];
        EXPECT_EQ(kalvimo_disk_get_device_path(disk, path, 128, nullptr), KALVIMO_OK);
        std::vector<unsigned char> bytes(static_cast<size_t>(MiB));
        EXPECT_EQ(CDiskDevice(path).read(0, bytes.data(), static_cast<DWORD>(bytes.size())), 0u);
        EXPECT_EQ(kalvimo_disk_unmount(disk, 0), KALVIMO_OK);
        return bytes;
    }

    static std::wstring lastErrorText() {
        wchar_t text[1024];
        EXPECT_EQ(kalvimo_get_last_error_text(text, 1024, nullptr), KALVIMO_OK);
        return text;
    }

    std::vector<unsigned char> original;
};

struct CCalls {
    std::vector<kalvimo_commit_progress> told;
    size_t stopAt = 0;  // 0: never
};

int KALVIMO_CALL recordProgress(void* context, const kalvimo_commit_progress* progress) {
    auto* calls = static_cast<CCalls*>(context);
    calls->told.push_back(*progress);
    return calls->told.size() == calls->stopAt ? 1 : 0;
}

}  // namespace

TEST_F(OverlayCommitInterfaceTest, TheCxxCommitTellsItsProgressStopsWhenAskedAndTheNextFinishesWithTheImageAsTheDiskShowedIt) {
    const std::vector<unsigned char> shown = makeOverlay();
    klv::COverlayCommitOptions options;
    options.partition = 1;
    {
        const P<klv::COverlayCommit> commit = new klv::COverlayCommit(image.c_str(), overlay.c_str(), options);
        EXPECT_EQ(commit->getBaseDescription(), vesk::String(image.c_str()) + L" partition 1");
        EXPECT_EQ(commit->getBlockCount(), 4);
        EXPECT_EQ(commit->getByteCount(), 4 * block);
        EXPECT_FALSE(commit->isUnfinished());
        std::vector<long long> blocksTold;
        EXPECT_FALSE(commit->run([&](const klv::COverlay::CCommitProgress& done) {
            blocksTold.push_back(done.blocksDone);
            return blocksTold.size() < 2;
        }));
        EXPECT_EQ(blocksTold, std::vector<long long>({1, 2}));
    }
    // A disk refuses the overlay meanwhile.
    klv::CDiskSourceOptions sourceOptions;
    sourceOptions.readOnly = true;
    sourceOptions.keepWritersOut = true;
    klv::CDiskOptions diskOptions;
    diskOptions.partition = 1;
    diskOptions.overlayPath = overlay.c_str();
    EXPECT_NE(catchError([&] {
                  P<klv::CDiskSource> source = new klv::CDiskSource(image.c_str(), sourceOptions);
                  source->openDisk(diskOptions);
              })
                  .getMessage()
                  .find(L"A commit of the overlay into its base began and did not finish"),
              std::wstring::npos);

    {
        const P<klv::COverlayCommit> again = new klv::COverlayCommit(image.c_str(), overlay.c_str(), options);
        EXPECT_TRUE(again->isUnfinished());
        EXPECT_TRUE(again->run({}));
        // It holds the image and the overlay as long as it lives, the image against readers too:
        // a read-only disk that began now would see its bytes change under it.
        EXPECT_NE(catchError([&] { P<klv::COverlayCommit>(new klv::COverlayCommit(image.c_str(), overlay.c_str(), options)); })
                      .getMessage()
                      .find(L"is in use by another disk or program"),
                  std::wstring::npos);
        klv::CDiskSourceOptions reading;
        reading.readOnly = true;
        const vesk::CError refused = catchError([&] { P<klv::CDiskSource>(new klv::CDiskSource(image.c_str(), reading)); });
        EXPECT_EQ(refused.getCategory(), vesk::String(L"sys")) << refused.what();
        EXPECT_EQ(refused.getCode(), 32) << refused.what();
    }
    EXPECT_FALSE(P<klv::COverlayCommit>(new klv::COverlayCommit(image.c_str(), overlay.c_str(), options))->isUnfinished());
    EXPECT_EQ(readImage(), committed(shown));
    EXPECT_EQ(readPartitionDisk(), shown);
}

TEST_F(OverlayCommitInterfaceTest, TheCFunctionTellsItsProgressStopsWhenTheCallbackSaysAndTheNextCallFinishes) {
    const std::vector<unsigned char> shown = makeOverlay();
    CCalls calls;
    calls.stopAt = 3;
    kalvimo_commit_options options{};
    options.struct_size = sizeof options;
    options.partition = 1;
    options.progress = recordProgress;
    options.context = &calls;
    int finished = -1;
    ASSERT_EQ(kalvimo_overlay_commit(image.c_str(), overlay.c_str(), &options, &finished), KALVIMO_OK) << lastErrorText();
    EXPECT_EQ(finished, 0);
    ASSERT_EQ(calls.told.size(), 3u);
    for (size_t i = 0; i < calls.told.size(); ++i) {
        EXPECT_EQ(calls.told[i].struct_size, sizeof(kalvimo_commit_progress));
        EXPECT_EQ(calls.told[i].blocks_done, i + 1);
        EXPECT_EQ(calls.told[i].block_count, 4u);
        EXPECT_EQ(calls.told[i].bytes_done, (i + 1) * block);
        EXPECT_EQ(calls.told[i].byte_count, 4u * block);
    }

    // A disk of the C interface refuses the overlay, saying why.
    kalvimo_source_options mountOptions{};
    mountOptions.struct_size = sizeof mountOptions;
    mountOptions.partition = 1;
    mountOptions.overlay_path = overlay.c_str();
    kalvimo_disk* disk = nullptr;
    EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), image.c_str(), &mountOptions, 0, 0, &disk),
              KALVIMO_ERROR_LIBRARY);
    EXPECT_NE(lastErrorText().find(L"commit the overlay again to finish it before a disk uses it."), std::wstring::npos);

    calls = CCalls();
    ASSERT_EQ(kalvimo_overlay_commit(image.c_str(), overlay.c_str(), &options, &finished), KALVIMO_OK) << lastErrorText();
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(calls.told.size(), 4u);
    EXPECT_EQ(calls.told.back().bytes_done, 4u * block);
    EXPECT_EQ(readImage(), committed(shown));

    // The overlay over the committed image shows the same through the driver.
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    ASSERT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), image.c_str(), &mountOptions, 0, 0, &disk), KALVIMO_OK);
    wchar_t path[128];
    ASSERT_EQ(kalvimo_disk_get_device_path(disk, path, 128, nullptr), KALVIMO_OK);
    std::vector<unsigned char> bytes(static_cast<size_t>(MiB));
    EXPECT_EQ(CDiskDevice(path).read(0, bytes.data(), static_cast<DWORD>(bytes.size())), 0u);
    EXPECT_EQ(bytes, shown);

    // While that disk uses the image and the overlay, a commit is refused.
    EXPECT_EQ(kalvimo_overlay_commit(image.c_str(), overlay.c_str(), &options, &finished), KALVIMO_ERROR_LIBRARY);
    EXPECT_NE(lastErrorText().find(L"is in use by another disk or program"), std::wstring::npos) << lastErrorText();
    EXPECT_EQ(kalvimo_disk_unmount(disk, 0), KALVIMO_OK);
    EXPECT_EQ(readPartitionDisk(), shown);
}

TEST_F(OverlayCommitInterfaceTest, TheCFunctionRefusesBadArgumentsWith87AndAnotherPartitionAsAnotherDisks) {
    makeOverlay();
    kalvimo_commit_options options{};
    options.struct_size = sizeof options;
    int finished = -1;
    kalvimo_commit_options older = options;
    older.struct_size = sizeof options - 1;
    kalvimo_commit_options negative = options;
    negative.partition = -1;
    const struct {
        const wchar_t* image;
        const wchar_t* overlay;
        const kalvimo_commit_options* options;
        int* finished;
        const wchar_t* problem;
    } cases[] = {
        {nullptr, overlay.c_str(), &options, &finished, L"image is null"},
        {image.c_str(), nullptr, &options, &finished, L"overlay_path is null"},
        {image.c_str(), overlay.c_str(), &options, nullptr, L"finished is null"},
        {image.c_str(), overlay.c_str(), &older, &finished, L"options->struct_size"},
        {image.c_str(), overlay.c_str(), &negative, &finished, L"options->partition is negative"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(kalvimo_overlay_commit(item.image, item.overlay, item.options, item.finished),
                  KALVIMO_ERROR_INVALID_ARGUMENT);
        EXPECT_NE(lastErrorText().find(item.problem), std::wstring::npos) << lastErrorText();
    }
    // Null options: the whole image, which the overlay was not made over.
    EXPECT_EQ(kalvimo_overlay_commit(image.c_str(), overlay.c_str(), nullptr, &finished), KALVIMO_ERROR_LIBRARY);
    EXPECT_NE(lastErrorText().find(L"The overlay belongs to another disk"), std::wstring::npos) << lastErrorText();
    EXPECT_EQ(finished, -1);
    EXPECT_EQ(readImage(), original);
}
