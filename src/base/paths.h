#pragma once

// Lexical path handling, written once for both systems and for request paths: nothing here
// touches the file system.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::paths {

// The length of the Windows volume that starts `path` ('\' and '/' both separate): a drive
// "C:", a share "\\server\share", or a device "\\?\C:" / "\\.\name". Zero when there is none
// (a relative path, a path rooted at the current drive, or three separators in a row).
std::size_t volumeLength(std::string_view path);

// True for a Windows path that does not depend on the working folder or the current drive:
// "C:\..." or a share or device path.
bool isAbsoluteWindowsPath(std::string_view path);

// The shortest path naming the same entry, by rules on text alone: doubled separators, "."
// and ".." resolved; ".." never climbs above the root (or a Windows volume); "." for an empty
// result. With separator '\' a '/' counts as a separator too and becomes '\', and a Windows
// volume is kept as it is.
std::string cleanPath(std::string_view path, char separator);

// The folder of `path`: everything before its last separator; "." when there is none.
std::string folderOf(std::string_view path, char separator);
// The name of `path`: everything after its last separator; the whole path when there is none.
std::string nameOf(std::string_view path, char separator);

}  // namespace kelvra::paths
