// Salesforce on a RestFake that speaks TLS, for the sign-in, the client and
// the whole-daemon tests: the login server (an authorize page that consents
// by redirecting to the loopback callback, /services/oauth2/token for the
// code with PKCE and for the refresh grant, optionally rotating refresh
// tokens) and one instance's REST data API at /services/data/<version>:
// SOQL queries of Organization and Report, sObject rows, SOSL search and
// report runs. Every data call wants an access token this fake issued and
// has not expired; an expired one answers 401 INVALID_SESSION_ID. The
// RestFake's log and fail_next give the request log and error injection.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

class SalesforceFake {
 public:
  // Adds the routes to `rest` (a TLS RestFake), which must outlive this fake.
  explicit SalesforceFake(RestFake& rest, std::string consumer_key = "fake-sf-key",
                          std::string consumer_secret = "fake-sf-secret");
  ~SalesforceFake();
  SalesforceFake(const SalesforceFake&) = delete;
  SalesforceFake& operator=(const SalesforceFake&) = delete;

  // The bundle's "salesforce" section pointing here.
  nlohmann::json salesforce_section() const;

  // {"org_name", "reports": [Report rows], "records": {"<Type>/<Id>": row},
  // "search_records": [hits with attributes.type], "report_runs": {"<id>":
  // answer}}.
  void load_fixture(const nlohmann::json& fixture);

  // A fresh access and refresh token, as a sign-in would leave them.
  std::pair<std::string, std::string> issue_tokens();
  // Every access token issued so far answers INVALID_SESSION_ID.
  void expire_access_tokens();
  // Access tokens issued by the next refresh grants are already expired.
  void issue_expired_tokens(bool expired);
  // The refresh grant answers a new refresh token and retires the old one.
  void set_rotate_refresh_tokens(bool rotate);
  // Replaces the whole answer of the code exchange (malformed answers).
  void set_exchange_answer(std::optional<nlohmann::json> answer);
  // Refresh tokens presented to the refresh grant, in order.
  std::vector<std::string> presented_refresh_tokens() const;

  struct State;

 private:
  RestFake& rest_;
  std::string consumer_key_;
  std::string consumer_secret_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::fakes
