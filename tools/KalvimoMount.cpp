// kalvimo-mount: mounts an image file as a Windows disk through the library's public interface,
// the way a host program does, and keeps it mounted until Ctrl-C; lists the virtual disk
// driver's disks and removes those that hosts left behind. --help tells every option.
#include "ConsoleInterrupt.h"
#include "CountersText.h"
#include "DiskRecord.h"
#include "ImageFile.h"
#include "MountCommandLine.h"
#include "ProgressDisplay.h"
#include "ToolSupport.h"

#include "DiskSource.h"
#include "OverlayCommit.h"
#include "VirtualDiskController.h"
#include "VirtualDiskInventory.h"
#include "VirtualDiskKernelExtensionController.h"
#include "kalvimo.h"
#include "layers/PartitionTable.h"
#include "tls/TlsEngine.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/WindowsFileStream.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const wchar_t* toolVersion = L"1.1.0";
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
    if (!sentence.empty() && sentence.back() != L'.' && sentence.back() != L'?') sentence += L'.';
    std::fprintf(stderr, "kalvimo-mount: %ls\n", sentence.c_str());
    std::fflush(stderr);
}

bool isSysError(const vesk::CError& error, long long code) {
    return error.getCategory() == L"sys" && error.getCode() == code;
}

// Whether the error or one of its causes is that Win32 error.
bool hasSysError(const vesk::CError& error, long long code) {
    for (const vesk::CError* step = &error; step; step = step->getCause())
        if (isSysError(*step, code)) return true;
    return false;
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
            // Held by a disk (of this tool or another host) or a program, which the system's
            // sentence does not say.
            if (hasSysError(error, ERROR_SHARING_VIOLATION))
                throw CToolError(exitImage, L"The image " + path + L" is in use by another disk or program" +
                                                (hasOverlay(line) ? L" that may write it, and nothing may write an image "
                                                                    L"under an overlay"
                                                                  : L""));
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

// An overlay file that another base's disk made: the overlay knows its base by its place and
// the checksums of its edges, which mean nothing to a person.
bool isOverlayOfAnotherBase(const vesk::CError& error) {
    return error.getProps().get(L"overlay") == L"another base";
}

// What --overlay names, when it is a folder, which the system would only call access denied.
void ensureOverlayPlace(const CMountCommandLine& line) {
    if (line.overlayPath.empty()) return;
    const DWORD attributes = GetFileAttributesW(line.overlayPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw CToolError(exitImage, line.overlayPath + L" is a folder, not an overlay file (--overlay names a file, "
                                                       L"which is made when missing)");
}

// The plain sentence for an overlay that openDisk refused, when there is one: made over
// another base, in a folder that does not exist (the overlay file is made, never its folder),
// or held by someone else.
void ensureOverlayUsable(const CMountCommandLine& line, const std::wstring& name, const vesk::CError& refusal) {
    const std::wstring& overlay = line.overlayPath;
    if (isOverlayOfAnotherBase(refusal))
        throw CToolError(exitImage,
                         L"The overlay " + overlay + L" was made over another image or partition, or the image changed "
                         L"since, so it is not laid over " + name + L" (a new overlay file, or --temporary, keeps this "
                         L"disk's writes)",
                         line.verbose ? &refusal : nullptr);
    if (hasSysError(refusal, ERROR_PATH_NOT_FOUND))
        throw CToolError(exitImage, L"The overlay " + overlay + L" cannot be made: its folder does not exist");
    if (hasSysError(refusal, ERROR_SHARING_VIOLATION))
        throw CToolError(exitImage, L"The overlay " + overlay + L" is in use by another disk or program");
}

// Said where a mount reads a table whose primary GPT is damaged, as partitioning tools do.
std::wstring backupNote(const klv::CPartitionTable& table) {
    std::wstring reason = table.getBackupReason().toStdWString();
    if (!reason.empty()) reason[0] = static_cast<wchar_t>(std::towupper(reason[0]));
    return reason + L": its backup at the end of the disk is used instead";
}

// The image as one disk (partition 0), the partition asked for, or, when the image holds a
// partition table and no file system, each partition that holds data.
std::vector<CPlannedDisk> planDisks(const CMountCommandLine& line, const vesk::P<klv::CDiskSource>& source) {
    std::vector<int> numbers{line.partition};
    // Without --sector-size: the partition table's, else the smallest the source takes.
    long long sectorSize = line.sectorSizeGiven ? line.sectorSize : 0;
    if (!line.whole) {
        const klv::CPartitionTable& table = readPartitionTable(line, *source);
        if (table.isBackupUsed()) say(backupNote(table));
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
            if (!line.overlayPath.empty()) ensureOverlayUsable(line, name, error);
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

// What --list says a disk serves: the source with its layers, "disk.img partition 1 through
// overlay b.kvo".
std::wstring recordedSourceOf(const CMountCommandLine& line, const CPlannedDisk& planned) {
    const klv::CDiskSource::CDisk& disk = *planned.disk;
    if (!disk.hasOverlay()) return planned.name;
    // A temporary overlay's file goes with the disk: nobody needs its name.
    if (line.temporary) return planned.name + L" through a temporary overlay";
    return planned.name + L" through overlay " + disk.getOverlayPath().toStdWString();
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
int serve(const CMountCommandLine& line, std::vector<std::unique_ptr<klv::CVirtualDiskController>>& disks,
          const std::vector<CPlannedDisk>& planned,
          const klv::CVirtualDiskKernelExtensionController& driver, const std::wstring& source,
          CConsoleInterrupt& interrupt) {
    // What each disk serves, for the --list of other runs, for as long as this one serves it.
    std::vector<std::unique_ptr<CDiskRecord>> records;
    for (size_t i = 0; i < disks.size(); ++i) {
        klv::CVirtualDiskController* disk = disks[i].get();
        records.push_back(std::make_unique<CDiskRecord>(disk->getVirtualDiskDevicePath().toStdWString(),
                                                        recordedSourceOf(line, planned[i]), [disk] { return disk->getCounters(); }));
    }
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
        ensureOverlayPlace(line);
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
        const int result = serve(line, disks, planned, *driver, source, interrupt);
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

// "512 bytes", "1 MiB", "1.5 GiB": a size as a person reads it, to a tenth of its unit.
std::wstring readableSize(double bytes) {
    static const wchar_t* const units[] = {L"KiB", L"MiB", L"GiB", L"TiB", L"PiB", L"EiB"};
    if (bytes < 1024) return std::to_wstring(static_cast<long long>(bytes)) + L" bytes";
    size_t unit = 0;
    for (bytes /= 1024; bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]; bytes /= 1024) ++unit;
    std::wostringstream text;
    text << std::fixed << std::setprecision(bytes == std::floor(bytes) ? 0 : 1) << bytes << L" " << units[unit];
    return text.str();
}

// Rows printed in columns as wide as their widest cell, two spaces apart; a row's note, where
// it has one, on a line of its own under it, marked "!".
void printColumns(const std::vector<std::vector<std::wstring>>& rows, const std::vector<std::wstring>& notes) {
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t column = 0; column < row.size(); ++column) {
            if (widths.size() <= column) widths.push_back(0);
            widths[column] = std::max(widths[column], row[column].size());
        }
    for (size_t i = 0; i < rows.size(); ++i) {
        std::wstring line;
        for (size_t column = 0; column < rows[i].size(); ++column) {
            line += rows[i][column];
            if (column + 1 < rows[i].size()) line += std::wstring(widths[column] - rows[i][column].size() + 2, L' ');
        }
        std::printf("%ls\n", line.c_str());
        if (!notes[i].empty()) std::printf("        ! %ls\n", notes[i].c_str());
    }
}

// "FAT32 LBA (0x0C)", "Microsoft basic data"; the type's code alone when it has no name here.
std::wstring typeText(const klv::CPartitionTable::CPartition& partition, klv::CPartitionTable::EScheme scheme) {
    const std::wstring name = partition.getTypeName().toStdWString(), code = partition.type.toStdWString();
    if (name.empty()) return code;
    return scheme == klv::CPartitionTable::EScheme::mbr ? name + L" (" + code + L")" : name;
}

// Every entry of the table, with what a mount that names no partition does with it; a table
// with faults is shown all the same, each fault under its entry, since that is when a person
// needs to see it.
int runPartitions(CMountCommandLine line, CConsoleInterrupt& interrupt) {
    line.readOnly = true;
    // A Ctrl-C ends what the listing waits on (an NBD server's connect, handshake or reads).
    const std::shared_ptr<klv::CNbdAbort> abort = std::make_shared<klv::CNbdAbort>();
    interrupt.setOnInterrupt([abort](int) { abort->trigger(); });
    vesk::P<klv::CDiskSource> source;
    std::unique_ptr<klv::CPartitionTable> table;
    try {
        if (interrupt.isInterrupted()) throw CToolError(exitInterrupted, L"Interrupted");
        source = openSource(line, abort);
        try {
            table = std::make_unique<klv::CPartitionTable>(source->readPartitionListing());
        } catch (const vesk::CError& error) {
            throw CToolError(exitImage, L"Cannot read the partition table of " + line.imagePath, &error);
        }
    } catch (const vesk::CError&) {
        interrupt.setOnInterrupt(nullptr);
        if (interrupt.isInterrupted()) throw CToolError(exitInterrupted, L"Interrupted before the partitions were listed");
        throw;
    }
    interrupt.setOnInterrupt(nullptr);
    if (interrupt.isInterrupted()) throw CToolError(exitInterrupted, L"Interrupted before the partitions were listed");
    const klv::CPartitionTable::EScheme scheme = table->getScheme();
    if (scheme == klv::CPartitionTable::EScheme::none) {
        say(source->getDescription().toStdWString() + L" holds no partition table: it mounts as one disk");
        return exitDone;
    }
    const long long sector = table->getSectorSize();
    std::printf("%ls partition table, %lld-byte sectors, %ls (%lld sectors)\n", partitionSchemeOf(*table).c_str(), sector,
                readableSize(static_cast<double>(source->getSize())).c_str(), source->getSize() / sector);
    if (table->isBackupUsed()) std::printf("%ls.\n", backupNote(*table).c_str());
    const bool gpt = scheme == klv::CPartitionTable::EScheme::gpt, faulty = table->hasFaults();
    std::vector<std::vector<std::wstring>> rows;
    std::vector<std::wstring> notes;
    rows.push_back({L"NUMBER", L"START (SECTOR)", L"END (SECTOR)", L"SIZE", L"TYPE"});
    if (gpt) rows.back().push_back(L"NAME");
    rows.back().push_back(L"PLAIN MOUNT");
    notes.emplace_back();
    for (const klv::CPartitionTable::CEntry& entry : table->getEntries()) {
        const std::wstring size = entry.lastSector < entry.firstSector
                                      ? L"-"
                                      : readableSize((static_cast<double>(entry.lastSector - entry.firstSector) + 1) *
                                                     static_cast<double>(sector));
        rows.push_back({std::to_wstring(entry.partition.number), std::to_wstring(entry.firstSector),
                        std::to_wstring(entry.lastSector), size, typeText(entry.partition, scheme)});
        if (gpt) rows.back().push_back(orDash(entry.partition.name.toStdWString()));
        const std::wstring skipped = entry.getSkipReason().toStdWString();
        rows.back().push_back(faulty ? L"refused" : skipped.empty() ? L"mounts" : L"skips (" + skipped + L")");
        notes.push_back(entry.fault.toStdWString());
    }
    printColumns(rows, notes);
    if (faulty)
        std::printf("The table has faults (marked !), so a mount reads no partition of it: --whole mounts the image as "
                    "one disk.\n");
    std::fflush(stdout);
    return exitDone;
}

// "12 blocks, 768 KiB"
std::wstring blocksText(long long blocks, long long bytes) {
    return std::to_wstring(blocks) + (blocks == 1 ? L" block, " : L" blocks, ") + CProgressDisplay::sizeText(bytes);
}

// Writes the overlay's blocks into the image (or partition) the user names: the overlay records
// no path of its base, and its own checks confirm the one named, as at a mount.
int runCommit(const CMountCommandLine& line, CConsoleInterrupt& interrupt) {
    const std::wstring& overlayPath = line.commitPath;
    const std::wstring base = line.imagePath + (line.partition != 0 ? L" partition " + std::to_wstring(line.partition) : L"");
    const std::wstring refused = L"Cannot commit " + overlayPath + L" into " + base;
    for (const std::wstring* path : {&line.imagePath, &overlayPath}) {
        if (path == &line.imagePath && klv::CNbdUri::isNbdUri(path->c_str())) continue;
        const DWORD attributes = GetFileAttributesW(path->c_str());
        const std::wstring what = path == &overlayPath ? L"an overlay" : L"an image";
        const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            throw CToolError(exitImage, refused + L": " + *path + L" does not exist");
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw CToolError(exitImage, refused + L": " + *path + L" is a folder, not " + what + L" file");
    }
    klv::COverlayCommitOptions options;
    options.partition = line.partition;
    options.tableSectorSize = tableSectorSizeOf(line);
    vesk::P<klv::COverlayCommit> commit;
    try {
        commit = new klv::COverlayCommit(line.imagePath.c_str(), overlayPath.c_str(), options);
    } catch (const vesk::CError& error) {
        throw CToolError(exitImage, refused, &error);
    }
    const std::wstring size = blocksText(commit->getBlockCount(), commit->getByteCount());
    if (commit->getBlockCount() == 0 && !commit->isUnfinished())
        say(L"the overlay " + overlayPath + L" holds no writes: nothing to commit into " + base);
    else if (commit->isUnfinished())
        say(L"finishing the commit of " + overlayPath + L" into " + base + L", which was cut short: " + size);
    else
        say(L"committing " + overlayPath + L" into " + base + L": " + size);
    if (interrupt.isInterrupted()) throw CToolError(exitInterrupted, L"Interrupted before the commit began");

    CProgressDisplay display(L"blocks", commit->getBlockCount(), commit->getByteCount());
    long long blocksDone = 0;
    bool finished = false;
    try {
        finished = commit->run([&](const klv::COverlay::CCommitProgress& done) {
            blocksDone = done.blocksDone;
            if (!quiet) display.show(done.blocksDone, done.bytesDone);
            return !interrupt.isInterrupted();
        });
    } catch (const vesk::CError& error) {
        display.finish();
        throw CToolError(exitImage, L"The commit of " + overlayPath + L" into " + base + L" failed after " +
                                        std::to_wstring(blocksDone) + L" of " + std::to_wstring(commit->getBlockCount()) +
                                        L" blocks; run the same command again to finish it",
                         &error);
    }
    display.finish();
    interrupt.setFinished();
    if (!finished)
        throw CToolError(exitInterrupted, L"Interrupted: " + std::to_wstring(blocksDone) + L" of " +
                                              std::to_wstring(commit->getBlockCount()) + L" blocks are written into " + base +
                                              L", which now holds part of the overlay's writes; run the same command "
                                              L"again to finish the commit");
    if (commit->getBlockCount() > 0) say(L"committed " + size + L" into " + base + L", flushed");
    return exitDone;
}

// Under a disk of --list: what a running kalvimo-mount serves with it and the disk's figures as
// that tool last refreshed them; the driver knows nothing of a disk's source.
void listHostOf(const CDisk& disk) {
    const CDiskRecord::CFound found = CDiskRecord::find(disk.devicePath.toStdWString());
    switch (found.host) {
    case CDiskRecord::EHost::gone:
        std::printf("        no host serves it: --remove %lld\n", disk.deviceNumber);
        return;
    case CDiskRecord::EHost::unrecorded:
        std::printf("        served by a program other than kalvimo-mount, or by none\n");
        return;
    default: break;
    }
    std::printf("        serves %ls\n", found.source.c_str());
    if (!found.hasCounters) return;
    for (const std::wstring& line : describeCounters(found.counters)) std::printf("        %ls\n", line.c_str());
}

int runList(const CMountCommandLine& line) {
    const klv::CVirtualDiskKernelExtensionController driver = makeDriver(driverPathOf(line));
    // A driver that does not run has no disks: that is the listing, not a failure.
    bool running = false;
    try {
        running = isDriverRunning(driver);
    } catch (const vesk::CError& error) {
        throw CToolError(exitDriver, L"Cannot reach the driver " + serviceIdOf(driver), &error);
    }
    if (!running) {
        say(L"the driver " + serviceIdOf(driver) + L" does not run, so it has no disks");
        return exitDone;
    }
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
        listHostOf(disk);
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
    std::printf("  this tool's version, MAJOR.MINOR.PATCH: MAJOR grows when a command line or an exit\n"
                "  code comes to mean something else, MINOR with new options or output, PATCH with fixes\n");
    std::printf("kalvimo.dll %ls\n", libraryVersion().c_str());
    std::printf("  the library's version, read from the DLL this run loaded (this tool was built with\n"
                "  %s), as kalvimo.h and kalvimo_get_version give it: MINOR grows with the interface\n"
                "  while MAJOR is 0; a host built with one version's header needs a DLL of that version\n"
                "  or a later one\n",
                KALVIMO_VERSION_STRING);
    const klv::CNbdOptions nbd;
    std::printf("NBD client: nbd://HOST[:PORT]/EXPORT over TCP, nbds:// over TLS 1.2 or later (Schannel); "
                "--nbd-timeout %d ms, --nbd-give-up %d ms, --flush-interval %d ms, --write-through off by default\n",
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
        case CMountCommandLine::EMode::commit:
            result = runCommit(line, *interrupt);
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
