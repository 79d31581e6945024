// Control-channel addresses computed from directories alone.
#include "corvane/control_paths.hpp"

#include <system_error>

#include "corvane/crypto_util.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t NAME_HASH_DIGITS = 16;
constexpr std::string_view FALLBACK_PREFIX = "corvane-control-";
constexpr std::string_view FALLBACK_SUFFIX = ".sock";

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string short_hash(const fs::path& path) {
  return sha256_hex(utf8_of(path)).substr(0, NAME_HASH_DIGITS);
}

// Only reads the environment and stats the directory; a missing or odd
// temporary directory falls back to /tmp rather than failing a display.
fs::path temporary_directory() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) return "/tmp";
  return dir;
}

}  // namespace

fs::path socket_path_under(const fs::path& directory) {
  const fs::path preferred = directory / SOCKET_FILE_NAME;
  if (utf8_of(preferred).size() < UNIX_SOCKET_PATH_LIMIT) return preferred;
  std::string name(FALLBACK_PREFIX);
  name += short_hash(preferred.parent_path());
  name += FALLBACK_SUFFIX;
  return temporary_directory() / name;
}

std::string pipe_name_for(const fs::path& data_dir) {
  return std::string(CONTROL_PIPE_PREFIX) + short_hash(data_dir);
}

}  // namespace corvane
