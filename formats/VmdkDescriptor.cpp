#include "VmdkDescriptor.h"

#include "ImageFormat.h"

#include <cstring>

namespace klv {

namespace {

const char descriptorSignature[] = "# Disk DescriptorFile";
// A disk this large is far beyond what any extent holds (a sparse extent's grain tables address
// 2^32 sectors of grains); the bound keeps every sum of sectors and every byte offset in range.
constexpr long long maxSectors = 1LL << 45;
// Each extent is a file held open: a 64 TiB disk of 2 GiB extents has 32768.
constexpr size_t maxExtents = 1u << 16;

[[noreturn]] void refuse(const std::string& why) {
    refuseImage(L"VMDK", vesk::String(why.c_str()));
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The next word of line from at (blanks skipped before it); empty at the end of the line.
std::string nextWord(const std::string& line, size_t& at) {
    while (at < line.size() && isBlank(line[at])) ++at;
    const size_t begin = at;
    while (at < line.size() && !isBlank(line[at])) ++at;
    return line.substr(begin, at - begin);
}

// A count of sectors or a sector number: decimal digits only, within maxSectors.
long long decimalOf(const std::string& word, const char* what) {
    if (word.empty() || word.size() > 15) refuse(std::string("the descriptor's ") + what + " is not a number it can use.");
    long long value = 0;
    for (char ch : word) {
        if (ch < '0' || ch > '9') refuse(std::string("the descriptor's ") + what + " is not a number it can use.");
        value = value * 10 + (ch - '0');
    }
    if (value > maxSectors) refuse(std::string("the descriptor's ") + what + " is larger than any disk it reads.");
    return value;
}

uint32_t contentIdOf(const std::string& value, const char* what) {
    if (value.empty() || value.size() > 8) refuse(std::string("the descriptor's ") + what + " is not a content id.");
    uint32_t id = 0;
    for (char ch : value) {
        int digit;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        else if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        else refuse(std::string("the descriptor's ") + what + " is not a content id.");
        id = (id << 4) | static_cast<uint32_t>(digit);
    }
    return id;
}

}  // namespace

bool CVmdkDescriptor::isDescriptor(const unsigned char* bytes, size_t length) {
    // Editors may have put a byte order mark before the text.
    if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        bytes += 3;
        length -= 3;
    }
    const size_t signatureLength = sizeof(descriptorSignature) - 1;
    return length >= signatureLength && std::memcmp(bytes, descriptorSignature, signatureLength) == 0;
}

CVmdkDescriptor::CVmdkDescriptor(const std::string& whole) {
    if (whole.size() > maxLength) refuse("its descriptor is longer than a descriptor can be.");
    std::string text = whole.substr(0, whole.find('\0'));
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (!isDescriptor(reinterpret_cast<const unsigned char*>(text.data()), text.size()))
        refuse("its descriptor does not begin as a descriptor does.");
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        parseLine(trimmed(text.substr(begin, end - begin)));
        begin = end + 1;
    }
    if (createType.empty()) refuse("its descriptor names no kind of disk (createType).");
    static const char* const readable[] = {"monolithicSparse",     "monolithicFlat",  "twoGbMaxExtentSparse",
                                           "twoGbMaxExtentFlat",   "streamOptimized", "vmfs"};
    bool known = false;
    for (const char* kind : readable) known = known || createType == kind;
    if (!known) refuse("disks of the kind \"" + createType + "\" are not read.");
    if (extents.empty()) refuse("its descriptor names no extent.");
}

void CVmdkDescriptor::parseLine(const std::string& line) {
    if (line.empty() || line[0] == '#') return;
    size_t at = 0;
    const std::string first = nextWord(line, at);
    if (first == "RW" || first == "RDONLY" || first == "NOACCESS") {
        if (first == "NOACCESS") refuse("its descriptor has an extent that may not be read (NOACCESS).");
        parseExtent(line.substr(at));
        return;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) refuse("its descriptor has a line that is neither a setting nor an extent.");
    const std::string key = trimmed(line.substr(0, equals));
    std::string value = trimmed(line.substr(equals + 1));
    if (!value.empty() && value[0] == '"') {
        if (value.size() < 2 || value.back() != '"') refuse("its descriptor has a quoted value without its closing quote.");
        value = value.substr(1, value.size() - 2);
    }
    parseSetting(key, value);
}

void CVmdkDescriptor::parseSetting(const std::string& key, const std::string& value) {
    if (key == "version") {
        if (value != "1" && value != "2" && value != "3") refuse("its descriptor is of a version that is not read.");
    } else if (key == "CID") {
        contentId = contentIdOf(value, "CID");
    } else if (key == "parentCID") {
        parentContentId = contentIdOf(value, "parentCID");
    } else if (key == "createType") {
        createType = value;
    } else if (key == "parentFileNameHint") {
        parentFileNameHint = value;
    }
    // The disk database (ddb.*: geometry, adapter, tools) and other settings say nothing about
    // where the disk's bytes are.
}

void CVmdkDescriptor::parseExtent(const std::string& rest) {
    if (extents.size() >= maxExtents) refuse("its descriptor names more extents than are read.");
    size_t at = 0;
    CExtent extent{EExtentKind::zero, decimalOf(nextWord(rest, at), "extent size"), std::string(), 0};
    const std::string kind = nextWord(rest, at);
    if (kind == "FLAT" || kind == "VMFS") extent.kind = EExtentKind::flat;
    else if (kind == "SPARSE") extent.kind = EExtentKind::sparse;
    else if (kind == "ZERO") extent.kind = EExtentKind::zero;
    else refuse("extents of the kind \"" + kind.substr(0, 32) + "\" are not read.");
    if (extent.kind != EExtentKind::zero) {
        while (at < rest.size() && isBlank(rest[at])) ++at;
        if (at >= rest.size() || rest[at] != '"') refuse("its descriptor has an extent without a quoted file name.");
        const size_t close = rest.find('"', at + 1);
        if (close == std::string::npos) refuse("its descriptor has a quoted value without its closing quote.");
        extent.fileName = rest.substr(at + 1, close - at - 1);
        if (extent.fileName.empty()) refuse("its descriptor has an extent with an empty file name.");
        at = close + 1;
        if (extent.kind == EExtentKind::flat) {
            const std::string offset = nextWord(rest, at);
            if (!offset.empty()) extent.fileSector = decimalOf(offset, "extent offset");
        }
    }
    if (!nextWord(rest, at).empty()) refuse("its descriptor has an extent line with more than it can read.");
    if (sectors > maxSectors - extent.sectors) refuse("its extents make a disk larger than any it reads.");
    sectors += extent.sectors;
    extents.push_back(extent);
}

}  // namespace klv
