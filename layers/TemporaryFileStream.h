#pragma once

#include "KalvimoApi.h"

#include <vesk/WindowsFileStream.h>

namespace klv {

// A new, empty, writable file in the user's temporary folder ("kvo*.tmp"), sparse
// where the volume takes sparse files, and deleted when the last reference to the stream goes:
// after the disk it backs was unmounted, since the controller holds the stream until then. A
// host that dies leaves the file behind in the temporary folder.
class KALVIMO_API CTemporaryFileStream : public vesk::CWindowsFileStream {
public:
    CTemporaryFileStream();
    ~CTemporaryFileStream() override;

private:
    static vesk::String makeFile();
};

}  // namespace klv
