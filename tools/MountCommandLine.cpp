#include "MountCommandLine.h"

#include "formats/ImageDetector.h"

#include <cwctype>
#include <limits>
#include <vector>

namespace {

[[noreturn]] void usageError(const std::wstring& message) { throw vesk::CError(message.c_str(), L"usage"); }

// "X" or "X:", either case; 0 for anything else.
wchar_t parseDriveLetter(const std::wstring& text) {
    if (text.empty() || text.size() > 2 || (text.size() == 2 && text[1] != L':')) return 0;
    const wchar_t letter = static_cast<wchar_t>(std::towupper(text[0]));
    return letter >= L'A' && letter <= L'Z' ? letter : 0;
}

// Decimal digits only, no sign, no overflow; -1 for anything else.
long long parseCount(const std::wstring& digits) {
    if (digits.empty()) return -1;
    long long value = 0;
    for (wchar_t ch : digits) {
        if (ch < L'0' || ch > L'9') return -1;
        if (value > (std::numeric_limits<long long>::max() - (ch - L'0')) / 10) return -1;
        value = value * 10 + (ch - L'0');
    }
    return value;
}

// A size with an optional K, M, G or T suffix (powers of 1024); -1 when it is none.
long long parseSize(const std::wstring& text) {
    static const std::wstring suffixes = L"KMGT";
    int shift = 0;
    std::wstring digits = text;
    if (!digits.empty()) {
        const size_t suffix = suffixes.find(static_cast<wchar_t>(std::towupper(digits.back())));
        if (suffix != std::wstring::npos) {
            shift = 10 * static_cast<int>(suffix + 1);
            digits.pop_back();
        }
    }
    const long long count = parseCount(digits);
    if (count < 0 || count > (std::numeric_limits<long long>::max() >> shift)) return -1;
    return count << shift;
}

}  // namespace

CMountCommandLine CMountCommandLine::parse(int argc, wchar_t** argv) {
    CMountCommandLine line;
    bool list = false, remove = false, help = false, version = false, letterGiven = false;
    bool nbdGiven = false, tlsGiven = false, partitions = false, formatGiven = false;
    std::vector<std::wstring> images;

    for (int i = 1; i < argc; ++i) {
        std::wstring argument = argv[i];
        if (argument.rfind(L"--", 0) != 0 || argument == L"--") {
            if (argument == L"-h" || argument == L"/?") help = true;
            else if (!argument.empty() && argument[0] == L'-' && argument != L"-") usageError(L"Unknown option " + argument + L".");
            else images.push_back(argument);
            continue;
        }
        std::wstring value;
        bool hasValue = false;
        const size_t equals = argument.find(L'=');
        if (equals != std::wstring::npos) {
            value = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
            hasValue = true;
        }
        auto takeValue = [&]() -> std::wstring {
            if (hasValue) return value;
            if (i + 1 >= argc) usageError(argument + L" needs a value.");
            return argv[++i];
        };
        auto noValue = [&]() {
            if (hasValue) usageError(argument + L" takes no value.");
        };

        if (argument == L"--read-only") noValue(), line.readOnly = true;
        else if (argument == L"--no-letter") noValue(), line.noLetter = true;
        else if (argument == L"--quiet") noValue(), line.quiet = true;
        else if (argument == L"--verbose") noValue(), line.verbose = true;
        else if (argument == L"--force") noValue(), line.force = true;
        else if (argument == L"--list") noValue(), list = true;
        else if (argument == L"--help") noValue(), help = true;
        else if (argument == L"--version") noValue(), version = true;
        else if (argument == L"--partitions") noValue(), partitions = true;
        else if (argument == L"--whole") noValue(), line.whole = true;
        else if (argument == L"--temporary") noValue(), line.temporary = true;
        else if (argument == L"--partition") {
            const std::wstring text = takeValue();
            const long long number = parseCount(text);
            if (number < 1 || number > 0xFFFF) usageError(L"--partition takes a partition number from 1, not \"" + text + L"\".");
            line.partition = static_cast<int>(number);
        } else if (argument == L"--format") {
            const std::wstring text = takeValue();
            if (!klv::parseImageFormat(text.c_str(), line.format))
                usageError(L"--format takes auto, raw, vhd, vhdx, vmdk, qcow2 or vdi, not \"" + text + L"\".");
            formatGiven = true;
        } else if (argument == L"--overlay") {
            line.overlayPath = takeValue();
            if (line.overlayPath.empty()) usageError(L"--overlay needs the path of an overlay file.");
        }
        else if (argument == L"--letter") {
            const std::wstring text = takeValue();
            line.driveLetter = parseDriveLetter(text);
            if (line.driveLetter == 0) usageError(L"--letter takes a drive letter from A to Z, not \"" + text + L"\".");
            letterGiven = true;
        } else if (argument == L"--sector-size") {
            const std::wstring text = takeValue();
            line.sectorSize = parseCount(text);
            if (line.sectorSize != 512 && line.sectorSize != 1024 && line.sectorSize != 2048 && line.sectorSize != 4096)
                usageError(L"--sector-size takes 512, 1024, 2048 or 4096, not \"" + text + L"\".");
            line.sectorSizeGiven = true;
        } else if (argument == L"--nbd-timeout" || argument == L"--nbd-give-up" || argument == L"--flush-interval") {
            const std::wstring text = takeValue();
            const bool never = argument == L"--nbd-give-up" && text == L"never";
            const long long ms = never ? -1 : parseCount(text);
            if (!never && (ms <= 0 || ms > 0x7fffffffLL))
                usageError(argument + L" takes a time in milliseconds" + (argument == L"--nbd-give-up" ? L" or never" : L"") +
                           L", not \"" + text + L"\".");
            int& option = argument == L"--nbd-timeout" ? line.nbd.timeoutMs
                          : argument == L"--nbd-give-up" ? line.nbd.giveUpMs : line.nbd.flushIntervalMs;
            option = static_cast<int>(ms);
            nbdGiven = true;
        } else if (argument == L"--tls-ca" || argument == L"--tls-server-name" || argument == L"--tls-client-cert" ||
                   argument == L"--tls-client-cert-password-file" || argument == L"--tls-client-cert-thumbprint") {
            const std::wstring text = takeValue();
            if (text.empty()) usageError(argument + L" needs a value.");
            klv::CTlsOptions& tls = line.nbd.tls;
            vesk::String& option = argument == L"--tls-ca"                          ? tls.caFile
                                   : argument == L"--tls-server-name"               ? tls.serverName
                                   : argument == L"--tls-client-cert"               ? tls.clientCertificateFile
                                   : argument == L"--tls-client-cert-password-file" ? tls.clientCertificatePasswordFile
                                                                                    : tls.clientCertificateThumbprint;
            option = text.c_str();
            tlsGiven = true;
        } else if (argument == L"--tls-psk" || argument == L"--tls-psk-file") {
            usageError(argument + L": TLS with a pre-shared key is not available, as Windows' TLS (Schannel) has none; "
                                  L"use the server's certificates (--tls-ca) instead.");
        } else if (argument == L"--write-through") {
            noValue(), line.nbd.writeThrough = true, nbdGiven = true;
        } else if (argument == L"--create") {
            const std::wstring text = takeValue();
            line.createSize = parseSize(text);
            if (line.createSize <= 0)
                usageError(L"--create takes a size in bytes with an optional K, M, G or T, not \"" + text + L"\".");
        } else if (argument == L"--driver") {
            line.driverPath = takeValue();
            if (line.driverPath.empty()) usageError(L"--driver needs the path of a driver file.");
        } else if (argument == L"--remove") {
            const std::wstring text = takeValue();
            line.removeLetter = parseDriveLetter(text);
            if (line.removeLetter == 0) line.removeNumber = parseCount(text);
            if (line.removeLetter == 0 && (line.removeNumber < 0 || line.removeNumber > 0xFFFFFFFFLL))
                usageError(L"--remove takes a disk number or a drive letter such as M:, not \"" + text + L"\".");
            remove = true;
        } else {
            usageError(L"Unknown option " + argument + L".");
        }
    }

    if (help || version) {
        line.mode = help ? EMode::help : EMode::version;
        return line;
    }
    if (list && remove) usageError(L"--list and --remove go one at a time.");

    const bool layerOptions = line.partition != 0 || line.whole || !line.overlayPath.empty() || line.temporary;
    const bool mountOptions = line.readOnly || line.noLetter || letterGiven || line.sectorSizeGiven ||
                              line.createSize >= 0 || line.quiet || nbdGiven || tlsGiven || layerOptions || partitions ||
                              formatGiven;
    if (list || remove) {
        line.mode = list ? EMode::list : EMode::remove;
        if (!images.empty()) usageError(L"--list and --remove take no image.");
        if (mountOptions) usageError(L"Mount options go with an image, not with --list or --remove.");
        if (line.force && !remove) usageError(L"--force goes with --remove only.");
        return line;
    }
    if (line.force) usageError(L"--force goes with --remove only.");
    if (images.empty()) usageError(L"Name the image file to mount.");
    if (images.size() > 1) usageError(L"One image at a time: \"" + images[1] + L"\" is one too many.");
    if (letterGiven && line.noLetter) usageError(L"--letter and --no-letter go one at a time.");
    if (line.createSize >= 0 && line.createSize % line.sectorSize != 0)
        usageError(L"--create needs a whole number of sectors; the sector size is " + std::to_wstring(line.sectorSize) +
                   L" bytes.");
    line.imagePath = images[0];
    const bool nbd = klv::CNbdUri::isNbdUri(images[0].c_str());
    if (nbd && line.createSize >= 0) usageError(L"--create makes an image file, not an NBD export.");
    if (line.createSize >= 0 && line.format != klv::EImageFormat::automatic && line.format != klv::EImageFormat::raw)
        usageError(L"--create makes a raw image, not one of another --format.");
    if (!nbd && (nbdGiven || tlsGiven))
        usageError(L"--nbd-timeout, --nbd-give-up, --flush-interval, --write-through and --tls-* go with an nbd:// source.");
    std::wstring scheme = images[0].substr(0, 7);
    for (wchar_t& ch : scheme) ch = static_cast<wchar_t>(std::towlower(ch));
    if (tlsGiven && scheme != L"nbds://")
        usageError(L"--tls-* options go with an nbds:// source: nbd:// never uses TLS.");
    const klv::CTlsOptions& tls = line.nbd.tls;
    if (!tls.clientCertificateFile.isEmpty() && !tls.clientCertificateThumbprint.isEmpty())
        usageError(L"--tls-client-cert and --tls-client-cert-thumbprint go one at a time.");
    if (tls.clientCertificateFile.isEmpty() && !tls.clientCertificatePasswordFile.isEmpty())
        usageError(L"--tls-client-cert-password-file goes with --tls-client-cert FILE.pfx.");
    if (partitions) {
        if (line.readOnly || line.noLetter || letterGiven || line.createSize >= 0 || line.quiet || layerOptions)
            usageError(L"--partitions lists the image's partitions and takes no mount options.");
        line.mode = EMode::partitions;
        return line;
    }
    if (line.partition != 0 && line.whole) usageError(L"--partition and --whole go one at a time.");
    if (!line.overlayPath.empty() && line.temporary) usageError(L"--overlay and --temporary go one at a time.");
    if (line.createSize >= 0 && line.partition != 0) usageError(L"--create makes an empty image, which has no partitions.");
    return line;
}

const char* const mountUsageText =
    "Usage:\n"
    "  kalvimo-mount IMAGE [--read-only] [--letter X | --no-letter] [--sector-size N]\n"
    "                [--format F] [--create SIZE] [--driver PATH.sys] [--quiet] [--verbose]\n"
    "                [--partition N | --whole] [--overlay FILE | --temporary]\n"
    "  kalvimo-mount nbd://HOST[:PORT]/EXPORT [--read-only] [--letter X | --no-letter]\n"
    "                [--sector-size N] [--format F] [--nbd-timeout MS] [--nbd-give-up MS|never]\n"
    "                [--flush-interval MS] [--write-through] [--driver PATH.sys] [--quiet] [--verbose]\n"
    "                [--partition N | --whole] [--overlay FILE | --temporary]\n"
    "                [--tls-ca FILE] [--tls-server-name NAME] [--tls-client-cert FILE.pfx\n"
    "                [--tls-client-cert-password-file FILE] | --tls-client-cert-thumbprint HEX]\n"
    "                (the --tls-* options with nbds://HOST[:PORT]/EXPORT)\n"
    "  kalvimo-mount IMAGE|nbd://HOST[:PORT]/EXPORT --partitions [--sector-size N] [--format F]\n"
    "  kalvimo-mount --list [--driver PATH.sys]\n"
    "  kalvimo-mount --remove N|X: [--force] [--driver PATH.sys]\n"
    "  kalvimo-mount --help | --version\n"
    "\n"
    "Mounts an image file as a Windows disk through the virtual disk driver and keeps it\n"
    "mounted until Ctrl-C (or the console closes), then unmounts it; a second Ctrl-C stops\n"
    "the unmount's wait for a source that does not take the last writes. A disk that another\n"
    "program removes (--remove) ends its serving; the tool exits when none is left.\n"
    "\n"
    "  IMAGE              the image file; its size is the disk's size\n"
    "  --read-only        mount a read-only disk (also chosen, with a note, when the image\n"
    "                     cannot be opened for writing, and for an image of a format)\n"
    "  --format F         the image's format: auto (default: found out from the content, never\n"
    "                     from the name), raw, vhd, vhdx, vmdk, qcow2 or vdi. An image of a\n"
    "                     format is its virtual disk, with its parents opened from beside it;\n"
    "                     it is only read: --overlay or --temporary make its disk writable.\n"
    "                     A format named that the content does not show is refused\n"
    "  --letter X         ask for drive letter X (default: the first free one from D)\n"
    "  --no-letter        ask for no drive letter\n"
    "  nbd://HOST[:PORT]/EXPORT\n"
    "                     an NBD server's export (TCP, port 10809 by default); read-only when\n"
    "                     the server exports it so; nbd+unix:// is not supported\n"
    "  nbds://HOST[:PORT]/EXPORT\n"
    "                     the same over TLS (STARTTLS, TLS 1.2 or later, through Windows' own\n"
    "                     TLS): TLS or nothing, never the clear. The server's certificate is\n"
    "                     always checked: its chain against Windows' root store (or --tls-ca),\n"
    "                     its dates, and its name against HOST (or --tls-server-name)\n"
    "  --tls-ca FILE      trust only the CA certificates of FILE (PEM or DER) for the server\n"
    "  --tls-server-name NAME\n"
    "                     the name the server's certificate must carry (default: HOST)\n"
    "  --tls-client-cert FILE.pfx\n"
    "                     offer the certificate and key of a PFX (PKCS #12) file to a server\n"
    "                     that asks for one; its key is imported for the run and deleted after\n"
    "  --tls-client-cert-password-file FILE\n"
    "                     the PFX's password: the first line of FILE (never on the command line)\n"
    "  --tls-client-cert-thumbprint HEX\n"
    "                     offer the certificate of the user's store (My) with this SHA-1\n"
    "                     thumbprint instead. A pre-shared key (--tls-psk) is not available:\n"
    "                     Windows' TLS has none\n"
    "  --sector-size N    bytes per sector: 512 (default), 1024, 2048 or 4096; for NBD not\n"
    "                     below the export's minimum block size, which is the default\n"
    "  --nbd-timeout MS   NBD: bound of each connect and each request's reply (default 10000);\n"
    "                     a server that does not answer in time is connected anew\n"
    "  --nbd-give-up MS|never\n"
    "                     NBD: how long a request is retried across reconnects before it fails\n"
    "                     with 1167, device not connected (default 60000)\n"
    "  --flush-interval MS\n"
    "                     NBD: flush the export this long after the last write (default 1000);\n"
    "                     the unmount always flushes it\n"
    "  --write-through    NBD: every write forced-unit-access, durable once acknowledged\n"
    "  --create SIZE      make IMAGE as a new sparse file of SIZE bytes first; K, M, G, T\n"
    "                     multiply by 1024 each; never overwrites an existing file, and\n"
    "                     removes the new one again when the disk cannot be mounted\n"
    "  --partition N      mount partition N of a whole-disk image (MBR: 1-4 primary, 5 on\n"
    "                     logical; GPT: the entry's number). Without it, an image whose first\n"
    "                     sector holds a partition table and no file system mounts each\n"
    "                     partition that holds data as a disk of its own, with a letter each\n"
    "  --whole            mount the image as one disk, whatever it holds\n"
    "  --partitions       list the image's partitions: number, start, length, type, name\n"
    "  --overlay FILE     keep the disk's writes in FILE (made when missing, reused when\n"
    "                     present), never in the image, which is only read; FILE belongs to\n"
    "                     that image (and partition) and is refused over any other\n"
    "  --temporary        keep the disk's writes in a temporary file, deleted at unmount: a\n"
    "                     writable disk, the image untouched\n"
    "  --driver PATH.sys  the virtual disk driver's file (default: kvtestdrv.sys next to this\n"
    "                     program, the project's test driver, under Wine); installed as a\n"
    "                     service named after the file and started when it does not run\n"
    "  --quiet            print only the mount point\n"
    "  --verbose          also print the library's log lines\n"
    "  --list             list the driver's disks: number, device path, letter, volume name,\n"
    "                     and what the disks of a running kalvimo-mount serve\n"
    "  --remove N|X:      remove disk N, or the disk with letter X, such as one left behind by\n"
    "                     a program that died; without --force the volume is flushed, locked\n"
    "                     and dismounted first, and an open volume is not removed\n"
    "  --force            remove the disk even when its volume is in use\n"
    "  --help, --version  this text; the versions of this tool, the library and the driver\n"
    "\n"
    "Exit codes:\n"
    "  0    unmounted cleanly (--list, --remove, --help, --version: done)\n"
    "  1    usage: a bad option or value\n"
    "  2    image: missing, a directory, empty, existing with --create, or not readable;\n"
    "       not of the --format named, or refused by its format (or a parent's);\n"
    "       its partition table, the partition or the overlay cannot be used\n"
    "  3    driver: cannot be installed or started, or does not run (--list, --remove)\n"
    "  4    mount: the driver did not mount the disk, the letter is in use, no such disk\n"
    "  5    unmount refused (files open) or forced, or the removal refused\n"
    "  6    NBD: the server cannot be reached, does not speak NBD, or its TLS handshake failed\n"
    "  7    NBD: the server refused the export or TLS (no such export, TLS required, policy)\n"
    "  8    unmounted, but the disk's last flush failed: its last writes may not be durable\n"
    "  9    NBD over TLS: the server's certificate is not trusted (its authority, its name,\n"
    "       its dates); nothing was sent to it inside TLS\n"
    "  130  interrupted before the disk was mounted\n";
