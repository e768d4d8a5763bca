#include "LayersBench.h"

#include "ToolSupport.h"

#include "VirtualDiskController.h"
#include "layers/Overlay.h"
#include "layers/TemporaryFileLayer.h"
#include "layers/WindowLayer.h"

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
    CBenchDisk(const vesk::String& controlDevicePath, const vesk::P<klv::IDiskLayer>& disk)
        : controller(controlDevicePath, disk, firstFreeDriveLetter(L'M'), layersSectorSize),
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

vesk::P<klv::CTemporaryFileLayer> newFile(long long size) {
    vesk::P<klv::CTemporaryFileLayer> file = new klv::CTemporaryFileLayer();
    // Its last byte written: a file of that size.
    const unsigned char zero = 0;
    file->write(size - 1, &zero, 1);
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
    vesk::P<klv::CTemporaryFileLayer> plainFile = newFile(layersDiskSize);
    vesk::P<klv::CTemporaryFileLayer> windowFile = newFile(windowStart + layersDiskSize + windowStart);
    vesk::P<klv::CTemporaryFileLayer> baseFile = newFile(layersDiskSize);
    vesk::P<klv::CWindowLayer> window = new klv::CWindowLayer(windowFile.get(), windowStart, layersDiskSize, true);
    CBenchDisk plainDisk(controlDevicePath, plainFile.get());
    CBenchDisk windowDisk(controlDevicePath, window.get());

    std::vector<unsigned char> buffer(layersBlockSizes[1]);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
    for (DWORD block : layersBlockSizes) {
        std::vector<double> plainWrite, windowWrite, overlayNew, overlayHeld, plainRead, windowRead, overlayRead;
        for (int round = 0; round < rounds; ++round) {
            // A new overlay each round, so that its first pass writes new blocks only.
            vesk::P<klv::CTemporaryFileLayer> overlayFile = new klv::CTemporaryFileLayer();
            vesk::P<klv::COverlay> overlay = new klv::COverlay(baseFile.get(), overlayFile.get(), klv::CBasePlace(), true);
            CBenchDisk overlayDisk(controlDevicePath, overlay.get());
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
