// Confluence records from REST v2 resources and CQL search results. Absent
// and null members give the empty default: Confluence leaves many out.
#include "corvane/connectors/atlassian/confluence_records.hpp"

#include "corvane/connectors/service_answer.hpp"

#include "corvane/connectors/atlassian/jira_records.hpp"

namespace corvane::connectors::confluence {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Gives a reference into `object`, or to one shared null when the key is absent or `object` is no
// object. So lookups nest without checks: member(member(resource, "version"), "number") ends at
// null when "version" is missing. The reference lives only as long as the object passed in, so
// never call this on a temporary.
const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A fraction is cut toward zero, so 2.9 gives 2. A number sent as a string, such as "7", is not
// converted and gives the fallback.
std::int64_t integer_member(const json& object, const char* key, std::int64_t fallback) {
  const json& value = member(object, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return fallback;
}

}  // namespace

// An id sent as 123 and one sent as "123" read the same. Booleans, objects and arrays also come
// back empty.
std::string text_member(const json& object, const char* key) {
  const json& value = member(object, key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return {};
}

ordered_json ConfluenceSpace::to_json() const {
  return {{"key", key}, {"name", name}, {"space_type", space_type}, {"description", description}, {"url", url}};
}

// A page parsed without its body still carries "body", as an empty string, so the set of keys does
// not depend on how the page was read.
ordered_json ConfluencePage::to_json() const {
  return {{"id", id},           {"title", title},     {"space_key", space_key}, {"space_name", space_name},
          {"version", version}, {"author", author},   {"created", created},     {"updated", updated},
          {"body", body},       {"url", url}};
}

std::string ConfluencePage::one_line() const { return "[" + space_key + "] " + jira::cut_text(title, 60); }

ordered_json ConfluenceSearchResult::to_json() const {
  return {{"id", id},
          {"title", title},
          {"content_type", content_type},
          {"space_key", space_key},
          {"space_name", space_name},
          {"excerpt", excerpt},
          {"url", url}};
}

ordered_json ConfluenceAttachment::to_json() const {
  return {{"name", name}, {"media_type", media_type}, {"size", size}, {"attachment_id", attachment_id}};
}

ConfluenceSpace parse_space(const json& resource, const std::string& base_url) {
  ConfluenceSpace space;
  space.key = text_member(resource, "key");
  space.name = text_member(resource, "name");
  space.space_type = text_member(resource, "type");
  // When there is no description, both lookups end at null and the field stays empty.
  const json& plain = member(member(resource, "description"), "plain");
  if (plain.is_object()) space.description = text_member(plain, "value");
  space.url = base_url + "/wiki/spaces/" + space.key;
  return space;
}

ConfluencePage parse_page(const json& resource, const std::string& space_key, const std::string& base_url,
                          bool with_body) {
  ConfluencePage page;
  page.id = text_member(resource, "id");
  page.title = text_member(resource, "title");
  page.space_key = space_key;
  // A missing number gives 0. The connector's update_page keeps this value with the approval card
  // and hands it back to the client when the write is released.
  page.version = integer_member(member(resource, "version"), "number", 0);
  page.author = text_member(resource, "authorId");
  page.created = text_member(resource, "createdAt");
  page.updated = text_member(member(resource, "version"), "createdAt");
  if (with_body) {
    // The page's text: a body of the wrong kind is refused, never read blank.
    const ServiceAnswer reader("Confluence");
    page.body = reader.optional_text(reader.object(reader.object(resource, "body"), "storage"), "value");
  }
  // "webui" is appended as it stands, so it has to bring its own leading slash; without it the
  // link stops at "/wiki".
  page.url = base_url + "/wiki" + text_member(member(resource, "_links"), "webui");
  return page;
}

// Draws on two levels: title, type, excerpt and link come from the result itself, while the id and
// space come from its nested "content".
ConfluenceSearchResult parse_search_result(const json& resource, const std::string& base_url) {
  ConfluenceSearchResult result;
  const json& content = member(resource, "content");
  // Set first as the fallback, since the space name inside "content" may replace it below.
  result.space_name = text_member(member(resource, "resultGlobalContainer"), "title");
  const json& space = member(content, "space");
  // A non-empty array passes this test too, but member() finds nothing in it: the key is then
  // empty and the container's title stays.
  if ((space.is_object() || space.is_array()) && !space.empty()) {
    result.space_key = text_member(space, "key");
    // Without the null test, a space that has a key but no name would blank the container's title.
    if (!member(space, "name").is_null()) result.space_name = text_member(space, "name");
  }
  result.id = text_member(content, "id");
  result.title = text_member(resource, "title");
  result.content_type = text_member(resource, "entityType");
  result.excerpt = text_member(resource, "excerpt");
  result.url = base_url + "/wiki" + text_member(resource, "url");
  return result;
}

// A size of 0 may mean an empty file or an answer without "fileSize".
ConfluenceAttachment parse_attachment(const json& resource) {
  ConfluenceAttachment attachment;
  attachment.name = text_member(resource, "title");
  attachment.media_type = text_member(resource, "mediaType");
  attachment.size = integer_member(resource, "fileSize", 0);
  attachment.attachment_id = text_member(resource, "id");
  return attachment;
}

}  // namespace corvane::connectors::confluence
