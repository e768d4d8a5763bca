// The VMDK reader fed three kinds of input, chosen by the first byte: the rest as the whole
// image file (seeded with qemu-img's images); a valid hand-made sparse extent (plain or with
// deflated grains) with the rest patched in as (offset, byte) pairs; or the rest as a text
// descriptor over a sound sparse extent and a flat file. Whatever the input: the open returns or
// throws CError; no read of the image's files falls outside them; a read returns or throws
// CError; the same range read whole and in odd pieces gives the same bytes; an unpatched
// template reads as its grains; nothing is read past a few windows of the disk, so a huge
// virtual size costs no time.
#include "formats/VmdkImage.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr long long sector = 512;
constexpr uint64_t grainSectors = 8;
constexpr size_t grainBytes = grainSectors * sector;
constexpr uint32_t tableEntries = 128;
constexpr uint64_t capacitySectors = 2048;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "VmdkImageFuzz: %s\n", what);
    std::abort();
}

// A file that aborts on any read outside it.
class CCheckedFile : public vesk::CBase, public klv::IDiskLayer {
public:
    explicit CCheckedFile(std::vector<unsigned char> bytes) : bytes(std::move(bytes)) {}
    long long getSize() override { return static_cast<long long>(bytes.size()); }
    bool isWritable() override { return false; }
    void read(long long offset, void* data, size_t length) override {
        if (offset < 0 || static_cast<unsigned long long>(offset) + length > bytes.size()) fail("a read outside a file");
        if (length > 0) std::memcpy(data, bytes.data() + offset, length);
    }
    void write(long long, const void*, size_t) override { fail("a write"); }

private:
    const std::vector<unsigned char> bytes;
};

void put32(std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}
void put64(std::vector<unsigned char>& bytes, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::vector<unsigned char> grainOf(uint32_t grain) {
    std::vector<unsigned char> bytes(grainBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + grain * 13 + (i >> 8));
    return bytes;
}

std::vector<unsigned char> storedZlib(const std::vector<unsigned char>& data) {
    std::vector<unsigned char> out = {0x78, 0x01, 0x01, static_cast<unsigned char>(data.size()),
                                      static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(~data.size()),
                                      static_cast<unsigned char>(~data.size() >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    uint32_t a = 1, b = 0;
    for (unsigned char byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    const uint32_t adler = (b << 16) | a;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>(adler >> (8 * i)));
    return out;
}

const uint32_t storedGrains[] = {0, 1, 5, 130, 255};

// A 1 MiB sparse extent: header, descriptor at 1-2, directories at 3 and 4, tables at 5-8,
// grains from 16.
std::vector<unsigned char> templateOf(bool compressed, const std::string& descriptor) {
    std::vector<unsigned char> bytes(16 * sector, 0);
    std::memcpy(bytes.data(), "KDMV", 4);
    put32(bytes, 4, compressed ? 3 : 1);
    put32(bytes, 8, 0x3 | (compressed ? 0x30000 : 0));
    put64(bytes, 12, capacitySectors);
    put64(bytes, 20, grainSectors);
    put64(bytes, 28, descriptor.empty() ? 0 : 1);
    put64(bytes, 36, descriptor.empty() ? 0 : 2);
    put32(bytes, 44, tableEntries);
    put64(bytes, 48, 4);
    put64(bytes, 56, 3);
    put64(bytes, 64, 16);
    bytes[73] = '\n';
    bytes[74] = ' ';
    bytes[75] = '\r';
    bytes[76] = '\n';
    bytes[77] = compressed ? 1 : 0;
    std::memcpy(bytes.data() + sector, descriptor.data(), std::min<size_t>(descriptor.size(), 2 * sector));
    for (uint32_t table = 0; table < 2; ++table) {
        put32(bytes, 3 * sector + table * 4, 5 + table);
        put32(bytes, 4 * sector + table * 4, 7 + table);
    }
    for (uint32_t grain : storedGrains) {
        const uint32_t at = static_cast<uint32_t>(bytes.size() / sector);
        const auto data = grainOf(grain);
        if (compressed) {
            std::vector<unsigned char> marker(12);
            put64(marker, 0, grain * grainSectors);
            const auto deflated = storedZlib(data);
            put32(marker, 8, static_cast<uint32_t>(deflated.size()));
            bytes.insert(bytes.end(), marker.begin(), marker.end());
            bytes.insert(bytes.end(), deflated.begin(), deflated.end());
            bytes.resize((bytes.size() + sector - 1) / sector * sector, 0);
        } else {
            bytes.insert(bytes.end(), data.begin(), data.end());
        }
        put32(bytes, (5 + grain / tableEntries) * sector + (grain % tableEntries) * 4, at);
        put32(bytes, (7 + grain / tableEntries) * sector + (grain % tableEntries) * 4, at);
    }
    return bytes;
}

const std::string embedded = "# Disk DescriptorFile\nversion=1\nCID=0badf00d\nparentCID=ffffffff\n"
                             "createType=\"monolithicSparse\"\nRW 2048 SPARSE \"memory.vmdk\"\n";

class CFuzzResolver : public klv::IImageResolver {
public:
    vesk::P<klv::IDiskLayer> openRelatedFile(const vesk::String& recordedPath) override {
        // One file for each name however many extents name it, as a file system's would be.
        static const vesk::P<klv::IDiskLayer> plain(new CCheckedFile(templateOf(false, std::string())));
        static const vesk::P<klv::IDiskLayer> deflated(new CCheckedFile(templateOf(true, std::string())));
        static const vesk::P<klv::IDiskLayer> flat(new CCheckedFile(std::vector<unsigned char>(8192, 0x5A)));
        const std::string name = recordedPath.toUtf8();
        if (name == "a.vmdk") return plain;
        if (name == "c.vmdk") return deflated;
        if (name == "b.bin") return flat;
        throw vesk::CError(L"No such file.");
    }
    vesk::P<klv::IDiskLayer> openParentImage(const vesk::String& recordedPath, klv::EImageFormat) override {
        if (++depth > 2) throw vesk::CError(L"Too deep.");
        if (recordedPath.toUtf8() != "p.vmdk") throw vesk::CError(L"No such parent.");
        return vesk::P<klv::IDiskLayer>(new klv::CVmdkImage(
            vesk::P<klv::IDiskLayer>(new CCheckedFile(templateOf(false, embedded))), *this));
    }

private:
    int depth = 0;
};

// Whether the range reads, and when it does, the same whole and in pieces.
bool readBoth(klv::CVmdkImage& disk, long long offset, size_t length, std::vector<unsigned char>& whole) {
    whole.assign(length, 0);
    try {
        disk.read(offset, whole.data(), length);
    } catch (const vesk::CError&) {
        return false;
    }
    std::vector<unsigned char> pieces(length, 0);
    try {
        for (size_t at = 0, piece = 1; at < length; at += piece, piece = piece * 5 + 511)
            disk.read(offset + static_cast<long long>(at), pieces.data() + at, std::min(piece, length - at));
    } catch (const vesk::CError&) {
        fail("a range that reads whole fails in pieces");
    }
    if (pieces != whole) fail("a range reads otherwise in pieces");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 4;
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;
    std::vector<unsigned char> file;
    bool untouched = false;
    if (mode == 0) {
        file.assign(rest, rest + restSize);
    } else if (mode == 1 || mode == 2) {
        file = templateOf(mode == 2, embedded);
        untouched = restSize < 3;
        for (size_t at = 0; at + 3 <= restSize; at += 3) {
            const size_t where = (static_cast<size_t>(rest[at]) | (static_cast<size_t>(rest[at + 1]) << 8)) % file.size();
            file[where] = rest[at + 2];
        }
    } else {
        file.assign(rest, rest + restSize);
    }
    CFuzzResolver resolver;
    try {
        klv::CVmdkImage disk(vesk::P<klv::IDiskLayer>(new CCheckedFile(std::move(file))), resolver);
        const long long diskSize = disk.getSize();
        if (diskSize < 0) fail("a negative size");
        std::vector<unsigned char> bytes;
        const long long windows[] = {0, 4096 * 129, diskSize / 2, diskSize - 70000};
        for (long long at : windows) {
            at = std::max(0LL, std::min(at, diskSize));
            const size_t length = static_cast<size_t>(std::min<long long>(70000, diskSize - at));
            const bool reads = readBoth(disk, at, length, bytes);
            if (untouched && at == 0) {
                if (!reads) fail("the untouched template does not read");
                for (uint32_t grain : {0u, 1u, 5u})
                    if (std::memcmp(bytes.data() + grain * grainBytes, grainOf(grain).data(), grainBytes) != 0)
                        fail("the untouched template reads other bytes");
                if (std::any_of(bytes.begin() + 2 * grainBytes, bytes.begin() + 5 * grainBytes, [](unsigned char b) { return b; }))
                    fail("an unallocated grain of the untouched template is not zeros");
            }
        }
        try {
            disk.write(0, bytes.data(), 0);
            fail("a write taken");
        } catch (const vesk::CError&) {
        }
    } catch (const vesk::CError&) {
        if (untouched) fail("the untouched template is refused");
    }
    return 0;
}
