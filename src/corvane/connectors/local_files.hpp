// The rules every connector holds a local file to, with the sentences the
// assistant gets: no local path on a server install, where the person and
// the daemon share no disk; nothing read from or saved into the daemon's
// data directory (settings, credentials, audit log); only regular files
// sent; a file sent is read once before its card, so the card and the scan
// see the bytes that leave; a download saved after approval goes to the
// path its card showed, re-checked at the write. The file mechanics are in
// local_save.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/connectors/local_save.hpp"

namespace corvane::connectors {

// On a server install: throws InvalidValueError "<field>: local files
// cannot be used on a server install -- ... <instead>".
void refuse_local_files_on_server(bool org, std::string_view field, std::string_view instead);

// Before a download's card: throws InvalidValueError naming
// `destination_dir` when `destination`, links resolved, lies within
// `data_root`. `what` names the saved things ("attachments", "files").
void refuse_data_directory_destination(const std::filesystem::path& destination, const std::string& destination_dir,
                                       const std::filesystem::path& data_root, std::string_view what);

// Opens a file to send, `given` as the assistant wrote it and `path` with
// "~" expanded. Throws InvalidValueError "<field>: no such file: <quoted
// given>" when it is missing or not a regular file, InvalidValueError
// "<field>: <quoted given> is inside Corvane's data directory, ... files
// there are never <verb>. ..." when it lies there (links resolved), and
// InvalidValueError "<field>: <quoted given> is a system file ..." for a
// path under /proc, /sys or /dev or a file on a system file system, and
// std::system_error for any other failure.
LocalFile open_source_file(const std::filesystem::path& path, const std::string& given,
                           const std::filesystem::path& data_root, std::string_view field, std::string_view verb);

// Reads a file opened by open_source_file for its card, with
// read_local_file's bound. The read counts as waiting work: it holds a
// spare of the calling pool rather than one of the threads calls need,
// and it stops when the call is cancelled or the daemon stops
// (GateCancelledError). Throws InvalidValueError "<field>: <quoted given>
// yielded more bytes than its size (<n> bytes) said; ..." for a file that
// grew while it was read, std::system_error for any other failure.
LocalFileContent read_source_file(LocalFile& file, const std::string& given, std::string_view field,
                                  std::uint64_t bound);

// After approval: writes `bytes` at `destination`, the path the card
// showed, the folder checked against `data_root` at the write itself.
// Throws the data-directory refusal above, std::system_error otherwise.
std::uint64_t save_approved_download(const std::filesystem::path& destination, std::string_view bytes,
                                     const std::string& destination_dir, const std::filesystem::path& data_root,
                                     std::string_view what);

}  // namespace corvane::connectors
