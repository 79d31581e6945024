// Name lookups per grant resource type and the per-principal name caches.
// The lock guards the maps only: lookups and file writes run outside it, so
// the settings page's render (which reads cached_name on the event loop)
// never waits for the network or a disk sync.
#include "corvane/policy/resource_names.hpp"

#include <fstream>
#include <sstream>

#include "corvane/errors.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::policy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.resource_names"); }

[[noreturn]] void not_listed(std::string_view what) {
  throw RuntimeError(fmt::format("This client does not provide {}.", what));
}

// The field as the text it is compared as: texts as they are, numbers in
// their decimal form (chat ids are numbers); nullopt for anything else, so
// an item without the field never matches.
std::optional<std::string> as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) return value.dump();
  return std::nullopt;
}

std::optional<std::string> non_empty_text(const json& item, std::string_view key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

json ResourceNameClient::get_file_metadata(const std::string&) { not_listed("file metadata"); }
json ResourceNameClient::list_task_lists() { not_listed("task lists"); }
json ResourceNameClient::list_channels() { not_listed("channels"); }
json ResourceNameClient::list_chats() { not_listed("chats"); }
json ResourceNameClient::list_projects() { not_listed("projects"); }
json ResourceNameClient::list_spaces() { not_listed("spaces"); }
json ResourceNameClient::list_calendars() { not_listed("calendars"); }
json ResourceNameClient::list_reports() { not_listed("reports"); }

std::string resource_cache_key(const GrantResourceType& type, std::string_view id) {
  return fmt::format("{}.{}:{}", type.connector, type.config_key, id);
}

std::optional<std::string> find_name(const json& items, std::string_view field, std::string_view id) {
  if (!items.is_array()) return std::nullopt;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto it = item.find(field);
    if (it == item.end() || as_text(*it) != id) continue;
    for (const char* key : {"name", "title", "summary"}) {
      if (auto name = non_empty_text(item, key)) return name;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> lookup_name(const GrantResourceType& type, std::string_view id,
                                       ResourceNameClient& client) {
  using S = ResourceNameSource;
  switch (type.names_from) {
    case S::FileMetadata: {
      const json metadata = client.get_file_metadata(std::string(id));
      return metadata.is_object() ? non_empty_text(metadata, "name") : std::nullopt;
    }
    case S::TaskLists:
      return find_name(client.list_task_lists(), "id", id);
    case S::Channels: {
      const auto name = find_name(client.list_channels(), "id", id);
      return name ? std::optional<std::string>("#" + *name) : std::nullopt;
    }
    case S::Chats:
      return find_name(client.list_chats(), "id", id);
    case S::Projects:
      return find_name(client.list_projects(), "key", id);
    case S::Spaces:
      return find_name(client.list_spaces(), "key", id);
    case S::Calendars:
      return find_name(client.list_calendars(), "id", id);
    case S::Reports:
      return find_name(client.list_reports(), "id", id);
  }
  return std::nullopt;
}

template <class Call>
auto ResourceNameResolver::cache_file_call(Call call) const -> decltype(call()) {
  try {
    return file_calls_.run(cache_file_.string(), std::move(call));
  } catch (const FileStalledError& stalled) {
    throw_data_file_stalled("resource name cache", cache_file_.string(), stalled);
  }
}

ResourceNameResolver::ResourceNameResolver(fs::path cache_file, std::shared_ptr<const Clock> clock)
    : cache_file_(std::move(cache_file)), clock_(clock ? std::move(clock) : system_clock()) {
  try {
    // A cache that does not answer (a file on a share that stopped
    // answering, a FIFO in its place) is a warning, not a start held for good.
    const std::optional<std::string> content = cache_file_call([file = cache_file_]() -> std::optional<std::string> {
      if (!fs::exists(file)) return std::nullopt;
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in || in.bad()) throw RuntimeError("The file " + file.string() + " could not be read.");
      return std::move(text).str();
    });
    if (!content) return;
    std::string damage;
    const json loaded(salvage_json(*content, 1, damage));
    // The next save writes only what is in memory: a damaged file is kept first.
    if (!damage.empty()) {
      set_aside_unreadable(cache_file_, RESOURCE_NAMES_FILE, damage, "the names read from it are kept");
    }
    if (!loaded.is_object()) {
      if (damage.empty()) {
        set_aside_unreadable(cache_file_, RESOURCE_NAMES_FILE, "the top level is not an object",
                             "it is read as empty");
      }
      throw WrongTypeError("The name cache does not hold a JSON object.");
    }
    // Keys come in ascending order; past the cap the rest is left out, and
    // the next save drops it from the file too.
    for (const auto& [key, value] : loaded.items()) {
      if (disk_.size() >= MAX_CACHED_NAMES) break;
      if (!value.is_string()) continue;  // not a name; never shown
      disk_[key] = value.get<std::string>();
      stored_serial_[key] = next_serial_;
      by_serial_[next_serial_++] = key;
    }
  } catch (const std::exception& e) {
    disk_.clear();
    stored_serial_.clear();
    by_serial_.clear();
    logger()->warn("Could not load resource name cache: {}", e.what());
  }
}

std::optional<std::string> ResourceNameResolver::cached_name(const GrantResourceType& type,
                                                             std::string_view id) const {
  const std::string key = resource_cache_key(type, id);
  std::lock_guard guard(lock_);
  if (const auto it = memory_.find(key); it != memory_.end()) return it->second.name;
  if (const auto it = disk_.find(key); it != disk_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> ResourceNameResolver::resolve(const GrantResourceType& type, std::string_view id,
                                                         ResourceNameClient* client) {
  const std::string key = resource_cache_key(type, id);
  {
    std::lock_guard guard(lock_);
    const auto it = memory_.find(key);
    if (it != memory_.end() && clock_->monotonic() - it->second.resolved_at < CACHE_TTL_SECONDS) {
      return it->second.name;
    }
  }
  std::optional<std::string> name;
  if (client != nullptr) {
    try {
      name = lookup_name(type, id, *client);
    } catch (const std::exception& e) {
      logger()->warn("Name resolution failed for {} '{}': {}", type.config_key, id, e.what());
    } catch (...) {
      logger()->warn("Name resolution failed for {} '{}': unknown error", type.config_key, id);
    }
  }
  if (name && !name->empty()) {
    store(key, *name);
    save();
    return name;
  }
  std::lock_guard guard(lock_);
  if (const auto it = disk_.find(key); it != disk_.end()) return it->second;
  return std::nullopt;
}

void ResourceNameResolver::store(const std::string& key, const std::string& name) {
  std::lock_guard guard(lock_);
  memory_[key] = Entry{name, clock_->monotonic()};
  disk_[key] = name;
  if (const auto it = stored_serial_.find(key); it != stored_serial_.end()) by_serial_.erase(it->second);
  stored_serial_[key] = next_serial_;
  by_serial_[next_serial_++] = key;
  while (disk_.size() > MAX_CACHED_NAMES) {
    const auto oldest = by_serial_.begin();
    disk_.erase(oldest->second);
    memory_.erase(oldest->second);
    stored_serial_.erase(oldest->second);
    by_serial_.erase(oldest);
  }
  ++generation_;
}

// Writers take their copy of the cache inside save_lock_ and write it before
// releasing it, so the copies reach the file in the order they were taken:
// an older copy can never be written last. A writer that finds a newer copy
// already on disk has nothing to add.
void ResourceNameResolver::save() {
  std::lock_guard order(save_lock_);
  json snapshot = json::object();
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    for (const auto& [key, name] : disk_) snapshot[key] = name;
    generation = generation_;
  }
  if (generation <= saved_generation_) return;
  try {
    JsonStyle style;
    style.sort_keys = true;
    style.indent = 2;
    cache_file_call([file = cache_file_, snapshot = std::move(snapshot), style] {
      atomic_write_json(file, snapshot, DEFAULT_FILE_MODE, style, caller_still_waits);
    });
    saved_generation_ = generation;
  } catch (const std::exception& e) {
    logger()->warn("Could not save resource name cache: {}", e.what());
  }
}

PrincipalRegistry<ResourceNameResolver>& resource_name_registry() {
  static PrincipalRegistry<ResourceNameResolver> registry(
      [] { return std::make_shared<ResourceNameResolver>(user_dir() / RESOURCE_NAME_CACHE_FILE); });
  return registry;
}

std::shared_ptr<ResourceNameResolver> get_resolver() { return resource_name_registry().get(); }

}  // namespace corvane::policy
