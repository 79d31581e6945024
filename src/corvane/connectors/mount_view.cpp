// Views of the protected folder, found through the system's mount table.
#include "corvane/connectors/mount_view.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::connectors {

namespace fs = std::filesystem;

namespace {

// An overlay whose layer is itself a view, and so on: deeper than any
// ordinary set-up, shallow enough to bound the work.
constexpr int MAX_DEPTH = 4;

struct MountEntry {
  fs::path root;         // the folder of its file system the mount shows
  fs::path mount_point;  // where it is mounted
  std::string type;
  std::string source;
  std::vector<std::string> options;  // of the file system ("upperdir=...")
};

// The table writes a blank, a tab, a line break and a backslash as \ooo.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Threads may differ in their mounts (a namespace of their own): the
// calling thread's view, not the process's.
std::optional<std::string> mount_id_of(int fd) {
  std::ifstream in("/proc/thread-self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("mnt_id:")) {
      const auto first = line.find_first_not_of(" \t", 7);
      if (first != std::string::npos) return line.substr(first);
    }
  }
  return std::nullopt;
}

std::optional<MountEntry> mount_entry(const std::string& id) {
  std::ifstream in("/proc/thread-self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(std::move(part));
    if (parts.size() < 10 || parts[0] != id) continue;
    // Optional fields end with a lone "-"; type, source and options follow.
    const auto dash = std::find(parts.begin() + 6, parts.end(), "-");
    if (parts.end() - dash < 4) return std::nullopt;
    MountEntry entry{unescaped(parts[3]), unescaped(parts[4]), dash[1], unescaped(dash[2]), {}};
    std::istringstream options(dash[3]);
    for (std::string option; std::getline(options, option, ',');) entry.options.push_back(unescaped(option));
    return entry;
  }
  return std::nullopt;
}

// An overlay's lower layers, ":"-separated; "\:" is a colon of a path.
void add_layers(std::string_view list, std::vector<fs::path>& out) {
  std::string layer;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) {
      layer += list[++i];
    } else if (list[i] == ':') {
      out.emplace_back(std::exchange(layer, {}));
    } else {
      layer += list[i];
    }
  }
  if (!layer.empty()) out.emplace_back(layer);
}

// The places `path` on this mount stands for.
std::vector<fs::path> origins(const MountEntry& mount, const fs::path& path, bool writing) {
  const fs::path rel = path.lexically_relative(mount.mount_point);
  if (rel.empty() || *rel.begin() == "..") return {};
  std::vector<fs::path> bases;
  if (mount.type == "overlay") {
    for (const auto& option : mount.options) {
      if (option.starts_with("upperdir=")) {
        bases.emplace_back(option.substr(9));
      } else if (!writing && option.starts_with("lowerdir=")) {
        add_layers(std::string_view(option).substr(9), bases);
      } else if (!writing && (option.starts_with("lowerdir+=") || option.starts_with("datadir+="))) {
        bases.emplace_back(option.substr(option.find('=') + 1));
      }
    }
  } else if ((mount.type == "fuse" || mount.type.starts_with("fuse.")) && mount.source.starts_with('/')) {
    // A mirror such as bindfs names the folder it mirrors as its source.
    bases.emplace_back(mount.source);
  }
  std::vector<fs::path> out;
  for (const auto& base : bases) {
    if (base.is_absolute()) out.push_back((base / mount.root.relative_path() / rel).lexically_normal());
  }
  return out;
}

bool within(const fs::path& path, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

bool deepest_reaches(const fs::path& path, const fs::path& root, const ProtectedInodes& guarded, bool writing,
                     int depth, const std::optional<std::string>& came_from);

bool reaches(int fd, const fs::path& path, const fs::path& root, const ProtectedInodes& guarded, bool writing,
             int depth) {
  const auto id = mount_id_of(fd);
  const auto mount = id ? mount_entry(*id) : std::nullopt;
  if (!mount) return false;
  for (const auto& origin : origins(*mount, path, writing)) {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(origin, error);
    const fs::path& place = error ? origin : real;
    if (within(place, root)) return true;
    if (depth >= MAX_DEPTH) continue;
    // Its deepest folder that exists: one of the protected inodes, or a view again.
    if (deepest_reaches(place, root, guarded, writing, depth + 1, id)) return true;
  }
  return false;
}

// A layer path the table gives that lies on the very mount it came from
// (a container's root overlay names its layers by the host's paths) leads
// nowhere new: only its inodes are judged then.
bool deepest_reaches(const fs::path& path, const fs::path& root, const ProtectedInodes& guarded, bool writing,
                     int depth, const std::optional<std::string>& came_from) {
  fs::path existing = path;
  int opened = -1;
  while (opened < 0 && existing.has_relative_path()) {
    opened = ::open(existing.c_str(), O_PATH | O_CLOEXEC);
    if (opened < 0) existing = existing.parent_path();
  }
  if (opened < 0) return false;
  bool found = false;
  try {
    found = guarded.contains(opened) ||
            ((!came_from || mount_id_of(opened) != came_from) && reaches(opened, path, root, guarded, writing, depth));
  } catch (const std::system_error&) {
    found = false;
  }
  ::close(opened);
  return found;
}

}  // namespace

namespace {

std::optional<fs::path> resolved_root(const fs::path& root) {
  if (root.empty()) return std::nullopt;
  std::error_code error;
  fs::path real = fs::weakly_canonical(fs::absolute(root, error), error);
  if (error) return std::nullopt;
  return real;
}

}  // namespace

bool reaches_through_mount(int fd, const fs::path& path, const fs::path& root, const ProtectedInodes& guarded,
                           bool writing) {
#ifdef __linux__
  const auto real_root = resolved_root(root);
  return real_root && reaches(fd, path, *real_root, guarded, writing, 0);
#else
  (void)fd, (void)path, (void)root, (void)guarded, (void)writing;
  return false;
#endif
}

bool reaches_through_mount(int fd, const fs::path& path, const ProtectedFolder& root, bool writing) {
#ifdef __linux__
  return root.real && reaches(fd, path, *root.real, root.inodes, writing, 0);
#else
  (void)fd, (void)path, (void)root, (void)writing;
  return false;
#endif
}

bool save_folder_in_protected(const fs::path& folder, const ProtectedFolder& root) {
  if (!root.real) return false;
  if (within(folder, *root.real)) return true;
#ifdef __linux__
  return deepest_reaches(folder, *root.real, root.inodes, true, 0, std::nullopt);
#else
  return false;
#endif
}

}  // namespace corvane::connectors
