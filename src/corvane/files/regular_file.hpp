// Reading a file that must be a plain file of bounded size: the settings file
// and the organisation bundle. A path that names a symbolic link, a FIFO, a
// device or a directory is refused before a byte is read, so a link to
// /dev/zero cannot fill memory and a FIFO cannot block the reader forever;
// a file larger than the caller's bound is refused likewise.
//
// A link is refused rather than followed: these files are replaced by
// atomic writes, which would put a regular file where the link was, so a
// link target would see the first read but never a later save.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The bytes of the regular file at `path`, none when nothing is there.
// Throws InvalidValueError whose text is the reason alone, for the caller to
// put after its own words for the file: "it is a symbolic link (to
// /dev/zero), not a regular file", "it is a FIFO (a named pipe), not a regular file", "it
// holds more than 16777216 bytes", or the system's error.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// What stands at `path` (links followed) when it is something other than a
// regular file: "a FIFO", "a directory", "a socket", …; none when nothing
// is there or it is a regular file. For a refusal to say what it refused.
std::optional<std::string> non_regular_kind(const std::filesystem::path& path);

}  // namespace corvane
