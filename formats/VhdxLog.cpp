#include "VhdxLog.h"

#include "Crc32c.h"
#include "ImageFormat.h"
#include "layers/LayerRequest.h"

#include <algorithm>
#include <cstring>

namespace klv {

namespace {

constexpr long long page = 4096;
constexpr size_t headerLength = 64;
constexpr size_t descriptorLength = 32;
// The last file offset an entry may name: far beyond any file, short of overflowing a sum.
constexpr uint64_t maxFileOffset = 1ull << 50;

uint32_t le32(const unsigned char* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

uint64_t le64(const unsigned char* bytes) { return uint64_t(le32(bytes)) | uint64_t(le32(bytes + 4)) << 32; }

bool hasSignature(const unsigned char* bytes, const char* signature) { return std::memcmp(bytes, signature, 4) == 0; }

[[noreturn]] void refuse(const vesk::String& why) { refuseImage(L"VHDX", why); }

// One entry of the log as found at a page of it, checked whole: its signature, the log it
// belongs to, every descriptor and data page, and its checksum.
struct CEntry {
    uint32_t offset = 0;  // within the log
    uint32_t length = 0;
    uint32_t tail = 0;
    uint64_t sequence = 0;
    uint64_t flushedFileOffset = 0;
    uint64_t lastFileOffset = 0;
    uint32_t descriptors = 0;
};

// The log as the circle of pages it is: an entry may run past the log's end into its start.
class CLogPages {
public:
    explicit CLogPages(const std::vector<unsigned char>& log) : log(log), pages(uint32_t(log.size() / page)) {}

    uint32_t getPages() const { return pages; }
    const unsigned char* at(uint32_t firstPage, uint32_t index) const {
        return log.data() + size_t((firstPage + index) % pages) * page;
    }

    // The entry whose header is at that page, when every part of it holds; checks the cheap
    // parts page by page before the checksum, so that a page that is not part of an entry ends
    // the look at once (a page inside a good entry never begins with an entry's signature, so
    // the looks at all pages together read the log about once).
    bool isEntry(uint32_t firstPage, const CVhdxLog::CGuid& logGuid, CEntry& entry) const {
        const unsigned char* header = at(firstPage, 0);
        if (!hasSignature(header, "loge")) return false;
        entry.offset = uint32_t(firstPage * page);
        entry.length = le32(header + 8);
        entry.tail = le32(header + 12);
        entry.sequence = le64(header + 16);
        entry.descriptors = le32(header + 24);
        entry.flushedFileOffset = le64(header + 48);
        entry.lastFileOffset = le64(header + 56);
        if (std::memcmp(header + 32, logGuid.data(), logGuid.size()) != 0) return false;
        if (entry.length == 0 || entry.length % page != 0 || entry.length / page > pages) return false;
        if (entry.tail % page != 0 || entry.tail / page >= pages || entry.sequence == 0) return false;
        if (entry.flushedFileOffset > maxFileOffset || entry.lastFileOffset > maxFileOffset) return false;
        const uint32_t entryPages = entry.length / page;
        const uint64_t descriptorPages =
            (headerLength + uint64_t(entry.descriptors) * descriptorLength + page - 1) / page;
        if (descriptorPages > entryPages) return false;
        uint32_t dataPages = 0;
        for (uint32_t index = 0; index < entry.descriptors; ++index) {
            const size_t place = headerLength + size_t(index) * descriptorLength;
            const unsigned char* descriptor = at(firstPage, uint32_t(place / page)) + place % page;
            if (le64(descriptor + 24) != entry.sequence) return false;
            if (hasSignature(descriptor, "desc")) {
                if (le64(descriptor + 16) % page != 0 || le64(descriptor + 16) > maxFileOffset) return false;
                ++dataPages;
            } else if (hasSignature(descriptor, "zero")) {
                const uint64_t zeroLength = le64(descriptor + 8), fileOffset = le64(descriptor + 16);
                if (zeroLength % page != 0 || fileOffset % page != 0 || zeroLength > maxFileOffset ||
                    fileOffset > maxFileOffset)
                    return false;
            } else {
                return false;
            }
        }
        if (descriptorPages + dataPages != entryPages) return false;
        for (uint32_t index = uint32_t(descriptorPages); index < entryPages; ++index) {
            const unsigned char* data = at(firstPage, index);
            if (!hasSignature(data, "data") || le32(data + 4) != uint32_t(entry.sequence >> 32) ||
                le32(data + page - 4) != uint32_t(entry.sequence))
                return false;
        }
        CCrc32c crc;
        static const unsigned char zeros[4] = {};
        crc.update(header, 4).update(zeros, 4).update(header + 8, page - 8);
        for (uint32_t index = 1; index < entryPages; ++index) crc.update(at(firstPage, index), page);
        return crc.getValue() == le32(header + 4);
    }

private:
    const std::vector<unsigned char>& log;
    const uint32_t pages;
};

}  // namespace

CVhdxLog::CVhdxLog(const vesk::P<IDiskLayer>& file, long long logOffset, uint32_t logLength, const CGuid& logGuid)
    : file(file), fileSize(file->getSize()), size(fileSize) {
    if (logLength > maxLogLength)
        refuse(L"its log holds changes not yet applied, and at more than 32 MiB it is too long to replay in memory.");
    if (logLength == 0 || logLength % page != 0 || logOffset < 0 || logOffset > fileSize - logLength)
        refuse(L"its log, which holds changes not yet applied, lies outside the file.");
    std::vector<unsigned char> log(logLength);
    file->read(logOffset, log.data(), log.size());
    replay(log, logGuid);
}

void CVhdxLog::replay(const std::vector<unsigned char>& log, const CGuid& logGuid) {
    const CLogPages pages(log);
    // Every entry that holds, and which of them begins at each page.
    std::vector<CEntry> entries;
    std::vector<int> entryAt(pages.getPages(), -1);
    for (uint32_t at = 0; at < pages.getPages(); ++at) {
        CEntry entry;
        if (!pages.isEntry(at, logGuid, entry)) continue;
        entryAt[at] = int(entries.size());
        entries.push_back(entry);
    }
    // The active sequence ends at the entry of the highest sequence number from whose tail the
    // entries follow each other, one sequence number apart, up to it: a host that was stopped
    // while it wrote an entry left a torn one, which ends no sequence, and the one before it
    // is then the last that counts.
    std::vector<int> heads(entries.size());
    for (size_t index = 0; index < heads.size(); ++index) heads[index] = int(index);
    std::sort(heads.begin(), heads.end(), [&](int a, int b) { return entries[a].sequence > entries[b].sequence; });
    std::vector<int> sequence;
    for (const int head : heads) {
        sequence.clear();
        int at = entryAt[entries[head].tail / page];
        while (at >= 0 && sequence.size() < entries.size()) {
            sequence.push_back(at);
            if (at == head) break;
            const CEntry& entry = entries[at];
            const int next = entryAt[(entry.offset / page + entry.length / page) % pages.getPages()];
            if (next < 0 || entries[next].sequence != entry.sequence + 1) break;
            at = next;
        }
        if (!sequence.empty() && sequence.back() == head) break;
        sequence.clear();
    }
    // A log whose entries all fail, or that has none, holds nothing to replay: a host sets a new
    // log GUID before it writes its first entry under it.
    if (sequence.empty()) return;
    const CEntry& head = entries[sequence.back()];
    if (uint64_t(fileSize) < head.flushedFileOffset)
        refuse(L"its log holds changes not yet applied to a file that is shorter than the log says it was written.");
    for (const int index : sequence) {
        const CEntry& entry = entries[index];
        const uint32_t first = entry.offset / page;
        uint32_t dataPage = uint32_t((headerLength + uint64_t(entry.descriptors) * descriptorLength + page - 1) / page);
        for (uint32_t number = 0; number < entry.descriptors; ++number) {
            const size_t place = headerLength + size_t(number) * descriptorLength;
            const unsigned char* descriptor = pages.at(first, uint32_t(place / page)) + place % page;
            const long long fileOffset = static_cast<long long>(le64(descriptor + 16));
            if (hasSignature(descriptor, "zero")) {
                const long long zeroLength = static_cast<long long>(le64(descriptor + 8));
                if (zeroLength > 0) put(fileOffset, fileOffset + zeroLength, nullptr);
                continue;
            }
            // The page as the file is to hold it: the first 8 and last 4 bytes are kept in the
            // descriptor, where the data page has its signature and sequence number.
            auto bytes = std::make_shared<std::vector<unsigned char>>(size_t(page));
            const unsigned char* data = pages.at(first, dataPage++);
            std::memcpy(bytes->data(), descriptor + 8, 8);
            std::memcpy(bytes->data() + 8, data + 8, size_t(page - 12));
            std::memcpy(bytes->data() + page - 4, descriptor + 4, 4);
            put(fileOffset, fileOffset + page, bytes);
        }
        ++replayedEntries;
    }
    size = std::max(fileSize, static_cast<long long>(head.lastFileOffset));
}

void CVhdxLog::put(long long start, long long end, const std::shared_ptr<const std::vector<unsigned char>>& bytes) {
    auto next = runs.lower_bound(start);
    if (next != runs.begin()) {
        auto before = std::prev(next);
        if (before->second.end > start) {
            if (before->second.end > end) runs[end] = before->second;
            before->second.end = start;
        }
    }
    while (next != runs.end() && next->first < end) {
        if (next->second.end > end) {
            const CRun rest = next->second;
            runs.erase(next);
            runs[end] = rest;
            break;
        }
        next = runs.erase(next);
    }
    runs[start] = CRun{end, bytes, start};
}

void CVhdxLog::read(long long offset, void* data, size_t length) {
    ensureWithinLayer(offset, length, size, L"CVhdxLog read");
    auto* out = static_cast<unsigned char*>(data);
    const long long stop = offset + static_cast<long long>(length);
    long long at = offset;
    auto run = runs.upper_bound(at);
    if (run != runs.begin() && std::prev(run)->second.end > at) --run;
    while (at < stop) {
        if (run != runs.end() && run->first <= at) {
            const long long until = std::min(run->second.end, stop);
            if (run->second.page)
                std::memcpy(out + (at - offset), run->second.page->data() + (at - run->second.pageStart),
                            size_t(until - at));
            else
                std::memset(out + (at - offset), 0, size_t(until - at));
            at = until;
            ++run;
            continue;
        }
        const long long until = run != runs.end() ? std::min(run->first, stop) : stop;
        const long long inFile = std::max(at, std::min(until, fileSize));
        if (inFile > at) file->read(at, out + (at - offset), size_t(inFile - at));
        if (until > inFile) std::memset(out + (inFile - offset), 0, size_t(until - inFile));
        at = until;
    }
}

void CVhdxLog::write(long long, const void*, size_t) { ensureLayerWritable(false, L"CVhdxLog write"); }

void CVhdxLog::interrupt() { file->interrupt(); }

}  // namespace klv
