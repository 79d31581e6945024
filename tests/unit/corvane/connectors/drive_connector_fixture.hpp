// The Drive connector on the real client against the Drive fake, with the
// gate's test fixture: audit directory, auto-accept state, a scripted
// approval surface. Shared by the read and write tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/install/privilege_separation.hpp"
// After the headers it relies on.
#include "corvane/connectors/installed_home.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors::drive_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::TempDir;

inline const std::string MODIFIED = "2024-01-02T03:04:05.000Z";
inline const std::string SHEET = "application/vnd.google-apps.spreadsheet";
inline const std::string DOC = "application/vnd.google-apps.document";

// The real client on the fake; a content read can be replaced by a canned
// record (the Docs colour notes).
class TestDriveClient final : public DriveClient {
 public:
  using DriveClient::DriveClient;
  // While a canned record is set it answers for whatever id and limit are asked, and no content
  // request reaches the fake. The client's other calls still do.
  DriveFileContent get_file_content(const std::string& file_id, std::int64_t max_bytes) override {
    if (canned_content) return *canned_content;
    return DriveClient::get_file_content(file_id, max_bytes);
  }
  std::optional<DriveFileContent> canned_content;
};

// The base class provides the clock and the gate runtime, and is complete before the members here
// that use them.
class DriveConnectorTest : public policy::gate_testing::GateTest {
 protected:
  DriveConnectorTest() {
    // The filter is shared by the whole process, so it is emptied before each test and again in
    // the destructor; otherwise one test's policies would apply in the next.
    init_privacy_filter(ordered_json::object());
    oauth_.add_refresh_token("refresh-1");
    GoogleCredentials credentials;
    // Comes from the same OAuth fake that the Drive fake asks about tokens, so requests carrying
    // it are accepted.
    credentials.token = oauth_.issue_access_token();
    credentials.refresh_token = "refresh-1";
    credentials.token_uri = oauth_.token_uri();
    credentials.client_id = oauth_.client_id();
    credentials.client_secret = oauth_.client_secret();
    credentials.scopes = DRIVE_SCOPES;
    // An hour ahead on the system clock, not the test's clock, so the access token counts as
    // current when a test starts.
    credentials.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    // Members are built before this body runs, so the client already exists with this path; the
    // file has to be there before its first call.
    testing::write_file(token_path_, credentials.to_file_text());
    drive_.add_file({.id = "f1", .name = "notes.txt", .content = "hello", .parents = {"root"},
                     .owners = {"ann@example.com", "bo@example.com"}});
    client_->set_home_directory(env_.home.path());
    connector_.set_clock(clock_);
    connector_.set_gate_runtime(runtime());
    connector_.set_staging_store(&store_);
  }
  ~DriveConnectorTest() override { init_privacy_filter(ordered_json::object()); }

  // Replaces the Drive policies with these; a category not listed is allowed. When a category is
  // given twice, the later policy wins.
  static void privacy(std::vector<std::pair<std::string, std::string>> categories) {
    ordered_json map = ordered_json::object();
    for (const auto& [category, policy] : categories) map[category] = policy;
    init_privacy_filter(ordered_json{{"drive_privacy", {{"default_policy", "allow"}, {"categories", map}}}});
  }

  void org_mode(DownloadDeliveryConfig config) { connector_.set_attributes(org_attributes(std::move(config))); }

  // Goes through the connector and so through the gate, unlike a call on client_.
  json read(const std::string& file_id) { return connector_.call("drive_get_file_content", json{{"file_id", file_id}}); }
  json download(const std::string& file_id, const std::string& destination) {
    return connector_.call("drive_download_file", json{{"file_id", file_id}, {"destination_dir", destination}});
  }

  // Content requests for a file: stored bytes or exports, capped or whole.
  int media_requests(const std::string& file_id) const {
    int n = 0;
    for (const auto& request : rest_.requests()) {
      // The same path without "alt" is a metadata request and is not counted: files/f1?alt=media
      // adds one, files/f1?fields=name adds none.
      const bool media = request.path == "/drive/v3/files/" + file_id && request.query.count("alt") != 0;
      const bool exported = request.path == "/drive/v3/files/" + file_id + "/export";
      n += media || exported ? 1 : 0;
    }
    return n;
  }

  InstalledHome env_;
  testing::ScopedNoProxy no_proxy_;
  fakes::RestFake rest_;
  fakes::GoogleOAuthFake oauth_{rest_};
  // Both fakes answer on the one server, and each token is checked with oauth_ at the time of the
  // request. oauth_ must stay declared above.
  fakes::DriveFake drive_{rest_, [this](const std::string& token) { return oauth_.is_valid_access_token(token); }};
  TempDir credentials_;
  // Built from credentials_ and used by client_, so the order of these three declarations matters.
  fs::path token_path_ = credentials_.path() / "drive_token.json";
  std::shared_ptr<TestDriveClient> client_ =
      std::make_shared<TestDriveClient>(json{{"installed", oauth_.google_section()}}, token_path_);
  // Shares client_ with the fixture, so a test can set canned_content at any time and the
  // connector's next read sees it.
  DriveConnector connector_{client_};
  // Runs on the same clock the connector is given, so the two agree on the time.
  DownloadStagingStore store_{clock_};
};

}  // namespace corvane::connectors::drive_testing
