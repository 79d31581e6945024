// Display names for the opaque ids in rule values (a Drive folder id, a Slack
// channel id...), looked up through the connector's client and remembered in
// memory and in "resource_name_cache.json" in the principal's user directory,
// so the settings page can show names from earlier runs before any connector
// is connected. Names serve display only: no policy decision reads them, and
// nothing here throws to its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/clock.hpp"
#include "corvane/files/held_file_calls.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/call/principal_registry.hpp"

namespace corvane::policy {

inline constexpr double CACHE_TTL_SECONDS = 900;
// The disk cache keeps at most this many names; storing one more drops the
// name stored longest ago (names loaded at start count as older than any
// stored since).
inline constexpr std::size_t MAX_CACHED_NAMES = 10'000;
inline constexpr std::string_view RESOURCE_NAME_CACHE_FILE = "resource_name_cache.json";

// The listing calls of the connector clients that name resources. Each
// returns the service's items as JSON objects; a failure is any exception.
// A client implements the calls of its own service; the others throw. A
// client whose service lists asynchronously (Telegram's chats) waits for the
// result inside its call, or throws.
class ResourceNameClient {
 public:
  virtual ~ResourceNameClient() = default;

  // Drive: the file's metadata object (with "name").
  virtual nlohmann::json get_file_metadata(const std::string& file_id);
  // The first page of each listing, with the client's default limit.
  virtual nlohmann::json list_task_lists();
  virtual nlohmann::json list_channels();
  virtual nlohmann::json list_chats();
  virtual nlohmann::json list_projects();
  virtual nlohmann::json list_spaces();
  virtual nlohmann::json list_calendars();
  virtual nlohmann::json list_reports();
};

// "<connector>.<config key>:<id>".
std::string resource_cache_key(const GrantResourceType& type, std::string_view id);

// The name of a listing's first item whose `field`, as text, equals `id`:
// its "name", else "title", else "summary", the first that is a non-empty
// text; nullopt when no item matches or the match has none.
std::optional<std::string> find_name(const nlohmann::json& items, std::string_view field, std::string_view id);

// The type's lookup of `id` through `client`; exceptions escape.
std::optional<std::string> lookup_name(const GrantResourceType& type, std::string_view id,
                                       ResourceNameClient& client);

class ResourceNameResolver {
 public:
  // Loads the disk cache from `cache_file`: a missing file gives an empty
  // cache; a damaged one is kept aside (kept_files) and gives the names read
  // before the damage; one that is not a JSON object is kept aside and
  // gives an empty cache.
  explicit ResourceNameResolver(std::filesystem::path cache_file,
                                std::shared_ptr<const Clock> clock = system_clock());

  // The best name known without a call out: the memory entry of any age,
  // else the disk entry.
  std::optional<std::string> cached_name(const GrantResourceType& type, std::string_view id) const;

  // A memory entry younger than CACHE_TTL_SECONDS, else a lookup through
  // `client` (when given) that is remembered, else the disk entry. Blocks on
  // the network: call it on a worker thread.
  std::optional<std::string> resolve(const GrantResourceType& type, std::string_view id,
                                     ResourceNameClient* client);

 private:
  struct Entry {
    std::string name;
    double resolved_at = 0;
  };
  void store(const std::string& key, const std::string& name);
  void save();
  // Runs `call` (system calls on the cache file; it owns what it touches)
  // under the stall limit; a stall throws DataFileStalledError naming the
  // file, at once while an earlier call is still held.
  template <class Call>
  auto cache_file_call(Call call) const -> decltype(call());

  const std::filesystem::path cache_file_;
  const std::shared_ptr<const Clock> clock_;
  // The cache lives in the data directory, which may sit on a share that
  // stops answering: a name lookup never waits on it for good.
  HeldFileCalls file_calls_;

  mutable std::mutex lock_;  // guards the maps and counters below
  std::map<std::string, Entry> memory_;
  std::map<std::string, std::string> disk_;
  // Key to the serial of its last store; the smallest is dropped first.
  std::map<std::string, std::uint64_t> stored_serial_;
  std::map<std::uint64_t, std::string> by_serial_;
  std::uint64_t next_serial_ = 0;
  std::uint64_t generation_ = 0;

  std::mutex save_lock_;  // orders file writes; see save()
  std::uint64_t saved_generation_ = 0;
};

// Every principal's resolver, built on first use over the principal's user
// directory; tests and the composition root may `set` another.
PrincipalRegistry<ResourceNameResolver>& resource_name_registry();

// The current principal's resolver.
std::shared_ptr<ResourceNameResolver> get_resolver();

}  // namespace corvane::policy
