#pragma once

#include "TestDriverService.h"

#include <windows.h>

#include <string>

// A folder of a test's own in the temporary folder, with an image and an overlay named in it;
// the folder and those files go with the object.
class CTempFolder {
public:
    explicit CTempFolder(const wchar_t* stem) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path = std::wstring(temp) + CTestDriverService::makeUniqueId(stem) + L"\\";
        created = CreateDirectoryW(path.c_str(), nullptr) != FALSE;
        image = path + L"disk.img";
        overlay = path + L"disk.overlay";
    }
    ~CTempFolder() {
        for (const std::wstring& file : {image, overlay}) DeleteFileW(file.c_str());
        RemoveDirectoryW(path.c_str());
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    bool isCreated() const { return created; }

    std::wstring path;
    std::wstring image;
    std::wstring overlay;

private:
    bool created = false;
};
