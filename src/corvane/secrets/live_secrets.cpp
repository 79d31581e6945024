// The registry of secret sources and the scan of content against them.
#include "corvane/secrets/live_secrets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane {

struct SecretSourceHandle::Entry {
  // Held while the source runs and while it is removed, so a source is
  // never called once its handle has gone.
  std::mutex mutex;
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

bool key_names_a_secret(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string_view word : {"token", "secret", "password", "private_key"}) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

void add_secret_strings(SecretList& list, std::string_view kind, const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // An address under a secret's key names where a token goes, not the token.
    if (text.find("://") == std::string::npos) list.add(kind, text);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value) add_secret_strings(list, kind, item);
  }
}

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

}  // namespace

void SecretList::add(std::string_view kind, std::string value) {
  if (value.size() < MIN_SECRET_BYTES) return;
  values_.push_back({std::string(kind), std::move(value)});
}

void SecretList::add_salted_code(std::string_view kind, std::string salt, std::string digest_hex) {
  codes_.push_back({std::string(kind), std::move(salt), std::move(digest_hex)});
}

SecretSourceHandle::~SecretSourceHandle() { reset(); }

SecretSourceHandle::SecretSourceHandle(SecretSourceHandle&& other) noexcept : entry_(std::move(other.entry_)) {}

SecretSourceHandle& SecretSourceHandle::operator=(SecretSourceHandle&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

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
  entry->source = std::move(source);
  SecretRegistry& all = secret_registry();
  std::lock_guard lock(all.mutex);
  all.entries.push_back(entry);
  return SecretSourceHandle(std::move(entry));
}

void add_record_secrets(SecretList& list, std::string_view kind, std::string_view json_text) {
  const nlohmann::json record = parse_input_json(json_text);
  if (!record.is_discarded()) add_secret_members(list, kind, record);
}

namespace {

struct FreeDigestContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, FreeDigestContext>;

// A recovery code known by its salted digest, and SHA-256 fetched once: a
// run of the content costs one hash and no lookup.
struct KnownCode {
  std::string kind;
  std::string salt;
  std::array<unsigned char, 32> digest{};
};

const EVP_MD* sha256() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched;
}

std::optional<KnownCode> known_code(const SecretList::SaltedCode& code) {
  KnownCode known{code.kind, code.salt, {}};
  if (code.digest_hex.size() != 2 * known.digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < known.digest.size(); ++i) {
    unsigned value = 0;
    for (const char c : code.digest_hex.substr(2 * i, 2)) {
      const auto digit = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
      if (!std::isxdigit(digit)) return std::nullopt;
      value = value * 16 + (digit <= '9' ? digit - '0' : digit - 'a' + 10);
    }
    known.digest[i] = static_cast<unsigned char>(value);
  }
  return known;
}

bool is_text(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

// What a scan looks for, built once for each set of live secrets: the
// encoded forms of every value, tagged with its index, and the codes.
struct SecretScan::Matchers {
  std::vector<SecretList::Value> values;
  std::vector<SecretList::SaltedCode> codes;
  secret_forms::PatternSet forms;
  std::vector<KnownCode> known_codes;

  Matchers(std::vector<SecretList::Value> given_values, std::vector<SecretList::SaltedCode> given_codes)
      : values(std::move(given_values)), codes(std::move(given_codes)) {
    for (std::uint32_t tag = 0; tag < values.size(); ++tag) {
      const std::string& bytes = values[tag].bytes;
      for (auto& form : secret_forms::encoded_forms(bytes)) forms.add(std::move(form), tag);
      // A text value with characters folding drops (a key's line breaks)
      // is found in folded content by its folded form.
      if (is_text(bytes)) {
        if (std::string folded = secret_forms::folded(bytes); folded != bytes && folded.size() >= MIN_SECRET_BYTES) {
          forms.add(std::move(folded), tag);
        }
      }
    }
    for (const auto& code : codes) {
      if (auto known = known_code(code)) known_codes.push_back(std::move(*known));
    }
  }

  bool empty() const { return forms.empty() && known_codes.empty(); }

  // The kind of the code `code` (XXXX-XXXX-XXXX-XXXX, upper case) is, if any.
  std::optional<std::string> code_kind(std::string_view code) const {
    thread_local const DigestContext work(EVP_MD_CTX_new());
    for (const auto& known : known_codes) {
      std::array<unsigned char, 32> digest{};
      unsigned int length = 0;
      if (!work || sha256() == nullptr || EVP_DigestInit_ex(work.get(), sha256(), nullptr) != 1 ||
          EVP_DigestUpdate(work.get(), known.salt.data(), known.salt.size()) != 1 ||
          EVP_DigestUpdate(work.get(), code.data(), code.size()) != 1 ||
          EVP_DigestFinal_ex(work.get(), digest.data(), &length) != 1 || length != digest.size()) {
        continue;
      }
      if (CRYPTO_memcmp(digest.data(), known.digest.data(), digest.size()) == 0) return known.kind;
    }
    return std::nullopt;
  }
};

namespace {

// The matchers of the last set of secrets: built again only when a value
// or a code changed (a refresh, a new session), not for every file sent.
std::shared_ptr<const SecretScan::Matchers> matchers_for(const SecretList& list) {
  static std::mutex mutex;
  static std::shared_ptr<const SecretScan::Matchers> last;
  std::lock_guard lock(mutex);
  if (!last || last->values != list.values() || last->codes != list.salted_codes()) {
    last = std::make_shared<const SecretScan::Matchers>(list.values(), list.salted_codes());
  }
  return last;
}

}  // namespace

SecretScan::SecretScan() {
  SecretList list;
  for (const auto& entry : live_secret_entries()) {
    std::lock_guard lock(entry->mutex);
    if (!entry->live || !entry->source) continue;
    try {
      entry->source(list);
    } catch (const std::exception& error) {
      get_logger("corvane.secrets")->warn("A secret source could not be read: {}", error.what());
    }
  }
  matchers_ = matchers_for(list);
}

SecretScan::~SecretScan() = default;

void SecretScan::feed(std::string_view piece) {
  const Matchers& m = *matchers_;
  if (found_ || piece.empty() || m.empty()) return;
  if (const auto tag = raw_.feed(m.forms, piece)) {
    found_ = m.values[*tag].kind;
    return;
  }
  folded_piece_.clear();
  folding_.fold(piece, folded_piece_);
  if (const auto tag = folded_.feed(m.forms, folded_piece_)) {
    found_ = m.values[*tag].kind;
    return;
  }
  if (m.known_codes.empty()) return;
  runs_.feed(piece, [&](std::string_view code) {
    found_ = m.code_kind(code);
    return found_.has_value();
  });
}

std::optional<std::string> find_live_secret(std::string_view bytes) {
  SecretScan scan;
  scan.feed(bytes);
  return scan.found();
}

}  // namespace corvane
