// Registered OAuth clients: the file's load and rewrite, the caps, the
// pruning and eviction of idle clients and the coalesced use stamps.
#include "corvane/mcp/oauth_client_registry.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "corvane/canonical_json.hpp"
#include "corvane/logging.hpp"
#include "corvane/mcp/oauth_errors.hpp"
#include "corvane/secure_files.hpp"

namespace corvane::web {
namespace {

using json = nlohmann::json;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_oauth"); }

constexpr int PRUNE_DAYS = 180;

// Whether a client stored before the file recorded token exchanges looks
// used: a use the file holds a minute or more after its registration means
// the client came back (at least one refresh), which a mere registration
// never does. One that never came back gets the short lifetime; at worst it
// registers again.
bool legacy_obtained_tokens(const json& info, double last_used_at) {
  const auto issued = info.find("client_id_issued_at");
  if (issued == info.end() || !issued->is_number()) return true;
  return last_used_at - issued->get<double>() >= CLIENT_STAMP_PERSIST_SECONDS;
}

}  // namespace

OAuthClientRegistry::OAuthClientRegistry(std::filesystem::path file, std::shared_ptr<const Clock> clock,
                                         Background background)
    : writer_(std::make_shared<FileWriter>()),
      clock_(clock ? std::move(clock) : system_clock()),
      background_(std::move(background)) {
  writer_->file = std::move(file);
  const std::filesystem::path& path = writer_->file;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  const double loaded_at = now();
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("the file could not be opened");
    std::ostringstream text;
    text << in.rdbuf();
    const json parsed = json::parse(text.str());
    if (!parsed.is_object()) throw std::runtime_error("the top level is not an object");
    std::map<std::string, Stored, std::less<>> loaded;
    for (const auto& [id, value] : parsed.items()) {
      if (!value.is_object()) throw std::runtime_error("an entry is not an object");
      Stored stored;
      if (value.contains("client") || value.contains("last_used_at")) {
        if (!value.contains("client") || !value["client"].is_object()) throw std::runtime_error("an entry has no client");
        stored.info = value["client"];
        const auto stamp = value.find("last_used_at");
        stored.last_used_at = stamp != value.end() && stamp->is_number() ? stamp->get<double>() : loaded_at;
        const auto obtained = value.find("obtained_tokens");
        stored.obtained_tokens = obtained != value.end() && obtained->is_boolean()
                                     ? obtained->get<bool>()
                                     : legacy_obtained_tokens(stored.info, stored.last_used_at);
      } else {
        stored.info = value;  // a bare client record: counts as used now
        stored.last_used_at = loaded_at;
        stored.obtained_tokens = true;
      }
      stored.persisted_at = stored.last_used_at;
      loaded.insert_or_assign(id, std::move(stored));
    }
    clients_ = std::move(loaded);
  } catch (const std::exception& e) {
    log()->warn("Could not read {}: {} -- starting with no registered clients", path.string(), e.what());
  }
}

double OAuthClientRegistry::now() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

std::optional<json> OAuthClientRegistry::get(std::string_view client_id) {
  json info;
  std::optional<std::pair<json, std::uint64_t>> to_write;
  {
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(client_id);
    if (found == clients_.end()) return std::nullopt;
    const double at = now();
    found->second.last_used_at = at;
    if (at - found->second.persisted_at >= CLIENT_STAMP_PERSIST_SECONDS) {
      found->second.persisted_at = at;
      to_write = snapshot_locked();
    }
    info = found->second.info;
  }
  if (to_write) persist_in_background(std::move(*to_write));
  return info;
}

void OAuthClientRegistry::mark_obtained_tokens(std::string_view client_id) {
  std::pair<json, std::uint64_t> to_write;
  {
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(client_id);
    if (found == clients_.end() || found->second.obtained_tokens) return;
    found->second.obtained_tokens = true;
    found->second.last_used_at = found->second.persisted_at = now();
    to_write = snapshot_locked();
  }
  persist_in_background(std::move(to_write));
}

void OAuthClientRegistry::mark_authorizing(std::string_view client_id) {
  std::lock_guard lock(mutex_);
  if (const auto found = clients_.find(client_id); found != clients_.end()) found->second.authorizing_since = now();
}

void OAuthClientRegistry::persist_in_background(std::pair<json, std::uint64_t> snapshot) {
  auto task = [writer = writer_, file = std::move(snapshot.first), generation = snapshot.second] {
    try {
      writer->write(file, generation);
    } catch (const std::exception& e) {
      // Only the pruning reads what is lost; the next write carries it.
      log()->warn("Could not persist OAuth client use to {}: {}", writer->file.string(), e.what());
    }
  };
  if (background_) {
    background_(std::move(task));
  } else {
    task();
  }
}

void OAuthClientRegistry::register_client(const json& info) {
  const std::string id = info.value("client_id", "");
  if (id.empty()) throw OAuthError("invalid_client_metadata", "client information carries no client_id");
  const std::size_t size = info.dump(-1, ' ', false, json::error_handler_t::replace).size();
  if (size > MAX_REGISTRATION_BYTES) {
    throw OAuthError("invalid_client_metadata",
                     "registration metadata exceeds " + std::to_string(MAX_REGISTRATION_BYTES) + " bytes");
  }
  std::pair<json, std::uint64_t> to_write;
  {
    std::lock_guard lock(mutex_);
    const double at = now();
    const auto idle = [at](const Stored& client) { return at - client.last_used_at; };
    const auto authorizing = [at](const Stored& client) { return at - client.authorizing_since <= AUTHORIZING_SECONDS; };
    const std::size_t stale = std::erase_if(clients_, [&](const auto& entry) {
      return entry.second.obtained_tokens && idle(entry.second) > CLIENT_IDLE_PRUNE_SECONDS;
    });
    if (stale > 0) log()->info("Pruned {} stale DCR client(s) unused for over {} days", stale, PRUNE_DAYS);
    const std::size_t unused = std::erase_if(clients_, [&](const auto& entry) {
      return !entry.second.obtained_tokens && !authorizing(entry.second) &&
             idle(entry.second) > UNUSED_CLIENT_PRUNE_SECONDS;
    });
    if (unused > 0) log()->info("Pruned {} DCR client(s) that obtained no tokens within a day", unused);
    std::optional<std::pair<std::string, Stored>> evicted;
    if (!clients_.contains(id) && clients_.size() >= MAX_REGISTERED_CLIENTS) {
      // The least recently used client that never obtained tokens makes way.
      auto evict = clients_.end();
      for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->second.obtained_tokens || authorizing(it->second)) continue;
        if (evict == clients_.end() || it->second.last_used_at < evict->second.last_used_at) evict = it;
      }
      if (evict == clients_.end()) {
        if (stale + unused > 0) {
          auto snapshot = snapshot_locked();
          writer_->write(snapshot.first, snapshot.second);
        }
        throw OAuthError("invalid_client_metadata",
                         "this server has reached its registered-client limit; contact your administrator");
      }
      evicted.emplace(evict->first, std::move(evict->second));
      clients_.erase(evict);
    }
    std::optional<Stored> previous;
    if (const auto found = clients_.find(id); found != clients_.end()) previous = found->second;
    Stored stored{info, at, at, previous && previous->obtained_tokens};
    if (previous) stored.authorizing_since = previous->authorizing_since;
    clients_.insert_or_assign(id, std::move(stored));
    to_write = snapshot_locked();
    // Written under the lock: a failure must reach the caller, and a second
    // registration must not be acknowledged before the first is on disk.
    try {
      writer_->write(to_write.first, to_write.second);
    } catch (...) {
      // Nobody received credentials for a client that was not stored.
      if (previous) {
        clients_.insert_or_assign(id, std::move(*previous));
      } else {
        clients_.erase(id);
      }
      if (evicted) clients_.insert_or_assign(evicted->first, std::move(evicted->second));
      throw;
    }
    if (evicted) {
      log()->info("Evicted DCR client '{}', which never obtained tokens, for a new registration", evicted->first);
    }
  }
  log()->info("Registered OAuth client '{}' via DCR", id);
}

std::size_t OAuthClientRegistry::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::pair<json, std::uint64_t> OAuthClientRegistry::snapshot_locked() {
  json file = json::object();
  for (const auto& [id, stored] : clients_) {
    file[id] = {{"client", stored.info},
                {"last_used_at", stored.last_used_at},
                {"obtained_tokens", stored.obtained_tokens}};
  }
  return {std::move(file), ++generation_};
}

void OAuthClientRegistry::FileWriter::write(const json& snapshot, std::uint64_t generation) {
  std::lock_guard lock(mutex);
  // A later snapshot already written makes this one stale.
  if (generation <= written_generation) return;
  JsonStyle style;
  style.sort_keys = true;
  style.indent = 2;
  atomic_write_json(file, snapshot, DEFAULT_FILE_MODE, style);
  written_generation = generation;
}

}  // namespace corvane::web
