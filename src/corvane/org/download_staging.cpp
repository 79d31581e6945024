// Download staging: AES-256-GCM under an HKDF-SHA256 key of a one-time token,
// an in-memory registry keyed by the token's SHA-256, and the sweeps that
// delete expired and orphaned ciphertext.
//
// The lock guards the map only. Encryption, decryption and every file read,
// write and deletion run outside it; a sweep takes expired entries out under
// the lock and deletes their files after releasing it. A lookup id names one
// random token's file, so no other entry can reach a file being deleted.
//
// The downloads folders sit in the data directory, which may be on a disk or
// network share that stops answering: every file call here runs under the
// local file stall limit (file_io_thread.hpp), so an approved download or a
// link's claim ends instead of holding its thread on the share for good.
#include "corvane/org/download_staging.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <system_error>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/token_sealing.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Fixed per install: changing it would orphan every staged file's key.
constexpr std::string_view KEY_INFO = "corvane download-staging v1";
constexpr std::string_view DEFAULT_MIME_TYPE = "application/octet-stream";
constexpr std::string_view FOLDER_WHAT = "download staging folder";

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.download_staging"); }

// nonce || ciphertext || tag.
std::string seal(const SealKey& key, std::string_view plain) {
  const std::string nonce = random_bytes(DOWNLOAD_NONCE_BYTES);
  return nonce + seal_bytes(key, nonce, plain);
}

// The plain bytes, or nullopt when the blob is short, altered or under another key.
std::optional<std::string> open_sealed(const SealKey& key, std::string_view blob) {
  if (blob.size() < DOWNLOAD_NONCE_BYTES + SEAL_TAG_BYTES) return std::nullopt;
  return open_bytes(key, blob.substr(0, DOWNLOAD_NONCE_BYTES), blob.substr(DOWNLOAD_NONCE_BYTES));
}

// The last component of `name` on this platform; "file" when nothing usable
// is left, so no directory part or dot entry reaches the person's browser.
std::string stored_name(std::string_view name) {
  std::string last = fs::path(std::string(name)).filename().string();
  if (last.empty() || last == "." || last == "..") return "file";
  return last;
}

std::optional<std::string> read_whole_file(const fs::path& path, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string data(static_cast<std::size_t>(size), '\0');
  if (!in || !in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    error = "the file could not be read";
    return std::nullopt;
  }
  return data;
}

void remove_each(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      logger()->warn("download_staging: could not remove expired ciphertext {}: {}", path.string(),
                     ec.message());
    }
  }
}

void remove_expired(std::vector<fs::path> paths) {
  if (paths.empty()) return;
  const std::string folder = paths.front().parent_path().string();
  try {
    within_stall_limit(folder, [paths = std::move(paths)] { remove_each(paths); });
  } catch (const std::exception& e) {
    // Never claimable again; the next start removes what is left.
    logger()->warn("download_staging: could not remove expired ciphertext in {}: {}", folder, e.what());
  }
}

// Entries do not outlive their process, so whatever an earlier process left
// in a downloads directory can never be claimed.
void remove_orphans_now() {
  for (const auto& dir : all_downloads_dirs()) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code status_ec;
      if (it->symlink_status(status_ec).type() == fs::file_type::regular) {
        files.push_back(it->path());
      }
    }
    if (ec) {
      logger()->warn("download_staging: could not scan {} for startup cleanup: {}", dir.string(),
                     ec.message());
      continue;
    }
    for (const auto& file : files) {
      std::error_code remove_ec;
      const bool removed = fs::remove(file, remove_ec);
      if (remove_ec) {
        logger()->warn("download_staging: could not remove orphaned ciphertext {}: {}",
                       file.string(), remove_ec.message());
      } else if (removed) {
        logger()->info("download_staging: removed ciphertext orphaned by a previous process: {}",
                       file.string());
      }
    }
  }
}

// Runs when the store is made, at the first download staged or claimed: a
// data directory that stopped answering holds that call for the stall limit
// at most, and what is left is removed at the next start.
void remove_orphans() {
  try {
    within_stall_limit(data_dir_path().string(), [] { remove_orphans_now(); });
  } catch (const std::exception& e) {
    logger()->warn("download_staging: could not remove ciphertext orphaned by a previous process: {}", e.what());
  }
}

}  // namespace

DownloadStagingStore::DownloadStagingStore(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {
  remove_orphans();
}

double DownloadStagingStore::now() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

std::vector<fs::path> DownloadStagingStore::take_expired_locked(double now) {
  std::vector<fs::path> expired;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires_at < now) {
      expired.push_back(it->second.path);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::string DownloadStagingStore::stage(const Principal& principal, std::string_view data,
                                        std::string_view name, std::string_view mime_type,
                                        double ttl_seconds) {
  // A NaN lifetime would never compare as expired and keep the file forever.
  if (!std::isfinite(ttl_seconds) || ttl_seconds < 0) {
    throw InvalidValueError(
        "The download link lifetime must be a finite number of seconds, zero or more.");
  }
  std::string token = random_bytes(DOWNLOAD_TOKEN_BYTES);
  StagedDownload entry;
  entry.lookup_id = sha256_hex(token);
  std::string blob;
  {
    SealKey key;
    derive_seal_key(token, KEY_INFO, key);
    blob = seal(key, data);
  }
  entry.path = downloads_dir_path(principal) / entry.lookup_id;
  within_data_file_stall_limit(FOLDER_WHAT, entry.path.parent_path().string(),
                               [principal, name = entry.lookup_id, blob = std::move(blob)] {
                                 atomic_write_bytes(downloads_dir(principal) / name, blob);
                               });

  entry.principal_id = principal.id;
  entry.name = stored_name(name);
  entry.size_bytes = data.size();
  entry.mime_type = mime_type.empty() ? std::string(DEFAULT_MIME_TYPE) : std::string(mime_type);
  entry.created_at = now();
  entry.expires_at = entry.created_at + ttl_seconds;

  std::vector<fs::path> expired;
  {
    std::lock_guard lock(mutex_);
    expired = take_expired_locked(entry.created_at);
    entries_.emplace(entry.lookup_id, entry);
  }
  remove_expired(expired);

  // The name stays out of the info line: file names can carry personal data.
  logger()->info("download_staging: staged {} bytes for principal={}, expires in {:.0f}s",
                 entry.size_bytes, entry.principal_id, ttl_seconds);
  logger()->debug("download_staging: staged '{}' as {}", entry.name, entry.lookup_id);
  return token;
}

std::optional<ClaimedDownload> DownloadStagingStore::claim(std::string_view token,
                                                           std::string_view principal_id) {
  try {
    const std::string lookup_id = sha256_hex(token);
    std::optional<StagedDownload> entry;
    std::vector<fs::path> expired;
    {
      std::lock_guard lock(mutex_);
      expired = take_expired_locked(now());
      auto it = entries_.find(lookup_id);
      // A foreign principal's entry stays for its owner.
      if (it != entries_.end() && it->second.principal_id == principal_id) {
        entry = std::move(it->second);
        entries_.erase(it);
      }
    }
    remove_expired(expired);
    if (!entry) return std::nullopt;

    std::string error;
    std::optional<std::string> blob;
    try {
      auto read = within_stall_limit(entry->path.string(), [path = entry->path] {
        std::pair<std::optional<std::string>, std::string> read;
        read.first = read_whole_file(path, read.second);
        std::error_code ignored;
        fs::remove(path, ignored);
        return read;
      });
      blob = std::move(read.first);
      error = std::move(read.second);
    } catch (const FileStalledError& stalled) {
      error = "its disk gave nothing for " + std::string(stalled.what()) + " seconds";
    }
    if (!blob) {
      logger()->warn("download_staging: ciphertext missing for a live entry ({}): {}",
                     entry->lookup_id, error);
      return std::nullopt;
    }

    std::optional<std::string> plain;
    {
      SealKey key;
      derive_seal_key(token, KEY_INFO, key);
      plain = open_sealed(key, *blob);
    }
    if (!plain) {
      logger()->warn("download_staging: AES-GCM decrypt failed for {}", entry->lookup_id);
      return std::nullopt;
    }
    return ClaimedDownload{std::move(*plain), std::move(entry->name), std::move(entry->mime_type)};
  } catch (const std::exception& e) {
    // Only OpenSSL or allocation failures reach here; the message never
    // carries the token.
    logger()->warn("download_staging: claim failed: {}", e.what());
    return std::nullopt;
  }
}

std::size_t DownloadStagingStore::pending_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

DownloadStagingStore& get_download_staging_store() {
  // A function-local static is initialised exactly once, also under a race.
  static DownloadStagingStore store;
  return store;
}

std::string download_link(std::string_view base_url, std::string_view token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string text = base64url_encode(token);
  text.append((4 - text.size() % 4) % 4, '=');
  return std::string(base_url) + "/downloads/" + text;
}

std::optional<std::string> token_from_link_text(std::string_view text) {
  // One named result for every return, so it is built in place: moving a
  // string of known length out of an optional draws a bogus -Warray-bounds
  // from GCC 12's optimised builds.
  auto token = base64url_decode(text);
  if (token && token->size() != DOWNLOAD_TOKEN_BYTES) token.reset();
  return token;
}

}  // namespace corvane
