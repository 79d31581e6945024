// Local files named by a tool: home expansion, the checked no-follow walk,
// the link-refusing write and the one-pass read.
#include "corvane/connectors/local_save.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/platform.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;

fs::path expand_served_home(std::string_view path, const fs::path& home) {
  if (path != "~" && !path.starts_with("~/")) return fs::path(path);
  fs::path out = home.empty() ? home_dir() : home;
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

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now, so a failure to flush is reported rather than lost.
  void close_checked() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) fail_with_errno();
  }

 private:
  int fd_;
};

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
// following links; `create` makes the missing ones.
Descriptor walk_folder(const fs::path& real, bool create) {
  Descriptor current(::open("/", WALK_FLAGS));
  if (current.get() < 0) fail_with_errno();
  for (const auto& part : real.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    int next = ::openat(current.get(), name.c_str(), WALK_FLAGS);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) fail_with_errno();
      next = ::openat(current.get(), name.c_str(), WALK_FLAGS);
    }
    if (next < 0) fail_with_errno();
    current = Descriptor(next);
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
Descriptor open_regular(const Descriptor& folder, const std::string& leaf, int flags, mode_t mode = 0) {
  Descriptor file(::openat(folder.get(), leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (file.get() < 0) fail_with_errno();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail_with_errno();
  if (!S_ISREG(info.st_mode)) fail_with(EINVAL);
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) fail_with_errno();
  return file;
}

}  // namespace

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

LocalFile::LocalFile(const fs::path& path, const fs::path& protected_root) {
  leaf_of(path);
  // The file named may be a link to the file meant: resolved with the rest.
  const fs::path real = resolved(path);
  check_protected(real, protected_root);
  const Descriptor folder = walk_folder(real.parent_path(), false);
  Descriptor file = open_regular(folder, leaf_of(real), O_RDONLY);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail_with_errno();
  size_ = static_cast<std::uint64_t>(info.st_size);
  fd_ = file.release();
}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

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

LocalFileContent read_local_file(LocalFile& file, std::uint64_t keep_limit) {
  constexpr std::size_t CHUNK = 1 << 20;
  LocalFileContent out;
  Sha256Stream digest;
  std::string kept;
  bool keeping = true;
  for (;;) {
    const std::string chunk = file.read(CHUNK);
    if (chunk.empty()) break;
    digest.update(chunk);
    out.size += chunk.size();
    if (keeping && out.size <= keep_limit) {
      kept += chunk;
    } else if (keeping) {
      keeping = false;
      std::string().swap(kept);
    }
  }
  out.sha256 = digest.hex();
  if (keeping) out.bytes = std::move(kept);
  return out;
}

}  // namespace corvane::connectors
