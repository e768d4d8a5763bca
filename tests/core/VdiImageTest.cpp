// The VDI reader: the dynamic and static images that qemu-img makes read as their raw bytes;
// images built here with zero and free blocks, blocks out of order and blocks that lie outside
// the file; and the damaged or unsupported images it refuses.
#include "CatchError.h"
#include "MemoryLayer.h"
#include "ImageReadChecks.h"
#include "ReadFileLayer.h"
#include "TestBytes.h"

#include "formats/VdiImage.h"
#include "layers/LittleEndian.h"

#include <vesk/Error.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <thread>

using klv::CVdiImage;
using klv::IDiskLayer;
using klv::putLittleEndian;
using vesk::P;

namespace {

constexpr long long KiB = 1024;
constexpr long long MiB = 1024 * KiB;

// A VDI names no other files.
class CNoFilesResolver : public klv::IImageResolver {
public:
    P<IDiskLayer> openRelatedFile(const vesk::String&) override { throw vesk::CError(L"No related files here."); }
    P<IDiskLayer> openParentImage(const vesk::String&, klv::EImageFormat) override {
        throw vesk::CError(L"No parents here.");
    }
};

struct CImageCase {
    const char* name;
    const char* subformat;
};

void PrintTo(const CImageCase& imageCase, std::ostream* out) { *out << imageCase.name; }

class CVdiFromQemuTest : public testing::TestWithParam<CImageCase> {};

TEST_P(CVdiFromQemuTest, ReadsAsItsRawBytesWholeInPiecesAndFromSeveralThreads) {
    if (!imagesFolder()) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set";
    const std::string base = std::string(imagesFolder()) + "/" + GetParam().name;
    const std::vector<unsigned char> raw = readWholeFile(base + ".raw");
    CNoFilesResolver resolver;
    P<CVdiImage> image = new CVdiImage(new CReadFileLayer(base + ".vdi"), resolver);
    EXPECT_EQ(image->getFormatName(), vesk::String(L"VDI"));
    EXPECT_EQ(image->getSubformat(), vesk::String(GetParam().subformat));
    EXPECT_EQ(image->getSize(), static_cast<long long>(raw.size()));
    EXPECT_EQ(image->getBlockSize(), MiB);
    EXPECT_TRUE(image->getParents().empty());
    EXPECT_FALSE(image->isWritable());
    EXPECT_TRUE(readAll(*image) == raw);
    expectPiecesRead(*image, raw);
}

INSTANTIATE_TEST_SUITE_P(VdiImageTest, CVdiFromQemuTest,
                         testing::Values(CImageCase{"vdi-dynamic", "dynamic"}, CImageCase{"vdi-static", "static"},
                                         CImageCase{"vdi-converted", "dynamic"}),
                         [](const testing::TestParamInfo<CImageCase>& info) {
                             std::string name;
                             for (const char* ch = info.param.name; *ch; ++ch)
                                 if (*ch != '-') name += *ch;
                             return name;
                         });

// ---- A VDI built byte by byte ----

constexpr uint32_t freeEntry = 0xFFFFFFFFu;
constexpr uint32_t zeroEntry = 0xFFFFFFFEu;

struct CVdiBuild {
    uint32_t type = 1;
    long long size = 6 * 4 * KiB - 1024;  // the last block partly past the disk's end
    long long blockSize = 4 * KiB;
    // Each disk block's data block, or freeEntry / zeroEntry.
    std::vector<uint32_t> map = {2, freeEntry, 0, zeroEntry, 1, 3};
    std::vector<unsigned char> content = pattern(static_cast<size_t>(6 * 4 * KiB), 5);

    static constexpr size_t mapAt = 512;
    size_t dataAt() const { return (mapAt + map.size() * 4 + 511) / 512 * 512; }

    std::vector<unsigned char> build() const {
        std::vector<unsigned char> bytes(dataAt(), 0);
        const char text[] = "<<< Oracle VM VirtualBox Disk Image >>>\n";
        std::copy(text, text + sizeof text - 1, bytes.begin());
        putLittleEndian(&bytes[64], 0xBEDA107Fu, 4);
        putLittleEndian(&bytes[68], 0x00010001u, 4);
        putLittleEndian(&bytes[72], 400, 4);
        putLittleEndian(&bytes[76], type, 4);
        putLittleEndian(&bytes[340], mapAt, 4);
        putLittleEndian(&bytes[344], dataAt(), 4);
        putLittleEndian(&bytes[360], 512, 4);
        putLittleEndian(&bytes[368], static_cast<unsigned long long>(size), 8);
        putLittleEndian(&bytes[376], static_cast<unsigned long long>(blockSize), 4);
        putLittleEndian(&bytes[384], map.size(), 4);
        uint32_t allocated = 0;
        for (size_t i = 0; i < map.size(); ++i) {
            putLittleEndian(&bytes[mapAt + i * 4], map[i], 4);
            if (map[i] < zeroEntry) allocated = std::max(allocated, map[i] + 1);
        }
        putLittleEndian(&bytes[388], allocated, 4);
        bytes.resize(dataAt() + allocated * static_cast<size_t>(blockSize), 0);
        for (size_t i = 0; i < map.size(); ++i)
            if (map[i] < zeroEntry)
                std::copy_n(content.begin() + static_cast<long long>(i) * blockSize, blockSize,
                            bytes.begin() + static_cast<long long>(dataAt() + map[i] * static_cast<size_t>(blockSize)));
        return bytes;
    }

    std::vector<unsigned char> model() const {
        std::vector<unsigned char> bytes(content.begin(), content.begin() + size);
        for (size_t i = 0; i < map.size(); ++i)
            if (map[i] >= zeroEntry)
                std::fill_n(bytes.begin() + static_cast<long long>(i) * blockSize,
                            std::min<long long>(blockSize, size - static_cast<long long>(i) * blockSize), 0);
        return bytes;
    }
};

P<CVdiImage> openBytes(const std::vector<unsigned char>& bytes) {
    CNoFilesResolver resolver;
    return new CVdiImage(new CMemoryLayer(bytes, CMemoryLayer::EMode::readOnly), resolver);
}

TEST(VdiImageTest, BlocksInAnyOrderReadTheirDataAndFreeOrZeroBlocksReadZeros) {
    const CVdiBuild build;
    P<CVdiImage> image = openBytes(build.build());
    EXPECT_EQ(image->getSize(), build.size);
    EXPECT_TRUE(readAll(*image) == build.model());
    expectPiecesRead(*image, build.model());
}

TEST(VdiImageTest, StaticImageReadsItsBlocksInPlace) {
    CVdiBuild build;
    build.type = 2;
    build.map = {0, 1, 2, 3, 4, 5};
    P<CVdiImage> image = openBytes(build.build());
    EXPECT_EQ(image->getSubformat(), vesk::String(L"static"));
    EXPECT_TRUE(readAll(*image) == build.model());
}

TEST(VdiImageTest, WritesAndTrimsAreRefusedAndInterruptReachesTheFile) {
    P<CMemoryLayer> file = new CMemoryLayer(CVdiBuild().build(), CMemoryLayer::EMode::readOnly);
    CNoFilesResolver resolver;
    P<CVdiImage> image = new CVdiImage(file, resolver);
    unsigned char byte = 1;
    EXPECT_EQ(catchError([&] { image->write(0, &byte, 1); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { image->trim(0, 512); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { image->read(image->getSize(), &byte, 1); }).getCode(), 87);
    image->interrupt();
    EXPECT_EQ(file->getInterrupts(), 1);
}

TEST(VdiImageTest, BlockMappedOutsideTheFileFailsThatReadOnly) {
    for (uint32_t entry : {4u, 1000u, 0xFFFFFFFDu}) {
        SCOPED_TRACE(entry);
        const CVdiBuild build;
        std::vector<unsigned char> bytes = build.build();
        putLittleEndian(&bytes[CVdiBuild::mapAt + 2 * 4], entry, 4);
        P<CVdiImage> image = openBytes(bytes);
        std::vector<unsigned char> data(static_cast<size_t>(build.blockSize));
        const vesk::CError error = catchError([&] { image->read(2 * build.blockSize + 100, data.data(), 200); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
        EXPECT_EQ(error.getCode(), 1117);
        image->read(0, data.data(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), build.content.begin()));
    }
}

TEST(VdiImageTest, DamagedAndUnsupportedImagesAreRefusedWithASentenceThatSaysWhy) {
    struct CCase {
        const char* what;
        size_t at;
        unsigned long long value;
        int count;
        const char* said;
    };
    const std::vector<CCase> cases = {
        {"signature", 64, 0xBEDA1080u, 4, "does not begin with a VirtualBox"},
        {"version 1.0", 68, 0x00010000u, 4, "version 1.0"},
        {"header length", 72, 100, 4, "header's length"},
        {"differencing", 76, 4, 4, "differencing image"},
        {"undo", 76, 3, 4, "undo image"},
        {"unknown type", 76, 9, 4, "image type 9"},
        {"sector size", 360, 4096, 4, "sectors of 4096 bytes"},
        {"size not in sectors", 368, 6 * 4 * KiB - 1000, 8, "whole number of sectors"},
        {"size zero", 368, 0, 8, "whole number of sectors"},
        {"size beyond bound", 368, 1ull << 62, 8, "whole number of sectors"},
        {"block size not a power of two", 376, 3 * KiB, 4, "not a power of two"},
        {"block size too large", 376, 1ull << 30, 4, "not a power of two"},
        {"extra data in blocks", 380, 512, 4, "extra data"},
        {"too few blocks", 384, 5, 4, "fewer than the 6 blocks"},
        {"map outside the file", 340, 0x7FFFFF00u, 4, "block map at byte"},
        {"map inside the header", 340, 8, 4, "inside the header"},
        {"data inside the map", 344, 516, 4, "begins inside its block map"},
    };
    for (const CCase& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        std::vector<unsigned char> bytes = CVdiBuild().build();
        putLittleEndian(&bytes[testCase.at], testCase.value, testCase.count);
        const vesk::CError error = catchError([&] { openBytes(bytes); });
        const std::string said = narrow(error.getMessage());
        EXPECT_EQ(error.getCategory(), vesk::String(L"image"));
        EXPECT_NE(said.find(testCase.said), std::string::npos) << said;
        EXPECT_EQ(said.find("The VDI image cannot be opened: "), 0u) << said;
    }
    const vesk::CError error = catchError([] { openBytes(std::vector<unsigned char>(300, 0)); });
    EXPECT_NE(narrow(error.getMessage()).find("too short"), std::string::npos);
}

}  // namespace
