// The authorization server's HTTP endpoints: request parsing, the checks an
// OAuth framework performs before calling the server's logic, and RFC 6749
// error answers.
#include "corvane/mcp/oauth_endpoints.hpp"

#include <openssl/crypto.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <variant>

#include "corvane/crypto_util.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/mcp/oauth_client_registry.hpp"
#include "corvane/mcp/oauth_errors.hpp"
#include "corvane/mcp/org_authorization_server.hpp"
#include "corvane/mcp/redirect_uri.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/org/org_identity.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/web/http/address_rate_limiter.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Fields = std::map<std::string, std::string, std::less<>>;

// Serves the authorization server's metadata, authorize, token, register and revoke requests. Each
// handler turns the query or form body into a Fields map, makes the protocol checks, and only then
// calls OrgAuthorizationServer, which holds the codes, tokens and clients. Failed checks throw
// OAuthError, and the handler turns it into a JSON error or, once an authorization's redirect URI
// is verified, into a redirect back to the client. The routes share one Endpoints object, which is
// const apart from the rate limiter it points to. Registration is the one handler that suspends,
// while the client is being stored.
constexpr std::size_t CLIENT_SECRET_BYTES = 32;
constexpr std::size_t MAX_REDIRECT_URIS = 10;
constexpr std::size_t MAX_CLIENT_NAME_CHARACTERS = 100;
// Serves as the published list, as the default for clients that name no grants, and as the set a
// registration may choose from. Adding an entry widens all three, while token() still accepts only
// the two it names.
const std::vector<std::string> DEFAULT_GRANT_TYPES = {"authorization_code", "refresh_token"};
const std::vector<std::string> AUTH_METHODS = {"client_secret_post", "client_secret_basic", "none"};

// Removes every trailing slash, so "/mcp//" becomes "/mcp", and text made of slashes alone becomes
// empty. The issuer and requested resources both pass through here, which lets them be compared as
// plain strings.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// RFC 6749 asks for both headers on answers that carry tokens. The redirects get them too, because
// their addresses hold per-request values.
HttpResponse no_cache(HttpResponse response) {
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Pragma", "no-cache");
  return response;
}

HttpResponse json_answer(int status, const ordered_json& body) {
  // Error descriptions can quote request text, such as the name of a repeated parameter. The
  // replace handler substitutes bytes that are not UTF-8, where the default dump would throw while
  // the error is being answered.
  return no_cache(HttpResponse::json(status, body.dump(-1, ' ', false, json::error_handler_t::replace)));
}

HttpResponse error_answer(const OAuthError& error) {
  ordered_json body;
  body["error"] = error.code();
  body["error_description"] = error.description();
  HttpResponse response = json_answer(error.status(), body);
  // HTTP requires a 401 answer to name an authentication scheme; Basic is the one authenticate
  // reads from the header.
  if (error.status() == 401) response.headers.set("WWW-Authenticate", "Basic");
  return response;
}

// The fields of a form body or a query. RFC 6749 forbids repeating a
// parameter, so a repeat is refused rather than guessed at.
Fields fields_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Fields fields;
  for (const auto& [name, value] : pairs) {
    // emplace leaves an existing key alone and reports false, which is how a repeat is noticed.
    // Even a repeat with the same value is refused.
    if (!fields.emplace(name, value).second) throw OAuthError("invalid_request", "parameter " + name + " is repeated");
  }
  return fields;
}

Fields form_fields(const HttpRequest& request) {
  // The query decoder reads a form body the same way ("+" is a space).
  HttpRequest parsed;
  // The body is placed behind "/?" so that the request target parser sees it as a query; only the
  // parsed pairs are used afterwards.
  parsed.target = "/?" + request.body;
  parse_request_target(parsed);
  return fields_of(parsed.query);
}

// An empty value counts as absent, as RFC 6749 requires. Callers therefore need one check for both
// cases, and "state=" is not echoed back.
std::optional<std::string> field(const Fields& fields, std::string_view name) {
  const auto found = fields.find(name);
  if (found == fields.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> scopes;
  while (!text.empty()) {
    const auto space = text.find(' ');
    // A space at position 0 means an empty piece, which is skipped. "a  b" gives "a", then leaves
    // " b", skips the empty piece, and ends with "b".
    if (space != 0) scopes.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return scopes;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The fallback applies when the key is missing or is not a list. A list is taken as it is, without
// its non-string items: ["a", 1] gives "a", and an empty list gives an empty result, not the
// fallback.
std::vector<std::string> strings_of(const json& info, const char* key, const std::vector<std::string>& fallback) {
  const auto found = info.find(key);
  if (found == info.end() || !found->is_array()) return fallback;
  std::vector<std::string> out;
  for (const auto& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A client's self-declared name as the consent page shows it: short, and
// with nothing that moves or hides the text around it (control characters,
// bidirectional overrides and marks, line and paragraph separators).
void check_client_name(std::string_view name) {
  const auto invalid = [](const std::string& why) { throw OAuthError("invalid_client_metadata", "client_name " + why); };
  std::size_t characters = 0;
  // Counts code points while i moves by bytes, so a two-byte letter adds one to the count and two
  // to i.
  for (std::size_t i = 0; i < name.size(); ++characters) {
    const std::size_t length = utf8_sequence_length(name, i);
    // invalid throws, so a zero length never reaches the end of the loop, where i would stop
    // advancing.
    if (length == 0) invalid("is not UTF-8 text");
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(name[i + k]); };
    // The mask keeps the payload bits of the lead byte and each later byte adds six. For E2 80 AE
    // the length is 3 and the mask 0x0F, giving 2, then 0x80, then 0x202E, a right-to-left
    // override that the range check below refuses.
    char32_t cp = length == 1 ? byte(0) : byte(0) & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
    // Covers the C0 controls, DEL and the C1 controls; tab and line feed are among them, so a name
    // stays on one line.
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                      (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
    if (control || bidi) invalid("holds a control or bidirectional formatting character");
    i += length;
  }
  // Exactly 100 characters are still accepted.
  if (characters > MAX_CLIENT_NAME_CHARACTERS) {
    invalid("is longer than " + std::to_string(MAX_CLIENT_NAME_CHARACTERS) + " characters");
  }
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
// how much of a guess was right. The sizes must be compared first, since it reads a.size() bytes
// from both sides.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// RFC 6749 scope tokens joined by spaces: printable ASCII but '"' and '\\'.
bool is_scope_text(std::string_view scope) {
  // The space passes because it joins the tokens. Bytes outside ASCII fail whether char is signed
  // or not: they are either negative or above 0x7E.
  return std::all_of(scope.begin(), scope.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
}

// What the endpoints share.
struct Endpoints {
  std::shared_ptr<OrgAuthorizationServer> server;
  // Held without trailing slashes, as oauth_endpoint_routes stores it; the paths appended to it
  // and the comparisons in check_resource depend on that.
  std::string issuer;
  // Held by pointer so that the const methods can still charge it, and so that one limiter counts
  // all registrations served by these routes. The division turns the per-minute rate into a
  // per-second one.
  std::shared_ptr<AddressRateLimiter> registrations = std::make_shared<AddressRateLimiter>(
      RateLimit{REGISTRATION_BURST, REGISTRATIONS_PER_MINUTE / 60, MAX_REGISTERING_ADDRESSES});

  std::string resource() const { return issuer + "/mcp"; }

  // RFC 8707: a token is only ever for this server's /mcp.
  void check_resource(const std::optional<std::string>& requested) const {
    if (!requested) return;
    const std::string wanted = without_trailing_slashes(*requested);
    // Both the issuer itself and its /mcp address are accepted. A request that names no resource
    // passes above.
    if (wanted != resource() && wanted != issuer) {
      throw OAuthError("invalid_target", "the requested resource is not served here");
    }
  }

  // The client of a /token or /revoke request, authenticated.
  std::pair<std::string, json> authenticate(const HttpRequest& request, const Fields& fields) const {
    std::optional<std::string> id = field(fields, "client_id");
    std::optional<std::string> secret = field(fields, "client_secret");
    bool basic = false;
    // The scheme name is matched without regard to case. The size test asks for at least one
    // character after the prefix; without a usable Basic header, the form's client_id and
    // client_secret stand.
    if (const auto header = request.headers.get("Authorization"); header && header->size() > 6 &&
                                                                  std::equal(header->begin(), header->begin() + 6,
                                                                             "Basic ", [](char a, char b) {
                                                                               return std::tolower(a) ==
                                                                                      std::tolower(b);
                                                                             })) {
      const auto decoded = base64_decode_strict(header->substr(6));
      // Splits at the first colon, so later ones belong to the secret: "ab:c:d" gives id "ab" and
      // secret "c:d". Text that does not decode shares the refusal for a missing colon.
      const auto colon = decoded ? decoded->find(':') : std::string::npos;
      if (colon == std::string::npos) throw OAuthError("invalid_client", "malformed Basic credentials", 401);
      HttpRequest parts;
      // RFC 6749 has clients form-encode both parts before joining them, so they go through the
      // query decoder. An id that contains a colon must arrive as %3A.
      parts.target = "/?i=" + decoded->substr(0, colon) + "&s=" + decoded->substr(colon + 1);
      parse_request_target(parts);
      // Credentials from the header replace any in the form; the two are not compared.
      id = parts.query_param("i");
      secret = parts.query_param("s");
      basic = true;
    }
    if (!id) throw OAuthError("invalid_client", "client authentication failed", 401);
    auto info = server->get_client(*id);
    // An unknown client gets the same answer as a wrong secret, so the reply does not reveal which
    // ids are registered.
    if (!info) throw OAuthError("invalid_client", "client authentication failed", 401);
    // The default matches the one client_information applies, so an entry without the member is
    // treated as a client that posts its secret.
    const std::string method = info->value("token_endpoint_auth_method", "client_secret_post");
    // A client registered with "none" is identified by its id alone, and a secret it sends is
    // ignored. What it must prove lies in the code verifier or in the token it presents.
    if (method != "none") {
      const std::string expected = info->value("client_secret", "");
      // The test for an empty stored secret keeps an entry without one from being matched by an
      // empty secret.
      if (!secret || expected.empty() || !equal_secret(*secret, expected)) {
        throw OAuthError("invalid_client", "client authentication failed", 401);
      }
      // The secret must come the way the client registered. With client_secret_post and a Basic
      // header, the left side is false and basic is true, so the request is refused although the
      // secret is right.
      if ((method == "client_secret_basic") != basic) {
        throw OAuthError("invalid_client", "client authentication failed", 401);
      }
    }
    return {*id, std::move(*info)};
  }

  HttpResponse metadata() const {
    ordered_json body;
    body["issuer"] = issuer;
    body["authorization_endpoint"] = issuer + "/authorize";
    body["token_endpoint"] = issuer + "/token";
    body["registration_endpoint"] = issuer + "/register";
    body["response_types_supported"] = {"code"};
    body["grant_types_supported"] = DEFAULT_GRANT_TYPES;
    body["token_endpoint_auth_methods_supported"] = AUTH_METHODS;
    body["revocation_endpoint"] = issuer + "/revoke";
    body["revocation_endpoint_auth_methods_supported"] = AUTH_METHODS;
    body["code_challenge_methods_supported"] = {"S256"};
    return HttpResponse::json(200, body.dump());
  }

  // The checked client information of a registration request, or the
  // refusal to answer: too many from its address, or bad metadata.
  std::variant<json, HttpResponse> registration_of(const HttpRequest& request) const {
    // Charged before the body is parsed, so malformed registrations count against the address too.
    // A returned value is the wait in seconds.
    if (const auto wait = registrations->take(request.peer_address, server->now())) {
      // Rounded up so the client is never told to come back too early: a wait of 0.4 seconds is
      // announced as 1.
      const auto seconds = static_cast<long long>(std::ceil(*wait));
      HttpResponse refused = error_answer(OAuthError(
          "temporarily_unavailable",
          "too many registrations from this address; try again in " + std::to_string(seconds) + " seconds", 429));
      refused.headers.set("Retry-After", std::to_string(seconds));
      return refused;
    }
    try {
      const json metadata = parse_input_json(request.body);
      if (!metadata.is_object()) throw OAuthError("invalid_client_metadata", "the registration is not a JSON object");
      // What the client sent counts, also what is not kept.
      if (metadata.dump(-1, ' ', false, json::error_handler_t::replace).size() > MAX_REGISTRATION_BYTES) {
        throw OAuthError("invalid_client_metadata",
                         "registration metadata exceeds " + std::to_string(MAX_REGISTRATION_BYTES) + " bytes");
      }
      return client_information(metadata);
    } catch (const OAuthError& error) {
      return error_answer(error);
    }
  }

  // The RFC 7591 metadata this server reads, checked and bounded, with the
  // issued credentials; other metadata is neither kept nor echoed.
  static json client_information(const json& metadata) {
    json info = json::object();
    const auto invalid = [](const std::string& what) { throw OAuthError("invalid_client_metadata", what); };
    const auto redirects = metadata.find("redirect_uris");
    if (redirects == metadata.end() || !redirects->is_array() || redirects->empty()) invalid("redirect_uris is required");
    if (redirects->size() > MAX_REDIRECT_URIS) {
      throw OAuthError("invalid_redirect_uri", "at most " + std::to_string(MAX_REDIRECT_URIS) + " redirect URIs");
    }
    std::size_t redirect_bytes = 0;
    for (const auto& uri : *redirects) {
      if (!uri.is_string()) throw OAuthError("invalid_redirect_uri", "each redirect URI must be a string");
      // Called for its checks alone; the result is dropped and the URI is kept as the client wrote
      // it, because authorize compares the text exactly.
      parse_redirect_uri(uri.get<std::string>());
      redirect_bytes += uri.get_ref<const std::string&>().size();
    }
    if (redirect_bytes > MAX_REDIRECT_URIS_TOTAL_BYTES) {
      throw OAuthError("invalid_redirect_uri",
                       "redirect_uris together exceed " + std::to_string(MAX_REDIRECT_URIS_TOTAL_BYTES) + " bytes");
    }
    info["redirect_uris"] = *redirects;
    // An omitted method means client_secret_post, so such a client is issued a secret below.
    const std::string method = metadata.value("token_endpoint_auth_method", "client_secret_post");
    if (!contains(AUTH_METHODS, method)) invalid("token_endpoint_auth_method is not supported");
    info["token_endpoint_auth_method"] = method;
    std::vector<std::string> grants = DEFAULT_GRANT_TYPES;
    if (metadata.contains("grant_types")) {
      if (!metadata["grant_types"].is_array()) invalid("grant_types must be a list");
      grants = strings_of(metadata, "grant_types", {});
      // A client may leave out refresh_token but not authorization_code. Registering only the
      // latter is accepted, and token() then refuses its refresh requests.
      if (!contains(grants, "authorization_code") ||
          std::any_of(grants.begin(), grants.end(), [](const auto& g) { return !contains(DEFAULT_GRANT_TYPES, g); })) {
        invalid("grant_types must be authorization_code and refresh_token");
      }
    }
    info["grant_types"] = grants;
    const auto responses = strings_of(metadata, "response_types", {"code"});
    if (responses != std::vector<std::string>{"code"}) invalid("response_types must be code");
    info["response_types"] = responses;
    for (const char* key : {"scope", "client_name"}) {
      // contains must come first, since reading a missing key of a const object with [] is
      // undefined. A null is left out of the stored entry, because the later info->value("scope",
      // "") would throw on one.
      if (!metadata.contains(key) || metadata[key].is_null()) continue;
      if (!metadata[key].is_string()) invalid(std::string(key) + " must be a string");
      info[key] = metadata[key];
    }
    if (info.contains("client_name")) check_client_name(info["client_name"].get<std::string>());
    if (info.contains("scope")) {
      const auto& scope = info["scope"].get_ref<const std::string&>();
      if (scope.size() > MAX_SCOPE_BYTES) invalid("scope is longer than " + std::to_string(MAX_SCOPE_BYTES) + " bytes");
      if (!is_scope_text(scope)) invalid("scope holds a character no scope may hold");
    }
    info["client_id"] = base64url_encode(random_bytes(CLIENT_SECRET_BYTES));
    info["client_id_issued_at"] = static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                             std::chrono::system_clock::now().time_since_epoch())
                                                             .count());
    // A client using "none" gets no secret at all; authenticate skips the secret check for it.
    if (method != "none") {
      info["client_secret"] = base64url_encode(random_bytes(CLIENT_SECRET_BYTES));
      // In RFC 7591 a zero here means that the secret does not expire.
      info["client_secret_expires_at"] = 0;
    }
    return info;
  }

  HttpResponse authorize(const HttpRequest& request) const {
    Fields fields;
    try {
      fields = request.method == "POST" ? form_fields(request) : fields_of(request.query);
    } catch (const OAuthError& error) {
      return error_answer(error);
    }
    // Until the client and its redirect URI are known, errors go to the browser.
    const auto client_id = field(fields, "client_id");
    // A missing client_id takes the same path as an unknown one.
    const auto info = client_id ? server->get_client(*client_id) : std::nullopt;
    if (!info) return error_answer(OAuthError("invalid_request", "unknown client_id"));
    const auto registered = strings_of(*info, "redirect_uris", {});
    auto redirect_uri = field(fields, "redirect_uri");
    const bool explicit_redirect = redirect_uri.has_value();
    // With a single registered URI the client may omit the parameter. With several the choice
    // would be a guess, so the request fails below.
    if (!redirect_uri && registered.size() == 1) redirect_uri = registered.front();
    // Compared as exact text, so a differing trailing slash or letter case is refused. Redirecting
    // before this check would send the browser to an address the client never registered.
    if (!redirect_uri || !contains(registered, *redirect_uri)) {
      return error_answer(OAuthError("invalid_request", "redirect_uri is not registered for this client"));
    }
    // Read once: the error redirect below and the code's redirect later go
    // where this reading says. A client stored by an earlier version with a
    // URI read two ways is refused here, in the browser.
    std::optional<RedirectUri> target;
    try {
      target = parse_redirect_uri(*redirect_uri);
    } catch (const OAuthError& error) {
      return error_answer(OAuthError("invalid_request", error.description()));
    }
    const auto state = field(fields, "state");
    try {
      // From here a failure is reported by redirect. An absent parameter compares unequal to the
      // text and is refused like a wrong one.
      if (field(fields, "response_type") != "code") {
        throw OAuthError("unsupported_response_type", "response_type must be code");
      }
      const auto challenge = field(fields, "code_challenge");
      // A SHA-256 digest in unpadded base64url is 43 characters long, so nothing shorter can be a
      // valid S256 challenge.
      if (!challenge || challenge->size() < 43 || challenge->size() > 128) {
        throw OAuthError("invalid_request", "a code_challenge is required");
      }
      if (field(fields, "code_challenge_method") != "S256") {
        throw OAuthError("invalid_request", "code_challenge_method must be S256");
      }
      AuthorizationParams params;
      params.state = state;
      params.code_challenge = *challenge;
      params.redirect_uri = *redirect_uri;
      // Remembered with the code, because code_grant demands redirect_uri again only if it was
      // sent here.
      params.redirect_uri_provided_explicitly = explicit_redirect;
      if (const auto scope = field(fields, "scope")) {
        params.scopes = split_scopes(*scope);
        // A client registered without a scope has an empty list, so any scope it asks for is
        // refused; asking for none passes.
        const auto allowed = split_scopes(info->value("scope", ""));
        for (const auto& wanted : params.scopes) {
          if (!contains(allowed, wanted)) throw OAuthError("invalid_scope", "scope " + wanted + " is not allowed");
        }
      }
      params.resource = field(fields, "resource");
      check_resource(params.resource);
      // One value chooses the cookie name read from the request and is passed on to the server, so
      // both agree on whether the issuer uses https.
      const bool secure = is_https_origin(issuer);
      const StartedAuthorization started = server->authorize(
          *client_id, params, request.cookie(attempt_cookie_name(AttemptKind::authorization, secure)), secure);
      HttpResponse response = no_cache(HttpResponse::redirect(302, started.idp_url));
      // The provider's return and the consent post answer only this browser.
      response.headers.add("Set-Cookie", started.set_cookie);
      return response;
    } catch (const OAuthError& error) {
      std::vector<std::pair<std::string, std::string>> params{{"error", error.code()},
                                                              {"error_description", error.description()}};
      // The state goes back unchanged so the client can match the error to its request; it is left
      // out when none was sent.
      if (state) params.emplace_back("state", *state);
      // target is set on this path, because the try block is entered only after the URI was
      // parsed.
      return no_cache(HttpResponse::redirect(302, target->with_params(params)));
    }
  }

  HttpResponse token(const HttpRequest& request) const {
    try {
      const Fields fields = form_fields(request);
      const auto grant = field(fields, "grant_type");
      if (grant == IDENTITY_ASSERTION_GRANT) {
        throw OAuthError("unsupported_grant_type", "This authorization server does not accept identity assertions");
      }
      // A missing grant_type is refused here as well, which makes the later uses of *grant valid.
      if (grant != "authorization_code" && grant != "refresh_token") {
        throw OAuthError("unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
      }
      const auto [client_id, info] = authenticate(request, fields);
      // An entry without grant_types is read as allowing both grants, the same default as at
      // registration.
      if (!contains(strings_of(info, "grant_types", DEFAULT_GRANT_TYPES), *grant)) {
        throw OAuthError("unauthorized_client", "this client may not use " + *grant);
      }
      const TokenResponse tokens =
          *grant == "authorization_code" ? code_grant(client_id, fields) : refresh_grant(client_id, fields);
      return json_answer(200, tokens.to_json());
    } catch (const OAuthError& error) {
      return error_answer(error);
    }
  }

  // Every check runs before exchange_authorization_code is called, so a request refused here never
  // reaches the exchange.
  TokenResponse code_grant(const std::string& client_id, const Fields& fields) const {
    const auto code_text = field(fields, "code");
    if (!code_text) throw OAuthError("invalid_request", "code is required");
    // A code issued to another client reads as absent.
    const auto code = server->load_authorization_code(client_id, *code_text);
    if (!code) throw OAuthError("invalid_grant", "authorization code does not exist");
    // A code is still accepted at the very instant it expires.
    if (code->expires_at < server->now()) throw OAuthError("invalid_grant", "authorization code has expired");
    const auto redirect_uri = field(fields, "redirect_uri");
    // A redirect_uri sent at authorization must be repeated here exactly. If it was omitted there
    // it may be omitted again, but one that is sent must still match the URI that was used.
    if ((code->redirect_uri_provided_explicitly || redirect_uri) && redirect_uri != code->redirect_uri) {
      throw OAuthError("invalid_request", "redirect_uri did not match the one used when creating auth code");
    }
    const auto verifier = field(fields, "code_verifier");
    // Hashing the verifier must give the challenge stored with the code, which shows that the
    // caller is the one who started the authorization.
    if (!verifier || !equal_secret(s256_challenge(*verifier), code->code_challenge)) {
      throw OAuthError("invalid_grant", "incorrect code_verifier");
    }
    if (const auto resource = field(fields, "resource")) {
      check_resource(resource);
      // check_resource accepts two addresses, so the two requests are also compared with each
      // other: the issuer at authorization and its /mcp here is refused. If the authorization
      // named none, either passes.
      if (code->resource && without_trailing_slashes(*code->resource) != without_trailing_slashes(*resource)) {
        throw OAuthError("invalid_target", "resource does not match the authorization request");
      }
    }
    return server->exchange_authorization_code(client_id, *code);
  }

  TokenResponse refresh_grant(const std::string& client_id, const Fields& fields) const {
    const auto token_text = field(fields, "refresh_token");
    if (!token_text) throw OAuthError("invalid_request", "refresh_token is required");
    const auto record = server->load_refresh_token(client_id, *token_text);
    if (!record) throw OAuthError("invalid_grant", "refresh token does not exist");
    check_resource(field(fields, "resource"));
    // Stays empty when the request names no scope; the loop then checks nothing and the server
    // receives the empty list.
    std::vector<std::string> scopes;
    if (const auto scope = field(fields, "scope")) scopes = split_scopes(*scope);
    for (const auto& wanted : scopes) {
      // A refresh can narrow the scopes but not add one that the refresh token does not hold.
      if (!contains(record->scopes, wanted)) {
        throw OAuthError("invalid_scope", "cannot request scope " + wanted + " not provided by refresh token");
      }
    }
    return server->exchange_refresh_token(client_id, *record, scopes);
  }

  HttpResponse revoke(const HttpRequest& request) const {
    try {
      const Fields fields = form_fields(request);
      const auto [client_id, info] = authenticate(request, fields);
      const auto token_text = field(fields, "token");
      if (!token_text) throw OAuthError("invalid_request", "token is required");
      server->revoke_token(client_id, *token_text);
      // Nothing is said about whether the token existed; RFC 7009 asks for success on unknown
      // tokens too.
      return no_cache(HttpResponse::json(200, "{}"));
    } catch (const OAuthError& error) {
      return error_answer(error);
    }
  }
};

template <class Method>
Route endpoint(std::vector<std::string> methods, std::string path, std::shared_ptr<const Endpoints> endpoints,
               Method method) {
  // Each handler holds its own shared pointer, so the Endpoints object lives as long as any route
  // does. The method runs to its end without suspending, so it must not block the event loop.
  HttpHandler handler = [endpoints, method](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    co_return ((*endpoints).*method)(request);
  };
  return Route{std::move(methods), std::move(path), std::move(handler)};
}

}  // namespace

std::vector<Route> oauth_endpoint_routes(std::shared_ptr<OrgAuthorizationServer> server, std::string issuer_url) {
  // Only the first two members are given; the rate limiter comes from its default initializer,
  // once for all the routes.
  auto endpoints = std::make_shared<const Endpoints>(Endpoints{std::move(server), without_trailing_slashes(issuer_url)});
  HttpHandler metadata = [endpoints](HttpRequest&) -> asio::awaitable<HttpResponse> { co_return endpoints->metadata(); };
  std::vector<Route> routes;
  routes.push_back(Route{{"GET"}, std::string(AUTHORIZATION_SERVER_WELL_KNOWN), std::move(metadata)});
  routes.push_back(endpoint({"GET", "POST"}, "/authorize", endpoints, &Endpoints::authorize));
  routes.push_back(endpoint({"POST"}, "/token", endpoints, &Endpoints::token));
  // The captured pointer belongs to the handler object, not to the coroutine, so the handler must
  // outlive the wait below, after which the coroutine continues.
  HttpHandler registration = [endpoints](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto checked = endpoints->registration_of(request);
    if (auto* refused = std::get_if<HttpResponse>(&checked)) co_return std::move(*refused);
    json info = std::move(std::get<json>(checked));
    // Stored on a worker: the registration waits for the disk, the loop
    // serves other requests meanwhile.
    std::optional<OAuthError> refused;
    try {
      co_await endpoints->server->register_client_on_workers(info);
    } catch (const OAuthError& error) {
      refused = error;
    }
    // The credentials are sent only after the store succeeded. On an OAuthError the client
    // receives the error and never sees the id and secret generated for it.
    co_return refused ? error_answer(*refused) : json_answer(201, info);
  };
  routes.push_back(Route{{"POST"}, "/register", std::move(registration)});
  routes.push_back(endpoint({"POST"}, "/revoke", endpoints, &Endpoints::revoke));
  return routes;
}

}  // namespace corvane::web
