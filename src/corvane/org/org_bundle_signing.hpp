// Ed25519 signatures on the organisation bundle, trusted on first use. The
// first signed bundle that verifies against its own embedded key has that key
// pinned to a file in the organisation directory; every later bundle must
// verify against the pinned key. The pin is never replaced here: rotating it
// is an administrator deleting the file. Reading the bundle and deciding
// whether org mode demands a signature happen elsewhere.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// Bundle key holding the base64 of the 64-byte signature.
inline constexpr std::string_view SIGNATURE_FIELD = "signature";
// Bundle key holding the base64 of the signer's raw 32-byte public key.
inline constexpr std::string_view SIGNING_PUBLIC_KEY_FIELD = "signing_public_key";
// The pin file in the organisation directory.
inline constexpr std::string_view PINNED_PUBKEY_FILENAME = "org_config_signing_pubkey.txt";

// The outcome of one trust decision; `detail` is quoted by the refusal.
class BundleTrust {
 public:
  BundleTrust(bool ok, std::string detail, bool is_signed = false, bool newly_pinned = false)
      : ok_(ok), detail_(std::move(detail)), signed_(is_signed), newly_pinned_(newly_pinned) {}

  bool ok() const { return ok_; }
  const std::string& detail() const { return detail_; }
  bool is_signed() const { return signed_; }
  bool newly_pinned() const { return newly_pinned_; }

 private:
  bool ok_;
  std::string detail_;
  bool signed_;
  bool newly_pinned_;
};

// The exact bytes signed and verified: the bundle without "signature" (the
// embedded key stays, so it cannot be swapped apart from the signature), with
// sorted keys, no whitespace and ASCII-only escapes.
std::string canonical_payload(const nlohmann::json& bundle);

// <org_directory>/org_config_signing_pubkey.txt
std::filesystem::path pinned_public_key_path(const std::filesystem::path& org_directory);

// The pinned raw 32-byte key, or nullopt when no pin file exists. A pin file
// that exists but cannot be read or is not the base64 of 32 bytes (one
// trailing line feed allowed) throws ConfigurationError: reading it as "no
// key pinned" would let the next self-signed bundle replace the trust root.
std::optional<std::string> load_pinned_public_key(const std::filesystem::path& org_directory);

// The one trust decision. Never throws for a bad bundle (every problem is a
// BundleTrust that is not ok); writes the pin file only when it pins, and
// lets a failed pin write or a corrupt pin file propagate.
BundleTrust verify_and_maybe_pin(const nlohmann::json& bundle, const std::filesystem::path& org_directory);

// True exactly when verify_and_maybe_pin would pin a key now. Writes nothing.
bool would_pin_new_key(const nlohmann::json& bundle, const std::filesystem::path& org_directory);

// An Ed25519 private key, owned; for the offline bundle-signing tool and tests.
class Ed25519PrivateKey {
 public:
  // A new key from the secure random generator; throws RuntimeError on failure.
  static Ed25519PrivateKey generate();

  Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&& other) noexcept;
  Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;
  ~Ed25519PrivateKey();

  // The raw 32-byte public key.
  std::string public_key_raw() const;

  // The 64-byte Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  explicit Ed25519PrivateKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

struct Ed25519KeyPair {
  Ed25519PrivateKey private_key;
  std::string public_key;  // raw 32 bytes
};

Ed25519KeyPair generate_keypair();

// Base64 of a raw 32-byte public key; throws InvalidValueError for another length.
std::string public_key_b64(std::string_view raw_public_key);

// A copy of the bundle (an object, else InvalidValueError) carrying the
// signer's public key and the signature over the copy's canonical payload;
// any signature or key already present is replaced.
nlohmann::json sign_bundle(const nlohmann::json& bundle, const Ed25519PrivateKey& key);

}  // namespace corvane
