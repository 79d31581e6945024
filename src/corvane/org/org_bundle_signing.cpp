// Signing, verifying and pinning organisation bundles. Verification never
// throws on the bundle's content: a malformed signature or key is simply "not
// verified". What does throw is local state the decision cannot be made
// without: a pin file that exists but is unreadable, and a failed pin write.
#include "corvane/org/org_bundle_signing.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t PUBLIC_KEY_SIZE = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const std::string SIGNATURE_KEY(SIGNATURE_FIELD);
const std::string PUBLIC_KEY_KEY(SIGNING_PUBLIC_KEY_FIELD);

// Present and not empty, false, zero or null: a bundle that only carries
// "signature": "" has no signature fields and is treated as unsigned.
bool has_value(const json& bundle, const std::string& key) {
  if (!bundle.is_object()) return false;
  const auto it = bundle.find(key);
  if (it == bundle.end() || it->is_null()) return false;
  // json::empty() is false for every string, the empty one included.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  return true;
}

bool has_signature_fields(const json& bundle) {
  return has_value(bundle, SIGNATURE_KEY) || has_value(bundle, PUBLIC_KEY_KEY);
}

// A non-empty text member, or nullopt.
std::optional<std::string> nonempty_text(const json& bundle, const std::string& key) {
  if (!bundle.is_object()) return std::nullopt;
  const auto it = bundle.find(key);
  if (it == bundle.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  if (public_key.size() != PUBLIC_KEY_SIZE) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(public_key.data()),
                                          public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool verified =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A rejected key or signature leaves errors queued that a later, unrelated
  // OpenSSL call would otherwise report as its own.
  ERR_clear_error();
  return verified;
}

// Whether the bundle's signature verifies against `public_key` (raw bytes).
bool verifies_against(const json& bundle, std::string_view public_key) {
  const auto signature_text = nonempty_text(bundle, SIGNATURE_KEY);
  if (!signature_text) return false;
  const auto signature = base64_decode_strict(*signature_text);
  if (!signature) return false;
  return ed25519_verify(public_key, *signature, canonical_payload(bundle));
}

// The embedded key when it is non-empty text decoding strictly to 32 bytes
// and the bundle verifies against it; otherwise the refusal detail.
struct EmbeddedKey {
  std::optional<std::string> key;
  std::string detail;
};

EmbeddedKey self_verified_key(const json& bundle) {
  const auto text = nonempty_text(bundle, PUBLIC_KEY_KEY);
  if (!text) return {std::nullopt, "carries a signature but no signing_public_key"};
  auto key = base64_decode_strict(*text);
  if (!key) return {std::nullopt, "signing_public_key is not valid base64"};
  if (key->size() != PUBLIC_KEY_SIZE || !verifies_against(bundle, *key)) {
    return {std::nullopt, "signature does not verify against its own embedded signing_public_key"};
  }
  return {std::move(key), {}};
}

[[noreturn]] void refuse_pin_file(const fs::path& path, std::string_view problem) {
  throw ConfigurationError("The pinned organisation signing key file " + path.string() + " " +
                           std::string(problem) +
                           "; an administrator must delete or repair it before any organisation "
                           "bundle can be trusted.");
}

}  // namespace

std::string canonical_payload(const json& bundle) {
  if (!bundle.is_object()) return dump_canonical_compact(bundle);
  json copy = bundle;
  copy.erase(SIGNATURE_KEY);
  return dump_canonical_compact(copy);
}

fs::path pinned_public_key_path(const fs::path& org_directory) {
  return org_directory / PINNED_PUBKEY_FILENAME;
}

std::optional<std::string> load_pinned_public_key(const fs::path& org_directory) {
  // One named result for every return, so it is built in place: moving a
  // string of known length out of an optional draws a bogus -Warray-bounds
  // from GCC 12's optimised builds.
  std::optional<std::string> key;
  const fs::path path = pinned_public_key_path(org_directory);
  std::error_code error;
  // symlink_status: a dangling link at the pin path is present, not absent.
  const auto status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return key;
  if (error) refuse_pin_file(path, "cannot be read (" + error.message() + ")");

  if (!fs::is_regular_file(path, error)) refuse_pin_file(path, "cannot be read (not a regular file)");
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse_pin_file(path, "cannot be read");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) refuse_pin_file(path, "cannot be read");

  if (!text.empty() && text.back() == '\n') text.pop_back();
  key = base64_decode_strict(text);
  if (!key || key->size() != PUBLIC_KEY_SIZE) {
    refuse_pin_file(path, "does not hold the base64 text of a 32-byte Ed25519 public key");
  }
  return key;
}

BundleTrust verify_and_maybe_pin(const json& bundle, const fs::path& org_directory) {
  const bool signature_fields = has_signature_fields(bundle);
  if (const auto pinned = load_pinned_public_key(org_directory)) {
    if (verifies_against(bundle, *pinned)) {
      return BundleTrust(true, "signature verified against the pinned signing key", true);
    }
    if (signature_fields) {
      return BundleTrust(false,
                         "signature does not verify against the previously trusted (pinned) signing key");
    }
    return BundleTrust(false,
                       "a signing key is already trusted for this install, but this bundle is unsigned");
  }
  if (!signature_fields) return BundleTrust(true, "unsigned (no signing key trusted yet)");

  const auto embedded = self_verified_key(bundle);
  if (!embedded.key) return BundleTrust(false, embedded.detail);
  // Re-encoded from the bytes so the file always holds the one canonical text.
  atomic_write_text(pinned_public_key_path(org_directory), base64_encode(*embedded.key) + "\n", 0600);
  return BundleTrust(
      true, "first signed bundle seen for this install -- its signing key is now pinned (TOFU)", true, true);
}

bool would_pin_new_key(const json& bundle, const fs::path& org_directory) {
  if (load_pinned_public_key(org_directory)) return false;
  if (!has_signature_fields(bundle)) return false;
  return self_verified_key(bundle).key.has_value();
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
  CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    ERR_clear_error();
    throw RuntimeError("Generating an Ed25519 key failed.");
  }
  return Ed25519PrivateKey(key);
}

Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept : key_(other.key_) {
  other.key_ = nullptr;
}

Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

Ed25519PrivateKey::~Ed25519PrivateKey() { EVP_PKEY_free(key_); }

std::string Ed25519PrivateKey::public_key_raw() const {
  std::string raw(PUBLIC_KEY_SIZE, '\0');
  std::size_t length = raw.size();
  if (key_ == nullptr ||
      EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
      length != PUBLIC_KEY_SIZE) {
    ERR_clear_error();
    throw RuntimeError("Reading the Ed25519 public key failed.");
  }
  return raw;
}

std::string Ed25519PrivateKey::sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (key_ == nullptr || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ERR_clear_error();
    throw RuntimeError("Ed25519 signing failed.");
  }
  signature.resize(length);
  return signature;
}

Ed25519KeyPair generate_keypair() {
  auto key = Ed25519PrivateKey::generate();
  std::string public_key = key.public_key_raw();
  return {std::move(key), std::move(public_key)};
}

std::string public_key_b64(std::string_view raw_public_key) {
  if (raw_public_key.size() != PUBLIC_KEY_SIZE) {
    throw InvalidValueError("An Ed25519 public key is 32 bytes, got " +
                            std::to_string(raw_public_key.size()) + ".");
  }
  return base64_encode(raw_public_key);
}

json sign_bundle(const json& bundle, const Ed25519PrivateKey& key) {
  if (!bundle.is_object())
    throw InvalidValueError("Only a JSON object can be signed as an organisation bundle.");
  json copy = bundle;
  copy[PUBLIC_KEY_KEY] = public_key_b64(key.public_key_raw());
  copy[SIGNATURE_KEY] = base64_encode(key.sign(canonical_payload(copy)));
  return copy;
}

}  // namespace corvane
