// The local MCP token file and the bearer checks of /mcp. The token is the
// one secret the assistant's client holds, so it is drawn from the secure
// random source, compared in constant time and never logged.
#include "corvane/mcp/mcp_token.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_failure.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::web {
namespace {

constexpr std::size_t TOKEN_BYTES = 32;

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// What this file holds when Corvane wrote it: 64 lower-case hexadecimal
// characters.
bool is_token_form(std::string_view token) {
  return token.size() == 2 * TOKEN_BYTES && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string load_or_create_mcp_token(const std::filesystem::path& dir) {
  const auto path = dir / MCP_TOKEN_FILE_NAME;
  std::optional<std::string> text;
  try {
    text = read_handoff_file(path);
  } catch (const RuntimeError& e) {
    // On a separated install every account of the service group can put a
    // file (or a link to one of the daemon's own) here while none exists:
    // such a file is replaced, never read or re-moded.
    if (!is_enabled()) {
      throw RuntimeError(std::string("The MCP token file cannot be used: ") + e.what() + " " +
                         file_failure_advice(path));
    }
    get_logger("corvane.mcp")->warn("Replacing the MCP token file: {}", e.what());
  }
  if (text) {
    const std::string_view token = trim(*text);
    if (is_token_form(token)) {
      ensure_handoff_file_mode(path);
      return std::string(token);
    }
    if (!token.empty()) {
      // A short or hand-written token could be guessed: the file is kept
      // aside, as a damaged kept file is, and the client reads the new one.
      try {
        set_aside_unreadable(path, MCP_TOKEN_FILE,
                             "it holds no token of 64 hexadecimal characters, so a client could guess it",
                             "a new token is written in its place; give it to the MCP client");
      } catch (const UnreadableKeptFileError& e) {
        throw RuntimeError(std::string(e.what()) + " " + file_failure_advice(path));
      }
    }
  }
  std::string token = random_hex(TOKEN_BYTES);
  write_handoff_file(path, token, "the MCP token an assistant sends");
  return token;
}

StaticTokenVerifier::StaticTokenVerifier(std::string token)
    : token_(std::move(token)),
      secret_(register_secret_source([token = token_](SecretList& list) { list.add("the MCP token", token); })) {}

std::optional<AccessToken> StaticTokenVerifier::verify_token(std::string_view token) const {
  if (token.empty() || token_.empty()) return std::nullopt;
  if (std::any_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    return std::nullopt;
  }
  // The length is no secret (always 64); the content is compared in full.
  if (token.size() != token_.size() || CRYPTO_memcmp(token.data(), token_.data(), token_.size()) != 0) {
    return std::nullopt;
  }
  AccessToken record;
  record.token = std::string(token);
  record.client_id = std::string(LOCAL_CLIENT_ID);
  return record;
}

Principal principal_from_access_token(const AccessToken& token) {
  if (token.client_id == LOCAL_CLIENT_ID) return LOCAL_PRINCIPAL;
  return Principal{token.subject.value_or(token.client_id), token.email, token.display_name, token.is_admin};
}

std::optional<std::string> bearer_token_of(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer";
  const std::string_view value = trim(authorization);
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return std::nullopt;
  }
  const std::string_view token = trim(value.substr(scheme.size() + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace corvane::web
