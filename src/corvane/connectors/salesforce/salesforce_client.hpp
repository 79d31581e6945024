// SalesforceClient: the synchronous REST client of one person's Salesforce
// instance, always over HTTPS to the host of `instance_url`. It runs the
// reads the connector needs (organisation name, report list, one record, a
// SOSL search) and report runs, and repairs an expired access token once
// per call with the refresh grant, rewriting the token file.
//
// Shared by every call of its connector on worker threads: the
// configuration and the session are read under a lock and copied per
// request, and one refresh runs at a time, so no request sees a
// half-updated configuration and no refresh token is spent twice. A
// refreshed record the token file refuses is kept and used (token_file_guard.hpp).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/connectors/salesforce/salesforce_records.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane::connectors {
struct TokenFileGuard;
}

namespace corvane::connectors::salesforce {

// The REST data API version every path uses.
inline constexpr const char* API_VERSION = "v59.0";

class SalesforceClient {
 public:
  // `config`: the bundle's `salesforce` section with the token record over
  // it (consumer_key, consumer_secret, login_url, access_token,
  // refresh_token, instance_url). `token_file` empty: refreshed tokens stay
  // in memory. `http`: the HTTPS client's options (an extra CA in tests).
  // No network use here.
  explicit SalesforceClient(nlohmann::json config, std::filesystem::path token_file = {},
                            HttpClientOptions http = {});

  // The organisation's name, "unknown" when the answer has none.
  std::string check_connection();
  // At most 200, in name order.
  std::vector<SalesforceReport> list_reports();
  SalesforceRecord get_record(const std::string& object_type, const std::string& record_id);
  // One record per hit, in the service's order.
  std::vector<SalesforceRecord> search(const std::string& search_term, const std::string& object_types = {},
                                       const std::string& account_id = {}, std::int64_t max_results = 20);
  // The analytics answer as the service gives it.
  nlohmann::json run_report(const std::string& report_id);

 private:
  struct Session {
    std::string api_base;  // "https://<host>/services/data/<version>"
    std::string access_token;
  };
  struct Request {
    std::string method;
    std::string path;  // below the API base, already encoded
    std::string query;
    std::optional<nlohmann::json> body;
    // The records the request asks for at most, which is all the answer's
    // lists keep; none for a request that asks for one thing.
    std::optional<std::size_t> keep = std::nullopt;
    // A POST that only reads (a report run).
    bool changes_nothing = false;
  };

  Session session();
  nlohmann::json send(const Request& request, const Session& session) const;
  // The request with the one refresh-and-retry of an expired session.
  nlohmann::json call(const Request& request);
  bool try_refresh(const std::string& failed_token);
  nlohmann::json query(const std::string& soql, std::size_t keep);

  HttpClientOptions http_;
  std::filesystem::path token_file_;
  mutable std::mutex mutex_;  // guards config_ and session_
  nlohmann::json config_;
  std::optional<Session> session_;
  // The token file's guard, or the client's own without a file: one
  // refresh at a time.
  std::shared_ptr<TokenFileGuard> guard_;
};

}  // namespace corvane::connectors::salesforce
