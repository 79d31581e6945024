// The local-file rules and their sentences.
#include "corvane/connectors/local_files.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/connectors/mount_view.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/errors.hpp"
#include "corvane/secrets/live_secrets.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DATA_DIRECTORY =
    " is inside Corvane's data directory, which holds its settings, credentials and audit log; ";

// Whether `path` is `root` (links already resolved) or lies below it, after
// resolving symbolic links of the parts of `path` that exist.
bool is_within(const fs::path& path, const std::optional<fs::path>& root) {
  if (!root) return false;
  std::error_code error;
  const auto resolved = fs::weakly_canonical(path, error);
  if (error) return false;
  const auto mismatch = std::mismatch(root->begin(), root->end(), resolved.begin(), resolved.end());
  return mismatch.first == root->end();
}

// The call was cancelled, or the daemon stops (its approvals closed).
bool call_cancelled() {
  const auto token = current_cancel_token();
  if (token && token->cancelled()) return true;
  const auto registry = get_approval_ui()->deferred_registry();
  return registry && registry->closed();
}

[[noreturn]] void throw_destination_refusal(const std::string& destination_dir, std::string_view what) {
  throw InvalidValueError("destination_dir " + quote_text(destination_dir) + std::string(DATA_DIRECTORY) +
                          std::string(what) + " are never saved there. Choose a different destination_dir.");
}

[[noreturn]] void throw_source_refusal(const std::string& given, std::string_view field, std::string_view verb) {
  throw InvalidValueError(std::string(field) + ": " + quote_text(given) + std::string(DATA_DIRECTORY) +
                          "files there are never " + std::string(verb) + ". Choose a different file.");
}

// A file past the bound read to its end in pieces that are not kept: the
// digest of the whole and of each `chunk_bytes`, every byte seen by
// `secrets`. A file that shrank is read as it is now; one that yields more
// than its size said throws LocalFileGrewError. `interrupted` is asked
// between pieces, as read_local_file does.
LocalFileContent read_through(LocalFile& file, std::uint64_t chunk_bytes, SecretScan& secrets,
                              const std::function<bool()>& interrupted) {
  constexpr std::uint64_t PIECE = 1 << 20;
  LocalFileContent out;
  out.size = file.size();
  out.identity = file.identity();
  Sha256Stream whole;
  std::uint64_t read = 0;
  bool ended = false;
  while (read < out.size && !ended) {
    Sha256Stream chunk;
    std::uint64_t in_chunk = 0;
    const std::uint64_t wanted = std::min(chunk_bytes, out.size - read);
    while (in_chunk < wanted) {
      if (interrupted()) throw std::system_error(ECANCELED, std::generic_category());
      const std::string piece = file.read(static_cast<std::size_t>(std::min(PIECE, wanted - in_chunk)));
      if (piece.empty()) {
        ended = true;
        break;
      }
      secrets.feed(piece);
      whole.update(piece);
      chunk.update(piece);
      in_chunk += piece.size();
    }
    if (in_chunk > 0) out.chunk_sha256.push_back(chunk.hex());
    read += in_chunk;
  }
  if (!ended && !file.read(1).empty()) throw LocalFileGrewError(std::to_string(out.size));
  out.size = read;
  out.sha256 = whole.hex();
  return out;
}

[[noreturn]] void throw_secret_refusal(const std::string& kind, const std::string* given, std::string_view field,
                                      std::string_view verb) {
  const std::string held = " holds one of Corvane's own secrets (" + kind + "); ";
  if (given == nullptr) {
    throw InvalidValueError(std::string(field) + ": the content" + held + "content carrying them is never " +
                            std::string(verb) + ". Send other content.");
  }
  throw InvalidValueError(std::string(field) + ": " + quote_text(*given) + held + "files carrying them are never " +
                          std::string(verb) + ". Choose a different file.");
}

// Every other failure to open or read a file, with the system's reason.
[[noreturn]] void throw_unreadable(const std::string& given, std::string_view field, const std::string& reason) {
  throw InvalidValueError(std::string(field) + ": could not read " + quote_text(given) + ": " + reason +
                          ". Choose a different file.");
}

// "<field>: could not read <given>: it gave nothing for <n> seconds, ...".
[[noreturn]] void throw_stalled(const std::string& given, std::string_view field, const FileStalledError& stalled) {
  throw_unreadable(given, field,
                   std::string("it gave nothing for ") + stalled.what() +
                       " seconds, so the drive or network share it is on may have stopped answering");
}

}  // namespace

SourceFile::SourceFile(std::shared_ptr<LocalFile> file, std::unique_ptr<FileIoThread> io, std::string given,
                       std::string field)
    : file_(std::move(file)), io_(std::move(io)), given_(std::move(given)), field_(std::move(field)) {}

SourceFile::SourceFile(SourceFile&&) noexcept = default;

SourceFile::~SourceFile() {
  // Closed on the file's thread: a close on a hung mount may block too.
  if (io_ && file_) io_->post_final([file = std::move(file_)]() mutable { file.reset(); });
}

void SourceFile::run(std::function<void(LocalFile&, const FileIoThread::Progress&)> job) {
  try {
    io_->run([file = file_, job = std::move(job)](const FileIoThread::Progress& progress) { job(*file, progress); });
  } catch (const FileStalledError& stalled) {
    throw_stalled(given_, field_, stalled);
  }
}

std::string SourceFile::read(std::size_t count) {
  // Filled on the file's thread, piece by piece, each piece progress; the
  // caller takes it only once the job returned.
  auto out = std::make_shared<std::string>();
  run([out, count](LocalFile& file, const FileIoThread::Progress& progress) {
    constexpr std::size_t PIECE = 1 << 20;
    while (out->size() < count) {
      const std::string piece = file.read(std::min(PIECE, count - out->size()));
      if (piece.empty() || !progress()) return;
      *out += piece;
    }
  });
  return std::move(*out);
}

void refuse_local_files_on_server(bool org, std::string_view field, std::string_view instead) {
  if (!org) return;
  throw InvalidValueError(std::string(field) +
                          ": local files cannot be used on a server install -- Corvane runs on your "
                          "organization's server, which shares no files with you or your assistant. " +
                          std::string(instead));
}

void refuse_data_directory_destination(const fs::path& destination, const std::string& destination_dir,
                                       const fs::path& data_root, std::string_view what) {
  // A bind, an overlay or a mirror of the data directory names none of it.
  // Walked under the stall limit: either folder may be on a mount that
  // stopped answering.
  // The data directory first, on its own: when it is what stopped
  // answering, the refusal names it rather than the destination.
  const auto guarded = look_up_protected_folder(data_root);
  bool inside = false;
  try {
    inside = within_stall_limit(destination.parent_path().string(), [destination, guarded] {
      return is_within(destination, guarded->real) || save_folder_in_protected(destination.parent_path(), *guarded);
    });
  } catch (const FileStalledError& stalled) {
    refuse_stalled_folder(destination.parent_path(), stalled);
  }
  if (inside) throw_destination_refusal(destination_dir, what);
}

SourceFile open_source_file(const fs::path& path, const std::string& given, const fs::path& data_root,
                            std::string_view field, std::string_view verb) {
  // A NUL would make the system open a shorter path than the card names.
  refuse_control_characters(given, field);
  auto opened = std::make_shared<std::shared_ptr<LocalFile>>();
  std::unique_ptr<FileIoThread> io;
  try {
    io = std::make_unique<FileIoThread>(local_file_stall_limit(), path.string());
    // Its path walked, its mounts judged and the file opened, all on its
    // thread; so is the look at what a path that opens no file names.
    io->run([opened, path, data_root, given, field = std::string(field)](const FileIoThread::Progress&) {
      try {
        *opened = std::make_shared<LocalFile>(path, data_root);
      } catch (const std::system_error& error) {
        const int code = error.code().value();
        if (code == ENOENT || code == ENOTDIR || code == EINVAL || code == EISDIR) {
          throw InvalidValueError(no_such_file_text(field, given, path));
        }
        throw;
      }
    });
  } catch (const ProtectedPathError&) {
    throw_source_refusal(given, field, verb);
  } catch (const SystemFileError&) {
    throw InvalidValueError(std::string(field) + ": " + quote_text(given) +
                            " is a system file (under /proc, /sys or /dev), whose content is the system's own "
                            "state, not a document; files there are never " +
                            std::string(verb) + ". Choose a different file.");
  } catch (const FileStalledError& stalled) {
    throw_stalled(given, field, stalled);
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    // Links are resolved before the walk: one met there loops or came since.
    if (code == ELOOP) {
      throw_unreadable(given, field,
                       "its path leads through a symbolic link that loops or was put there while it was opened");
    }
    throw_unreadable(given, field, error.code().message());
  }
  return SourceFile(std::move(*opened), std::move(io), given, std::string(field));
}

LocalFileContent read_source_file(SourceFile& file, const std::string& given, std::string_view field,
                                  std::string_view verb, std::uint64_t bound, std::uint64_t chunk_bytes) {
  // Filled on the file's thread, which may outlive this frame after a stall.
  struct Read {
    LocalFileContent content;
    SecretScan secrets;
  };
  auto read = std::make_shared<Read>();
  try {
    file.run([read, bound, chunk_bytes](LocalFile& local, const FileIoThread::Progress& progress) {
      // Each piece read is progress; a caller that gave up ends the read.
      const auto interrupted = [&progress] { return !progress(); };
      if (local.size() <= bound || chunk_bytes == 0) {
        read->content = read_local_file(local, bound, interrupted);
        if (read->content.bytes) read->secrets.feed(*read->content.bytes);
      } else {
        read->content = read_through(local, chunk_bytes, read->secrets, interrupted);
      }
    });
  } catch (const LocalFileGrewError& error) {
    throw InvalidValueError(std::string(field) + ": " + quote_text(given) + " yielded more bytes than its size (" +
                            error.what() + " bytes) said, so it is no ordinary file. Choose a different file.");
  } catch (const std::system_error& error) {
    throw_unreadable(given, field, error.code().message());
  }
  if (read->secrets.found()) throw_secret_refusal(*read->secrets.found(), &given, field, verb);
  return std::move(read->content);
}

void refuse_live_secrets(std::string_view text, const std::string* given, std::string_view field,
                         std::string_view verb) {
  if (const auto found = find_live_secret(text)) throw_secret_refusal(*found, given, field, verb);
}

std::uint64_t save_approved_download(const fs::path& destination, const std::string& destination_dir,
                                     const fs::path& data_root, std::string_view what, std::uint64_t limit,
                                     const std::optional<std::string>& expected_sha256, bool may_replace,
                                     const std::function<void(NewLocalFile&)>& fill) {
  try {
    NewLocalFile file(destination, data_root, limit);
    file.stop_when(call_cancelled);
    fill(file);
    return file.commit(expected_sha256, may_replace);
  } catch (const ProtectedFolderError&) {
    throw_destination_refusal(destination_dir, what);
  }
}

std::uint64_t save_approved_download(const fs::path& destination, std::string_view bytes,
                                     const std::string& destination_dir, const fs::path& data_root,
                                     std::string_view what, bool may_replace) {
  return save_approved_download(destination, destination_dir, data_root, what, bytes.size(), std::nullopt,
                                may_replace, [&](NewLocalFile& file) { file.write(bytes); });
}

}  // namespace corvane::connectors
