// Slack's OAuth v2 user-token sign-in and the token record's file. The
// exchange runs through a token-less Web API call; the e-mail lookup that
// follows is best-effort, since a record without it still signs the person
// in (only identity-based auto-accept rules miss it).
#include "corvane/connectors/slack/slack_auth.hpp"

#include <fstream>
#include <set>

#include "corvane/text/canonical_json.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/errors.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/net/answer_exchange.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds WEB_API_TIMEOUT{30'000};

// Lenient by design of its return: a value that is no object, a missing key and a member of
// another kind all give "". Callers therefore test for emptiness and cannot tell these cases
// apart.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string join(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

auto logger() { return get_logger("corvane.slack_client"); }

}  // namespace

// Prefers Slack's own words. An answer with `error` "missing_scope" and `needed` "chat:write"
// gives "missing_scope (needed scope: chat:write)". A `needed` without an `error` is ignored, and
// the empty object call_web_api attaches to an unreadable answer leads to the exception's own
// sentence.
std::string describe_slack_error(const SlackApiError& error) {
  const std::string code = text_member(error.response(), "error");
  const std::string needed = text_member(error.response(), "needed");
  if (!code.empty() && !needed.empty()) return code + " (needed scope: " + needed + ")";
  if (!code.empty()) return code;
  return error.what();
}

namespace slack {

// Asked for when build_authorize_url gets no scopes or an empty list. "users:read.email" is what
// lets users.info include the address exchange_code looks up; without it the record's e-mail stays
// empty.
const std::vector<std::string> DEFAULT_USER_SCOPES = {
    "channels:read",    "groups:read",    "im:read",    "mpim:read",   "channels:history", "groups:history",
    "im:history",       "mpim:history",   "users:read", "users:read.email", "search:read", "chat:write",
    "im:write",         "channels:write", "groups:write", "mpim:write"};

std::string slack_api_root(const json& slack_section) {
  if (!slack_section.is_object()) return std::string(DEFAULT_SLACK_ROOT);
  const auto it = slack_section.find("api_root");
  // Absent, null and "" all mean the default root; any other value must pass the checks below
  // rather than fall back silently.
  if (it == slack_section.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
    return std::string(DEFAULT_SLACK_ROOT);
  }
  // A value that is not text is dumped only so that the message can quote it: 42 is refused as
  // '42'.
  const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
  // The root receives the client secret and the person's token.
  if (!it->is_string() || !is_token_safe_url(value)) {
    throw ConfigurationError("The organization config's slack.api_root '" + value +
                             "' is not allowed: use https, or http only on this machine.");
  }
  const std::size_t authority = value.find("://") + 3;
  std::string root = value;
  if (root.size() > authority && root.back() == '/') root.pop_back();
  // call_web_api and build_authorize_url append their paths directly to the root, so a path, query
  // or fragment left in it would change where the request goes.
  if (root.find_first_of("/?#", authority) != std::string::npos || root.size() == authority) {
    throw ConfigurationError("The organization config's slack.api_root '" + value +
                             "' must be a scheme, host and port only, such as https://host:port.");
  }
  return root;
}

namespace {

// The Web API methods that only read. Every method is a POST; any other
// one may change something, so a time-out of it says the change may have
// been made.
bool only_reads(const std::string& method) {
  // A reading method missing here is merely treated as one that may change something. A changing
  // method listed here would have its time-out reported as if nothing could have happened, so add
  // only pure reads.
  static const std::set<std::string, std::less<>> reads = {
      "auth.test",           "conversations.history", "conversations.info", "conversations.list",
      "conversations.members", "conversations.replies", "search.messages",  "users.conversations",
      "users.info",          "users.list"};
  return reads.contains(method);
}

}  // namespace

// Sends the form, reads the answer and sorts the outcome. Answers that are unreadable, malformed
// or refused all end as SlackApiError, so callers need one catch for them; only an object whose
// `ok` is true is returned. Errors from the transport are not caught here and pass through.
json call_web_api(const std::string& root, const std::string& method,
                  const std::vector<std::pair<std::string, std::string>>& fields, const std::string& token) {
  HttpRequest request;
  request.method = "POST";
  request.changes_nothing = only_reads(method);
  request.url = root + "/api/" + method;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // The sign-in exchange has no token yet and identifies the app by its form fields, so the header
  // is left out rather than sent with an empty bearer.
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  request.body = form_encode(fields);
  request.timeout = WEB_API_TIMEOUT;
  // A 429 is waited out and sent again by the HTTP client's retry policy,
  // which every service shares.
  AnswerBounds bounds;
  // A listing keeps no more records than it asked for, whatever came back.
  bounds.records_asked = records_asked(fields, {"limit", "count"});
  bounds.size_cap = HttpRequest{}.max_response_bytes;
  JsonAnswer exchanged;
  json answer;
  try {
    exchanged = send_for_json(HttpClient(), std::move(request), bounds, "Slack");
    answer = std::move(exchanged.value);
    // A refusal's words are JSON too.
    if (!exchanged.response.body.empty()) answer = read_answer(exchanged.response.body, bounds, "Slack");
  } catch (const JsonTooDeepError& e) {
    // The response is an empty object because nothing readable arrived; describe_slack_error then
    // uses this text. The parser's error stays attached as the nested cause.
    std::throw_with_nested(
        SlackApiError("The Slack API's answer to " + method + " could not be read: " + e.what(), json::object()));
  } catch (const AnswerTooLargeError& e) {
    std::throw_with_nested(
        SlackApiError("The Slack API's answer to " + method + " could not be read: " + e.what(), json::object()));
  } catch (const InvalidValueError&) {
    // Null is no object, so a success status is refused by the form check below and any other
    // status by the "no JSON object" check after it.
    answer = nullptr;  // not JSON: said below with the status
  }
  const HttpResponse& response = exchanged.response;
  // Every success answer is an object with its "ok"; one without is no
  // refusal of Slack's, and says so with the service's name.
  const bool success_status = response.status >= 200 && response.status <= 299;
  // Comes before the `ok` test below, so that a malformed success, such as status 200 with [], is
  // not worded as a refusal by Slack.
  if (success_status && (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean())) {
    const std::string refused = "The Slack API answered " + method + " in a form not understood.";
    // refuse_answer is called for its log entry and its exception, which is caught at once and
    // nested in a SlackApiError, the type this function's callers handle.
    try {
      refuse_answer("Slack", answer.is_object() ? "\"ok\" is absent or not true or false"
                                                 : "the answer to " + method + " is not a JSON object");
    } catch (const UnreadableAnswerError&) {
      std::throw_with_nested(SlackApiError(refused, json::object()));
    }
  }
  // Only a status outside 200 to 299 gets this far without an object, for instance a gateway's
  // HTML error page.
  if (!answer.is_object()) {
    throw SlackApiError("The Slack API answered " + method + " with HTTP status " + std::to_string(response.status) +
                            " and no JSON object.",
                        json::object());
  }
  const auto ok = answer.find("ok");
  // Slack commonly reports failure with status 200 and `ok` false, so the status alone decides
  // nothing here. An error status whose object lacks `ok` is refused as well.
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    // The whole answer travels with the exception; describe_slack_error reads the code and the
    // needed scope from it.
    throw SlackApiError("The Slack API refused " + method + " (HTTP status " + std::to_string(response.status) + ").",
                        std::move(answer));
  }
  return answer;
}

// An ordered object keeps the members as inserted; the plain json type would sort them by key. The
// same form goes to the token file and back to the sign-in runner.
nlohmann::ordered_json SlackTokenRecord::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_token"] = access_token;
  out["user_id"] = user_id;
  out["team_id"] = team_id;
  out["team_name"] = team_name;
  out["email"] = email;
  return out;
}

std::string build_authorize_url(const std::string& client_id, const std::string& redirect_uri, const std::string& state,
                                const std::optional<std::vector<std::string>>& user_scopes, const std::string& root) {
  // An empty list counts as no choice, since a request without scopes would ask for nothing. Both
  // branches are existing vectors, so the reference binds without a copy.
  const std::vector<std::string>& scopes =
      user_scopes && !user_scopes->empty() ? *user_scopes : DEFAULT_USER_SCOPES;
  // The scopes go out as one comma-separated field under `user_scope`, which asks for a user
  // token; Slack reads bot scopes from `scope`. form_encode runs after the join, over the finished
  // field values.
  return root + "/oauth/v2/authorize?" +
         form_encode({{"client_id", client_id},
                      {"user_scope", join(scopes, ',')},
                      {"redirect_uri", redirect_uri},
                      {"state", state}});
}

// Makes up to two calls: the code is redeemed without a token, then the token just received is
// used to look up the e-mail. Ids and the team name may come back empty; only a missing access
// token ends the sign-in here.
SlackTokenRecord exchange_code(const std::string& client_id, const std::string& client_secret, const std::string& code,
                               const std::string& redirect_uri, const std::string& root) {
  json answer;
  try {
    answer = call_web_api(root, "oauth.v2.access",
                          {{"client_id", client_id},
                           {"client_secret", client_secret},
                           {"code", code},
                           {"redirect_uri", redirect_uri}});
  } catch (const SlackApiError& e) {
    std::throw_with_nested(SlackClientError("Slack OAuth exchange failed: " + describe_slack_error(e)));
  }
  // Stands in for a missing or wrongly typed member. It is declared before `user` and `team`
  // because both may refer to it until the function ends.
  const json empty = json::object();
  const auto member = [&](const json& object, const char* key) -> const json& {
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
  };
  const json& user = member(answer, "authed_user");
  const json& team = member(answer, "team");
  SlackTokenRecord record;
  // Read from `authed_user`, where Slack puts the person's token; a token at the top level of the
  // answer would be the bot's.
  record.access_token = text_member(user, "access_token");
  // The answer holds secrets; none of it goes into the message.
  if (record.access_token.empty()) throw SlackClientError("Slack OAuth did not return a user access token");
  record.user_id = text_member(user, "id");
  record.team_id = text_member(team, "id");
  record.team_name = text_member(team, "name");
  // Without a user id there is nobody to ask for, and the record goes back with an empty e-mail.
  if (!record.user_id.empty()) {
    try {
      // Held in a named variable because the nested lookups below return references into it.
      const json info = call_web_api(root, "users.info", {{"user", record.user_id}}, record.access_token);
      record.email = text_member(member(member(info, "user"), "profile"), "email");
    } catch (const SlackApiError& e) {
      logger()->debug("Could not resolve Slack account email (non-fatal): {}", describe_slack_error(e));
    }
  }
  return record;
}

void save_token_record(const std::filesystem::path& token_file, const SlackTokenRecord& record) {
  save_token_text(token_file, dump_json(record.to_json()));
}

SlackTokenRecord authorize_interactive(const std::string& client_id, const std::string& client_secret,
                                       const std::filesystem::path& token_file,
                                       const std::optional<std::vector<std::string>>& user_scopes,
                                       const InteractiveOptions& options) {
  // Filled by the second callback and read after the runner returns; the two lines that end this
  // function count on the runner returning normally only once that callback has succeeded.
  std::optional<SlackTokenRecord> record;
  BrowserOAuthOptions runner;
  runner.port = options.port;
  runner.path = SLACK_REDIRECT_PATH;
  runner.timeout = options.timeout;
  runner.open_browser = options.open_browser;
  try {
    run_browser_oauth(
        // Slack's user-token flow takes no PKCE challenge; the runner's is ignored.
        [&](const std::string& redirect_uri, const std::string& state, const std::string&) {
          return build_authorize_url(client_id, redirect_uri, state, user_scopes, options.root);
        },
        // Saved before the browser's page is answered, so its "connected"
        // means the record is on disk.
        [&](const std::string& code, const std::string& redirect_uri, const std::string&) {
          // The same `redirect_uri` the authorize URL carried must accompany the code, as OAuth
          // requires the two to match.
          record = exchange_code(client_id, client_secret, code, redirect_uri, options.root);
          save_token_record(token_file, *record);
          return record->to_json();
        },
        runner);
  } catch (const OAuthLoopbackError& e) {
    std::throw_with_nested(SlackClientError(std::string("Slack sign-in failed: ") + e.what()));
  }
  logger()->info("Slack OAuth complete for team '{}'", record->team_name);
  return *record;
}

json load_token_file(const std::filesystem::path& token_file) {
  std::optional<std::string> text;
  try {
    text = read_token_text(token_file);
  } catch (const InvalidValueError&) {
    // An unreadable file and a missing one get different messages: only the missing one, below,
    // tells the person to sign in.
    throw SlackClientError("Could not read the Slack token file '" + token_file.string() + "'.");
  }
  if (!text) {
    throw SlackClientError("No Slack token found at '" + token_file.string() +
                           "'. Use Authenticate\u2026 in the Corvane Settings to sign in.");
  }
  return json::parse(*text);
}

// An empty list comes back as a present but empty vector, which build_authorize_url treats like
// nullopt. One item that is not text refuses the whole list, so a mistyped scope is never silently
// dropped.
std::optional<std::vector<std::string>> user_scopes_from(const std::optional<json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_array()) throw InvalidValueError("The organization config's slack.user_scopes must be a list of scopes.");
  std::vector<std::string> scopes;
  for (const auto& item : *value) {
    if (!item.is_string()) throw InvalidValueError("The organization config's slack.user_scopes must be a list of scopes.");
    scopes.push_back(item.get<std::string>());
  }
  return scopes;
}

}  // namespace slack
}  // namespace corvane::connectors
