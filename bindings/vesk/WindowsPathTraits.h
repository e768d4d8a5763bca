#pragma once

#include "PathTraitsBase.h"

namespace vesk {

// How Windows reads a path text, for TPathImpl. Pure text rules: nothing here touches the file
// system, so the same rules hold in the native build.
//
// Roots, each counted with the separator that closes it:
//   C:\           a drive; "C:" without a separator is read at the same root
//   \\server\share\   a UNC share ("\\server\" alone when there is no share)
//   \             the root of the current drive
//   \\?\, \\.\, \??\  the long-path, device and NT object prefixes, with their first name:
//                 (\\?\C:\, \\?\UNC\server\share\, \\?\Volume{...}\, \\.\vdisk_ctl, \??\C:\)
// Both separators count; "\" is the one the rules write. Every rooted text counts as absolute,
// "\x" and "C:x" included: anchoring puts a text below the current directory, which would
// misplace them.
//
// The canonical form of a root is the plain Win32 one wherever one exists: \\?\C:\, \\.\C:\ and
// \??\C:\ become C:\, \\?\UNC\s\h\ becomes \\s\h\ (unless the server is "." or "?", which the
// plain form would read as a prefix); the drive letter is upper case. Behind a prefix only "C:"
// and "C:\" are drives: "C:x" there is a name. So a driver
// path given as C:\x.sys and the \??\C:\x.sys under which Windows reports kernel drivers
// normalise to the same text. toAPIPath puts the long-path prefix back where a text is too
// long for calls that are not long-path aware.
class VESK_API CWindowsPathTraits : public CPathTraitsBase {
public:
    static String getSep();
    static String getAllSeps();
    static bool isAbsolute(const String& text);
    // A normalised drive or UNC text of 248 characters or more (the limit of CreateDirectoryW
    // without the prefix) gets the \\?\ or \\?\UNC\ prefix; every other text is returned as
    // it is, because the prefix turns off the normalisation that Windows would otherwise do.
    static String toAPIPath(const String& text);

protected:
    static int getRootLength(const String& text, int* keep);
    static void normalizeSeparators(String& text);
    static void normalizeRoot(String& root);
    // Windows drops trailing dots and spaces from every component ("x.sys." opens x.sys).
    static void normalizeComponent(String& component);
    // NT object paths (\??\...), as the service manager reports kernel drivers, and long-path
    // texts with slashes or "." / ".." components, which Windows would pass on unresolved.
    static bool pathNeedsToBeNormalizedToBeValid(const String& text);
};

}  // namespace vesk
