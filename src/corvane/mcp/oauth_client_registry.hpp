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
// The file is the last snapshot; every change since is a line appended to
// CLIENTS_JOURNAL_NAME beside it (the client's whole entry, or the ids
// removed), so a registration writes one short line whatever the table
// holds. Registrations commit in groups: the first waiting thread writes
// every line queued so far with one append and one sync, and each
// registration learns whether its own line reached the disk; on a failure
// it is refused and its client is not kept. Once the journal holds lines
// for half the table's clients (at least JOURNAL_COMPACT_LINES), the
// background runner writes a new snapshot and drops the lines it covers.
// Replaying a line is idempotent, so a crash between the two steps loses
// nothing.
//
// A lookup stamps the client's last use in memory and persists the stamp at
// most once a minute per client, through the background runner, so a lookup
// on the event loop never waits on the disk; only the pruning reads it.
// register_client waits for the disk: callers on the event loop run it on a
// worker thread.
// Thread-safe: one lock guards the map; file writes happen outside it, in
// the order the changes were made.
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
#include <vector>

#include "corvane/clock.hpp"

namespace corvane::web {

inline constexpr std::string_view CLIENTS_FILE_NAME = "oauth_clients.json";
inline constexpr std::string_view CLIENTS_JOURNAL_NAME = "oauth_clients.journal";
inline constexpr std::size_t JOURNAL_COMPACT_LINES = 256;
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

  // Loads `file` and its journal. A damaged one is kept aside (kept_files)
  // and what could be read of it is used; throws UnreadableKeptFileError
  // when nothing of an existing snapshot could be read. A missing snapshot
  // is an empty start.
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

  // What `file` and its journal hold together, in the snapshot's form
  // ({id: {"client", "last_used_at", "obtained_tokens"}} or bare client
  // records); an empty object when neither exists. Throws when nothing of
  // the snapshot can be read; journal lines that do not parse (a torn last
  // append) are skipped. A damaged file is kept aside.
  static nlohmann::json read_persisted(const std::filesystem::path& file);

 private:
  struct Stored {
    std::shared_ptr<const nlohmann::json> info;  // shared with snapshots being written
    double last_used_at = 0;
    double persisted_at = 0;  // the stamp the file holds
    bool obtained_tokens = false;
    double authorizing_since = -AUTHORIZING_SECONDS;
    bool committed = true;  // false while its registration's line is being written
    std::uint64_t line = 0;  // the journal line of its registration
  };
  class Store;

  double now() const;
  // The journal line storing `id`'s entry (and removing `removed`); called
  // with the lock held, so lines queue in the order of the changes.
  std::uint64_t journal_put_locked(const std::string& id, const std::vector<std::string>& removed);
  // Writes queued lines through the background runner, logging a failure.
  void flush_in_background(std::uint64_t line);
  // Starts a compaction when the journal has grown past the table; called
  // with the lock held.
  void maybe_compact_locked();

  std::shared_ptr<Store> store_;
  std::shared_ptr<const Clock> clock_;
  Background background_;
  mutable std::mutex mutex_;
  std::map<std::string, Stored, std::less<>> clients_;
};

}  // namespace corvane::web
