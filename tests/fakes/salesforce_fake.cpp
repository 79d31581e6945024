// The Salesforce fake's login server and REST data API, in Salesforce's own
// shapes: errors as [{"message", "errorCode"}], query answers as
// {"totalSize", "done", "records"}, hits under "searchRecords".
#include "fakes/salesforce_fake.hpp"

#include <openssl/sha.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "corvane/crypto_util.hpp"

namespace corvane::fakes {

using nlohmann::json;

// Plays an OAuth login server and a bearer-checked data API out of one shared in-memory state. A
// sign-in passes through it in steps: the authorize route stores a one-time code, the token route
// trades that code for tokens, and the data routes accept an access token only while it is in the
// live set. Fixture rows supply the answers to data calls, and the setters change how later grants
// behave. Route handlers and the methods that touch this state hold its one mutex while they do,
// since requests arrive on several threads.
struct SalesforceFake::State {
  struct Code {
    std::string redirect_uri;
    std::string challenge;
  };
  mutable std::mutex mutex;
  std::map<std::string, Code> codes;
  std::set<std::string> live_access_tokens;
  std::set<std::string> live_refresh_tokens;
  std::vector<std::string> presented;
  // While set, it answers each code exchange that passes its checks; refresh grants ignore it.
  std::optional<json> exchange_answer;
  bool rotate = false;
  bool issue_expired = false;
  // One counter numbers codes and both kinds of token, so none repeats: a first sign-in yields
  // sf-code-1, 00Dfake!access-2 and sf-refresh-3.
  int next = 1;
  std::string org_name = "Fake Org";
  json reports = json::array();
  json records = json::object();
  json search_records = json::array();
  json report_runs = json::object();

  // Takes no lock itself, so the caller must already hold the mutex. With issue_expired set, the
  // token is returned but never enters the live set, and its first data call gets a 401.
  std::string access() {
    std::string token = "00Dfake!access-" + std::to_string(next++);
    if (!issue_expired) live_access_tokens.insert(token);
    return token;
  }
  std::string refresh() {
    std::string token = "sf-refresh-" + std::to_string(next++);
    live_refresh_tokens.insert(token);
    return token;
  }
};

namespace {

constexpr const char* DATA = "/services/data/{version}";

RestReply sf_error(int status, const std::string& code, const std::string& message) {
  return RestReply::json(json::array({{{"message", message}, {"errorCode", code}}}), status);
}

RestReply oauth_error(int status, const std::string& code, const std::string& description) {
  return RestReply::json({{"error", code}, {"error_description", description}}, status);
}

// An absent parameter and an empty one both come back as "", so callers can't tell them apart.
std::string query_value(const RestRequest& request, const char* key) {
  const auto it = request.query.find(key);
  return it == request.query.end() ? std::string() : it->second;
}

// The PKCE S256 transform: base64url over the raw digest bytes, not over their hex form. The token
// route compares the result with the stored challenge as plain strings.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string form_value(const std::map<std::string, std::string>& form, const char* key) {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

}  // namespace

SalesforceFake::SalesforceFake(RestFake& rest, std::string consumer_key, std::string consumer_secret)
    : rest_(rest),
      consumer_key_(std::move(consumer_key)),
      consumer_secret_(std::move(consumer_secret)),
      state_(std::make_shared<State>()) {
  rest_.route("GET", "/services/oauth2/authorize", [this, state = state_](const RestRequest& request) {
    std::lock_guard lock(state->mutex);
    if (query_value(request, "client_id") != consumer_key_) return RestReply::text(400, "unknown client");
    const std::string redirect_uri = query_value(request, "redirect_uri");
    if (redirect_uri.empty()) return RestReply::text(400, "no redirect_uri");
    if (query_value(request, "code_challenge_method") != "S256") return RestReply::text(400, "S256 only");
    const std::string code = "sf-code-" + std::to_string(state->next++);
    // Binds the code to this redirect_uri and challenge; the exchange must match both.
    state->codes[code] = {redirect_uri, query_value(request, "code_challenge")};
    return RestReply::redirect(redirect_uri + "?code=" + code + "&state=" + query_value(request, "state"));
  });

  rest_.route("POST", "/services/oauth2/token", [this, state = state_](const RestRequest& request) {
    const auto form = request.form();
    std::lock_guard lock(state->mutex);
    // Checked before the grant type, so a refresh with wrong client credentials never reaches the
    // presented list.
    if (form_value(form, "client_id") != consumer_key_ || form_value(form, "client_secret") != consumer_secret_) {
      return oauth_error(400, "invalid_client", "invalid client credentials");
    }
    const std::string grant = form_value(form, "grant_type");
    // instance_url names this same server, which brings the client's data calls back to the routes
    // below.
    json answer = {{"instance_url", rest_.base_url()}, {"token_type", "Bearer"}, {"issued_at", "1767225600000"}};
    if (grant == "authorization_code") {
      const auto code = state->codes.find(form_value(form, "code"));
      if (code == state->codes.end()) return oauth_error(400, "invalid_grant", "invalid authorization code");
      // Copied because the erase invalidates the iterator. Erasing ahead of the checks makes a
      // code single-use even on failure: after one wrong code_verifier, a retry with the right one
      // still gets invalid_grant.
      const State::Code issued = code->second;
      state->codes.erase(code);
      if (issued.redirect_uri != form_value(form, "redirect_uri") ||
          issued.challenge != s256(form_value(form, "code_verifier"))) {
        return oauth_error(400, "invalid_grant", "invalid authorization code");
      }
      // Comes after the code and PKCE checks, so a bad exchange still fails as usual; no tokens
      // are issued on this path.
      if (state->exchange_answer) return RestReply::json(*state->exchange_answer);
      answer["access_token"] = state->access();
      answer["refresh_token"] = state->refresh();
    } else if (grant == "refresh_token") {
      const std::string presented = form_value(form, "refresh_token");
      // Recorded before the liveness check, so refused tokens show up in the list too.
      state->presented.push_back(presented);
      if (state->live_refresh_tokens.count(presented) == 0) {
        return oauth_error(400, "invalid_grant", "expired access/refresh token");
      }
      answer["access_token"] = state->access();
      // Without rotation the answer has no refresh_token and the client has to keep the one it
      // holds. With it, the old token is dropped at once, and presenting it again gets
      // invalid_grant.
      if (state->rotate) {
        state->live_refresh_tokens.erase(presented);
        answer["refresh_token"] = state->refresh();
      }
    } else {
      return oauth_error(400, "unsupported_grant_type", "grant type not supported");
    }
    return RestReply::json(answer);
  });

  // Registers a route behind the access token check. The handler runs with the mutex held, so it
  // must use the State it is given and not lock again: std::mutex is not recursive. State and
  // handler are captured by value because the routes outlive this constructor call.
  const auto data = [this](const std::string& method, const std::string& path,
                           std::function<RestReply(State&, const RestRequest&)> handler) {
    rest_.route(method, std::string(DATA) + path, [state = state_, handler](const RestRequest& request) {
      std::lock_guard lock(state->mutex);
      const std::string header = request.header("authorization");
      // "Bearer " is 7 characters, so substr(7) leaves the bare token. A missing header reads as
      // "" and fails the prefix test, which also keeps substr from running on a shorter string.
      if (!header.starts_with("Bearer ") || state->live_access_tokens.count(header.substr(7)) == 0) {
        return sf_error(401, "INVALID_SESSION_ID", "Session expired or invalid");
      }
      return handler(*state, request);
    });
  };

  data("GET", "/query", [](State& state, const RestRequest& request) {
    const std::string soql = query_value(request, "q");
    json records = json::array();
    // Only the FROM text is looked at, case-sensitively; field lists, filters and limits have no
    // effect, so a Report query returns every fixture row in a single page.
    if (soql.find("FROM Organization") != std::string::npos) {
      records.push_back({{"attributes", {{"type", "Organization"}}}, {"Id", "00D000000000001"}, {"Name", state.org_name}});
    } else if (soql.find("FROM Report") != std::string::npos) {
      records = state.reports;
    } else {
      return sf_error(400, "MALFORMED_QUERY", "unexpected query");
    }
    return RestReply::json({{"totalSize", records.size()}, {"done", true}, {"records", records}});
  });

  data("GET", "/sobjects/{type}/{id}", [](State& state, const RestRequest& request) {
    const std::string key = request.params.at("type") + "/" + request.params.at("id");
    // Keys look like "Account/001". The check has to come first, since operator[] on a mutable
    // json object would insert a null row for an unknown key.
    if (!state.records.contains(key)) return sf_error(404, "NOT_FOUND", "The requested resource does not exist");
    return RestReply::json(state.records[key]);
  });

  data("GET", "/search", [](State& state, const RestRequest& request) {
    // Beyond having to be non-empty, the search text is ignored: every search returns the same
    // fixture hits.
    if (query_value(request, "q").empty()) return sf_error(400, "MALFORMED_SEARCH", "no search");
    return RestReply::json({{"searchRecords", state.search_records}});
  });

  data("POST", "/analytics/reports/{id}", [](State& state, const RestRequest& request) {
    const std::string id = request.params.at("id");
    if (!state.report_runs.contains(id)) return sf_error(404, "NOT_FOUND", "The requested resource does not exist");
    return RestReply::json(state.report_runs[id]);
  });
}

SalesforceFake::~SalesforceFake() = default;

json SalesforceFake::salesforce_section() const {
  return {{"consumer_key", consumer_key_}, {"consumer_secret", consumer_secret_}, {"login_url", rest_.base_url()}};
}

// Each key present replaces its whole section, with no merging; an absent key leaves the current
// value, and other keys are ignored.
void SalesforceFake::load_fixture(const json& fixture) {
  std::lock_guard lock(state_->mutex);
  state_->org_name = fixture.value("org_name", state_->org_name);
  if (fixture.contains("reports")) state_->reports = fixture["reports"];
  if (fixture.contains("records")) state_->records = fixture["records"];
  if (fixture.contains("search_records")) state_->search_records = fixture["search_records"];
  if (fixture.contains("report_runs")) state_->report_runs = fixture["report_runs"];
}

// Switches issue_expired off for the moment so the access token is live, then restores it. One
// lock spans it all, so no concurrent grant sees the changed flag. The braced initializer runs
// left to right, so the access token gets the lower number.
std::pair<std::string, std::string> SalesforceFake::issue_tokens() {
  std::lock_guard lock(state_->mutex);
  const bool expired = state_->issue_expired;
  state_->issue_expired = false;
  std::pair<std::string, std::string> tokens{state_->access(), state_->refresh()};
  state_->issue_expired = expired;
  return tokens;
}

// Refresh tokens stay live, so a client can recover through the refresh grant.
void SalesforceFake::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->live_access_tokens.clear();
}

// Stays in force until switched off and covers code exchanges as well, as both grants call
// access(). Tokens already issued are unaffected.
void SalesforceFake::issue_expired_tokens(bool expired) {
  std::lock_guard lock(state_->mutex);
  state_->issue_expired = expired;
}

void SalesforceFake::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard lock(state_->mutex);
  state_->rotate = rotate;
}

// Passing nullopt brings back the normal exchange answer.
void SalesforceFake::set_exchange_answer(std::optional<json> answer) {
  std::lock_guard lock(state_->mutex);
  state_->exchange_answer = std::move(answer);
}

std::vector<std::string> SalesforceFake::presented_refresh_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->presented;
}

}  // namespace corvane::fakes
