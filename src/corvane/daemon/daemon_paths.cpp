// Relative daemon paths for the current principal. The data root is taken
// once, on first use, and kept: a start-up that changes what data_dir()
// would answer (an elevation that writes the separation marker) must not
// move the local principal's files halfway through the run.
#include "corvane/daemon/daemon_paths.hpp"

#include "corvane/paths.hpp"
#include "corvane/principal.hpp"

namespace corvane::daemon {
namespace fs = std::filesystem;

namespace {

bool is_local() { return current_principal().id == LOCAL_PRINCIPAL_ID; }

}  // namespace

const fs::path& data_root() {
  static const fs::path root = data_dir();
  return root;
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
