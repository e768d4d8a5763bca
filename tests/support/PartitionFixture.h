#pragma once

#include "TestBytes.h"
#include "layers/Crc32.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Whole-disk images made in memory, byte by byte, the way partitioning tools lay them out, so
// that each test builds exactly the table it needs (and breaks exactly the field it means to).
class CDiskFixture {
public:
    struct CGptEntry {
        const unsigned char* type;
        unsigned long long firstLba;
        unsigned long long lastLba;
        std::u16string name;
    };

    // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, the basic data partition, as it lies on disk.
    static const unsigned char* basicDataType() {
        static const unsigned char type[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                               0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
        return type;
    }

    std::vector<unsigned char> bytes;
    unsigned long long sector;

    CDiskFixture(size_t size, unsigned long long sector = 512) : bytes(size, 0), sector(sector) {}

    unsigned long long sectors() const { return bytes.size() / sector; }

    void put(size_t at, unsigned long long value, int count) {
        for (int i = 0; i < count; ++i) bytes.at(at + static_cast<size_t>(i)) = static_cast<unsigned char>(value >> (8 * i));
    }

    // An MBR or extended boot record entry (slot 0–3) in the sector at byte offset at.
    void setMbrEntry(int slot, unsigned char type, unsigned long long startLba, unsigned long long count,
                     size_t at = 0, unsigned char status = 0) {
        const size_t entry = at + 446 + 16 * static_cast<size_t>(slot);
        bytes.at(entry) = status;
        bytes.at(entry + 4) = type;
        put(entry + 8, startLba, 4);
        put(entry + 12, count, 4);
        bytes.at(at + 510) = 0x55;
        bytes.at(at + 511) = 0xAA;
    }

    // A protective MBR, the primary header at LBA 1 with its array at LBA 2, the backup array
    // and header at the end, as GPT tools write them.
    void writeGpt(const std::vector<CGptEntry>& entries, unsigned long long entryCount = 128,
                  unsigned long long entrySize = 128) {
        const unsigned long long last = sectors() - 1;
        setMbrEntry(0, 0xEE, 1, last < 0xFFFFFFFF ? last : 0xFFFFFFFF);
        std::vector<unsigned char> array(entryCount * entrySize, 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            unsigned char* entry = array.data() + i * entrySize;
            std::memcpy(entry, entries[i].type, 16);
            entry[16] = static_cast<unsigned char>(i + 1);  // the unique GUID: any non-zero value
            for (int b = 0; b < 8; ++b) {
                entry[32 + b] = static_cast<unsigned char>(entries[i].firstLba >> (8 * b));
                entry[40 + b] = static_cast<unsigned char>(entries[i].lastLba >> (8 * b));
            }
            for (size_t c = 0; c < entries[i].name.size() && c < 36; ++c) {
                entry[56 + 2 * c] = static_cast<unsigned char>(entries[i].name[c]);
                entry[57 + 2 * c] = static_cast<unsigned char>(entries[i].name[c] >> 8);
            }
        }
        const unsigned long long arraySectors = (array.size() + sector - 1) / sector;
        std::memcpy(&bytes.at(2 * sector), array.data(), array.size());
        std::memcpy(&bytes.at((last - arraySectors) * sector), array.data(), array.size());
        const uint32_t arrayCrc = klv::CCrc32::of(array.data(), array.size());
        writeGptHeader(1, last, 2, 2 + arraySectors, last - 1 - arraySectors, entryCount, entrySize, arrayCrc);
        writeGptHeader(last, 1, last - arraySectors, 2 + arraySectors, last - 1 - arraySectors, entryCount, entrySize,
                       arrayCrc);
    }

    void writeGptHeader(unsigned long long lba, unsigned long long alternate, unsigned long long entriesLba,
                        unsigned long long firstUsable, unsigned long long lastUsable, unsigned long long entryCount,
                        unsigned long long entrySize, uint32_t arrayCrc) {
        const size_t at = lba * sector;
        std::memcpy(&bytes.at(at), "EFI PART", 8);
        put(at + 8, 0x00010000, 4);
        put(at + 12, 92, 4);
        put(at + 24, lba, 8);
        put(at + 32, alternate, 8);
        put(at + 40, firstUsable, 8);
        put(at + 48, lastUsable, 8);
        bytes.at(at + 56) = 0x42;  // the disk GUID
        put(at + 72, entriesLba, 8);
        put(at + 80, entryCount, 4);
        put(at + 84, entrySize, 4);
        put(at + 88, arrayCrc, 4);
        sealGptHeader(lba);
    }

    // The header's CRC-32 again, after a test changed one of its fields.
    void sealGptHeader(unsigned long long lba) {
        const size_t at = lba * sector;
        put(at + 16, 0, 4);
        put(at + 16, klv::CCrc32::of(&bytes.at(at), 92), 4);
    }

    // Each partition's bytes: its number in every byte, so that a misplaced window shows.
    void fill(unsigned long long start, unsigned long long length, unsigned char value) {
        std::memset(&bytes.at(start), value, length);
    }

    // A 4 MiB disk, MBR or GPT, with two partitions of 1 MiB at 1 MiB and 2 MiB, each filled
    // with bytes of its own.
    static CDiskFixture twoPartitions(bool gpt) {
        constexpr size_t mebibyte = 1 << 20;
        CDiskFixture disk(4 * mebibyte);
        if (gpt) {
            disk.writeGpt({{basicDataType(), 2048, 4095, u"one"}, {basicDataType(), 4096, 6143, u"two"}});
        } else {
            disk.setMbrEntry(0, 0x07, 2048, 2048);
            disk.setMbrEntry(1, 0x07, 4096, 2048);
        }
        const std::vector<unsigned char> first = pattern(mebibyte, 1), second = pattern(mebibyte, 2);
        std::copy(first.begin(), first.end(), disk.bytes.begin() + mebibyte);
        std::copy(second.begin(), second.end(), disk.bytes.begin() + 2 * mebibyte);
        return disk;
    }
};
