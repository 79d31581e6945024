// Refresh tokens of the org authorization server that outlive a restart.
// Each record is sealed with AES-256-GCM under a key derived (HKDF-SHA256)
// from the very refresh token it belongs to and filed under the token's
// SHA-256, so the file holds no key: a copy of it opens only with a token
// that was valid already. Only the principal id, the chain's expiry and an
// opaque chain id (a digest the authorization server derives) stay in the
// clear, so one person's chains, or one copied chain, can be removed and
// lapsed ones pruned without any token. Entries written before chains were
// named carry no chain id and still load.
//
// Thread-safe: one lock guards the map and every rewrite of the file. Lookups
// never throw; a file that cannot be read whole is kept aside (kept_files)
// and the records read from it hold (whoever held another signs in again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"

namespace corvane {

inline constexpr std::string_view REFRESH_STORE_FILE_NAME = "oauth_refresh.json";
inline constexpr std::size_t MAX_SEALED_REFRESH_RECORDS = 5000;

// The sealed half of one refresh token.
struct SealedRefreshRecord {
  std::string client_id;
  std::vector<std::string> scopes;
  std::string subject;  // the principal id
  std::string email;
  std::string display_name;
  bool is_admin = false;
  double issued_at = 0;  // Unix seconds: the start of the token's chain

  bool operator==(const SealedRefreshRecord&) const = default;
};

class SealedRefreshStore {
 public:
  // Loads `path` (owner-only, rewritten whole after every change). Throws
  // UnreadableKeptFileError only when a damaged file cannot be kept aside.
  explicit SealedRefreshStore(std::filesystem::path path, std::shared_ptr<const Clock> clock = system_clock());

  // Seals `record` under `token` (replacing an entry of the same token),
  // filed under `chain` when given, drops lapsed chains and, past
  // MAX_SEALED_REFRESH_RECORDS, the chains closest to expiry, and rewrites
  // the file. A write failure is logged.
  void put(std::string_view token, std::string_view principal_id, double chain_expires_at,
           const SealedRefreshRecord& record, std::string_view chain = {});
  // Removes the token's record; an unknown token writes nothing.
  void discard(std::string_view token);
  // Removes every record of the principal; returns how many.
  std::size_t discard_all_for(std::string_view principal_id);
  // Removes every record filed under `chain` (never those without one);
  // returns how many.
  std::size_t discard_chain(std::string_view chain);
  // The record, or none for an unknown, lapsed or tampered token (the last
  // two are removed from the file).
  std::optional<SealedRefreshRecord> get(std::string_view token);

  // Unexpired records found on disk at construction.
  std::size_t restored_count() const { return restored_count_; }
  std::size_t record_count() const;

 private:
  struct Entry {
    std::string principal_id;
    double chain_expires_at = 0;
    std::string chain;  // empty for entries written before chains were named
    std::string nonce;
    std::string ciphertext;  // with the GCM tag appended
    std::uint64_t order = 0;  // insertion order, kept when replaced
  };

  double now() const;
  void load();
  // The three below run with the lock held.
  void prune(double now);
  void save();

  std::filesystem::path path_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // lookup id -> entry
  std::uint64_t next_order_ = 0;
  std::size_t restored_count_ = 0;
};

}  // namespace corvane
