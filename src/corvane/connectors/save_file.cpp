// The one save path: names checked and made visible before the card, the
// folder walked link-free from "/", a new file renamed over the name.
#include "corvane/connectors/save_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "corvane/connectors/local_save.hpp"
#include "corvane/connectors/mount_view.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/files/file_handle.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/connectors/connector_frame.hpp"
#include "corvane/platform.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/shown_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;

namespace {

// Folders are only walked through; O_PATH needs no read permission.
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// U+FFFD: a mark the person sees where a control character was.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the control character starting at `text[at]`, 0 when none.
std::size_t control_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  // C1 controls, U+0080-U+009F, are 0xC2 0x80-0x9F in UTF-8.
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

std::string reason_of(int code) { return std::generic_category().message(code); }

// What the assistant can do about a refused save: another folder helps
// only when the folder was the trouble.
constexpr std::string_view OTHER_FOLDER = "choose a different destination_dir.";
constexpr std::string_view REVIEW_AGAIN = "call the tool again to review the content as it is now.";
constexpr std::string_view CALL_AGAIN = "call the tool again to save it.";

// Names the path as the card showed it, the reason and what to do; nothing else.
[[noreturn]] void refuse(const fs::path& path, const std::string& reason,
                         std::string_view advice = OTHER_FOLDER) {
  throw SaveRefusedError("Could not save to " + quote_text(shown_text(path.string())) + ": " + reason +
                         ". Nothing was saved; " + std::string(advice));
}

bool within(const fs::path& path, const fs::path& root) {
  const auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

// `folder` opened from "/" one component at a time without following
// links, missing folders made; a link on the way, or the protected folder,
// refuses the save. Returns the folder's descriptor.
int walk_to(const fs::path& folder, const fs::path& target, const ProtectedFolder& guarded) {
  if (guarded.real && within(folder, *guarded.real)) throw ProtectedFolderError(folder.string());
  fs::path reached = "/";
  FileHandle current(::open("/", FOLDER_FLAGS));
  if (current.get() < 0) refuse(target, reason_of(errno));
  // Before anything is made in it: the folder is no protected folder, by
  // inode or through a mount showing one (an overlay, a mirror).
  auto check = [&](const FileHandle& fd) {
    bool inside = false;
    try {
      inside = guarded.inodes.contains(fd.get()) || reaches_through_mount(fd.get(), reached, guarded, true);
    } catch (const std::system_error& error) {
      refuse(target, reason_of(error.code().value()));
    }
    if (inside) throw ProtectedFolderError(reached.string());
  };
  check(current);
  for (const auto& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") refuse(target, "the folder is not written out whole");
    reached /= name;
    int next = ::openat(current.get(), name.c_str(), FOLDER_FLAGS);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) refuse(reached, reason_of(errno));
      next = ::openat(current.get(), name.c_str(), FOLDER_FLAGS);
    }
    if (next < 0) {
      const int code = errno;
      struct stat info {};
      if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        refuse(target, quote_text(shown_text(reached.string())) + " is a symbolic link, and a save never follows one");
      }
      if (code == ENOTDIR) refuse(target, quote_text(shown_text(reached.string())) + " is not a folder");
      refuse(target, reason_of(code));
    }
    current.reset(next);
    check(current);
  }
  return current.release();
}

// Whether anything named `name` lies within `root` (links not followed).
bool appears_within(const fs::path& root, const std::string& name) {
  if (root.empty()) return false;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == name) return true;
  }
  return false;
}

// Renames `from` to `to` in `folder` only while nothing has that name,
// atomically; false with errno (EEXIST when the name is taken).
bool rename_without_replacing(int folder, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A file system without it: a hard link fails on a taken name just as well.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  ::unlinkat(folder, from.c_str(), 0);
  return true;
}

[[noreturn]] void refuse_cancelled(const fs::path& path) {
  refuse(path, "the call was cancelled or Corvane is stopping, so the save was stopped", CALL_AGAIN);
}

// `call` (system calls on the data directory, during a save to `path`)
// under the stall limit; a stall names the data directory.
template <class Call>
auto on_data_directory(const fs::path& path, const fs::path& root, Call call) {
  try {
    return within_data_file_stall_limit("data directory", root.string(), std::move(call));
  } catch (const CallCancelledError&) {
    refuse_cancelled(path);
  }
}

// `call` (system calls on the save's path, before its card) under the
// stall limit; a folder that gives nothing is said to the assistant.
template <class Call>
auto on_save_path(const fs::path& folder, Call call) {
  try {
    return within_stall_limit(folder.string(), std::move(call));
  } catch (const FileStalledError& stalled) {
    refuse_stalled_folder(folder, stalled);
  }
}

}  // namespace

std::shared_ptr<const ProtectedFolder> look_up_protected_folder(const fs::path& root) {
  if (root.empty()) return std::make_shared<const ProtectedFolder>(root);
  return within_data_file_stall_limit("data directory", root.string(), [root] {
    return std::make_shared<const ProtectedFolder>(root);
  });
}

void refuse_stalled_folder(const fs::path& folder, const FileStalledError& stalled) {
  throw InvalidValueError("destination_dir: " + quote_text(shown_text(folder.string())) + " gave nothing for " +
                          stalled.what() +
                          " seconds, so the drive or network share it is on may have stopped answering. Choose a "
                          "different destination_dir.");
}

bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (control_at(text, at) != 0) return true;
  }
  return false;
}

void refuse_control_characters(std::string_view value, std::string_view argument) {
  if (!has_control_character(value)) return;
  throw InvalidValueError(std::string(argument) +
                          ": contains a control character (such as NUL, a line break or an escape), which no file "
                          "name or path may hold. Pass it without that character.");
}

std::string visible_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    if (const std::size_t length = control_at(name, at); length != 0) {
      out += REPLACEMENT;
      at += length;
    } else {
      out += name[at++];
    }
  }
  return out;
}

fs::path resolve_save_folder(std::string_view destination_dir, const fs::path& home) {
  refuse_control_characters(destination_dir, "destination_dir");
  fs::path folder = expand_served_home(destination_dir, home);
  // Relative to the person's home, not to wherever the daemon was started.
  if (folder.is_relative()) folder = (home.empty() ? home_dir() : home) / folder;
  fs::path resolved = on_save_path(folder, [folder] {
    std::error_code error;
    fs::path found = fs::weakly_canonical(folder, error);
    return error ? folder : found;
  });
  resolved = resolved.lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

fs::path save_destination(std::string_view destination_dir, std::string_view service_name,
                          std::string_view fallback, const fs::path& home) {
  const auto slash = service_name.find_last_of('/');
  const std::string_view leaf = slash == std::string_view::npos ? service_name : service_name.substr(slash + 1);
  const bool usable = !leaf.empty() && leaf != "." && leaf != "..";
  return resolve_save_folder(destination_dir, home) / visible_file_name(usable ? leaf : fallback);
}

bool save_replaces_existing(const fs::path& path) {
  return on_save_path(path.parent_path(), [path] {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  });
}

struct NewLocalFile::State {
  fs::path path;
  std::string name;
  std::string temporary;
  FileHandle folder;
  FileHandle file;
  std::uint64_t limit = NO_LIMIT;
  std::uint64_t written = 0;
  Sha256Stream digest;
  std::function<bool()> stopped;
  bool committed = false;

  void check_stopped() const {
    if (stopped && stopped()) {
      refuse(path, "the call was cancelled or Corvane is stopping, so the save was stopped", CALL_AGAIN);
    }
  }
};

NewLocalFile::NewLocalFile(const fs::path& path, const fs::path& protected_root, std::uint64_t limit)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.path = path;
  state.limit = limit;
  state.name = path.filename().string();
  if (state.name.empty() || state.name == "." || state.name == ".." || !path.is_absolute()) {
    refuse(path, "that path names no file");
  }
  io_ = std::make_unique<FileIoThread>(local_file_stall_limit(), path.parent_path().string());
  // A constructor that throws runs no destructor: what a stalled walk
  // creates later is removed all the same.
  struct Cleanup {
    NewLocalFile* file;
    bool armed = true;
    ~Cleanup() {
      if (armed) file->remove_unsaved();
    }
  };
  Cleanup cleanup{this};
  // The data directory is looked up apart from the save's folder: either
  // may be what stopped answering, and the refusal names the one that did.
  std::shared_ptr<const ProtectedFolder> guarded;
  try {
    guarded = look_up_protected_folder(protected_root);
  } catch (const CallCancelledError&) {
    refuse_cancelled(path);
  }
  on_file_thread([guarded](State& state) {
    state.folder.reset(walk_to(state.path.parent_path(), state.path, *guarded));
    // Named apart from the file's own name, so a long name still leaves room.
    state.temporary = ".corvane-save-" + random_hex(8) + ".part";
    state.file.reset(::openat(state.folder.get(), state.temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (state.file.get() < 0) refuse(state.path, reason_of(errno));
  });
  // The new file seen in the protected folder: the folder is a view of it
  // that the mount table does not tell (a FUSE server naming no folder, a
  // share of it mounted back).
  if (!protected_root.empty() && on_data_directory(path, protected_root, [protected_root, name = state.temporary] {
        return appears_within(protected_root, name);
      })) {
    on_file_thread([](State& state) {
      // Closed first: a FUSE server keeps a file removed while open under another name.
      state.file.reset();
      ::unlinkat(state.folder.get(), state.temporary.c_str(), 0);
      state.temporary.clear();
    });
    throw ProtectedFolderError(path.parent_path().string());
  }
  cleanup.armed = false;
}

NewLocalFile::~NewLocalFile() { remove_unsaved(); }

void NewLocalFile::remove_unsaved() {
  if (!io_) return;
  const auto remove = [state = state_] {
    if (!state->committed && state->folder.get() >= 0 && !state->temporary.empty()) {
      state->file.reset();
      ::unlinkat(state->folder.get(), state->temporary.c_str(), 0);
    }
  };
  // On the file's thread: a removal on a hung mount may block too. Waited
  // for where the thread still answers, so nothing is left once the save
  // is gone; else it runs after whatever the thread still runs.
  try {
    io_->run([remove](const FileIoThread::Progress&) { remove(); });
  } catch (...) {
    io_->post_final(remove);
  }
}

void NewLocalFile::on_file_thread(std::function<void(State&)> job) {
  try {
    // Nothing more is started for a call that ended. A stop is said as
    // every other call cut by it is.
    throw_if_interrupted();
    io_->run([state = state_, job = std::move(job)](const FileIoThread::Progress&) { job(*state); });
  } catch (const FileStalledError& stalled) {
    refuse(state_->path,
           std::string("the folder gave nothing for ") + stalled.what() +
               " seconds, so the drive or network share it is on may have stopped answering",
           CALL_AGAIN);
  } catch (const CallCancelledError&) {
    refuse_cancelled(state_->path);
  }
}

void NewLocalFile::stop_when(std::function<bool()> stopped) { state_->stopped = std::move(stopped); }

void NewLocalFile::write(std::string_view bytes) {
  State& state = *state_;
  state.check_stopped();
  if (bytes.size() > state.limit - state.written) {
    refuse(state.path,
           "the content is larger than the " + with_thousands(static_cast<std::int64_t>(state.limit)) +
               " bytes its card showed",
           REVIEW_AGAIN);
  }
  state.digest.update(bytes);
  // Its own copy: after a stall the write runs on without the caller.
  on_file_thread([piece = std::string(bytes)](State& state) {
    std::string_view rest = piece;
    while (!rest.empty()) {
      const ssize_t n = ::write(state.file.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        refuse(state.path, reason_of(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
      state.written += static_cast<std::uint64_t>(n);
    }
  });
}

std::uint64_t NewLocalFile::commit(const std::optional<std::string>& expected_sha256, bool may_replace) {
  State& state = *state_;
  if (expected_sha256 && state.digest.hex() != *expected_sha256) {
    refuse(state.path, "the content changed after its card was shown", REVIEW_AGAIN);
  }
  on_file_thread([](State& state) {
    if (::fsync(state.file.get()) != 0) refuse(state.path, reason_of(errno));
  });
  // The last moment the save can still leave nothing behind.
  state.check_stopped();
  on_file_thread([may_replace](State& state) {
    // Closed now, so a failure to flush is seen.
    if (::close(state.file.release()) != 0 && errno != EINTR) refuse(state.path, reason_of(errno));
    if (!may_replace) {
      if (!rename_without_replacing(state.folder.get(), state.temporary, state.name)) {
        if (errno == EEXIST) {
          refuse(state.path,
                 "something took that name after the card said the save makes a new file, and it is left as it is",
                 "call the tool again to review the save there, or choose a different destination_dir.");
        }
        refuse(state.path, reason_of(errno));
      }
      state.committed = true;
      return;
    }
    struct stat existing {};
    if (::fstatat(state.folder.get(), state.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(existing.st_mode)) refuse(state.path, "a symbolic link has that name, and a save never follows one");
      if (!S_ISREG(existing.st_mode)) refuse(state.path, "something other than a regular file has that name");
    }
    if (::renameat(state.folder.get(), state.temporary.c_str(), state.folder.get(), state.name.c_str()) != 0) {
      refuse(state.path, reason_of(errno));
    }
    state.committed = true;
  });
  return state.written;
}

std::uint64_t write_local_file(const fs::path& path, std::string_view bytes, const fs::path& protected_root) {
  NewLocalFile file(path, protected_root, bytes.size());
  file.write(bytes);
  return file.commit();
}

}  // namespace corvane::connectors
