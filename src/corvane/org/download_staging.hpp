// Files handed out as one-time download links: each is encrypted on disk under
// a key derived from a random token that exists only in the link, registered
// in memory, and deleted on its first claim, at expiry or at the next start.
//
// The store never writes, logs or keeps the token or the key, and never uses
// the caller's file name on disk. A claim answers none alike for an unknown,
// expired, foreign, already-claimed or undecryptable token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {

inline constexpr double DEFAULT_TTL_SECONDS = 300.0;
inline constexpr std::size_t DOWNLOAD_TOKEN_BYTES = 32;
inline constexpr std::size_t DOWNLOAD_NONCE_BYTES = 12;
inline constexpr std::size_t DOWNLOAD_KEY_BYTES = 32;

// One registry entry; it carries no key material.
struct StagedDownload {
  std::string lookup_id;  // SHA-256 hex of the token; also the file's name
  std::string principal_id;
  std::filesystem::path path;
  std::string name;  // the cleaned name, never used on disk
  std::uint64_t size_bytes = 0;  // plain length
  std::string mime_type;
  double created_at = 0.0;  // seconds since the epoch
  double expires_at = 0.0;
};

// What a successful claim hands back.
struct ClaimedDownload {
  std::string data;
  std::string name;
  std::string mime_type;
};

class DownloadStagingStore {
 public:
  // Deletes every file left in any downloads directory by an earlier process.
  // `clock` defaults to the system clock.
  explicit DownloadStagingStore(std::shared_ptr<const Clock> clock = nullptr);
  DownloadStagingStore(const DownloadStagingStore&) = delete;
  DownloadStagingStore& operator=(const DownloadStagingStore&) = delete;

  // Encrypts `data` into the principal's downloads directory and returns the
  // 32-byte token that alone can claim it. Throws InvalidValueError for a
  // lifetime that is negative or not finite; a write failure propagates and
  // nothing is registered, and a folder that gives nothing for the local file
  // stall limit throws DataFileStalledError naming it.
  std::string stage(const Principal& principal, std::string_view data, std::string_view name,
                    std::string_view mime_type, double ttl_seconds = DEFAULT_TTL_SECONDS);

  // The file for `token` when it is live and staged for `principal_id`, else
  // nullopt. Never throws for a bad token; a found entry is consumed (entry
  // and file gone) even when its file cannot be read or decrypted, or gives
  // nothing for the stall limit.
  std::optional<ClaimedDownload> claim(std::string_view token, std::string_view principal_id);

  // Entries in the registry: staged, unclaimed, not expired at the last sweep.
  std::size_t pending_count() const;

 private:
  double now() const;
  // Removes expired entries from the map and returns their files for deletion
  // once the lock is released.
  std::vector<std::filesystem::path> take_expired_locked(double now);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, StagedDownload, std::less<>> entries_;
};

// The process-wide store over the system clock, created on first use.
DownloadStagingStore& get_download_staging_store();

// `base_url` (trailing "/" dropped) + "/downloads/" + the token in padded
// URL-safe base64 (44 characters).
std::string download_link(std::string_view base_url, std::string_view token);

// The token from a link's last path segment, padded or bare URL-safe base64;
// nullopt unless it decodes to exactly 32 bytes.
std::optional<std::string> token_from_link_text(std::string_view text);

}  // namespace corvane
