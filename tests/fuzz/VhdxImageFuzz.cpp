// The VHDX reader over damaged images: the input picks one of three small images made in
// memory (dynamic, differencing over a parent, dynamic with changes pending in its log), patches
// bytes of its headers, region tables, metadata, table, bitmap, log or blocks, seals the
// checksums again or not, and reads ranges of the disk. The open either refuses or gives a
// disk; every read either fails or gives the same bytes as the same range read in two pieces;
// an image left as it was reads as its model. No crash, no hang, no allocation past the table
// cache's budget and the log's bound.
#include "MemoryLayer.h"

#include "tests/core/VhdxBuilder.h"

#include "formats/VhdxImage.h"
#include "layers/LayerRequest.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

constexpr long long MiB = 1 << 20;
constexpr long long diskSize = 5 * MiB + 4096;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "VhdxImageFuzz: %s\n", what);
    std::abort();
}

struct CTemplate {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> model;
    // Whether an entry begins the log, to be sealed again at the length it then gives.
    bool hasLog = false;
};

std::vector<unsigned char> blockBytes(unsigned seed) {
    std::vector<unsigned char> bytes(static_cast<size_t>(MiB));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 131) ^ (i >> 9) ^ seed);
    return bytes;
}

void present(CVhdxBuilder& builder, std::vector<unsigned char>& model, uint64_t block, unsigned seed,
             uint64_t state = CVhdxBuilder::fullyPresent) {
    const auto data = blockBytes(seed);
    builder.setBlock(block, state, data);
    const size_t at = size_t(block * MiB), take = std::min(size_t(MiB), model.size() - at);
    std::copy(data.begin(), data.begin() + long(take), model.begin() + long(at));
}

const std::vector<unsigned char>& parentImage() {
    static const std::vector<unsigned char> bytes = [] {
        CVhdxBuilder parent(diskSize);
        std::vector<unsigned char> model(static_cast<size_t>(diskSize));
        parent.dataWriteGuid = CVhdxBuilder::guid("C0C0C0C0-1111-2222-3333-444455556666");
        for (uint64_t block = 0; block < 6; ++block) present(parent, model, block, unsigned(block));
        return parent.finish();
    }();
    return bytes;
}

const CTemplate& templateOf(unsigned kind) {
    static const CTemplate templates[3] = {
        [] {
            // Dynamic: present, zero, unmapped blocks.
            CTemplate made;
            CVhdxBuilder builder(diskSize);
            made.model.assign(size_t(diskSize), 0);
            present(builder, made.model, 0, 10);
            builder.setBlock(1, CVhdxBuilder::zero);
            present(builder, made.model, 2, 12);
            builder.setBlock(3, CVhdxBuilder::unmapped);
            present(builder, made.model, 5, 15);
            made.bytes = builder.finish();
            return made;
        }(),
        [] {
            // Differencing: own, parent's, and partial blocks.
            CTemplate made;
            CVhdxBuilder parent(diskSize);
            made.model.assign(size_t(diskSize), 0);
            for (uint64_t block = 0; block < 6; ++block) present(parent, made.model, block, unsigned(block));
            CVhdxBuilder child(diskSize, 1 << 20, 512, true);
            child.locator.entries = {{"parent_linkage", "{C0C0C0C0-1111-2222-3333-444455556666}"},
                                     {"relative_path", "parent.vhdx"},
                                     {"absolute_win32_path", "C:\\parent.vhdx"}};
            present(child, made.model, 0, 20);
            const auto data = blockBytes(21);
            child.setBlock(2, CVhdxBuilder::partiallyPresent, data);
            std::vector<unsigned char> bitmap(1024, 0);
            for (size_t sector = 0; sector < 2048; ++sector) {
                if (sector % 5 >= 2) continue;
                const size_t bit = 2 * 2048 + sector;
                bitmap[bit / 8] |= uint8_t(1 << (bit % 8));
                std::copy(data.begin() + long(sector * 512), data.begin() + long(sector * 512 + 512),
                          made.model.begin() + long(2 * MiB + sector * 512));
            }
            child.setBitmap(0, bitmap);
            child.setBlock(3, CVhdxBuilder::zero);
            std::fill(made.model.begin() + 3 * MiB, made.model.begin() + 4 * MiB, 0);
            made.bytes = child.finish();
            return made;
        }(),
        [] {
            // A log entry that zeros a page and writes one.
            CTemplate made;
            CVhdxBuilder builder(diskSize);
            made.model.assign(size_t(diskSize), 0);
            builder.logGuid = CVhdxBuilder::guid("5EEDF00D-0000-1111-2222-333344445555");
            present(builder, made.model, 0, 30);
            present(builder, made.model, 4, 34);
            const uint64_t block0 = builder.bat[0] & ~uint64_t(0xFFFFF);
            std::vector<unsigned char> page(4096, 0x5C);
            builder.addLogEntry(0, 3, 0, {{true, block0, 8192, {}}, {false, block0 + 4096, 0, page}});
            std::fill(made.model.begin(), made.model.begin() + 8192, 0);
            std::copy(page.begin(), page.end(), made.model.begin() + 4096);
            made.hasLog = true;
            made.bytes = builder.finish();
            return made;
        }()};
    return templates[kind % 3];
}

class CResolver : public klv::IImageResolver {
public:
    int depth = 0;
    vesk::P<klv::IDiskLayer> openRelatedFile(const vesk::String&) override {
        throw vesk::CError(L"no file", L"sys", 2);
    }
    vesk::P<klv::IDiskLayer> openParentImage(const vesk::String& path, klv::EImageFormat) override {
        if (path != vesk::String(L"parent.vhdx") || ++depth > 1) throw vesk::CError(L"no file", L"sys", 2);
        return new klv::CVhdxImage(new CMemoryLayer(parentImage(), CMemoryLayer::EMode::readOnly), *this);
    }
};

// The areas a patch lands in, each from its start in the builder's layout.
const long long areas[] = {64 * 1024,
                           128 * 1024,
                           192 * 1024,
                           256 * 1024,
                           CVhdxBuilder::metadataOffset,
                           CVhdxBuilder::metadataOffset + 64 * 1024,
                           CVhdxBuilder::batOffset,
                           CVhdxBuilder::logOffset,
                           4 * MiB};

// The template's bytes as the input patched them, without a copy of the whole: the first 2 MiB
// (headers, region tables, log) copied, where checksums are sealed again; later bytes read from
// the template with the few patched ones laid over them.
class CPatchedLayer : public vesk::CBase, public klv::IDiskLayer {
public:
    static constexpr size_t frontLength = size_t(2 * MiB);

    explicit CPatchedLayer(const std::vector<unsigned char>& base)
        : base(base),
          front(base.begin(), base.begin() + long(frontLength)),
          size(static_cast<long long>(base.size())) {}

    void patch(size_t at, unsigned char byte) {
        if (at < frontLength)
            front[at] = byte;
        else if (at < base.size())
            later[at] = byte;
    }
    std::vector<unsigned char>& getFront() { return front; }
    void truncate(long long length) { size = std::min(size, length); }

    long long getSize() override { return size; }
    bool isWritable() override { return false; }
    void read(long long offset, void* data, size_t length) override {
        klv::ensureWithinLayer(offset, length, size, L"CPatchedLayer read");
        auto* out = static_cast<unsigned char*>(data);
        const size_t at = size_t(offset);
        for (size_t done = 0; done < length;) {
            const size_t from = at + done;
            if (from < frontLength) {
                const size_t take = std::min(length - done, frontLength - from);
                std::memcpy(out + done, front.data() + from, take);
                done += take;
            } else {
                std::memcpy(out + done, base.data() + from, length - done);
                for (auto patched = later.lower_bound(from); patched != later.end() && patched->first < at + length;
                     ++patched)
                    out[patched->first - at] = patched->second;
                done = length;
            }
        }
    }
    void write(long long, const void*, size_t) override { klv::ensureLayerWritable(false, L"CPatchedLayer write"); }

private:
    const std::vector<unsigned char>& base;
    std::vector<unsigned char> front;
    std::map<size_t, unsigned char> later;
    long long size;
};

class CInput {
public:
    CInput(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool isEmpty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t number(int bytes) {
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= uint32_t(byte()) << (8 * i);
        return value;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CInput input(data, size);
    const unsigned kind = input.byte();
    const CTemplate& base = templateOf(kind);
    vesk::P<CPatchedLayer> file = new CPatchedLayer(base.bytes);
    const unsigned patches = input.byte() % 8;
    for (unsigned index = 0; index < patches; ++index) {
        const long long area = areas[input.byte() % (sizeof areas / sizeof areas[0])];
        const size_t at = size_t(area) + input.number(2);
        const unsigned length = input.byte() % 9;
        for (unsigned i = 0; i < length; ++i) file->patch(at + i, input.byte());
    }
    const uint8_t seal = input.byte();
    std::vector<unsigned char>& front = file->getFront();
    if (seal & 1)
        for (size_t at : {64 * 1024, 128 * 1024}) CVhdxBuilder::reseal(front, at, 4096);
    if (seal & 2)
        for (size_t at : {192 * 1024, 256 * 1024}) CVhdxBuilder::reseal(front, at, 64 * 1024);
    if ((seal & 4) && base.hasLog) {
        const unsigned char* length = front.data() + CVhdxBuilder::logOffset + 8;
        const size_t entryLength = size_t(length[0] | length[1] << 8 | length[2] << 16) & ~size_t(4095);
        CVhdxBuilder::reseal(front, size_t(CVhdxBuilder::logOffset),
                             std::min(std::max(entryLength, size_t(4096)), size_t(CVhdxBuilder::logLength)));
    }
    if (seal & 8) file->truncate(static_cast<long long>(base.bytes.size() - input.number(3) % base.bytes.size()));
    const bool untouched = patches == 0 && !(seal & 8);

    CResolver resolver;
    vesk::P<klv::CVhdxImage> image;
    try {
        image = new klv::CVhdxImage(file, resolver);
    } catch (const vesk::CError&) {
        if (untouched) fail("an image left as it was is refused");
        return 0;
    }
    const long long diskBytes = image->getSize();
    if (untouched && diskBytes != diskSize) fail("an image left as it was has another size");
    static std::vector<unsigned char> whole, pieces;
    for (int read = 0; read < 4 && (read == 0 || !input.isEmpty()); ++read) {
        long long offset = read == 0 ? 0 : (static_cast<long long>(input.number(4)) << 9) % diskBytes;
        size_t length = read == 0 ? size_t(std::min<long long>(diskBytes, diskSize)) : 1 + input.number(3) % (3 * MiB);
        length = size_t(std::min<long long>(static_cast<long long>(length), diskBytes - offset));
        whole.assign(length, 0);
        pieces.assign(length, 0);
        bool wholeRead = true, piecesRead = true;
        try {
            image->read(offset, whole.data(), length);
        } catch (const vesk::CError&) {
            wholeRead = false;
        }
        const size_t split = length / 2 + 7 < length ? length / 2 + 7 : length;
        try {
            image->read(offset, pieces.data(), split);
            if (split < length) image->read(offset + long(split), pieces.data() + split, length - split);
        } catch (const vesk::CError&) {
            piecesRead = false;
        }
        if (wholeRead && piecesRead && whole != pieces) fail("a range reads otherwise in two pieces");
        if (wholeRead && !piecesRead) fail("a range that reads whole fails in pieces");
        if (untouched) {
            if (!wholeRead) fail("an image left as it was fails a read");
            if (!std::equal(whole.begin(), whole.end(), base.model.begin() + offset))
                fail("an image left as it was reads otherwise than its model");
        }
    }
    return 0;
}
