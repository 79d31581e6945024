// secrets/: The daemon's own secrets as they are when content is about to
// leave, so content is judged by what it holds. The encoded forms a secret
// takes in content, and the passes that find them, are here too.
//
// The daemon's own secrets as they are at the moment content is about to
// leave (a file attached to a draft, uploaded, sent inline), so that content
// is judged by what it holds and not only by where it lives: a hard link to
// an earlier token record, a copy, a mirror or an overlay of the data
// directory carry the same values under a path that names none of it.
//
// Whoever holds secrets registers a source for as long as it holds them
// (token files, the organisation bundle, the MCP token, sessions and codes,
// keys, recovery codes); a scan asks every source once, when it starts.
// Values shorter than MIN_SECRET_BYTES are not taken: too short to tell
// apart from ordinary text. A value is found in any of its common forms
// (secret_forms.hpp): encoded as base64, base64url or hex, percent-encoded,
// as UTF-16, or broken by line breaks or invisible characters. Recovery
// codes are kept only as salted digests, so every run of sixteen
// hexadecimal digits in the content, however grouped, is digested and
// compared.
//
// Thread-safe: sources are called on the scanning thread, one at a time per
// source, never after their handle is gone; a source must not block on a
// person or the network.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/secrets/secret_forms.hpp"

namespace corvane {

inline constexpr std::size_t MIN_SECRET_BYTES = 16;

// What a source adds to a scan. `kind` names the secret for a refusal
// ("a service sign-in token"); never the value.
class SecretList {
 public:
  void add(std::string_view kind, std::string value);
  // A recovery code known by SHA-256(salt + code), the code in upper case.
  void add_salted_code(std::string_view kind, std::string salt, std::string digest_hex);

  struct Value {
    std::string kind;
    std::string bytes;
    bool operator==(const Value&) const = default;
  };
  struct SaltedCode {
    std::string kind;
    std::string salt;
    std::string digest_hex;
    bool operator==(const SaltedCode&) const = default;
  };
  const std::vector<Value>& values() const { return values_; }
  const std::vector<SaltedCode>& salted_codes() const { return codes_; }

 private:
  std::vector<Value> values_;
  std::vector<SaltedCode> codes_;
};

// Removes its source when it goes; movable.
class SecretSourceHandle {
 public:
  SecretSourceHandle() = default;
  ~SecretSourceHandle();
  SecretSourceHandle(SecretSourceHandle&& other) noexcept;
  SecretSourceHandle& operator=(SecretSourceHandle&& other) noexcept;
  SecretSourceHandle(const SecretSourceHandle&) = delete;
  SecretSourceHandle& operator=(const SecretSourceHandle&) = delete;

  struct Entry;
  explicit SecretSourceHandle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

 private:
  void reset();
  std::shared_ptr<Entry> entry_;
};

// Registers `source` until the handle goes. A source that throws adds
// nothing; the scan goes on with the others.
[[nodiscard]] SecretSourceHandle register_secret_source(std::function<void(SecretList&)> source);

// Secret values of a JSON record (a token file, a bundle): every string at
// any depth under a key that names a token, a secret, a password or a
// private key, except addresses ("token_uri"). Text that is not JSON adds
// nothing.
void add_record_secrets(SecretList& list, std::string_view kind, std::string_view json_text);

// Content checked in pieces against the secrets live when it was made.
class SecretScan {
 public:
  SecretScan();
  ~SecretScan();
  SecretScan(const SecretScan&) = delete;
  SecretScan& operator=(const SecretScan&) = delete;

  // The next piece; a secret across two pieces is found too.
  void feed(std::string_view piece);
  // The kind of the first secret found, if any.
  const std::optional<std::string>& found() const { return found_; }

  struct Matchers;

 private:
  std::shared_ptr<const Matchers> matchers_;
  // The content as it comes and folded.
  secret_forms::StreamSearch raw_;
  secret_forms::Folding folding_;
  std::string folded_piece_;
  secret_forms::StreamSearch folded_;
  secret_forms::CodeRuns runs_;
  std::optional<std::string> found_;
};

// SecretScan over `bytes` whole.
std::optional<std::string> find_live_secret(std::string_view bytes);

}  // namespace corvane
