// Atlassian's sign-in steps over the shared HTTP client. The account lookup
// after the site choice is best effort: a record without the e-mail still
// signs the person in (only identity-based auto-accept rules miss it).
#include "corvane/connectors/atlassian/atlassian_auth.hpp"

#include <fstream>
#include <optional>

#include "corvane/text/canonical_json.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::connectors::atlassian {
namespace {

using nlohmann::json;

auto logger() { return get_logger("corvane.atlassian_oauth"); }

// Gives empty text for a missing key, a value that is not a string, and a value that is no object,
// which includes the discarded result of a failed parse. Callers can therefore pass any parsed
// answer and test only for emptiness.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Reads one root address from the section. A missing, null or empty entry means the fallback,
// while an entry that is present but unusable throws, so a mistyped address never turns silently
// into the default.
std::string endpoint(const json& section, const char* key, std::string_view fallback) {
  if (!section.is_object()) return std::string(fallback);
  const auto it = section.find(key);
  if (it == section.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
    return std::string(fallback);
  }
  // A value that is not a string is dumped only so that the message can show it: a bare 8080 is
  // refused as '8080'.
  const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
  if (!it->is_string() || !is_token_safe_url(value)) {
    throw ConfigurationError("The organization config's atlassian." + std::string(key) + " '" + value +
                             "' is not allowed: use https, or http only on this machine.");
  }
  const std::size_t authority = value.find("://") + 3;
  std::string root = value;
  if (root.size() > authority && root.back() == '/') root.pop_back();
  if (root.find_first_of("/?#", authority) != std::string::npos || root.size() == authority) {
    throw ConfigurationError("The organization config's atlassian." + std::string(key) + " '" + value +
                             "' must be a scheme, host and port only, such as https://host:port.");
  }
  return root;
}

// Bytes that are not valid UTF-8 become the replacement character; the library's default handler
// would throw instead.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// One JSON call; a transport failure or a status outside 2xx throws
// AtlassianOAuthError "<prefix><cause>". A 2xx body that is not JSON
// throws the parser's error.
json send_json(HttpRequest request, const std::string& failure_prefix) {
  // Set here for both the token posts and the bearer reads, so a timeout the caller put into the
  // request is overwritten.
  request.timeout = HTTP_TIMEOUT;
  HttpResponse response;
  try {
    response = HttpClient().send(request);
  } catch (const HttpClientError& e) {
    // The transport error stays nested inside the new one, so a handler can still reach the
    // original cause.
    std::throw_with_nested(AtlassianOAuthError(failure_prefix + e.what()));
  }
  if (response.status < 200 || response.status > 299) {
    std::string text = failure_prefix + http_failure_cause(response.status, response.body);
    // Only a 4xx answer whose "error" is exactly "invalid_grant" counts as a refused grant. The
    // same text under a 500 stays a general failure, which leaves a later retry open. The refused
    // type derives from AtlassianOAuthError, so handlers of the general error catch it too.
    if (response.status >= 400 && response.status < 500 &&
        text_member(parse_input_json(response.body), "error") == "invalid_grant") {
      throw AtlassianGrantRefusedError(std::move(text));
    }
    throw AtlassianOAuthError(std::move(text));
  }
  // An InvalidValueError from the reader leaves as AtlassianOAuthError, with the prefix in front
  // and the original nested.
  try {
    return read_input_json(response.body);
  } catch (const InvalidValueError& e) {
    std::throw_with_nested(AtlassianOAuthError(failure_prefix + "the answer could not be read: " + e.what()));
  }
}

// Shared by the code exchange and the refresh, which differ in the body's members and the failure
// prefix. The body goes out as JSON, not form-encoded.
json post_token(const std::string& auth_root, const json& body, const std::string& failure_prefix) {
  HttpRequest request;
  request.method = "POST";
  request.url = auth_root + "/oauth/token";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = dump(body);
  return send_json(std::move(request), failure_prefix);
}

HttpRequest bearer_get(const std::string& url, const std::string& access_token) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  return request;
}

// Asks Jira's "myself" resource on the chosen site, so it needs the cloud id and runs after the
// site choice. Every standard exception ends as an empty address and a debug line, which is why
// the failure prefix is empty. The id is percent-encoded so that a "/" or "?" in it cannot change
// the path.
std::string fetch_account_email(const std::string& api_root, const std::string& access_token,
                                 const std::string& cloud_id) {
  try {
    const json me = send_json(
        bearer_get(api_root + "/ex/jira/" + percent_encode(cloud_id) + "/rest/api/3/myself", access_token),
        "");
    return text_member(me, "emailAddress");
  } catch (const std::exception& e) {
    logger()->debug("Could not resolve Atlassian account email (non-fatal): {}", e.what());
    return {};
  }
}

}  // namespace

// Used by build_authorize_url when the caller passes no scopes. "offline_access" asks for a
// refresh token; without it the sign-in would last only as long as the access token. The list is
// built at program start, so a static initializer in another source file must not read it.
const std::vector<std::string> DEFAULT_SCOPES = {
    "read:jira-work",          "write:jira-work",       "read:jira-user",
    "read:space:confluence",   "read:page:confluence",  "write:page:confluence",
    "read:content:confluence", "read:content-details:confluence",
    "write:content:confluence", "read:attachment:confluence", "offline_access"};

// The two roots are read independently: a section may set one and leave the other at its default.
// A section that is not an object, null included, gives both defaults.
AtlassianEndpoints atlassian_endpoints(const json& section) {
  return {endpoint(section, "auth_root", DEFAULT_AUTH_ROOT), endpoint(section, "api_root", DEFAULT_API_ROOT)};
}

nlohmann::ordered_json AtlassianTokenRecord::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_token"] = access_token;
  out["refresh_token"] = refresh_token;
  out["cloud_id"] = cloud_id;
  out["site_url"] = site_url;
  out["account_email"] = account_email;
  return out;
}

// Takes the first non-empty text of "error_description", "error" and "message", then Jira's form.
// Status 400 with {"error": "invalid_grant", "error_description": "Token expired"} gives "HTTP
// 400: Token expired". A body that is not a JSON object, such as an HTML page, gives the status
// alone.
std::string http_failure_cause(int status, const std::string& body) {
  std::string cause = "HTTP " + std::to_string(status);
  const json parsed = parse_input_json(body);
  if (!parsed.is_object()) return cause;
  std::string detail = text_member(parsed, "error_description");
  if (detail.empty()) detail = text_member(parsed, "error");
  if (detail.empty()) detail = text_member(parsed, "message");
  if (detail.empty()) {
    // Jira's form: {"errorMessages": [...], "errors": {"field": "text"}}.
    std::vector<std::string> parts;
    if (const auto messages = parsed.find("errorMessages"); messages != parsed.end() && messages->is_array()) {
      for (const auto& message : *messages) {
        if (message.is_string()) parts.push_back(message.get<std::string>());
      }
    }
    // Field errors follow the general messages: ["Not saved"] with {"summary": "required"} becomes
    // "Not saved; summary: required". Entries that are not strings are skipped.
    if (const auto errors = parsed.find("errors"); errors != parsed.end() && errors->is_object()) {
      for (const auto& [field, message] : errors->items()) {
        if (message.is_string()) parts.push_back(field + ": " + message.get<std::string>());
      }
    }
    detail = join(parts, "; ");
  }
  return detail.empty() ? cause : cause + ": " + detail;
}

// The challenge travels here, its verifier only in exchange_code, so an intercepted code cannot be
// redeemed without the verifier. Scopes are sent as one blank-separated parameter.
std::string build_authorize_url(const std::string& client_id, const std::string& redirect_uri, const std::string& state,
                                const std::string& code_challenge, const std::vector<std::string>& scopes,
                                const std::string& auth_root) {
  const std::string query = form_query({{"audience", std::string(AUDIENCE)},
                                        {"client_id", client_id},
                                        {"scope", join(scopes.empty() ? DEFAULT_SCOPES : scopes, " ")},
                                        {"redirect_uri", redirect_uri},
                                        {"state", state},
                                        {"response_type", "code"},
                                        {"prompt", "consent"},
                                        {"code_challenge", code_challenge},
                                        {"code_challenge_method", "S256"}});
  return auth_root + "/authorize?" + query;
}

// The redirect URI must be the one the authorize URL carried, and the verifier the one its
// challenge was derived from, or the server refuses the code.
json exchange_code(const std::string& client_id, const std::string& client_secret, const std::string& code,
                   const std::string& redirect_uri, const std::string& code_verifier, const std::string& auth_root) {
  json answer = post_token(auth_root,
                           {{"grant_type", "authorization_code"},
                            {"client_id", client_id},
                            {"client_secret", client_secret},
                            {"code", code},
                            {"redirect_uri", redirect_uri},
                            {"code_verifier", code_verifier}},
                           "Atlassian OAuth exchange failed: ");
  // The answer holds secrets; none of it goes into the message.
  if (text_member(answer, "access_token").empty()) {
    // A 2xx answer can still lack the token. The refresh token is not checked here, so it may be
    // absent from the returned answer.
    throw AtlassianOAuthError("Atlassian OAuth did not return an access token");
  }
  return answer;
}

// The save comes last, so a failed listing, an empty list or a throwing picker leaves an existing
// token file as it was. A failed e-mail lookup does not stop the save.
AtlassianTokenRecord resolve_resource_and_save(const std::filesystem::path& token_file,
                                               const std::string& access_token, const std::string& refresh_token,
                                               const SitePicker& pick_resource, const std::string& api_root) {
  const json sites = send_json(bearer_get(api_root + "/oauth/token/accessible-resources", access_token),
                               "Could not list accessible Atlassian sites: ");
  if (!sites.is_array() || sites.empty()) {
    throw AtlassianOAuthError("No accessible Atlassian sites were returned for this account.");
  }
  json chosen;
  // A lone site is taken without asking, even when a picker was passed.
  if (sites.size() == 1) {
    chosen = sites[0];
  } else {
    // Atlassian lists one site once per kind of scope; those entries go to
    // the picker as they are.
    if (!pick_resource) {
      std::vector<std::string> urls;
      for (const auto& site : sites) {
        urls.push_back(site.is_object() && site.contains("url") ? text_member(site, "url") : std::string("?"));
      }
      throw AtlassianOAuthError("Multiple Atlassian sites are accessible (" + join(urls, ", ") +
                                "); pass pick_resource to choose one.");
    }
    // The picker should return one of the entries it was given, since the id and address below are
    // read from whatever comes back.
    chosen = pick_resource(sites);
  }
  AtlassianTokenRecord record;
  record.access_token = access_token;
  record.refresh_token = refresh_token;
  record.cloud_id = text_member(chosen, "id");
  record.site_url = text_member(chosen, "url");
  record.account_email = fetch_account_email(api_root, access_token, record.cloud_id);
  save_token_file(token_file, record);
  logger()->info("Atlassian OAuth complete for site {}", record.site_url);
  return record;
}

AtlassianTokenRecord authorize_interactive(const std::string& client_id, const std::string& client_secret,
                                           const std::filesystem::path& token_file,
                                           const std::vector<std::string>& scopes, const SitePicker& pick_resource,
                                           const InteractiveOptions& options) {
  BrowserOAuthOptions runner;
  runner.port = options.port;
  runner.path = ATLASSIAN_REDIRECT_PATH;
  runner.timeout = options.timeout;
  runner.open_browser = options.open_browser;
  // Filled by the second callback, because the runner's own result is not used. Both callbacks
  // capture locals by reference, so they must not outlive this call.
  std::optional<AtlassianTokenRecord> record;
  try {
    run_browser_oauth(
        [&](const std::string& redirect_uri, const std::string& state, const std::string& challenge) {
          return build_authorize_url(client_id, redirect_uri, state, challenge, scopes, options.endpoints.auth_root);
        },
        // The site is chosen and the record saved before the browser's page
        // is answered, so its "connected" means the whole sign-in is done.
        [&](const std::string& code, const std::string& redirect_uri, const std::string& verifier) {
          const json answer =
              exchange_code(client_id, client_secret, code, redirect_uri, verifier, options.endpoints.auth_root);
          record = resolve_resource_and_save(token_file, text_member(answer, "access_token"),
                                             text_member(answer, "refresh_token"), pick_resource,
                                             options.endpoints.api_root);
          return json::object();
        },
        runner);
  } catch (const OAuthLoopbackError& e) {
    std::throw_with_nested(AtlassianOAuthError(std::string("Atlassian sign-in failed: ") + e.what()));
  }
  // Relies on the runner returning normally only after the second callback has completed;
  // otherwise there would be no record to read.
  return *record;
}

// Touches no file: storing the new tokens is left to the caller. A revoked or spent refresh token
// arrives as AtlassianGrantRefusedError from send_json, which tells the caller that a new sign-in
// is needed.
json refresh(const std::string& client_id, const std::string& client_secret, const std::string& refresh_token,
             const std::string& auth_root) {
  return post_token(auth_root,
                    {{"grant_type", "refresh_token"},
                     {"client_id", client_id},
                     {"client_secret", client_secret},
                     {"refresh_token", refresh_token}},
                    "Atlassian token refresh failed: ");
}

json load_token_file(const std::filesystem::path& token_file) {
  std::error_code ec;
  // Only a lookup that succeeded and found nothing counts as "not signed in". When the lookup
  // itself fails, for instance on a directory that may not be searched, the open below decides and
  // its error carries that cause.
  if (!std::filesystem::exists(token_file, ec) && !ec) {
    throw AtlassianOAuthError("No Atlassian token found at '" + token_file.string() +
                              "'. Use Authenticate\u2026 in Corvane Settings to sign in.");
  }
  std::ifstream in(token_file, std::ios::binary);
  if (!in) throw std::filesystem::filesystem_error("Could not read the Atlassian token file", token_file, ec);
  // An empty or cut-off file throws the library's parse error. Any valid JSON is returned, even if
  // it is not an object.
  return json::parse(in);
}

// The one place that turns a record into file text; save_token_file writes exactly this.
std::string token_file_text(const AtlassianTokenRecord& record) { return dump_json(record.to_json()); }

void save_token_file(const std::filesystem::path& token_file, const AtlassianTokenRecord& record) {
  save_token_text(token_file, token_file_text(record));
}

}  // namespace corvane::connectors::atlassian
