// Which format a file's content shows, whatever its name: the signature of each format where the
// format puts it, raw for everything else (near misses too), and a format asked for that the
// content does not show refused before any format's parser sees the file.
#include "CatchError.h"
#include "MemoryLayer.h"

#include "formats/ImageDetector.h"

#include <vesk/Error.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using klv::EImageFormat;
using vesk::P;

namespace {

constexpr size_t imageSize = 64 * 1024;

struct CPlacedBytes {
    long long offset;  // negative: from the end
    std::string bytes;
};

struct CSignatureCase {
    const char* name;
    std::vector<CPlacedBytes> placed;
    size_t size;
    EImageFormat expected;
};

std::string vdiSignature() { return std::string("\x7f\x10\xda\xbe", 4); }

std::vector<unsigned char> imageOf(const CSignatureCase& entry) {
    std::vector<unsigned char> bytes(entry.size, 0);
    for (const CPlacedBytes& placed : entry.placed) {
        const size_t at = placed.offset < 0 ? entry.size - static_cast<size_t>(-placed.offset) : static_cast<size_t>(placed.offset);
        std::memcpy(bytes.data() + at, placed.bytes.data(), placed.bytes.size());
    }
    return bytes;
}

const CSignatureCase signatureCases[] = {
    {"VHDX", {{0, "vhdxfile"}}, imageSize, EImageFormat::vhdx},
    {"qcow2", {{0, "QFI\xfb"}}, imageSize, EImageFormat::qcow2},
    {"sparse VMDK", {{0, "KDMV"}}, imageSize, EImageFormat::vmdk},
    {"VMDK descriptor", {{0, "# Disk DescriptorFile\nversion=1\n"}}, 200, EImageFormat::vmdk},
    {"VMDK descriptor after a byte order mark", {{0, "\xEF\xBB\xBF# Disk DescriptorFile\n"}}, 200, EImageFormat::vmdk},
    {"VDI", {{0, "<<< Oracle VM VirtualBox Disk Image >>>\n"}, {64, vdiSignature()}}, imageSize, EImageFormat::vdi},
    {"VDI of another program", {{0, "<<< QEMU VM Virtual Disk Image >>>\n"}, {64, vdiSignature()}}, imageSize,
     EImageFormat::vdi},
    {"dynamic VHD", {{0, "conectix"}, {-512, "conectix"}}, imageSize, EImageFormat::vhd},
    {"fixed VHD", {{-512, "conectix"}}, imageSize, EImageFormat::vhd},
    {"fixed VHD with an old 511-byte footer", {{-511, "conectix"}}, imageSize, EImageFormat::vhd},
    {"fixed VHD of one footer alone", {{0, "conectix"}}, 512, EImageFormat::vhd},
    {"zeros", {}, imageSize, EImageFormat::raw},
    {"empty", {}, 0, EImageFormat::raw},
    {"shorter than a signature", {{0, "QF"}}, 2, EImageFormat::raw},
    {"a signature one byte late", {{1, "vhdxfile"}}, imageSize, EImageFormat::raw},
    {"a VHD cookie in the middle", {{4096, "conectix"}}, imageSize, EImageFormat::raw},
    {"a VHD cookie ending at the end", {{-8, "conectix"}}, imageSize, EImageFormat::raw},
    {"a VDI signature without its text", {{64, vdiSignature()}}, imageSize, EImageFormat::raw},
    {"a VDI text without its signature", {{0, "<<< Oracle VM VirtualBox Disk Image >>>\n"}}, imageSize, EImageFormat::raw},
    {"text that only begins like a descriptor", {{0, "# Disk Descriptor"}}, 200, EImageFormat::raw},
    {"an MBR", {{510, "\x55\xaa"}}, imageSize, EImageFormat::raw},
};

class ImageDetectorTest : public ::testing::TestWithParam<CSignatureCase> {};

// Refuses every file: these tests never get as far as a format's parser asking for one.
class CRefusingResolver : public klv::IImageResolver {
public:
    P<klv::IDiskLayer> openRelatedFile(const vesk::String&) override { throw vesk::CError(L"no files here"); }
    P<klv::IDiskLayer> openParentImage(const vesk::String&, EImageFormat) override { throw vesk::CError(L"no files here"); }
};

}  // namespace

TEST_P(ImageDetectorTest, TheContentTellsTheFormat) {
    const P<CMemoryLayer> file = new CMemoryLayer(imageOf(GetParam()), CMemoryLayer::EMode::readOnly);
    EXPECT_EQ(klv::detectImageFormat(*file), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Signatures, ImageDetectorTest, ::testing::ValuesIn(signatureCases),
                         [](const ::testing::TestParamInfo<CSignatureCase>& info) {
                             std::string name;
                             for (const char* at = info.param.name; *at; ++at)
                                 if (std::isalnum(static_cast<unsigned char>(*at))) name += *at;
                             return name;
                         });

TEST(ImageFactoryTest, RawIsNoFormatImage) {
    CRefusingResolver resolver;
    const P<CMemoryLayer> qcow2 = new CMemoryLayer(imageOf(signatureCases[1]), CMemoryLayer::EMode::readOnly);
    // Raw asked for: the bytes as they are, whatever they show.
    EXPECT_FALSE(klv::openFormatImage(qcow2.get(), EImageFormat::raw, resolver));
    const P<CMemoryLayer> zeros = new CMemoryLayer(std::vector<unsigned char>(imageSize), CMemoryLayer::EMode::readOnly);
    EXPECT_FALSE(klv::openFormatImage(zeros.get(), EImageFormat::automatic, resolver));
}

TEST(ImageFactoryTest, AFormatAskedForThatTheContentDoesNotShowIsRefusedInOneSentence) {
    CRefusingResolver resolver;
    const P<CMemoryLayer> qcow2 = new CMemoryLayer(imageOf(signatureCases[1]), CMemoryLayer::EMode::readOnly);
    const vesk::CError other = catchError([&] { klv::openFormatImage(qcow2.get(), EImageFormat::vhdx, resolver); });
    EXPECT_EQ(other.getCategory(), L"image");
    EXPECT_EQ(other.getMessage(), L"The file is not a VHDX image: its content is that of a qcow2 image.");
    // A format's parser never saw it: nothing was read past the signatures.
    EXPECT_LE(qcow2->getCalls(CMemoryLayer::ECall::read), 3);

    const P<CMemoryLayer> zeros = new CMemoryLayer(std::vector<unsigned char>(imageSize), CMemoryLayer::EMode::readOnly);
    const vesk::CError none = catchError([&] { klv::openFormatImage(zeros.get(), EImageFormat::vdi, resolver); });
    EXPECT_EQ(none.getMessage(), L"The file is not a VDI image: it holds none of a VDI image's signatures.");
}

TEST(ImageFactoryTest, EveryFormatHasItsWordOnTheCommandLine) {
    const std::pair<const wchar_t*, EImageFormat> words[] = {
        {L"auto", EImageFormat::automatic}, {L"raw", EImageFormat::raw},   {L"vhd", EImageFormat::vhd},
        {L"VHDX", EImageFormat::vhdx},      {L"vmdk", EImageFormat::vmdk}, {L"Qcow2", EImageFormat::qcow2},
        {L"vdi", EImageFormat::vdi},
    };
    for (const auto& word : words) {
        EImageFormat parsed = EImageFormat::raw;
        EXPECT_TRUE(klv::parseImageFormat(word.first, parsed)) << vesk::String(word.first).toUtf8();
        EXPECT_EQ(parsed, word.second);
        vesk::String lower = word.first;
        EXPECT_EQ(vesk::String(klv::formatName(parsed)), lower.MakeLower());
    }
    EImageFormat untouched = EImageFormat::vdi;
    for (const wchar_t* text : {L"", L"qcow", L"automatic", L"vhd "}) EXPECT_FALSE(klv::parseImageFormat(text, untouched));
    EXPECT_EQ(untouched, EImageFormat::vdi);
}
