#include "corvane/connectors/download_pin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "corvane/call/principal.hpp"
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

constexpr std::string_view FOLDER_WHAT = "download staging folder";

}  // namespace

DownloadPin::DownloadPin(std::uint64_t keep_limit, std::optional<fs::path> directory)
    : directory_(directory ? *directory : downloads_dir_path()),
      fd_(std::make_shared<int>(-1)),
      keep_limit_(keep_limit),
      digest_(std::make_unique<Digest>()) {
  io_ = std::make_unique<FileIoThread>(local_file_stall_limit(), directory_.string());
  try {
    // The principal's folder is made on the file's thread too: making it
    // touches the data directory, which may be what stopped answering.
    on_file([fd = fd_, dir = std::move(directory), principal = current_principal()](int) {
      *fd = open_unnamed(dir ? *dir : downloads_dir(principal));
    });
  } catch (...) {
    close_last();
    throw;
  }
}

DownloadPin::~DownloadPin() { close_last(); }

void DownloadPin::close_last() {
  // After every call queued on the file's thread, even one given up on
  // that ends late: so an open that lands late is closed too.
  io_->post_final([fd = fd_] {
    if (*fd >= 0) ::close(*fd);
  });
}

void DownloadPin::on_file(std::function<void(int fd)> call) const {
  try {
    io_->run([fd = fd_, call = std::move(call)](const FileIoThread::Progress&) { call(*fd); });
  } catch (const FileStalledError& stalled) {
    throw_data_file_stalled(FOLDER_WHAT, directory_.string(), stalled);
  }
}

void DownloadPin::add(std::string_view piece) {
  const std::uint64_t before = size_;
  size_ += piece.size();
  digest_->stream.update(piece);
  if (size_ > keep_limit_) return;
  // Copied: a write given up on runs on without the caller's buffer.
  on_file([bytes = std::string(piece), before](int fd) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                 static_cast<off_t>(before + written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(errno, std::generic_category(), "could not write a staging file");
      written += static_cast<std::size_t>(n);
    }
  });
}

const std::string& DownloadPin::sha256() {
  if (!sha256_) sha256_ = digest_->stream.hex();
  return *sha256_;
}

void DownloadPin::for_each_kept(const std::function<void(std::string_view)>& sink, std::size_t piece) const {
  piece = std::max<std::size_t>(piece, 1);
  const std::uint64_t kept = std::min(size_, keep_limit_);
  // Owned by the read: one given up on may still fill it. Read in large
  // steps, each a trip to the file's thread, and handed on in `piece`s.
  constexpr std::size_t STEP = 1 << 20;
  auto buffer =
      std::make_shared<std::string>(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(piece, STEP), kept)), '\0');
  std::uint64_t offset = 0;
  while (offset < kept) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer->size(), kept - offset));
    auto got = std::make_shared<std::size_t>(0);
    on_file([buffer, got, want, offset](int fd) {
      for (;;) {
        const ssize_t n = ::pread(fd, buffer->data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "could not read a staging file");
        }
        *got = static_cast<std::size_t>(n);
        return;
      }
    });
    for (std::size_t from = 0; from < *got; from += piece) {
      sink(std::string_view(buffer->data() + from, std::min(piece, *got - from)));
    }
    offset += *got;
  }
}

std::string DownloadPin::read_kept() const {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(size_, keep_limit_)));
  for_each_kept([&bytes](std::string_view piece) { bytes += piece; });
  return bytes;
}

}  // namespace corvane::connectors
