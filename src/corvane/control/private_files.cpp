// Private files for programs Corvane starts, and their removal after use.
// Removal waits on one lazily started thread, so that a browser launched
// through a launcher that returns at once still finds its page.
#include "corvane/control/private_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::web {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> private_files_log() { return get_logger("corvane.private_files"); }

// A folder that is this account's own and no one else's to read or change.
bool own_private_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void remove_quietly(const fs::path& folder) {
  std::error_code ignored;
  if (!folder.empty()) fs::remove_all(folder, ignored);
}

std::string page_attribute(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Files waiting for their removal time; the thread ends with the process.
class Remover {
 public:
  ~Remover() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    pending_.clear();
  }

  // Takes every file still waiting, in the order of their removal times.
  std::vector<std::pair<std::chrono::steady_clock::time_point, PrivateFile>> take_all() {
    std::vector<std::pair<std::chrono::steady_clock::time_point, PrivateFile>> taken;
    std::lock_guard lock(mutex_);
    while (!pending_.empty()) {
      auto node = pending_.extract(pending_.begin());
      taken.emplace_back(node.key(), std::move(node.mapped()));
    }
    return taken;
  }

  void add(PrivateFile file, std::chrono::steady_clock::time_point when) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // the file goes here, with its object
      // Started first: when it cannot be, the file goes with its object.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      pending_.emplace(when, std::move(file));
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (pending_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = pending_.begin()->first;
      if (std::chrono::steady_clock::now() < first) {
        changed_.wait_until(lock, first);
        continue;
      }
      // Removed outside the lock: a slow disk must not hold up add().
      auto node = pending_.extract(pending_.begin());
      lock.unlock();
      node = {};
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, PrivateFile> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

Remover& remover() {
  static Remover instance;
  return instance;
}

}  // namespace

fs::path private_files_base() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (own_private_folder(runtime)) return runtime;
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

PrivateFile::PrivateFile(std::string_view name, std::string_view contents) {
  std::string pattern = (private_files_base() / "corvane-XXXXXX").string();
  // mkdtemp makes the folder 0700 and fails rather than reuse a name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw RuntimeError("Could not make a private folder in " + private_files_base().string() + ": " +
                       std::strerror(errno) + ".");
  }
  folder_ = pattern;
  path_ = folder_ / std::string(name);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    remove_quietly(folder_);
    throw RuntimeError("Could not write a private file in " + folder_.parent_path().string() + ": " +
                       std::strerror(error) + ".");
  }
}

PrivateFile::~PrivateFile() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
  remove_quietly(folder_);
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      watch_fd_(std::exchange(other.watch_fd_, -1)),
      read_(other.read_) {
  other.folder_.clear();
  other.path_.clear();
}

void PrivateFile::watch_reads() {
#ifdef __linux__
  if (watch_fd_ >= 0 || path_.empty()) return;
  watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd_ >= 0 && ::inotify_add_watch(watch_fd_, path_.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE) < 0) {
    ::close(watch_fd_);
    watch_fd_ = -1;
  }
#endif
}

namespace {
// Whether any read was noticed since the last call, without waiting.
bool drain_reads(int fd) {
#ifdef __linux__
  bool any = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
  }
#else
  (void)fd;
  return false;
#endif
}
}  // namespace

void PrivateFile::handed_over(bool count_earlier) {
  if (watch_fd_ < 0) return;
  const bool earlier = drain_reads(watch_fd_);
  read_ = count_earlier && earlier;
}

bool PrivateFile::wait_for_read(std::chrono::steady_clock::time_point deadline) {
  if (read_) return true;
  if (watch_fd_ < 0) {
    std::this_thread::sleep_until(deadline);  // nothing tells a read: the full time
    return false;
  }
  for (;;) {
    if (drain_reads(watch_fd_)) return read_ = true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{watch_fd_, POLLIN, 0};
    ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
  }
}

void remove_later(PrivateFile file, std::chrono::milliseconds delay) {
  try {
    remover().add(std::move(file), std::chrono::steady_clock::now() + delay);
  } catch (const std::system_error& e) {
    // No thread for it: the file goes now, and the browser may miss it.
    private_files_log()->warn("Could not keep a private file for later removal: {}", e.what());
  }
}

void remove_pending_private_files() {
  for (auto& [when, file] : remover().take_all()) {
    file.wait_for_read(when);
    // The file and its folder go with the object here.
  }
}

std::string redirect_page(std::string_view url) {
  const std::string target = page_attribute(url);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">\n"
         "<title>Corvane</title></head>\n"
         "<body><p><a href=\"" + target + "\" rel=\"noreferrer\">Continue to Corvane</a></p></body></html>\n";
}

}  // namespace corvane::web
