#include "formats/VmdkImage.h"

#include "CatchError.h"
#include "MemoryLayer.h"
#include "ReadFileLayer.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using klv::CVmdkImage;

namespace {

constexpr long long sector = 512;

// Opens what an image names from a folder on disk (the images qemu-img made) or from files in
// memory (the hand-made ones); parents are opened as VMDK disks through the same resolver.
class CTestResolver : public klv::IImageResolver {
public:
    explicit CTestResolver(std::string folder = std::string()) : folder(std::move(folder)) {}

    std::map<std::string, vesk::P<klv::IDiskLayer>> files;
    std::vector<std::string> opened;

    vesk::P<klv::IDiskLayer> openRelatedFile(const vesk::String& recordedPath) override {
        const std::string name = recordedPath.toUtf8();
        opened.push_back(name);
        const auto found = files.find(name);
        if (found != files.end()) return found->second;
        if (folder.empty()) throw vesk::CError(L"No such file in the test.");
        return vesk::P<klv::IDiskLayer>(new CReadFileLayer(folder + "/" + name));
    }

    vesk::P<klv::IDiskLayer> openParentImage(const vesk::String& recordedPath, klv::EImageFormat format) override {
        EXPECT_EQ(format, klv::EImageFormat::vmdk);
        if (++depth > 8) throw vesk::CError(L"The chain of parents is too deep.");
        return vesk::P<klv::IDiskLayer>(new CVmdkImage(openRelatedFile(recordedPath), *this));
    }

private:
    std::string folder;
    int depth = 0;
};

const char* imagesFolder() { return std::getenv("KALVIMO_FORMAT_IMAGES"); }

std::vector<unsigned char> readAll(klv::IDiskLayer& layer, long long offset, size_t length) {
    std::vector<unsigned char> bytes(length);
    layer.read(offset, bytes.data(), length);
    return bytes;
}

struct CImageCase {
    const char* name;
    const char* subformat;
    std::vector<std::string> parents;
};

class VmdkImageFileTest : public ::testing::TestWithParam<CImageCase> {};

// Every byte, in pieces of 1 MiB; pieces of odd sizes at odd offsets over the first MiBs and the
// last; and pieces from several threads at once.
TEST_P(VmdkImageFileTest, reads_every_byte_as_qemu_img_does) {
    if (!imagesFolder()) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set";
    const std::string folder = imagesFolder();
    const CImageCase& image = GetParam();
    CTestResolver resolver(folder);
    CVmdkImage disk(vesk::P<klv::IDiskLayer>(new CReadFileLayer(folder + "/vmdk-" + image.name + ".vmdk")), resolver);
    CReadFileLayer raw(folder + "/vmdk-" + image.name + ".raw");

    EXPECT_EQ(disk.getSize(), raw.getSize());
    EXPECT_EQ(disk.getFormatName(), vesk::String(L"VMDK"));
    EXPECT_EQ(disk.getSubformat(), vesk::String(image.subformat));
    EXPECT_EQ(disk.getLogicalSectorSize(), 512);
    ASSERT_EQ(disk.getParents().size(), image.parents.size());
    for (size_t i = 0; i < image.parents.size(); ++i) EXPECT_EQ(disk.getParents()[i], vesk::String(image.parents[i].c_str()));
    EXPECT_FALSE(disk.isWritable());

    const long long size = disk.getSize();
    const size_t piece = 1 << 20;
    // A disk beyond 2 GiB is compared where its patterns are (its start, the seams of each GiB
    // with the 2 GiB extents', its end) and by the threads' reads all over it: the rest is
    // unallocated grains, and reading gigabytes of them twice would take minutes under Wine.
    const long long window = size > (64LL << 20) ? 16LL << 20 : size;
    for (long long mark = 0; mark <= size; mark += 1LL << 30) {
        const long long from = std::max(0LL, mark - window / 2), to = std::min(size, mark + window);
        for (long long at = from; at < to; at += piece) {
            const size_t length = static_cast<size_t>(std::min<long long>(piece, to - at));
            ASSERT_EQ(readAll(disk, at, length), readAll(raw, at, length)) << "at " << at;
        }
    }
    for (long long at = std::max(0LL, size - window); at < size; at += piece) {
        const size_t length = static_cast<size_t>(std::min<long long>(piece, size - at));
        ASSERT_EQ(readAll(disk, at, length), readAll(raw, at, length)) << "at " << at;
    }
    for (long long start : {0LL, std::max(0LL, size - (3LL << 20))}) {
        size_t length = 1;
        for (long long at = start; at < std::min(size, start + (3LL << 20)); at += static_cast<long long>(length)) {
            length = std::min<size_t>(length * 3 + 509, static_cast<size_t>(size - at));
            ASSERT_EQ(readAll(disk, at, length), readAll(raw, at, length)) << "at " << at << " for " << length;
            if (length > 300000) length = 7;
        }
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            unsigned long long state = 0x9E3779B97F4A7C15ull * static_cast<unsigned long long>(t + 1);
            for (int i = 0; i < 200; ++i) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const size_t length = 1 + static_cast<size_t>((state >> 20) % 200000);
                const long long at = static_cast<long long>((state >> 33) % static_cast<unsigned long long>(size - length + 1));
                if (readAll(disk, at, length) != readAll(raw, at, length)) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Images, VmdkImageFileTest,
    ::testing::Values(CImageCase{"sparse", "monolithicSparse", {}}, CImageCase{"flat", "monolithicFlat", {}},
                      CImageCase{"twogb-sparse", "twoGbMaxExtentSparse", {}},
                      CImageCase{"twogb-flat", "twoGbMaxExtentFlat", {}},
                      CImageCase{"stream", "streamOptimized", {}},
                      CImageCase{"child", "monolithicSparse", {"vmdk-base.vmdk"}},
                      CImageCase{"grandchild", "monolithicSparse", {"vmdk-child.vmdk", "vmdk-base.vmdk"}},
                      CImageCase{"zero", "monolithicFlat", {}}),
    [](const ::testing::TestParamInfo<CImageCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

// ---- Hand-made sparse extents ----

void put32(std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<unsigned char>(value >> (8 * i));
}
void put64(std::vector<unsigned char>& bytes, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.at(at + i) = static_cast<unsigned char>(value >> (8 * i));
}

// A zlib stream of stored (uncompressed) deflate blocks: what the reader inflates, made without
// a compressor.
std::vector<unsigned char> storedZlib(const unsigned char* data, size_t length) {
    std::vector<unsigned char> out = {0x78, 0x01};
    size_t at = 0;
    do {
        const size_t block = std::min<size_t>(length - at, 65535);
        out.push_back(at + block == length ? 1 : 0);
        out.push_back(static_cast<unsigned char>(block));
        out.push_back(static_cast<unsigned char>(block >> 8));
        out.push_back(static_cast<unsigned char>(~block));
        out.push_back(static_cast<unsigned char>(~block >> 8));
        out.insert(out.end(), data + at, data + at + block);
        at += block;
    } while (at < length);
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < length; ++i) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    const uint32_t adler = (b << 16) | a;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>(adler >> (8 * i)));
    return out;
}

// A monolithic sparse extent of 1 MiB: grains of 4 KiB, grain tables of 128 entries (512 KiB
// each, two of them), primary and redundant directories and tables, and grains 0, 1 (next to
// 0 in the file), 5 (elsewhere) and 130 (in the second table) stored with patterns. The
// descriptor is embedded at sectors 1-2; the tables at 3 (primary directory), 4 (redundant
// directory), 5-6 (primary tables), 7-8 (redundant tables); grains from sector 16.
struct CSparseBuilder {
    static constexpr uint64_t grainSectors = 8;
    static constexpr uint32_t tableEntries = 128;
    static constexpr uint64_t capacitySectors = 2048;
    static constexpr size_t grainBytes = grainSectors * sector;

    bool compressed = false;
    std::string descriptor =
        "# Disk DescriptorFile\nversion=1\nCID=0badf00d\nparentCID=ffffffff\ncreateType=\"monolithicSparse\"\n\n"
        "# Extent description\nRW 2048 SPARSE \"memory.vmdk\"\n\n#DDB\nddb.adapterType = \"ide\"\n";
    std::map<uint32_t, std::vector<unsigned char>> grains = {
        {0, pattern(grainBytes, 1)}, {1, pattern(grainBytes, 2)}, {5, pattern(grainBytes, 3)}, {130, pattern(grainBytes, 4)}};
    // Where each grain was put (its first sector), filled by build.
    std::map<uint32_t, uint32_t> placed;

    std::vector<unsigned char> build() {
        std::vector<unsigned char> bytes(16 * sector, 0);
        std::memcpy(bytes.data(), "KDMV", 4);
        put32(bytes, 4, compressed ? 3 : 1);
        put32(bytes, 8, 0x3 | (compressed ? 0x30000 : 0));  // newline check, redundant tables
        put64(bytes, 12, capacitySectors);
        put64(bytes, 20, grainSectors);
        put64(bytes, 28, 1);
        put64(bytes, 36, 2);
        put32(bytes, 44, tableEntries);
        put64(bytes, 48, 4);
        put64(bytes, 56, 3);
        put64(bytes, 64, 16);
        bytes[73] = '\n';
        bytes[74] = ' ';
        bytes[75] = '\r';
        bytes[76] = '\n';
        bytes[77] = compressed ? 1 : 0;
        std::memcpy(bytes.data() + sector, descriptor.data(), std::min<size_t>(descriptor.size(), 2 * sector));
        for (uint32_t table = 0; table < 2; ++table) {
            put32(bytes, 3 * sector + table * 4, 5 + table);
            put32(bytes, 4 * sector + table * 4, 7 + table);
        }
        for (const auto& grain : grains) {
            const uint32_t at = static_cast<uint32_t>(bytes.size() / sector);
            placed[grain.first] = at;
            if (compressed) {
                std::vector<unsigned char> marker(12);
                put64(marker, 0, grain.first * grainSectors);
                const auto deflated = storedZlib(grain.second.data(), grain.second.size());
                put32(marker, 8, static_cast<uint32_t>(deflated.size()));
                bytes.insert(bytes.end(), marker.begin(), marker.end());
                bytes.insert(bytes.end(), deflated.begin(), deflated.end());
                bytes.resize((bytes.size() + sector - 1) / sector * sector, 0);
            } else {
                bytes.insert(bytes.end(), grain.second.begin(), grain.second.end());
            }
            put32(bytes, (5 + grain.first / tableEntries) * sector + (grain.first % tableEntries) * 4, at);
            put32(bytes, (7 + grain.first / tableEntries) * sector + (grain.first % tableEntries) * 4, at);
        }
        return bytes;
    }

    // The disk's bytes as the grains make them.
    std::vector<unsigned char> expected() const {
        std::vector<unsigned char> bytes(capacitySectors * sector, 0);
        for (const auto& grain : grains) std::memcpy(bytes.data() + grain.first * grainBytes, grain.second.data(), grainBytes);
        return bytes;
    }
};

vesk::P<klv::IDiskLayer> memoryOf(std::vector<unsigned char> bytes) {
    return vesk::P<klv::IDiskLayer>(new CMemoryLayer(std::move(bytes), CMemoryLayer::EMode::readOnly));
}

TEST(VmdkImageTest, a_hand_made_sparse_extent_reads_its_grains_and_zeros_elsewhere) {
    for (bool compressed : {false, true}) {
        CSparseBuilder builder;
        builder.compressed = compressed;
        CTestResolver resolver;
        CVmdkImage disk(memoryOf(builder.build()), resolver);
        EXPECT_EQ(disk.getSize(), 1 << 20);
        EXPECT_EQ(disk.getContentId(), 0x0badf00du);
        const auto expected = builder.expected();
        EXPECT_EQ(readAll(disk, 0, 1 << 20), expected) << compressed;
        EXPECT_EQ(readAll(disk, 4000, 5000), std::vector<unsigned char>(expected.begin() + 4000, expected.begin() + 9000));
        EXPECT_TRUE(resolver.opened.empty());
    }
}

TEST(VmdkImageTest, the_primary_grain_directory_is_read_where_both_are_sound) {
    CSparseBuilder builder;
    auto bytes = builder.build();
    // The redundant table sends grain 0 to grain 5's bytes: the primary's answer must win.
    put32(bytes, 7 * sector, builder.placed[5]);
    CTestResolver resolver;
    CVmdkImage disk(memoryOf(bytes), resolver);
    EXPECT_EQ(readAll(disk, 0, CSparseBuilder::grainBytes), builder.grains[0]);
}

TEST(VmdkImageTest, the_redundant_grain_directory_serves_where_the_primary_table_lies_outside_the_file) {
    CSparseBuilder builder;
    auto bytes = builder.build();
    put32(bytes, 3 * sector, 0x7FFFFFF0);  // the primary's first table, far past the end
    CTestResolver resolver;
    CVmdkImage disk(memoryOf(bytes), resolver);
    EXPECT_EQ(readAll(disk, 0, 1 << 20), builder.expected());
}

TEST(VmdkImageTest, two_table_entries_that_name_one_compressed_grain_fail_for_the_grain_it_is_not_in_any_order) {
    for (bool otherFirst : {false, true}) {
        CSparseBuilder builder;
        builder.compressed = true;
        auto bytes = builder.build();
        // Grain 1's entry names grain 0's place, whose marker says grain 0.
        put32(bytes, 5 * sector + 4, builder.placed[0]);
        CTestResolver resolver;
        CVmdkImage disk(memoryOf(bytes), resolver);
        std::vector<unsigned char> other(CSparseBuilder::grainBytes);
        const auto readOther = [&] { disk.read(CSparseBuilder::grainBytes, other.data(), other.size()); };
        if (otherFirst) {
            EXPECT_EQ(catchError(readOther).getCode(), 1117);
        }
        EXPECT_EQ(readAll(disk, 0, CSparseBuilder::grainBytes), builder.grains[0]);
        EXPECT_EQ(catchError(readOther).getCode(), 1117) << "grain 0's bytes given for grain 1";
    }
}

// What points outside the file fails that read with 1117, and every other read still works.
TEST(VmdkImageTest, an_entry_outside_the_file_fails_only_the_reads_that_need_it) {
    struct CCase {
        const char* what;
        bool compressed;
        std::function<void(std::vector<unsigned char>&, CSparseBuilder&)> damage;
    };
    const CCase cases[] = {
        {"grain past the end", false,
         [](std::vector<unsigned char>& b, CSparseBuilder&) { put32(b, 5 * sector, 0xFFFFFF00u); }},
        {"grain cut by the end", false,
         [](std::vector<unsigned char>& b, CSparseBuilder&) {
             put32(b, 5 * sector, static_cast<uint32_t>(b.size() / sector - 2));
         }},
        {"table past the end in both directories", false,
         [](std::vector<unsigned char>& b, CSparseBuilder&) {
             put32(b, 3 * sector, 0x7FFFFFF0);
             put32(b, 4 * sector, 0x7FFFFFF0);
         }},
        {"compressed grain past the end", true,
         [](std::vector<unsigned char>& b, CSparseBuilder&) { put32(b, 5 * sector, 0xFFFFFF00u); }},
        {"compressed grain whose marker names another grain", true,
         [](std::vector<unsigned char>& b, CSparseBuilder& s) { put64(b, s.placed[0] * sector, 99 * 8); }},
        {"compressed grain longer than the file", true,
         [](std::vector<unsigned char>& b, CSparseBuilder& s) { put32(b, s.placed[0] * sector + 8, 0x7FFFFFF0); }},
        {"compressed grain of damaged deflate", true,
         [](std::vector<unsigned char>& b, CSparseBuilder& s) { b[s.placed[0] * sector + 14] ^= 0xFF; }},
        {"compressed grain that inflates short", true,
         [](std::vector<unsigned char>& b, CSparseBuilder& s) {
             // A stored block of 100 bytes that ends the stream.
             const size_t at = s.placed[0] * sector + 12;
             const unsigned char block[] = {0x78, 0x01, 0x01, 100, 0, 0x9B, 0xFF};
             std::memcpy(b.data() + at, block, sizeof(block));
         }},
    };
    for (const auto& c : cases) {
        CSparseBuilder builder;
        builder.compressed = c.compressed;
        auto bytes = builder.build();
        c.damage(bytes, builder);
        CTestResolver resolver;
        CVmdkImage disk(memoryOf(bytes), resolver);
        std::vector<unsigned char> data(4096);
        const auto error = catchError([&] { disk.read(0, data.data(), data.size()); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"sys")) << c.what;
        EXPECT_EQ(error.getCode(), 1117) << c.what;
        EXPECT_EQ(readAll(disk, 130 * CSparseBuilder::grainBytes, 4096), builder.grains[130]) << c.what;
    }
}

TEST(VmdkImageTest, a_damaged_or_unread_sparse_header_is_refused) {
    struct CCase {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> damage;
    };
    const CCase cases[] = {
        {"version", [](std::vector<unsigned char>& b) { put32(b, 4, 9); }},
        {"line ends rewritten", [](std::vector<unsigned char>& b) { b[75] = '\n'; }},
        {"grain size not a power of two", [](std::vector<unsigned char>& b) { put64(b, 20, 12); }},
        {"grain size huge", [](std::vector<unsigned char>& b) { put64(b, 20, 1ULL << 40); }},
        {"no grain table entries", [](std::vector<unsigned char>& b) { put32(b, 44, 0); }},
        {"capacity beyond any disk", [](std::vector<unsigned char>& b) { put64(b, 12, 1ULL << 62); }},
        {"descriptor outside the file", [](std::vector<unsigned char>& b) { put64(b, 28, 1ULL << 50); }},
        {"descriptor huge", [](std::vector<unsigned char>& b) { put64(b, 36, 1ULL << 40); }},
        {"directories outside the file",
         [](std::vector<unsigned char>& b) {
             put64(b, 56, 1ULL << 40);
             put64(b, 48, 0xFFFFFFFFFFFFULL);
         }},
        {"unknown compression",
         [](std::vector<unsigned char>& b) {
             put32(b, 8, 0x10003);
             b[77] = 2;
         }},
        {"directory at the end without a footer", [](std::vector<unsigned char>& b) { put64(b, 56, ~0ULL); }},
        {"capacity other than the descriptor's", [](std::vector<unsigned char>& b) { put64(b, 12, 4096); }},
        {"cut short", [](std::vector<unsigned char>& b) { b.resize(100); }},
    };
    for (const auto& c : cases) {
        CSparseBuilder builder;
        auto bytes = builder.build();
        c.damage(bytes);
        CTestResolver resolver;
        const auto error = catchError([&] { CVmdkImage disk(memoryOf(bytes), resolver); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"image")) << c.what;
    }
}

TEST(VmdkImageTest, a_descriptor_it_cannot_read_is_refused_in_one_sentence) {
    const std::string head = "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n";
    struct CCase {
        const char* what;
        std::string descriptor;
        const wchar_t* says;
    };
    const CCase cases[] = {
        {"unknown kind", head + "createType=\"vmfsSparse\"\nRW 2048 SPARSE \"memory.vmdk\"\n", L"\"vmfsSparse\""},
        {"no kind", head + "RW 2048 SPARSE \"memory.vmdk\"\n", L"createType"},
        {"no extent", head + "createType=\"monolithicSparse\"\n", L"no extent"},
        {"fewer sectors than the capacity", head + "createType=\"monolithicSparse\"\nRW 1024 SPARSE \"memory.vmdk\"\n",
         L"capacity"},
        {"two extents", head + "createType=\"monolithicSparse\"\nRW 1024 SPARSE \"memory.vmdk\"\nRW 1024 ZERO\n",
         L"other than"},
        {"NOACCESS", head + "createType=\"monolithicSparse\"\nNOACCESS 2048 SPARSE \"memory.vmdk\"\n", L"NOACCESS"},
        {"unclosed quote", head + "createType=\"monolithicSparse\nRW 2048 SPARSE \"memory.vmdk\"\n", L"quote"},
        {"unknown extent kind", head + "createType=\"monolithicSparse\"\nRW 2048 VMFSSPARSE \"memory.vmdk\"\n",
         L"VMFSSPARSE"},
        {"garbage line", head + "createType=\"monolithicSparse\"\nRW 2048 SPARSE \"memory.vmdk\"\nhello\n", L"neither"},
        {"size not a number", head + "createType=\"monolithicSparse\"\nRW 20x8 SPARSE \"memory.vmdk\"\n", L"number"},
        {"bad content id", head + "CID=xyz\ncreateType=\"monolithicSparse\"\nRW 2048 SPARSE \"memory.vmdk\"\n",
         L"content id"},
    };
    for (const auto& c : cases) {
        CSparseBuilder builder;
        builder.descriptor = c.descriptor;
        CTestResolver resolver;
        const auto error = catchError([&] { CVmdkImage disk(memoryOf(builder.build()), resolver); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"image")) << c.what;
        EXPECT_NE(error.getMessage().find(vesk::String(c.says)), vesk::String::npos)
            << c.what << ": " << error.getMessage().toUtf8();
    }
}

// A text descriptor over files in memory: flat windows, zero extents and sparse extents.
TEST(VmdkImageTest, a_text_descriptor_joins_flat_zero_and_sparse_extents_in_order) {
    CSparseBuilder builder;
    builder.descriptor.clear();
    const auto flat = pattern(3 * 4096, 9);
    CTestResolver resolver;
    resolver.files["flat.bin"] = memoryOf(flat);
    resolver.files["sub/sparse.vmdk"] = memoryOf(builder.build());
    const std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                             "createType=\"twoGbMaxExtentSparse\"\n"
                             "RW 8 FLAT \"flat.bin\" 16\nRDONLY 16 ZERO\nRW 2048 SPARSE \"sub/sparse.vmdk\"\n"
                             "RW 8 VMFS \"flat.bin\"\n";
    CVmdkImage disk(memoryOf(std::vector<unsigned char>(text.begin(), text.end())), resolver);
    std::vector<unsigned char> expected(flat.begin() + 8192, flat.begin() + 12288);
    expected.resize(expected.size() + 8192, 0);
    const auto sparse = builder.expected();
    expected.insert(expected.end(), sparse.begin(), sparse.end());
    expected.insert(expected.end(), flat.begin(), flat.begin() + 4096);
    EXPECT_EQ(disk.getSize(), static_cast<long long>(expected.size()));
    EXPECT_EQ(disk.getSubformat(), vesk::String(L"twoGbMaxExtentSparse"));
    EXPECT_EQ(readAll(disk, 0, expected.size()), expected);
    EXPECT_EQ(readAll(disk, 4000, 20000), std::vector<unsigned char>(expected.begin() + 4000, expected.begin() + 24000));
}

TEST(VmdkImageTest, a_disk_of_no_sectors_reads_nothing_and_refuses_the_rest) {
    const std::string text = "# Disk DescriptorFile\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
                             "RW 0 FLAT \"flat.bin\" 1\n";
    CTestResolver resolver;
    resolver.files["flat.bin"] = memoryOf(pattern(4096, 1));
    CVmdkImage disk(memoryOf(std::vector<unsigned char>(text.begin(), text.end())), resolver);
    EXPECT_EQ(disk.getSize(), 0);
    unsigned char byte = 0;
    disk.read(0, &byte, 0);
    EXPECT_EQ(catchError([&] { disk.read(0, &byte, 1); }).getCode(), 87);
}

TEST(VmdkImageTest, a_text_descriptor_whose_extents_are_smaller_than_it_says_is_refused) {
    CSparseBuilder builder;
    builder.descriptor.clear();
    const std::string head = "# Disk DescriptorFile\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n";
    for (const std::string& extents : {std::string("RW 9 FLAT \"flat.bin\" 0\n"), std::string("RW 2 FLAT \"flat.bin\" 7\n"),
                                       std::string("RW 4096 SPARSE \"sparse.vmdk\"\n"),
                                       std::string("RW 8 FLAT \"absent.bin\"\n")}) {
        CTestResolver resolver;
        resolver.files["flat.bin"] = memoryOf(pattern(4096, 1));
        resolver.files["sparse.vmdk"] = memoryOf(builder.build());
        const std::string text = head + extents;
        const auto error = catchError(
            [&] { CVmdkImage disk(memoryOf(std::vector<unsigned char>(text.begin(), text.end())), resolver); });
        EXPECT_FALSE(error.getMessage().isEmpty()) << extents;
    }
}

TEST(VmdkImageTest, a_parent_is_read_where_the_child_holds_nothing_and_its_content_id_is_checked) {
    CSparseBuilder parentBuilder;
    parentBuilder.grains = {{2, pattern(CSparseBuilder::grainBytes, 7)}, {0, pattern(CSparseBuilder::grainBytes, 8)}};
    CSparseBuilder child;
    child.grains = {{0, pattern(CSparseBuilder::grainBytes, 5)}};
    for (const char* parentId : {"0badf00d", "0badf00e"}) {
        child.descriptor = std::string("# Disk DescriptorFile\nCID=2\nparentCID=") + parentId +
                           "\ncreateType=\"monolithicSparse\"\nparentFileNameHint=\"../base.vmdk\"\n"
                           "RW 2048 SPARSE \"child.vmdk\"\n";
        CTestResolver resolver;
        resolver.files["../base.vmdk"] = memoryOf(parentBuilder.build());
        if (std::string(parentId) == "0badf00d") {
            CVmdkImage disk(memoryOf(child.build()), resolver);
            ASSERT_EQ(disk.getParents().size(), 1u);
            EXPECT_EQ(disk.getParents()[0], vesk::String(L"../base.vmdk"));
            auto expected = parentBuilder.expected();
            std::memcpy(expected.data(), child.grains[0].data(), CSparseBuilder::grainBytes);
            EXPECT_EQ(readAll(disk, 0, 1 << 20), expected);
        } else {
            const auto error = catchError([&] { CVmdkImage disk(memoryOf(child.build()), resolver); });
            EXPECT_NE(error.getMessage().find(L"parentCID"), vesk::String::npos) << error.getMessage().toUtf8();
        }
    }
    child.descriptor = "# Disk DescriptorFile\nCID=2\nparentCID=0badf00d\ncreateType=\"monolithicSparse\"\n"
                       "RW 2048 SPARSE \"child.vmdk\"\n";
    CTestResolver resolver;
    const auto error = catchError([&] { CVmdkImage disk(memoryOf(child.build()), resolver); });
    EXPECT_NE(error.getMessage().find(L"parentFileNameHint"), vesk::String::npos);
}

TEST(VmdkImageTest, a_parent_that_loops_back_is_refused_through_the_resolver) {
    CSparseBuilder builder;
    builder.descriptor = "# Disk DescriptorFile\nCID=0badf00d\nparentCID=0badf00d\ncreateType=\"monolithicSparse\"\n"
                         "parentFileNameHint=\"self.vmdk\"\nRW 2048 SPARSE \"self.vmdk\"\n";
    CTestResolver resolver;
    resolver.files["self.vmdk"] = memoryOf(builder.build());
    const auto error = catchError([&] { CVmdkImage disk(resolver.files["self.vmdk"], resolver); });
    EXPECT_FALSE(error.getMessage().isEmpty());
}

TEST(VmdkImageTest, writes_and_trims_are_refused_and_interrupt_reaches_every_file) {
    CSparseBuilder builder;
    builder.descriptor.clear();
    auto* flat = new CMemoryLayer(pattern(4096, 1), CMemoryLayer::EMode::readOnly);
    auto* sparse = new CMemoryLayer(builder.build(), CMemoryLayer::EMode::readOnly);
    CTestResolver resolver;
    resolver.files["flat.bin"] = vesk::P<klv::IDiskLayer>(flat);
    resolver.files["sparse.vmdk"] = vesk::P<klv::IDiskLayer>(sparse);
    const std::string text = "# Disk DescriptorFile\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
                             "RW 8 FLAT \"flat.bin\"\nRW 2048 SPARSE \"sparse.vmdk\"\n";
    auto* descriptor = new CMemoryLayer(std::vector<unsigned char>(text.begin(), text.end()), CMemoryLayer::EMode::readOnly);
    CVmdkImage disk(vesk::P<klv::IDiskLayer>(descriptor), resolver);
    std::vector<unsigned char> data(512);
    EXPECT_EQ(catchError([&] { disk.write(0, data.data(), data.size()); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { disk.trim(0, 512); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { disk.read(disk.getSize() - 100, data.data(), data.size()); }).getCode(), 87);
    disk.interrupt();
    EXPECT_EQ(descriptor->getInterrupts(), 1);
    EXPECT_EQ(flat->getInterrupts(), 1);
    EXPECT_EQ(sparse->getInterrupts(), 1);
}

TEST(VmdkImageTest, a_file_that_is_neither_sparse_nor_a_descriptor_is_refused) {
    CTestResolver resolver;
    for (auto bytes : {std::vector<unsigned char>(), pattern(4096, 3)}) {
        const auto error = catchError([&] { CVmdkImage disk(memoryOf(bytes), resolver); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"image"));
    }
}

}  // namespace
