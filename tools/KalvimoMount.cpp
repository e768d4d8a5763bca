// kalvimo-mount: mounts an image file as a Windows disk through the library's public interface,
// the way a host program does, and keeps it mounted until Ctrl-C; lists the virtual disk
// driver's disks and removes those that hosts left behind. --help tells every option.
#include "ConsoleInterrupt.h"
#include "DiskRecord.h"
#include "ImageFile.h"
#include "MountCommandLine.h"
#include "ToolSupport.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"
#include "VirtualDiskInventory.h"
#include "VirtualDiskKernelExtensionController.h"
#include "layers/PartitionTable.h"
#include "tls/TlsEngine.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/WindowsFileStream.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const wchar_t* toolVersion = L"1.0.0";
constexpr const wchar_t* testDriverFile = L"kvtestdrv.sys";
constexpr int driverInstallWaitMs = 5000;
constexpr int driverStartWaitMs = 10000;
// How often a serving tool looks whether the driver still has its disks (another program may
// have removed them), and how long an unmount goes before the tool says what it waits for.
constexpr int removalLookMs = 1000;
constexpr int unmountNoticeMs = 1000;

enum EExitCode : int {
    exitDone = 0,
    exitUsage = 1,
    exitImage = 2,
    exitDriver = 3,
    exitMount = 4,
    exitUnmountRefused = 5,
    exitServerUnreachable = 6,
    exitExportRefused = 7,
    exitFlushFailed = 8,
    exitServerNotTrusted = 9,
    exitInterrupted = 130,
};

using CDisk = klv::CVirtualDiskInventory::CDisk;

// A step that failed: the sentence that says what the tool was doing, the exit code, and the
// library's error as the cause.
class CToolError : public vesk::CError {
public:
    CToolError(int exitCode, const std::wstring& message, const vesk::CError* cause = nullptr)
        : vesk::CError(message.c_str(), L"kalvimo-mount", exitCode, vesk::CProps(), cause) {}
};

bool quiet = false;

// One line per step, written out at once: a program that reads the tool's output sees each
// step as it happens.
void say(const std::wstring& line) {
    if (quiet) return;
    std::printf("kalvimo-mount: %ls\n", line.c_str());
    std::fflush(stdout);
}

// "The system cannot find the file specified (Win32 error 2)": the system's text, never a bare
// number.
std::wstring reasonOf(const vesk::CError& error) {
    std::wstring reason = error.getMessage().toStdWString();
    if (error.getCategory() == L"sys") reason += L" (Win32 error " + std::to_wstring(error.getCode()) + L")";
    return reason;
}

void sayError(const vesk::CError& error) {
    std::wstring sentence = error.getMessage().toStdWString();
    if (error.getCause()) sentence += L": " + reasonOf(*error.getCause());
    if (!sentence.empty() && sentence.back() != L'.') sentence += L'.';
    std::fprintf(stderr, "kalvimo-mount: %ls\n", sentence.c_str());
    std::fflush(stderr);
}

bool isSysError(const vesk::CError& error, long long code) {
    return error.getCategory() == L"sys" && error.getCode() == code;
}

bool isUnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Wine answers every dismount with 66, whatever the driver said: the warning of the unmount and
// the removal that reports it tells of Wine, not of the disk.
bool isWinesDismountWarning(const vesk::CLogRecord& record) {
    static const bool underWine = isUnderWine();
    return underWine && record.text.find(L"dismounting the volume of virtual device") != vesk::String::npos &&
           record.text.find(L"(error 66)") != vesk::String::npos;
}

// The library's log lines: every one with --verbose; otherwise only the warnings and errors of
// the unmount and the removal, which report a failed step they go on past only through the log.
class CToolLogSink : public vesk::ILogSink {
public:
    bool verbose = false;
    std::atomic<bool> showProblems{false};

    void write(const vesk::CLogRecord& record) noexcept override {
        if (!verbose && !(showProblems && record.level != vesk::ELogLevel::info && !isWinesDismountWarning(record))) return;
        std::fprintf(stderr, "kalvimo-mount: library: %ls\n", record.toLine().toWChar());
        std::fflush(stderr);
    }
};

CToolLogSink logSink;

// "10 s", "500 ms": a time as the options take it.
std::wstring durationText(int ms) {
    return ms % 1000 == 0 ? std::to_wstring(ms / 1000) + L" s" : std::to_wstring(ms) + L" ms";
}

std::wstring withoutFullStop(std::wstring text) {
    if (!text.empty() && text.back() == L'.') text.pop_back();
    return text;
}

// The driver named with --driver; else, under Wine, the project's test driver beside the tool.
std::wstring driverPathOf(const CMountCommandLine& line) {
    if (!line.driverPath.empty()) return line.driverPath;
    if (!isUnderWine())
        throw CToolError(exitUsage, L"Name the virtual disk driver with --driver PATH.sys; the test driver beside "
                                    L"this program is for Wine only");
    return programFolder() + testDriverFile;
}

klv::CVirtualDiskKernelExtensionController makeDriver(const std::wstring& path) {
    return klv::CVirtualDiskKernelExtensionController(vesk::TPathImpl<vesk::CWindowsPathTraits>(path.c_str()));
}

// "\\.\" + id + "_ctl" back to the id, for messages.
std::wstring serviceIdOf(const klv::CVirtualDiskKernelExtensionController& driver) {
    const std::wstring control = driver.getControlDevicePath().toStdWString();
    return control.substr(4, control.size() - 8);
}

bool isDriverRunning(const klv::CVirtualDiskKernelExtensionController& driver) {
    try {
        return driver.isStarted();
    } catch (const vesk::CError& error) {
        if (isSysError(error, ERROR_SERVICE_DOES_NOT_EXIST)) return false;
        throw;
    }
}

void ensureDriverRunning(klv::CVirtualDiskKernelExtensionController& driver, const std::wstring& path) {
    const std::wstring id = serviceIdOf(driver);
    try {
        if (isDriverRunning(driver)) {
            say(L"driver " + id + L" running");
            return;
        }
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            vesk::throwSysError(vesk::getLastSysError(),
                                vesk::CProps().add(L"func", L"GetFileAttributesW").add(L"action", L"ensureDriverRunning"));
        driver.ensureRegistryStuffOK();
        if (!driver.isServiceWithSameIdInstalled()) driver.install();
        if (!driver.waitUntilInstalled(driverInstallWaitMs))
            throw CToolError(exitDriver, L"A service named " + id + L" is installed for another driver file than " + path);
        driver.ensureStarted();
        if (!driver.waitUntilStarted(driverStartWaitMs))
            throw CToolError(exitDriver, L"The driver " + id + L" did not start within " +
                                             std::to_wstring(driverStartWaitMs / 1000) + L" s");
    } catch (const CToolError&) {
        throw;
    } catch (const vesk::CError& error) {
        throw CToolError(exitDriver, L"Cannot start the driver " + path, &error);
    }
    say(L"driver " + id + L" started");
}

// The inventory of a driver that runs; --list and --remove need one.
klv::CVirtualDiskInventory openInventory(const klv::CVirtualDiskKernelExtensionController& driver) {
    const std::wstring id = serviceIdOf(driver);
    try {
        if (!isDriverRunning(driver)) throw CToolError(exitDriver, L"The driver " + id + L" does not run, so it has no disks");
        return klv::CVirtualDiskInventory(driver.getControlDevicePath());
    } catch (const CToolError&) {
        throw;
    } catch (const vesk::CError& error) {
        throw CToolError(exitDriver, L"Cannot reach the driver " + id, &error);
    }
}

wchar_t chooseDriveLetter(const CMountCommandLine& line) {
    if (line.noLetter) return 0;
    if (line.driveLetter != 0) {
        if (GetLogicalDrives() & (1u << (line.driveLetter - L'A')))
            throw CToolError(exitMount, std::wstring(L"Drive letter ") + line.driveLetter + L": is in use");
        return line.driveLetter;
    }
    const wchar_t letter = firstFreeDriveLetter(L'D');
    if (letter == 0) say(L"no drive letter is free: mounting without one");
    return letter;
}

std::wstring orDash(const std::wstring& text) { return text.empty() ? L"-" : text; }

bool hasOverlay(const CMountCommandLine& line) { return line.temporary || !line.overlayPath.empty(); }

// The table's sectors are the disk's when the command line names none.
long long tableSectorSizeOf(const CMountCommandLine& line) {
    return line.sectorSizeGiven && (line.sectorSize == 512 || line.sectorSize == 4096) ? line.sectorSize : 0;
}

// An NBD source: the URI's faults are the user's, a server that cannot be reached or does not
// speak NBD and one that refuses the export have exit codes of their own.
vesk::P<klv::CDiskSource> openNbdSource(const CMountCommandLine& line, const klv::CDiskSourceOptions& options) {
    const std::wstring& uri = line.imagePath;
    try {
        say(L"connecting to the NBD server " + klv::CNbdUri::parse(uri.c_str()).getDescription().toStdWString());
        return new klv::CDiskSource(uri.c_str(), options);
    } catch (const vesk::CError& error) {
        if (error.getCategory() == L"arg") throw vesk::CError(error.getMessage(), L"usage");
        if (klv::CNbdClient::isSilentServer(error))
            throw CToolError(exitServerUnreachable, L"The NBD server " + klv::CNbdUri::parse(uri.c_str()).getServer().toStdWString() +
                                                        L" does not answer: connected, but no NBD greeting within " +
                                                        durationText(line.nbd.timeoutMs) + L" (--nbd-timeout)");
        if (klv::isUntrustedCertificate(error)) throw CToolError(exitServerNotTrusted, error.getMessage().toStdWString());
        if (error.getCategory() == klv::tlsErrorCategory) throw CToolError(exitServerUnreachable, error.getMessage().toStdWString());
        if (error.getCategory() == L"nbd" && error.getCode() != -1)
            throw CToolError(exitExportRefused, error.getMessage().toStdWString());
        if (error.getCategory() == L"nbd") throw CToolError(exitServerUnreachable, error.getMessage().toStdWString());
        throw CToolError(exitServerUnreachable, L"Cannot reach the NBD server of " + uri, &error);
    }
}

// "image disk.vhdx: VHDX dynamic, 8589934592 bytes, parents C:\images\base.vhdx"
void sayFormatImage(const CMountCommandLine& line, const klv::CDiskSource& source) {
    const std::wstring subformat = source.getSubformat().toStdWString();
    std::wstring text = L"image " + line.imagePath + L": " + source.getFormatName().toStdWString() +
                        (subformat.empty() ? L"" : L" " + subformat) + L", " + std::to_wstring(source.getSize()) + L" bytes";
    const std::vector<vesk::String>& parents = source.getParents();
    for (size_t i = 0; i < parents.size(); ++i)
        text += (i == 0 ? (parents.size() == 1 ? L", parent " : L", parents ") : L", ") + parents[i].toStdWString();
    say(text);
}

// What becomes of the NBD server while the disks serve, in lines of their own: a disk whose server
// is away stalls its programs, and the user hears why, and when it is over.
void sayServerEvent(const CMountCommandLine& line, klv::ENbdServerEvent event, const vesk::String& detail) {
    const std::wstring server = klv::CNbdUri::parse(line.imagePath.c_str()).getDescription().toStdWString();
    const std::wstring reason = withoutFullStop(detail.toStdWString());
    switch (event) {
    case klv::ENbdServerEvent::lost:
        say(L"lost the NBD server " + server + L" (" + reason + L"): reconnecting; requests wait " +
            (line.nbd.giveUpMs < 0 ? std::wstring(L"until it is back")
                                   : L"up to " + durationText(line.nbd.giveUpMs) + L" (--nbd-give-up)"));
        break;
    case klv::ENbdServerEvent::gaveUp:
        say(L"gave up on the NBD server " + server + L" (" + reason + L"): requests fail until it is back");
        break;
    case klv::ENbdServerEvent::back:
        say(L"the NBD server " + server + L" is back");
        break;
    }
}

// abort: ends an NBD source's open, and its requests, when triggered.
vesk::P<klv::CDiskSource> openSource(const CMountCommandLine& line, const std::shared_ptr<klv::CNbdAbort>& abort) {
    const std::wstring& path = line.imagePath;
    klv::CDiskSourceOptions options;
    // Under an overlay the source is only read, and no other program may write it.
    options.readOnly = line.readOnly || hasOverlay(line);
    options.keepWritersOut = hasOverlay(line);
    options.tableSectorSize = tableSectorSizeOf(line);
    options.format = line.format;
    options.nbd = line.nbd;
    options.nbd.abort = abort;
    options.nbd.onServerEvent = [line](klv::ENbdServerEvent event, const vesk::String& detail) {
        sayServerEvent(line, event, detail);
    };
    vesk::P<klv::CDiskSource> source;
    if (klv::CNbdUri::isNbdUri(path.c_str())) {
        source = openNbdSource(line, options);
    } else {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw CToolError(exitImage, path + L" is a folder, not an image file");
        if (line.createSize >= 0) {
            try {
                createSparseImage(path, line.createSize);
            } catch (const vesk::CError& error) {
                if (isSysError(error, ERROR_FILE_EXISTS))
                    throw CToolError(exitImage, L"Will not create " + path + L": it exists, and --create never overwrites a file");
                throw CToolError(exitImage, L"Cannot create the image " + path, &error);
            }
            say(L"created " + path + L", " + std::to_wstring(line.createSize) + L" bytes");
        }
        try {
            source = new klv::CDiskSource(path.c_str(), options);
        } catch (const vesk::CError& error) {
            throw CToolError(exitImage, L"Cannot open the image " + path, &error);
        }
    }
    if (source->getFormatImage()) sayFormatImage(line, *source);
    if (source->getFormatImage() && !source->getReadOnlyNote().isEmpty())
        say(L"a " + source->getFormatName().toStdWString() +
            L" image mounts read-only: --overlay FILE or --temporary make its disk writable");
    else if (!source->getReadOnlyNote().isEmpty())
        say(source->getReadOnlyNote().toStdWString() + L": mounting it read-only");
    const std::wstring what = source->isNbd() ? L"The NBD export" : L"The image " + path;
    const long long oneSector = std::max(line.sectorSize, source->getMinimumSectorSize());
    if (source->getSize() < oneSector)
        throw CToolError(exitImage, what + L" holds " + std::to_wstring(source->getSize()) +
                                        L" bytes, less than one sector of " + std::to_wstring(oneSector));
    if (source->isNbd())
        say(L"connected to " + source->getDescription().toStdWString() + L": " + std::to_wstring(source->getSize()) +
            L" bytes, minimum block " + std::to_wstring(source->getMinimumSectorSize()) +
            (source->isReadOnly() ? L", read-only" : L""));
    return source;
}

// Whether a refused unmount or removal was the volume's lock: files on the volume are open.
bool isVolumeInUse(const vesk::CError& refusal) {
    return refusal.getProps().get(L"func") == L"DeviceIoControl FSCTL_LOCK_VOLUME";
}

// The one place where the tool unmounts its disk. Unforced, the unmount flushes, locks and
// dismounts the volume before the removal, and refuses (throws, the disk still mounted and
// served) when the volume is in use or the driver refuses; forced, it goes on whatever fails.
void unmount(std::unique_ptr<klv::CVirtualDiskController>& disk, bool force) {
    disk->ensureUnmounted(force);
    disk.reset();
}

// A disk whose last flush failed is unmounted all the same, but what programs were told was
// written may not be durable where the source keeps it: the user hears so, and the exit says so.
int reportFlushFailure(const vesk::CError& failure, const std::wstring& mountPoint) {
    sayError(CToolError(exitFlushFailed,
                        L"The disk at " + mountPoint + L" is unmounted, but its last flush failed, so its last "
                                                       L"writes may not be durable",
                        failure.getCause() ? failure.getCause() : &failure));
    return exitFlushFailed;
}

int unmountOnRequest(std::unique_ptr<klv::CVirtualDiskController>& disk, const std::wstring& mountPoint) {
    say(L"unmounting " + mountPoint);
    logSink.showProblems = true;
    try {
        unmount(disk, false);
    } catch (const vesk::CError& refusal) {
        vesk::CError flushFailure(L"");
        if (disk->getFlushFailure(flushFailure)) {
            disk.reset();
            say(L"unmounted");
            return reportFlushFailure(flushFailure, mountPoint);
        }
        sayError(CToolError(exitUnmountRefused,
                            (isVolumeInUse(refusal) ? L"Files on " + mountPoint + L" are still open"
                                                    : std::wstring(L"The driver refused to remove the disk")) +
                                L", so it is unmounted by force",
                            &refusal));
        disk->ensureUnmounted(true);
        const bool flushFailed = disk->getFlushFailure(flushFailure);
        disk.reset();
        say(L"unmounted by force");
        if (flushFailed) reportFlushFailure(flushFailure, mountPoint);
        return exitUnmountRefused;
    }
    say(L"unmounted");
    return exitDone;
}

// One disk that the tool mounts: the layers over the image, what the tool calls the disk in
// its lines, and its sector size.
struct CPlannedDisk {
    vesk::P<klv::CDiskSource::CDisk> disk;
    std::wstring name;
    long long sectorSize;
};

// An image that this run created goes again when its disk never came to be, so that the same
// command can simply be run again; every layer over it lets go of it first.
void removeCreatedImage(const CMountCommandLine& line, std::vector<CPlannedDisk>& planned,
                        vesk::P<klv::CDiskSource>& image) {
    if (line.createSize < 0) return;
    planned.clear();
    image = nullptr;
    DeleteFileW(line.imagePath.c_str());
}

const klv::CPartitionTable& readPartitionTable(const CMountCommandLine& line, const klv::CDiskSource& source) {
    try {
        return source.ensurePartitionTable();
    } catch (const vesk::CError& error) {
        throw CToolError(exitImage, L"Cannot read the partition table of " + line.imagePath +
                                        (line.partition != 0 ? L"" : L" (--whole mounts the image as one disk)"),
                         &error);
    }
}

// The image as one disk (partition 0), the partition asked for, or, when the image holds a
// partition table and no file system, each partition that holds data.
std::vector<CPlannedDisk> planDisks(const CMountCommandLine& line, const vesk::P<klv::CDiskSource>& source) {
    std::vector<int> numbers{line.partition};
    // Without --sector-size: the partition table's, else the smallest the source takes.
    long long sectorSize = line.sectorSizeGiven ? line.sectorSize : 0;
    if (!line.whole) {
        const klv::CPartitionTable& table = readPartitionTable(line, *source);
        if (!line.sectorSizeGiven && table.getScheme() != klv::CPartitionTable::EScheme::none)
            sectorSize = std::max(table.getSectorSize(), source->getMinimumSectorSize());
        if (line.partition == 0 && table.getScheme() != klv::CPartitionTable::EScheme::none) {
            numbers = source->getDataPartitions();
            if (numbers.empty())
                throw CToolError(exitImage, L"The partition table of " + line.imagePath +
                                                L" holds no partition with data (--whole mounts the image as one disk)");
        }
    }
    const std::wstring several = L"The image " + line.imagePath + L" holds " + std::to_wstring(numbers.size()) +
                                 L" partitions: name one with --partition, or mount the image --whole";
    if (numbers.size() > 1 && !line.overlayPath.empty())
        throw CToolError(exitUsage, L"--overlay keeps the writes of one disk. " + several);
    if (numbers.size() > 1 && line.driveLetter != 0)
        throw CToolError(exitUsage, L"--letter names the letter of one disk. " + several);

    std::vector<CPlannedDisk> planned;
    for (int number : numbers) {
        klv::CDiskOptions options;
        options.partition = number;
        options.overlayPath = line.overlayPath.c_str();
        options.temporaryOverlay = line.temporary;
        options.readOnly = line.readOnly;
        const std::wstring name =
            source->getDescription().toStdWString() + (number != 0 ? L" partition " + std::to_wstring(number) : L"");
        vesk::P<klv::CDiskSource::CDisk> disk;
        try {
            disk = source->openDisk(options);
        } catch (const vesk::CError& error) {
            throw CToolError(exitImage, (hasOverlay(line) ? L"Cannot lay an overlay over " : L"Cannot open ") + name, &error);
        }
        long long diskSectorSize = 0;
        try {
            diskSectorSize = disk->chooseSectorSize(sectorSize);
        } catch (const vesk::CError& error) {
            throw CToolError(exitMount, L"Cannot mount " + source->getDescription().toStdWString(), &error);
        }
        if (disk->hasOverlay())
            say((line.temporary ? L"temporary overlay " : disk->isOverlayNew() ? L"new overlay " : L"overlay ") +
                disk->getOverlayPath().toStdWString() + L" over " + name);
        planned.push_back({disk, name, diskSectorSize});
    }
    return planned;
}

// Mounts one planned disk on the running driver, or throws.
std::unique_ptr<klv::CVirtualDiskController> mountDisk(const klv::CVirtualDiskKernelExtensionController& driver,
                                                       wchar_t letter, const CPlannedDisk& planned) {
    try {
        return std::make_unique<klv::CVirtualDiskController>(driver.getControlDevicePath(), planned.disk->getLayer(),
                                                             letter, planned.sectorSize);
    } catch (const vesk::CError& error) {
        throw CToolError(exitMount, L"Cannot mount " + planned.name, &error);
    }
}

// The disks in the reverse order of their mounting (those still there); the worst result of them.
int unmountAll(std::vector<std::unique_ptr<klv::CVirtualDiskController>>& disks) {
    int result = exitDone;
    while (!disks.empty()) {
        if (disks.back()) {
            const std::wstring mountPoint = disks.back()->getMountPoint().toStdWString();
            result = std::max(result, unmountOnRequest(disks.back(), mountPoint));
        }
        disks.pop_back();
    }
    return result;
}

// Disks that were never announced go again without a word: the one line of what stopped the
// mount is all the user hears.
void undoMount(std::vector<std::unique_ptr<klv::CVirtualDiskController>>& disks) {
    while (!disks.empty()) {
        if (disks.back()) disks.back()->ensureUnmounted(true);
        disks.pop_back();
    }
}

// The unmount after Ctrl-C. One that takes longer than a moment is waiting for the disks' source
// (a server that is away, a slow share): the user hears so, and that a second Ctrl-C ends the wait.
int unmountTelling(std::vector<std::unique_ptr<klv::CVirtualDiskController>>& disks, const std::wstring& source) {
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread notice([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!doneChanged.wait_for(lock, std::chrono::milliseconds(unmountNoticeMs), [&] { return done; }))
            say(L"the unmount waits for " + source + L" to take the last writes (at most " +
                durationText(klv::CVirtualDiskController::requestServerStopTimeoutMs) +
                L"): press Ctrl-C again to stop waiting");
    });
    const int result = unmountAll(disks);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    doneChanged.notify_all();
    notice.join();
    return result;
}

// The disks of this run that the driver no longer has; none when it cannot tell.
std::vector<size_t> findRemovedDisks(const klv::CVirtualDiskInventory& inventory,
                                     const std::vector<std::unique_ptr<klv::CVirtualDiskController>>& disks) {
    vesk::TArray<CDisk> present;
    try {
        present = inventory.getDisks();
    } catch (const vesk::CError&) {
        return {};
    }
    std::vector<size_t> removed;
    for (size_t i = 0; i < disks.size(); ++i) {
        if (!disks[i]) continue;
        vesk::String path = disks[i]->getVirtualDiskDevicePath();
        bool found = false;
        for (const CDisk& disk : present) found = found || vesk::String(disk.devicePath).MakeLower() == path.MakeLower();
        if (!found) removed.push_back(i);
    }
    return removed;
}

// A disk that another program removed (kalvimo-mount --remove): what is left of it is this side's
// serving and the last flush of its source.
int forgetRemovedDisk(std::unique_ptr<klv::CVirtualDiskController>& disk) {
    const std::wstring mountPoint = disk->getMountPoint().toStdWString();
    say(L"the disk at " + mountPoint + L" was removed by another program");
    disk->ensureUnmounted(true);
    vesk::CError flushFailure(L"");
    const bool flushFailed = disk->getFlushFailure(flushFailure);
    disk.reset();
    return flushFailed ? reportFlushFailure(flushFailure, mountPoint) : exitDone;
}

// Serves the mounted disks until Ctrl-C, or until other programs have removed them all; the
// worst result of their unmounts.
int serve(std::vector<std::unique_ptr<klv::CVirtualDiskController>>& disks, const std::vector<CPlannedDisk>& planned,
          const klv::CVirtualDiskKernelExtensionController& driver, const std::wstring& source,
          CConsoleInterrupt& interrupt) {
    // What each disk serves, for the --list of other runs, for as long as this one serves it.
    std::vector<std::unique_ptr<CDiskRecord>> records;
    for (size_t i = 0; i < disks.size(); ++i)
        records.push_back(std::make_unique<CDiskRecord>(disks[i]->getVirtualDiskDevicePath().toStdWString(), planned[i].name));
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::wstring mountPoint = disks[i]->getMountPoint().toStdWString();
        if (quiet) {
            std::printf("%ls\n", mountPoint.c_str());
            std::fflush(stdout);
        }
        say(L"mounted " + planned[i].name + (planned[i].disk->isReadOnly() ? L" read-only" : L"") + L" at " + mountPoint);
        say(L"device path " + disks[i]->getVirtualDiskDevicePath().toStdWString());
    }
    say(L"press Ctrl-C to unmount");

    // Another program may remove the disks (kalvimo-mount --remove): once the last is gone there
    // is nothing left to serve.
    vesk::P<klv::CVirtualDiskInventory> inventory;
    try {
        inventory = new klv::CVirtualDiskInventory(driver.getControlDevicePath());
    } catch (const vesk::CError&) {
        // Without it the disks serve until Ctrl-C all the same.
    }
    int result = exitDone;
    size_t left = disks.size();
    while (left > 0 && !interrupt.waitUntilInterrupted(removalLookMs)) {
        if (!inventory) continue;
        for (size_t i : findRemovedDisks(*inventory, disks)) {
            records[i].reset();
            result = std::max(result, forgetRemovedDisk(disks[i]));
            --left;
        }
    }
    records.clear();
    if (left > 0) result = std::max(result, unmountTelling(disks, source));
    return result;
}

CToolError interruptedError() { return CToolError(exitInterrupted, L"Interrupted before the disk was mounted"); }

int runMount(const CMountCommandLine& line, CConsoleInterrupt& interrupt) {
    // Until the disks serve, a Ctrl-C ends whatever the mount waits on: an NBD server's connect,
    // handshake or first reads.
    const std::shared_ptr<klv::CNbdAbort> abort = std::make_shared<klv::CNbdAbort>();
    interrupt.setOnInterrupt([abort](int) { abort->trigger(); });
    const auto ensureNotInterrupted = [&]() {
        if (interrupt.isInterrupted()) throw interruptedError();
    };
    vesk::P<klv::CDiskSource> image;
    try {
        ensureNotInterrupted();
        if (line.driveLetter != 0) chooseDriveLetter(line);
        image = openSource(line, abort);
    } catch (const vesk::CError&) {
        // The failure of a wait that the Ctrl-C ended says nothing of its own.
        ensureNotInterrupted();
        throw;
    }
    std::vector<CPlannedDisk> planned;
    std::vector<std::unique_ptr<klv::CVirtualDiskController>> disks;
    std::unique_ptr<klv::CVirtualDiskKernelExtensionController> driver;
    try {
        ensureNotInterrupted();
        const std::wstring driverPath = driverPathOf(line);
        driver = std::make_unique<klv::CVirtualDiskKernelExtensionController>(makeDriver(driverPath));
        planned = planDisks(line, image);
        ensureNotInterrupted();
        ensureDriverRunning(*driver, driverPath);
        // Each disk's letter is chosen once the one before has taken its own.
        for (const CPlannedDisk& disk : planned) {
            ensureNotInterrupted();
            disks.push_back(mountDisk(*driver, chooseDriveLetter(line), disk));
        }
        // From here a Ctrl-C is the user's unmount: the sources' requests go on. One that came
        // while the constructors waited for the driver to report the letters undoes the mount.
        interrupt.setOnInterrupt(nullptr);
        ensureNotInterrupted();
    } catch (const vesk::CError&) {
        interrupt.setOnInterrupt(nullptr);
        undoMount(disks);
        removeCreatedImage(line, planned, image);
        ensureNotInterrupted();
        throw;
    }

    // A second Ctrl-C ends the unmount's waits on the sources: the disks' last requests and
    // flushes fail at once, and the exit says their writes may be lost.
    const std::wstring source = image->getDescription().toStdWString();
    interrupt.setOnInterrupt([&planned, source](int count) {
        if (count != 2) return;
        say(L"no longer waiting for " + source + L": the last writes may not have reached it");
        for (const CPlannedDisk& disk : planned) disk.disk->getLayer()->interrupt();
    });
    try {
        const int result = serve(disks, planned, *driver, source, interrupt);
        interrupt.setOnInterrupt(nullptr);
        interrupt.setFinished();
        return result;
    } catch (...) {
        interrupt.setOnInterrupt(nullptr);
        throw;
    }
}

std::wstring partitionSchemeOf(const klv::CPartitionTable& table) {
    switch (table.getScheme()) {
    case klv::CPartitionTable::EScheme::mbr:
        return L"MBR";
    case klv::CPartitionTable::EScheme::gpt:
        return L"GPT";
    default:
        return L"none";
    }
}

int runPartitions(CMountCommandLine line, CConsoleInterrupt& interrupt) {
    line.readOnly = true;
    // A Ctrl-C ends what the listing waits on (an NBD server's connect, handshake or reads).
    const std::shared_ptr<klv::CNbdAbort> abort = std::make_shared<klv::CNbdAbort>();
    interrupt.setOnInterrupt([abort](int) { abort->trigger(); });
    vesk::P<klv::CDiskSource> source;
    const klv::CPartitionTable* found = nullptr;
    try {
        if (interrupt.isInterrupted()) throw CToolError(exitInterrupted, L"Interrupted");
        source = openSource(line, abort);
        found = &readPartitionTable(line, *source);
    } catch (const vesk::CError&) {
        interrupt.setOnInterrupt(nullptr);
        if (interrupt.isInterrupted()) throw CToolError(exitInterrupted, L"Interrupted before the partitions were listed");
        throw;
    }
    interrupt.setOnInterrupt(nullptr);
    if (interrupt.isInterrupted()) throw CToolError(exitInterrupted, L"Interrupted before the partitions were listed");
    const klv::CPartitionTable& table = *found;
    if (table.getScheme() == klv::CPartitionTable::EScheme::none) {
        say(source->getDescription().toStdWString() + L" holds no partition table: it mounts as one disk");
        return exitDone;
    }
    std::printf("%ls partition table, %lld-byte sectors\n", partitionSchemeOf(table).c_str(), table.getSectorSize());
    std::printf("%-6s  %-14s  %-14s  %-36s  %s\n", "NUMBER", "START", "LENGTH", "TYPE", "NAME");
    for (const auto& partition : table.getPartitions())
        std::printf("%-6d  %-14lld  %-14lld  %-36ls  %ls\n", partition.number, partition.start, partition.length,
                    partition.type.toWChar(), orDash(partition.name.toStdWString()).c_str());
    std::fflush(stdout);
    return exitDone;
}

int runList(const CMountCommandLine& line) {
    const klv::CVirtualDiskKernelExtensionController driver = makeDriver(driverPathOf(line));
    const klv::CVirtualDiskInventory inventory = openInventory(driver);
    vesk::TArray<CDisk> disks;
    try {
        disks = inventory.getDisks();
    } catch (const vesk::CError& error) {
        throw CToolError(exitDriver, L"Cannot list the disks of the driver " + serviceIdOf(driver), &error);
    }
    if (disks.empty()) {
        say(L"the driver " + serviceIdOf(driver) + L" has no disks");
        return exitDone;
    }
    std::printf("%-6s  %-28s  %-6s  %s\n", "NUMBER", "DEVICE PATH", "LETTER", "VOLUME NAME");
    for (const CDisk& disk : disks) {
        const std::wstring letter = disk.driveLetter ? std::wstring(1, disk.driveLetter) + L":" : L"";
        std::printf("%-6lld  %-28ls  %-6ls  %ls\n", disk.deviceNumber, disk.devicePath.toWChar(), orDash(letter).c_str(),
                    orDash(disk.volumeName.toStdWString()).c_str());
        // What a disk of a running kalvimo-mount serves; the driver knows nothing of a disk's source.
        const std::wstring source = CDiskRecord::findSource(disk.devicePath.toStdWString());
        if (!source.empty()) std::printf("        serves %ls\n", source.c_str());
    }
    std::fflush(stdout);
    return exitDone;
}

int runRemove(const CMountCommandLine& line) {
    const klv::CVirtualDiskKernelExtensionController driver = makeDriver(driverPathOf(line));
    klv::CVirtualDiskInventory inventory = openInventory(driver);
    const std::wstring named = line.removeLetter ? std::wstring(1, line.removeLetter) + L":"
                                                 : L"disk " + std::to_wstring(line.removeNumber);
    std::vector<CDisk> found;
    try {
        for (const CDisk& disk : inventory.getDisks())
            if (line.removeLetter ? disk.driveLetter == line.removeLetter : disk.deviceNumber == line.removeNumber)
                found.push_back(disk);
    } catch (const vesk::CError& error) {
        throw CToolError(exitDriver, L"Cannot list the disks of the driver " + serviceIdOf(driver), &error);
    }
    if (found.empty()) throw CToolError(exitMount, L"The driver " + serviceIdOf(driver) + L" has no " + named);

    const CDisk& disk = found.front();
    const std::wstring number = std::to_wstring(disk.deviceNumber);
    say(L"removing disk " + number + L" (" + disk.devicePath.toStdWString() + L")" + (line.force ? L" by force" : L""));
    // Unforced, the volume is flushed, locked and dismounted first; what fails of that on the
    // way is the library's warning and shown as such.
    logSink.showProblems = true;
    try {
        inventory.removeDisk(disk.deviceNumber, line.force);
    } catch (const vesk::CError& error) {
        if (isSysError(error, ERROR_FILE_NOT_FOUND))
            throw CToolError(exitMount, L"The driver " + serviceIdOf(driver) + L" has no " + named);
        if (isVolumeInUse(error))
            throw CToolError(exitUnmountRefused,
                             L"Cannot remove disk " + number + L" while files on it are open (--force removes it anyway)",
                             &error);
        throw CToolError(exitUnmountRefused, L"Cannot remove disk " + number, &error);
    }
    say(L"removed disk " + number);
    return exitDone;
}

// The version of kalvimo.dll as this process loaded it, from its version resource: what the
// loaded file is, whatever header the tool was built with.
std::wstring libraryVersion() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(GetModuleHandleW(L"kalvimo.dll"), path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return L"unknown";
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return L"unknown";
    std::vector<unsigned char> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoLength = 0;
    if (!GetFileVersionInfoW(path, 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &infoLength) || infoLength < sizeof *info)
        return L"unknown";
    // The library's versions have three parts (kalvimo.h, kalvimo_get_version, the package);
    // the resource's fourth is always 0.
    return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionMS)) +
           L"." + std::to_wstring(HIWORD(info->dwFileVersionLS));
}

std::wstring driverState(const klv::CVirtualDiskKernelExtensionController& driver) {
    try {
        if (!driver.isServiceWithSameIdInstalled()) return L"not installed";
        const std::wstring running = isDriverRunning(driver) ? L"running" : L"not running";
        if (!driver.isServiceWithSameBinaryPathInstalled()) return L"installed for another driver file, " + running;
        return L"installed, " + running;
    } catch (const vesk::CError& error) {
        return L"unknown: " + reasonOf(error);
    }
}

int runVersion(const CMountCommandLine& line) {
    std::printf("kalvimo-mount %ls\n", toolVersion);
    std::printf("kalvimo.dll %ls\n", libraryVersion().c_str());
    const klv::CNbdOptions nbd;
    std::printf("NBD client: nbd://HOST[:PORT]/EXPORT over TCP; --nbd-timeout %d ms, --nbd-give-up %d ms, "
                "--flush-interval %d ms, --write-through off by default\n",
                nbd.timeoutMs, nbd.giveUpMs, nbd.flushIntervalMs);
    std::wstring driverPath;
    try {
        driverPath = driverPathOf(line);
    } catch (const vesk::CError&) {
        std::printf("driver: none named (--driver PATH.sys)\n");
        return exitDone;
    }
    const klv::CVirtualDiskKernelExtensionController driver = makeDriver(driverPath);
    std::printf("driver %ls (%ls): %ls\n", serviceIdOf(driver).c_str(), driverPath.c_str(), driverState(driver).c_str());
    return exitDone;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    vesk::setLogSink(&logSink);
    int result = exitDone;
    // First of all, and until the very end: a Ctrl-C that comes while the program starts or ends
    // is an interrupt like every other, not the end that the system's default handler makes
    // without a word.
    std::unique_ptr<CConsoleInterrupt> interrupt;
    try {
        interrupt = std::make_unique<CConsoleInterrupt>();
        const CMountCommandLine line = CMountCommandLine::parse(argc, argv);
        quiet = line.quiet;
        logSink.verbose = line.verbose;
        switch (line.mode) {
        case CMountCommandLine::EMode::help:
            std::fputs(mountUsageText, stdout);
            break;
        case CMountCommandLine::EMode::version:
            result = runVersion(line);
            break;
        case CMountCommandLine::EMode::partitions:
            result = runPartitions(line, *interrupt);
            break;
        case CMountCommandLine::EMode::list:
            result = runList(line);
            break;
        case CMountCommandLine::EMode::remove:
            result = runRemove(line);
            break;
        case CMountCommandLine::EMode::mount:
            result = runMount(line, *interrupt);
            break;
        }
    } catch (const CToolError& error) {
        sayError(error);
        result = static_cast<int>(error.getCode());
    } catch (const vesk::CError& error) {
        if (error.getCategory() == L"usage") {
            sayError(error);
            std::fprintf(stderr, "Try kalvimo-mount --help.\n");
            result = exitUsage;
        } else {
            sayError(CToolError(exitMount, L"Failed", &error));
            result = exitMount;
        }
    }
    std::fflush(stdout);
    vesk::setLogSink(nullptr);
    return result;
}
