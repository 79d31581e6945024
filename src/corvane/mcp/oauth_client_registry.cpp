// Registered OAuth clients: the snapshot and its journal, the caps, the
// pruning and eviction of idle clients and the coalesced use stamps.
#include "corvane/mcp/oauth_client_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/text/canonical_json.hpp"
#include "corvane/files/file_handle.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/mcp/oauth_errors.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::web {
namespace {

using json = nlohmann::json;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_oauth"); }

namespace fs = std::filesystem;

constexpr int PRUNE_DAYS = 180;

fs::path journal_of(const fs::path& file) { return fs::path(file).replace_extension(".journal"); }

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("the file could not be opened");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The snapshot and the journal replayed over it; how many journal lines
// there were. A damaged snapshot or journal is kept aside and what could be
// read of it is used; a snapshot of which nothing could be read stops the
// start, since the next compaction would write over every client it held.
std::pair<json, std::size_t> read_store(const fs::path& file) {
  const fs::path journal = journal_of(file);
  // Set aside below, once it is known what follows from the damage.
  const KeptJson snapshot = read_kept_json(file, OAUTH_CLIENTS_FILE, 1, {});
  json clients = json::object();
  if (snapshot.exists) {
    if (!snapshot.value.is_object() || (!snapshot.whole && snapshot.value.empty())) {
      const std::string reason = snapshot.whole ? std::string("the top level is not an object") : snapshot.damage;
      std::error_code ec;
      const fs::path kept = fs::is_regular_file(file, ec)
                                ? set_aside_unreadable(file, OAUTH_CLIENTS_FILE, reason,
                                                       "the daemon does not start until it is mended or removed")
                                : fs::path();
      throw UnreadableKeptFileError("No registered OAuth client could be read from " + file.string() + " (" + reason +
                                    ")" + (kept.empty() ? std::string() : ". A copy is kept as " + kept.string()) +
                                    ". Mend the file, or remove it to start with only the clients its journal holds.");
    }
    if (!snapshot.whole) {
      set_aside_unreadable(file, OAUTH_CLIENTS_FILE, snapshot.damage,
                           "the clients read from it, with the journal " + journal.filename().string() +
                               " replayed over them, are kept, and the next compaction writes them to a new " +
                               file.filename().string());
    }
    clients = json(snapshot.value);
  }
  std::size_t lines = 0;
  std::error_code ec;
  const auto journal_type = fs::symlink_status(journal, ec).type();
  if (journal_type == fs::file_type::not_found) return {std::move(clients), lines};
  // A directory reads as an empty journal and refuses every append: the
  // start would go on and every registration would fail.
  std::string journal_text;
  try {
    if (journal_type != fs::file_type::regular) throw std::runtime_error("it is not a regular file");
    journal_text = read_whole(journal);
  } catch (const std::exception& e) {
    throw UnreadableKeptFileError("Could not read " + journal.string() + " (" + std::string(OAUTH_CLIENTS_JOURNAL.holds) +
                                  "): " + e.what() + ". Move it away to start with the clients of " +
                                  file.filename().string() + " alone, or mend it.");
  }
  std::istringstream text(journal_text);
  std::size_t skipped = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.empty()) continue;
    ++lines;
    const json change = json::parse(line, nullptr, false);
    if (!change.is_object()) {
      ++skipped;
      continue;
    }
    if (const auto removed = change.find("removed"); removed != change.end() && removed->is_array()) {
      for (const auto& id : *removed) {
        if (id.is_string()) clients.erase(id.get<std::string>());
      }
    }
    const auto id = change.find("id");
    const auto entry = change.find("entry");
    if (id != change.end() && id->is_string() && entry != change.end()) clients[id->get<std::string>()] = *entry;
  }
  // A compaction drops the lines it covers, the unreadable ones with them.
  if (skipped > 0) {
    log()->warn("Skipped {} unreadable line(s) of {}", skipped, journal.string());
    set_aside_unreadable(journal, OAUTH_CLIENTS_JOURNAL, std::to_string(skipped) + " line(s) are not readable changes",
                         "its readable lines are replayed");
  }
  return {std::move(clients), lines};
}

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void write_all(int fd, const fs::path& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error("could not append to the client journal", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}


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

// The journal's writing end and the snapshot's compaction. Shared with
// queued background tasks, which may run after the registry is gone.
class OAuthClientRegistry::Store {
 public:
  Store(fs::path file, std::size_t lines_on_disk)
      : file_(std::move(file)),
        journal_(journal_of(file_)),
        earlier_lines_(lines_on_disk),
        lines_on_disk_(lines_on_disk) {}

  const fs::path& file() const { return file_; }

  // Queues a line; its number. Called under the registry's lock, so lines
  // are numbered, and written, in the order of the changes.
  std::uint64_t enqueue(std::string line) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back({++last_number_, std::move(line) + "\n"});
    return last_number_;
  }

  // Returns once line `number` is on disk, writing every line queued so
  // far when no one else has; throws when its write failed.
  void flush(std::uint64_t number) {
    std::lock_guard lock(file_mutex_);
    if (number > processed_through_) write_queued();
    const auto failed = failed_.find(number);
    if (failed == failed_.end()) return;
    const std::exception_ptr error = failed->second;
    failed_.erase(failed);
    std::rethrow_exception(error);
  }

  std::size_t lines_on_disk() const { return lines_on_disk_.load(); }
  // Every line up to this number is on disk or failed.
  std::uint64_t processed_through() const { return processed_through_atomic_.load(); }

  // Claims the one compaction that may run at a time.
  bool start_compaction() { return !compacting_.exchange(true); }

  // Writes `snapshot`, then drops the journal lines numbered up to
  // `covered`, which it holds. A failure leaves both files as they were
  // (replaying covered lines again changes nothing).
  void compact(const json& snapshot, std::uint64_t covered) {
    try {
      JsonStyle style;
      style.sort_keys = true;
      style.indent = 2;
      atomic_write_json(file_, snapshot, DEFAULT_FILE_MODE, style);
      std::lock_guard lock(file_mutex_);
      drop_lines_through(covered);
    } catch (const std::exception& e) {
      log()->warn("Could not compact the OAuth client file {}: {}", file_.string(), e.what());
    }
    compacting_ = false;
  }

 private:
  struct Line {
    std::uint64_t number;
    std::string text;
  };

  // With the file lock held.
  void write_queued() {
    std::vector<Line> batch;
    {
      std::lock_guard lock(queue_mutex_);
      batch.swap(queue_);
    }
    if (batch.empty()) return;
    std::string text;
    for (const auto& line : batch) text += line.text;
    try {
      open();
      try {
        write_all(fd_.get(), journal_, text);
        if (::fdatasync(fd_.get()) != 0) throw_file_error("could not sync the client journal", journal_, errno);
      } catch (...) {
        // Whatever part reached the file goes again; when it cannot, the
        // file is reopened and the next line starts on a line of its own.
        if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) fd_.reset();
        throw;
      }
      std::uint64_t end = size_;
      for (const auto& line : batch) {
        end += line.text.size();
        ends_.emplace_back(line.number, end);
      }
      size_ = end;
      lines_on_disk_ += batch.size();
    } catch (...) {
      for (const auto& line : batch) failed_.emplace(line.number, std::current_exception());
    }
    processed_through_ = batch.back().number;
    processed_through_atomic_ = processed_through_;
  }

  // Opens the journal for appending unless it is open and still the file
  // of that name. With the file lock held.
  void open() {
    struct stat st {};
    if (fd_.get() >= 0 && ::stat(journal_.c_str(), &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_) return;
    fd_.reset();
    FileHandle fd(::open(journal_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, DEFAULT_FILE_MODE));
    if (fd.get() < 0) throw_file_error("could not open the client journal", journal_, errno);
    if (::fstat(fd.get(), &st) != 0) throw_file_error("could not read the client journal", journal_, errno);
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > 0) {
      char last = '\n';
      if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) {
        throw_file_error("could not read the client journal", journal_, errno);
      }
      if (last != '\n') {
        write_all(fd.get(), journal_, "\n");
        ++size;
      }
    }
    // Lines of an earlier run: covered by any snapshot taken since.
    if (ends_.empty() && size > 0) ends_.emplace_back(0, size);
    size_ = size;
    ino_ = st.st_ino;
    dev_ = st.st_dev;
    fd_.reset(fd.release());
  }

  // With the file lock held.
  void drop_lines_through(std::uint64_t covered) {
    std::error_code ec;
    if (!fs::exists(journal_, ec)) return;
    open();
    std::size_t dropped = 0;
    std::uint64_t cut = 0;
    while (dropped < ends_.size() && ends_[dropped].first <= covered) cut = ends_[dropped++].second;
    if (dropped == 0) return;
    std::string rest(size_ - cut, '\0');
    if (!rest.empty() && ::pread(fd_.get(), rest.data(), rest.size(), static_cast<off_t>(cut)) !=
                             static_cast<ssize_t>(rest.size())) {
      throw_file_error("could not read the client journal", journal_, errno);
    }
    atomic_write_bytes(journal_, rest);
    fd_.reset();
    for (std::size_t i = 0; i < dropped; ++i) lines_on_disk_ -= ends_[i].first == 0 ? std::exchange(earlier_lines_, 0) : 1;
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(dropped));
    for (auto& end : ends_) end.second -= cut;
    size_ -= cut;
  }

  const fs::path file_;
  const fs::path journal_;
  std::size_t earlier_lines_;  // what an earlier run left in the journal, until dropped

  std::mutex queue_mutex_;
  std::vector<Line> queue_;
  std::uint64_t last_number_ = 0;

  std::mutex file_mutex_;
  FileHandle fd_;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  std::uint64_t size_ = 0;
  // Each line on disk and where it ends, in file order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends_;
  std::map<std::uint64_t, std::exception_ptr> failed_;
  std::uint64_t processed_through_ = 0;
  std::atomic<std::uint64_t> processed_through_atomic_ = 0;
  std::atomic<std::size_t> lines_on_disk_;
  std::atomic<bool> compacting_ = false;
};

namespace {

json entry_json(const json& info, double last_used_at, bool obtained_tokens) {
  return {{"client", info}, {"last_used_at", last_used_at}, {"obtained_tokens", obtained_tokens}};
}

}  // namespace

json OAuthClientRegistry::read_persisted(const fs::path& file) { return read_store(file).first; }

OAuthClientRegistry::OAuthClientRegistry(std::filesystem::path file, std::shared_ptr<const Clock> clock,
                                         Background background)
    : clock_(clock ? std::move(clock) : system_clock()), background_(std::move(background)) {
  const double loaded_at = now();
  // A snapshot or journal that cannot be read is kept aside inside, or
  // stops the start when nothing of the snapshot could be read.
  auto [parsed, journal_lines] = read_store(file);
  std::size_t malformed = 0;
  for (const auto& [id, value] : parsed.items()) {
    Stored stored;
    json info;
    if (!value.is_object()) {
      ++malformed;
      continue;
    }
    if (value.contains("client") || value.contains("last_used_at")) {
      if (!value.contains("client") || !value["client"].is_object()) {
        ++malformed;
        continue;
      }
      info = value["client"];
      const auto stamp = value.find("last_used_at");
      stored.last_used_at = stamp != value.end() && stamp->is_number() ? stamp->get<double>() : loaded_at;
      const auto obtained = value.find("obtained_tokens");
      stored.obtained_tokens = obtained != value.end() && obtained->is_boolean()
                                   ? obtained->get<bool>()
                                   : legacy_obtained_tokens(info, stored.last_used_at);
    } else {
      info = value;  // a bare client record: counts as used now
      stored.last_used_at = loaded_at;
      stored.obtained_tokens = true;
    }
    stored.info = std::make_shared<const json>(std::move(info));
    stored.persisted_at = stored.last_used_at;
    clients_.insert_or_assign(id, std::move(stored));
  }
  // The next compaction leaves them out: the file as it is now keeps them.
  if (malformed > 0) {
    const std::string reason = std::to_string(malformed) + " entry(ies) are not client records";
    std::error_code ec;
    if (fs::exists(file, ec)) set_aside_unreadable(file, OAUTH_CLIENTS_FILE, reason, "the other clients are kept");
    const fs::path journal = journal_of(file);
    if (fs::exists(journal, ec)) set_aside_unreadable(journal, OAUTH_CLIENTS_JOURNAL, reason, "the other clients are kept");
  }
  store_ = std::make_shared<Store>(std::move(file), journal_lines);
}

double OAuthClientRegistry::now() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

std::optional<json> OAuthClientRegistry::get(std::string_view client_id) {
  std::shared_ptr<const json> info;
  std::optional<std::uint64_t> line;
  {
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(client_id);
    if (found == clients_.end()) return std::nullopt;
    const double at = now();
    found->second.last_used_at = at;
    if (at - found->second.persisted_at >= CLIENT_STAMP_PERSIST_SECONDS) {
      found->second.persisted_at = at;
      line = journal_put_locked(found->first, {});
    }
    info = found->second.info;
  }
  if (line) flush_in_background(*line);
  return *info;
}

void OAuthClientRegistry::mark_obtained_tokens(std::string_view client_id) {
  std::uint64_t line = 0;
  {
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(client_id);
    if (found == clients_.end() || found->second.obtained_tokens) return;
    found->second.obtained_tokens = true;
    found->second.last_used_at = found->second.persisted_at = now();
    line = journal_put_locked(found->first, {});
  }
  flush_in_background(line);
}

void OAuthClientRegistry::mark_authorizing(std::string_view client_id) {
  std::lock_guard lock(mutex_);
  if (const auto found = clients_.find(client_id); found != clients_.end()) found->second.authorizing_since = now();
}

std::uint64_t OAuthClientRegistry::journal_put_locked(const std::string& id, const std::vector<std::string>& removed) {
  json change = json::object();
  if (!removed.empty()) change["removed"] = removed;
  if (const auto found = clients_.find(id); found != clients_.end()) {
    change["id"] = id;
    change["entry"] = entry_json(*found->second.info, found->second.last_used_at, found->second.obtained_tokens);
  }
  JsonStyle one_line;
  one_line.item_separator = ",";
  one_line.key_separator = ":";
  const std::uint64_t line = store_->enqueue(dump_json(change, one_line));
  maybe_compact_locked();
  return line;
}

void OAuthClientRegistry::flush_in_background(std::uint64_t line) {
  auto task = [store = store_, line] {
    try {
      store->flush(line);
    } catch (const std::exception& e) {
      // Only the pruning reads what is lost; the next compaction carries it.
      log()->warn("Could not persist OAuth client use to {}: {}", store->file().string(), e.what());
    }
  };
  if (background_) {
    background_(std::move(task));
  } else {
    task();
  }
}

void OAuthClientRegistry::maybe_compact_locked() {
  // Against half the table: a table that grows by a line at a time must
  // still be folded in.
  if (store_->lines_on_disk() < std::max(JOURNAL_COMPACT_LINES, clients_.size() / 2)) return;
  if (!store_->start_compaction()) return;
  // The snapshot covers the lines already written, except that of a
  // registration still waiting for its own: that client may yet be refused.
  std::uint64_t covered = store_->processed_through();
  std::vector<std::pair<std::string, Stored>> entries;
  entries.reserve(clients_.size());
  for (const auto& [id, stored] : clients_) {
    if (!stored.committed) {
      if (stored.line > 0) covered = std::min(covered, stored.line - 1);
      continue;
    }
    entries.emplace_back(id, stored);
  }
  auto task = [store = store_, entries = std::move(entries), covered] {
    json snapshot = json::object();
    for (const auto& [id, stored] : entries) {
      snapshot[id] = entry_json(*stored.info, stored.last_used_at, stored.obtained_tokens);
    }
    store->compact(snapshot, covered);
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
  const auto shared_info = std::make_shared<const json>(info);
  std::uint64_t line = 0;
  std::optional<Stored> previous;
  std::optional<std::pair<std::string, Stored>> evicted;
  {
    std::lock_guard lock(mutex_);
    const double at = now();
    const auto idle = [at](const Stored& client) { return at - client.last_used_at; };
    const auto authorizing = [at](const Stored& client) { return at - client.authorizing_since <= AUTHORIZING_SECONDS; };
    std::vector<std::string> removed;
    const auto prune = [&](const auto& expired) {
      return std::erase_if(clients_, [&](const auto& entry) {
        if (!expired(entry.second)) return false;
        removed.push_back(entry.first);
        return true;
      });
    };
    const std::size_t stale = prune([&](const Stored& client) {
      return client.committed && client.obtained_tokens && idle(client) > CLIENT_IDLE_PRUNE_SECONDS;
    });
    if (stale > 0) log()->info("Pruned {} stale DCR client(s) unused for over {} days", stale, PRUNE_DAYS);
    const std::size_t unused = prune([&](const Stored& client) {
      return client.committed && !client.obtained_tokens && !authorizing(client) &&
             idle(client) > UNUSED_CLIENT_PRUNE_SECONDS;
    });
    if (unused > 0) log()->info("Pruned {} DCR client(s) that obtained no tokens within a day", unused);
    if (!clients_.contains(id) && clients_.size() >= MAX_REGISTERED_CLIENTS) {
      // The least recently used client that never obtained tokens makes way.
      auto evict = clients_.end();
      for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->second.obtained_tokens || !it->second.committed || authorizing(it->second)) continue;
        if (evict == clients_.end() || it->second.last_used_at < evict->second.last_used_at) evict = it;
      }
      if (evict == clients_.end()) {
        if (!removed.empty()) flush_in_background(journal_put_locked(id, removed));
        throw OAuthError("invalid_client_metadata",
                         "this server has reached its registered-client limit; contact your administrator");
      }
      removed.push_back(evict->first);
      evicted.emplace(evict->first, std::move(evict->second));
      clients_.erase(evict);
    }
    if (const auto found = clients_.find(id); found != clients_.end()) previous = found->second;
    Stored stored{shared_info, at, at, previous && previous->obtained_tokens};
    if (previous) stored.authorizing_since = previous->authorizing_since;
    stored.committed = false;
    auto& placed = clients_.insert_or_assign(id, std::move(stored)).first->second;
    line = placed.line = journal_put_locked(id, removed);
  }
  // Acknowledged only once on disk, and only the registration's own line
  // is waited for: the table's size does not enter into it.
  try {
    store_->flush(line);
  } catch (...) {
    // Nobody received credentials for a client that was not stored.
    std::lock_guard lock(mutex_);
    if (previous) {
      clients_.insert_or_assign(id, std::move(*previous));
    } else {
      clients_.erase(id);
    }
    if (evicted) clients_.emplace(evicted->first, std::move(evicted->second));
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    if (const auto found = clients_.find(id); found != clients_.end() && found->second.line == line) {
      found->second.committed = true;
    }
  }
  if (evicted) {
    log()->info("Evicted DCR client '{}', which never obtained tokens, for a new registration", evicted->first);
  }
  log()->info("Registered OAuth client '{}' via DCR", id);
}

std::size_t OAuthClientRegistry::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace corvane::web
