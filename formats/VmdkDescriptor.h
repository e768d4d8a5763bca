#pragma once

#include "KalvimoApi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace klv {

// A VMDK's text descriptor, in a file of its own or inside a sparse extent: which kind of disk it
// is, its content ids, its parent's name and the extents whose sectors make the disk, in order.
// Parsed line by line from a bounded text; a line it cannot read refuses the whole descriptor
// (throws the "image" error with a sentence), as does a disk kind or extent kind it does not read.
class KALVIMO_API CVmdkDescriptor {
public:
    enum class EExtentKind { flat, sparse, zero };

    struct CExtent {
        EExtentKind kind;
        long long sectors;
        // As recorded: relative to the descriptor's folder, or absolute. Empty for a zero extent.
        std::string fileName;
        // A flat extent's first sector within its file.
        long long fileSector;
    };

    // A descriptor's longest text: VMware keeps its own in a few KiB, and a disk of many 2 GiB
    // extents (a 64 TiB one has 32768) fits well within this.
    static constexpr size_t maxLength = 2u << 20;
    static constexpr uint32_t noParent = 0xFFFFFFFFu;

    // text: up to maxLength bytes; the descriptor ends at the first NUL (the padding of one
    // embedded in a sparse extent).
    explicit CVmdkDescriptor(const std::string& text);

    // Whether bytes begin as a descriptor does.
    static bool isDescriptor(const unsigned char* bytes, size_t length);

    const std::string& getCreateType() const { return createType; }
    uint32_t getContentId() const { return contentId; }
    uint32_t getParentContentId() const { return parentContentId; }
    const std::string& getParentFileNameHint() const { return parentFileNameHint; }
    const std::vector<CExtent>& getExtents() const { return extents; }
    // The sum of the extents' sectors.
    long long getSectors() const { return sectors; }

private:
    void parseLine(const std::string& line);
    void parseExtent(const std::string& line);
    void parseSetting(const std::string& key, const std::string& value);

    std::string createType;
    uint32_t contentId = 0;
    uint32_t parentContentId = noParent;
    std::string parentFileNameHint;
    std::vector<CExtent> extents;
    long long sectors = 0;
};

}  // namespace klv
