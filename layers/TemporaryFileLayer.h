#pragma once

#include "FileLayer.h"

namespace klv {

// A new, empty, writable file in the user's temporary folder ("kvo*.tmp"), sparse where the
// volume takes sparse files, and deleted when the last reference to the layer goes: after the
// disk it backs was unmounted, since the disk's stack holds it until then. A host that dies
// leaves the file behind in the temporary folder.
class KALVIMO_API CTemporaryFileLayer : public CFileLayer {
public:
    CTemporaryFileLayer();
    ~CTemporaryFileLayer() override;

private:
    static vesk::String makeFile();
};

}  // namespace klv
