// Saving a downloaded file where the assistant asked, on behalf of the
// person the daemon serves: "~" is that person's home, and the write never
// follows a symbolic link at the file's own name. The daemon may run with
// more rights than the assistant; a link planted where a download lands
// must not turn the download into a write somewhere else. Shared by every
// connector that saves to a local folder (Gmail attachments, Drive files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace corvane::connectors {

// "~" and "~/<rest>" name the served person's home (`home`, else the
// process's home); slashes leading the rest are dropped, so "~//etc" stays
// inside the home. Any other path is returned as it is.
std::filesystem::path expand_served_home(std::string_view path, const std::filesystem::path& home);

// Writes `bytes` to `path` whole, creating missing parent folders and
// replacing the file of that name. A symbolic link at `path` itself is
// refused (O_NOFOLLOW), not followed. Returns the written size; throws
// std::system_error on any failure.
std::uint64_t write_local_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvane::connectors
