// An image file as a positional layer, through overlapped I/O under Wine: requests of several
// threads at once at their own offsets, the sharing that keeps writers out of an overlay's base,
// growth, creation with a size, and requests that do not lie within the file.
#include "CatchError.h"
#include "TestBytes.h"

#include "layers/FileLayer.h"
#include "layers/WindowLayer.h"

#include <vesk/WindowsFileHandle.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using klv::CFileLayer;
using vesk::P;
using EAccess = CFileLayer::EAccess;

namespace {

constexpr long long MiB = 1 << 20;

// The code of the CError that call throws, 0 when it throws none.
template <class TCall>
long long catchCode(TCall call) {
    try {
        call();
    } catch (const vesk::CError& error) {
        return error.getCode();
    }
    return 0;
}

// A path in the temporary folder that no other test uses; the file is deleted afterwards.
class FileLayer : public testing::Test {
public:
    void SetUp() override {
        wchar_t folder[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, folder), 0u);
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        path = std::wstring(folder) + L"kalvimo-filelayer-" + std::to_wstring(GetCurrentProcessId()) + L"-";
        for (const char* c = test->name(); *c; ++c) path += *c == '/' ? L'.' : static_cast<wchar_t>(*c);
        DeleteFileW(path.c_str());
    }
    void TearDown() override { DeleteFileW(path.c_str()); }

    // A file of these bytes, written without the layer.
    void makeFile(const std::vector<unsigned char>& bytes) {
        HANDLE file =
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(file);
        ASSERT_TRUE(ok && written == bytes.size());
    }

    // The file's bytes as another program reads them.
    std::vector<unsigned char> fileBytes() {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return {};
        LARGE_INTEGER size;
        GetFileSizeEx(file, &size);
        std::vector<unsigned char> bytes(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        if (!bytes.empty()) ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
        CloseHandle(file);
        bytes.resize(read);
        return bytes;
    }

    // The Win32 error of opening the file so, or 0 when it opens.
    DWORD plainOpenError(DWORD access, DWORD share) {
        HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(file);
        return 0;
    }

    std::wstring path;
};

std::vector<unsigned char> readAt(CFileLayer& layer, long long offset, size_t length) {
    std::vector<unsigned char> bytes(length);
    layer.read(offset, bytes.data(), length);
    return bytes;
}

}  // namespace

TEST_F(FileLayer, PartitionsOfOneImageWrittenFromFourThreadsAtOnceKeepEveryByteWhereItWasWritten) {
    // Four partitions of differing sizes with gaps between them, each written and read through
    // its own window by a thread of its own, at random offsets in requests of random sizes.
    constexpr int partitions = 4;
    const long long sizes[partitions] = {MiB, MiB + 4096, MiB - 512, 900 * 1024};
    long long starts[partitions];
    long long end = 64 * 1024;
    for (int i = 0; i < partitions; ++i) {
        starts[i] = end;
        end += sizes[i] + 64 * 1024;
    }
    const std::vector<unsigned char> original = pattern(static_cast<size_t>(end), 11);
    makeFile(original);
    P<CFileLayer> image = new CFileLayer(path, EAccess::write);
    std::vector<std::vector<unsigned char>> models;
    for (int i = 0; i < partitions; ++i)
        models.emplace_back(original.begin() + starts[i], original.begin() + starts[i] + sizes[i]);

    std::vector<std::string> failures(partitions);
    std::vector<std::thread> threads;
    for (int i = 0; i < partitions; ++i)
        threads.emplace_back([&, i] {
            P<klv::CWindowLayer> window = new klv::CWindowLayer(image->openView(), starts[i], sizes[i], true);
            std::mt19937 random(static_cast<unsigned>(i) + 7);
            std::vector<unsigned char> buffer;
            for (int request = 0; request < 300 && failures[i].empty(); ++request) {
                const long long offset = static_cast<long long>(random() % static_cast<unsigned>(sizes[i]));
                const size_t length =
                    1 + random() % static_cast<unsigned>(std::min<long long>(sizes[i] - offset, 96 * 1024));
                if (random() % 3 != 0) {
                    buffer = pattern(length, static_cast<unsigned>(i * 100003 + request));
                    window->write(offset, buffer.data(), length);
                    std::copy(buffer.begin(), buffer.end(), models[i].begin() + offset);
                } else {
                    buffer.assign(length, 0);
                    window->read(offset, buffer.data(), length);
                    if (!std::equal(buffer.begin(), buffer.end(), models[i].begin() + offset))
                        failures[i] =
                            "partition " + std::to_string(i + 1) + " read other bytes at " + std::to_string(offset);
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    image->flush(-1);

    std::vector<unsigned char> expected = original;
    for (int i = 0; i < partitions; ++i) std::copy(models[i].begin(), models[i].end(), expected.begin() + starts[i]);
    const std::vector<unsigned char> bytes = fileBytes();
    ASSERT_EQ(bytes.size(), expected.size());
    const auto differs = std::mismatch(bytes.begin(), bytes.end(), expected.begin());
    EXPECT_TRUE(differs.first == bytes.end()) << "first wrong byte at " << (differs.first - bytes.begin());
    EXPECT_EQ(image->getSize(), end);
}

TEST_F(FileLayer, EachAccessLetsInTheOpensItShouldAndRefusesTheOthersWith32) {
    const struct {
        const char* what;
        EAccess held;
        std::function<long long(FileLayer&)> open;  // the error of a second open, 0 when it opens
        long long expected;
    } cases[] = {
        {"a base keeps out a writable layer", EAccess::readKeepingWritersOut,
         [](FileLayer& test) { return catchCode([&] { P<CFileLayer>(new CFileLayer(test.path, EAccess::write)); }); },
         32},
        {"a base keeps out a plain writer", EAccess::readKeepingWritersOut,
         [](FileLayer& test) {
             return static_cast<long long>(test.plainOpenError(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
         },
         32},
        {"a base lets readers in", EAccess::readKeepingWritersOut,
         [](FileLayer& test) { return catchCode([&] { P<CFileLayer>(new CFileLayer(test.path, EAccess::read)); }); },
         0},
        {"a base lets another base in", EAccess::readKeepingWritersOut,
         [](FileLayer& test) {
             return catchCode([&] { P<CFileLayer>(new CFileLayer(test.path, EAccess::readKeepingWritersOut)); });
         },
         0},
        {"a reader lets writers in", EAccess::read,
         [](FileLayer& test) { return catchCode([&] { P<CFileLayer>(new CFileLayer(test.path, EAccess::write)); }); },
         0},
        {"a reader lets plain writers in", EAccess::read,
         [](FileLayer& test) {
             return static_cast<long long>(test.plainOpenError(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
         },
         0},
        {"a writer keeps out another writer", EAccess::write,
         [](FileLayer& test) { return catchCode([&] { P<CFileLayer>(new CFileLayer(test.path, EAccess::write)); }); },
         32},
        {"a writer keeps out a plain writer", EAccess::write,
         [](FileLayer& test) {
             return static_cast<long long>(test.plainOpenError(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
         },
         32},
        {"a writer keeps out a base", EAccess::write,
         [](FileLayer& test) {
             return catchCode([&] { P<CFileLayer>(new CFileLayer(test.path, EAccess::readKeepingWritersOut)); });
         },
         32},
        {"a writer lets readers in", EAccess::write,
         [](FileLayer& test) { return catchCode([&] { P<CFileLayer>(new CFileLayer(test.path, EAccess::read)); }); },
         0},
        {"a writer lets plain readers in", EAccess::write,
         [](FileLayer& test) {
             return static_cast<long long>(test.plainOpenError(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
         },
         0},
    };
    makeFile(pattern(8192, 1));
    for (const auto& item : cases) {
        P<CFileLayer> held = new CFileLayer(path, item.held);
        EXPECT_EQ(item.open(*this), item.expected) << item.what;
    }
    // Once the holder is gone, the writer it kept out comes in.
    P<CFileLayer>(new CFileLayer(path, EAccess::write));
}

TEST_F(FileLayer, ABaseIsRefusedWith32WhileAnotherProgramHoldsTheFileForWriting) {
    makeFile(pattern(8192, 2));
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const vesk::CError error = catchError([&] { P<CFileLayer>(new CFileLayer(path, EAccess::readKeepingWritersOut)); });
    EXPECT_EQ(error.getCategory(), L"sys");
    EXPECT_EQ(error.getCode(), 32);
    P<CFileLayer>(new CFileLayer(path, EAccess::read));  // a reader that lets writers in is taken
    CloseHandle(writer);
    P<CFileLayer> base = new CFileLayer(path, EAccess::readKeepingWritersOut);
    EXPECT_FALSE(base->isWritable());
    EXPECT_EQ(catchError([&] { base->write(0, "x", 1); }).getCode(), 19);
    EXPECT_EQ(catchError([&] { base->trim(0, 4096); }).getCode(), 19);
}

TEST_F(FileLayer, AWritePastTheEndGrowsTheFileAndTheSizeFollows) {
    makeFile(pattern(10000, 3));
    P<CFileLayer> layer = new CFileLayer(path, EAccess::write);
    EXPECT_EQ(layer->getSize(), 10000);
    const std::vector<unsigned char> tail = pattern(5000, 4);
    layer->write(9000, tail.data(), tail.size());  // across the end
    EXPECT_EQ(layer->getSize(), 14000);
    layer->write(3 * MiB, tail.data(), 100);  // past it, leaving a hole
    EXPECT_EQ(layer->getSize(), 3 * MiB + 100);
    EXPECT_EQ(readAt(*layer, 9000, tail.size()), tail);
    EXPECT_EQ(readAt(*layer, 14000, 4096), std::vector<unsigned char>(4096, 0));
    std::vector<unsigned char> expected = pattern(10000, 3);
    expected.resize(static_cast<size_t>(3 * MiB + 100), 0);
    std::copy(tail.begin(), tail.end(), expected.begin() + 9000);
    std::copy(tail.begin(), tail.begin() + 100, expected.begin() + 3 * MiB);
    EXPECT_TRUE(fileBytes() == expected);
    // Another layer over the file sees its new size.
    EXPECT_EQ(P<CFileLayer>(new CFileLayer(path, EAccess::read))->getSize(), 3 * MiB + 100);
}

TEST_F(FileLayer, AMissingFileIsCreatedWithTheSizeAskedAndAnExistingOneKeepsItsOwn) {
    P<CFileLayer> created = new CFileLayer(path, EAccess::write, 5 * MiB + 512);
    EXPECT_EQ(created->getSize(), 5 * MiB + 512);
    EXPECT_EQ(readAt(*created, 5 * MiB, 512), std::vector<unsigned char>(512, 0));
    created->write(100, "abc", 3);
    created = nullptr;
    P<CFileLayer> again = new CFileLayer(path, EAccess::write, 1);
    EXPECT_EQ(again->getSize(), 5 * MiB + 512);
    EXPECT_EQ(readAt(*again, 100, 3), (std::vector<unsigned char>{'a', 'b', 'c'}));
    again = nullptr;
    // Only a writable layer creates; a reader of a missing file is told it is missing.
    DeleteFileW(path.c_str());
    EXPECT_EQ(catchError([&] { P<CFileLayer>(new CFileLayer(path, EAccess::read, 4096)); }).getCode(),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(catchError([&] { P<CFileLayer>(new CFileLayer(path, EAccess::write)); }).getCode(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileLayer, AReadPastTheEndFailsAndMovesNoByte) {
    const std::vector<unsigned char> original = pattern(10000, 5);
    makeFile(original);
    P<CFileLayer> layer = new CFileLayer(path, EAccess::write);
    std::vector<unsigned char> buffer(8192, 0xAB);
    const struct {
        long long offset;
        size_t length;
    } cases[] = {{9000, 1001}, {10000, 1}, {10001, 0}, {-1, 1}, {LLONG_MAX, 1}, {0, SIZE_MAX}};
    for (const auto& item : cases)
        EXPECT_EQ(catchError([&] { layer->read(item.offset, buffer.data(), item.length); }).getCode(), 87)
            << item.offset << " " << item.length;
    EXPECT_EQ(buffer, std::vector<unsigned char>(8192, 0xAB));
    EXPECT_EQ(catchError([&] { layer->write(-1, buffer.data(), 1); }).getCode(), 87);
    EXPECT_EQ(catchError([&] { layer->write(LLONG_MAX, buffer.data(), 2); }).getCode(), 87);
    EXPECT_TRUE(fileBytes() == original);
    EXPECT_EQ(layer->getSize(), 10000);
    layer->read(10000, buffer.data(), 0);  // an empty read at the very end is within
}

TEST_F(FileLayer, AFileCutShortUnderTheLayerIsAFailedReadNotAShortOne) {
    makeFile(pattern(10000, 6));
    P<CFileLayer> layer = new CFileLayer(path, EAccess::read);
    HANDLE other = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at;
    at.QuadPart = 5000;
    ASSERT_TRUE(SetFilePointerEx(other, at, nullptr, FILE_BEGIN) && SetEndOfFile(other));
    CloseHandle(other);
    std::vector<unsigned char> buffer(2000);
    EXPECT_NE(catchError([&] { layer->read(4000, buffer.data(), buffer.size()); })
                  .getMessage()
                  .find(L"past the end of the file"),
              std::wstring::npos);
    EXPECT_NE(catchError([&] { layer->read(6000, buffer.data(), buffer.size()); })
                  .getMessage()
                  .find(L"past the end of the file"),
              std::wstring::npos);
}

TEST_F(FileLayer, FlushAndTrimKeepTheBytesOfAFileThatIsNotSparse) {
    const std::vector<unsigned char> original = pattern(64 * 1024, 7);
    makeFile(original);
    P<CFileLayer> layer = new CFileLayer(path, EAccess::write);
    layer->write(0, "flushed", 7);
    layer->flush(1000);
    layer->trim(4096, 8192);
    std::vector<unsigned char> expected = original;
    std::copy_n("flushed", 7, expected.begin());
    // A file that is not sparse keeps every byte; a sparse one gives the whole clusters back.
    if (!layer->isSparse())
        EXPECT_TRUE(fileBytes() == expected);
    else
        EXPECT_EQ(readAt(*layer, 0, 7), std::vector<unsigned char>(expected.begin(), expected.begin() + 7));
    P<CFileLayer>(new CFileLayer(path, EAccess::read))->flush(1000);  // a reader has nothing to flush
}
