// Where the daemon's relative paths point: the local principal's resolve
// against the data root fixed at start, every other principal's against its
// own directories.
#pragma once

#include <filesystem>

namespace corvane::daemon {

// The install's data root: the one pinned by the running daemon, else what
// data_dir() answers now.
std::filesystem::path data_root();

// While it lives, data_root() answers what data_dir() answered when it was
// made: the daemon makes one once its separation gates have run, so a
// start-up that changes what data_dir() would answer must not move the
// local principal's files halfway through the run. Nothing else keeps the
// answer, so code run after it (tests, one after another in one process)
// sees the data root of its own moment.
class DataRootPin {
 public:
  DataRootPin();
  ~DataRootPin();
  DataRootPin(const DataRootPin&) = delete;
  DataRootPin& operator=(const DataRootPin&) = delete;
};

// Absolute paths unchanged; relative ones under the data root for the local
// principal, else under the current principal's user_dir.
std::filesystem::path resolve_path(const std::filesystem::path& path);
// Absolute paths unchanged; relative ones under the authority root for the
// local principal, else under the current principal's authority_dir.
std::filesystem::path resolve_authority_path(const std::filesystem::path& path);

}  // namespace corvane::daemon
