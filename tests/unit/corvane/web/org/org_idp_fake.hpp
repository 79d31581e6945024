// A loopback identity provider for the org route tests and the
// authorization server's: its token endpoint answers the next code with an
// ID token of the claims the test chose (the sign-in's nonce included), or
// with the error status the test set. Tests read the nonce and state off
// the authorization URL the routes redirect to.
#pragma once

#include <nlohmann/json.hpp>

#include <boost/url/parse.hpp>

#include <chrono>
#include <mutex>
#include <string>

#include "corvane/loopback_http_server.hpp"
#include "corvane/org/jwt_signer.hpp"
#include "corvane/org/org_identity.hpp"

namespace corvane::testing {

// Now in whole seconds of the system clock, which the daemon's clock reads.
// std::time reads a coarser clock that may still show the second before
// one the daemon already saw, so a sign-in dated with it may come out older
// than the step-up it answers.
inline double whole_seconds_now() {
  return static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count());
}

// The value of query parameter `name` of an absolute or relative URL; "".
inline std::string url_query_value(const std::string& url, const std::string& name) {
  const auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "";
  for (const auto& param : parsed->params()) {
    if (param.key == name) return std::string(param.value);
  }
  return "";
}

// An attempt cookie ("name=value" of one entry) with one byte of its
// sealed record changed, well past the entry's tag.
inline std::string altered_attempt_cookie(std::string cookie) {
  char& byte = cookie[cookie.size() - 20];
  byte = byte == 'A' ? 'B' : 'A';
  return cookie;
}

class OrgIdpFake {
 public:
  static constexpr const char* CLIENT_ID = "corvane";

  OrgIdpFake() : server_([this](const LoopbackHttpServer::Request& request) { return answer(request); }) {}

  std::string base_url() const { return server_.base_url(); }

  // The provider as discovery would have completed it.
  IdpConfig config() const {
    IdpConfig idp;
    idp.issuer = base_url();
    idp.token_issuer = base_url();
    idp.client_id = CLIENT_ID;
    idp.authorization_endpoint = base_url() + "/auth";
    idp.token_endpoint = base_url() + "/token";
    idp.jwks_uri = base_url() + "/jwks";
    return idp;
  }

  // The next code yields an ID token of `claims` (iss, aud, iat and exp
  // added where missing) with `nonce`.
  void sign_in_as(nlohmann::json claims, std::string nonce) {
    std::lock_guard lock(mutex_);
    claims_ = std::move(claims);
    nonce_ = std::move(nonce);
    status_ = 200;
  }
  // The token endpoint answers `status` with an OAuth error body.
  void fail_with(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  int token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
  }

 private:
  LoopbackHttpServer::Reply answer(const LoopbackHttpServer::Request& request) {
    const std::vector<std::pair<std::string, std::string>> json_type{{"Content-Type", "application/json"}};
    if (request.target == "/jwks") return {200, json_type, signer_.jwks().dump()};
    std::lock_guard lock(mutex_);
    ++token_requests_;
    if (status_ != 200) return {status_, json_type, R"({"error":"invalid_grant"})"};
    nlohmann::json claims = claims_;
    const double now = whole_seconds_now();
    if (!claims.contains("iss")) claims["iss"] = base_url();
    if (!claims.contains("aud")) claims["aud"] = CLIENT_ID;
    if (!claims.contains("iat")) claims["iat"] = now;
    if (!claims.contains("exp")) claims["exp"] = now + 600;
    claims["nonce"] = nonce_;
    return {200, json_type, nlohmann::json{{"id_token", signer_.sign(claims, "ES256")}}.dump()};
  }

  JwtSigner signer_;
  mutable std::mutex mutex_;
  nlohmann::json claims_ = {{"sub", "ann-1"}};
  std::string nonce_;
  int status_ = 200;
  int token_requests_ = 0;
  LoopbackHttpServer server_;
};

}  // namespace corvane::testing
