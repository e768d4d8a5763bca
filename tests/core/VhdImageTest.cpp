// The VHD reader: the fixed and dynamic disks that qemu-img makes read as their raw bytes;
// differencing disks built here over those and over disks built here, their parents found by
// the relative locator, then the absolute one, then the deprecated ones, and checked by
// identity; and the damaged disks it refuses or whose reads it fails.
#include "CatchError.h"
#include "MemoryLayer.h"
#include "ImageReadChecks.h"
#include "ReadFileLayer.h"
#include "TestBytes.h"

#include "DiskLayerReport.h"
#include "formats/BigEndian.h"
#include "formats/VhdImage.h"

#include <vesk/Error.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <map>
#include <random>
#include <string>
#include <thread>

using klv::CVhdImage;
using klv::putBigEndian;
using klv::IDiskLayer;
using vesk::P;

namespace {

constexpr long long KiB = 1024;
constexpr long long MiB = 1024 * KiB;

// Files beside the image as a folder holds them, or in memory by name, and parents opened as
// VHDs in their turn; a chain deeper than a few disks is refused as a loop.
class CTestResolver : public klv::IImageResolver {
public:
    explicit CTestResolver(std::string folder = std::string()) : folder(std::move(folder)) {}

    std::map<std::string, std::vector<unsigned char>> memoryFiles;
    std::vector<std::string> asked;
    std::vector<P<CMemoryLayer>> opened;

    P<IDiskLayer> openRelatedFile(const vesk::String& recordedPath) override {
        std::string path = narrow(recordedPath);
        asked.push_back(path);
        for (char& ch : path)
            if (ch == '\\') ch = '/';
        if (path.compare(0, 2, "./") == 0) path.erase(0, 2);
        const auto found = memoryFiles.find(path);
        if (found != memoryFiles.end()) {
            P<CMemoryLayer> layer = new CMemoryLayer(found->second, CMemoryLayer::EMode::readOnly);
            opened.push_back(layer);
            return layer;
        }
        if (folder.empty()) throw vesk::CError(L"No such file.");
        return new CReadFileLayer(path[0] == '/' ? path : folder + "/" + path);
    }

    P<IDiskLayer> openParentImage(const vesk::String& recordedPath, klv::EImageFormat) override {
        if (depth >= 4) throw vesk::CError(L"The chain of parents is too deep.", L"image", -1);
        P<IDiskLayer> file = openRelatedFile(recordedPath);
        ++depth;
        try {
            P<IDiskLayer> image = new CVhdImage(file, *this);
            --depth;
            return image;
        } catch (...) {
            --depth;
            throw;
        }
    }

private:
    std::string folder;
    int depth = 0;
};

// Reads of odd sizes at odd offsets, from several threads at once, each compared with the model.
// ---- A VHD built byte by byte ----

void seal(std::vector<unsigned char>& bytes, size_t at, size_t length, size_t checksumAt) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        if (i < checksumAt || i >= checksumAt + 4) sum += bytes[at + i];
    putBigEndian(&bytes[at + checksumAt], ~sum, 4);
}

using CId = CVhdImage::CUniqueId;

CId idOf(unsigned char seed) {
    CId id;
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(seed * 17 + i);
    return id;
}

std::vector<unsigned char> utf16le(const std::string& text) {
    std::vector<unsigned char> bytes;
    for (char ch : text) {
        bytes.push_back(static_cast<unsigned char>(ch));
        bytes.push_back(0);
    }
    return bytes;
}

struct CLocator {
    std::string code;
    std::vector<unsigned char> bytes;
};

struct CVhdBuild {
    uint32_t type = 3;
    long long size = 96 * KiB;
    long long blockSize = 16 * KiB;
    CId id = idOf(1);
    CId parentId = idOf(0);
    std::vector<CLocator> locators;
    // The disk's bytes, and which sectors the disk holds (the others its parent's, or zeros).
    std::vector<unsigned char> content;
    std::vector<bool> present;

    // Where the builder put things, for the tests that damage them.
    size_t headerAt = 512;
    size_t tableAt = 1536;
    std::vector<size_t> blockAt;

    static constexpr size_t footerChecksum = 64;
    static constexpr size_t headerChecksum = 36;

    CVhdBuild() {
        content = pattern(static_cast<size_t>(size), 3);
        present.assign(static_cast<size_t>(size / 512), true);
    }

    void setSize(long long newSize) {
        size = newSize;
        content = pattern(static_cast<size_t>(size), 3);
        present.assign(static_cast<size_t>(size / 512), true);
    }

    std::vector<unsigned char> footer() const {
        std::vector<unsigned char> bytes(512);
        std::copy_n("conectix", 8, bytes.begin());
        putBigEndian(&bytes[8], 2, 4);
        putBigEndian(&bytes[12], 0x00010000, 4);
        putBigEndian(&bytes[16], type == 2 ? ~0ull : headerAt, 8);
        std::copy_n("test", 4, bytes.begin() + 28);
        putBigEndian(&bytes[40], static_cast<unsigned long long>(size), 8);
        putBigEndian(&bytes[48], static_cast<unsigned long long>(size), 8);
        putBigEndian(&bytes[60], type, 4);
        std::copy(id.begin(), id.end(), bytes.begin() + 68);
        seal(bytes, 0, 512, footerChecksum);
        return bytes;
    }

    // The model of what the disk reads as over a parent's bytes (empty: none).
    std::vector<unsigned char> model(const std::vector<unsigned char>& parent = {}) const {
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        for (size_t s = 0; s < present.size(); ++s)
            for (size_t i = s * 512; i < s * 512 + 512; ++i)
                bytes[i] = present[s] ? content[i] : i < parent.size() ? parent[i] : 0;
        return bytes;
    }

    std::vector<unsigned char> build() {
        if (type == 2) {
            std::vector<unsigned char> bytes = content;
            const std::vector<unsigned char> end = footer();
            bytes.insert(bytes.end(), end.begin(), end.end());
            return bytes;
        }
        const long long blocks = (size + blockSize - 1) / blockSize;
        const size_t tableBytes = static_cast<size_t>((blocks * 4 + 511) / 512 * 512);
        std::vector<unsigned char> bytes(tableAt + tableBytes, 0);
        std::vector<unsigned char> start = footer();
        std::copy(start.begin(), start.end(), bytes.begin());
        unsigned char* header = &bytes[headerAt];
        std::copy_n("cxsparse", 8, header);
        putBigEndian(header + 8, ~0ull, 8);
        putBigEndian(header + 16, tableAt, 8);
        putBigEndian(header + 24, 0x00010000, 4);
        putBigEndian(header + 28, static_cast<unsigned long long>(blocks), 4);
        putBigEndian(header + 32, static_cast<unsigned long long>(blockSize), 4);
        std::copy(parentId.begin(), parentId.end(), header + 40);
        for (size_t i = 0; i < locators.size(); ++i) {
            const size_t at = bytes.size();
            const size_t space = (locators[i].bytes.size() + 511) / 512 * 512;
            bytes.resize(at + space, 0);
            std::copy(locators[i].bytes.begin(), locators[i].bytes.end(), bytes.begin() + at);
            unsigned char* locator = &bytes[headerAt + 576 + i * 24];
            std::copy_n(locators[i].code.c_str(), 4, locator);
            putBigEndian(locator + 4, space, 4);
            putBigEndian(locator + 8, locators[i].bytes.size(), 4);
            putBigEndian(locator + 16, at, 8);
        }
        seal(bytes, headerAt, 1024, headerChecksum);
        const long long sectorsPerBlock = blockSize / 512;
        const size_t bitmapBytes = static_cast<size_t>(std::max<long long>(512, (sectorsPerBlock / 8 + 511) / 512 * 512));
        blockAt.assign(static_cast<size_t>(blocks), 0);
        for (long long block = 0; block < blocks; ++block) {
            const size_t first = static_cast<size_t>(block * sectorsPerBlock);
            const size_t last = std::min(present.size(), first + static_cast<size_t>(sectorsPerBlock));
            bool any = false;
            for (size_t s = first; s < last; ++s) any = any || present[s];
            if (!any) {
                putBigEndian(&bytes[tableAt + static_cast<size_t>(block) * 4], 0xFFFFFFFFu, 4);
                continue;
            }
            const size_t at = bytes.size();
            blockAt[static_cast<size_t>(block)] = at;
            // Sectors the disk does not hold are filled with other bytes, so that reading
            // them instead of the parent's or zeros shows.
            std::vector<unsigned char> data = pattern(bitmapBytes + static_cast<size_t>(blockSize), 0x5A);
            std::fill_n(data.begin(), bitmapBytes, 0);
            for (size_t s = first; s < last; ++s) {
                if (!present[s]) continue;
                data[(s - first) / 8] |= static_cast<unsigned char>(0x80 >> ((s - first) % 8));
                std::copy_n(content.begin() + static_cast<long long>(s * 512), 512,
                            data.begin() + static_cast<long long>(bitmapBytes + (s - first) * 512));
            }
            bytes.insert(bytes.end(), data.begin(), data.end());
            putBigEndian(&bytes[tableAt + static_cast<size_t>(block) * 4], at / 512, 4);
        }
        const std::vector<unsigned char> end = footer();
        bytes.insert(bytes.end(), end.begin(), end.end());
        return bytes;
    }
};

P<CVhdImage> openBytes(const std::vector<unsigned char>& bytes, CTestResolver& resolver) {
    return new CVhdImage(new CMemoryLayer(bytes, CMemoryLayer::EMode::readOnly), resolver);
}

vesk::String refusalOf(const std::vector<unsigned char>& bytes) {
    CTestResolver resolver;
    const vesk::CError error = catchError([&] { openBytes(bytes, resolver); });
    EXPECT_EQ(error.getCategory(), vesk::String(L"image")) << narrow(error.getMessage());
    return error.getMessage();
}

// A differencing disk's present sectors: a few scattered runs, a whole block, an absent block.
void scatterPresence(CVhdBuild& child) {
    std::fill(child.present.begin(), child.present.end(), false);
    const size_t sectorsPerBlock = static_cast<size_t>(child.blockSize / 512);
    for (size_t s : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(30), sectorsPerBlock - 1, sectorsPerBlock,
                     child.present.size() - 1})
        child.present.at(s) = true;
    for (size_t s = 3 * sectorsPerBlock; s < 4 * sectorsPerBlock; ++s) child.present.at(s) = true;
}

// ---- The images qemu-img made ----

struct CImageCase {
    const char* name;
    const char* subformat;
};

void PrintTo(const CImageCase& imageCase, std::ostream* out) { *out << imageCase.name; }

class CVhdFromQemuTest : public testing::TestWithParam<CImageCase> {};

TEST_P(CVhdFromQemuTest, ReadsAsItsRawBytesWholeInPiecesAndFromSeveralThreads) {
    if (!imagesFolder()) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set";
    const std::string base = std::string(imagesFolder()) + "/" + GetParam().name;
    const std::vector<unsigned char> raw = readWholeFile(base + ".raw");
    CTestResolver resolver(imagesFolder());
    P<CVhdImage> image = new CVhdImage(new CReadFileLayer(base + ".vhd"), resolver);
    EXPECT_EQ(image->getFormatName(), vesk::String(L"VHD"));
    EXPECT_EQ(image->getSubformat(), vesk::String(GetParam().subformat));
    EXPECT_EQ(image->getSize(), static_cast<long long>(raw.size()));
    EXPECT_EQ(image->getLogicalSectorSize(), 512);
    EXPECT_TRUE(image->getParents().empty());
    EXPECT_FALSE(image->isWritable());
    EXPECT_TRUE(readAll(*image) == raw);
    expectPiecesRead(*image, raw);
}

INSTANTIATE_TEST_SUITE_P(VhdImageTest, CVhdFromQemuTest,
                         testing::Values(CImageCase{"vhd-fixed", "fixed"}, CImageCase{"vhd-dynamic", "dynamic"},
                                         CImageCase{"vhd-dynamic-exact", "dynamic"},
                                         CImageCase{"vhd-converted", "dynamic"}),
                         [](const testing::TestParamInfo<CImageCase>& info) {
                             std::string name;
                             for (const char* ch = info.param.name; *ch; ++ch)
                                 if (*ch != '-') name += *ch;
                             return name;
                         });

// The unique id at byte 68 of the footer at a file's end.
CId footerIdOf(const std::vector<unsigned char>& file) {
    CId id;
    std::copy_n(file.end() - 512 + 68, id.size(), id.begin());
    return id;
}

TEST(VhdImageTest, DifferencingDiskOverQemuParentsReadsItsSectorsAndTheParentsElsewhere) {
    if (!imagesFolder()) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set";
    for (const char* parentName : {"vhd-dynamic", "vhd-fixed"}) {
        SCOPED_TRACE(parentName);
        const std::string folder = imagesFolder();
        const std::vector<unsigned char> parentRaw = readWholeFile(folder + "/" + parentName + ".raw");
        CVhdBuild child;
        child.type = 4;
        child.blockSize = 512 * KiB;
        child.setSize(static_cast<long long>(parentRaw.size()));
        child.parentId = footerIdOf(readWholeFile(folder + "/" + parentName + ".vhd"));
        scatterPresence(child);
        child.locators = {{"W2ku", utf16le("C:\\elsewhere\\" + std::string(parentName) + ".vhd")},
                          {"W2ru", utf16le(".\\" + std::string(parentName) + ".vhd")}};
        CTestResolver resolver(folder);
        P<CVhdImage> image = openBytes(child.build(), resolver);
        EXPECT_EQ(image->getSubformat(), vesk::String(L"differencing"));
        ASSERT_EQ(image->getParents().size(), 1u);
        EXPECT_EQ(narrow(image->getParents()[0]), ".\\" + std::string(parentName) + ".vhd");
        const std::vector<unsigned char> model = child.model(parentRaw);
        EXPECT_TRUE(readAll(*image) == model);
        expectPiecesRead(*image, model);
    }
}

// ---- Differencing disks built here ----

struct CChainFixture {
    CTestResolver resolver;
    CVhdBuild parent;
    CVhdBuild child;

    CChainFixture() {
        parent.id = idOf(7);
        parent.present.assign(parent.present.size(), true);
        for (size_t s = 40; s < 64; ++s) parent.present[s] = false;  // a dynamic disk's clear sectors read zeros
        child.type = 4;
        child.id = idOf(8);
        child.parentId = parent.id;
        child.content = pattern(static_cast<size_t>(child.size), 11);
        scatterPresence(child);
        child.locators = {{"W2ru", utf16le(".\\parent.vhd")}, {"W2ku", utf16le("C:\\images\\parent.vhd")}};
    }

    void addParent(const std::string& name) { resolver.memoryFiles[name] = parent.build(); }
};

TEST(VhdImageTest, DynamicDiskReadsZerosForSectorsItsBitmapLeavesClearInsideAnAllocatedBlock) {
    CChainFixture fixture;
    CTestResolver resolver;
    P<CVhdImage> image = openBytes(fixture.parent.build(), resolver);
    EXPECT_TRUE(readAll(*image) == fixture.parent.model());
    EXPECT_EQ(image->getBlockSize(), 16 * KiB);
}

TEST(VhdImageTest, ParentFoundByEachKindOfLocatorInTurn) {
    struct CCase {
        const char* what;
        std::vector<CLocator> locators;
        const char* parentRecorded;
    };
    const std::vector<CCase> cases = {
        {"relative first", {{"W2ku", utf16le("parent.vhd")}, {"W2ru", utf16le(".\\parent.vhd")}}, ".\\parent.vhd"},
        {"absolute when the relative one names no file",
         {{"W2ru", utf16le(".\\moved.vhd")}, {"W2ku", utf16le("parent.vhd")}},
         "parent.vhd"},
        {"deprecated relative", {{"Wi2r", {'p', 'a', 'r', 'e', 'n', 't', '.', 'v', 'h', 'd', 0, 0}}}, "parent.vhd"},
        {"deprecated absolute after the others",
         {{"Wi2k", {'p', 'a', 'r', 'e', 'n', 't', '.', 'v', 'h', 'd'}}, {"W2ku", utf16le("gone.vhd")}},
         "parent.vhd"},
        {"other platforms' locators passed over",
         {{"MacX", {'/', 'x'}}, {"W2ku", utf16le("parent.vhd")}},
         "parent.vhd"},
    };
    for (const CCase& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        CChainFixture fixture;
        fixture.addParent("parent.vhd");
        fixture.child.locators = testCase.locators;
        P<CVhdImage> image = openBytes(fixture.child.build(), fixture.resolver);
        ASSERT_EQ(image->getParents().size(), 1u);
        EXPECT_EQ(narrow(image->getParents()[0]), testCase.parentRecorded);
        EXPECT_TRUE(readAll(*image) == fixture.child.model(fixture.parent.model()));
    }
}

TEST(VhdImageTest, ChainOfTwoDifferencingDisksReadsEachLayerAndListsItsParentsNearestFirst) {
    CChainFixture fixture;
    fixture.addParent("parent.vhd");
    CVhdBuild top;
    top.type = 4;
    top.id = idOf(9);
    top.parentId = fixture.child.id;
    top.content = pattern(static_cast<size_t>(top.size), 21);
    std::fill(top.present.begin(), top.present.end(), false);
    for (size_t s = 5; s < 40; ++s) top.present[s] = true;
    top.locators = {{"W2ru", utf16le(".\\child.vhd")}};
    fixture.resolver.memoryFiles["child.vhd"] = fixture.child.build();
    P<CVhdImage> image = openBytes(top.build(), fixture.resolver);
    ASSERT_EQ(image->getParents().size(), 2u);
    EXPECT_EQ(narrow(image->getParents()[0]), ".\\child.vhd");
    EXPECT_EQ(narrow(image->getParents()[1]), ".\\parent.vhd");
    EXPECT_TRUE(readAll(*image) == top.model(fixture.child.model(fixture.parent.model())));
}

TEST(VhdImageTest, ParentShorterThanTheChildReadsZerosPastItsEnd) {
    CChainFixture fixture;
    fixture.parent.setSize(48 * KiB);
    fixture.parent.id = idOf(7);
    fixture.addParent("parent.vhd");
    P<CVhdImage> image = openBytes(fixture.child.build(), fixture.resolver);
    EXPECT_TRUE(readAll(*image) == fixture.child.model(fixture.parent.model()));
}

TEST(VhdImageTest, DifferencingDiskRefusedWhenItsParentIsAnotherDiskOrCannotBeOpened) {
    {
        CChainFixture fixture;
        fixture.parent.id = idOf(99);
        fixture.addParent("parent.vhd");
        const vesk::CError error = catchError([&] { openBytes(fixture.child.build(), fixture.resolver); });
        EXPECT_NE(narrow(error.getMessage()).find("is another disk"), std::string::npos) << narrow(error.getMessage());
    }
    {
        CChainFixture fixture;
        const vesk::CError error = catchError([&] { openBytes(fixture.child.build(), fixture.resolver); });
        EXPECT_NE(narrow(error.getMessage()).find("cannot be opened"), std::string::npos) << narrow(error.getMessage());
        EXPECT_EQ(fixture.resolver.asked, (std::vector<std::string>{".\\parent.vhd", "C:\\images\\parent.vhd"}));
    }
    {
        // A disk that names itself as its parent: the resolver's bound ends the loop.
        CChainFixture fixture;
        fixture.child.parentId = fixture.child.id;
        fixture.child.locators = {{"W2ru", utf16le("self.vhd")}};
        fixture.resolver.memoryFiles["self.vhd"] = fixture.child.build();
        const vesk::CError error = catchError([&] { openBytes(fixture.child.build(), fixture.resolver); });
        EXPECT_NE(narrow(error.getMessage()).find("too deep"), std::string::npos) << narrow(error.getMessage());
    }
}

TEST(VhdImageTest, InterruptReachesTheFileAndTheParent) {
    CChainFixture fixture;
    fixture.addParent("parent.vhd");
    P<CMemoryLayer> file = new CMemoryLayer(fixture.child.build(), CMemoryLayer::EMode::readOnly);
    P<CVhdImage> image = new CVhdImage(file, fixture.resolver);
    image->interrupt();
    EXPECT_EQ(file->getInterrupts(), 1);
    ASSERT_EQ(fixture.resolver.opened.size(), 1u);
    EXPECT_EQ(fixture.resolver.opened[0]->getInterrupts(), 1);
}

TEST(VhdImageTest, TheLayerBelowTellsOfItselfThroughTheImage) {
    // A file that reports as an NBD export does: what its disk's figures show of the server.
    class CReportingLayer : public CMemoryLayer, public klv::IDiskLayerReport {
    public:
        using CMemoryLayer::CMemoryLayer;
        void addReport(klv::CDiskCountersSnapshot& snapshot) override {
            snapshot.nbdState = klv::ENbdServerState::reconnecting;
            snapshot.nbdReconnects = 3;
        }
    };
    CChainFixture fixture;
    fixture.addParent("parent.vhd");
    P<CMemoryLayer> file = new CReportingLayer(fixture.child.build(), CMemoryLayer::EMode::readOnly);
    P<CVhdImage> image = new CVhdImage(file, fixture.resolver);
    klv::CDiskCountersSnapshot snapshot;
    klv::addLayerReport(image.get(), snapshot);
    EXPECT_EQ(snapshot.nbdState, klv::ENbdServerState::reconnecting);
    EXPECT_EQ(snapshot.nbdReconnects, 3u);
}

TEST(VhdImageTest, WritesAndTrimsAreRefusedAsOfAReadOnlyDisk) {
    CVhdBuild fixed;
    fixed.type = 2;
    CTestResolver resolver;
    P<CVhdImage> image = openBytes(fixed.build(), resolver);
    EXPECT_EQ(image->getSubformat(), vesk::String(L"fixed"));
    EXPECT_TRUE(readAll(*image) == fixed.content);
    const unsigned char byte = 1;
    EXPECT_EQ(catchError([&] { image->write(0, &byte, 1); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { image->trim(0, 512); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { image->read(fixed.size - 1, const_cast<unsigned char*>(&byte), 2); }).getCode(), 87);
}

// ---- Damaged disks ----

TEST(VhdImageTest, DynamicDiskWithADamagedLastFooterOpensByItsFirstCopy) {
    CVhdBuild dynamic;
    std::vector<unsigned char> bytes = dynamic.build();
    bytes[bytes.size() - 512 + 70] ^= 1;
    CTestResolver resolver;
    P<CVhdImage> image = openBytes(bytes, resolver);
    EXPECT_TRUE(readAll(*image) == dynamic.model());
}

TEST(VhdImageTest, DamagedDisksAreRefusedWithASentenceThatSaysWhy) {
    struct CCase {
        const char* what;
        std::function<void(CVhdBuild&)> setUp;
        // Changes the built bytes; the header and footers are sealed again when reseal is set.
        std::function<void(CVhdBuild&, std::vector<unsigned char>&)> damage;
        bool reseal;
        const char* said;
    };
    auto footerField = [](size_t at, unsigned long long value, int count) {
        return [=](CVhdBuild&, std::vector<unsigned char>& bytes) {
            putBigEndian(&bytes[bytes.size() - 512 + at], value, count);
            putBigEndian(&bytes[at], value, count);
        };
    };
    auto headerField = [](size_t at, unsigned long long value, int count) {
        return [=](CVhdBuild& build, std::vector<unsigned char>& bytes) {
            putBigEndian(&bytes[build.headerAt + at], value, count);
        };
    };
    auto nothing = [](CVhdBuild&) {};
    auto fixed = [](CVhdBuild& build) { build.type = 2; };
    auto differencing = [](CVhdBuild& build) { build.type = 4; };
    const std::vector<CCase> cases = {
        {"no footer", fixed, [](CVhdBuild&, std::vector<unsigned char>& bytes) { bytes[bytes.size() - 512] = 'C'; },
         false, "does not end with a VHD footer"},
        {"fixed footer's checksum", fixed,
         [](CVhdBuild&, std::vector<unsigned char>& bytes) { bytes[bytes.size() - 512 + 70] ^= 1; }, false,
         "checksum does not match"},
        {"both footers damaged", nothing,
         [](CVhdBuild&, std::vector<unsigned char>& bytes) {
             bytes[bytes.size() - 512 + 70] ^= 1;
             bytes[70] ^= 1;
         },
         false, "checksum does not match"},
        {"too short", fixed, [](CVhdBuild&, std::vector<unsigned char>& bytes) { bytes.resize(300); }, false,
         "too short"},
        {"format version", nothing, footerField(12, 0x00020000, 4), true, "format version is 2.0"},
        {"disk type", nothing, footerField(60, 5, 4), true, "disk type 5"},
        {"size not in sectors", nothing, footerField(48, 96 * KiB + 100, 8), true, "whole number of sectors"},
        {"size beyond bound", nothing, footerField(48, 1ull << 60, 8), true, "whole number of sectors"},
        {"fixed disk cut short", fixed, footerField(48, 96 * KiB + 512, 8), true, "cut short"},
        {"header outside the file", nothing, footerField(16, 1ull << 40, 8), true, "lies outside the file"},
        {"header missing", nothing, footerField(16, 1536, 8), true, "header is missing"},
        {"header checksum", nothing, [](CVhdBuild& build, std::vector<unsigned char>& bytes) {
             bytes[build.headerAt + 100] ^= 1;
         }, false, "header is damaged"},
        {"header version", nothing, headerField(24, 0x00020000, 4), true, "header has version 2.0"},
        {"block size not a power of two", nothing, headerField(32, 24 * KiB, 4), true, "not a power of two"},
        {"block size too large", nothing, headerField(32, 512 * MiB, 4), true, "not a power of two"},
        {"block size zero", nothing, headerField(32, 0, 4), true, "not a power of two"},
        {"too few table entries", nothing, headerField(28, 5, 4), true, "fewer than the 6 blocks"},
        {"table past the end", nothing, headerField(16, 1ull << 33, 8), true, "runs past the end"},
        {"differencing without locators", differencing, [](CVhdBuild&, std::vector<unsigned char>&) {}, false,
         "records no Windows path"},
        {"locator outside the file",
         [](CVhdBuild& build) {
             build.type = 4;
             build.locators = {{"W2ru", utf16le("parent.vhd")}};
         },
         headerField(576 + 16, 1ull << 40, 8), true, "lies outside the file"},
        {"locator longer than a path",
         [](CVhdBuild& build) {
             build.type = 4;
             build.locators = {{"W2ru", utf16le("parent.vhd")}};
         },
         headerField(576 + 8, 0x7FFFFFFF, 4), true, "longer than a path"},
    };
    for (const CCase& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        CVhdBuild build;
        testCase.setUp(build);
        std::vector<unsigned char> bytes = build.build();
        testCase.damage(build, bytes);
        if (testCase.reseal) {
            seal(bytes, bytes.size() - 512, 512, CVhdBuild::footerChecksum);
            if (build.type != 2) {
                seal(bytes, 0, 512, CVhdBuild::footerChecksum);
                seal(bytes, build.headerAt, 1024, CVhdBuild::headerChecksum);
            }
        }
        const std::string said = narrow(refusalOf(bytes));
        EXPECT_NE(said.find(testCase.said), std::string::npos) << said;
        EXPECT_EQ(said.find("The VHD image cannot be opened: "), 0u) << said;
    }
}

TEST(VhdImageTest, TableEntryPointingOutsideTheFileFailsThatReadOnly) {
    struct CCase {
        const char* what;
        // The block 2 entry's new value from the file's size.
        std::function<unsigned long long(size_t fileSize)> entry;
    };
    const std::vector<CCase> cases = {
        {"bitmap past the end", [](size_t fileSize) { return fileSize / 512 + 8; }},
        {"bitmap at the very end, data beyond", [](size_t fileSize) { return fileSize / 512 - 1; }},
        {"far away", [](size_t) { return 0xFFFFFFFEull; }},
    };
    for (const CCase& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        CVhdBuild build;
        std::vector<unsigned char> bytes = build.build();
        putBigEndian(&bytes[build.tableAt + 2 * 4], testCase.entry(bytes.size()), 4);
        CTestResolver resolver;
        P<CVhdImage> image = openBytes(bytes, resolver);
        std::vector<unsigned char> data(static_cast<size_t>(16 * KiB));
        const vesk::CError error = catchError([&] { image->read(2 * 16 * KiB + 1024, data.data(), 4096); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
        EXPECT_EQ(error.getCode(), 1117);
        image->read(3 * 16 * KiB, data.data(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), build.content.begin() + 3 * 16 * KiB));
    }
}

}  // namespace
