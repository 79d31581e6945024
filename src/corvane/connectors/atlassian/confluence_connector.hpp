// ConfluenceConnector: the ten Confluence tools on the shared connector
// frame. Five listings and searches run at once and are audited by the
// frame, with search excerpts and attachment lists passed through the
// `confluence_privacy` filter group; the two page reads and the attachment
// download wait for review, the page body shown as Markdown; creating and
// updating a page wait for a person and change nothing until released.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "corvane/connectors/atlassian/confluence_client.hpp"
#include "corvane/connectors/connector_frame.hpp"

namespace corvane {
class DownloadStagingStore;
}

namespace corvane::connectors {

class ConfluenceConnector final : public ConnectorFrame {
 public:
  // What an attachment download reads before its card, at most (in bytes
  // and time), and what of that is kept, on disk, to be released as is.
  static constexpr std::uint64_t PIN_LIMIT_BYTES = 67'108'864;
  static constexpr std::chrono::seconds PIN_TIME_LIMIT{60};
  static constexpr std::uint64_t KEEP_LIMIT_BYTES = 8'388'608;

  explicit ConfluenceConnector(std::shared_ptr<confluence::ConfluenceClient> client);

  // The policy's name resolver lists spaces through it.
  const std::shared_ptr<confluence::ConfluenceClient>& client() const { return client_; }

  // Tests: the staging store of org-mode links (default: the process's), and
  // the directory no attachment may be saved into (default: the data
  // directory, named without a file call there: it may not answer).
  void set_staging_store(DownloadStagingStore* store) { staging_store_ = store; }
  void set_protected_directory(std::filesystem::path directory) { protected_dir_ = std::move(directory); }
  // Tests: how long the read before a card may take (default PIN_TIME_LIMIT).
  void set_pin_time_limit(std::chrono::seconds limit) { pin_time_limit_ = limit; }

 private:
  void declare_tools();

  // The audited listings and searches (confluence_connector_tools.cpp).
  nlohmann::ordered_json list_spaces(const ToolCall& call);
  nlohmann::ordered_json search(const ToolCall& call, bool cql);
  nlohmann::ordered_json list_pages(const ToolCall& call);
  nlohmann::ordered_json list_attachments(const ToolCall& call);

  // The page reads behind the review card (confluence_connector_reads.cpp).
  nlohmann::ordered_json get_page(const ToolCall& call, bool by_title);

  // The download (confluence_connector_download.cpp).
  nlohmann::ordered_json download_attachment(const ToolCall& call);
  std::filesystem::path protected_directory() const;

  // The writes behind the approval card (confluence_connector_writes.cpp).
  nlohmann::ordered_json create_page(const ToolCall& call);
  nlohmann::ordered_json update_page(const ToolCall& call);

  template <class Op>
  auto fetch_confluence(Op op) {
    return fetch<confluence::ConfluenceClientError>(std::move(op));
  }

  std::shared_ptr<confluence::ConfluenceClient> client_;
  DownloadStagingStore* staging_store_ = nullptr;
  std::optional<std::filesystem::path> protected_dir_;
  std::chrono::seconds pin_time_limit_ = PIN_TIME_LIMIT;
};

}  // namespace corvane::connectors
