// The qcow2 reader: every image that qemu-img made (KALVIMO_FORMAT_IMAGES, from
// tests/images/qcow2.sh) reads as its raw bytes, whole, in odd pieces and from several threads;
// and images built in memory for each refusal, each entry that points outside the file or does
// not decode, backing images as the resolver opens them, and the marks that do not matter.
#include "CatchError.h"
#include "MemoryLayer.h"
#include "ReadFileLayer.h"
#include "TestBytes.h"

#include "formats/Qcow2Image.h"

#include <vesk/Error.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

using klv::CQcow2Image;
using klv::EImageFormat;
using vesk::P;

namespace {

std::vector<unsigned char> readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Opens what an image names beside it, and its parents as qcow2 images (raw where the image says
// raw), as the library's opener would for images of this format alone.
class CFolderResolver : public klv::IImageResolver {
public:
    explicit CFolderResolver(std::string folder, int depth = 0) : folder(std::move(folder)), depth(depth) {}

    P<klv::IDiskLayer> openRelatedFile(const vesk::String& recordedPath) override {
        return new CReadFileLayer(folder + "/" + recordedPath.toUtf8());
    }

    P<klv::IDiskLayer> openParentImage(const vesk::String& recordedPath, EImageFormat format) override {
        if (depth >= 8) throw vesk::CError(L"The chain of parents is too deep.", L"image", -1);
        const std::string path = folder + "/" + recordedPath.toUtf8();
        P<klv::IDiskLayer> file = new CReadFileLayer(path);
        if (format == EImageFormat::raw) return file;
        CFolderResolver below(folderOf(path), depth + 1);
        return new CQcow2Image(file, below);
    }

private:
    std::string folder;
    int depth;
};

struct CImageFiles {
    std::string image;
    std::vector<unsigned char> raw;
};

// The test images' folder, or empty (the test skips) when the variable is not set.
std::string imagesFolder() {
    const char* folder = std::getenv("KALVIMO_FORMAT_IMAGES");
    return folder ? folder : "";
}

P<CQcow2Image> openImageFile(const std::string& path) {
    CFolderResolver resolver(folderOf(path));
    return new CQcow2Image(new CReadFileLayer(path), resolver);
}

std::vector<unsigned char> readAll(klv::IDiskLayer& layer) {
    std::vector<unsigned char> bytes(static_cast<size_t>(layer.getSize()));
    layer.read(0, bytes.data(), bytes.size());
    return bytes;
}

struct CImageCase {
    const char* name;
    const wchar_t* subformat;
    std::vector<const wchar_t*> parents;
};

const CImageCase imageCases[] = {
    {"v2-64k", L"version 2, 64 KiB clusters", {}},
    {"v2-512", L"version 2, 512-byte clusters", {}},
    {"v3-512", L"version 3, 512-byte clusters", {}},
    {"v3-4k", L"version 3, 4 KiB clusters", {}},
    {"v3-64k", L"version 3, 64 KiB clusters", {}},
    {"v3-2m", L"version 3, 2 MiB clusters", {}},
    {"zero", L"version 3, 4 KiB clusters", {}},
    {"compressed-v3", L"version 3, 64 KiB clusters", {}},
    {"compressed-v2", L"version 2, 64 KiB clusters", {}},
    {"compressed-4k", L"version 3, 4 KiB clusters", {}},
    {"snapshot", L"version 3, 64 KiB clusters", {}},
    {"chain-base", L"version 3, 4 KiB clusters", {}},
    {"chain-mid", L"version 3, 64 KiB clusters", {L"qcow2-chain-base.qcow2"}},
    {"chain-top", L"version 2, 512-byte clusters", {L"qcow2-chain-mid.qcow2", L"qcow2-chain-base.qcow2"}},
    {"raw-backed", L"version 3, 64 KiB clusters", {L"qcow2-raw-parent.img"}},
    {"subclusters", L"version 3, 64 KiB clusters, extended L2 entries", {}},
    {"subclusters-backed", L"version 3, 64 KiB clusters, extended L2 entries", {L"qcow2-v3-4k.qcow2"}},
};

void PrintTo(const CImageCase& imageCase, std::ostream* out) { *out << imageCase.name; }

class CQemuImageTest : public ::testing::TestWithParam<CImageCase> {
protected:
    void SetUp() override {
        if (imagesFolder().empty()) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set";
        files.image = imagesFolder() + "/qcow2-" + GetParam().name + ".qcow2";
        files.raw = readWholeFile(imagesFolder() + "/qcow2-" + GetParam().name + ".raw");
        ASSERT_FALSE(files.raw.empty()) << files.image;
    }

    CImageFiles files;
};

TEST_P(CQemuImageTest, ReadsAsTheRawBytesOfQemuImgWithItsSizeSubformatAndParents) {
    P<CQcow2Image> image = openImageFile(files.image);
    EXPECT_EQ(image->getFormatName(), vesk::String(L"qcow2"));
    EXPECT_EQ(image->getSubformat(), vesk::String(GetParam().subformat));
    ASSERT_EQ(image->getSize(), static_cast<long long>(files.raw.size()));
    std::vector<vesk::String> parents(GetParam().parents.begin(), GetParam().parents.end());
    EXPECT_EQ(image->getParents(), parents);
    EXPECT_EQ(image->getLogicalSectorSize(), 512);
    EXPECT_FALSE(image->isWritable());
    EXPECT_TRUE(readAll(*image) == files.raw);
}

TEST_P(CQemuImageTest, ReadsInPiecesOfOddSizesAndOffsets) {
    P<CQcow2Image> image = openImageFile(files.image);
    const size_t size = files.raw.size();
    const size_t pieces[] = {1, 511, 513, 4095, 65537, 131071, 300001, 7};
    std::vector<unsigned char> bytes(size);
    size_t at = 0;
    for (size_t i = 0; at < size; ++i) {
        const size_t length = std::min(pieces[i % std::size(pieces)], size - at);
        image->read(static_cast<long long>(at), &bytes[at], length);
        at += length;
    }
    EXPECT_TRUE(bytes == files.raw);
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        const size_t offset = random() % size;
        const size_t length = std::min<size_t>(1 + random() % 200000, size - offset);
        std::vector<unsigned char> piece(length);
        image->read(static_cast<long long>(offset), piece.data(), length);
        ASSERT_TRUE(std::equal(piece.begin(), piece.end(), files.raw.begin() + static_cast<long>(offset)))
            << length << " bytes at " << offset;
    }
}

TEST_P(CQemuImageTest, SeveralThreadsReadOneImageAtOnce) {
    P<CQcow2Image> image = openImageFile(files.image);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 4; ++seed)
        threads.emplace_back([&, seed] {
            std::mt19937 random(seed);
            std::vector<unsigned char> piece;
            for (int i = 0; i < 150; ++i) {
                const size_t offset = random() % files.raw.size();
                const size_t length = std::min<size_t>(1 + random() % 70000, files.raw.size() - offset);
                piece.resize(length);
                image->read(static_cast<long long>(offset), piece.data(), length);
                if (!std::equal(piece.begin(), piece.end(), files.raw.begin() + static_cast<long>(offset))) ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(QemuImages, CQemuImageTest, ::testing::ValuesIn(imageCases),
                         [](const ::testing::TestParamInfo<CImageCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

TEST(Qcow2ImageTest, ImagesQemuImgMakesWithAnUnreadableFeatureAreRefusedInOneSentence) {
    if (imagesFolder().empty()) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set";
    const struct {
        const char* name;
        const wchar_t* said;
    } cases[] = {{"zstd", L"zstd"}, {"luks", L"LUKS"}, {"data-file", L"external data file"}};
    for (const auto& refused : cases) {
        const vesk::CError error =
            catchError([&] { openImageFile(imagesFolder() + "/qcow2-refused/" + refused.name + ".qcow2"); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"image")) << refused.name;
        EXPECT_NE(error.getMessage().find(refused.said), vesk::String::npos) << error.getMessage().toUtf8();
    }
}

// A qcow2 image in memory: the header in cluster 0, the L1 table in cluster 1, L2 tables in
// clusters 2 and 3 and data from cluster 4 on. By default version 3 with 512-byte clusters and a
// virtual size of two L2 tables' reach; the first L2 table maps a data cluster, the one after
// it (so that the two are read at once), a zero cluster, a compressed one, and nothing.
struct CQcow2Builder {
    int clusterBits;
    int version;
    bool extended;
    long long clusterSize;
    long long l2Reach;
    std::vector<unsigned char> bytes;

    explicit CQcow2Builder(int clusterBits = 9, int version = 3, bool extended = false)
        : clusterBits(clusterBits), version(version), extended(extended), clusterSize(1ll << clusterBits),
          l2Reach(clusterSize / (extended ? 16 : 8) * clusterSize) {
        bytes.resize(static_cast<size_t>(7 * clusterSize));
        std::memcpy(bytes.data(), "QFI\xfb", 4);
        put(4, static_cast<unsigned>(version), 4);
        put(20, static_cast<unsigned>(clusterBits), 4);
        setVirtualSize(2 * l2Reach);
        put(36, 2, 4);
        put(40, cluster(1), 8);
        if (version == 3) {
            put(72, extended ? 1u << 4 : 0u, 8);
            put(96, 4, 4);
            put(100, 112, 4);
        }
        put(cluster(1), cluster(2) | 1ull << 63, 8);
        const std::vector<unsigned char> data = pattern(static_cast<size_t>(2 * clusterSize), 3);
        std::copy(data.begin(), data.end(), bytes.begin() + cluster(4));
        setL2(0, cluster(4), ~0ull >> 32);
        setL2(1, cluster(5), ~0ull >> 32);
        setL2(2, extended ? 0 : 1, extended ? ~0ull << 32 : 0);
        // Stored deflate blocks (of 32 KiB at most, as their lengths have 16 bits) of one cluster
        // of 0xC5, at an offset within a sector.
        const long long packedAt = cluster(6) + 100;
        std::vector<unsigned char> packed;
        for (long long left = clusterSize; left > 0;) {
            const unsigned block = static_cast<unsigned>(std::min<long long>(left, 32768));
            left -= block;
            const unsigned char head[] = {static_cast<unsigned char>(left == 0 ? 1 : 0), static_cast<unsigned char>(block),
                                          static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(~block),
                                          static_cast<unsigned char>(~block >> 8)};
            packed.insert(packed.end(), std::begin(head), std::end(head));
            packed.resize(packed.size() + block, 0xC5);
        }
        bytes.resize(static_cast<size_t>(packedAt) + packed.size());
        std::copy(packed.begin(), packed.end(), bytes.begin() + packedAt);
        setCompressed(3, packedAt, packed.size());
    }

    long long cluster(long long index) const { return index * clusterSize; }

    void put(long long at, unsigned long long value, int count) {
        for (int i = 0; i < count; ++i)
            bytes.at(static_cast<size_t>(at + i)) = static_cast<unsigned char>(value >> (8 * (count - 1 - i)));
    }

    void setVirtualSize(long long size) { put(24, static_cast<unsigned long long>(size), 8); }

    void setL2(long long index, unsigned long long descriptor, unsigned long long bitmap = 0) {
        const int entry = extended ? 16 : 8;
        put(cluster(2) + index * entry, descriptor, 8);
        if (extended) put(cluster(2) + index * entry + 8, bitmap, 8);
    }

    void setCompressed(long long index, long long at, size_t length) {
        const int offsetBits = 62 - (clusterBits - 8);
        const unsigned long long sectors = (static_cast<unsigned long long>(at % 512) + length - 1) / 512;
        setL2(index, 1ull << 62 | sectors << offsetBits | static_cast<unsigned long long>(at));
    }

    // Header extensions from byte 112 on, each padded to 8 bytes, then the end.
    void setExtensions(const std::vector<std::pair<uint32_t, std::string>>& extensions) {
        long long at = version == 3 ? 112 : 72;
        for (const auto& extension : extensions) {
            put(at, extension.first, 4);
            put(at + 4, extension.second.size(), 4);
            std::copy(extension.second.begin(), extension.second.end(), bytes.begin() + at + 8);
            at += 8 + static_cast<long long>((extension.second.size() + 7) / 8 * 8);
        }
        put(at, 0, 8);
    }

    void setBackingName(const std::string& name, long long at = 400) {
        put(8, static_cast<unsigned long long>(at), 8);
        put(16, name.size(), 4);
        std::copy(name.begin(), name.end(), bytes.begin() + at);
    }

    // What the image reads as: the data clusters, zeros, the compressed cluster of 0xC5.
    std::vector<unsigned char> expected(const std::vector<unsigned char>& below = {}) const {
        std::vector<unsigned char> model(static_cast<size_t>(2 * l2Reach), 0);
        std::copy(below.begin(), below.begin() + static_cast<long>(std::min(below.size(), model.size())), model.begin());
        std::copy(bytes.begin() + cluster(4), bytes.begin() + cluster(6), model.begin());
        std::fill(model.begin() + cluster(2), model.begin() + cluster(3), 0);
        std::fill(model.begin() + cluster(3), model.begin() + cluster(4), 0xC5);
        return model;
    }
};

// Parents from memory, with what was asked of it.
class CMemoryResolver : public klv::IImageResolver {
public:
    std::vector<unsigned char> parentBytes;
    std::vector<std::pair<vesk::String, EImageFormat>> asked;
    P<CMemoryLayer> parent;

    P<klv::IDiskLayer> openRelatedFile(const vesk::String&) override { throw vesk::CError(L"No related files here."); }

    P<klv::IDiskLayer> openParentImage(const vesk::String& recordedPath, EImageFormat format) override {
        asked.emplace_back(recordedPath, format);
        parent = new CMemoryLayer(parentBytes, CMemoryLayer::EMode::readOnly);
        return parent;
    }
};

P<CQcow2Image> openBuilt(const CQcow2Builder& builder, klv::IImageResolver& resolver) {
    return new CQcow2Image(new CMemoryLayer(builder.bytes, CMemoryLayer::EMode::readOnly), resolver);
}

P<CQcow2Image> openBuilt(const CQcow2Builder& builder) {
    CMemoryResolver resolver;
    return openBuilt(builder, resolver);
}

TEST(Qcow2ImageTest, BuiltImagesReadTheirDataZeroCompressedAndUnallocatedClusters) {
    for (const auto& made : {CQcow2Builder(9, 3), CQcow2Builder(9, 2), CQcow2Builder(14, 3, true), CQcow2Builder(16, 3)}) {
        P<CQcow2Image> image = openBuilt(made);
        ASSERT_EQ(image->getSize(), 2 * made.l2Reach);
        EXPECT_TRUE(readAll(*image) == made.expected()) << made.clusterBits << " " << made.version;
        EXPECT_LE(image->getCachedBytes(), size_t{klv::CTableCache::defaultBudget});
    }
}

TEST(Qcow2ImageTest, VersionTwoKeepsBitZeroReservedAndReadsTheCluster) {
    CQcow2Builder made(9, 2);
    made.setL2(0, made.cluster(4) | 1);
    std::vector<unsigned char> bytes(512);
    openBuilt(made)->read(0, bytes.data(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), made.bytes.begin() + made.cluster(4)));
}

TEST(Qcow2ImageTest, SubclustersReadFromTheFileAsZerosOrFromTheBackingImageEach) {
    CQcow2Builder made(14, 3, true);
    const long long sub = made.clusterSize / 32;
    // Subcluster 0 and 5 allocated, 1 zeros, the rest from below.
    made.setL2(0, made.cluster(4), 1ull | 1ull << 5 | 1ull << 33);
    made.setBackingName("below.qcow2");
    CMemoryResolver resolver;
    resolver.parentBytes = pattern(static_cast<size_t>(made.clusterSize), 9);
    P<CQcow2Image> image = openBuilt(made, resolver);
    std::vector<unsigned char> bytes(static_cast<size_t>(made.clusterSize));
    image->read(0, bytes.data(), bytes.size());
    std::vector<unsigned char> model = resolver.parentBytes;
    std::copy(made.bytes.begin() + made.cluster(4), made.bytes.begin() + made.cluster(4) + sub, model.begin());
    std::fill(model.begin() + sub, model.begin() + 2 * sub, 0);
    std::copy(made.bytes.begin() + made.cluster(4) + 5 * sub, made.bytes.begin() + made.cluster(4) + 6 * sub,
              model.begin() + 5 * sub);
    EXPECT_TRUE(bytes == model);
}

TEST(Qcow2ImageTest, TheBackingImageIsOpenedWithItsRecordedFormatAndReadsAsZerosPastItsEnd) {
    const struct {
        std::vector<std::pair<uint32_t, std::string>> extensions;
        EImageFormat format;
    } cases[] = {{{}, EImageFormat::automatic},
                 {{{0xE2792ACA, "raw"}}, EImageFormat::raw},
                 {{{0xE2792ACA, "qcow2"}}, EImageFormat::qcow2},
                 {{{0x6803F857, std::string(48, 'x')}, {0xE2792ACA, "vpc"}}, EImageFormat::vhd}};
    for (const auto& backing : cases) {
        CQcow2Builder made;
        made.setExtensions(backing.extensions);
        made.setBackingName("../base/parent.img");
        CMemoryResolver resolver;
        resolver.parentBytes = pattern(static_cast<size_t>(made.l2Reach + 1000), 5);
        P<CQcow2Image> image = openBuilt(made, resolver);
        ASSERT_EQ(resolver.asked.size(), 1u);
        EXPECT_EQ(resolver.asked[0].first, vesk::String(L"../base/parent.img"));
        EXPECT_EQ(resolver.asked[0].second, backing.format);
        EXPECT_EQ(image->getParents(), std::vector<vesk::String>{L"../base/parent.img"});
        EXPECT_TRUE(readAll(*image) == made.expected(resolver.parentBytes));
        image->interrupt();
        EXPECT_EQ(resolver.parent->getInterrupts(), 1);
    }
}

TEST(Qcow2ImageTest, DirtyLazyRefcountsAndAutoclearMarksDoNotKeepTheImageFromBeingRead) {
    CQcow2Builder made;
    made.put(72, 1, 8);           // dirty
    made.put(80, 1, 8);           // lazy refcounts
    made.put(88, 3, 8);           // bitmaps, raw external data
    made.put(48, 1ull << 60, 8);  // a refcount table nowhere: not needed for reading
    made.put(60, 3, 4);           // snapshots that are not read
    made.put(64, 1ull << 60, 8);
    EXPECT_TRUE(readAll(*openBuilt(made)) == made.expected());
}

TEST(Qcow2ImageTest, WritesAndTrimsAreRefusedAsToAReadOnlyDisk) {
    P<CQcow2Image> image = openBuilt(CQcow2Builder());
    unsigned char byte = 0;
    EXPECT_EQ(catchError([&] { image->write(0, &byte, 1); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { image->trim(0, 512); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { image->read(image->getSize() - 1, &byte, 2); }).getCode(), 87);
}

TEST(Qcow2ImageTest, DamagedOrUnreadableHeadersAreRefusedInOneSentence) {
    const struct {
        const char* what;
        std::function<void(CQcow2Builder&)> damage;
        const wchar_t* said;
    } cases[] = {
        {"signature", [](CQcow2Builder& b) { b.bytes[3] = 0xFA; }, L"signature"},
        {"version 1", [](CQcow2Builder& b) { b.put(4, 1, 4); }, L"version 1"},
        {"version 4", [](CQcow2Builder& b) { b.put(4, 4, 4); }, L"version 4"},
        {"clusters of 256", [](CQcow2Builder& b) { b.put(20, 8, 4); }, L"cluster size"},
        {"clusters of 4 MiB", [](CQcow2Builder& b) { b.put(20, 22, 4); }, L"cluster size"},
        {"AES", [](CQcow2Builder& b) { b.put(32, 1, 4); }, L"AES"},
        {"LUKS", [](CQcow2Builder& b) { b.put(32, 2, 4); }, L"LUKS"},
        {"corrupt", [](CQcow2Builder& b) { b.put(72, 2, 8); }, L"corrupt"},
        {"data file", [](CQcow2Builder& b) { b.put(72, 4, 8); }, L"external data file"},
        {"zstd", [](CQcow2Builder& b) { b.put(72, 8, 8), b.bytes[104] = 1; }, L"zstd"},
        {"compression 7", [](CQcow2Builder& b) { b.put(72, 8, 8), b.bytes[104] = 7; }, L"method 7"},
        {"compression without its bit", [](CQcow2Builder& b) { b.bytes[104] = 1; }, L"feature bit"},
        {"unknown feature",
         [](CQcow2Builder& b) {
             b.put(72, 1u << 9, 8);
             std::string names(96, '\0');
             names[48 + 1] = 9;
             std::memcpy(&names[48 + 2], "shiny things", 12);
             b.setExtensions({{0x6803F857, names}});
         },
         L"feature 9 (\"shiny things\")"},
        {"unknown high feature", [](CQcow2Builder& b) { b.put(72, 1ull << 63, 8); }, L"feature 63"},
        {"header length", [](CQcow2Builder& b) { b.put(100, 96, 4); }, L"header length"},
        {"header past the cluster", [](CQcow2Builder& b) { b.put(100, 1000, 4); }, L"header length"},
        {"L1 short of the size", [](CQcow2Builder& b) { b.put(36, 1, 4); }, L"does not cover"},
        {"huge size", [](CQcow2Builder& b) { b.setVirtualSize(1ll << 62); }, L"virtual size"},
        {"L1 past the file", [](CQcow2Builder& b) { b.put(40, b.cluster(1000), 8); }, L"L1 table"},
        {"L1 off a cluster", [](CQcow2Builder& b) { b.put(40, b.cluster(1) + 8, 8); }, L"L1 table"},
        {"L1 at a huge offset", [](CQcow2Builder& b) { b.put(40, ~0ull << 9, 8); }, L"L1 table"},
        {"extension past the cluster", [](CQcow2Builder& b) { b.setExtensions({{0x12345678, std::string(500, 'a')}}); },
         L"header extension"},
        {"backing name too long", [](CQcow2Builder& b) { b.setBackingName(std::string(10, 'a')), b.put(16, 1024, 4); },
         L"too long"},
        {"backing name past the cluster", [](CQcow2Builder& b) { b.setBackingName("abc", 510); }, L"first cluster"},
        {"backing name with a NUL", [](CQcow2Builder& b) { b.setBackingName(std::string("a\0b", 3)); }, L"NUL"},
        {"backing format unknown",
         [](CQcow2Builder& b) { b.setExtensions({{0xE2792ACA, "qed"}}), b.setBackingName("x"); }, L"\"qed\""},
        {"extended L2 with small clusters", [](CQcow2Builder& b) { b.put(72, 1u << 4, 8); }, L"16 KiB"},
        {"shorter than a header", [](CQcow2Builder& b) { b.bytes.resize(64); }, L"shorter"},
        {"version 3 shorter than its header", [](CQcow2Builder& b) { b.bytes.resize(90); }, L"shorter"},
    };
    for (const auto& damaged : cases) {
        CQcow2Builder made;
        damaged.damage(made);
        const vesk::CError error = catchError([&] { openBuilt(made); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"image")) << damaged.what;
        EXPECT_NE(error.getMessage().find(damaged.said), vesk::String::npos)
            << damaged.what << ": " << error.getMessage().toUtf8();
    }
}

TEST(Qcow2ImageTest, EntriesThatPointOutsideTheFileOrDoNotDecodeFailThatReadOnly) {
    const struct {
        const char* what;
        int clusterBits;
        std::function<void(CQcow2Builder&)> damage;
        bool secondTable;  // the read that fails is of the second L2 table's first cluster, else of cluster 5
    } cases[] = {
        {"L2 past the file", 9, [](CQcow2Builder& b) { b.put(b.cluster(1) + 8, b.cluster(100), 8); }, true},
        {"L2 cut by the end", 9, [](CQcow2Builder& b) { b.put(b.cluster(1) + 8, b.cluster(7), 8), b.bytes.resize(b.cluster(7) + 100); }, true},
        {"L2 off a cluster", 16, [](CQcow2Builder& b) { b.put(b.cluster(1) + 8, b.cluster(3) + 512, 8); }, true},
        {"data past the file", 9, [](CQcow2Builder& b) { b.setL2(5, b.cluster(1000)); }, false},
        {"data at the very top", 9, [](CQcow2Builder& b) { b.setL2(5, 0x00FFFFFFFFFFFE00ull); }, false},
        {"data off a cluster", 16, [](CQcow2Builder& b) { b.setL2(5, b.cluster(4) + 512); }, false},
        {"compressed past the file", 9, [](CQcow2Builder& b) { b.setCompressed(5, b.cluster(1000), 600); }, false},
        {"compressed garbage", 9,
         [](CQcow2Builder& b) {
             std::fill(b.bytes.begin() + b.cluster(6), b.bytes.begin() + b.cluster(6) + 100, 0xFF);
             b.setCompressed(5, b.cluster(6), 100);
         },
         false},
        {"compressed too short", 9,
         [](CQcow2Builder& b) {
             const unsigned char stored[] = {0x01, 100, 0, 155, 255};
             std::copy(std::begin(stored), std::end(stored), b.bytes.begin() + b.cluster(5));
             b.setCompressed(5, b.cluster(5), 105);
         },
         false},
        {"allocated and zero", 14, [](CQcow2Builder& b) { b.setL2(5, b.cluster(4), 1ull | 1ull << 32); }, false},
        {"allocated nowhere", 14, [](CQcow2Builder& b) { b.setL2(5, 0, 1ull << 7); }, false},
    };
    for (const auto& damaged : cases) {
        CQcow2Builder made(damaged.clusterBits, 3, damaged.clusterBits == 14);
        damaged.damage(made);
        P<CQcow2Image> image = openBuilt(made);
        std::vector<unsigned char> bytes(static_cast<size_t>(made.clusterSize));
        const long long at = damaged.secondTable ? made.l2Reach : 5 * made.clusterSize;
        const vesk::CError error = catchError([&] { image->read(at, bytes.data(), bytes.size()); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"sys")) << damaged.what;
        EXPECT_EQ(error.getCode(), 1117) << damaged.what << ": " << error.getMessage().toUtf8();
        image->read(0, bytes.data(), bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), made.bytes.begin() + made.cluster(4))) << damaged.what;
    }
}

TEST(Qcow2ImageTest, AHugeSparseImageCostsNoMoreThanItsTablesPieces) {
    CQcow2Builder made(16, 3);
    const long long size = 64ll << 40;
    made.setVirtualSize(size);
    const long long l1Entries = size / made.l2Reach;
    made.put(36, static_cast<unsigned long long>(l1Entries), 4);
    made.put(40, made.cluster(8), 8);
    made.bytes.resize(static_cast<size_t>(made.cluster(8) + l1Entries * 8));
    made.put(made.cluster(8), made.cluster(2), 8);
    P<CQcow2Image> image = openBuilt(made);
    std::vector<unsigned char> bytes(4096, 0xEE);
    image->read(size - 4096, bytes.data(), bytes.size());
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](unsigned char byte) { return byte == 0; }));
    image->read(0, bytes.data(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), made.bytes.begin() + made.cluster(4)));
    EXPECT_LE(image->getCachedBytes(), 256u << 10);
}

}  // namespace
