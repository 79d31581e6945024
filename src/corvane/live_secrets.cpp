// The registry of secret sources and the scan of content against them.
#include "corvane/live_secrets.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>

#include <openssl/crypto.h>

#include "corvane/crypto_util.hpp"
#include "corvane/json_input.hpp"
#include "corvane/logging.hpp"

namespace corvane {

namespace {

// XXXX-XXXX-XXXX-XXXX in hexadecimal digits.
constexpr std::size_t RECOVERY_CODE_LENGTH = 19;

}  // namespace

// The handle owns the entry and the registry keeps only a weak pointer. A scan shares ownership
// while it runs, so an entry can outlive its handle for a moment.
struct SecretSourceHandle::Entry {
  // Held while the source runs and while it is removed, so a source is
  // never called once its handle has gone.
  std::mutex mutex;
  // Tells a scan that took its pointer before the handle was reset that the source must no longer
  // be called.
  bool live = true;
  std::function<void(SecretList&)> source;
};

namespace {

struct SecretRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<SecretSourceHandle::Entry>> entries;
};

SecretRegistry& secret_registry() {
  static SecretRegistry* instance = new SecretRegistry();  // never destroyed: handles may outlive statics
  return *instance;
}

// Drops entries whose handles have gone, then returns owning pointers. The registry lock is
// released on return, before a source runs, so a source that registers another one does not
// deadlock.
std::vector<std::shared_ptr<SecretSourceHandle::Entry>> live_secret_entries() {
  SecretRegistry& all = secret_registry();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.entries, [](const auto& entry) { return entry.expired(); });
  std::vector<std::shared_ptr<SecretSourceHandle::Entry>> out;
  for (const auto& weak : all.entries) {
    if (auto entry = weak.lock()) out.push_back(std::move(entry));
  }
  return out;
}

// Matches part of a key in any letter case, so "access_token" and "ClientSecret" both count. The
// key is taken by value because it is lowered in place.
bool key_names_a_secret(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string_view word : {"token", "secret", "password", "private_key"}) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

// Under a secret's key every string counts at whatever depth it sits; numbers, booleans and nulls
// are passed over.
void add_secret_strings(SecretList& list, std::string_view kind, const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // An address under a secret's key names where a token goes, not the token.
    if (text.find("://") == std::string::npos) list.add(kind, text);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value) add_secret_strings(list, kind, item);
  }
}

// Walks down until a key names a secret, then hands that whole member to add_secret_strings. In
// {"a":{"password":["x","y"]}} both strings are offered, though neither has a telling key of its
// own.
void add_secret_members(SecretList& list, std::string_view kind, const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key_names_a_secret(key)) {
        add_secret_strings(list, kind, member);
      } else {
        add_secret_members(list, kind, member);
      }
    }
  } else if (value.is_array()) {
    for (const auto& item : value) add_secret_members(list, kind, item);
  }
}

bool is_code_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether `text` at `at` holds the recovery-code form.
bool recovery_code_at(std::string_view text, std::size_t at) {
  if (at + RECOVERY_CODE_LENGTH > text.size()) return false;
  for (std::size_t i = 0; i < RECOVERY_CODE_LENGTH; ++i) {
    const char c = text[at + i];
    // Offsets 4, 9 and 14 must be dashes and the other sixteen hexadecimal digits.
    if (i % 5 == 4 ? c != '-' : !is_code_digit(c)) return false;
  }
  return true;
}

}  // namespace

// A value shorter than MIN_SECRET_BYTES is dropped silently, so sources need not check lengths
// themselves.
void SecretList::add(std::string_view kind, std::string value) {
  if (value.size() < MIN_SECRET_BYTES) return;
  values_.push_back({std::string(kind), std::move(value)});
}

// The scan hashes the salt followed by the code in upper case with its dashes, so the digest must
// have been made the same way and be written as sha256_hex writes it.
void SecretList::add_salted_code(std::string_view kind, std::string salt, std::string digest_hex) {
  codes_.push_back({std::string(kind), std::move(salt), std::move(digest_hex)});
}

SecretSourceHandle::~SecretSourceHandle() { reset(); }

SecretSourceHandle::SecretSourceHandle(SecretSourceHandle&& other) noexcept : entry_(std::move(other.entry_)) {}

SecretSourceHandle& SecretSourceHandle::operator=(SecretSourceHandle&& other) noexcept {
  if (this != &other) {
    // Assigning over the old pointer alone would leave its source callable by a scan that already
    // holds the entry.
    reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

// Waits for a run of the source in progress on another thread, so once this returns, whatever the
// source captured may be destroyed. A source must not reset its own handle: the scan holds this
// mutex during the call.
void SecretSourceHandle::reset() {
  if (!entry_) return;
  {
    std::lock_guard lock(entry_->mutex);
    entry_->live = false;
    entry_->source = nullptr;
  }
  entry_.reset();
}

SecretSourceHandle register_secret_source(std::function<void(SecretList&)> source) {
  auto entry = std::make_shared<SecretSourceHandle::Entry>();
  // Set before the entry joins the registry, so no scan meets it half made.
  entry->source = std::move(source);
  SecretRegistry& all = secret_registry();
  std::lock_guard lock(all.mutex);
  all.entries.push_back(entry);
  return SecretSourceHandle(std::move(entry));
}

// Text that does not parse, or nests too deep, adds nothing and raises no error.
void add_record_secrets(SecretList& list, std::string_view kind, std::string_view json_text) {
  const nlohmann::json record = parse_input_json(json_text);
  if (!record.is_discarded()) add_secret_members(list, kind, record);
}

// Filled once by the SecretScan constructor and only read afterwards; changing the values later
// would leave the searchers pointing at stale bytes.
struct SecretScan::Matchers {
  using Searcher = std::boyer_moore_horspool_searcher<const char*>;
  std::vector<SecretList::Value> values;
  std::vector<Searcher> searchers;
  std::vector<SecretList::SaltedCode> codes;
  // The longest run one match spans.
  std::size_t window = 0;

  bool empty() const { return values.empty() && codes.empty(); }

  // Looks for the plain values first, then the salted codes, and returns the kind of the first
  // match, not the secret itself.
  std::optional<std::string> find(std::string_view text) const {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::search(text.data(), text.data() + text.size(), searchers[i]) != text.data() + text.size()) {
        return values[i].kind;
      }
    }
    if (codes.empty()) return std::nullopt;
    // Each code's first dash sits four digits in.
    for (std::size_t dash = text.find('-', 4); dash != std::string_view::npos; dash = text.find('-', dash + 1)) {
      // In "id 12AB-34CD-56EF-78AB" the first dash is at 7, so the code is tried at 3. The search
      // begins at 4, which keeps dash - 4 from going below zero.
      if (!recovery_code_at(text, dash - 4)) continue;
      std::string code(text.substr(dash - 4, RECOVERY_CODE_LENGTH));
      std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
      for (const auto& known : codes) {
        const std::string digest = sha256_hex(known.salt + code);
        // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both sides.
        if (digest.size() == known.digest_hex.size() &&
            CRYPTO_memcmp(digest.data(), known.digest_hex.data(), digest.size()) == 0) {
          return known.kind;
        }
      }
    }
    return std::nullopt;
  }
};

// Takes its copy of the secrets here, so a source registered later is not seen by this scan.
SecretScan::SecretScan() : matchers_(std::make_unique<Matchers>()) {
  SecretList list;
  for (const auto& entry : live_secret_entries()) {
    std::lock_guard lock(entry->mutex);
    if (!entry->live || !entry->source) continue;
    // A source that throws does not stop the others, and what it added before throwing stays in
    // the list.
    try {
      entry->source(list);
    } catch (const std::exception& error) {
      get_logger("corvane.secrets")->warn("A secret source could not be read: {}", error.what());
    }
  }
  Matchers& m = *matchers_;
  m.values = list.values();
  m.codes = list.salted_codes();
  // Built once the values stay put: a searcher points into its value.
  m.searchers.reserve(m.values.size());
  for (const auto& value : m.values) {
    m.searchers.emplace_back(value.bytes.data(), value.bytes.data() + value.bytes.size());
    m.window = std::max(m.window, value.bytes.size());
  }
  if (!m.codes.empty()) m.window = std::max(m.window, RECOVERY_CODE_LENGTH);
}

SecretScan::~SecretScan() = default;

void SecretScan::feed(std::string_view piece) {
  if (found_ || piece.empty() || matchers_->empty()) return;
  // A match that crosses into a new piece has at least one byte there, so at most window - 1 bytes
  // lie before it: 18 when the window is 19.
  const std::size_t keep = matchers_->window - 1;
  // What began in the pieces before may end in this one.
  if (!tail_.empty()) {
    std::string joint = tail_;
    joint.append(piece.substr(0, std::min(piece.size(), keep)));
    if ((found_ = matchers_->find(joint))) return;
  }
  if ((found_ = matchers_->find(piece))) return;
  if (piece.size() >= keep) {
    tail_.assign(piece.substr(piece.size() - keep));
  } else {
    // Short pieces pile up until the tail is full. With keep at 18, a tail of 15 and a piece of 10
    // make 25, and the oldest 7 are dropped.
    tail_.append(piece);
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }
}

std::optional<std::string> find_live_secret(std::string_view bytes) {
  SecretScan scan;
  scan.feed(bytes);
  return scan.found();
}

}  // namespace corvane
