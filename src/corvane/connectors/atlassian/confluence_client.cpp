// Confluence Cloud operations. Each checks its arguments before any network
// call, runs its calls through the session (one refresh-and-retry on 401,
// 403 or 404), and words any other failure as "<operation> failed: <cause>".
// A write is read back with get_page, whose own failure text then stands
// although the change was made.
#include "corvane/connectors/atlassian/confluence_client.hpp"

#include "corvane/connectors/card_guard.hpp"

#include <algorithm>
#include <system_error>

#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/connectors/local_save.hpp"
#include "corvane/connectors/save_file.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors::confluence {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The client logs under its own name, apart from the session's logger, so lines about an operation
// and lines about a token refresh can be told apart.
auto logger() { return get_logger("corvane.confluence_client"); }

// Thrown by the free resolve_attachment_destination when the folder is blank. The text spells out
// which folder to choose because no default is ever substituted.
constexpr const char* DESTINATION_REQUIRED =
    "download_attachment requires a non-empty destination_dir -- there is no default. Pass ~/Downloads (or another "
    "location the user asked for) if this attachment is a deliverable the user should find afterward, or your own "
    "working/scratch directory if you're only downloading it to read or process it yourself.";

// Ids and the cloud id pass through here before they are joined into a path, so a character such
// as a slash inside one does not add a path level.
std::string segment(const std::string& text) { return percent_encode(text); }

// The floor of 1 turns zero and negative requests into one record instead of an error: clamp(0,
// 250) gives 1, and clamp(900, 250) gives 250. `high` must be at least 1, since std::clamp is
// undefined when its bounds are reversed.
std::int64_t clamp(std::int64_t value, std::int64_t high) { return std::clamp<std::int64_t>(value, 1, high); }

// Runs one operation; a failure other than the client's own becomes
// "<what> failed: <cause>".
template <class Op>
auto guarded(const std::string& what, Op op) {
  try {
    // Whatever `op` returns is passed through, so an operation's result type is that of its
    // lambda.
    return op();
  } catch (const ConfluenceClientError&) {
    // An error already worded by this client keeps its text. Without this branch, "Page not found"
    // thrown inside get_page_by_title would gain a second "failed:" prefix, and so would the
    // errors of resolve_space_id, which runs inside other guarded operations.
    throw;
  } catch (const WriteNotCompletedError&) {
    throw;  // worded here, for the assistant
  } catch (const std::exception& e) {
    // Nesting keeps the original exception reachable for a caller that unwraps it, while what()
    // carries the operation's name and the cause.
    std::throw_with_nested(ConfluenceClientError(what + " failed: " + e.what()));
  }
}

// A listing's "results", always present; with `id_key`, each item must
// carry that id.
const json& results_of(const json& answer, std::string_view id_key = {}) {
  // The reference returned is usable only while `answer` lives, so callers keep the answer in a
  // named local instead of passing a temporary. A listing without "results" is refused, which
  // keeps a malformed answer from passing for an empty one.
  const ServiceAnswer reader("Confluence");
  const json& results = reader.list(answer, "results", WhenAbsent::Refuse);
  // run_search passes no id_key, so search hits are not held to this check; the space, page and
  // attachment listings are.
  if (!id_key.empty()) reader.texts_in_each(results, id_key);
  return results;
}

// Every backslash and double quote escaped, so the text stays one CQL
// string literal whatever it holds.
std::string cql_literal(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // The backslash needs escaping as much as the quote: a text ending in one would otherwise
    // escape the closing quote that search() adds. For example, say "hi" becomes say \"hi\".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Shared by create_page and update_page. The text is sent as given under the storage
// representation; nothing here converts Markdown or plain text.
json storage_body(const std::string& body) { return {{"representation", "storage"}, {"value", body}}; }

}  // namespace

// ordered_json keeps the members in the order written here, where plain json would sort them by
// key.
nlohmann::ordered_json SavedConfluenceAttachment::to_json() const {
  return {{"path", path.string()}, {"name", name}, {"size_bytes", size_bytes}};
}

fs::path resolve_attachment_destination(std::string_view filename, std::string_view destination_dir,
                                        const fs::path& home) {
  // A folder made only of white space counts as blank and is refused like an empty one.
  const std::string_view trimmed = trim_unicode_space(destination_dir);
  if (trimmed.empty()) throw ConfluenceClientError(DESTINATION_REQUIRED);
  return save_destination(trimmed, filename, "attachment", home);
}

// Needs an access token and a cloud id; `site_url` is optional. No request is sent here, so a
// stale token shows only at the first call. Everything needed from `config` must be read before it
// is moved into the session at the end.
ConfluenceClient::ConfluenceClient(json config, fs::path token_file) {
  const std::string access_token = text_member(config, "access_token");
  const std::string cloud_id = text_member(config, "cloud_id");
  if (access_token.empty() || cloud_id.empty()) {
    throw ConfluenceClientError("Confluence is not authenticated. Use Authenticate\u2026 in Corvane Settings.");
  }
  atlassian::AtlassianEndpoints endpoints;
  try {
    endpoints = atlassian::atlassian_endpoints(config);
  } catch (const std::exception& e) {
    std::throw_with_nested(ConfluenceClientError(std::string("Failed to initialise Confluence client: ") + e.what()));
  }
  // Calls go through the API root and pick out the site by its cloud id, not by the site's own
  // host name. api() paths are meant to be relative to this base.
  api_base_ = endpoints.api_root + "/ex/confluence/" + segment(cloud_id) + "/wiki";
  // Trailing slashes are stripped so that a path appended later does not produce a double slash.
  base_url_ = text_member(config, "site_url");
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Without a site URL the API base stands in, so the parsers and check_connection still have a
  // non-empty base to work with.
  if (base_url_.empty()) base_url_ = api_base_;
  // The session takes over the configuration and the token file. Because its trigger accepts 401,
  // 403 and 404, a plain "not found" also leads to a refresh attempt and, if that succeeds, a
  // second request before the error reaches this client.
  session_ = std::make_unique<atlassian::AtlassianSession>(
      std::move(config), std::move(token_file),
      atlassian::SessionOptions{"Confluence", endpoints.auth_root, atlassian::is_stale_token_error});
}

std::string ConfluenceClient::check_connection() {
  return guarded("Confluence connection check", [&] {
    // The smallest listing is enough: any 2xx answer that can be read proves the connection. Its
    // content is ignored, so a site with no visible spaces still counts as connected.
    session_->request("GET", api("api/v2/spaces"), {{"limit", "1"}});
    logger()->info("Connected to Confluence at {}", base_url_);
    return base_url_;
  });
}

std::vector<ConfluenceSpace> ConfluenceClient::list_spaces(std::int64_t max_results, const std::string& space_type) {
  // Clamped outside the guarded block, as in the other listings. One request is made and no
  // further page of results is followed, so this is also the most a caller can get.
  const std::int64_t limit = clamp(max_results, 250);
  return guarded("list_spaces", [&] {
    // The session reads "limit" back out of the query to bound how many records it keeps from the
    // answer, so the parameter restrains the parsing as well as the service.
    atlassian::RestQuery query = {{"limit", std::to_string(limit)}, {"description-format", "plain"}};
    // An empty type means no filter, so the parameter is left out instead of being sent blank.
    if (!space_type.empty()) query.emplace_back("type", space_type);
    const json answer = session_->request("GET", api("api/v2/spaces"), query);
    std::vector<ConfluenceSpace> spaces;
    for (const auto& resource : results_of(answer, "id")) {
      spaces.push_back(parse_space(resource, base_url_));
    }
    logger()->info("list_spaces returned {} space(s)", spaces.size());
    return spaces;
  });
}

std::optional<ConfluenceSpace> ConfluenceClient::find_space(const std::string& space_key) {
  // An empty key matches nothing and costs no request. Absence is reported as nullopt here and
  // below, while a failed request throws.
  if (space_key.empty()) return std::nullopt;
  // The return type is spelled out because the lambda returns both nullopt and a ConfluenceSpace,
  // from which no single type could be deduced.
  return guarded("find_space(" + quote_text(space_key) + ")", [&]() -> std::optional<ConfluenceSpace> {
    const json answer = session_->request(
        "GET", api("api/v2/spaces"), {{"keys", space_key}, {"limit", "1"}, {"description-format", "plain"}});
    const json& results = results_of(answer, "id");
    if (results.empty()) return std::nullopt;
    ConfluenceSpace space = parse_space(results.front(), base_url_);
    // The service matches keys exactly; an answer for another key is none.
    if (space.key != space_key) return std::nullopt;
    return space;
  });
}

// Shared by search and cql_search. It neither clamps nor guards: callers pass a limit already in
// range and wrap the call, so that a failure carries the name of the operation the user asked for.
std::vector<ConfluenceSearchResult> ConfluenceClient::run_search(const std::string& cql, std::int64_t max_results) {
  const json answer =
      session_->request("GET", api("rest/api/search"), {{"cql", cql}, {"limit", std::to_string(max_results)}});
  std::vector<ConfluenceSearchResult> results;
  for (const auto& resource : results_of(answer)) results.push_back(parse_search_result(resource, base_url_));
  return results;
}

std::vector<ConfluenceSearchResult> ConfluenceClient::search(const std::string& query, std::int64_t max_results) {
  if (query.empty()) throw ConfluenceClientError("search requires a non-empty query");
  const std::int64_t limit = clamp(max_results, 100);
  return guarded("search(" + quote_text(query) + ")", [&] {
    // The query becomes a quoted literal inside a fixed clause, newest change first: a"b is sent
    // as text ~ "a\"b" order by lastmodified desc. Leaving out cql_literal would let a quote in
    // the query end the string and turn the rest into CQL.
    auto results = run_search("text ~ \"" + cql_literal(query) + "\" order by lastmodified desc", limit);
    logger()->info("search query={} returned {} result(s)", quote_text(query), results.size());
    return results;
  });
}

std::vector<ConfluenceSearchResult> ConfluenceClient::cql_search(const std::string& cql, std::int64_t max_results) {
  if (cql.empty()) throw ConfluenceClientError("cql_search requires a non-empty CQL query");
  const std::int64_t limit = clamp(max_results, 100);
  // The CQL goes out exactly as given, so quoting values inside it is the caller's task. The
  // failure text names only the operation; the query itself appears in the log line.
  return guarded("cql_search", [&] {
    auto results = run_search(cql, limit);
    logger()->info("cql_search cql={} returned {} result(s)", quote_text(cql), results.size());
    return results;
  });
}

// Turns a space key into the id that the v2 page endpoints take. Its errors are
// ConfluenceClientErrors, so a calling operation's guarded() passes them on unchanged:
// list_pages_in_space then fails with "resolving space id for ..." and not with its own name.
std::string ConfluenceClient::resolve_space_id(const std::string& space_key) {
  const std::string not_found = "Space not found: " + quote_text(space_key);
  json answer;
  try {
    answer = session_->request("GET", api("api/v2/spaces"), {{"keys", space_key}, {"limit", "1"}});
  } catch (const atlassian::AtlassianHttpError& e) {
    // A 404 and an empty listing end in the same "Space not found" text. This handler must stay
    // ahead of the std::exception one, which would also catch an AtlassianHttpError.
    if (e.status() == 404) throw ConfluenceClientError(not_found);
    std::throw_with_nested(
        ConfluenceClientError("resolving space id for " + quote_text(space_key) + " failed: " + e.what()));
  } catch (const std::exception& e) {
    std::throw_with_nested(
        ConfluenceClientError("resolving space id for " + quote_text(space_key) + " failed: " + e.what()));
  }
  // Outside the try block, so a malformed listing is worded by the calling operation's guarded()
  // instead.
  const json& results = results_of(answer, "id");
  if (results.empty()) throw ConfluenceClientError(not_found);
  return text_member(results.front(), "id");
}

// A best-effort lookup: an empty id or any failure gives an empty key, never an exception.
// get_page can then still return the page, but update_page treats an empty key as different from
// the one it expects and stops the write.
std::string ConfluenceClient::resolve_space_key(const std::string& space_id) {
  if (space_id.empty()) return {};
  try {
    return text_member(session_->request("GET", api("api/v2/spaces/" + segment(space_id))), "key");
  } catch (const std::exception& e) {
    // The page itself was read; only its space's key is missing.
    logger()->warn("resolving space key for id {} failed: {}", space_id, e.what());
    return {};
  }
}

std::vector<ConfluencePage> ConfluenceClient::list_pages_in_space(const std::string& space_key,
                                                                  std::int64_t max_results) {
  if (space_key.empty()) throw ConfluenceClientError("list_pages_in_space requires a space_key");
  const std::int64_t limit = clamp(max_results, 200);
  return guarded("list_pages_in_space(" + quote_text(space_key) + ")", [&] {
    // Two requests in sequence: the pages endpoint is addressed by id, so the key has to be
    // resolved first. An unknown space therefore fails before any page is listed.
    const std::string space_id = resolve_space_id(space_key);
    const json answer =
        session_->request("GET", api("api/v2/spaces/" + segment(space_id) + "/pages"), {{"limit", std::to_string(limit)}});
    std::vector<ConfluencePage> pages;
    for (const auto& resource : results_of(answer, "id")) {
      // The caller's key is handed on, which spares a key lookup for each page. The last argument
      // is false here, where no body-format was requested, and true in the two methods that ask
      // for the storage body.
      pages.push_back(parse_page(resource, space_key, base_url_, false));
    }
    logger()->info("list_pages_in_space {} returned {} page(s)", space_key, pages.size());
    return pages;
  });
}

ConfluencePage ConfluenceClient::get_page(const std::string& page_id) {
  if (page_id.empty()) throw ConfluenceClientError("get_page requires a page_id");
  // Only the fetch is guarded. The key lookup further down handles its own failures, and the id
  // check between them throws in its own words, without the "get_page failed" prefix.
  const json resource = guarded("get_page(" + quote_text(page_id) + ")", [&] {
    return session_->request("GET", api("api/v2/pages/" + segment(page_id)), {{"body-format", "storage"}});
  });
  // Called for its check alone: an answer without a usable id is refused before it can be parsed
  // into a page.
  ServiceAnswer("Confluence").text(resource, "id");
  // Costs a second request, because the key is looked up from the page's space id. If that lookup
  // fails, the page comes back with an empty space key.
  const ConfluencePage page = parse_page(resource, resolve_space_key(text_member(resource, "spaceId")), base_url_, true);
  logger()->info("get_page {}: {}", page_id, page.one_line());
  return page;
}

ConfluencePage ConfluenceClient::get_page_by_title(const std::string& space_key, const std::string& title) {
  if (space_key.empty() || title.empty()) throw ConfluenceClientError("get_page_by_title requires space_key and title");
  return guarded("get_page_by_title(" + quote_text(space_key) + ", " + quote_text(title) + ")", [&] {
    // The page query filters by space id, so the key is resolved first; a missing space is
    // reported as such and not as a missing page.
    const std::string space_id = resolve_space_id(space_key);
    const json answer = session_->request("GET", api("api/v2/pages"),
                                          {{"space-id", space_id}, {"title", title}, {"body-format", "storage"}});
    const json& results = results_of(answer, "id");
    if (results.empty()) {
      // Thrown inside the guarded block, yet it reaches the caller as worded, since guarded()
      // rethrows this type untouched.
      throw ConfluenceClientError("Page not found: " + quote_text(title) + " in space " + quote_text(space_key));
    }
    return parse_page(results.front(), space_key, base_url_, true);
  });
}

ConfluencePage ConfluenceClient::create_page(const std::string& space_key, const std::string& title,
                                             const std::string& body, const std::string& parent_id) {
  if (space_key.empty() || title.empty()) throw ConfluenceClientError("create_page requires space_key and title");
  // The block yields only the new id. Reading the page back happens after it, so a failed read is
  // not reported as a failed creation.
  const std::string page_id = guarded("create_page", [&] {
    // The space id is resolved while the request is being built, so an unknown space stops the
    // operation before anything is written.
    json request = {{"spaceId", resolve_space_id(space_key)},
                    {"status", "current"},
                    {"title", title},
                    {"body", storage_body(body)}};
    // Without a parent the field is omitted altogether, leaving the placement to the service.
    if (!parent_id.empty()) request["parentId"] = parent_id;
    // The session repeats this POST only after a 401, 403 or 404. A lost connection or time-out
    // has status 0, which the trigger does not accept, so it cannot make the session create the
    // page twice.
    const std::string id = text_member(session_->request("POST", api("api/v2/pages"), {}, request), "id");
    // Deliberately not a ConfluenceClientError: as another type it picks up the prefix and reads
    // "create_page failed: the answer names no page id".
    if (id.empty()) throw RuntimeError("the answer names no page id");
    logger()->info("create_page created {} in {}", id, space_key);
    return id;
  });
  return get_page(page_id);
}

// Writes only on top of the version the change was made against. A first read catches an edit or a
// move that has already happened, and the version number in the PUT covers the time after that
// read. `space_key` may be empty, which skips the move check; `shown_title` serves only to name
// the page in refusals.
ConfluencePage ConfluenceClient::update_page(const std::string& page_id, const std::string& title,
                                             const std::string& body, std::int64_t base_version,
                                             const std::string& space_key, const std::string& shown_title) {
  if (page_id.empty() || title.empty()) throw ConfluenceClientError("update_page requires page_id and title");
  // Versions below 1 are refused before any request, since neither the comparison nor the number
  // sent would mean anything without a real starting version.
  if (base_version < 1) {
    throw ConfluenceClientError("update_page(" + quote_text(page_id) +
                                ") needs the version the change was made against");
  }
  const std::string path = api("api/v2/pages/" + segment(page_id));
  // Logs and builds the refusal but leaves throwing to the caller. `now` is an optional fragment:
  // the early check passes the version it found, while a refusal by the service passes an empty
  // string because the current version is not known then.
  const auto conflict = [&](const std::string& now) {
    logger()->warn("update_page {}: changed since version {}{}; not updated", page_id, base_version, now);
    return WriteNotCompletedError(shown_target("Confluence page", shown_title, page_id) +
                                  " was not updated: it was edited after the approval card was built from version " +
                                  std::to_string(base_version) + now +
                                  ". Nothing was written; read the page again and make the change on top of the "
                                  "new version.");
  };
  guarded("update_page(" + quote_text(page_id) + ")", [&] {
    const json current = session_->request("GET", path);
    // Each level is tested before it is indexed, because operator[] on a const json requires the
    // key to exist. If the answer carries no usable version, this early check is skipped and the
    // PUT's own number decides.
    if (current.is_object() && current.contains("version") && current["version"].is_object()) {
      // value() returns a temporary, whose life the const reference extends to the end of this
      // block. A missing number becomes null and fails the integer test below.
      const json& given = current["version"].value("number", json());
      if (given.is_number_integer() && given.get<std::int64_t>() != base_version) {
        // With base_version 5 and the page now at 7, the refusal ends its first sentence with
        // "from version 5 (it is now at version 7)". Being a WriteNotCompletedError, it passes
        // through guarded() as worded.
        throw conflict(" (it is now at version " + std::to_string(given.get<std::int64_t>()) + ")");
      }
    }
    // The card named the page's space: a page moved to another one since
    // is not written where the card did not say.
    if (!space_key.empty()) {
      // The key is looked up again from the page just read, which takes one more request before
      // the write.
      const std::string now = resolve_space_key(text_member(current, "spaceId"));
      if (now != space_key) {
        logger()->warn("update_page {}: moved from space {} to {}; not updated", page_id, space_key, now);
        throw changed_after_card(shown_target("Confluence page", shown_title, page_id), "updated",
                                 "it was moved from space " + quote_text(space_key) + " to " + quote_text(now),
                                 "page");
      }
    }
    // The service refuses a number that is not one past its own, so an
    // edit landing between the read above and this write is refused too.
    try {
      // The number derives from base_version, not from the version just read, so the write stays
      // tied to what was approved: base 5 sends 6. Title and body are sent in full, so a caller
      // changing only one must still supply the other.
      session_->request("PUT", path, {},
                        {{"id", page_id},
                         {"status", "current"},
                         {"title", title},
                         {"body", storage_body(body)},
                         {"version", {{"number", base_version + 1}}}});
    } catch (const atlassian::AtlassianHttpError& error) {
      // A 409 is not among the statuses that trigger a refresh, so it arrives here without a
      // retry. Other statuses are rethrown and get the usual "update_page(...) failed" wording
      // from guarded().
      if (error.status() == 409) throw conflict("");
      throw;
    }
    logger()->info("update_page {} updated to version {}", page_id, base_version + 1);
    return 0;
  });
  return get_page(page_id);
}

std::vector<ConfluenceAttachment> ConfluenceClient::list_attachments(const std::string& page_id,
                                                                     std::int64_t max_results) {
  if (page_id.empty()) throw ConfluenceClientError("list_attachments requires a page_id");
  const std::int64_t limit = clamp(max_results, 250);
  return guarded("list_attachments(" + quote_text(page_id) + ")", [&] {
    // The listing is where attachment ids come from; together with the page id they are what the
    // two byte-reading methods below need.
    const json answer = session_->request("GET", api("api/v2/pages/" + segment(page_id) + "/attachments"),
                                          {{"limit", std::to_string(limit)}});
    std::vector<ConfluenceAttachment> attachments;
    for (const auto& resource : results_of(answer, "id")) attachments.push_back(parse_attachment(resource));
    logger()->info("list_attachments {} returned {} attachment(s)", page_id, attachments.size());
    return attachments;
  });
}

std::string ConfluenceClient::fetch_attachment_bytes(const std::string& page_id, const std::string& attachment_id) {
  if (page_id.empty() || attachment_id.empty()) {
    throw ConfluenceClientError("fetch_attachment_bytes requires a non-empty page_id and attachment_id");
  }
  // The listing's own download link serves browser sessions only and
  // refuses a bearer token; this path takes one.
  return guarded("fetch_attachment_bytes", [&] {
    // Returns the whole file in memory. Use stream_attachment_bytes where the content should be
    // handled in pieces or the reading may stop early.
    return session_->download(api("rest/api/content/" + segment(page_id) + "/child/attachment/" +
                                  segment(attachment_id) + "/download"));
  });
}

// Returns true when the body arrived to its end and false when the sink or a non-zero time limit
// stopped it; a failed request throws instead. After false, the sink holds only the beginning of
// the file, so the result has to be checked before that data is used as complete.
bool ConfluenceClient::stream_attachment_bytes(const std::string& page_id, const std::string& attachment_id,
                                               const std::function<bool(std::string_view)>& sink,
                                               std::chrono::milliseconds time_limit) {
  if (page_id.empty() || attachment_id.empty()) {
    throw ConfluenceClientError("fetch_attachment_bytes requires a non-empty page_id and attachment_id");
  }
  return guarded("fetch_attachment_bytes", [&] {
    return session_->download_to(
        api("rest/api/content/" + segment(page_id) + "/child/attachment/" + segment(attachment_id) + "/download"), sink,
        time_limit);
  });
}

fs::path ConfluenceClient::resolve_attachment_destination(std::string_view filename,
                                                          std::string_view destination_dir) const {
  // The qualification is required: inside the class the plain name finds this two-argument member,
  // which hides the free function that also takes the home folder.
  return confluence::resolve_attachment_destination(filename, destination_dir, home_);
}

SavedConfluenceAttachment ConfluenceClient::save_attachment_bytes(std::string_view data, std::string_view filename,
                                                                  std::string_view destination_dir) {
  const fs::path path = resolve_attachment_destination(filename, destination_dir);
  // A refused or failed write says so itself (SaveRefusedError).
  write_local_file(path, data);
  // The name logged and returned is taken from the resolved path, so it is the name on disk even
  // where that differs from the `filename` passed in.
  logger()->info("save_attachment_bytes: name={} size={}", path.filename().string(), data.size());
  return {path, path.filename().string(), static_cast<std::int64_t>(data.size())};
}

SavedConfluenceAttachment ConfluenceClient::download_attachment(const std::string& page_id,
                                                                const std::string& attachment_id,
                                                                std::string_view filename,
                                                                std::string_view destination_dir) {
  // A blank folder fails before the bytes are fetched.
  resolve_attachment_destination(filename, destination_dir);
  // The bytes are complete before anything touches the disk, so a failed download leaves no
  // partial file behind. The save then resolves the destination again for itself.
  const std::string data = fetch_attachment_bytes(page_id, attachment_id);
  return save_attachment_bytes(data, filename, destination_dir);
}

}  // namespace corvane::connectors::confluence
