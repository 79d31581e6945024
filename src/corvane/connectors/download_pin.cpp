#include "corvane/connectors/download_pin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "corvane/connectors/local_save.hpp"
#include "corvane/install/paths.hpp"

namespace corvane::connectors {
namespace fs = std::filesystem;

struct DownloadPin::Digest {
  Sha256Stream stream;
};

namespace {

// Unnamed where the file system allows it, so nothing is left behind even
// by a crash; otherwise a named file removed at once.
int open_unnamed(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = (directory / ".pin-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not create a staging file");
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

DownloadPin::DownloadPin(std::uint64_t keep_limit, std::optional<fs::path> directory)
    : keep_limit_(keep_limit), digest_(std::make_unique<Digest>()) {
  fd_ = open_unnamed(directory ? *directory : downloads_dir());
}

DownloadPin::~DownloadPin() {
  if (fd_ >= 0) ::close(fd_);
}

void DownloadPin::add(std::string_view piece) {
  const std::uint64_t before = size_;
  size_ += piece.size();
  digest_->stream.update(piece);
  if (size_ > keep_limit_) return;
  std::size_t written = 0;
  while (written < piece.size()) {
    const ssize_t n = ::pwrite(fd_, piece.data() + written, piece.size() - written,
                               static_cast<off_t>(before + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "could not write a staging file");
    written += static_cast<std::size_t>(n);
  }
}

const std::string& DownloadPin::sha256() {
  if (!sha256_) sha256_ = digest_->stream.hex();
  return *sha256_;
}

void DownloadPin::for_each_kept(const std::function<void(std::string_view)>& sink, std::size_t piece) const {
  const std::uint64_t kept = std::min(size_, keep_limit_);
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(piece, kept)), '\0');
  std::uint64_t offset = 0;
  while (offset < kept) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kept - offset));
    const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "could not read a staging file");
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::string DownloadPin::read_kept() const {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(size_, keep_limit_)));
  for_each_kept([&bytes](std::string_view piece) { bytes += piece; });
  return bytes;
}

}  // namespace corvane::connectors
