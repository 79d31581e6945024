// Salesforce REST operations. Ids and type names are checked before they
// reach a path or a query; an answer that says the session expired (its
// text holds INVALID_SESSION_ID or "Session expired") is refreshed once
// and the request sent once more; any other failure keeps the service's own
// text, which the connector keeps away from the assistant.
#include "corvane/connectors/salesforce/salesforce_client.hpp"

#include <algorithm>

#include "corvane/text/canonical_json.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/connectors/salesforce/salesforce_auth.hpp"
#include "corvane/connectors/salesforce/salesforce_sosl.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/net/answer_exchange.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::connectors::salesforce {

using nlohmann::json;

namespace {

// Turns each public operation into a Request that call() sends with a Session copied out under
// mutex_. send() makes one exchange and throws on a status outside 200 to 299; call() reports
// failures as SalesforceClientError, after at most one refresh and resend. try_refresh() puts the
// new tokens into config_ and drops session_, so the next session() rebuilds it from them. The
// guard's mutex is taken before mutex_, and mutex_ is not held during a request or a grant.
auto logger() { return get_logger("corvane.salesforce_client"); }

// Applies to each send on its own, so a call that refreshes and resends can wait this long twice,
// plus the grant.
constexpr std::chrono::milliseconds REQUEST_TIMEOUT{60'000};
// As many as the reports query asks for.
constexpr std::size_t MAX_REPORTS = 200;
// The LIMIT has to change together with MAX_REPORTS, which bounds both the records kept from the
// answer and the list returned.
constexpr const char* REPORTS_SOQL =
    "SELECT Id, Name, Description, FolderName, DeveloperName FROM Report ORDER BY Name LIMIT 200";

// A missing key, a value that is no string and a parent that is no object all give "", so callers
// need only test empty().
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result refers into `object` or to the shared null, so `object` has to outlive it; a
// temporary argument would leave it dangling.
const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string encoded(const std::string& text) { return percent_encode(text); }

// "HTTP <status>: <errorCode>: <message>; ..." from Salesforce's error list.
std::string failure_text(const HttpResponse& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  const json parsed = parse_input_json(response.body);
  // A body that is a single object is wrapped, so one loop reads both shapes.
  const json list = parsed.is_array() ? parsed : json::array({parsed});
  std::string details;
  for (const auto& error : list) {
    const std::string code = text_member(error, "errorCode");
    const std::string message = text_member(error, "message");
    if (code.empty() && message.empty()) continue;
    // Code "A" with message "x", then an error with only message "y", at status 400: details grows
    // from "A: x" to "A: x; y", and the result is "HTTP 400: A: x; y".
    details += (details.empty() ? "" : "; ") + code + (code.empty() || message.empty() ? "" : ": ") + message;
  }
  return details.empty() ? text : text + ": " + details;
}

// Works on the text failure_text built, so the error codes have to stay in that text for a refresh
// to happen. The match is case-sensitive.
bool is_expired_session(const std::string& text) {
  return text.find("INVALID_SESSION_ID") != std::string::npos || text.find("Session expired") != std::string::npos;
}

// A hit or a row: every member but the service's "attributes".
json fields_of(const json& resource, bool drop_attributes_prefix) {
  json fields = json::object();
  if (!resource.is_object()) return fields;
  for (const auto& [key, value] : resource.items()) {
    // With the flag set, as for one record, a key such as "attributesX" goes too; without it, as
    // for search hits, only the exact name does. Null values are kept either way.
    if (drop_attributes_prefix ? key.starts_with("attributes") : key == "attributes") continue;
    fields[key] = value;
  }
  return fields;
}

std::string strip_scheme(std::string url) {
  for (const std::string scheme : {"https://", "http://"}) {
    for (auto at = url.find(scheme); at != std::string::npos; at = url.find(scheme)) url.erase(at, scheme.size());
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// A config that is no object becomes {}, so later lookups and key writes work. guard_ is built
// from the member token_file_, since the parameter has been moved from by then; token_file_ must
// therefore stay declared before guard_.
SalesforceClient::SalesforceClient(json config, std::filesystem::path token_file, HttpClientOptions http)
    : http_(std::move(http)),
      token_file_(std::move(token_file)),
      config_(config.is_object() ? std::move(config) : json::object()),
      guard_(token_file_.empty() ? std::make_shared<TokenFileGuard>() : token_file_guard(token_file_)) {}

// Built on first use and cached until try_refresh drops it. The caller gets a copy, so a request
// keeps one matching host and token while another thread refreshes. A failure here caches nothing,
// and the next call tries again.
SalesforceClient::Session SalesforceClient::session() {
  std::lock_guard lock(mutex_);
  if (session_) return *session_;
  const std::string access_token = text_member(config_, "access_token");
  const std::string instance_url = text_member(config_, "instance_url");
  if (access_token.empty() || instance_url.empty()) {
    throw SalesforceClientError(
        "Salesforce is not authenticated. Use Authenticate\u2026 in the Corvane Settings to sign in.");
  }
  // Always HTTPS, whatever scheme the record names: the bearer token must
  // never cross the network in the clear.
  const std::string host = strip_scheme(instance_url);
  // These characters would end the host part early or add user information to the URL. "host/path"
  // is refused, while "host/" has already lost its slash and passes.
  if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos) {
    throw SalesforceClientError("Salesforce authentication failed: the instance URL names no usable host");
  }
  session_ = Session{"https://" + host + "/services/data/" + API_VERSION, access_token};
  return *session_;
}

// One exchange without a retry. It reads the session only from its argument, so it needs no lock.
json SalesforceClient::send(const Request& request, const Session& session) const {
  HttpRequest http;
  http.method = request.method;
  http.url = session.api_base + request.path + (request.query.empty() ? "" : "?" + request.query);
  http.headers = {{"Authorization", "Bearer " + session.access_token}, {"Accept", "application/json"}};
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw.
    http.body = request.body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  http.timeout = REQUEST_TIMEOUT;
  http.changes_nothing = request.changes_nothing;
  AnswerBounds bounds;
  // A listing keeps no more records than it asked for, whatever came back.
  bounds.records_asked = request.keep;
  // The size limit is the default of HttpRequest, so it follows any change made there.
  bounds.size_cap = HttpRequest{}.max_response_bytes;
  JsonAnswer answer;
  try {
    answer = send_for_json(HttpClient(http_), std::move(http), bounds, "Salesforce");
  } catch (const AnswerNotJsonError& e) {
    // The cause stays nested, while the text is what call() checks for an expired session and
    // passes on.
    std::throw_with_nested(RuntimeError(std::string("HTTP 200: the answer could not be read: ") + e.what()));
  } catch (const JsonTooDeepError& e) {
    std::throw_with_nested(RuntimeError(std::string("HTTP 200: the answer could not be read: ") + e.what()));
  } catch (const AnswerTooLargeError& e) {
    std::throw_with_nested(RuntimeError(std::string("HTTP 200: the answer could not be read: ") + e.what()));
  }
  // A redirect status that arrives here counts as a failure too. A body without error codes or
  // messages leaves just the status, as in "HTTP 503".
  if (answer.response.status < 200 || answer.response.status > 299) throw RuntimeError(failure_text(answer.response));
  // The move is needed because a member of a local is not moved implicitly; without it the whole
  // parsed answer would be copied.
  return std::move(answer.value);
}

json SalesforceClient::call(const Request& request) {
  // Kept for the whole attempt, so that try_refresh can tell the token that failed from one
  // another thread has stored since.
  const Session current = session();
  try {
    return send(request, current);
  } catch (const SalesforceClientError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    bool refreshed = false;
    try {
      // The check comes first, so other failures never spend a refresh token. An exception from
      // the refresh is reported as the refresh's failure, not as the request's.
      refreshed = is_expired_session(text) && try_refresh(current.access_token);
    } catch (const std::exception& refusal) {
      std::throw_with_nested(SalesforceClientError(std::string("the token refresh failed: ") + refusal.what()));
    }
    // With no means to refresh, or no answer from the grant, the caller sees the first failure's
    // own text.
    if (!refreshed) std::throw_with_nested(SalesforceClientError(text));
  }
  // There is no second refresh: a second expiry fails the call.
  try {
    // Asks for the session again, because `current` still holds the token that was refused. This
    // sits inside the try, so an error from session() passes through the first handler unwrapped.
    return send(request, session());
  } catch (const SalesforceClientError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(SalesforceClientError(e.what()));
  }
}

// True means config_ now holds another token than `failed_token`, whoever fetched it; false means
// there was nothing to refresh with or the grant gave no answer. The caller must not hold mutex_,
// which is locked here and is not recursive.
bool SalesforceClient::try_refresh(const std::string& failed_token) {
  // Held across the grant: a rotating refresh token is spent once.
  std::lock_guard refresh_lock(guard_->mutex);
  std::string consumer_key;
  std::string consumer_secret;
  std::string refresh_token;
  std::string login_url;
  {
    // Released before the file read and the grant, so other calls can still take their session
    // meanwhile.
    std::lock_guard lock(mutex_);
    // Another call refreshed while this one waited.
    if (text_member(config_, "access_token") != failed_token) return true;
    consumer_key = text_member(config_, "consumer_key");
    consumer_secret = text_member(config_, "consumer_secret");
    refresh_token = text_member(config_, "refresh_token");
    login_url = text_member(config_, "login_url");
  }
  if (!token_file_.empty()) {
    // Another client of the file (a rebuilt connector) may have rotated it.
    const auto current = current_token_text(*guard_, token_file_);
    // Parsing without exceptions turns a damaged file into a discarded value, which text_member
    // reads as ""; the token from config_ is then used.
    const std::string newest = text_member(current ? json::parse(*current, nullptr, false) : json(), "refresh_token");
    if (!newest.empty()) refresh_token = newest;
  }
  // login_url is not required here: an empty one is handed to the grant as it is.
  if (refresh_token.empty() || consumer_key.empty() || consumer_secret.empty()) return false;
  const auto answer = refresh_grant(consumer_key, consumer_secret, refresh_token, login_url, http_);
  if (!answer) return false;

  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(mutex_);
    for (const char* key : {"access_token", "instance_url"}) {
      const std::string given = text_member(*answer, key);
      // An answer that leaves out instance_url keeps the host already known.
      if (!given.empty()) config_[key] = given;
    }
    // A connected app that rotates refresh tokens retires the one just
    // spent: keeping it would leave a dead token on disk.
    const std::string rotated = text_member(*answer, "refresh_token");
    // The fallback is the token just used, which may have come from the file and be newer than the
    // one in config_.
    config_["refresh_token"] = rotated.empty() ? refresh_token : rotated;
    // Without this, session() would hand out the cached expired token and the resend would fail
    // the same way.
    session_.reset();
    // Copied under the lock so the three values belong together, then written after it is
    // released. The consumer key, the secret and login_url are not part of the record.
    record["access_token"] = text_member(config_, "access_token");
    record["refresh_token"] = text_member(config_, "refresh_token");
    record["instance_url"] = text_member(config_, "instance_url");
  }
  logger()->info("Salesforce access token refreshed");
  // The guard is still held, so the next refresh under it reads the file only after this write.
  if (!token_file_.empty()) store_refreshed_token(*guard_, token_file_, dump_json(record), "Salesforce");
  return true;
}

// `keep` should match the LIMIT in `soql`: a smaller one would drop rows the query asked for.
json SalesforceClient::query(const std::string& soql, std::size_t keep) {
  return call({"GET", "/query", "q=" + encoded(soql), std::nullopt, keep});
}

std::string SalesforceClient::check_connection() {
  const json answer = query("SELECT Id, Name FROM Organization LIMIT 1", 1);
  const json& records = member(answer, "records");
  // A missing or empty list is no error here; the call having succeeded is what proves the
  // connection.
  std::string name = records.is_array() && !records.empty() ? text_member(records[0], "Name") : std::string();
  if (name.empty()) name = "unknown";
  logger()->info("Connected to Salesforce org: {}", name);
  return name;
}

std::vector<SalesforceReport> SalesforceClient::list_reports() {
  const json answer = query(REPORTS_SOQL, MAX_REPORTS);
  std::vector<SalesforceReport> reports;
  const ServiceAnswer reader("Salesforce");
  const json& records = reader.list(answer, "records", WhenAbsent::Refuse);
  reader.texts_in_each(records, "Id");
  const auto value = [](const json& record, const char* key) {
    const json& found = member(record, key);
    // Tells an absent member from a null one: a record without "Description" gives "", while one
    // with "Description": null keeps the null.
    return found.is_null() && !(record.is_object() && record.contains(key)) ? json("") : found;
  };
  for (const auto& record : records) {
    if (reports.size() >= MAX_REPORTS) break;
    // The values bind by position, so their order has to follow the members of SalesforceReport.
    reports.push_back({value(record, "Id"), value(record, "Name"), value(record, "DeveloperName"),
                       value(record, "FolderName"), value(record, "Description")});
  }
  return reports;
}

SalesforceRecord SalesforceClient::get_record(const std::string& object_type, const std::string& record_id) {
  if (object_type.empty() || record_id.empty()) {
    throw SalesforceClientError("get_record requires object_type and record_id");
  }
  const std::string type = validate_object_type_name(object_type);
  const std::string id = validate_salesforce_id(record_id, "record_id");
  json answer;
  try {
    // Both parts enter the path without encoding and rely on the two validations above. No `keep`
    // is given, as one record is asked for.
    answer = call({"GET", "/sobjects/" + type + "/" + id, "", std::nullopt});
  } catch (const SalesforceClientError& e) {
    // The service's refusal of the type itself, rather than of the record.
    if (std::string(e.what()).find("INVALID_TYPE") != std::string::npos) {
      throw SalesforceClientError("Unknown Salesforce object type: '" + type + "'");
    }
    throw;
  }
  // Every record carries its "attributes"; a record whose every field is
  // empty may come without its Id.
  ServiceAnswer("Salesforce").object(answer, "attributes");
  // Type and id come from the checked arguments, since the answer may lack its Id.
  return {type, id, fields_of(answer, true)};
}

std::vector<SalesforceRecord> SalesforceClient::search(const std::string& search_term, const std::string& object_types,
                                                       const std::string& account_id, std::int64_t max_results) {
  const std::string statement = build_search_statement(search_term, object_types, account_id, max_results);
  // Each type returns at most the limit; a search of no named type, as many.
  std::size_t types = 0;
  // Counts the types by the field list that follows each one in the statement.
  for (std::size_t at = statement.find("(Id, Name "); at != std::string::npos; at = statement.find("(Id, Name ", at + 1)) {
    ++types;
  }
  // A max_results of 500 with two types gives 200 * 2 = 400; with no type counted, 200 * 1 = 200.
  // Zero or a negative number counts as 1.
  const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(max_results, 1, 200)) * std::max<std::size_t>(1, types);
  const json answer = call({"GET", "/search", "q=" + encoded(statement), std::nullopt, keep});
  std::vector<SalesforceRecord> hits;
  const ServiceAnswer reader("Salesforce");
  for (const auto& hit : reader.list(answer, "searchRecords", WhenAbsent::Refuse)) {
    // The type is read from "attributes" because fields_of leaves that member out of the stored
    // fields.
    hits.push_back({reader.text(reader.object(hit, "attributes"), "type"), reader.text(hit, "Id"), fields_of(hit, false)});
  }
  logger()->info("search '{}' returned {} record(s)", search_term, hits.size());
  return hits;
}

json SalesforceClient::run_report(const std::string& report_id) {
  if (report_id.empty()) throw SalesforceClientError("run_report requires a report_id");
  const std::string id = validate_salesforce_id(report_id, "report_id");
  // The nullopt leaves the report's lists without a record limit, and the final true marks this
  // POST as one that changes nothing.
  json answer =
      call({"POST", "/analytics/reports/" + id, "", json{{"reportMetadata", json::object()}}, std::nullopt, true});
  ServiceAnswer("Salesforce").object(answer);
  logger()->info("run_report {} completed", id);
  return answer;
}

}  // namespace corvane::connectors::salesforce
