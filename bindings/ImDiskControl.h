#pragma once

// The control interface of the virtual disk driver: control codes on its control device and the
// layout of the records they carry. All records are little-endian; texts are UTF-16.
namespace klv::imdisk {

// Device type 0x8372, buffered transfer. Create and remove require read and write access to the
// handle, query any access.
constexpr unsigned long IOCTL_IMDISK_CREATE_DEVICE = 0x8372E004;
constexpr unsigned long IOCTL_IMDISK_QUERY_DEVICE = 0x83722008;
constexpr unsigned long IOCTL_IMDISK_REMOVE_DEVICE = 0x8372E018;

// Create record: 48 bytes plus the file name; bytes 0 to 23 are a DISK_GEOMETRY.
constexpr unsigned int createRecordFixedSize = 48;
constexpr unsigned int createCylindersOffset = 0;          // signed 64-bit
constexpr unsigned int createMediaTypeOffset = 8;          // 32-bit
constexpr unsigned int createTracksPerCylinderOffset = 12; // 32-bit
constexpr unsigned int createSectorsPerTrackOffset = 16;   // 32-bit
constexpr unsigned int createBytesPerSectorOffset = 20;    // 32-bit
constexpr unsigned int createImageOffsetOffset = 24;       // signed 64-bit
constexpr unsigned int createFlagsOffset = 32;             // 32-bit
constexpr unsigned int createDriveLetterOffset = 36;       // one UTF-16 unit
constexpr unsigned int createFileNameLengthOffset = 38;    // unsigned 16-bit, in bytes
constexpr unsigned int createFileNameOffset = 40;          // the name, then 8 spare bytes

constexpr unsigned int createTracksPerCylinder = 16;
constexpr unsigned int createSectorsPerTrack = 63;

constexpr unsigned int flagReadOnly = 0x1;
constexpr unsigned int flagHardDisk = 0x10;
// A proxy that the driver reaches by opening the file name itself (no type bits above).
constexpr unsigned int flagProxy = 0x300;

// Create reply: the device number, unsigned 32-bit.
constexpr unsigned int createReplySize = 4;

// Query: 4 bytes of device number in, this many bytes out.
constexpr unsigned int queryReplySize = 696;
constexpr unsigned int queryVolumeNameOffset = 4;
constexpr unsigned int queryVolumeNameUnits = 64;  // a field of 128 bytes
constexpr unsigned int queryDriveLetterOffset = 132;

}  // namespace klv::imdisk
