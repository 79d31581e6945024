// The local-file rules and their sentences.
#include "corvane/connectors/local_files.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/cancel_token.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/quoted_text.hpp"
#include "corvane/worker_pool.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DATA_DIRECTORY =
    " is inside Corvane's data directory, which holds its settings, credentials and audit log; ";

// Whether `path` is `root` or lies below it, after resolving symbolic links
// of the parts that exist.
bool is_within(const fs::path& path, const fs::path& root) {
  std::error_code error;
  const auto resolved = fs::weakly_canonical(path, error);
  if (error) return false;
  const auto resolved_root = fs::weakly_canonical(root, error);
  if (error) return false;
  const auto mismatch = std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  return mismatch.first == resolved_root.end();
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

// Every other failure to open or read a file, with the system's reason.
[[noreturn]] void throw_unreadable(const std::string& given, std::string_view field, const std::string& reason) {
  throw InvalidValueError(std::string(field) + ": could not read " + quote_text(given) + ": " + reason +
                          ". Choose a different file.");
}

}  // namespace

void refuse_local_files_on_server(bool org, std::string_view field, std::string_view instead) {
  if (!org) return;
  throw InvalidValueError(std::string(field) +
                          ": local files cannot be used on a server install -- Corvane runs on your "
                          "organization's server, which shares no files with you or your assistant. " +
                          std::string(instead));
}

void refuse_data_directory_destination(const fs::path& destination, const std::string& destination_dir,
                                       const fs::path& data_root, std::string_view what) {
  if (is_within(destination, data_root)) throw_destination_refusal(destination_dir, what);
}

LocalFile open_source_file(const fs::path& path, const std::string& given, const fs::path& data_root,
                           std::string_view field, std::string_view verb) {
  // A NUL would make the system open a shorter path than the card names.
  refuse_control_characters(given, field);
  try {
    return LocalFile(path, data_root);
  } catch (const ProtectedPathError&) {
    throw_source_refusal(given, field, verb);
  } catch (const SystemFileError&) {
    throw InvalidValueError(std::string(field) + ": " + quote_text(given) +
                            " is a system file (under /proc, /sys or /dev), whose content is the system's own "
                            "state, not a document; files there are never " +
                            std::string(verb) + ". Choose a different file.");
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    if (code == ENOENT || code == ENOTDIR || code == EINVAL || code == EISDIR) {
      throw InvalidValueError(std::string(field) + ": no such file: " + quote_text(given));
    }
    // Links are resolved before the walk: one met there loops or came since.
    if (code == ELOOP) {
      throw_unreadable(given, field,
                       "its path leads through a symbolic link that loops or was put there while it was opened");
    }
    throw_unreadable(given, field, error.code().message());
  }
}

LocalFileContent read_source_file(LocalFile& file, const std::string& given, std::string_view field,
                                  std::uint64_t bound) {
  // While the pool has a spare, another thread serves calls in this one's stead.
  const WorkerPool::WaitingScope waiting;
  try {
    return read_local_file(file, bound, call_cancelled);
  } catch (const LocalFileGrewError& error) {
    throw InvalidValueError(std::string(field) + ": " + quote_text(given) + " yielded more bytes than its size (" +
                            error.what() + " bytes) said, so it is no ordinary file. Choose a different file.");
  } catch (const std::system_error& error) {
    if (error.code().value() == ECANCELED) throw policy::GateCancelledError();
    throw_unreadable(given, field, error.code().message());
  }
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
