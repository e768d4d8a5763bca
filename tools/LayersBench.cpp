#include "LayersBench.h"

#include "ToolSupport.h"

#include "VirtualDiskController.h"
#include "layers/OverlayStream.h"
#include "layers/TemporaryFileStream.h"
#include "layers/WindowStream.h"

#include <vesk/Error.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr long long layersDiskSize = 64LL << 20;
constexpr long long windowStart = 1LL << 20;
constexpr unsigned int layersSectorSize = 512;
constexpr DWORD layersBlockSizes[] = {4096, 1024 * 1024};
constexpr int rounds = 3;

// One disk of the comparison, mounted for as long as the object lives.
class CBenchDisk {
public:
    CBenchDisk(const vesk::String& controlDevicePath, const vesk::P<vesk::IInStream>& in, const vesk::P<vesk::IOutStream>& out)
        : controller(controlDevicePath, in, out, firstFreeDriveLetter(L'M'), layersSectorSize),
          device(controller.getVirtualDiskDevicePath(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                 OPEN_EXISTING, 0) {}

    // Microseconds per request over amount bytes from offset 0 on, after one request that is
    // not timed.
    double timePerRequest(bool write, DWORD block, unsigned long long amount, std::vector<unsigned char>& buffer) {
        const unsigned long long count = amount / block;
        transfer(write, buffer.data(), block, 0);
        const double start = secondsNow();
        for (unsigned long long i = 0; i < count; ++i)
            transfer(write, buffer.data(), block, (i * block) % static_cast<unsigned long long>(layersDiskSize));
        return (secondsNow() - start) * 1e6 / static_cast<double>(count);
    }

private:
    void transfer(bool write, unsigned char* data, DWORD block, unsigned long long offset) {
        transferAt(device.get(), write, data, block, offset);
    }

    klv::CVirtualDiskController controller;
    vesk::CWindowsFileHandle device;
};

vesk::P<klv::CTemporaryFileStream> newFile(long long size) {
    vesk::P<klv::CTemporaryFileStream> file = new klv::CTemporaryFileStream();
    file->setSize(size);
    return file;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double addedPercent(double layer, double plain) { return (layer / plain - 1.0) * 100.0; }

}  // namespace

void runLayersBenchmark(const vesk::String& controlDevicePath, unsigned long long mib) {
    const unsigned long long amount = std::min<unsigned long long>(mib << 20, static_cast<unsigned long long>(layersDiskSize));
    vesk::P<klv::CTemporaryFileStream> plainFile = newFile(layersDiskSize);
    vesk::P<klv::CTemporaryFileStream> windowFile = newFile(windowStart + layersDiskSize + windowStart);
    vesk::P<klv::CTemporaryFileStream> baseFile = newFile(layersDiskSize);
    vesk::P<klv::CWindowStream> window = new klv::CWindowStream(windowFile, windowFile, windowStart, layersDiskSize);
    CBenchDisk plainDisk(controlDevicePath, plainFile, plainFile);
    CBenchDisk windowDisk(controlDevicePath, window, window);

    std::vector<unsigned char> buffer(layersBlockSizes[1]);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
    for (DWORD block : layersBlockSizes) {
        std::vector<double> plainWrite, windowWrite, overlayNew, overlayHeld, plainRead, windowRead, overlayRead;
        for (int round = 0; round < rounds; ++round) {
            // A new overlay each round, so that its first pass writes new blocks only.
            vesk::P<klv::CTemporaryFileStream> overlayFile = new klv::CTemporaryFileStream();
            vesk::P<klv::COverlayStream> overlay = new klv::COverlayStream(baseFile, overlayFile, overlayFile);
            CBenchDisk overlayDisk(controlDevicePath, overlay, overlay);
            overlay = nullptr;
            overlayFile = nullptr;
            plainWrite.push_back(plainDisk.timePerRequest(true, block, amount, buffer));
            windowWrite.push_back(windowDisk.timePerRequest(true, block, amount, buffer));
            overlayNew.push_back(overlayDisk.timePerRequest(true, block, amount, buffer));
            overlayHeld.push_back(overlayDisk.timePerRequest(true, block, amount, buffer));
            plainRead.push_back(plainDisk.timePerRequest(false, block, amount, buffer));
            windowRead.push_back(windowDisk.timePerRequest(false, block, amount, buffer));
            overlayRead.push_back(overlayDisk.timePerRequest(false, block, amount, buffer));
        }
        const double plainW = median(plainWrite), plainR = median(plainRead);
        std::printf("layers write %lu B: file %.1f us; window %.1f us (%+.1f %%); overlay %.1f us (%+.1f %%); "
                    "overlay into new blocks %.1f us (%+.1f %%)\n",
                    block, plainW, median(windowWrite), addedPercent(median(windowWrite), plainW), median(overlayHeld),
                    addedPercent(median(overlayHeld), plainW), median(overlayNew), addedPercent(median(overlayNew), plainW));
        std::printf("layers read %lu B: file %.1f us; window %.1f us (%+.1f %%); overlay %.1f us (%+.1f %%)\n", block,
                    plainR, median(windowRead), addedPercent(median(windowRead), plainR), median(overlayRead),
                    addedPercent(median(overlayRead), plainR));
        std::fflush(stdout);
    }
}
