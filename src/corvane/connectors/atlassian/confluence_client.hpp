// ConfluenceClient: the synchronous client of Confluence Cloud for one
// person's Atlassian site, through the API gateway's proxy
// `/ex/confluence/<cloud_id>/wiki`. It reads spaces, pages and attachment
// lists (REST v2), searches with CQL, writes pages in storage format,
// downloads attachment bytes and saves them to a local folder. It shares
// the Atlassian token with Jira and refreshes it once when a call meets
// HTTP 401, 403 or 404.
//
// Shared by every call of its connector on worker threads; the session
// guards itself and the client holds no lock.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/atlassian/atlassian_session.hpp"
#include "corvane/connectors/atlassian/confluence_records.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors::confluence {

// One sentence; may quote Confluence, so it never reaches the assistant as
// is.
class ConfluenceClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

// What save_attachment_bytes wrote.
struct SavedConfluenceAttachment {
  std::filesystem::path path;  // the full destination
  std::string name;            // its last component
  std::int64_t size_bytes = 0;

  nlohmann::ordered_json to_json() const;
};

// Where a download will be saved, without touching the disk: a blank
// folder fails; the folder is trimmed and a leading "~" is `home` (else the
// process's home); only the file name's last component is kept
// ("attachment" when empty, "." or ".."), so a crafted name cannot leave
// the folder.
std::filesystem::path resolve_attachment_destination(std::string_view filename, std::string_view destination_dir,
                                                     const std::filesystem::path& home = {});

class ConfluenceClient {
 public:
  // `config`: the bundle's `atlassian` section with the token record over
  // it (access_token and cloud_id required; auth_root and api_root point
  // elsewhere in tests). `token_file` empty: refreshed tokens stay in
  // memory. No network use here.
  explicit ConfluenceClient(nlohmann::json config, std::filesystem::path token_file = {});

  // The links' base URL.
  std::string check_connection();
  std::vector<ConfluenceSpace> list_spaces(std::int64_t max_results = 50, const std::string& space_type = {});
  // The space whose key is exactly `space_key` (keys are case-sensitive);
  // none when there is no such space.
  std::optional<ConfluenceSpace> find_space(const std::string& space_key);
  // Full-text search; the query is always one CQL string literal.
  std::vector<ConfluenceSearchResult> search(const std::string& query, std::int64_t max_results = 20);
  // The assistant's CQL, unchanged.
  std::vector<ConfluenceSearchResult> cql_search(const std::string& cql, std::int64_t max_results = 20);
  std::vector<ConfluencePage> list_pages_in_space(const std::string& space_key, std::int64_t max_results = 20);
  ConfluencePage get_page(const std::string& page_id);
  ConfluencePage get_page_by_title(const std::string& space_key, const std::string& title);
  ConfluencePage create_page(const std::string& space_key, const std::string& title, const std::string& body,
                             const std::string& parent_id = {});
  // Replaces title and body of the page at `base_version` (the version the
  // change was shown against), making it base_version + 1. A page edited
  // since, or one no longer in `space_key` (the space the card showed;
  // empty: not checked), throws WriteNotCompletedError naming it by
  // `shown_title` and nothing is written.
  ConfluencePage update_page(const std::string& page_id, const std::string& title, const std::string& body,
                             std::int64_t base_version, const std::string& space_key = {},
                             const std::string& shown_title = {});
  std::vector<ConfluenceAttachment> list_attachments(const std::string& page_id, std::int64_t max_results = 50);
  std::string fetch_attachment_bytes(const std::string& page_id, const std::string& attachment_id);
  // The attachment's bytes handed to `sink` piece by piece; `sink` returning
  // false, or `time_limit` passing, ends the read. True when it was read to
  // its end.
  bool stream_attachment_bytes(const std::string& page_id, const std::string& attachment_id,
                               const std::function<bool(std::string_view)>& sink,
                               std::chrono::milliseconds time_limit);
  // Creates the folder when missing and replaces a file of that name; a
  // symbolic link at the file's own name is refused, not followed.
  SavedConfluenceAttachment save_attachment_bytes(std::string_view data, std::string_view filename,
                                                  std::string_view destination_dir);
  SavedConfluenceAttachment download_attachment(const std::string& page_id, const std::string& attachment_id,
                                                std::string_view filename, std::string_view destination_dir);
  std::filesystem::path resolve_attachment_destination(std::string_view filename,
                                                       std::string_view destination_dir) const;

  // "~" in destinations: the served person's home (default: the process's).
  void set_home_directory(std::filesystem::path home) { home_ = std::move(home); }
  const std::string& base_url() const { return base_url_; }

 private:
  std::string api(const std::string& path) const { return api_base_ + "/" + path; }
  std::string resolve_space_id(const std::string& space_key);
  std::string resolve_space_key(const std::string& space_id);
  std::vector<ConfluenceSearchResult> run_search(const std::string& cql, std::int64_t max_results);

  std::unique_ptr<atlassian::AtlassianSession> session_;
  std::string api_base_;  // ".../ex/confluence/<cloud_id>/wiki"
  std::string base_url_;
  std::filesystem::path home_;
};

}  // namespace corvane::connectors::confluence
