#pragma once

#include "NbdStream.h"
#include "formats/ImageFormat.h"

#include <vesk/Error.h>

#include <string>

// What the user asked kalvimo-mount for. Options may stand anywhere on the command line, as
// "--name value" or "--name=value".
struct CMountCommandLine {
    enum class EMode { mount, partitions, list, remove, help, version, commit };

    EMode mode = EMode::mount;
    std::wstring imagePath;  // an image file or an nbd:// URI; for --commit the overlay's base
    bool readOnly = false;
    bool noLetter = false;
    wchar_t driveLetter = 0;  // asked for with --letter; 0: the first free one
    long long sectorSize = 512;
    bool sectorSizeGiven = false;  // without --sector-size, the smallest the source takes
    klv::CNbdOptions nbd;          // --nbd-timeout, --nbd-give-up, --flush-interval, --write-through, --tls-*
    long long createSize = -1;  // --create: the new image's size in bytes
    std::wstring driverPath;    // empty: the default driver
    bool quiet = false;
    bool verbose = false;
    long long removeNumber = -1;  // --remove N
    wchar_t removeLetter = 0;     // --remove X:
    bool force = false;
    // The layers between the image and its disks.
    int partition = 0;         // --partition N; 0: each partition of a partitioned source, or the whole
    bool whole = false;        // --whole: the source as one disk, whatever it holds
    std::wstring overlayPath;  // --overlay FILE
    bool temporary = false;    // --temporary: an overlay in a temporary file
    std::wstring commitPath;   // --commit OVERLAY: written into the image it was made over
    klv::EImageFormat format = klv::EImageFormat::automatic;  // --format

    // Throws a CError of category "usage" whose message says what is wrong, in one sentence.
    static CMountCommandLine parse(int argc, wchar_t** argv);
};

// The text of --help.
extern const char* const mountUsageText;
