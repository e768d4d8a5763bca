#include "ImageDetector.h"

#include "Qcow2Image.h"
#include "VdiImage.h"
#include "VhdImage.h"
#include "VhdxImage.h"
#include "VmdkImage.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace klv {

namespace {

constexpr size_t headLength = 512;
constexpr size_t vhdFooterLength = 512;
// Images made by old versions of Virtual PC end in a footer of 511 bytes.
constexpr size_t oldVhdFooterLength = 511;
constexpr size_t vdiSignatureOffset = 64;
constexpr uint32_t vdiSignature = 0xbeda107f;

struct CFormatWords {
    EImageFormat format;
    const wchar_t* name;
    const wchar_t* title;
};

constexpr CFormatWords formatWords[] = {
    {EImageFormat::automatic, L"auto", L"automatic"}, {EImageFormat::raw, L"raw", L"raw"},
    {EImageFormat::vhd, L"vhd", L"VHD"},              {EImageFormat::vhdx, L"vhdx", L"VHDX"},
    {EImageFormat::vmdk, L"vmdk", L"VMDK"},           {EImageFormat::qcow2, L"qcow2", L"qcow2"},
    {EImageFormat::vdi, L"vdi", L"VDI"},
};

bool startsWith(const unsigned char* bytes, size_t length, const char* text) {
    const size_t textLength = std::strlen(text);
    return length >= textLength && std::memcmp(bytes, text, textLength) == 0;
}

uint32_t littleEndian32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A VMDK descriptor is text; editors may have put a byte order mark before it.
bool isVmdkDescriptor(const unsigned char* head, size_t length) {
    static const char bom[] = "\xEF\xBB\xBF";
    if (startsWith(head, length, bom)) {
        head += 3;
        length -= 3;
    }
    return startsWith(head, length, "# Disk DescriptorFile");
}

// A VDI begins with a line of text for people ("<<< Oracle VM VirtualBox Disk Image >>>",
// other programs write their own name there) and has its signature after it.
bool isVdi(const unsigned char* head, size_t length) {
    return length >= vdiSignatureOffset + 4 && startsWith(head, length, "<<< ") &&
           littleEndian32(head + vdiSignatureOffset) == vdiSignature;
}

vesk::CError mismatch(EImageFormat asked, EImageFormat found) {
    const vesk::String shows = found == EImageFormat::raw
                                   ? vesk::String(L"it holds none of a ") + formatTitle(asked) + L" image's signatures"
                                   : vesk::String(L"its content is that of a ") + formatTitle(found) + L" image";
    return vesk::CError(vesk::String(L"The file is not a ") + formatTitle(asked) + L" image: " + shows + L".", L"image",
                        -1, vesk::CProps().add(L"action", L"openFormatImage"));
}

}  // namespace

EImageFormat detectImageFormat(IDiskLayer& file) {
    const long long size = file.getSize();
    unsigned char head[headLength] = {};
    const size_t headRead = static_cast<size_t>(std::min<long long>(size, static_cast<long long>(headLength)));
    file.read(0, head, headRead);
    if (startsWith(head, headRead, "vhdxfile")) return EImageFormat::vhdx;
    if (startsWith(head, headRead, "QFI\xfb")) return EImageFormat::qcow2;
    if (startsWith(head, headRead, "KDMV") || isVmdkDescriptor(head, headRead)) return EImageFormat::vmdk;
    if (isVdi(head, headRead)) return EImageFormat::vdi;
    // A dynamic or differencing VHD keeps a copy of its footer at the start; a fixed one has
    // its footer alone, after the disk's bytes.
    if (startsWith(head, headRead, "conectix")) return EImageFormat::vhd;
    for (size_t footerLength : {vhdFooterLength, oldVhdFooterLength}) {
        if (size < static_cast<long long>(footerLength)) continue;
        unsigned char cookie[8];
        file.read(size - static_cast<long long>(footerLength), cookie, sizeof cookie);
        if (std::memcmp(cookie, "conectix", sizeof cookie) == 0) return EImageFormat::vhd;
    }
    return EImageFormat::raw;
}

vesk::P<CFormatImage> openFormatImage(const vesk::P<IDiskLayer>& file, EImageFormat format, IImageResolver& resolver) {
    if (format == EImageFormat::raw) return nullptr;
    const EImageFormat found = detectImageFormat(*file);
    if (format != EImageFormat::automatic && found != format) throw mismatch(format, found);
    switch (found) {
    case EImageFormat::vhd:
        return new CVhdImage(file, resolver);
    case EImageFormat::vhdx:
        return new CVhdxImage(file, resolver);
    case EImageFormat::vmdk:
        return new CVmdkImage(file, resolver);
    case EImageFormat::qcow2:
        return new CQcow2Image(file, resolver);
    case EImageFormat::vdi:
        return new CVdiImage(file, resolver);
    case EImageFormat::automatic:
    case EImageFormat::raw:
        break;
    }
    return nullptr;
}

const wchar_t* formatName(EImageFormat format) {
    for (const CFormatWords& words : formatWords)
        if (words.format == format) return words.name;
    return L"?";
}

const wchar_t* formatTitle(EImageFormat format) {
    for (const CFormatWords& words : formatWords)
        if (words.format == format) return words.title;
    return L"?";
}

bool parseImageFormat(const vesk::String& text, EImageFormat& format) {
    vesk::String lower = text;
    lower.MakeLower();
    for (const CFormatWords& words : formatWords)
        if (lower == words.name) {
            format = words.format;
            return true;
        }
    return false;
}

}  // namespace klv
