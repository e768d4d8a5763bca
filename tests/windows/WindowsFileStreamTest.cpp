/*
 * Exercises a file stream against real files in the temporary folder, from reads, writes and
 * resizing to sparse discards, sharing and failed opens. The fixture gives each test its own path
 * and removes the file before and after. Expected contents come from a position-dependent byte
 * pattern or from zeros, so misplaced data shows up as a mismatch. Several tests close one stream
 * before opening the next on the same path, since the way a file is opened and shared is part of
 * what they check.
 */
#include "FileAllocation.h"

#include <vesk/Error.h>
#include <vesk/WindowsFileStream.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

using vesk::P;
using vesk::String;

namespace {

std::vector<unsigned char> pattern(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    // The product alone repeats every 256 bytes; the shifted term changes every 2048, so a block
    // read from the wrong offset differs. With seed 3, byte 0 is 3 and byte 2048 is 2.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 29) ^ (i >> 11) ^ seed);
    return bytes;
}

// A path in the temporary folder that no other test uses; the file is deleted afterwards.
class WindowsFileStream : public testing::Test {
protected:
    void SetUp() override {
        wchar_t folder[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, folder), 0u);
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps test processes running at the same time apart, and the test name
        // keeps tests within one process apart.
        path = std::wstring(folder) + L"kalvimo-filestream-" + std::to_wstring(GetCurrentProcessId()) + L"-";
        // Parameterised tests have slashes in their names, which would be taken for folders in a
        // path.
        for (const char* c = test->name(); *c; ++c) path += *c == '/' ? L'.' : static_cast<wchar_t>(*c);
        // A file left by an earlier run under a reused process id would spoil the tests that need
        // the file to be missing. If there is none, the failure is ignored.
        DeleteFileW(path.c_str());
    }
    void TearDown() override { DeleteFileW(path.c_str()); }

    // The size counts only when the file is missing; an existing file keeps its own.
    P<vesk::CWindowsFileStream> create(long long size) { return new vesk::CWindowsFileStream(path, true, size); }

    std::wstring path;
};

// Moves the stream's position. No byte count comes back because a read that cannot be filled
// throws, and the length must fit an int.
std::vector<unsigned char> readAt(vesk::CWindowsFileStream& stream, long long offset, size_t length) {
    std::vector<unsigned char> bytes(length);
    stream.seek(offset);
    stream.read(bytes.data(), static_cast<int>(length));
    return bytes;
}

}  // namespace

TEST_F(WindowsFileStream, WritesReadBackAtTheirOffsetsAndTheSizeFollowsTheFurthestEnd) {
    struct CWrite {
        long long offset;
        size_t length;
    };
    // At the start, across a sector boundary, past the end (a hole that reads as zeros), over
    // earlier bytes, and one large write.
    const CWrite writes[] = {{0, 512}, {1000, 100}, {20000, 4096}, {900, 200}, {8192, 3 << 20}};

    P<vesk::CWindowsFileStream> stream = create(0);
    std::vector<unsigned char> model;
    unsigned seed = 1;
    for (const CWrite& w : writes) {
        // A new seed for each write makes overlapping writes differ, so the later one must be seen
        // to win.
        std::vector<unsigned char> bytes = pattern(w.length, seed++);
        stream->seek(w.offset);
        stream->write(bytes.data(), static_cast<int>(bytes.size()), false);
        EXPECT_EQ(stream->getPosition(), w.offset + static_cast<long long>(w.length));
        // Growing with zeros mirrors the hole a file gets when written past its end. A write
        // inside the file must not shrink it.
        if (model.size() < w.offset + w.length) model.resize(w.offset + w.length, 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + w.offset);
    }
    EXPECT_EQ(stream->getSize(), static_cast<long long>(model.size()));
    // The comparison is with the final model, not with what each write sent: bytes 1000 to 1099
    // now hold data from the write at 900.
    for (const CWrite& w : writes) {
        SCOPED_TRACE(w.offset);
        EXPECT_TRUE(readAt(*stream, w.offset, w.length) ==
                    std::vector<unsigned char>(model.begin() + w.offset, model.begin() + w.offset + w.length));
    }
    // Reading the whole file also covers the gaps no write touched, 512 to 899 and 1100 to 8191.
    EXPECT_TRUE(readAt(*stream, 0, model.size()) == model);

    // Another open of the same file sees the same bytes.
    stream->close();
    // Opening after the close means the bytes come from the file and not from anything the first
    // stream held.
    vesk::CWindowsFileStream reopened(path, false);
    EXPECT_EQ(reopened.getSize(), static_cast<long long>(model.size()));
    EXPECT_TRUE(readAt(reopened, 0, model.size()) == model);
}

TEST_F(WindowsFileStream, ReadsThatRunPastTheEndFail) {
    P<vesk::CWindowsFileStream> stream = create(4096);
    struct CRead {
        long long offset;
        int length;
        bool fits;
    };
    // The end is at 4096: one byte at 4095 is the last that fits, two run over by one, and a read
    // at 4096 starts on the end itself.
    const CRead reads[] = {{0, 4096, true}, {4095, 1, true}, {4095, 2, false}, {4096, 1, false}, {1 << 20, 16, false}};
    for (const CRead& r : reads) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
        std::vector<unsigned char> bytes(r.length);
        // Outside the try block, because seeking past the end is allowed; the read is what must
        // fail.
        stream->seek(r.offset);
        if (r.fits) {
            stream->read(bytes.data(), r.length);
            EXPECT_TRUE(bytes == std::vector<unsigned char>(r.length, 0));
        } else {
            try {
                stream->read(bytes.data(), r.length);
                ADD_FAILURE() << "read past the end succeeded";
            } catch (const vesk::CError& error) {
                EXPECT_EQ(error.getCategory().toStdWString(), L"");
                EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"CWindowsFileStream read");
            }
        }
    }
}

TEST_F(WindowsFileStream, CreatesAMissingFileWithItsSizeAndLeavesAnExistingOneAsItIs) {
    {
        P<vesk::CWindowsFileStream> created = create(1 << 20);
        EXPECT_EQ(created->getSize(), 1 << 20);
        unsigned char mark = 0xab;
        created->seek(100);
        created->write(&mark, 1, true);
    }
    // The 5 is ignored because the file exists, so the size stays 1 MiB and the marked byte
    // survives.
    P<vesk::CWindowsFileStream> existing = create(5);
    EXPECT_EQ(existing->getSize(), 1 << 20);
    EXPECT_EQ(readAt(*existing, 99, 2), (std::vector<unsigned char>{0, 0xab}));

    existing->setSize(300);
    EXPECT_EQ(existing->getSize(), 300);
    existing->setSize(70000);
    // 300 + 69700 is exactly the new size, so the read spans the whole regrown part and must find
    // zeros.
    EXPECT_TRUE(readAt(*existing, 300, 69700) == std::vector<unsigned char>(69700, 0));
}

TEST_F(WindowsFileStream, MissingFileFailsToOpenWithoutASizeToCreateIt) {
    // Write access alone must not create the file; that takes a size.
    for (bool writable : {false, true}) {
        try {
            vesk::CWindowsFileStream stream(path, writable);
            ADD_FAILURE() << "a missing file opened";
        } catch (const vesk::CError& error) {
            EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
            EXPECT_EQ(error.getCode(), ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"CreateFileW");
        }
    }
}

TEST_F(WindowsFileStream, ReadOnlyStreamRefusesWritesAndLeavesTheFileUnchanged) {
    // The returned pointer is a temporary released at the end of this statement, so the writable
    // stream is gone before the read-only one opens.
    create(64);
    vesk::CWindowsFileStream readOnly(path, false);
    unsigned char byte = 1;
    EXPECT_THROW(readOnly.write(&byte, 1, false), vesk::CError);
    EXPECT_THROW(readOnly.setSize(10), vesk::CError);
    EXPECT_EQ(readOnly.getSize(), 64);
    EXPECT_TRUE(readAt(readOnly, 0, 64) == std::vector<unsigned char>(64, 0));
}

TEST_F(WindowsFileStream, ACreatedImageGivesDiscardedSpaceBackWhereTheVolumeTakesSparseFiles) {
    constexpr long long MiB = 1 << 20;
    P<vesk::CWindowsFileStream> stream = create(64 * MiB);
    // Whether space can be given back depends on the volume holding the temporary folder, so the
    // test asks and then expects one of two outcomes.
    const bool sparse = volumeTakesSparseFiles(path);
    EXPECT_EQ(stream->isSparse(), sparse);
    // The data fills 8 to 24 MiB of the file, so an index into it is the file offset minus 8 MiB.
    // The discard of 12 to 20 MiB therefore hits indexes 4 to 12 MiB.
    const auto data = pattern(16 * MiB, 3);
    stream->seek(8 * MiB);
    stream->write(data.data(), static_cast<int>(data.size()), false);
    // Taken after the write, so that the blocks about to be discarded are counted as allocated.
    const long long before = getAllocatedSize(path);

    stream->discard(12 * MiB, 8 * MiB);
    const long long after = getAllocatedSize(path);
    // Outside the range every byte stays; inside, a sparse file reads zeros.
    EXPECT_TRUE(readAt(*stream, 8 * MiB, 4 * MiB) == std::vector<unsigned char>(data.begin(), data.begin() + 4 * MiB));
    EXPECT_TRUE(readAt(*stream, 20 * MiB, 4 * MiB) ==
                std::vector<unsigned char>(data.begin() + 12 * MiB, data.end()));
    if (sparse) {
        EXPECT_LE(after, before - 8 * MiB);
        EXPECT_TRUE(readAt(*stream, 12 * MiB, 8 * MiB) == std::vector<unsigned char>(8 * MiB, 0));
    } else {
        // Without sparse support the discard is a silent no-op: same allocation, and the old bytes
        // still readable in the range.
        EXPECT_EQ(after, before);
        EXPECT_TRUE(readAt(*stream, 12 * MiB, 8 * MiB) ==
                    std::vector<unsigned char>(data.begin() + 4 * MiB, data.begin() + 12 * MiB));
    }
}

TEST_F(WindowsFileStream, DiscardsChangeNothingInAFileThatIsNotSparseAndAreRefusedWhenReadOnly) {
    // Created directly through Windows, since the stream's own creation makes the file sparse
    // where it can. Sharing is 0, so the handle must be closed before a stream can open the file.
    HANDLE plain = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    const auto data = pattern(1 << 20, 5);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(plain, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    CloseHandle(plain);

    {
        vesk::CWindowsFileStream stream(path, true);
        EXPECT_FALSE(stream.isSparse());
        stream.discard(0, 1 << 20);
        EXPECT_TRUE(readAt(stream, 0, data.size()) == data);
    }
    vesk::CWindowsFileStream readOnly(path, false);
    // A read-only stream must throw even here, where the same call on a writable stream did
    // nothing.
    EXPECT_THROW(readOnly.discard(0, 4096), vesk::CError);
    EXPECT_TRUE(readAt(readOnly, 0, data.size()) == data);
}

TEST_F(WindowsFileStream, ACreateThatCannotSizeTheFileLeavesNoFileBehind) {
    // Far beyond what any volume here holds.
    EXPECT_THROW(vesk::CWindowsFileStream(path, true, 1LL << 62), vesk::CError);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    // Invalid attributes could also mean that access was denied; the error code confirms that the
    // file is gone.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(WindowsFileStream, AReaderSharesTheFileAlikeWhetherItCreatedOrOpenedIt) {
    for (bool created : {true, false}) {
        SCOPED_TRACE(created ? "created" : "opened");
        // Removes the previous pass's file, so that the first case really creates one and the
        // second starts from a new one.
        DeleteFileW(path.c_str());
        if (!created) create(4096);
        // Both cases ask for read-only access; they differ in whether this constructor creates the
        // file or finds it there.
        P<vesk::CWindowsFileStream> reader(new vesk::CWindowsFileStream(path, false, created ? 4096 : -1));
        EXPECT_EQ(reader->getSize(), 4096);
        // Another program may write the file while this one reads it, but not delete it.
        HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        // Deletion fails as long as the reader's handle is open without sharing delete access.
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        // Having created the file gives the reader no right to write to it.
        EXPECT_THROW(reader->write("x", 1, false), vesk::CError);
    }
}
