// Confluence's plain records, their mapping form (what the connector returns
// and the gate reads, keys in this order), and their parsing from the REST
// v2 resources and the CQL search results. A page's `author` is the
// author's opaque account id: resolving a name would cost a request per
// page, and the "authored by me" rule compares this very field.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace corvane::connectors::confluence {

struct ConfluenceSpace {
  std::string key;
  std::string name;
  std::string space_type;
  std::string description;  // plain text
  std::string url;

  nlohmann::ordered_json to_json() const;
};

struct ConfluencePage {
  std::string id;
  std::string title;
  std::string space_key;
  std::string space_name;  // never filled
  std::int64_t version = 0;
  std::string author;   // account id
  std::string created;  // the page's creation time
  std::string updated;  // the current version's creation time
  std::string body;     // storage format; single-page reads only
  std::string url;

  nlohmann::ordered_json to_json() const;
  // "[KEY] title", the title cut to 60 characters, for log lines.
  std::string one_line() const;
};

struct ConfluenceSearchResult {
  std::string id;
  std::string title;
  std::string content_type;
  std::string space_key;
  std::string space_name;
  std::string excerpt;
  std::string url;

  nlohmann::ordered_json to_json() const;
};

struct ConfluenceAttachment {
  std::string name;
  std::string media_type;
  std::int64_t size = 0;  // bytes
  std::string attachment_id;

  nlohmann::ordered_json to_json() const;
};

// `base_url`: the links' base (site URL, else the API base).
ConfluenceSpace parse_space(const nlohmann::json& resource, const std::string& base_url);
// `space_key` as already known (the caller's, or looked up from spaceId);
// the body only when `with_body`.
ConfluencePage parse_page(const nlohmann::json& resource, const std::string& space_key, const std::string& base_url,
                          bool with_body);
ConfluenceSearchResult parse_search_result(const nlohmann::json& resource, const std::string& base_url);
ConfluenceAttachment parse_attachment(const nlohmann::json& resource);

// A text member, numbers in their JSON form; empty when absent or null.
std::string text_member(const nlohmann::json& object, const char* key);

}  // namespace corvane::connectors::confluence
