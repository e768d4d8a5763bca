// The VHDX reader: the images qemu-img makes read as their raw conversions (in pieces, from
// several threads), and images made here for what qemu-img does not write: 4096-byte sectors,
// differencing images over a parent, logs with changes still to replay; damaged and hostile
// images refused at the open or failing the read that meets them.
#include "CatchError.h"
#include "MemoryLayer.h"
#include "ReadFileLayer.h"
#include "TestBytes.h"
#include "VhdxBuilder.h"

#include "formats/Crc32c.h"
#include "formats/VhdxImage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using klv::CVhdxImage;
using vesk::P;
using CDescriptor = CVhdxBuilder::CLogDescriptor;

namespace {

constexpr long long MiB = 1 << 20;

std::vector<unsigned char> readAll(klv::IDiskLayer& layer) {
    std::vector<unsigned char> bytes(size_t(layer.getSize()));
    layer.read(0, bytes.data(), bytes.size());
    return bytes;
}

std::vector<unsigned char> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
}

// Opens the parents the tests name from images kept in memory, each as a VHDX; a name it does
// not hold is a file that is not there.
class CMemoryResolver : public klv::IImageResolver {
public:
    std::map<std::string, std::vector<unsigned char>> images;
    std::vector<std::string> asked;

    P<klv::IDiskLayer> openRelatedFile(const vesk::String& path) override {
        throw vesk::CError(L"No file " + path, L"sys", 2);
    }
    P<klv::IDiskLayer> openParentImage(const vesk::String& path, klv::EImageFormat) override {
        asked.push_back(path.toUtf8());
        const auto found = images.find(path.toUtf8());
        if (found == images.end()) throw vesk::CError(L"No file " + path, L"sys", 2);
        return new CVhdxImage(new CMemoryLayer(found->second, CMemoryLayer::EMode::readOnly), *this);
    }
};

P<CVhdxImage> open(const std::vector<unsigned char>& bytes, CMemoryResolver& resolver) {
    return new CVhdxImage(new CMemoryLayer(bytes, CMemoryLayer::EMode::readOnly), resolver);
}

P<CVhdxImage> open(const std::vector<unsigned char>& bytes) {
    CMemoryResolver resolver;
    return open(bytes, resolver);
}

std::wstring openError(const std::vector<unsigned char>& bytes) {
    return catchError([&] { open(bytes); }).getMessage().toStdWString();
}

long long readError(klv::IDiskLayer& layer, long long offset, size_t length) {
    std::vector<unsigned char> bytes(length);
    return catchError([&] { layer.read(offset, bytes.data(), length); }).getCode();
}

// Reads the whole layer in pieces of odd sizes at odd offsets and compares each with the model.
void expectPiecesMatch(klv::IDiskLayer& layer, const std::vector<unsigned char>& model, size_t firstPiece) {
    std::vector<unsigned char> piece;
    size_t length = firstPiece;
    for (size_t at = 0; at < model.size();) {
        const size_t take = std::min(length, model.size() - at);
        piece.resize(take);
        layer.read(long(at), piece.data(), take);
        ASSERT_TRUE(std::equal(piece.begin(), piece.end(), model.begin() + long(at))) << "at " << at;
        at += take;
        length = length * 7 % 1000003 + 1;
    }
}

// The qemu-img images, from the folder the test command made them in.
struct CQemuCase {
    const char* name;
    const wchar_t* subformat;
};

class VhdxQemuImage : public ::testing::TestWithParam<CQemuCase> {};

TEST_P(VhdxQemuImage, ReadsAsItsRawConversionWholeInPiecesAndFromSeveralThreads) {
    const char* folder = std::getenv("KALVIMO_FORMAT_IMAGES");
    if (!folder) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set";
    const std::string base = std::string(folder) + "/" + GetParam().name;
    const std::vector<unsigned char> raw = fileBytes(base + ".raw");
    ASSERT_FALSE(raw.empty());
    CMemoryResolver resolver;
    P<CVhdxImage> image = new CVhdxImage(new CReadFileLayer(base + ".vhdx"), resolver);
    EXPECT_EQ(image->getFormatName(), vesk::String(L"VHDX"));
    EXPECT_EQ(image->getSubformat(), vesk::String(GetParam().subformat));
    EXPECT_EQ(image->getSize(), (long long)raw.size());
    EXPECT_EQ(image->getLogicalSectorSize(), 512);
    EXPECT_TRUE(image->getParents().empty());
    EXPECT_FALSE(image->isWritable());
    EXPECT_TRUE(readAll(*image) == raw);
    expectPiecesMatch(*image, raw, 777);
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 4; ++seed)
        threads.emplace_back([&, seed] { expectPiecesMatch(*image, raw, 4096 * seed + 511 * seed); });
    for (auto& thread : threads) thread.join();
}

INSTANTIATE_TEST_SUITE_P(Images, VhdxQemuImage,
                         ::testing::Values(CQemuCase{"vhdx-dynamic-1m", L"dynamic, 1 MiB blocks"},
                                           CQemuCase{"vhdx-dynamic-default", L"dynamic, 8 MiB blocks"},
                                           CQemuCase{"vhdx-dynamic-8m-log", L"dynamic, 8 MiB blocks"},
                                           CQemuCase{"vhdx-fixed", L"fixed, 1 MiB blocks"},
                                           CQemuCase{"vhdx-converted", L"dynamic, 2 MiB blocks"}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(Crc32c, GivesTheCastagnoliCheckValue) {
    EXPECT_EQ(klv::CCrc32c::of("123456789", 9), 0xE3069283u);
    EXPECT_EQ(klv::CCrc32c().update("1234", 4).update("56789", 5).getValue(), 0xE3069283u);
}

// A dynamic image made here with blocks of every state a host writes, beside its model.
struct CDynamicFixture {
    CVhdxBuilder builder;
    std::vector<unsigned char> model;

    explicit CDynamicFixture(uint32_t sector = 512, long long size = 6 * MiB + 4096)
        : builder(size, 1 << 20, sector), model(size_t(size), 0) {
        present(0, 1);
        builder.setBlock(1, CVhdxBuilder::zero);
        present(2, 2);
        builder.setBlock(3, CVhdxBuilder::unmapped);
        builder.setBlock(4, CVhdxBuilder::undefined);
        present(5, 3);
        present(6, 4);  // the last block, beyond the disk's end in part
    }

    void present(uint64_t block, unsigned seed) {
        const auto data = pattern(size_t(MiB), seed);
        builder.setBlock(block, CVhdxBuilder::fullyPresent, data);
        const size_t at = size_t(block * MiB), take = std::min(size_t(MiB), model.size() - at);
        std::copy(data.begin(), data.begin() + long(take), model.begin() + long(at));
    }
};

TEST(VhdxImage, ReadsADynamicImageWithBlocksOfEveryStateAndBothSectorSizes) {
    for (const uint32_t sector : {512u, 4096u}) {
        CDynamicFixture fixture(sector);
        P<CVhdxImage> image = open(fixture.builder.finish());
        EXPECT_EQ(image->getLogicalSectorSize(), sector);
        EXPECT_EQ(image->getSize(), (long long)fixture.model.size());
        EXPECT_EQ(image->getSubformat(), vesk::String(sector == 4096 ? L"dynamic, 1 MiB blocks, 4096-byte sectors"
                                                                     : L"dynamic, 1 MiB blocks"));
        EXPECT_TRUE(readAll(*image) == fixture.model);
        expectPiecesMatch(*image, fixture.model, 1000);
    }
}

TEST(VhdxImage, ReadsTheTableAcrossChunksWithTheirSectorBitmapEntriesBetween) {
    // 512-byte sectors and 1 MiB blocks: 4096 blocks a chunk, so block 4096 follows a bitmap
    // entry in the table.
    CVhdxBuilder builder(4097 * MiB);
    std::vector<unsigned char> block = pattern(size_t(MiB), 7);
    builder.setBlock(4095, CVhdxBuilder::fullyPresent, pattern(size_t(MiB), 6));
    builder.setBlock(4096, CVhdxBuilder::fullyPresent, block);
    builder.bat[builder.bitmapEntry(0)] = 0;
    P<CVhdxImage> image = open(builder.finish());
    std::vector<unsigned char> bytes(size_t(2 * MiB));
    image->read(4095 * MiB, bytes.data(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin() + MiB, bytes.end(), block.begin()));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + MiB, pattern(size_t(MiB), 6).begin()));
}

TEST(VhdxImage, TakesTheIntactHeaderWrittenLast) {
    for (const bool damageNewer : {false, true}) {
        CVhdxBuilder builder(4 * MiB);
        builder.headerSequence[0] = 9, builder.headerSequence[1] = 8;
        builder.dataWriteGuid = CVhdxBuilder::guid("01010101-0202-0303-0404-050505050505");
        auto bytes = builder.finish();
        // The second header names another data write GUID: which one is taken shows.
        const auto other = CVhdxBuilder::guid("0A0A0A0A-0B0B-0C0C-0D0D-0E0E0E0E0E0E");
        std::copy(other.begin(), other.end(), bytes.begin() + 128 * 1024 + 32);
        CVhdxBuilder::reseal(bytes, 128 * 1024, 4096);
        if (damageNewer) bytes[64 * 1024 + 100] ^= 1;
        EXPECT_EQ(open(bytes)->getDataWriteGuid(), damageNewer ? other : builder.dataWriteGuid);
    }
}

TEST(VhdxImage, TakesTheSecondRegionTableWhenTheFirstIsDamaged) {
    CDynamicFixture fixture;
    auto bytes = fixture.builder.finish();
    bytes[192 * 1024 + 40] ^= 0x10;
    EXPECT_TRUE(readAll(*open(bytes)) == fixture.model);
}

// Damage done to a finished image, and the words its refusal must hold.
struct CRefusalCase {
    const char* name;
    std::function<void(CVhdxBuilder&)> before;
    std::function<void(std::vector<unsigned char>&)> after;
    const wchar_t* words;
};

TEST(VhdxImage, RefusesDamagedAndUnsupportedImagesInOneSentence) {
    using B = CVhdxBuilder;
    auto none = [](B&) {};
    auto untouched = [](std::vector<unsigned char>&) {};
    auto metadataField = [](size_t item, size_t at, uint32_t value) {
        // The builder places the items 8-byte aligned from 64 KiB in this order: parameters (8),
        // size (8), page 83 (16), logical sector (4, padded to 8), physical sector.
        static const size_t offsets[] = {0, 8, 16, 32, 40};
        return [=](std::vector<unsigned char>& bytes) {
            B::put32(bytes, size_t(B::metadataOffset + 64 * 1024 + offsets[item] + at), value);
        };
    };
    const std::vector<CRefusalCase> cases = {
        {"no identifier", none, [](auto& bytes) { bytes[0] = 'x'; }, L"file identifier"},
        {"short file", none, [](auto& bytes) { bytes.resize(4096); }, L"shorter"},
        {"both headers damaged", none,
         [](auto& bytes) {
             bytes[64 * 1024 + 200] ^= 1;
             bytes[128 * 1024 + 200] ^= 1;
         },
         L"headers"},
        {"header version 2", none,
         [](auto& bytes) {
             for (size_t at : {64 * 1024, 128 * 1024}) B::put16(bytes, at + 66, 2), B::reseal(bytes, at, 4096);
         },
         L"version 2"},
        {"both region tables damaged", none,
         [](auto& bytes) {
             bytes[192 * 1024 + 20] ^= 1;
             bytes[256 * 1024 + 20] ^= 1;
         },
         L"region tables"},
        {"unknown required region",
         [](B& builder) {
             builder.extraRegions.push_back({B::guid("12345678-1234-1234-1234-123456789ABC"), true});
         },
         untouched, L"region this reader does not know ({12345678-1234-1234-1234-123456789ABC})"},
        {"region outside the file", none,
         [](auto& bytes) {
             for (size_t at : {192 * 1024, 256 * 1024})
                 B::put64(bytes, at + 16 + 16, 1ull << 40), B::reseal(bytes, at, 65536);
         },
         L"outside the file"},
        {"unknown required metadata",
         [](B& builder) {
             builder.extraItems.push_back({B::guid("87654321-4321-4321-4321-CBA987654321"), true, {1, 2, 3, 4}});
         },
         untouched, L"metadata this reader does not know"},
        {"block size not a power of two", none, metadataField(0, 0, 3 << 20), L"block size"},
        {"block size of 512 MiB", none, metadataField(0, 0, 512u << 20), L"block size"},
        {"logical sector of 1024", none, metadataField(3, 0, 1024), L"sector size"},
        {"virtual size not whole sectors", none, metadataField(1, 0, 4 * MiB + 100), L"virtual size"},
        {"virtual size zero", none, metadataField(1, 0, 0), L"virtual size"},
        {"table shorter than the disk", none,
         [](auto& bytes) { B::put64(bytes, size_t(B::metadataOffset + 64 * 1024 + 8), 1ull << 40); },
         L"shorter than its virtual size"},
        {"metadata item outside its region", none,
         [](auto& bytes) { B::put32(bytes, size_t(B::metadataOffset + 32 + 16), 2 << 20); },
         L"item where it cannot be"},
        {"metadata signature", none, [](auto& bytes) { bytes[B::metadataOffset] = 'x'; }, L"metadata table"},
        {"differencing without a locator", none, metadataField(0, 4, 2), L"without a parent locator"},
    };
    for (const auto& test : cases) {
        CVhdxBuilder builder(4 * MiB);
        test.before(builder);
        auto bytes = builder.finish();
        test.after(bytes);
        const std::wstring message = openError(bytes);
        EXPECT_NE(message.find(test.words), std::wstring::npos) << test.name << ": " << vesk::String(message).toUtf8();
        EXPECT_NE(message.find(L"VHDX"), std::wstring::npos) << test.name;
    }
}

TEST(VhdxImage, ReadsPastAnUnknownRegionOrMetadataItemThatIsNotRequired) {
    CDynamicFixture fixture;
    fixture.builder.extraRegions.push_back({CVhdxBuilder::guid("12345678-1234-1234-1234-123456789ABC"), false});
    fixture.builder.extraItems.push_back({CVhdxBuilder::guid("87654321-4321-4321-4321-CBA987654321"), false, {1, 2}});
    EXPECT_TRUE(readAll(*open(fixture.builder.finish())) == fixture.model);
}

TEST(VhdxImage, FailsTheReadOfABlockTheTablePlacesBadlyAndReadsTheOthers) {
    using B = CVhdxBuilder;
    struct CCase {
        const char* name;
        uint64_t entry;
    };
    const std::vector<CCase> cases = {
        {"beyond the file", (uint64_t(1) << 40) | B::fullyPresent},
        {"at the end of the file", (uint64_t(64) << 20) | B::fullyPresent},
        {"over the headers", B::fullyPresent},
        {"the highest offset", ~uint64_t(0xFFFFF) | B::fullyPresent},
        {"held in part without a parent", (uint64_t(4) << 20) | B::partiallyPresent},
        {"a state of no meaning", (uint64_t(4) << 20) | 4},
    };
    for (const auto& test : cases) {
        CDynamicFixture fixture;
        fixture.builder.bytes.resize(size_t(64 * MiB));
        fixture.builder.bat[fixture.builder.payloadEntry(3)] = test.entry;
        P<CVhdxImage> image = open(fixture.builder.finish());
        EXPECT_EQ(readError(*image, 3 * MiB + 512, 512), 1117) << test.name;
        EXPECT_EQ(readError(*image, 2 * MiB, size_t(2 * MiB)), 1117) << test.name;
        std::vector<unsigned char> bytes(size_t(3 * MiB));
        image->read(0, bytes.data(), bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), fixture.model.begin())) << test.name;
    }
}

TEST(VhdxImage, RefusesWritesAndTrimsAndRequestsOutsideTheDisk) {
    CDynamicFixture fixture;
    P<CVhdxImage> image = open(fixture.builder.finish());
    unsigned char byte = 0;
    EXPECT_EQ(catchError([&] { image->write(0, &byte, 1); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { image->trim(0, 512); }).getCode(), 19);
    EXPECT_EQ(readError(*image, image->getSize() - 1, 2), 87);
}

// A differencing image over a parent, with blocks that are the child's, the parent's, zeros,
// and blocks held in part whose sector bitmap picks sector by sector.
struct CDifferencingFixture {
    static constexpr long long size = 5 * MiB;
    std::vector<unsigned char> parentModel = pattern(size_t(size), 3);
    std::vector<unsigned char> model = parentModel;
    CMemoryResolver resolver;
    CVhdxBuilder child{size, 1 << 20, 512, true};
    CVhdxBuilder::CGuid parentGuid = CVhdxBuilder::guid("{C0C0C0C0-1111-2222-3333-444455556666}");

    explicit CDifferencingFixture(uint32_t sector = 512) : child(size, 1 << 20, sector, true) {
        CVhdxBuilder parent(size, 1 << 20, sector);
        parent.dataWriteGuid = parentGuid;
        for (uint64_t block = 0; block < 5; ++block)
            parent.setBlock(block, CVhdxBuilder::fullyPresent,
                            std::vector<unsigned char>(parentModel.begin() + long(block * MiB),
                                                       parentModel.begin() + long((block + 1) * MiB)));
        resolver.images["parent.vhdx"] = parent.finish();
        child.locator.entries = {
            {"parent_linkage", "{C0C0C0C0-1111-2222-3333-444455556666}"},
            {"relative_path", "parent.vhdx"},
            {"absolute_win32_path", "C:\\images\\parent.vhdx"},
            {"volume_path", "\\\\?\\Volume{26a21bda-a627-11d7-9931-806e6f6e6963}\\images\\parent.vhdx"}};
        // Block 0: the child's whole; 1: the parent's; 2: zeros; 3 and 4 in part.
        const auto own = pattern(size_t(MiB), 11);
        child.setBlock(0, CVhdxBuilder::fullyPresent, own);
        std::copy(own.begin(), own.end(), model.begin());
        child.setBlock(1, CVhdxBuilder::notPresent);
        child.setBlock(2, CVhdxBuilder::zero);
        std::fill(model.begin() + 2 * MiB, model.begin() + 3 * MiB, 0);
        const uint64_t sectorsPerBlock = MiB / sector;
        std::vector<unsigned char> bitmap(size_t(4 * sectorsPerBlock / 8 + 1024), 0);
        for (uint64_t block : {3u, 4u}) {
            const auto data = pattern(size_t(MiB), unsigned(20 + block));
            child.setBlock(block, CVhdxBuilder::partiallyPresent, data);
            for (uint64_t index = 0; index < sectorsPerBlock; ++index) {
                // Runs of several lengths, whole bitmap bytes among them, single sectors too.
                const bool present = (index % 37) < 20 || (index >= 64 && index < 200) || index == sectorsPerBlock - 1;
                if (!present) continue;
                const uint64_t bit = block * sectorsPerBlock + index;
                bitmap[bit / 8] |= uint8_t(1 << (bit % 8));
                std::copy(data.begin() + long(index * sector), data.begin() + long((index + 1) * sector),
                          model.begin() + long(block * MiB + index * sector));
            }
        }
        child.setBitmap(0, bitmap);
    }
};

TEST(VhdxImage, ReadsADifferencingImageSectorBySectorOverItsParent) {
    for (const uint32_t sector : {512u, 4096u}) {
        CDifferencingFixture fixture(sector);
        P<CVhdxImage> image = open(fixture.child.finish(), fixture.resolver);
        EXPECT_EQ(image->getSubformat().toStdWString().rfind(L"differencing, 1 MiB blocks", 0), 0u);
        ASSERT_EQ(image->getParents().size(), 1u);
        EXPECT_EQ(image->getParents()[0], vesk::String(L"parent.vhdx"));
        EXPECT_TRUE(readAll(*image) == fixture.model);
        expectPiecesMatch(*image, fixture.model, 333);
        std::vector<std::thread> threads;
        for (unsigned seed = 1; seed <= 3; ++seed)
            threads.emplace_back([&, seed] { expectPiecesMatch(*image, fixture.model, 511 * seed + 100); });
        for (auto& thread : threads) thread.join();
    }
}

TEST(VhdxImage, FindsTheParentByItsAbsolutePathWhenTheRelativeOneFails) {
    CDifferencingFixture fixture;
    fixture.resolver.images["C:\\images\\parent.vhdx"] = fixture.resolver.images["parent.vhdx"];
    fixture.resolver.images.erase("parent.vhdx");
    P<CVhdxImage> image = open(fixture.child.finish(), fixture.resolver);
    EXPECT_EQ(fixture.resolver.asked, (std::vector<std::string>{"parent.vhdx", "C:\\images\\parent.vhdx"}));
    EXPECT_EQ(image->getParents()[0], vesk::String(L"C:\\images\\parent.vhdx"));
    EXPECT_TRUE(readAll(*image) == fixture.model);
}

TEST(VhdxImage, RefusesAParentWhoseIdentityIsNotTheOneRecorded) {
    CDifferencingFixture fixture;
    fixture.child.locator.entries[0].second = "{C0C0C0C0-1111-2222-3333-444455556667}";
    const auto error = catchError([&] { open(fixture.child.finish(), fixture.resolver); });
    EXPECT_NE(error.getMessage().toStdWString().find(L"its parent has changed"), std::wstring::npos);
}

TEST(VhdxImage, PassesOnTheResolversRefusalWhenNoParentOpens) {
    CDifferencingFixture fixture;
    fixture.resolver.images.clear();
    EXPECT_EQ(catchError([&] { open(fixture.child.finish(), fixture.resolver); }).getCode(), 2);
}

TEST(VhdxImage, FailsTheReadOfABlockHeldInPartWhoseBitmapIsMissingOrOutside) {
    for (const uint64_t bitmapEntry : {uint64_t(0), (uint64_t(1) << 40) | 6}) {
        CDifferencingFixture fixture;
        fixture.child.bat[fixture.child.bitmapEntry(0)] = bitmapEntry;
        P<CVhdxImage> image = open(fixture.child.finish(), fixture.resolver);
        EXPECT_EQ(readError(*image, 3 * MiB, 4096), 1117);
        std::vector<unsigned char> bytes(size_t(3 * MiB));
        image->read(0, bytes.data(), bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), fixture.model.begin()));
    }
}

// A log entry that writes the page of the table holding block 3's entry (now present, at data
// placed after the file's end) and a page of block 0, and zeros a page of block 2.
struct CLogFixture {
    CDynamicFixture fixture;
    std::vector<unsigned char> model = fixture.model;
    std::vector<CDescriptor> descriptors;
    long long newBlock = 0;

    CLogFixture() {
        CVhdxBuilder& builder = fixture.builder;
        builder.logGuid = CVhdxBuilder::guid("5EEDF00D-0000-1111-2222-333344445555");
        newBlock = builder.allocate(MiB);
        const auto blockData = pattern(size_t(MiB), 77);
        std::copy(blockData.begin(), blockData.end(), builder.bytes.begin() + newBlock);
        std::copy(blockData.begin(), blockData.end(), model.begin() + 3 * MiB);
        // The table's first page as it is to be: block 3 present at newBlock.
        std::vector<unsigned char> tablePage(4096, 0);
        for (uint64_t index = 0; index < 512 && index < builder.batEntries; ++index)
            CVhdxBuilder::put64(tablePage, size_t(index * 8), builder.bat[index]);
        CVhdxBuilder::put64(tablePage, size_t(builder.payloadEntry(3) * 8),
                            uint64_t(newBlock) | CVhdxBuilder::fullyPresent);
        descriptors.push_back({false, uint64_t(CVhdxBuilder::batOffset), 0, tablePage});
        const uint64_t block0 = builder.bat[0] & ~uint64_t(0xFFFFF);
        const auto page = pattern(4096, 99);
        descriptors.push_back({false, block0 + 8192, 0, page});
        std::copy(page.begin(), page.end(), model.begin() + 8192);
        const uint64_t block2 = builder.bat[2] & ~uint64_t(0xFFFFF);
        descriptors.push_back({true, block2 + 4096, 3 * 4096, {}});
        std::fill(model.begin() + 2 * MiB + 4096, model.begin() + 2 * MiB + 4 * 4096, 0);
    }
};

TEST(VhdxImage, ReplaysTheLogsPendingChangesInMemoryAndNeverWritesTheFile) {
    CLogFixture log;
    log.fixture.builder.addLogEntry(0, 5, 0, log.descriptors);
    const auto bytes = log.fixture.builder.finish();
    P<CMemoryLayer> file = new CMemoryLayer(bytes, CMemoryLayer::EMode::writable);
    CMemoryResolver resolver;
    P<CVhdxImage> image = new CVhdxImage(file, resolver);
    EXPECT_EQ(image->getReplayedLogEntries(), 1);
    EXPECT_TRUE(readAll(*image) == log.model);
    EXPECT_EQ(file->getCalls(CMemoryLayer::ECall::write), 0);
    EXPECT_TRUE(file->getBytes() == bytes);
}

TEST(VhdxImage, ReplaysTheLongestSequenceFromItsTailAcrossTheLogsEnd) {
    // Entry 5 at the log's last page but one runs on into its start; entry 6 follows it; a
    // torn entry 7 (its checksum broken) ends nothing; an entry of another log is no part.
    CLogFixture log;
    CVhdxBuilder& builder = log.fixture.builder;
    const uint32_t last = uint32_t(CVhdxBuilder::logLength / 4096) - 1;
    builder.addLogEntry(last, 5, last * 4096, {log.descriptors[0], log.descriptors[1]});
    builder.addLogEntry(2, 6, last * 4096, {log.descriptors[2]});
    builder.addLogEntry(3, 7, last * 4096, {{true, uint64_t(builder.bat[0] & ~uint64_t(0xFFFFF)), 4096, {}}});
    builder.bytes[CVhdxBuilder::logOffset + 3 * 4096 + 100] ^= 1;
    const auto other = CVhdxBuilder::guid("0DDBA11-0000-0000-0000-000000000000");
    builder.addLogEntry(10, 8, 10 * 4096, {{true, uint64_t(builder.bat[0] & ~uint64_t(0xFFFFF)), 4096, {}}}, 0, 0,
                        &other);
    P<CVhdxImage> image = open(builder.finish());
    EXPECT_EQ(image->getReplayedLogEntries(), 2);
    EXPECT_TRUE(readAll(*image) == log.model);
}

TEST(VhdxImage, ReadsAsIsALogWithNoEntryOfItsGuid) {
    CDynamicFixture fixture;
    fixture.builder.logGuid = CVhdxBuilder::guid("5EEDF00D-0000-1111-2222-333344445555");
    P<CVhdxImage> image = open(fixture.builder.finish());
    EXPECT_EQ(image->getReplayedLogEntries(), 0);
    EXPECT_TRUE(readAll(*image) == fixture.model);
}

TEST(VhdxImage, ReadsZerosWhereTheLogMakesTheFileLongerThanItIs) {
    // The table page points block 3 at newBlock, but the file ends before it: the entry's last
    // file offset says the file reaches past it, so the block reads as zeros, not as an error.
    CLogFixture log;
    CVhdxBuilder& builder = log.fixture.builder;
    const uint64_t fileEnd = uint64_t(log.newBlock) + MiB;
    builder.addLogEntry(0, 5, 0, {log.descriptors[0]}, uint64_t(log.newBlock), fileEnd);
    auto bytes = builder.finish();
    bytes.resize(size_t(log.newBlock));
    P<CVhdxImage> image = open(bytes);
    std::vector<unsigned char> block(size_t(MiB), 1);
    image->read(3 * MiB, block.data(), block.size());
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](unsigned char byte) { return byte == 0; }));
}

TEST(VhdxImage, RefusesALogItCannotReplay) {
    {
        // The file is shorter than it was when the entry was written: data the log relies on
        // is gone.
        CLogFixture log;
        log.fixture.builder.addLogEntry(0, 5, 0, log.descriptors, uint64_t(64 * MiB), uint64_t(64 * MiB));
        EXPECT_NE(openError(log.fixture.builder.finish()).find(L"its log holds changes not yet applied"),
                  std::wstring::npos);
    }
    {
        CLogFixture log;
        log.fixture.builder.addLogEntry(0, 5, 0, log.descriptors);
        auto bytes = log.fixture.builder.finish();
        for (size_t at : {64 * 1024, 128 * 1024})
            CVhdxBuilder::put64(bytes, at + 72, uint64_t(1) << 40), CVhdxBuilder::reseal(bytes, at, 4096);
        EXPECT_NE(openError(bytes).find(L"its log holds changes not yet applied"), std::wstring::npos);
    }
}

}  // namespace
