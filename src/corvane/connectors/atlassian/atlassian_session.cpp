// One Atlassian REST session: bearer calls with a single refresh-and-retry,
// and the rotation-safe refresh serialised per token file.
#include "corvane/connectors/atlassian/atlassian_session.hpp"


#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/net/answer_exchange.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::connectors::atlassian {
namespace {

using nlohmann::json;

auto logger() { return get_logger("corvane.atlassian"); }

constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{300'000};
// Attachments are held in memory whole; this only keeps a runaway answer
// from taking all of it.
constexpr std::size_t MAX_DOWNLOAD_BYTES = std::size_t{1} << 31;

std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int status_of(const std::exception& error) {
  const auto* http = dynamic_cast<const AtlassianHttpError*>(&error);
  return http ? http->status() : -1;
}

}  // namespace

bool is_unauthorized(const std::exception& error) { return status_of(error) == 401; }

bool is_stale_token_error(const std::exception& error) {
  const int status = status_of(error);
  return status == 401 || status == 403 || status == 404;
}

std::string rest_query_string(const RestQuery& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    out += out.empty() ? "?" : "&";
    out += percent_encode(key) + "=" + percent_encode(value);
  }
  return out;
}

AtlassianSession::AtlassianSession(json config, std::filesystem::path token_file, SessionOptions options)
    : config_(config.is_object() ? std::move(config) : json::object()),
      token_file_(std::move(token_file)),
      options_(std::move(options)),
      guard_(token_file_.empty() ? std::make_shared<TokenFileGuard>() : token_file_guard(token_file_)) {}

std::string AtlassianSession::config_text(const char* key) const {
  std::lock_guard lock(mutex_);
  return text_member(config_, key);
}

std::string AtlassianSession::send_once(const Exchange& exchange, const std::string& token) const {
  HttpRequest request;
  request.method = exchange.method;
  request.url = exchange.url + (exchange.query ? rest_query_string(*exchange.query) : std::string());
  request.headers = {{"Authorization", "Bearer " + token}};
  if (!exchange.download) request.headers.emplace_back("Accept", "application/json");
  if (exchange.body && !exchange.body->is_null()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = exchange.body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  request.timeout = exchange.download ? DOWNLOAD_TIMEOUT : HTTP_TIMEOUT;
  // A file's bytes keep the download's own time-out, not the call's budget.
  request.within_call_budget = !exchange.download;
  if (exchange.download) {
    // The file sits behind a redirect to the media store. libcurl drops a
    // custom Authorization header when a redirect leaves the host, so the
    // token never reaches that other host.
    request.follow_redirects = true;
    request.max_response_bytes = MAX_DOWNLOAD_BYTES;
  }
  if (exchange.sink != nullptr) {
    request.body_sink = *exchange.sink;
    request.sink_time_limit = exchange.sink_time_limit;
    // A refusal's body, which the sink never sees, stays small.
    request.max_response_bytes = 1024 * 1024;
  }
  HttpResponse response;
  try {
    if (exchange.value != nullptr) {
      JsonAnswer answer = send_for_json(HttpClient(), std::move(request), *exchange.bounds, options_.service);
      *exchange.value = std::move(answer.value);
      response = std::move(answer.response);
    } else {
      response = HttpClient().send(request);
    }
  } catch (const HttpClientError& e) {
    std::throw_with_nested(AtlassianHttpError(0, e.what()));
  } catch (const AnswerTooLargeError& e) {
    std::throw_with_nested(AtlassianHttpError(200, std::string("the answer could not be read: ") + e.what()));
  } catch (const InvalidValueError& e) {
    std::throw_with_nested(AtlassianHttpError(200, std::string("the answer could not be read: ") + e.what()));
  }
  if (response.status < 200 || response.status > 299) {
    throw AtlassianHttpError(response.status, http_failure_cause(response.status, response.body));
  }
  if (exchange.cut_short != nullptr) *exchange.cut_short = response.cut_short;
  return std::move(response.body);
}

std::string AtlassianSession::send_with_refresh(const Exchange& exchange) {
  const std::string token = config_text("access_token");
  try {
    return send_once(exchange, token);
  } catch (const AtlassianHttpError& error) {
    if (!options_.trigger || !options_.trigger(error) || !try_refresh(token)) throw;
  }
  return send_once(exchange, config_text("access_token"));
}

json AtlassianSession::request(const std::string& method, const std::string& url, const RestQuery& query,
                               const json& body, std::optional<std::size_t> keep) {
  AnswerBounds bounds;
  // A listing keeps no more records than it asked for, whatever came back.
  bounds.records_asked = keep ? keep : method == "GET" ? records_asked(query, {"maxResults", "limit"}) : std::nullopt;
  bounds.size_cap = HttpRequest{}.max_response_bytes;
  json value;
  Exchange exchange{method, url, &query, &body, false};
  exchange.bounds = &bounds;
  exchange.value = &value;
  send_with_refresh(exchange);
  return value;
}

std::string AtlassianSession::download(const std::string& url) { return send_with_refresh({"GET", url, nullptr, nullptr, true}); }

bool AtlassianSession::download_to(const std::string& url, const std::function<bool(std::string_view)>& sink,
                                   std::chrono::milliseconds time_limit) {
  bool cut_short = false;
  send_with_refresh({"GET", url, nullptr, nullptr, true, &sink, time_limit, &cut_short});
  return !cut_short;
}

bool AtlassianSession::try_refresh(const std::string& failed_token) {
  // Held across the grant on purpose: without it two refreshes spend the
  // same rotating token and the provider may revoke the grant.
  std::lock_guard file_lock(guard_->mutex);
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  {
    std::lock_guard lock(mutex_);
    // Another call of this session refreshed while this one waited.
    if (text_member(config_, "access_token") != failed_token) return true;
    client_id = text_member(config_, "client_id");
    client_secret = text_member(config_, "client_secret");
    refresh_token = text_member(config_, "refresh_token");
  }
  std::optional<std::string> current;
  if (!token_file_.empty()) {
    // The file's token is the newest, or the one a refused write kept.
    current = current_token_text(*guard_, token_file_);
    const json record = current ? json::parse(*current, nullptr, false) : json();
    const std::string newest = text_member(record, "refresh_token");
    if (!newest.empty()) refresh_token = newest;
  }
  if (client_id.empty() || client_secret.empty() || refresh_token.empty()) return false;
  // Refused once, refused again: the call says what the person must do.
  if (refresh_token == guard_->refused_refresh_token) throw SignInRefusedError(std::string(SIGN_IN_REFUSED));

  json answer;
  try {
    answer = refresh(client_id, client_secret, refresh_token, options_.auth_root);
  } catch (const AtlassianGrantRefusedError& e) {
    logger()->warn("{} token refresh refused: {}", options_.service, e.what());
    note_refresh_refused(*guard_, token_file_, refresh_token, std::string(SIGN_IN_REFUSED));
    throw SignInRefusedError(std::string(SIGN_IN_REFUSED));
  } catch (const AtlassianOAuthError& e) {
    logger()->warn("{} token refresh failed: {}", options_.service, e.what());
    // Said as such, rather than hidden behind the refusal of the stale token.
    if (wraps_json_too_deep(e)) throw;
    return false;
  }
  const std::string access_token = text_member(answer, "access_token");
  if (access_token.empty()) return false;
  const auto rotated = answer.is_object() ? answer.find("refresh_token") : answer.end();
  const std::string kept =
      answer.is_object() && rotated != answer.end() && rotated->is_string() ? rotated->get<std::string>() : refresh_token;

  AtlassianTokenRecord record;
  {
    std::lock_guard lock(mutex_);
    record = {access_token, kept, text_member(config_, "cloud_id"), text_member(config_, "site_url"),
              text_member(config_, "account_email")};
  }
  // The service has spent the file's refresh token: until the new one is
  // on disk a crash loses the sign-in, so nothing comes before that write.
  if (!token_file_.empty()) store_refreshed_token(*guard_, token_file_, token_file_text(record), "Atlassian", &current);
  {
    std::lock_guard lock(mutex_);
    config_["access_token"] = access_token;
    config_["refresh_token"] = kept;
  }
  logger()->info("{} access token refreshed", options_.service);
  return true;
}

}  // namespace corvane::connectors::atlassian
