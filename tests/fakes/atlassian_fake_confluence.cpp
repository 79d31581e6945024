// One site's Confluence on the Atlassian fake, in Confluence's own shapes:
// v2 lists as {"results": [...], "_links": {}}, errors as {"statusCode",
// "message"}, the v1 CQL search at rest/api/search and the v1 attachment
// download, which answers 302 to the file as Confluence does. The CQL
// understood is `text ~ "<literal>"` (title or body contains it, case
// ignored) and `space = KEY`; anything else matches every page.
#include <algorithm>

#include "fakes/atlassian_fake.hpp"
#include "fakes/atlassian_fake_state.hpp"

namespace corvane::fakes {

using nlohmann::json;

namespace {

// A fixed time for created and updated pages, so answers do not vary between runs.
constexpr const char* STAMP = "2026-01-05T09:00:00.000Z";

// The status appears both in the body and as the HTTP status, so the two always agree.
RestReply confluence_error(int status, const std::string& message) {
  return RestReply::json({{"statusCode", status}, {"message", message}}, status);
}

std::string query_value(const RestRequest& request, const char* key) {
  const auto it = request.query.find(key);
  return it == request.query.end() ? std::string() : it->second;
}

// Reads a member as text whatever its type: a string as it is, null or absent as empty, anything
// else as its JSON text. A spaceId stored as the number 42 therefore equals the "42" taken from a
// path. A value that is not an object also gives empty.
std::string text_of(const json& object, const char* key) {
  const json value = object.is_object() ? object.value(key, json()) : json();
  return value.is_string() ? value.get<std::string>() : value.is_null() ? std::string() : value.dump();
}

// A missing limit, or one that stoi cannot parse or hold, gives the fallback. A negative one
// becomes 0, which makes the list routes stop before their first entry.
std::size_t limit_of(const RestRequest& request, std::size_t fallback) {
  const std::string given = query_value(request, "limit");
  if (given.empty()) return fallback;
  try {
    return static_cast<std::size_t>(std::max(0, std::stoi(given)));
  } catch (const std::exception&) {
    return fallback;
  }
}

// Folds byte by byte; the lambda takes unsigned char because tolower is undefined for negative
// values.
std::string folded(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Confluence's text search ignores case.
bool contains_folded(const std::string& haystack, const std::string& needle) {
  // An empty needle matches everything, so the search route tests for an empty text before it
  // calls this.
  return folded(haystack).find(folded(needle)) != std::string::npos;
}

json results(json list) { return {{"results", std::move(list)}, {"_links", json::object()}}; }

// The page without its body unless the storage body was asked for.
json page_view(json page, bool with_body) {
  // The page arrives by value, so dropping the body leaves the stored page whole.
  if (!with_body) {
    page.erase("body");
  }
  return page;
}

// The text a `text ~ "..."` clause searches for, its escapes undone; empty
// when the query has no such clause.
std::string cql_text(const std::string& cql) {
  // Finds the clause anywhere in the query. For text ~ "say \"hi\"" AND type = page the result is
  // say "hi": the escaped quotes are kept and the first bare quote ends the text.
  const auto at = cql.find("text ~ \"");
  if (at == std::string::npos) return {};
  std::string out;
  // The marker text ~ " is eight characters long, so this starts just past the opening quote.
  for (std::size_t i = at + 8; i < cql.size(); ++i) {
    // The bounds check lets a backslash at the very end fall through and be kept as an ordinary
    // character.
    if (cql[i] == '\\' && i + 1 < cql.size()) {
      out += cql[++i];
    } else if (cql[i] == '"') {
      break;
    } else {
      out += cql[i];
    }
  }
  return out;
}

// Gives the key of a space clause, quoted or bare: both space = DOCS and space = "DOCS" yield
// DOCS. Empty means no clause, which the search route takes as no space filter.
std::string cql_space(const std::string& cql) {
  const auto at = cql.find("space = ");
  if (at == std::string::npos) return {};
  std::size_t i = at + 8;
  if (i < cql.size() && cql[i] == '"') ++i;
  // The key ends at the first character that is not a letter, digit or underscore, which also
  // drops a closing quote.
  std::size_t end = i;
  while (end < cql.size() && (std::isalnum(static_cast<unsigned char>(cql[end])) || cql[end] == '_')) ++end;
  return cql.substr(i, end - i);
}

}  // namespace

// Must keep the same prefix as the routes registered in add_confluence_routes, which match the
// cloud id as a path parameter.
std::string AtlassianFake::confluence_base() const {
  std::lock_guard lock(state_->mutex);
  const std::string cloud = state_->sites.empty() ? "cloud-1" : state_->sites[0].value("id", "cloud-1");
  return rest_.base_url() + "/ex/confluence/" + cloud + "/wiki";
}

// Appends without checking for a duplicate id; the listing returns spaces in the order they were
// added.
void AtlassianFake::add_space(json space) {
  std::lock_guard lock(state_->mutex);
  state_->spaces.push_back(std::move(space));
}

void AtlassianFake::add_page(json page) {
  std::lock_guard lock(state_->mutex);
  state_->pages.push_back(std::move(page));
}

void AtlassianFake::add_attachment(json attachment) {
  std::lock_guard lock(state_->mutex);
  // Replacing in place keeps the attachment's position in the listing. Ids must be strings here,
  // since value() throws on another type, and attachments without an id all compare equal as
  // empty.
  for (json& existing : state_->attachments) {
    if (existing.value("id", "") == attachment.value("id", "")) {
      existing = std::move(attachment);
      return;
    }
  }
  state_->attachments.push_back(std::move(attachment));
}

// Returns a copy made under the lock, so later edits do not reach the caller.
json AtlassianFake::page(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const json* found = state_->find_by(state_->pages, "id", id);
  return found ? *found : json();
}

// Raises the version as another user's save would. A page at version 1 goes to 2, so a client that
// read version 1 and then sends 2 is refused with 409; it must read again and send 3.
void AtlassianFake::edit_page(const std::string& id, const std::string& body) {
  std::lock_guard lock(state_->mutex);
  json* found = state_->find_by(state_->pages, "id", id);
  // An unknown id throws, so a mistyped id in a test fails at once.
  if (!found) throw std::runtime_error("no page " + id);
  (*found)["body"] = {{"storage", {{"value", body}, {"representation", "storage"}}}};
  (*found)["version"]["number"] = found->value("/version/number"_json_pointer, std::int64_t{1}) + 1;
}

// Registers each gateway route through one wrapper that locks the state, checks the token and then
// the site, and only then runs the handler. Handlers can therefore hold pointers into the state
// while they build an answer, and need no checks of their own for either.
void AtlassianFake::add_confluence_routes() {
  using Handler = std::function<RestReply(State&, const RestRequest&)>;
  const auto route = [this](const std::string& method, const std::string& path, Handler handler) {
    // Copies the shared state and the handler into the route, because the local wrapper is gone
    // once registration ends.
    rest_.route(method, "/ex/confluence/{cloud}/wiki/" + path, [state = state_, handler](const RestRequest& request) {
      std::lock_guard lock(state->mutex);
      // The token comes first, so a bad one gets 401 even for an unknown site. This error has the
      // gateway's code and message shape, not Confluence's.
      if (!atlassian_authorized(*state, request)) return RestReply::json({{"code", 401}, {"message", "Unauthorized"}}, 401);
      const std::string cloud = request.params.at("cloud");
      // Looks at the current listing on each request, so set_sites takes effect at once. Every
      // listed site serves the same spaces, pages and attachments.
      const bool known = std::any_of(state->sites.begin(), state->sites.end(),
                                     [&](const json& site) { return site.value("id", "") == cloud; });
      if (!known) return confluence_error(404, "Site not found");
      return handler(*state, request);
    });
  };

  route("GET", "api/v2/spaces", [](State& state, const RestRequest& request) {
    const std::string keys = query_value(request, "keys");
    const std::string type = query_value(request, "type");
    const std::size_t limit = limit_of(request, 25);
    json list = json::array();
    for (const auto& space : state.spaces) {
      // Compares the entries accepted so far, not the spaces scanned, so filtered-out spaces do
      // not use up the limit.
      if (list.size() >= limit) break;
      if (!keys.empty() && text_of(space, "key") != keys) continue;
      if (!type.empty() && text_of(space, "type") != type) continue;
      list.push_back(space);
    }
    return RestReply::json(results(std::move(list)));
  });

  route("GET", "api/v2/spaces/{id}", [](State& state, const RestRequest& request) {
    const json* space = state.find_by(state.spaces, "id", request.params.at("id"));
    return space ? RestReply::json(*space) : confluence_error(404, "Space not found");
  });

  route("GET", "api/v2/spaces/{id}/pages", [](State& state, const RestRequest& request) {
    const std::string id = request.params.at("id");
    // Checked apart from the listing, so an unknown space answers 404 while a known one without
    // pages answers an empty list.
    if (!state.find_by(state.spaces, "id", id)) return confluence_error(404, "Space not found");
    const std::size_t limit = limit_of(request, 25);
    json list = json::array();
    for (const auto& page : state.pages) {
      if (list.size() >= limit) break;
      if (text_of(page, "spaceId") == id) list.push_back(page_view(page, false));
    }
    return RestReply::json(results(std::move(list)));
  });

  route("GET", "api/v2/pages/{id}", [](State& state, const RestRequest& request) {
    const json* page = state.find_by(state.pages, "id", request.params.at("id"));
    if (!page) return confluence_error(404, "Page not found");
    // The body is included only for body-format=storage; with another value or none, the page
    // comes without it.
    return RestReply::json(page_view(*page, query_value(request, "body-format") == "storage"));
  });

  // The filters combine, and an absent one matches all pages. The title must match exactly, case
  // included, unlike the CQL search.
  route("GET", "api/v2/pages", [](State& state, const RestRequest& request) {
    const std::string space_id = query_value(request, "space-id");
    const std::string title = query_value(request, "title");
    const bool with_body = query_value(request, "body-format") == "storage";
    json list = json::array();
    for (const auto& page : state.pages) {
      if (!space_id.empty() && text_of(page, "spaceId") != space_id) continue;
      if (!title.empty() && text_of(page, "title") != title) continue;
      list.push_back(page_view(page, with_body));
    }
    return RestReply::json(results(std::move(list)));
  });

  route("POST", "api/v2/pages", [](State& state, const RestRequest& request) {
    const json body = request.json();
    if (!body.is_object() || text_of(body, "title").empty()) return confluence_error(400, "A title is required.");
    const std::string space_id = text_of(body, "spaceId");
    const json* space = state.find_by(state.spaces, "id", space_id);
    if (!space) return confluence_error(400, "Space does not exist.");
    // Taken only after the title and the space have been accepted, so a refused create uses up no
    // id.
    const std::string id = std::to_string(state.next_page_id++);
    json page = {{"id", id},
                 {"status", "current"},
                 {"title", text_of(body, "title")},
                 {"spaceId", space_id},
                 {"authorId", "acc-me"},
                 {"createdAt", STAMP},
                 {"version", {{"number", 1}, {"createdAt", STAMP}}},
                 {"body", {{"storage", {{"value", body.value("/body/value"_json_pointer, std::string())},
                                        {"representation", "storage"}}}}},
                 {"_links", {{"webui", "/spaces/" + text_of(*space, "key") + "/pages/" + id}}}};
    // Copied as sent and stored only when given, so other pages have no parentId member.
    if (body.contains("parentId")) page["parentId"] = body["parentId"];
    // Stores a copy; the reply then carries the same page, body included.
    state.pages.push_back(page);
    return RestReply::json(page);
  });

  route("PUT", "api/v2/pages/{id}", [](State& state, const RestRequest& request) {
    json* page = state.find_by(state.pages, "id", request.params.at("id"));
    if (!page) return confluence_error(404, "Page not found");
    const json body = request.json();
    // A body that is not an object leaves the number null, so it is refused below before its title
    // or text is read.
    const json number = body.is_object() ? body.value("/version/number"_json_pointer, json()) : json();
    const std::int64_t current = page->value("/version/number"_json_pointer, std::int64_t{1});
    // Optimistic locking: the client sends the version it read plus one. With the page at 4 only
    // the integer 5 is accepted; 4, 6 and the string "5" all get 409.
    if (!number.is_number_integer() || number.get<std::int64_t>() != current + 1) {
      return confluence_error(409, "Version must be incremented on update. Current version is: " +
                                       std::to_string(current));
    }
    (*page)["title"] = text_of(body, "title");
    (*page)["body"] = {{"storage", {{"value", body.value("/body/value"_json_pointer, std::string())},
                                    {"representation", "storage"}}}};
    (*page)["version"] = {{"number", current + 1}, {"createdAt", STAMP}};
    // The update replaced title, body and version in place; id, createdAt, _links and the other
    // members keep their stored values.
    return RestReply::json(*page);
  });

  route("GET", "api/v2/pages/{id}/attachments", [](State& state, const RestRequest& request) {
    const std::string id = request.params.at("id");
    if (!state.find_by(state.pages, "id", id)) return confluence_error(404, "Page not found");
    const std::size_t limit = limit_of(request, 50);
    json list = json::array();
    // Iterates over copies, because the listing removes the content and adds a link that the
    // stored attachment must not carry.
    for (json attachment : state.attachments) {
      if (list.size() >= limit) break;
      if (text_of(attachment, "pageId") != id) continue;
      attachment.erase("content");
      // The browser-only link, which refuses a bearer token.
      attachment["downloadLink"] = "/download/attachments/" + id + "/" + text_of(attachment, "title");
      list.push_back(std::move(attachment));
    }
    return RestReply::json(results(std::move(list)));
  });

  route("GET", "rest/api/search", [](State& state, const RestRequest& request) {
    const std::string cql = query_value(request, "cql");
    if (cql.empty()) return confluence_error(400, "CQL query parameter is required");
    // Both clauses are read independently and both must hold. When neither is found, the two
    // filters below are skipped and every page matches.
    const std::string text = cql_text(cql);
    const std::string space_key = cql_space(cql);
    const std::size_t limit = limit_of(request, 25);
    json list = json::array();
    for (const auto& page : state.pages) {
      if (list.size() >= limit) break;
      // The page's space may not exist; the key is then empty, so a query with a space clause
      // leaves the page out, while one without it can still return the page.
      const json* space = state.find_by(state.spaces, "id", text_of(page, "spaceId"));
      const std::string key = space ? text_of(*space, "key") : std::string();
      const std::string body = page.value("/body/storage/value"_json_pointer, std::string());
      if (!space_key.empty() && key != space_key) continue;
      // A match in either the title or the body is enough.
      if (!text.empty() && !contains_folded(text_of(page, "title"), text) && !contains_folded(body, text)) continue;
      // The excerpt is the page's own excerpt member if the fixture gave one, otherwise the first
      // 80 bytes of the stored body, markup included.
      list.push_back({{"content",
                       {{"id", text_of(page, "id")},
                        {"type", "page"},
                        {"space", space ? json{{"key", key}, {"name", text_of(*space, "name")}} : json::object()}}},
                      {"title", text_of(page, "title")},
                      {"excerpt", page.value("excerpt", body.substr(0, 80))},
                      {"url", "/spaces/" + key + "/pages/" + text_of(page, "id")},
                      {"entityType", "content"},
                      {"resultGlobalContainer", {{"title", space ? text_of(*space, "name") : std::string()}}}});
    }
    // The list is copied, not moved, because its size is read afterwards. That size counts the
    // entries in this answer, after the limit.
    return RestReply::json({{"results", list}, {"size", list.size()}, {"cqlQuery", cql}});
  });

  route("GET", "rest/api/content/{page}/child/attachment/{id}/download",
        [base = rest_.base_url()](State& state, const RestRequest& request) {
          // The attachment must belong to the page named in the path; a valid id under another
          // page answers 404 as well.
          const json* attachment = state.find_by(state.attachments, "id", request.params.at("id"));
          if (!attachment || text_of(*attachment, "pageId") != request.params.at("page")) {
            return confluence_error(404, "Attachment not found");
          }
          // The target lies outside the wrapper's prefix, so following it needs no token. The base
          // URL was captured at registration and must be known by then.
          return RestReply::redirect(base + "/__media/" + request.params.at("id"));
        });

  // The media store the download redirects to: a signed address that
  // needs no bearer token.
  rest_.route("GET", "/__media/{id}", [state = state_](const RestRequest& request) {
    // This route is registered directly on the RestFake, bypassing the wrapper, so it has to take
    // the lock itself.
    std::lock_guard lock(state->mutex);
    const json* attachment = state->find_by(state->attachments, "id", request.params.at("id"));
    if (!attachment) return RestReply::text(404, "no such file");
    return RestReply::text(200, text_of(*attachment, "content"),
                           text_of(*attachment, "mediaType").empty() ? "application/octet-stream"
                                                                      : text_of(*attachment, "mediaType"));
  });
}

}  // namespace corvane::fakes
