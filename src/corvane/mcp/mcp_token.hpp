// Who may call /mcp: the local token kept in the handoff directory, the
// access-token record a bearer verifier returns, and the principal a verified
// token stands for. The browser session cookie is never consulted here: the
// token and the cookie are separate secrets for separate clients.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/secrets/live_secrets.hpp"
#include "corvane/call/principal.hpp"

namespace corvane::web {

inline constexpr std::string_view MCP_TOKEN_FILE_NAME = "mcp_token";
inline constexpr std::string_view LOCAL_CLIENT_ID = "local";

// The local token: the trimmed text of `dir`/mcp_token when it is 64
// lower-case hexadecimal characters (its mode re-asserted), else a new one
// written there with the handoff modes; a file that held anything else is
// kept aside first (kept_files).
// Throws the file layer's error for a file that cannot be read or written.
std::string load_or_create_mcp_token(const std::filesystem::path& dir);

// What a verifier knows about a presented bearer token.
struct AccessToken {
  std::string token;
  std::string client_id;
  std::vector<std::string> scopes;
  std::optional<long long> expires_at;  // Unix seconds
  std::optional<std::string> resource;
  std::optional<std::string> subject;  // the principal id in org mode
  // Org mode's identity claims.
  std::string email;
  std::string display_name;
  bool is_admin = false;
};

// Checks one presented bearer token. Local mode's is StaticTokenVerifier;
// org mode's authorization server supplies its own.
class BearerVerifier {
 public:
  virtual ~BearerVerifier() = default;
  // The record of a token this verifier accepts, none for any other.
  // Called on the web server's loop: it must not block.
  virtual std::optional<AccessToken> verify_token(std::string_view token) const = 0;
};

// Accepts exactly the local token, compared in constant time. While it
// lives the token counts as one of the daemon's live secrets.
class StaticTokenVerifier final : public BearerVerifier {
 public:
  explicit StaticTokenVerifier(std::string token);

  // BearerVerifier
  std::optional<AccessToken> verify_token(std::string_view token) const override;

 private:
  std::string token_;
  SecretSourceHandle secret_;
};

// LOCAL_PRINCIPAL for the local client; else the token's subject (its client
// id when it has none) with the claims' email, display name and admin flag.
Principal principal_from_access_token(const AccessToken& token);

// The token of an "Authorization: Bearer <token>" value (scheme compared
// without regard to case); none for any other form.
std::optional<std::string> bearer_token_of(std::string_view authorization);

}  // namespace corvane::web
