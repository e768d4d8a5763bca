#pragma once

#include "DiskLayer.h"
#include "ImageFormat.h"

#include <vesk/String.h>

namespace klv {

// The format that a file's content shows, never its name: a VHD footer ("conectix") in the last
// 512 bytes or a dynamic VHD's copy of it at 0, "vhdxfile" at 0, a sparse VMDK's "KDMV" at 0 (a
// streamOptimized one too) or a VMDK text descriptor, qcow2's "QFI\xfb" at 0, VDI's text and
// signature; raw otherwise. Never automatic.
KALVIMO_API EImageFormat detectImageFormat(IDiskLayer& file);

// The file as a format image of format, its parents and related files opened through resolver
// while this runs. automatic opens the format the content shows. Null for raw: asked for, or
// the content of none of the formats. A format asked for that the content does not show is
// refused (a CError of category "image" that says what the content shows instead); so is
// whatever the format's class refuses.
KALVIMO_API vesk::P<CFormatImage> openFormatImage(const vesk::P<IDiskLayer>& file, EImageFormat format,
                                                  IImageResolver& resolver);

// The word that names the format on a command line and in options: "auto", "raw", "vhd",
// "vhdx", "vmdk", "qcow2", "vdi".
KALVIMO_API const wchar_t* formatName(EImageFormat format);
// The format as people write it in a sentence: "raw", "VHD", "VHDX", "VMDK", "qcow2", "VDI"
// ("automatic" for automatic).
KALVIMO_API const wchar_t* formatTitle(EImageFormat format);
// One of formatName's words, in any case, to the format; false for any other text.
KALVIMO_API bool parseImageFormat(const vesk::String& text, EImageFormat& format);

}  // namespace klv
