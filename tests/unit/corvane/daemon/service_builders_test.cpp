// The built-in services' registration with the daemon: the Gmail, Drive and
// Calendar builders against a loopback stand-in of Google's API, the connector attributes per
// install mode, and the home directory "~" stands for.
#include "corvane/daemon/service_builders.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/connectors/google/calendar/calendar_connector.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/google/common/google_auth_credentials.hpp"
#include "corvane/connectors/loopback_listener.hpp"
#include "corvane/connectors/loopback_sign_in.hpp"
#include "corvane/connectors/salesforce/salesforce_auth.hpp"
#include "corvane/connectors/slack/slack_connector.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/daemon_paths.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/errors.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/web/companion_fakes.hpp"
#include "corvane/web/settings/settings_controller_hooks.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/salesforce_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "fakes/test_certificate.hpp"
#include "writes_refused.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using connectors::CalendarConnector;
using connectors::DriveConnector;
using connectors::GmailConnector;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;
using testing::LoopbackHttpServer;

// Lists every known connector explicitly and switches on the one whose name matches. only("drive")
// enables drive and sets the rest to false; only("") matches no name and leaves them all off, as a
// base on which tests enable several.
ordered_json only(std::string_view service) {
  ordered_json connectors = ordered_json::object();
  for (const auto name : CONNECTOR_NAMES) connectors[std::string(name)] = {{"enabled", name == service}};
  return {{"connectors", connectors}};
}

ordered_json only_gmail() { return only("gmail"); }

// Each test writes a token file, calls build_connectors with settings and an org bundle, and
// inspects the connectors and failures that come back. Google traffic goes to google_, because
// bundle() points api_root at it.
class ServiceBuilders : public testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    // The builder registry is reached through free functions and outlives a single test, so it is
    // emptied before the built-in builders are added.
    clear_connector_builders();
    register_service_builders();
  }
  void TearDown() override {
    // Builders, sign-in registrations and name client sources would otherwise carry over into the
    // next test. SetUp clears only the builders, so the other two depend on this step.
    clear_connector_builders();
    clear_sign_in_registrations();
    clear_name_client_sources();
    InstalledLayout::TearDown();
  }

  // A token that needs no refresh, where the service's builder looks for it.
  void write_token(const std::string& token, const std::string& service = "gmail") {
    connectors::GoogleCredentials credentials;
    // google_ accepts "good-token" alone, so any other text acts as a sign-in the service refuses.
    credentials.token = token;
    credentials.client_id = "google-id";
    credentials.client_secret = "google-secret";
    credentials.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    testing::write_file(token_file_path(service), credentials.to_file_text());
  }

  json bundle() const {
    return {{"google", {{"client_id", "google-id"}, {"client_secret", "google-secret"}, {"api_root", google_.base_url()}}}};
  }

  testing::ScopedNoProxy no_proxy_;
  // Declared before google_, whose handler increments it: members are built in order and destroyed
  // in reverse, so the counter exists for as long as the server does.
  std::atomic<int> token_grants_{0};
  LoopbackHttpServer google_{[this](const LoopbackHttpServer::Request& request) {
    LoopbackHttpServer::Reply reply;
    // The API answers below require this exact header. The token endpoint does not, since a client
    // asking for a new token has no valid one yet.
    const bool signed_in =
        request.headers.count("authorization") != 0 && request.headers.at("authorization") == "Bearer good-token";
    if (signed_in && request.target == "/gmail/v1/users/me/profile") {
      reply.body = R"({"emailAddress": "me@corp.example"})";
    } else if (signed_in && request.target.starts_with("/drive/v3/about?")) {
      // Matched by prefix because the request carries a query string after the path.
      reply.body = R"({"user": {"emailAddress": "drive-me@corp.example"}})";
    } else if (signed_in && request.target == "/calendar/v3/calendars/primary") {
      reply.body = R"({"id": "cal-me@corp.example", "summary": "Me"})";
    } else if (request.method == "POST" && request.target == "/token") {
      // Counts refreshes, so a test can show that a second build did not ask for another token.
      ++token_grants_;
      reply.body = R"({"access_token": "good-token", "expires_in": 3600, "token_type": "Bearer"})";
    } else if (signed_in && request.target == "/calendar/v3/users/me/calendarList") {
      reply.body = R"({"items": [{"id": "cal-me@corp.example", "summary": "Me", "primary": true}]})";
    } else {
      // Unknown paths end up here too, so a call to a wrong address looks the same as a refused
      // token.
      reply.status = 401;
      reply.body = R"({"error": {"code": 401, "message": "Invalid Credentials"}})";
    }
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
  }};
  // Records from before SetUp until the fixture goes away, so a check at the end of a test can
  // match a line from any of its builds.
  LogCapture log_;
};

TEST_F(ServiceBuilders, GmailIsBuiltWithTheAccountAndTheInstallsDeliveryAttributes) {
  write_token("good-token");
  struct Case {
    std::string name;
    json extra;  // merged into the bundle
    std::string mode;
    // None means the connector must carry no download config at all, which is not the same as a
    // limit of zero.
    std::optional<std::int64_t> inline_limit;
    std::string base_url;
  };
  const std::vector<Case> cases = {
      {"local", json::object(), "local", std::nullopt, ""},
      {"org",
       {{"mode", "org"},
        {"server", {{"issuer_url", "https://corvane.corp.example/"}}},
        {"download_delivery", {{"inline_max_bytes", 1234}}}},
       "org", 1234, "https://corvane.corp.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json org_config = bundle();
    // Replaces whole top-level keys. The extra sections never include "google", so the client and
    // the loopback address from bundle() survive.
    org_config.update(c.extra);
    const BuiltConnectors built = build_connectors(only_gmail(), org_config);
    EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
    ASSERT_EQ(built.connectors.size(), 1u);
    // The build returns connectors by their common base, so the cast also proves that the Gmail
    // builder made this one.
    auto gmail = std::dynamic_pointer_cast<GmailConnector>(built.connectors[0]);
    ASSERT_NE(gmail, nullptr);
    EXPECT_EQ(gmail->my_email(), "me@corp.example");
    EXPECT_EQ(gmail->attributes().download_mode, c.mode);
    EXPECT_EQ(gmail->attributes().download_base_url, c.base_url);
    // An assertion and not an expectation, because the next check dereferences the config.
    ASSERT_EQ(gmail->attributes().download_config.has_value(), c.inline_limit.has_value());
    if (c.inline_limit) {
      EXPECT_EQ(gmail->attributes().download_config->inline_max_bytes(), *c.inline_limit);
    }
  }
  EXPECT_TRUE(log_.contains("Gmail connector ready for me@corp.example"));
}

TEST_F(ServiceBuilders, GmailWithoutAUsableSignInIsRecordedNotBuilt) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no token file", std::nullopt, "not_authenticated"},
      // The service's refusal stays in the log; the map holds the generic text.
      {"refused token", "stale-token", "Tool call failed. See the Corvane log for details."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the token left by an earlier row; removing a file that does not exist is no error
    // here.
    fs::remove(token_file_path("gmail"));
    if (c.token) write_token(*c.token);
    const BuiltConnectors built = build_connectors(only_gmail(), bundle());
    EXPECT_TRUE(built.connectors.empty());
    // Must hold before at() is used, which throws on a missing key.
    ASSERT_EQ(built.failures.count("gmail"), 1u);
    EXPECT_EQ(built.failures.at("gmail"), c.failure);
  }
  // The log names the check that failed, while the failures map, checked above, holds only the
  // generic text.
  EXPECT_TRUE(log_.contains("Gmail connector disabled: Gmail connection check failed: "));
}

TEST_F(ServiceBuilders, DriveIsBuiltWithTheAccountAndTheInstallsDeliveryAttributes) {
  write_token("good-token", "drive");
  struct Case {
    std::string name;
    json extra;  // merged into the bundle
    std::string mode;
    std::string base_url;
  };
  const std::vector<Case> cases = {
      {"local", json::object(), "local", ""},
      {"org", {{"mode", "org"}, {"server", {{"issuer_url", "https://corvane.corp.example/"}}}}, "org",
       "https://corvane.corp.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json org_config = bundle();
    org_config.update(c.extra);
    const BuiltConnectors built = build_connectors(only("drive"), org_config);
    EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
    ASSERT_EQ(built.connectors.size(), 1u);
    auto drive = std::dynamic_pointer_cast<DriveConnector>(built.connectors[0]);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->my_email(), "drive-me@corp.example");
    EXPECT_EQ(drive->attributes().download_mode, c.mode);
    EXPECT_EQ(drive->attributes().download_base_url, c.base_url);
    // "~" in a download destination is the served person's home.
    const connectors::DriveFile file{.id = "f1", .name = "a.txt"};
    // The destination is a folder, so the file's own name is appended: "~/Downloads" with a.txt
    // gives Downloads/a.txt under the served home.
    EXPECT_EQ(drive->client()->resolve_download_destination(file, "~/Downloads"),
              served_home_directory() / "Downloads" / "a.txt");
  }
  EXPECT_TRUE(log_.contains("Drive connector ready for drive-me@corp.example"));

  // A refused token: recorded, not built.
  write_token("stale-token", "drive");
  // The token file is read again on each build, so replacing it on disk is enough to turn a
  // working connector into a refused one.
  const BuiltConnectors refused = build_connectors(only("drive"), bundle());
  EXPECT_TRUE(refused.connectors.empty());
  EXPECT_EQ(refused.failures.count("drive"), 1u);
}

TEST_F(ServiceBuilders, CalendarIsBuiltWithTheAccountTheRoomsAndTheFreeBusySetting) {
  write_token("good-token", "calendar");
  // Rooms are given in the org bundle and not in the person's settings.
  const json rooms = json::array({{{"resource_name", "Fjord"}, {"resource_email", "fjord@resource.example"}}});
  struct Case {
    std::string name;
    ordered_json calendar;  // the settings' calendar section; null: none
    bool full_details;
  };
  // Without a calendar section full details are on. The setting also takes words, so the text "no"
  // counts as false just like the boolean.
  const std::vector<Case> cases = {
      {"absent", nullptr, true},
      {"off", {{"free_busy_full_event_details", false}}, false},
      {"a word", {{"free_busy_full_event_details", "no"}}, false},
      {"on", {{"free_busy_full_event_details", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json settings = only("calendar");
    // The null row has to leave the key out altogether, since it tests the default and not a null
    // value.
    if (!c.calendar.is_null()) settings["calendar"] = c.calendar;
    json org_config = bundle();
    org_config["rooms"] = rooms;
    const BuiltConnectors built = build_connectors(settings, org_config);
    EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
    ASSERT_EQ(built.connectors.size(), 1u);
    auto calendar = std::dynamic_pointer_cast<CalendarConnector>(built.connectors[0]);
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(calendar->my_email(), "cal-me@corp.example");
    EXPECT_EQ(calendar->free_busy_full_details(), c.full_details);
    // google_ has no answer for rooms and would return 401, so the list has to come from the
    // bundle, unchanged.
    EXPECT_EQ(calendar->call("calendar_list_rooms", json::object()), rooms);
  }
  EXPECT_TRUE(log_.contains("Calendar connector ready for cal-me@corp.example"));

  // A setting that is no truth value stops the build, naming the key.
  ordered_json broken = only("calendar");
  broken["calendar"] = {{"free_busy_full_event_details", "maybe"}};
  try {
    // Unlike a refused token, which lands in the failures map, a malformed setting throws out of
    // the whole build.
    build_connectors(broken, bundle());
    ADD_FAILURE() << "no error";
  } catch (const ConfigurationError& error) {
    EXPECT_NE(std::string(error.what()).find("calendar.free_busy_full_event_details"), std::string::npos);
  }

  // The settings page names calendars through the connector's client.
  const BuiltConnectors built = build_connectors(only("calendar"), bundle());
  ASSERT_EQ(built.connectors.size(), 1u);
  const auto names = settings_controller_hooks().name_client_for(built.connectors[0]);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(policy::find_name(names->list_calendars(), "id", "cal-me@corp.example"), "Me");
}

TEST_F(ServiceBuilders, SlackIsBuiltFromItsTokenRecord) {
  fakes::RestFake rest;
  fakes::SlackFake slack(rest);
  slack.set_me("U0ME", "T0CORP", "Corp");
  // The second argument lists the members: the signed-in user U0ME belongs to the channel.
  slack.add_conversation({{"id", "C1"}, {"name", "general"}, {"is_channel", true}}, {"U0ME"});
  const json org_config = {
      {"slack", {{"client_id", "slack-id"}, {"client_secret", "slack-secret"}, {"api_root", rest.base_url()}}}};

  // Built before any token file exists, so the connector is recorded as not signed in without its
  // token being tried.
  const BuiltConnectors missing = build_connectors(only("slack"), org_config);
  EXPECT_TRUE(missing.connectors.empty());
  EXPECT_EQ(missing.failures.at("slack"), "not_authenticated");

  // The record carries the identity next to the token, and the built connector must report that
  // same email and user id.
  testing::write_file(token_file_path("slack"), json{{"access_token", slack.token()},
                                                     {"user_id", "U0ME"},
                                                     {"team_id", "T0CORP"},
                                                     {"team_name", "Corp"},
                                                     {"email", "me@corp.example"}}
                                                    .dump());
  const BuiltConnectors built = build_connectors(only("slack"), org_config);
  EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
  ASSERT_EQ(built.connectors.size(), 1u);
  auto connector = std::dynamic_pointer_cast<connectors::SlackConnector>(built.connectors[0]);
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->my_email(), "me@corp.example");
  EXPECT_EQ(connector->my_user_id(), "U0ME");
  // The daemon warms its directories on its own thread after start-up.
  EXPECT_NE(std::dynamic_pointer_cast<CacheWarming>(built.connectors[0]), nullptr);
  EXPECT_TRUE(log_.contains("Slack connector ready for workspace 'Corp'"));
  // Rule descriptions name channels through the connector's listing.
  const auto names = settings_controller_hooks().name_client_for(built.connectors[0]);
  ASSERT_NE(names, nullptr);
  // Only id and name come through; the is_channel flag the conversation was added with is left
  // out.
  EXPECT_EQ(names->list_channels(), json::array({{{"id", "C1"}, {"name", "general"}}}));

  // A token Slack refuses: recorded with the generic text, not built.
  testing::write_file(token_file_path("slack"), json{{"access_token", "xoxp-revoked"}}.dump());
  // The same settings and bundle as the successful build, so the token in the file is the only
  // difference.
  const BuiltConnectors refused = build_connectors(only("slack"), org_config);
  EXPECT_TRUE(refused.connectors.empty());
  EXPECT_EQ(refused.failures.at("slack"), "Tool call failed. See the Corvane log for details.");
}

TEST_F(ServiceBuilders, ARefusedTokenWriteStopsNoConnectorAndIsWrittenLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "refusing root's writes to a directory needs root";
  // Salesforce over TLS, its certificate trusted as tls.extra_ca_file would.
  const auto identity = fakes::make_test_tls_identity();
  const fs::path ca_file = data_root() / "salesforce-ca.pem";
  fakes::write_certificate_pem(identity, ca_file);
  set_default_extra_ca_file(ca_file);
  // The extra CA is a setting for the whole process. Resetting it in a destructor also covers the
  // early return a failed ASSERT makes.
  struct CaReset {
    ~CaReset() { set_default_extra_ca_file(std::nullopt); }
  } ca_reset;
  fakes::RestFake salesforce_rest(identity);
  fakes::SalesforceFake salesforce(salesforce_rest);
  // With rotation each refresh hands out a new refresh token and the old one counts as spent. A
  // new token that can't be saved must therefore be kept in memory, or the sign-in is lost.
  salesforce.set_rotate_refresh_tokens(true);
  fakes::RestFake slack_rest;
  fakes::SlackFake slack(slack_rest);
  slack.set_me("U0ME", "T0CORP", "Corp");

  // Signed in to all three; the Google and Salesforce access tokens have expired.
  connectors::GoogleCredentials google;
  google.token = "spent-token";
  google.refresh_token = "1//refresh";
  // Sends the refresh to google_, which counts it in token_grants_.
  google.token_uri = google_.base_url() + "/token";
  google.client_id = "google-id";
  google.client_secret = "google-secret";
  // Already five minutes past, so the build has to refresh before its first API call.
  google.expiry = std::chrono::system_clock::now() - std::chrono::minutes(5);
  testing::write_file(token_file_path("gmail"), google.to_file_text());
  // Keeps the first refresh token, which the checks at the end compare against.
  const auto [access, refresh_token] = salesforce.issue_tokens();
  connectors::salesforce::save_token_file(
      token_file_path("salesforce"),
      {{"access_token", access}, {"refresh_token", refresh_token}, {"instance_url", salesforce_rest.base_url()}});
  salesforce.expire_access_tokens();
  // Slack's token needs no refresh; it is here to show that the trouble with the other two leaves
  // it alone.
  testing::write_file(token_file_path("slack"), json{{"access_token", slack.token()}, {"user_id", "U0ME"}}.dump());
  // Copies of both files, to prove later that the refused writes left the old contents whole.
  const std::string gmail_before = testing::read_file(token_file_path("gmail"));
  const std::string salesforce_before = testing::read_file(token_file_path("salesforce"));

  json org_config = bundle();
  org_config["salesforce"] = salesforce.salesforce_section();
  org_config["slack"] = {{"client_id", "slack-id"}, {"api_root", slack_rest.base_url()}};
  ordered_json settings = only("gmail");
  // only() has already listed every connector, so this just flips two more to enabled.
  for (const char* name : {"slack", "salesforce"}) settings["connectors"][name]["enabled"] = true;
  // Collected into a set so the comparison does not depend on the order of building.
  const auto names = [](const BuiltConnectors& built) {
    std::set<std::string> found;
    for (const auto& connector : built.connectors) found.insert(connector->name());
    return found;
  };
  const std::set<std::string> all = {"gmail", "slack", "salesforce"};
  {
    testing::WritesRefused refused(token_file_path("gmail").parent_path());
    // If the refusal were not in force, the checks below would say nothing about failed writes.
    ASSERT_TRUE(refused.active());
    BuiltConnectors built;
    ASSERT_NO_THROW(built = build_connectors(settings, org_config));
    // A token that was refreshed but not saved is a matter for the log, not a connector failure.
    EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
    EXPECT_EQ(names(built), all);
    for (const char* name : {"gmail", "salesforce"}) {
      SCOPED_TRACE(name);
      // Each file must have its own log entry naming its path, as both tokens were refreshed and
      // neither could be written.
      EXPECT_TRUE(log_.contains("token to " + token_file_path(name).string() + ": "));
    }
    EXPECT_EQ(testing::read_file(token_file_path("gmail")), gmail_before);
    EXPECT_EQ(testing::read_file(token_file_path("salesforce")), salesforce_before);

    // A refresh of the connectors meanwhile builds on the kept tokens, with
    // no second grant.
    ASSERT_NO_THROW(built = build_connectors(settings, org_config));
    EXPECT_EQ(names(built), all);
    // Still one grant after two builds. The files hold the expired tokens, so the second build
    // must have used the ones kept in memory.
    EXPECT_EQ(token_grants_.load(), 1);
    EXPECT_EQ(salesforce.presented_refresh_tokens().size(), 1u);
  }
  // Once the folder takes writes again, the next refresh saves the token.
  salesforce.expire_access_tokens();
  BuiltConnectors built;
  ASSERT_NO_THROW(built = build_connectors(settings, org_config));
  EXPECT_EQ(names(built), all);
  const auto presented = salesforce.presented_refresh_tokens();
  // Two refreshes in all: the first presented the original token and received a second, the next
  // presented that second one and received a third.
  ASSERT_EQ(presented.size(), 2u);
  EXPECT_NE(presented[1], refresh_token) << "the spent token was presented again";
  const json saved = json::parse(testing::read_file(token_file_path("salesforce")));
  EXPECT_NE(saved["refresh_token"], refresh_token);
  // The file must hold the third token: not the original, and not the second, which was spent in
  // getting it.
  EXPECT_NE(saved["refresh_token"], presented[1]);
}

TEST_F(ServiceBuilders, GoogleSignInOfAConnectorNotBuiltHereIsRefused) {
  // Slack is no Google service, so the call must throw even though the client section and the
  // token path are both given.
  EXPECT_THROW(google_sign_in("slack", json{{"installed", bundle()["google"]}}, token_file_path("slack")),
               RuntimeError);
}

// With no companion to ask, the sign-in's default opener is the desktop's
// browser; one that cannot start or opens nothing is a "no", which leaves
// the person the manual-visit text and the port free at once.
TEST_F(ServiceBuilders, SignInOpenerFallsBackToTheBrowserAndSaysNoWithoutOne) {
  // Records the browser launch and answers in its place, so no real browser is started.
  testing::ScopedRecordingRunner runner;
  struct Case {
    const char* name;
    platform::ProcessResult answer;
    std::string expected;
  };
  // The first two rows fail at opening and share one message. The third gets past it, but no
  // callback ever arrives, so it ends in the timeout.
  const std::vector<Case> cases = {
      {"no browser program", testing::not_started(), "Could not open a browser. Visit manually: "},
      {"browser opened nothing", testing::exited(3), "Could not open a browser. Visit manually: "},
      {"browser opened it", testing::exited(0), "Timed out waiting for sign-in to complete in the browser."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->answer(c.answer);
    // A port the system just handed out, so the test can bind it again.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free one, and getsockname writes the choice back into this
    // struct. Closing the probe then frees the port for the sign-in.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    connectors::BrowserOAuthOptions options;
    options.port = ntohs(address.sin_port);
    // Kept short because the row whose browser opens waits out the full time.
    options.timeout = std::chrono::milliseconds(100);
    const std::string url = "https://provider.example/authorize?run=1";
    try {
      // The first callback supplies the address to open. The second would exchange the code, but
      // it is not reached because no redirect comes in.
      connectors::run_browser_oauth([&](const std::string&, const std::string&, const std::string&) { return url; },
                                    [](const std::string&, const std::string&, const std::string&) { return json(); },
                                    options);
      ADD_FAILURE() << "the sign-in succeeded";
    } catch (const connectors::OAuthLoopbackError& e) {
      // rfind with position 0 tests for a prefix, so whatever follows the expected text is not
      // compared.
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
    // Guards back() below, which must not be called on an empty list.
    ASSERT_FALSE(runner->argvs().empty());
    // The runner serves all rows, so the last launch is the one belonging to this row.
    EXPECT_EQ(runner->launches().back(), (std::vector<std::string>{"/usr/bin/xdg-open", url}));
    // Binding the same port again is the proof that the sign-in released it; a listener left
    // behind would make this throw.
    EXPECT_NO_THROW(connectors::LoopbackListener("127.0.0.1", options.port, "/callback",
                                                 [](const connectors::CallbackQuery&) { return std::nullopt; }))
        << "the port is still held";
  }
}

// A loopback address nothing listens on: connecting is refused at once.
std::string unreachable_root() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 asks the system for a free port, which getsockname then reports. The socket never
  // listens and is closed before the address is returned.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST_F(ServiceBuilders, AnUnreachableServiceIsThatConnectorsFailureNotTheBuilds) {
  const std::string root = unreachable_root();
  struct Case {
    std::string family;
    std::vector<std::string> connectors;
    json bundle;
    // Writes a token for the row's connectors, so they get past the "not_authenticated" stage and
    // it is the network that fails them.
    std::function<void()> sign_in;
  };
  // Each bundle points its service's addresses at the dead port. One Atlassian token file serves
  // both Jira and Confluence, so that row expects two failures from one sign-in.
  const std::vector<Case> cases = {
      {"google",
       {"gmail", "drive", "calendar", "contacts", "tasks", "apps_script"},
       {{"google", {{"client_id", "google-id"}, {"client_secret", "google-secret"}, {"api_root", root}}}},
       [&] {
         for (const char* service : {"gmail", "drive", "calendar", "contacts", "tasks", "apps_script"}) {
           write_token("good-token", service);
         }
       }},
      {"google, refresh of an expired token",
       {"gmail"},
       {{"google", {{"client_id", "google-id"}, {"client_secret", "google-secret"}, {"api_root", root}}}},
       [&] {
         // Expired and with a refresh token, so the first request goes to token_uri. This covers a
         // network failure during the refresh, where the row above fails in the API call itself.
         connectors::GoogleCredentials credentials;
         credentials.token = "old-token";
         credentials.refresh_token = "refresh-token";
         credentials.token_uri = root + "/token";
         credentials.client_id = "google-id";
         credentials.client_secret = "google-secret";
         credentials.expiry = std::chrono::system_clock::now() - std::chrono::hours(1);
         testing::write_file(token_file_path("gmail"), credentials.to_file_text());
       }},
      {"slack",
       {"slack"},
       {{"slack", {{"client_id", "slack-id"}, {"api_root", root}}}},
       [] { testing::write_file(token_file_path("slack"), json{{"access_token", "xoxp-1"}}.dump()); }},
      {"salesforce",
       {"salesforce"},
       {{"salesforce", {{"consumer_key", "sf-key"}, {"login_url", root}}}},
       [&] {
         // The instance URL saved with the token is dead as well, not just the login URL in the
         // bundle.
         connectors::salesforce::save_token_file(
             token_file_path("salesforce"),
             {{"access_token", "sf-token"}, {"refresh_token", "sf-refresh"}, {"instance_url", root}});
       }},
      {"atlassian",
       {"jira", "confluence"},
       {{"atlassian", {{"client_id", "atl-id"}, {"auth_root", root}, {"api_root", root}}}},
       [] {
         connectors::atlassian::save_token_file(token_file_path("atlassian"),
                                                {"access", "refresh", "cloud-1", "https://example.atlassian.net", ""});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    // Token files from earlier rows stay on disk, which does no harm because the settings below
    // enable only this row's connectors.
    c.sign_in();
    ordered_json settings = only("");
    for (const auto& name : c.connectors) settings["connectors"][name]["enabled"] = true;
    // The settings page on: the failure names its Refresh.
    settings["web"]["settings"]["enabled"] = true;
    BuiltConnectors built;
    // An unreachable service must not escape as an exception, or one dead network path would take
    // the other connectors down with it.
    ASSERT_NO_THROW(built = build_connectors(settings, c.bundle));
    EXPECT_TRUE(built.connectors.empty());
    for (const auto& name : c.connectors) {
      SCOPED_TRACE(name);
      // Checked first so that a missing entry ends the test here and at() below can't throw.
      ASSERT_TRUE(built.failures.contains(name));
      // Also where the client words the transport failure as its own error.
      EXPECT_EQ(built.failures.at(name),
                "The service could not be reached. Refresh the connectors in Corvane Settings once the network is "
                "back.");
    }
    // With each expected name already found, equal sizes rule out an entry for a connector that
    // was switched off.
    EXPECT_EQ(built.failures.size(), c.connectors.size());
    EXPECT_TRUE(log_.contains("connector disabled: "));
  }
}

TEST_F(ServiceBuilders, TildeStandsForTheServedPersonsHome) {
  // Unseparated: the daemon's own home.
  EXPECT_EQ(served_home_directory(), home_.path());

  // Separated: the marker's owner, whatever the daemon's HOME says.
  const std::string me = current_user_name();
  const std::string marker_path = (system_.path() / std::string(MARKER_FILE_NAME)).string();
  // separation() keeps the marker it has read, so each rewrite must be followed by reset_cache()
  // or the second owner would go unseen.
  const auto write_marker = [&](const std::string& owner) {
    testing::write_file(marker_path, json{{"version", 1},
                                          {"platform", "linux"},
                                          {"service_account", "_corvane"},
                                          {"service_group", "corvane"},
                                          {"owner_user", owner},
                                          {"enabled_at", "2024-05-01T10:00:00Z"}}
                                         .dump());
    reset_cache();
  };
  write_marker(me);
  // If the marker were not accepted, the home would come from the unseparated path and the checks
  // below would test the wrong case.
  ASSERT_TRUE(separation().has_value());
  const fs::path owner_home = served_home_directory();
  // The fixture's home is a directory of its own, so a different result shows the path was looked
  // up from the account and not taken from the daemon's environment.
  EXPECT_NE(owner_home, home_.path());
  EXPECT_TRUE(fs::is_directory(owner_home)) << owner_home;

  // An owner the account database does not know: the daemon's home, said in the log.
  write_marker("no-such-user-corvane-test");
  // An unknown owner falls back to the daemon's home and does not throw; the log line is the only
  // sign of it.
  EXPECT_EQ(served_home_directory(), home_.path());
  EXPECT_TRUE(log_.contains("Could not find the home directory of no-such-user-corvane-test"));
}

}  // namespace
}  // namespace corvane::daemon
