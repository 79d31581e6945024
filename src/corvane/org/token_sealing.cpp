// AES-256-GCM under an HKDF-SHA256 key of a token, on OpenSSL 3.
#include "corvane/org/token_sealing.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

// EVP update calls take an int length; larger inputs go through in slices.
constexpr std::size_t MAX_SLICE = std::size_t{1} << 30;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter travels with the pointer, so the context is freed on every way out of the callers,
// including a throw.
CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw RuntimeError("Could not create a cipher context.");
  return ctx;
}

// Runs `in` through an initialised cipher into `out` (same length) in slices.
template <class Update>
bool update_in_slices(Update update, EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                      std::size_t size) {
  // For 2^30 + 5 bytes the slices are 2^30 and then 5, each within an int. Empty input makes no
  // call and succeeds.
  for (std::size_t done = 0; done < size;) {
    const std::size_t slice = std::min(MAX_SLICE, size - done);
    int written = 0;
    if (update(ctx, out + done, &written, in + done, static_cast<int>(slice)) != 1) return false;
    // GCM emits as many bytes as it takes in, so one offset serves both buffers.
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// The key is written straight into the caller's SealKey, so no second copy is left outside the
// object that wipes it.
void derive_seal_key(std::string_view token, std::string_view info, SealKey& key) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) throw RuntimeError("HKDF is not available from OpenSSL.");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) throw RuntimeError("Could not create an HKDF context.");
  // A mutable array because the parameter constructor takes a char*. The parameters point at
  // digest, token and info without copying them, so all three must live until the derive call
  // returns.
  char digest[] = "SHA256";
  // No salt: RFC 5869 then uses a block of zeros, and the token is already
  // uniformly random.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(token.data()), token.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  // The buffer size sets how much HKDF produces, here the 32 bytes of an AES-256 key.
  if (EVP_KDF_derive(ctx.get(), key.bytes.data(), key.bytes.size(), params) != 1) {
    throw RuntimeError("HKDF key derivation failed.");
  }
}

std::string seal_bytes(const SealKey& key, std::string_view nonce, std::string_view plain) {
  if (nonce.size() != SEAL_NONCE_BYTES) throw InvalidValueError("An AES-GCM nonce must be 12 bytes.");
  // One buffer holds both parts: 100 plain bytes give 116, with ciphertext at 0 to 99 and the tag
  // at 100 to 115. open_bytes splits at the same point.
  std::string sealed(plain.size() + SEAL_TAG_BYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  CipherCtx ctx = new_cipher_ctx();
  int written = 0;
  // The order matters: choose the cipher, set the nonce length, then load key and nonce. The tag
  // exists only after the final call, which writes no bytes in GCM. The first failure skips the
  // rest.
  const bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      update_in_slices(EVP_EncryptUpdate, ctx.get(), out, reinterpret_cast<const unsigned char*>(plain.data()),
                       plain.size()) &&
      EVP_EncryptFinal_ex(ctx.get(), out + plain.size(), &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(SEAL_TAG_BYTES), out + plain.size()) ==
          1;
  if (!ok) throw RuntimeError("AES-256-GCM encryption failed.");
  return sealed;
}

std::optional<std::string> open_bytes(const SealKey& key, std::string_view nonce, std::string_view sealed) {
  // The size check must precede the subtraction below, which would wrap for fewer than 16 bytes.
  // Exactly 16 is valid: a tag over empty plaintext.
  if (nonce.size() != SEAL_NONCE_BYTES || sealed.size() < SEAL_TAG_BYTES) return std::nullopt;
  const std::size_t plain_size = sealed.size() - SEAL_TAG_BYTES;
  const auto* cipher = reinterpret_cast<const unsigned char*>(sealed.data());
  // Copied because OpenSSL takes the tag through a non-const pointer, while `sealed` is a
  // read-only view.
  std::string tag(sealed.substr(plain_size));
  std::string plain(plain_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // Failing to get a context throws instead of returning nullopt. SealedRefreshStore::get relies
  // on the difference: it keeps the entry on a throw and erases it on nullopt.
  CipherCtx ctx = new_cipher_ctx();
  int written = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      update_in_slices(EVP_DecryptUpdate, ctx.get(), out, cipher, plain_size) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(SEAL_TAG_BYTES), tag.data()) == 1 &&
      // Only a matching tag finishes: nothing unauthenticated leaves here.
      EVP_DecryptFinal_ex(ctx.get(), out + plain_size, &written) == 1;
  // By now `plain` may hold decrypted bytes whose tag did not match, so it is dropped rather than
  // returned.
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace corvane
