// The fixture every Google client test shares: a loopback RestFake with
// Google's OAuth fake and one service fake on it that accepts only the
// access tokens the OAuth fake issued, a token file seeded for the service's
// scopes, and the requests the service (not the token endpoint) received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/connectors/google/common/google_auth_credentials.hpp"
#include "fakes/calendar_fake.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/gmail_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/people_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/script_fake.hpp"
#include "fakes/sheets_fake.hpp"
#include "fakes/tasks_fake.hpp"
#include "test_support.hpp"

namespace corvane::testing {

inline constexpr const char* SEEDED_REFRESH_TOKEN = "refresh-1";

// Writes a token file for `scopes` with SEEDED_REFRESH_TOKEN, which the
// caller registers with the OAuth fake; by default with a freshly issued
// access token valid for an hour.
inline void write_google_token(corvane::fakes::GoogleOAuthFake& oauth, const std::filesystem::path& path,
                               const std::vector<std::string>& scopes, std::string access_token = {},
                               std::chrono::system_clock::time_point expiry = std::chrono::system_clock::now() +
                                                                              std::chrono::hours(1)) {
  connectors::GoogleCredentials credentials;
  credentials.token = access_token.empty() ? oauth.issue_access_token() : std::move(access_token);
  credentials.refresh_token = SEEDED_REFRESH_TOKEN;
  credentials.token_uri = oauth.token_uri();
  credentials.client_id = oauth.client_id();
  credentials.client_secret = oauth.client_secret();
  credentials.scopes = scopes;
  credentials.expiry = expiry;
  write_file(path, credentials.to_file_text());
}

// One loopback Google for tests that drive several services: the OAuth fake
// and every service fake on one RestFake, each accepting only the access
// tokens the OAuth fake issued. The token check points at `oauth`, so the
// set stays where it was built.
struct GoogleFakes {
  GoogleFakes() = default;
  GoogleFakes(const GoogleFakes&) = delete;
  GoogleFakes& operator=(const GoogleFakes&) = delete;

  corvane::fakes::RestFake rest;
  corvane::fakes::GoogleOAuthFake oauth{rest};
  std::function<bool(const std::string&)> valid = [this](const std::string& token) {
    return oauth.is_valid_access_token(token);
  };
  corvane::fakes::GmailFake gmail{rest, valid};
  corvane::fakes::DriveFake drive{rest, valid};
  corvane::fakes::SheetsFake sheets{rest, drive, valid};
  corvane::fakes::ScriptFake script{rest, drive, valid};
  corvane::fakes::CalendarFake calendar{rest, valid};
  corvane::fakes::PeopleFake people{rest, valid};
  corvane::fakes::TasksFake tasks{rest, valid};
};

// `Fake` is a service fake constructed as Fake(RestFake&, TokenCheck).
template <class Fake>
class GoogleClientTest : public ::testing::Test {
 protected:
  // The token file lives at `token_file` (relative to a fresh temporary
  // directory) and carries `scopes`.
  GoogleClientTest(std::vector<std::string> scopes, const std::string& token_file)
      : scopes_(std::move(scopes)), token_path_(dir_ / token_file) {
    oauth_.add_refresh_token(SEEDED_REFRESH_TOKEN);
    write_token();
  }

  // Seeds the token file: by default with a freshly issued access token
  // valid for an hour.
  void write_token(std::string access_token = {},
                   std::chrono::system_clock::time_point expiry = std::chrono::system_clock::now() +
                                                                  std::chrono::hours(1)) {
    write_google_token(oauth_, token_path_, scopes_, std::move(access_token), expiry);
  }

  // The client configuration pointing every Google address at the fake.
  nlohmann::json client_config() const { return {{"installed", oauth_.google_section()}}; }

  // Every request but the token endpoint's, in arrival order.
  std::vector<corvane::fakes::RestRequest> service_requests() const {
    std::vector<corvane::fakes::RestRequest> out;
    for (auto& request : rest_.requests()) {
      if (request.path != corvane::fakes::GoogleOAuthFake::TOKEN_PATH) out.push_back(std::move(request));
    }
    return out;
  }

  std::vector<std::string> scopes_;
  corvane::fakes::RestFake rest_;
  corvane::fakes::GoogleOAuthFake oauth_{rest_};
  // Runs as each service request arrives, before the fake serves it: a test
  // changes the service's state between two requests of one operation.
  std::function<void()> before_service_request_;
  Fake service_{rest_, [this](const std::string& token) {
                  if (before_service_request_) before_service_request_();
                  return oauth_.is_valid_access_token(token);
                }};
  TempDir dir_;
  std::filesystem::path token_path_;
};

}  // namespace corvane::testing
