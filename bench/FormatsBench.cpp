#include "FormatsBench.h"

#include "ToolSupport.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"

#include <vesk/Error.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr DWORD sequentialBlock = 1024 * 1024;
constexpr DWORD randomBlock = 4096;
constexpr int rounds = 5;

// One image of the comparison, mounted for as long as the object lives.
class CFormatDisk {
public:
    CFormatDisk(const vesk::String& controlDevicePath, const std::wstring& path)
        : name(path.substr(path.find_last_of(L'\\') + 1)),
          source(new klv::CDiskSource(path.c_str(), readOnlyOptions())),
          planned(source->openDisk(klv::CDiskOptions())),
          controller(controlDevicePath, planned->getLayer(), firstFreeDriveLetter(L'M'), planned->chooseSectorSize(0)),
          device(controller.getVirtualDiskDevicePath(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0) {}

    const std::wstring& getName() const { return name; }
    long long getSize() const { return source->getSize(); }
    std::wstring getKind() const {
        const std::wstring subformat = source->getSubformat().toStdWString();
        return source->getFormatName().toStdWString() + (subformat.empty() ? L"" : L" " + subformat);
    }

    // Microseconds per request of the reads at offsets.
    double timePerRequest(const std::vector<unsigned long long>& offsets, DWORD block, std::vector<unsigned char>& buffer) {
        const double start = secondsNow();
        for (unsigned long long offset : offsets) transferAt(device.get(), false, buffer.data(), block, offset);
        return (secondsNow() - start) * 1e6 / static_cast<double>(offsets.size());
    }

private:
    static klv::CDiskSourceOptions readOnlyOptions() {
        klv::CDiskSourceOptions options;
        options.readOnly = true;
        return options;
    }

    std::wstring name;
    vesk::P<klv::CDiskSource> source;
    vesk::P<klv::CDiskSource::CDisk> planned;
    klv::CVirtualDiskController controller;
    vesk::CWindowsFileHandle device;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// DIR\bench.* but the raw image, in name order.
std::vector<std::wstring> formatImagesIn(const std::wstring& folder) {
    std::vector<std::wstring> paths;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"bench.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return paths;
    do {
        const std::wstring name = found.cFileName;
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != L"bench.raw") paths.push_back(folder + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

void runFormatsBenchmark(const vesk::String& controlDevicePath, const vesk::String& folderText, unsigned long long mib) {
    std::wstring folder = folderText.toStdWString();
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    std::vector<std::unique_ptr<CFormatDisk>> disks;
    disks.push_back(std::make_unique<CFormatDisk>(controlDevicePath, folder + L"bench.raw"));
    for (const std::wstring& path : formatImagesIn(folder)) {
        try {
            disks.push_back(std::make_unique<CFormatDisk>(controlDevicePath, path));
        } catch (const vesk::CError& error) {
            std::printf("formats: %ls left out: %s\n", path.c_str(), error.what());
        }
    }
    const long long size = disks.front()->getSize();
    for (const auto& disk : disks) {
        std::printf("formats: %ls: %ls, %lld bytes\n", disk->getName().c_str(), disk->getKind().c_str(), disk->getSize());
        if (disk->getSize() != size) throw vesk::CError(L"The images of the comparison hold disks of different sizes.");
    }
    std::fflush(stdout);

    const unsigned long long amount = std::min<unsigned long long>(mib << 20, static_cast<unsigned long long>(size));
    std::vector<unsigned long long> sequential, scattered;
    for (unsigned long long offset = 0; offset + sequentialBlock <= amount; offset += sequentialBlock) sequential.push_back(offset);
    // The same scattered offsets for every disk, over the whole disk.
    unsigned long long state = 0x9E3779B97F4A7C15ull;
    const unsigned long long blocks = static_cast<unsigned long long>(size) / randomBlock;
    for (unsigned long long i = 0; i < amount / sequentialBlock * 64; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        scattered.push_back((state >> 17) % blocks * randomBlock);
    }
    std::vector<unsigned char> buffer(sequentialBlock);
    // A pass over everything first: the tables in the cache, the file in the system's.
    for (auto& disk : disks) {
        disk->timePerRequest(sequential, sequentialBlock, buffer);
        disk->timePerRequest(scattered, randomBlock, buffer);
    }
    struct CKind {
        const char* label;
        const std::vector<unsigned long long>* offsets;
        DWORD block;
    };
    for (const CKind& kind : {CKind{"sequential", &sequential, sequentialBlock}, CKind{"random", &scattered, randomBlock}}) {
        std::vector<std::vector<double>> times(disks.size());
        for (int round = 0; round < rounds; ++round)
            for (size_t i = 0; i < disks.size(); ++i) times[i].push_back(disks[i]->timePerRequest(*kind.offsets, kind.block, buffer));
        const double raw = median(times[0]);
        std::printf("formats read %lu B %s: raw %.1f us", kind.block, kind.label, raw);
        for (size_t i = 1; i < disks.size(); ++i)
            std::printf("; %ls %.1f us (%.2f)", disks[i]->getName().c_str(), median(times[i]), median(times[i]) / raw);
        std::printf("\n");
        std::fflush(stdout);
    }
}
