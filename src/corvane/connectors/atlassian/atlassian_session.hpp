// The REST session that the Jira and Confluence clients each hold: their
// private copy of the configuration (the bundle's `atlassian` section with
// the token record over it), the bearer token they send, and the refresh
// with rotation that both run when a call meets a stale token.
//
// Atlassian rotates refresh tokens and may revoke the grant when one is
// presented twice. So every refresh of one token file, by any session of
// any client, runs under one lock per file, held from reading the file's
// refresh token to writing the new record; a session that waited re-reads
// the file, and skips its refresh when its own access token already
// changed since its call failed. A record the file refuses to take stays
// in memory and is used, and written again, at the next refresh: the
// file's older token is already spent.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/call/answer_reader.hpp"
#include "corvane/errors.hpp"

namespace corvane::connectors {
struct TokenFileGuard;
}

namespace corvane::connectors::atlassian {

// A REST call that failed: `status` is the HTTP status, 0 when no answer
// came. what() is "HTTP <status>: <the service's short error>" or the
// transport's sentence.
class AtlassianHttpError : public RuntimeError {
 public:
  AtlassianHttpError(int status, std::string text) : RuntimeError(std::move(text)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// What a call, corvane_status and the settings page say once Atlassian
// refused the sign-in's refresh token.
inline constexpr std::string_view SIGN_IN_REFUSED =
    "Atlassian refused the refresh token of Corvane's sign-in for Jira and Confluence, so that sign-in must be "
    "renewed. Use Authenticate\u2026 for Jira or Confluence in Corvane Settings.";

// True for an AtlassianHttpError of status 401 (Jira's trigger).
bool is_unauthorized(const std::exception& error);
// True for 401, 403 or 404 (Confluence's trigger).
bool is_stale_token_error(const std::exception& error);

using RefreshTrigger = std::function<bool(const std::exception&)>;

struct SessionOptions {
  // "Jira" or "Confluence": the log lines' service name.
  std::string service;
  // The authorization server's root, for the refresh grant.
  std::string auth_root;
  RefreshTrigger trigger;
};

// Query parameters in order.
using RestQuery = std::vector<std::pair<std::string, std::string>>;

class AtlassianSession {
 public:
  // `token_file` empty: refreshed tokens stay in memory only.
  AtlassianSession(nlohmann::json config, std::filesystem::path token_file, SessionOptions options);

  // A text member of the configuration (empty when absent), read under
  // the session's lock.
  std::string config_text(const char* key) const;

  // One JSON call to an absolute URL with the current bearer token, a
  // 30-second limit, the body sent as JSON when not null. The answer's
  // body parsed (null when empty). Throws AtlassianHttpError. When the
  // trigger accepts the failure and try_refresh succeeds, the call is sent
  // once more with the new token. A GET's answer keeps no more records than
  // its maxResults or limit asked for, or than `keep` where the endpoint
  // takes no such field.
  nlohmann::json request(const std::string& method, const std::string& url, const RestQuery& query = {},
                         const nlohmann::json& body = nullptr, std::optional<std::size_t> keep = std::nullopt);

  // A GET of an absolute URL with the bearer token that follows redirects
  // and answers the body's bytes whole (an attachment's file), with the same
  // refresh-and-retry as request.
  std::string download(const std::string& url);
  // As download, with the body handed to `sink` piece by piece instead of
  // answered whole; `sink` returning false, or `time_limit` (when not zero)
  // passing, ends the read early. True when the body arrived to its end.
  bool download_to(const std::string& url, const std::function<bool(std::string_view)>& sink,
                   std::chrono::milliseconds time_limit = {});

  // The refresh with rotation for a call that failed with `failed_token`;
  // true when the session now holds a fresh access token. A token answer
  // refused for nesting too deep is thrown (AtlassianOAuthError wrapping
  // it) rather than read as a failed refresh, and a refresh token the
  // service refused (now or before) as SignInRefusedError (SIGN_IN_REFUSED,
  // which then stands as a notice). The rotated record is on disk before
  // the session uses it or logs the refresh.
  bool try_refresh(const std::string& failed_token);

 private:
  struct Exchange {
    std::string method;
    std::string url;
    const RestQuery* query = nullptr;
    const nlohmann::json* body = nullptr;
    bool download = false;
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::chrono::milliseconds sink_time_limit{0};
    bool* cut_short = nullptr;  // set with a sink
    // A JSON call: the answer is read under these bounds into `value`.
    const AnswerBounds* bounds = nullptr;
    nlohmann::json* value = nullptr;
  };
  // One request with `token`; the 2xx answer's body (empty for a JSON
  // call, whose value goes to `value`). Throws AtlassianHttpError.
  std::string send_once(const Exchange& exchange, const std::string& token) const;
  // send_once, and once more after a refresh the trigger accepts.
  std::string send_with_refresh(const Exchange& exchange);

  mutable std::mutex mutex_;  // guards config_
  nlohmann::json config_;
  std::filesystem::path token_file_;
  SessionOptions options_;
  // The file's guard, or this session's own without a file.
  std::shared_ptr<TokenFileGuard> guard_;
};

// "?a=1&b=2" with keys and values percent-encoded; "" when empty.
std::string rest_query_string(const RestQuery& query);

}  // namespace corvane::connectors::atlassian
