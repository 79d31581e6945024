// The MCP clients registered with the org authorization server through open
// dynamic registration (RFC 7591), kept in oauth_clients.json so installed
// clients need not register again after a restart. Because anyone may
// register, the registry bounds what an anonymous caller can grow: one
// registration's size and the number of clients. Registering alone earns
// little: a client that never completed a token exchange expires 24 hours
// after its last use and, at a full table, is the first evicted (least
// recently used first) for a newcomer; only a client that obtained tokens
// keeps the 180-day idle lifetime. A client in the middle of an
// authorization (started within the last AUTHORIZING_SECONDS) is neither
// evicted nor pruned. A flood of registrations therefore never locks real
// clients out. Expired clients are pruned at the next registration.
//
// A lookup stamps the client's last use in memory and persists the stamp at
// most once a minute per client, through the background runner, so a lookup
// on the event loop never waits on the disk; only the pruning reads it.
// Registration writes at once and lets a write failure propagate.
// Thread-safe: one lock guards the map; file writes happen outside it, in
// the order their snapshots were taken.
#pragma once

#include <nlohmann/json.hpp>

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
#include <utility>

#include "corvane/clock.hpp"

namespace corvane::web {

inline constexpr std::string_view CLIENTS_FILE_NAME = "oauth_clients.json";
inline constexpr std::size_t MAX_REGISTERED_CLIENTS = 2000;
inline constexpr std::size_t MAX_REGISTRATION_BYTES = 8192;
inline constexpr double CLIENT_IDLE_PRUNE_SECONDS = 15'552'000;  // 180 days
inline constexpr double UNUSED_CLIENT_PRUNE_SECONDS = 86'400;    // 24 hours
inline constexpr double CLIENT_STAMP_PERSIST_SECONDS = 60;
// An authorization's sign-in and consent.
inline constexpr double AUTHORIZING_SECONDS = 600;

class OAuthClientRegistry {
 public:
  // Runs a task off the caller's thread; empty runs it inline.
  using Background = std::function<void(std::function<void()>)>;

  // Loads `file`; an unreadable or malformed file is logged and ignored.
  OAuthClientRegistry(std::filesystem::path file, std::shared_ptr<const Clock> clock, Background background = {});

  // The client information of `client_id`, its use stamped; none if unknown.
  std::optional<nlohmann::json> get(std::string_view client_id);
  // Stores `info` (carrying its "client_id"), after pruning expired clients
  // and, at a full table, evicting the least recently used client that never
  // obtained tokens. Throws OAuthError invalid_client_metadata past the size
  // cap, or when every one of the MAX_REGISTERED_CLIENTS holds tokens, and
  // the file layer's error when the file cannot be written.
  void register_client(const nlohmann::json& info);
  // Records that the client completed a token exchange (persisted off the
  // caller's thread, like a stamp); unknown ids are ignored.
  void mark_obtained_tokens(std::string_view client_id);
  // Records that the client started an authorization now (in memory only:
  // a restart ends every authorization); unknown ids are ignored.
  void mark_authorizing(std::string_view client_id);
  std::size_t size() const;

 private:
  struct Stored {
    nlohmann::json info;
    double last_used_at = 0;
    double persisted_at = 0;  // the stamp the file holds
    bool obtained_tokens = false;
    double authorizing_since = -AUTHORIZING_SECONDS;
  };

  // Writes snapshots in the order they were taken; shared with queued
  // background writes, which may run after the registry is gone.
  struct FileWriter {
    std::filesystem::path file;
    std::mutex mutex;
    std::uint64_t written_generation = 0;
    void write(const nlohmann::json& snapshot, std::uint64_t generation);
  };

  double now() const;
  // A snapshot of the map for the file; called with the lock held.
  std::pair<nlohmann::json, std::uint64_t> snapshot_locked();
  // Writes the snapshot through the background runner, logging a failure.
  void persist_in_background(std::pair<nlohmann::json, std::uint64_t> snapshot);

  std::shared_ptr<FileWriter> writer_;
  std::shared_ptr<const Clock> clock_;
  Background background_;
  mutable std::mutex mutex_;
  std::map<std::string, Stored, std::less<>> clients_;
  std::uint64_t generation_ = 0;
};

}  // namespace corvane::web
