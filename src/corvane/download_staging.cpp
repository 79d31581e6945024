// Download staging: AES-256-GCM under an HKDF-SHA256 key of a one-time token,
// an in-memory registry keyed by the token's SHA-256, and the sweeps that
// delete expired and orphaned ciphertext.
//
// The lock guards the map only. Encryption, decryption and every file read,
// write and deletion run outside it; a sweep takes expired entries out under
// the lock and deletes their files after releasing it. A lookup id names one
// random token's file, so no other entry can reach a file being deleted.
#include "corvane/download_staging.hpp"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <system_error>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging.hpp"
#include "corvane/paths.hpp"
#include "corvane/secure_files.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t TAG_BYTES = 16;
// Fixed per install: changing it would orphan every staged file's key.
constexpr std::string_view KEY_INFO = "corvane download-staging v1";
constexpr std::string_view DEFAULT_MIME_TYPE = "application/octet-stream";
// EVP update calls take an int length; larger files go through in slices.
constexpr std::size_t MAX_SLICE = std::size_t{1} << 30;

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.download_staging"); }

// The derived key, wiped when it leaves scope on every path out.
struct Key {
  std::array<unsigned char, DOWNLOAD_KEY_BYTES> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void derive_key(std::string_view token, Key& key) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) throw RuntimeError("HKDF is not available from OpenSSL.");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) throw RuntimeError("Could not create an HKDF context.");
  char digest[] = "SHA256";
  // No salt: RFC 5869 then uses a block of zeros, and the token is already
  // uniformly random.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(token.data()),
                                        token.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(KEY_INFO.data()),
                                        KEY_INFO.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), key.bytes.data(), key.bytes.size(), params) != 1) {
    throw RuntimeError("HKDF key derivation failed.");
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw RuntimeError("Could not create a cipher context.");
  return ctx;
}

// Runs `in` through an initialised cipher into `out` (same length) in slices.
template <class Update>
bool update_in_slices(Update update, EVP_CIPHER_CTX* ctx, unsigned char* out,
                      const unsigned char* in, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t slice = std::min(MAX_SLICE, size - done);
    int written = 0;
    if (update(ctx, out + done, &written, in + done, static_cast<int>(slice)) != 1) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// nonce || ciphertext || tag.
std::string seal(const Key& key, std::string_view plain) {
  const std::string nonce = random_bytes(DOWNLOAD_NONCE_BYTES);
  std::string blob(nonce.size() + plain.size() + TAG_BYTES, '\0');
  std::copy(nonce.begin(), nonce.end(), blob.begin());
  auto* out = reinterpret_cast<unsigned char*>(blob.data()) + nonce.size();
  CipherCtx ctx = new_cipher_ctx();
  int written = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      update_in_slices(EVP_EncryptUpdate, ctx.get(), out,
                       reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) &&
      EVP_EncryptFinal_ex(ctx.get(), out + plain.size(), &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES),
                          out + plain.size()) == 1;
  if (!ok) throw RuntimeError("AES-256-GCM encryption failed.");
  return blob;
}

// The plain bytes, or nullopt when the blob is short, altered or under another key.
std::optional<std::string> open_sealed(const Key& key, std::string_view blob) {
  if (blob.size() < DOWNLOAD_NONCE_BYTES + TAG_BYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  const auto* cipher = nonce + DOWNLOAD_NONCE_BYTES;
  const std::size_t plain_size = blob.size() - DOWNLOAD_NONCE_BYTES - TAG_BYTES;
  std::string tag(blob.substr(blob.size() - TAG_BYTES));
  std::string plain(plain_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx = new_cipher_ctx();
  int written = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(DOWNLOAD_NONCE_BYTES), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      update_in_slices(EVP_DecryptUpdate, ctx.get(), out, cipher, plain_size) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES),
                          tag.data()) == 1 &&
      // Only a matching tag finishes: nothing unauthenticated leaves here.
      EVP_DecryptFinal_ex(ctx.get(), out + plain_size, &written) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

// The last component of `name` on this platform; "file" when nothing usable
// is left, so no directory part or dot entry reaches the person's browser.
std::string stored_name(std::string_view name) {
  std::string last = fs::path(std::string(name)).filename().string();
  if (last.empty() || last == "." || last == "..") return "file";
  return last;
}

std::optional<std::string> read_whole_file(const fs::path& path, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string data(static_cast<std::size_t>(size), '\0');
  if (!in || !in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    error = "the file could not be read";
    return std::nullopt;
  }
  return data;
}

void remove_expired(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      logger()->warn("download_staging: could not remove expired ciphertext {}: {}", path.string(),
                     ec.message());
    }
  }
}

// Entries do not outlive their process, so whatever an earlier process left
// in a downloads directory can never be claimed.
void remove_orphans() {
  for (const auto& dir : all_downloads_dirs()) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code status_ec;
      if (it->symlink_status(status_ec).type() == fs::file_type::regular) {
        files.push_back(it->path());
      }
    }
    if (ec) {
      logger()->warn("download_staging: could not scan {} for startup cleanup: {}", dir.string(),
                     ec.message());
      continue;
    }
    for (const auto& file : files) {
      std::error_code remove_ec;
      const bool removed = fs::remove(file, remove_ec);
      if (remove_ec) {
        logger()->warn("download_staging: could not remove orphaned ciphertext {}: {}",
                       file.string(), remove_ec.message());
      } else if (removed) {
        logger()->info("download_staging: removed ciphertext orphaned by a previous process: {}",
                       file.string());
      }
    }
  }
}

}  // namespace

DownloadStagingStore::DownloadStagingStore(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {
  remove_orphans();
}

double DownloadStagingStore::now() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

std::vector<fs::path> DownloadStagingStore::take_expired_locked(double now) {
  std::vector<fs::path> expired;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires_at < now) {
      expired.push_back(it->second.path);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::string DownloadStagingStore::stage(const Principal& principal, std::string_view data,
                                        std::string_view name, std::string_view mime_type,
                                        double ttl_seconds) {
  // A NaN lifetime would never compare as expired and keep the file forever.
  if (!std::isfinite(ttl_seconds) || ttl_seconds < 0) {
    throw InvalidValueError(
        "The download link lifetime must be a finite number of seconds, zero or more.");
  }
  std::string token = random_bytes(DOWNLOAD_TOKEN_BYTES);
  StagedDownload entry;
  entry.lookup_id = sha256_hex(token);
  std::string blob;
  {
    Key key;
    derive_key(token, key);
    blob = seal(key, data);
  }
  entry.path = downloads_dir(principal) / entry.lookup_id;
  atomic_write_bytes(entry.path, blob);

  entry.principal_id = principal.id;
  entry.name = stored_name(name);
  entry.size_bytes = data.size();
  entry.mime_type = mime_type.empty() ? std::string(DEFAULT_MIME_TYPE) : std::string(mime_type);
  entry.created_at = now();
  entry.expires_at = entry.created_at + ttl_seconds;

  std::vector<fs::path> expired;
  {
    std::lock_guard lock(mutex_);
    expired = take_expired_locked(entry.created_at);
    entries_.emplace(entry.lookup_id, entry);
  }
  remove_expired(expired);

  // The name stays out of the info line: file names can carry personal data.
  logger()->info("download_staging: staged {} bytes for principal={}, expires in {:.0f}s",
                 entry.size_bytes, entry.principal_id, ttl_seconds);
  logger()->debug("download_staging: staged '{}' as {}", entry.name, entry.lookup_id);
  return token;
}

std::optional<ClaimedDownload> DownloadStagingStore::claim(std::string_view token,
                                                           std::string_view principal_id) {
  try {
    const std::string lookup_id = sha256_hex(token);
    std::optional<StagedDownload> entry;
    std::vector<fs::path> expired;
    {
      std::lock_guard lock(mutex_);
      expired = take_expired_locked(now());
      auto it = entries_.find(lookup_id);
      // A foreign principal's entry stays for its owner.
      if (it != entries_.end() && it->second.principal_id == principal_id) {
        entry = std::move(it->second);
        entries_.erase(it);
      }
    }
    remove_expired(expired);
    if (!entry) return std::nullopt;

    std::string error;
    const auto blob = read_whole_file(entry->path, error);
    std::error_code ignored;
    fs::remove(entry->path, ignored);
    if (!blob) {
      logger()->warn("download_staging: ciphertext missing for a live entry ({}): {}",
                     entry->lookup_id, error);
      return std::nullopt;
    }

    std::optional<std::string> plain;
    {
      Key key;
      derive_key(token, key);
      plain = open_sealed(key, *blob);
    }
    if (!plain) {
      logger()->warn("download_staging: AES-GCM decrypt failed for {}", entry->lookup_id);
      return std::nullopt;
    }
    return ClaimedDownload{std::move(*plain), std::move(entry->name), std::move(entry->mime_type)};
  } catch (const std::exception& e) {
    // Only OpenSSL or allocation failures reach here; the message never
    // carries the token.
    logger()->warn("download_staging: claim failed: {}", e.what());
    return std::nullopt;
  }
}

std::size_t DownloadStagingStore::pending_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

DownloadStagingStore& get_download_staging_store() {
  // A function-local static is initialised exactly once, also under a race.
  static DownloadStagingStore store;
  return store;
}

std::string download_link(std::string_view base_url, std::string_view token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string text = base64url_encode(token);
  text.append((4 - text.size() % 4) % 4, '=');
  return std::string(base_url) + "/downloads/" + text;
}

std::optional<std::string> token_from_link_text(std::string_view text) {
  // One named result for every return, so it is built in place: moving a
  // string of known length out of an optional draws a bogus -Warray-bounds
  // from GCC 12's optimised builds.
  auto token = base64url_decode(text);
  if (token && token->size() != DOWNLOAD_TOKEN_BYTES) token.reset();
  return token;
}

}  // namespace corvane
