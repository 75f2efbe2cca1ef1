#pragma once

// What platform.cpp and each system's platform file (platform_linux.cpp, platform_windows.cpp)
// give each other, child processes apart (process_internal.h); included only by those three.
// platform.cpp walks PATH and creates folders once for both systems, from the small
// differences below, and launches a detached program for either system's openUI.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kelvra::platform::detail {

#ifdef _WIN32
inline constexpr char pathListSeparator = ';';
// Windows takes a PATH entry in double quotes (as a folder name with spaces is often written).
inline constexpr bool pathEntriesMayBeQuoted = true;
#else
inline constexpr char pathListSeparator = ':';
inline constexpr bool pathEntriesMayBeQuoted = false;
#endif

// Supplied by each system:

// The length of the volume that starts `path` ("C:", "\\server\share" on Windows; nothing on
// Linux), which is never created.
std::size_t volumeLength(std::string_view path);
// True for a path that names the same place whatever the working folder is.
bool isAbsolute(std::string_view path);
// True when `path` (links followed) is a file that the system would run: on Linux one with an
// execute permission, on Windows any file.
bool isProgramFile(const std::string& path);
// Creates the one folder `path`, whose parent exists; a folder that is already there is no
// error.
Status makeFolder(const std::string& path);

// Supplied by platform.cpp:

// Starts `program` with normal window settings, for a life of its own (MayOutliveProgram), and
// forgets it; false when it cannot be started.
bool launchDetached(const std::string& program, std::vector<std::string> arguments);

}  // namespace kelvra::platform::detail
