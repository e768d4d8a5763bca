#pragma once

#include "DriverTest.h"
#include "TestDriverService.h"

#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

// A mount test with a folder of its own in the temporary folder, an image and an overlay named
// in it, and the bytes of files read and written whole; the folder and those files go with the
// test.
class CImageMountTest : public CMountTest {
protected:
    explicit CImageMountTest(const wchar_t* stem) : stem(stem) {}

    void SetUp() override {
        CMountTest::SetUp();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = std::wstring(temp) + CTestDriverService::makeUniqueId(stem) + L"\\";
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        image = folder + L"disk.img";
        overlay = folder + L"disk.overlay";
    }
    void TearDown() override {
        for (const std::wstring& file : {image, overlay}) DeleteFileW(file.c_str());
        if (!folder.empty()) RemoveDirectoryW(folder.c_str());
        CMountTest::TearDown();
    }

    static void writeFile(const std::wstring& path, const std::vector<unsigned char>& bytes) {
        std::ofstream(path.c_str(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    static std::vector<unsigned char> readFile(const std::wstring& path) {
        std::ifstream file(path.c_str(), std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
    }
    void writeImage(const std::vector<unsigned char>& bytes) { writeFile(image, bytes); }
    std::vector<unsigned char> readImage() { return readFile(image); }

    std::wstring folder, image, overlay;

private:
    const wchar_t* stem;
};
