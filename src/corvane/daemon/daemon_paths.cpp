// Relative daemon paths for the current principal, and the data root a
// running daemon pins.
#include "corvane/daemon/daemon_paths.hpp"

#include <mutex>
#include <optional>

#include "corvane/install/paths.hpp"
#include "corvane/call/principal.hpp"

namespace corvane::daemon {
namespace fs = std::filesystem;

namespace {

bool is_local() { return current_principal().id == LOCAL_PRINCIPAL_ID; }

struct Pinned {
  std::mutex mutex;
  std::optional<fs::path> root;
};

// Built on first use, so the mutex and the slot exist before any caller can reach them.
Pinned& pinned() {
  static Pinned value;
  return value;
}

}  // namespace

DataRootPin::DataRootPin() {
  // Asked before the lock is taken, so the mutex guards only the slot.
  fs::path root = data_dir();
  std::lock_guard lock(pinned().mutex);
  pinned().root = std::move(root);
}

DataRootPin::~DataRootPin() {
  std::lock_guard lock(pinned().mutex);
  // One shared slot, not a stack: ending any pin empties it, so two pins must not overlap.
  pinned().root.reset();
}

fs::path data_root() {
  {
    std::lock_guard lock(pinned().mutex);
    // Copied out while the lock is held, so a pin ending meanwhile cannot pull the path away.
    if (pinned().root) return *pinned().root;
  }
  return data_dir();
}

fs::path resolve_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  return (is_local() ? data_root() : user_dir()) / path;
}

fs::path resolve_authority_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  return (is_local() ? authority_root(data_root()) : authority_dir()) / path;
}

}  // namespace corvane::daemon
