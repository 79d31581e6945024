// Local files named by a tool: home expansion, the checked no-follow walk,
// the link-refusing write and the one-pass read.
#include "corvane/connectors/local_save.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/connectors/mount_view.hpp"
#include "corvane/platform.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/files/file_handle.hpp"
#include "corvane/files/regular_file.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;

fs::path expand_served_home(std::string_view path, const fs::path& home) {
  if (path.empty()) return {};
  const fs::path served = home.empty() ? home_dir() : home;
  // Relative to the person's home, not to wherever the daemon was started.
  if (path != "~" && !path.starts_with("~/")) return fs::path(path).is_relative() ? served / path : fs::path(path);
  fs::path out = served;
  // Joining an absolute rest would replace the home instead of going below it.
  std::string_view rest = path.substr(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.empty()) out /= rest;
  return out;
}

namespace {

// Without read permission a folder can still be walked through.
#ifdef O_PATH
constexpr int WALK_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int WALK_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

[[noreturn]] void fail_with(int code) { throw std::system_error(code, std::generic_category()); }
[[noreturn]] void fail_with_errno() { fail_with(errno); }

// Whether `path` is `root` or lies below it; both already resolved.
bool is_within(const fs::path& path, const fs::path& root) {
  const auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) throw std::system_error(error);
  return out;
}

void check_protected(const fs::path& real, const fs::path& protected_root) {
  if (protected_root.empty()) return;
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::absolute(protected_root, error), error);
  if (!error && is_within(real, root)) throw ProtectedPathError(real.string());
}

// A resolved folder opened from the root one component at a time without
// following links; none of them may be one of `guarded`.
FileHandle walk_folder(const fs::path& real, const ProtectedInodes& guarded) {
  FileHandle current(::open("/", WALK_FLAGS));
  if (current.get() < 0) fail_with_errno();
  fs::path reached = "/";
  for (const auto& part : real.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    reached /= name;
    const int next = ::openat(current.get(), name.c_str(), WALK_FLAGS);
    if (next < 0) {
      const int code = errno;
      struct stat info {};
      // A link swapped in since the path was resolved.
      if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        fail_with(ELOOP);
      }
      fail_with(code);
    }
    current = FileHandle(next);
    if (guarded.contains(current.get())) throw ProtectedPathError(reached.string());
  }
  return current;
}

std::string leaf_of(const fs::path& path) {
  const std::string leaf = path.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") fail_with(EISDIR);
  return leaf;
}

// Opens the leaf in `folder` without following a link at it and refuses
// anything but a regular file; non-blocking, so a FIFO cannot hold the call.
FileHandle open_regular(const FileHandle& folder, const std::string& leaf, int flags, mode_t mode = 0) {
  FileHandle file(::openat(folder.get(), leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (file.get() < 0) fail_with_errno();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail_with_errno();
  if (!S_ISREG(info.st_mode)) fail_with(EINVAL);
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) fail_with_errno();
  return file;
}

}  // namespace

ProtectedInodes::ProtectedInodes(const fs::path& root) {
  struct stat info {};
  if (root.empty() || ::stat(root.c_str(), &info) != 0) return;
  inodes_.emplace(info.st_dev, info.st_ino);
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // A link's own inode is not the file it names.
    if (::lstat(it->path().c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) inodes_.emplace(info.st_dev, info.st_ino);
  }
}

ProtectedFolder::ProtectedFolder(const fs::path& root) : inodes(root) {
  if (root.empty()) return;
  std::error_code error;
  fs::path resolved_root = fs::weakly_canonical(fs::absolute(root, error), error);
  if (!error) real = std::move(resolved_root);
}

bool ProtectedInodes::contains(int fd) const {
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail_with_errno();
  return inodes_.contains({info.st_dev, info.st_ino});
}

struct Sha256Stream::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

std::string Sha256Stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += DIGITS[digest[i] >> 4];
    out += DIGITS[digest[i] & 0x0F];
  }
  return out;
}

namespace {

// Whether the path lies under /proc, /sys or /dev.
bool is_system_path(const fs::path& path) {
  const fs::path relative = path.relative_path();
  if (!path.has_root_directory() || relative.empty()) return false;
  const std::string top = relative.begin()->string();
  return top == "proc" || top == "sys" || top == "dev";
}

// Whether the open file lies on a file system the kernel makes up as it is
// read; /dev's own (a tmpfs) is caught by its path.
bool on_system_file_system(int fd) {
#ifdef __linux__
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) fail_with_errno();
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

std::string no_such_file_text(std::string_view field, std::string_view given, const fs::path& path) {
  if (const auto kind = non_regular_kind(path)) {
    return std::string(field) + ": " + quote_text(given) + " is " + *kind +
           ", not a regular file. Choose a regular file.";
  }
  return std::string(field) + ": no such file: " + quote_text(given);
}

LocalFile::LocalFile(const fs::path& path, const fs::path& protected_root) {
  leaf_of(path);
  std::error_code error;
  const fs::path given = fs::absolute(path, error).lexically_normal();
  if (!error && is_system_path(given)) throw SystemFileError(given.string());
  // Links are resolved once, here: the caller shows the path they lead to,
  // and the walk below refuses any link that appears on it since.
  fs::path real = resolved(path);
  if (is_system_path(real)) throw SystemFileError(real.string());
  check_protected(real, protected_root);
  const ProtectedInodes guarded(protected_root);
  const FileHandle folder = walk_folder(real.parent_path(), guarded);
  FileHandle file = open_regular(folder, leaf_of(real), O_RDONLY);
  if (on_system_file_system(file.get())) throw SystemFileError(real.string());
  if (guarded.contains(file.get())) throw ProtectedPathError(real.string());
  // An overlay or a mirror of the folder shows inodes of its own.
  if (reaches_through_mount(file.get(), real, protected_root, guarded, false)) {
    throw ProtectedPathError(real.string());
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail_with_errno();
  size_ = static_cast<std::uint64_t>(info.st_size);
  path_ = std::move(real);
  fd_ = file.release();
}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LocalFile::read(std::size_t count) {
  // Grown as bytes arrive: `count` may be a cap far above the file's size.
  constexpr std::size_t PIECE = 1 << 20;
  std::string out;
  while (out.size() < count) {
    const std::size_t got = out.size();
    out.resize(got + std::min(PIECE, count - got));
    const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
    if (n < 0) {
      out.resize(got);
      if (errno == EINTR) continue;
      fail_with_errno();
    }
    out.resize(got + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

std::string LocalFile::identity() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) fail_with_errno();
#ifdef __APPLE__
  const struct timespec& modified = info.st_mtimespec;
  const struct timespec& changed = info.st_ctimespec;
#else
  const struct timespec& modified = info.st_mtim;
  const struct timespec& changed = info.st_ctim;
#endif
  const auto time = [](const struct timespec& at) {
    return std::to_string(at.tv_sec) + "." + std::to_string(at.tv_nsec);
  };
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         time(modified) + ":" + time(changed);
}

LocalFileContent read_local_file(LocalFile& file, std::uint64_t bound, const std::function<bool()>& interrupted) {
  constexpr std::size_t PIECE = 1 << 20;
  LocalFileContent out;
  out.size = file.size();
  out.identity = file.identity();
  if (out.size > bound) return out;
  std::string bytes;
  // One byte past the size shows a file that yields more than it said.
  const std::uint64_t most = out.size + 1;
  // Kept while the card waits: grown piece by piece it would hold up to
  // twice its size.
  bytes.reserve(static_cast<std::size_t>(most));
  while (bytes.size() < most) {
    if (interrupted && interrupted()) fail_with(ECANCELED);
    const std::string piece = file.read(static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, most - bytes.size())));
    if (piece.empty()) break;
    bytes += piece;
  }
  if (bytes.size() > out.size) throw LocalFileGrewError(std::to_string(out.size));
  // A file that shrank since it was opened is read as it is now.
  out.size = bytes.size();
  Sha256Stream digest;
  digest.update(bytes);
  out.sha256 = digest.hex();
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace corvane::connectors
