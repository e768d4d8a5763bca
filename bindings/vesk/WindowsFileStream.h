#pragma once

#include "Props.h"
#include "Stream.h"
#include "WindowsFileHandle.h"

namespace vesk {

// A file as a stream of both kinds, for file-backed disks. Reads and writes start where seek()
// put the position and move it on; each call names its offset to the system, so the handle's
// own file pointer plays no part. Used by one thread at a time.
//
// A sparse file gives discarded ranges back to the file system, so that a disk image shrinks
// on disk when the disk's file system trims; in any other file discarding changes nothing.
class VESK_API CWindowsFileStream : public CBase, public IInStream, public IOutStream, public IDiscardable {
public:
    // Opens an existing file, for reading and, when writable, for writing. With sizeIfCreated
    // not negative, a missing file is created with that size instead, sparse where the volume
    // takes sparse files; a file that cannot take that size is not left behind. A reader admits
    // other writers, a writer other readers only, whether the stream created the file or opened it.
    CWindowsFileStream(const String& path, bool writable, long long sizeIfCreated = -1);
    ~CWindowsFileStream() override;

    const String& getPath() const { return path; }
    bool isWritable() const { return writable; }
    long long getPosition() const { return position; }
    bool isSparse() const { return sparse; }

    long long getSize() override;
    // Cuts or extends the file; extended bytes read as zeros.
    void setSize(long long size);
    void seek(long long position) override;
    // Fails when the file ends before length bytes.
    void read(void* data, int length) override;
    // Extends the file when it writes past its end. Every write reaches the system at once, so
    // it outlives this process; flush (also with no bytes) then asks the system to put the
    // file's written data on stable storage (FlushFileBuffers), which costs a disk round trip.
    void write(const void* data, int length, bool flush) override;
    // Deallocates the range of a sparse file (it then reads as zeros); nothing otherwise.
    void discard(long long offset, long long length) override;
    // Releases the file; later calls fail.
    void close() override;

private:
    void ensureOpen(const wchar_t* action) const;
    void ensureWritable(const wchar_t* action) const;
    bool makeSparse();
    bool isSparseFile();
    void resize(long long size);
    CProps describe(const wchar_t* func, const wchar_t* action) const;

    String path;
    bool writable;
    CWindowsFileHandle file;
    long long position;
    bool sparse;
};

}  // namespace vesk
