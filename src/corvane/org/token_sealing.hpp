// Sealing under a key derived from a bearer token: HKDF-SHA256 of the
// token's bytes (no salt, a fixed info label per use) gives an AES-256-GCM
// key, so whoever holds only the sealed bytes holds nothing that opens them.
// Used by download staging and the refresh-token store; each keeps its own
// label, so a key of one never opens the other's records.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t SEAL_KEY_BYTES = 32;
inline constexpr std::size_t SEAL_NONCE_BYTES = 12;
inline constexpr std::size_t SEAL_TAG_BYTES = 16;

// A derived key, wiped when it leaves scope on every path out.
struct SealKey {
  std::array<unsigned char, SEAL_KEY_BYTES> bytes{};
  SealKey() = default;
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;
  ~SealKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// HKDF-SHA256 of `token` with no salt and `info`; throws RuntimeError when
// OpenSSL cannot derive.
void derive_seal_key(std::string_view token, std::string_view info, SealKey& key);

// AES-256-GCM of `plain` under `nonce` (SEAL_NONCE_BYTES long) with no
// associated data: the ciphertext with its tag appended. Throws RuntimeError
// when OpenSSL fails.
std::string seal_bytes(const SealKey& key, std::string_view nonce, std::string_view plain);

// The plain bytes, or nullopt when the sealed bytes are short, altered, or
// sealed under another key or nonce.
std::optional<std::string> open_bytes(const SealKey& key, std::string_view nonce, std::string_view sealed);

}  // namespace corvane
