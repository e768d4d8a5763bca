#include "MountCommandLine.h"

#include "formats/ImageDetector.h"

#include <algorithm>
#include <cctype>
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

__extension__ typedef unsigned __int128 CWide;

// number times unit, for a number such as "1.5" whose product with unit is whole; -1 when it is
// not a number, not whole or too large.
long long scaleDecimal(const std::wstring& number, unsigned long long unit) {
    const size_t point = number.find(L'.');
    const std::wstring whole = number.substr(0, point);
    const std::wstring fraction = point == std::wstring::npos ? std::wstring() : number.substr(point + 1);
    if ((whole.empty() && fraction.empty()) || (point != std::wstring::npos && fraction.empty()) || fraction.size() > 18)
        return -1;
    const long long wholeCount = whole.empty() ? 0 : parseCount(whole);
    const long long fractionCount = fraction.empty() ? 0 : parseCount(fraction);
    if (wholeCount < 0 || fractionCount < 0) return -1;
    CWide tenths = 1;
    for (size_t i = 0; i < fraction.size(); ++i) tenths *= 10;
    const CWide fractionPart = static_cast<CWide>(fractionCount) * unit;
    if (fractionPart % tenths != 0) return -1;
    const CWide value = static_cast<CWide>(wholeCount) * unit + fractionPart / tenths;
    if (value > static_cast<CWide>(std::numeric_limits<long long>::max())) return -1;
    return static_cast<long long>(value);
}

// The text split into its number and its unit ("1.5G": "1.5" and "G"), the unit in upper case.
void splitUnit(const std::wstring& text, std::wstring& number, std::wstring& unit) {
    size_t end = 0;
    while (end < text.size() && ((text[end] >= L'0' && text[end] <= L'9') || text[end] == L'.')) ++end;
    number = text.substr(0, end);
    unit = text.substr(end);
    for (wchar_t& ch : unit) ch = static_cast<wchar_t>(std::towupper(ch));
}

// A size in bytes: "4096", "64M", "1.5G", "512MiB", "4GB" (K, M, G and T, with or without
// "iB", count in 1024s, as the disk tools of Windows and Linux do; KB, MB, GB and TB in 1000s,
// as drive makers do); -1 when it is none.
long long parseSize(const std::wstring& text) {
    static const struct {
        const wchar_t* unit;
        unsigned long long bytes;
    } units[] = {{L"", 1},
                 {L"B", 1},
                 {L"K", 1ULL << 10}, {L"KIB", 1ULL << 10}, {L"KB", 1000ULL},
                 {L"M", 1ULL << 20}, {L"MIB", 1ULL << 20}, {L"MB", 1000000ULL},
                 {L"G", 1ULL << 30}, {L"GIB", 1ULL << 30}, {L"GB", 1000000000ULL},
                 {L"T", 1ULL << 40}, {L"TIB", 1ULL << 40}, {L"TB", 1000000000000ULL}};
    std::wstring number, unit;
    splitUnit(text, number, unit);
    for (const auto& known : units)
        if (unit == known.unit) return scaleDecimal(number, known.bytes);
    return -1;
}

// The longest time an option takes: what fits in the milliseconds of a DWORD time-out, rounded
// down to whole days.
constexpr long long maxTimeMs = 24LL * 24 * 3600 * 1000;

// A time in milliseconds: "500", "500ms", "10s", "1.5s", "2min", "1h" (a plain number is
// milliseconds); -1 when it is none, not whole milliseconds, 0 or longer than maxTimeMs.
long long parseTime(const std::wstring& text) {
    static const struct {
        const wchar_t* unit;
        unsigned long long ms;
    } units[] = {{L"", 1}, {L"MS", 1}, {L"S", 1000}, {L"MIN", 60000}, {L"H", 3600000}};
    std::wstring number, unit;
    splitUnit(text, number, unit);
    for (const auto& known : units) {
        if (unit != known.unit) continue;
        const long long ms = scaleDecimal(number, known.ms);
        return ms >= 1 && ms <= maxTimeMs ? ms : -1;
    }
    return -1;
}

// "--partiton" to "--partition": the option of --help nearest to what was typed, when it is a
// slip of a letter or two (a letter left out, added, changed or two swapped); "" when none is.
std::wstring suggestOption(const std::wstring& typed) {
    // The options --help names are every option there is.
    std::vector<std::wstring> known;
    const std::string usage = mountUsageText;
    for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < usage.size() && (std::islower(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) ++end;
        if (end > at + 2 && usage[end - 1] != '-') known.push_back(std::wstring(usage.begin() + at, usage.begin() + end));
    }
    // Optimal string alignment distance, row by row.
    const auto distance = [](const std::wstring& a, const std::wstring& b) {
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[a.size()][b.size()];
    };
    std::wstring lower = typed;
    for (wchar_t& ch : lower) ch = static_cast<wchar_t>(std::towlower(ch));
    // "-read-only" and "--READ-ONLY" are the option itself, mistyped.
    const std::wstring asLong = lower.rfind(L"--", 0) == 0 ? lower : L"-" + lower;
    std::wstring best;
    size_t bestDistance = asLong.size() <= 6 ? 1 : 2;
    for (const std::wstring& option : known) {
        const size_t away = distance(asLong, option);
        if (away == 0 && option != typed) return option;
        if (away <= bestDistance && (best.empty() || away < bestDistance)) best = option, bestDistance = away;
    }
    return best;
}

[[noreturn]] void unknownOption(const std::wstring& argument) {
    const std::wstring suggestion = suggestOption(argument);
    if (suggestion.empty()) usageError(L"Unknown option " + argument + L".");
    usageError(L"Unknown option " + argument + L"; did you mean " + suggestion + L"?");
}

}  // namespace

CMountCommandLine CMountCommandLine::parse(int argc, wchar_t** argv) {
    CMountCommandLine line;
    bool list = false, remove = false, help = false, version = false, letterGiven = false;
    bool nbdGiven = false, tlsGiven = false, partitions = false, formatGiven = false;
    std::vector<std::wstring> images;
    // The actions asked for, in their order, once each.
    std::vector<std::wstring> actions;
    const auto addAction = [&](const std::wstring& action) {
        if (std::find(actions.begin(), actions.end(), action) == actions.end()) actions.push_back(action);
    };

    for (int i = 1; i < argc; ++i) {
        std::wstring argument = argv[i];
        if (argument.rfind(L"--", 0) != 0 || argument == L"--") {
            if (argument == L"-h" || argument == L"/?") help = true;
            else if (argument == L"-r") line.readOnly = true;  // as qemu-nbd and mount have it
            else if (!argument.empty() && argument[0] == L'-' && argument != L"-") unknownOption(argument);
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
        else if (argument == L"--list") noValue(), list = true, addAction(argument);
        else if (argument == L"--help") noValue(), help = true;
        else if (argument == L"--version") noValue(), version = true;
        else if (argument == L"--partitions") noValue(), partitions = true, addAction(argument);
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
        } else if (argument == L"--commit") {
            addAction(argument);
            line.commitPath = takeValue();
            if (line.commitPath.empty()) usageError(L"--commit needs the path of an overlay file.");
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
            const long long ms = never ? -1 : parseTime(text);
            if (!never && ms < 0)
                usageError(argument + L" takes a time from 1 ms to " + std::to_wstring(maxTimeMs / 86400000) +
                           L" days, such as 10s, 500ms or 2min (a plain number is milliseconds)" +
                           (argument == L"--nbd-give-up" ? L", or never" : L"") + L", not \"" + text + L"\".");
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
                usageError(L"--create takes a size of at least one sector, such as 64M, 1.5G, 512MiB or 4GB (K, M, G "
                           L"and T count in 1024s, KB, MB, GB and TB in 1000s), not \"" + text + L"\".");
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
            addAction(L"--remove");
        } else {
            unknownOption(argument);
        }
    }

    if (help || version) {
        line.mode = help ? EMode::help : EMode::version;
        return line;
    }
    if (actions.size() > 1) usageError(actions[0] + L" and " + actions[1] + L" go one at a time: each is an action of its own.");
    if (!line.commitPath.empty()) {
        // The overlay records no path of its base, and a path read from a file must not decide what
        // is written: the user names the base, as for the mount.
        if (images.empty())
            usageError(L"--commit writes an overlay into the image it was made over: name that image as for the mount "
                       L"(kalvimo-mount IMAGE [--partition N] --commit OVERLAY).");
        if (images.size() > 1) usageError(L"One image at a time: \"" + images[1] + L"\" is one too many.");
        if (line.readOnly || line.noLetter || letterGiven || line.createSize >= 0 || nbdGiven || tlsGiven ||
            line.whole || !line.overlayPath.empty() || line.temporary || formatGiven || line.force)
            usageError(L"--commit takes the image and --partition, --sector-size, --quiet and --verbose only.");
        line.imagePath = images[0];
        line.mode = EMode::commit;
        return line;
    }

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
    if (images.empty() && partitions) usageError(L"--partitions lists the partitions of an image: name one.");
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
    // An overlay is there to take the disk's writes; a read-only disk has none to keep.
    if (line.readOnly && !line.overlayPath.empty())
        usageError(L"--read-only and --overlay go one at a time: an overlay keeps a writable disk's writes.");
    if (line.readOnly && line.temporary)
        usageError(L"--read-only and --temporary go one at a time: a temporary overlay takes a writable disk's writes.");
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
    "  kalvimo-mount IMAGE [--partition N] --commit OVERLAY [--quiet]\n"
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
    "  -r, --read-only    mount a read-only disk (also chosen, with a note, when the image\n"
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
    "  --create SIZE      make IMAGE as a new sparse file of SIZE bytes first (64M, 1.5G,\n"
    "                     512MiB, 4GB); never overwrites an existing file, and\n"
    "                     removes the new one again when the disk cannot be mounted\n"
    "  --partition N      mount partition N of a whole-disk image (MBR: 1-4 primary, 5 on\n"
    "                     logical; GPT: the entry's number). Without it, an image whose first\n"
    "                     sector holds a partition table and no file system mounts each\n"
    "                     partition that holds data as a disk of its own, with a letter each\n"
    "  --whole            mount the image as one disk, whatever it holds\n"
    "  --partitions       list every entry of the image's partition table: its sectors,\n"
    "                     size, type and name, and what a mount without --partition does\n"
    "                     with it; a table with faults is listed with each fault marked\n"
    "  --overlay FILE     keep the disk's writes in FILE (made when missing, reused when\n"
    "                     present), never in the image, which is only read; FILE belongs to\n"
    "                     that image (and partition) and is refused over any other\n"
    "  --temporary        keep the disk's writes in a temporary file, deleted at unmount: a\n"
    "                     writable disk, the image untouched\n"
    "  --commit OVERLAY   write the overlay's blocks into IMAGE (or its partition N), which it\n"
    "                     was made over and which nothing else may have open meanwhile (a\n"
    "                     mounted disk neither), then flush IMAGE; with a progress bar on a\n"
    "                     console. Cut short (Ctrl-C, a killed process), IMAGE holds part of\n"
    "                     them and no disk takes the overlay: run the same command again to\n"
    "                     finish. Afterwards the overlay is one of IMAGE as it now is\n"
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
    "Times (MS) take a unit: 10s, 500ms, 1.5s, 2min, 1h; a plain number is milliseconds.\n"
    "Sizes take K, M, G, T or KiB, MiB, GiB, TiB (1024s), KB, MB, GB, TB (1000s) and\n"
    "decimals: 1.5G. One action at a time: mount, --partitions, --list or --remove.\n"
    "\n"
    "Exit codes:\n"
    "  0    unmounted cleanly (--list, --remove, --help, --version: done)\n"
    "  1    usage: a bad option or value\n"
    "  2    image: missing, a directory, empty, existing with --create, or not readable;\n"
    "       not of the --format named, or refused by its format (or a parent's);\n"
    "       its partition table, the partition or the overlay cannot be used;\n"
    "       --commit: the overlay cannot be committed into it, or the commit failed\n"
    "  3    driver: cannot be installed or started, or does not run (--remove)\n"
    "  4    mount: the driver did not mount the disk, the letter is in use, no such disk\n"
    "  5    unmount refused (files open) or forced, or the removal refused\n"
    "  6    NBD: the server cannot be reached, does not speak NBD, or its TLS handshake failed\n"
    "  7    NBD: the server refused the export or TLS (no such export, TLS required, policy)\n"
    "  8    unmounted, but the disk's last flush failed: its last writes may not be durable\n"
    "  9    NBD over TLS: the server's certificate is not trusted (its authority, its name,\n"
    "       its dates); nothing was sent to it inside TLS\n"
    "  130  interrupted before the disk was mounted, or a --commit before it finished\n";
