// The sealed refresh-token store: sealing per record, the file's strict
// per-record load, pruning by chain expiry and the whole-file rewrite.
#include "corvane/org/sealed_refresh_store.hpp"

#include <algorithm>

#include "corvane/crypto_util.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/token_sealing.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane {
namespace {

using ordered_json = nlohmann::ordered_json;

// Fixed for as long as records written under it are to be read.
constexpr std::string_view KEY_INFO = "corvane oauth-refresh-seal v1";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.sealed_refresh_store"); }

// The same token gives the same id, so put replaces in place, and get and discard find an entry by
// key without scanning or decrypting the others.
std::string lookup_id(std::string_view token) { return sha256_hex(token); }

// The keys written here must match those record_of reads, since it rejects a record that lacks one
// of them.
std::string plaintext_of(const SealedRefreshRecord& record) {
  ordered_json body;
  body["client_id"] = record.client_id;
  body["scopes"] = record.scopes;
  body["subject"] = record.subject;
  body["email"] = record.email;
  body["display_name"] = record.display_name;
  body["is_admin"] = record.is_admin;
  body["issued_at"] = record.issued_at;
  // With the default handler dump throws on invalid UTF-8. Here a bad byte sequence in a name
  // becomes U+FFFD, so the record is still sealed but reads back with that replacement.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each field is read with at(), so a missing key or a wrong type throws and gives none, while
// extra keys are ignored. A new field read the same way would turn records sealed before it into
// none.
std::optional<SealedRefreshRecord> record_of(std::string_view plaintext) {
  const nlohmann::json body = parse_input_json(plaintext);
  if (!body.is_object()) return std::nullopt;
  try {
    SealedRefreshRecord record;
    record.client_id = body.at("client_id").get<std::string>();
    record.scopes = body.at("scopes").get<std::vector<std::string>>();
    record.subject = body.at("subject").get<std::string>();
    record.email = body.at("email").get<std::string>();
    record.display_name = body.at("display_name").get<std::string>();
    record.is_admin = body.at("is_admin").get<bool>();
    record.issued_at = body.at("issued_at").get<double>();
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Thrown inside load() only, to skip one record with its reason.
struct Unreadable {
  std::string reason;
};

// Each failure throws Unreadable with the key in its reason. load() catches it per entry, so one
// bad field costs that entry alone.
std::string strict_base64(const nlohmann::json& entry, const char* key) {
  if (!entry.contains(key)) throw Unreadable{std::string("an entry has no '") + key + "'"};
  const auto& value = entry.at(key);
  if (!value.is_string()) throw Unreadable{std::string("an entry's '") + key + "' is not a string"};
  auto decoded = base64_decode_strict(value.get<std::string>());
  if (!decoded) throw Unreadable{std::string("an entry's '") + key + "' is not base64"};
  return std::move(*decoded);
}

}  // namespace

// A null clock falls back to the system clock. load() runs in the body, after every member is
// initialised, and takes no lock because no other thread can reach the object yet.
SealedRefreshStore::SealedRefreshStore(std::filesystem::path path, std::shared_ptr<const Clock> clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : system_clock()) {
  load();
}

// Seconds since the clock's epoch, as a double. Expiries are compared with this value directly, so
// chain_expires_at must use the same unit and epoch.
double SealedRefreshStore::now() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

void SealedRefreshStore::load() {
  // One reading of the clock serves the whole load, so all entries are judged against the same
  // instant.
  const double at = now();
  // A damaged file is kept aside; the records read before the damage hold.
  const KeptJson file = read_kept_json(path_, OAUTH_REFRESH_FILE, 1,
                                       "the records read from it are kept, and whoever held another signs in again");
  if (!file.exists) return;
  if (!file.value.is_object()) {
    if (file.whole) {
      set_aside_unreadable(path_, OAUTH_REFRESH_FILE, "the top level is not an object",
                           "no record was read from it, and everyone signs in again");
    }
    return;
  }
  std::map<std::string, Entry, std::less<>> loaded;
  std::uint64_t order = 0;
  std::size_t unreadable = 0;
  std::string first_reason;
  // Ordered: the file keeps insertion order, which the cap's ties rely on.
  for (const auto& [id, value] : file.value.items()) {
    try {
      if (!value.is_object()) throw Unreadable{"an entry is not an object"};
      Entry entry;
      const auto principal = value.find("principal_id");
      if (principal == value.end() || !principal->is_string()) throw Unreadable{"an entry has no 'principal_id'"};
      entry.principal_id = principal->get<std::string>();
      const auto expiry = value.find("chain_expires_at");
      if (expiry == value.end() || !expiry->is_number()) throw Unreadable{"an entry has no 'chain_expires_at'"};
      entry.chain_expires_at = expiry->get<double>();
      // save() leaves the key out for an empty chain, so its absence is normal. A value that is
      // present but not a string makes the entry unreadable.
      if (const auto chain = value.find("chain"); chain != value.end()) {
        if (!chain->is_string()) throw Unreadable{"an entry's 'chain' is not a string"};
        entry.chain = chain->get<std::string>();
      }
      entry.nonce = strict_base64(value, "nonce");
      entry.ciphertext = strict_base64(value, "ciphertext");
      // Tested after the fields are checked, so a malformed entry counts as unreadable even if
      // lapsed. A sound lapsed one is skipped silently, uses no order number and stays in the file
      // until the next save.
      if (entry.chain_expires_at <= at) continue;  // lapsed while stopped
      // Numbers are dealt afresh by position. With A, B and C in the file and B lapsed, A gets 0,
      // C gets 1, and next_order_ becomes 2.
      entry.order = order++;
      loaded.insert_or_assign(id, std::move(entry));
    } catch (const Unreadable& failure) {
      // Each bad entry is counted but only the first reason is kept, so three failures report a
      // count of 3 with the reason of the first.
      if (unreadable++ == 0) first_reason = failure.reason;
    }
  }
  // The next save writes only what was read: the file as it is keeps the rest.
  if (unreadable > 0 && file.whole) {
    set_aside_unreadable(path_, OAUTH_REFRESH_FILE,
                         std::to_string(unreadable) + " record(s) could not be read (" + first_reason + ")",
                         "the other records are kept, and whoever held one of those signs in again");
  }
  entries_ = std::move(loaded);
  next_order_ = order;
  restored_count_ = entries_.size();
}

void SealedRefreshStore::put(std::string_view token, std::string_view principal_id, double chain_expires_at,
                             const SealedRefreshRecord& record, std::string_view chain) {
  // Sealing before the lock: key derivation is the slow part.
  Entry entry;
  entry.principal_id = std::string(principal_id);
  entry.chain_expires_at = chain_expires_at;
  entry.chain = std::string(chain);
  // The key depends only on the token and the label, so putting the same token again derives the
  // same key. A fresh nonce each time keeps the pair from repeating, which AES-GCM requires.
  entry.nonce = random_bytes(SEAL_NONCE_BYTES);
  {
    // The inner block ends the key's life as soon as the record is sealed, so it is wiped before
    // this thread waits for the lock.
    SealKey key;
    derive_seal_key(token, KEY_INFO, key);
    entry.ciphertext = seal_bytes(key, entry.nonce, plaintext_of(record));
  }
  const std::string id = lookup_id(token);
  std::lock_guard lock(mutex_);
  const auto existing = entries_.find(id);
  // A replaced entry keeps its place: with orders 0, 1 and 2, putting the second token again
  // leaves it at 1 and next_order_ at 3. This must be read before the insertion below overwrites
  // the old entry.
  entry.order = existing != entries_.end() ? existing->second.order : next_order_++;
  entries_.insert_or_assign(id, std::move(entry));
  // Pruning follows the insertion, so the new record counts towards the cap and can itself be
  // dropped if it has lapsed or is closest to expiry.
  prune(now());
  save();
}

void SealedRefreshStore::discard(std::string_view token) {
  const std::string id = lookup_id(token);
  std::lock_guard lock(mutex_);
  if (entries_.erase(id) > 0) save();
}

// The map is keyed by token digest, so this walks all entries and compares the clear principal id.
// However many go, the file is rewritten once.
std::size_t SealedRefreshStore::discard_all_for(std::string_view principal_id) {
  std::lock_guard lock(mutex_);
  const std::size_t removed =
      std::erase_if(entries_, [&](const auto& item) { return item.second.principal_id == principal_id; });
  if (removed > 0) save();
  return removed;
}

std::size_t SealedRefreshStore::discard_chain(std::string_view chain) {
  // An empty argument would otherwise equal the chain of every entry that has none and remove them
  // all.
  if (chain.empty()) return 0;
  std::lock_guard lock(mutex_);
  const std::size_t removed = std::erase_if(entries_, [&](const auto& item) { return item.second.chain == chain; });
  if (removed > 0) save();
  return removed;
}

// The lock is held from the lookup until the plaintext is out, so no other thread can erase the
// entry behind `found`. The key is derived only for a known, unexpired entry; an unknown token
// costs one hash and one lookup.
std::optional<SealedRefreshRecord> SealedRefreshStore::get(std::string_view token) {
  std::string plaintext;
  {
    const std::string id = lookup_id(token);
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    // The expiry instant itself counts as lapsed, as in load() and prune(): an expiry of 1000 is
    // gone when now() is 1000.
    if (found->second.chain_expires_at <= now()) {
      entries_.erase(found);
      save();
      return std::nullopt;
    }
    std::optional<std::string> opened;
    try {
      SealKey key;
      derive_seal_key(token, KEY_INFO, key);
      opened = open_bytes(key, found->second.nonce, found->second.ciphertext);
    } catch (const std::exception& e) {
      // Lookups never throw; OpenSSL failing here reads as absent and keeps the record.
      log()->error("Could not open an OAuth refresh-token record: {}", e.what());
      return std::nullopt;
    }
    // An empty result, unlike an exception, removes the entry: another try would use the same key,
    // nonce and bytes.
    if (!opened) {
      log()->warn("Discarding an OAuth refresh-token record that would not decrypt");
      entries_.erase(found);
      save();
      return std::nullopt;
    }
    plaintext = std::move(*opened);
  }
  // Parsing works on a local string, so it needs no lock. A record that opens but does not parse
  // gives none and its entry stays.
  return record_of(plaintext);
}

// Includes entries that have lapsed since the last prune, as time alone removes nothing.
std::size_t SealedRefreshStore::record_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Lapsed entries go first, so they never push a live one out over the cap.
void SealedRefreshStore::prune(double at) {
  std::erase_if(entries_, [at](const auto& item) { return item.second.chain_expires_at <= at; });
  if (entries_.size() <= MAX_SEALED_REFRESH_RECORDS) return;
  // Sorting iterators avoids moving entries, and erasing from a std::map invalidates only the
  // iterator erased, so the rest of the list stays usable.
  std::vector<std::map<std::string, Entry, std::less<>>::iterator> by_expiry;
  by_expiry.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) by_expiry.push_back(it);
  std::sort(by_expiry.begin(), by_expiry.end(), [](const auto& a, const auto& b) {
    if (a->second.chain_expires_at != b->second.chain_expires_at) {
      return a->second.chain_expires_at < b->second.chain_expires_at;
    }
    return a->second.order < b->second.order;
  });
  // With 5002 live entries the excess is 2, and the first two in the list go: the earliest
  // expiries or, among equal ones, the lowest order.
  const std::size_t excess = entries_.size() - MAX_SEALED_REFRESH_RECORDS;
  for (std::size_t i = 0; i < excess; ++i) entries_.erase(by_expiry[i]);
  log()->warn("OAuth refresh-token store is at its {}-record cap; dropped the chains closest to expiry",
              MAX_SEALED_REFRESH_RECORDS);
}

void SealedRefreshStore::save() {
  std::vector<const std::pair<const std::string, Entry>*> ordered;
  ordered.reserve(entries_.size());
  for (const auto& item : entries_) ordered.push_back(&item);
  // The map iterates by digest, so entries are sorted back into insertion order, from which load()
  // renumbers them.
  std::sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a->second.order < b->second.order; });
  ordered_json file = ordered_json::object();
  for (const auto* item : ordered) {
    ordered_json entry;
    entry["principal_id"] = item->second.principal_id;
    entry["chain_expires_at"] = item->second.chain_expires_at;
    if (!item->second.chain.empty()) entry["chain"] = item->second.chain;
    // Nonce and ciphertext are raw bytes, which a JSON string cannot hold unless they are encoded
    // as text.
    entry["nonce"] = base64_encode(item->second.nonce);
    entry["ciphertext"] = base64_encode(item->second.ciphertext);
    file[item->first] = std::move(entry);
  }
  try {
    // A failed write leaves the map as it is. Each save writes the whole map, so the next one that
    // succeeds also carries the change missed here.
    atomic_write_json(path_, file);
  } catch (const std::exception& e) {
    log()->warn("Could not persist OAuth refresh-token store to '{}': {}", path_.string(), e.what());
  }
}

}  // namespace corvane
