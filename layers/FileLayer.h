#pragma once

#include "DiskLayer.h"

#include <vesk/Props.h>
#include <vesk/String.h>
#include <vesk/WindowsFileHandle.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace klv {

// An image file as a layer. The file is opened for overlapped I/O and every request names its
// offset to the system, so the disks that share one image (its partitions) read and write it
// from their workers at once, with no position anywhere to move under one another.
//
// Every write reaches the system before it returns, so it outlives this process; flush asks the
// system to put the file's written data on stable storage (FlushFileBuffers). A trim of a sparse
// file gives the range back to the file system (it then reads as zeros); in any other file it
// changes nothing. A write past the end extends the file (an overlay's file grows so); the
// disks over an image never write past its end, since their layers refuse it.
class KALVIMO_API CFileLayer : public vesk::CBase, public IDiskLayer {
public:
    enum class EAccess {
        // Read, and let other writers in.
        read,
        // Read, and let no writer in while this layer lives: the base of an overlay, whose bytes
        // must not change under the overlay's copies of them. A file that another opened for
        // writing already is refused (the "sys" error 32).
        readKeepingWritersOut,
        // Read and write, and let other readers in only (a second writer is refused with 32).
        write,
        // Read and write, and let nobody else open the file, not even to read: an image that a
        // commit is writing, whose bytes no disk may read while they change. A file that anyone
        // has open already is refused (32).
        writeAlone,
    };

    // Opens an existing file. With sizeIfCreated not negative (write access only), a missing
    // file is created with that size instead, sparse where the volume takes sparse files; a file
    // that cannot take that size is not left behind.
    CFileLayer(const vesk::String& path, EAccess access, long long sizeIfCreated = -1);
    ~CFileLayer() override;

    const vesk::String& getPath() const { return path; }
    bool isSparse() const { return sparse; }

    long long getSize() override { return size.load(); }
    bool isWritable() override { return access == EAccess::write || access == EAccess::writeAlone; }
    void read(long long offset, void* data, size_t length) override;
    void write(long long offset, const void* data, size_t length) override;
    void trim(long long offset, long long length) override;
    void flush(int timeoutMs) override;

protected:
    // Releases the file; later requests fail. For a file that goes with its layer.
    void closeFile();

private:
    class CEvent;

    // An overlapped read or write of at most 1 GiB at offset, waited for.
    void transfer(bool writing, long long offset, void* data, unsigned long length);
    vesk::CProps describe(const wchar_t* func, const wchar_t* action) const;

    vesk::String path;
    EAccess access;
    vesk::CWindowsFileHandle file;
    std::atomic<long long> size;
    bool sparse = false;
    // The events of transfers that have ended, for the next ones: making an event for each
    // transfer would cost two system calls more on every request.
    std::mutex eventsMutex;
    std::vector<vesk::CWindowsFileHandle> idleEvents;
};

}  // namespace klv
