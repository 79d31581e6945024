// The shared Atlassian token's refresh with rotation, against the fake
// whose refresh tokens redeem once: which refresh token a session presents,
// what it keeps, what it writes, and that sessions of the Jira and the
// Confluence client sharing one file never present a token twice.
#include "corvane/connectors/atlassian/atlassian_session.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/call/safe_errors.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "test_support.hpp"
#include "writes_refused.hpp"

namespace corvane::connectors::atlassian {
namespace {

using nlohmann::json;
using corvane::testing::LogCapture;
using corvane::testing::TempDir;
using corvane::testing::WritesRefused;

class AtlassianSessionTest : public ::testing::Test {
 protected:
  // Takes a pair the fake knows and saves it, so each test starts with the configuration and the
  // file holding the same tokens.
  AtlassianSessionTest() {
    const auto [access, refresh_token] = fake_.issue_tokens();
    record_ = {access, refresh_token, "cloud-1", "https://example.atlassian.net", "pat@example.com"};
    save_token_file(token_file_, record_);
  }

  // The bundle's section with the record over it, as connector building
  // forms it.
  json config() const {
    json merged = fake_.atlassian_section();
    // Keys of the record win over equal ones in the section, while the client's id and secret
    // remain from the section. A refresh needs both parts.
    merged.update(json(record_.to_json()));
    return merged;
  }

  // The service name decides what sets off a refresh: "Jira" refreshes on an unauthorized answer
  // only, any other name on what is_stale_token_error accepts. An empty file path gives a session
  // that knows no token file.
  std::unique_ptr<AtlassianSession> session(const std::string& service, json configuration,
                                            std::filesystem::path file) const {
    return std::make_unique<AtlassianSession>(
        std::move(configuration), std::move(file),
        SessionOptions{service, fake_.atlassian_section()["auth_root"].get<std::string>(),
                       service == "Jira" ? RefreshTrigger(is_unauthorized) : RefreshTrigger(is_stale_token_error)});
  }

  // Sessions of either service call this Jira address. The request is the same for both, so a
  // difference in behaviour comes from the session, and a test can arm a failure on one path.
  json myself(AtlassianSession& s) const { return s.request("GET", fake_.jira_base() + "/myself"); }

  fakes::RestFake rest_;
  fakes::AtlassianFake fake_{rest_};
  TempDir dir_;
  std::filesystem::path token_file_ = dir_ / "atlassian_token.json";
  AtlassianTokenRecord record_;
};

TEST_F(AtlassianSessionTest, RefreshesOnceOn401AndWritesTheRotatedRecord) {
  LogCapture logs;
  auto jira = session("Jira", config(), token_file_);
  // Expired after the session was built, so the call first meets a 401, then refreshes and is
  // repeated with the new access token.
  fake_.expire_access_tokens();
  EXPECT_EQ(myself(*jira)["emailAddress"], "person@example.com");
  // The whole list is compared: one refresh, made with the token of the record.
  EXPECT_EQ(fake_.presented_refresh_tokens(), std::vector<std::string>{record_.refresh_token});
  const json saved = load_token_file(token_file_);
  EXPECT_NE(saved["access_token"], record_.access_token);
  EXPECT_NE(saved["refresh_token"], record_.refresh_token);
  // The refresh answer concerns tokens only. The site and the email must be carried over from the
  // old record into the saved one.
  EXPECT_EQ(saved["cloud_id"], "cloud-1");
  EXPECT_EQ(saved["account_email"], "pat@example.com");
  // Memory and file have to agree after a refresh, or the next one could present a token that is
  // already spent.
  EXPECT_EQ(jira->config_text("access_token"), saved["access_token"]);
  EXPECT_TRUE(logs.contains("Jira access token refreshed"));
  EXPECT_FALSE(logs.contains(saved["refresh_token"].get<std::string>()));
}

TEST_F(AtlassianSessionTest, AnswerWithoutRefreshTokenKeepsTheOneJustUsed) {
  auto jira = session("Jira", config(), token_file_);
  // The fake now answers a refresh with an access token alone. Storing that absence as an empty
  // text would leave nothing to refresh with next time.
  fake_.set_issue_refresh_tokens(false);
  fake_.expire_access_tokens();
  myself(*jira);
  EXPECT_EQ(jira->config_text("refresh_token"), record_.refresh_token);
  EXPECT_EQ(load_token_file(token_file_)["refresh_token"], record_.refresh_token);
}

TEST_F(AtlassianSessionTest, WhichRefreshTokenIsPresented) {
  struct Case {
    const char* name;
    bool file_newer;       // the file holds a newer token than the configuration
    bool file_empty;       // the file's refresh_token is ""
    bool with_file;        // the session knows the file
  };
  const std::vector<Case> cases = {
      {"a newer token in the file wins", true, false, true},
      {"an empty file token leaves the configuration's", false, true, true},
      {"without a file the configuration's", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair, because the token presented by the case before is spent.
    const auto [access, configured] = fake_.issue_tokens();
    json configuration = config();
    configuration["access_token"] = access;
    configuration["refresh_token"] = configured;
    std::string expected = configured;
    AtlassianTokenRecord on_file = record_;
    if (c.file_newer) {
      // Issued after the configured pair, so the file holds the later token while the
      // configuration still names the earlier one. The file's token is the one that must be
      // presented.
      expected = fake_.issue_tokens().second;
      on_file.refresh_token = expected;
    }
    if (c.file_empty) on_file.refresh_token = "";
    // Saved in the case without a file too. The file then holds the record's token, and the
    // session must present the configured one because it was not told of the file.
    save_token_file(token_file_, on_file);
    auto jira = session("Jira", configuration, c.with_file ? token_file_ : std::filesystem::path());
    // The fake's list keeps growing across the cases, so each one checks for a single new entry at
    // the end.
    const auto before = fake_.presented_refresh_tokens().size();
    fake_.expire_access_tokens();
    EXPECT_NO_THROW(myself(*jira));
    const auto presented = fake_.presented_refresh_tokens();
    ASSERT_EQ(presented.size(), before + 1);
    EXPECT_EQ(presented.back(), expected);
  }
}

TEST_F(AtlassianSessionTest, NoRefreshWhenSomethingIsMissingOrRefused) {
  struct Case {
    const char* name;
    // Built when its case runs, from the fixture's state at that moment.
    std::function<json()> configuration;
    std::function<void()> arrange;
    int expected_status;
  };
  const std::vector<Case> cases = {
      {"no client secret", [&] { json c = config(); c.erase("client_secret"); return c; }, [] {}, 401},
      {"refresh failed", [&] { return config(); },
       [&] { rest_.fail_next("POST", "/oauth/token", 400, R"({"error":"invalid_request"})"); }, 401},
      {"answer without access_token", [&] { return config(); },
       [&] { rest_.fail_next("POST", "/oauth/token", 200, R"({"token_type":"Bearer"})"); }, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_token_file(token_file_, record_);
    // The bytes are kept so that the check at the end notices even a rewrite with the same tokens
    // in another form.
    const std::string file_before = corvane::testing::read_file(token_file_);
    auto jira = session("Jira", c.configuration(), token_file_);
    fake_.expire_access_tokens();
    c.arrange();
    try {
      myself(*jira);
      ADD_FAILURE() << "no error";
    } catch (const AtlassianHttpError& e) {
      // The caller sees the 401 of its own request, not the outcome of the refresh: in the second
      // case the token endpoint answers 400, yet the status expected here is 401.
      EXPECT_EQ(e.status(), c.expected_status);
    }
    // A failed refresh must change neither memory nor file. An answer of 200 without an access
    // token counts as failed as well.
    EXPECT_EQ(jira->config_text("access_token"), record_.access_token);
    EXPECT_EQ(corvane::testing::read_file(token_file_), file_before);
  }
}

// Atlassian has spent the old refresh token once it answers: the new one
// must be on disk before the session uses it or does anything else, so a
// crash in between cannot lose the sign-in. Seen at the refresh's log line.
TEST_F(AtlassianSessionTest, TheRotatedTokenIsOnDiskBeforeTheRefreshIsUsed) {
  // A log sink used as a probe: it runs inside the refresh, at the moment the success line is
  // logged, and notes which refresh token the file holds then.
  struct FileAtLogLine : spdlog::sinks::base_sink<std::mutex> {
    std::filesystem::path file;
    std::string refresh_token_then;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The payload is a pointer with a length and need not end in a null character, so the view
      // is built from both. Other log lines are passed over.
      if (std::string_view(msg.payload.data(), msg.payload.size()).find("access token refreshed") ==
          std::string_view::npos) {
        return;
      }
      refresh_token_then = load_token_file(file).value("refresh_token", "");
    }
    void flush_() override {}
  };
  auto sink = std::make_shared<FileAtLogLine>();
  // Set before the sink is registered, since log lines can arrive from then on.
  sink->file = token_file_;
  add_log_sink(sink);
  auto jira = session("Jira", config(), token_file_);
  fake_.expire_access_tokens();
  myself(*jira);
  // The list of sinks outlives this test, so the probe is taken out before it can hear the lines
  // of later ones.
  remove_log_sink(sink);
  const std::string rotated = load_token_file(token_file_)["refresh_token"];
  EXPECT_NE(rotated, record_.refresh_token);
  // Had the file been written after the log line, the probe would have read the old token and the
  // two would differ.
  EXPECT_EQ(sink->refresh_token_then, rotated);
}

// A refresh token Atlassian refuses (spent by a rotation that never reached
// the file, or revoked): every call says the sign-in must be renewed, on
// corvane_status and the settings page too, without presenting the token
// again; a new sign-in ends it.
TEST_F(AtlassianSessionTest, ARefusedRefreshTokenSaysTheSignInMustBeRenewed) {
  // Notices are kept outside the fixture and would carry over between tests, so they are cleared
  // here and again at the end.
  reset_standing_notices();
  AtlassianTokenRecord spent = record_;
  spent.refresh_token = "refresh-token-spent-elsewhere";
  // The configurations below still hold the unspent token of the record, but the one in the file
  // takes precedence and is the one refused. The session must not fall back to the configured one.
  save_token_file(token_file_, spent);
  auto jira = session("Jira", config(), token_file_);
  auto confluence = session("Confluence", config(), token_file_);
  fake_.expire_access_tokens();
  // Two clients and then the first again: three failing calls, while the check below allows one
  // presentation in all. The refusal has to be remembered across sessions, not in each of them.
  for (auto* client : {jira.get(), confluence.get(), jira.get()}) {
    try {
      myself(*client);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(public_message(e), SIGN_IN_REFUSED);
    }
  }
  EXPECT_EQ(fake_.presented_refresh_tokens(), std::vector<std::string>{"refresh-token-spent-elsewhere"});
  // Both clients failed, yet a single notice stands, as they share one sign-in.
  EXPECT_EQ(standing_notices(current_principal().id, true), std::vector<std::string>{std::string(SIGN_IN_REFUSED)});

  const auto [access, fresh] = fake_.issue_tokens();
  // Saving a new record is what withdraws the notice; no session has to make a call first.
  save_token_file(token_file_, {access, fresh, "cloud-1", "https://example.atlassian.net", "pat@example.com"});
  EXPECT_TRUE(standing_notices(current_principal().id, true).empty());
  reset_standing_notices();
}

TEST_F(AtlassianSessionTest, ARefusedWriteKeepsTheRotatedTokenInUseAndSavesItLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "refusing root's writes to a directory needs root";
  LogCapture logs;
  reset_standing_notices();
  auto jira = session("Jira", config(), token_file_);
  auto confluence = session("Confluence", config(), token_file_);
  std::string rotated_by_jira;
  std::string rotated_by_confluence;
  const auto notices = [] { return standing_notices(current_principal().id, true); };
  {
    // Writes to the directory are refused until this object leaves the block, and the ones after
    // it go through.
    WritesRefused refused(dir_.path());
    ASSERT_TRUE(refused.active());
    fake_.expire_access_tokens();
    EXPECT_NO_THROW(myself(*jira));
    EXPECT_TRUE(logs.contains("Could not save the refreshed Atlassian token to " + token_file_.string()));
    // Shows that the refusal really took effect. Otherwise the rest would pass without testing the
    // token held in memory.
    EXPECT_EQ(load_token_file(token_file_)["refresh_token"], record_.refresh_token) << "the write went through";
    // Kept for later, to prove that Confluence presented this token although it was never in the
    // file.
    rotated_by_jira = jira->config_text("refresh_token");
    // The file still holds the spent token; the other client's refresh uses the new one.
    fake_.expire_access_tokens();
    EXPECT_NO_THROW(myself(*confluence));
    rotated_by_confluence = confluence->config_text("refresh_token");
    // The person is told while only memory holds it, and what a stop costs.
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_TRUE(notices()[0].starts_with("The renewed Atlassian sign-in could not be saved to " +
                                         token_file_.string() + ": "))
        << notices()[0];
    EXPECT_NE(notices()[0].find("if Corvane stops before then, the sign-in is lost and Jira and Confluence must be "
                                "signed in again"),
              std::string::npos);
    // The result is the number of tokens still waiting. Two refreshes have run, but the second
    // token replaced the first, so one is left.
    EXPECT_EQ(save_unsaved_tokens(), 1u);  // still refused
  }
  // Written as soon as the file takes it, without waiting for a refresh.
  EXPECT_EQ(save_unsaved_tokens(), 0u);
  // The last token wins. Jira's has been spent by Confluence's refresh, and writing it would lose
  // the sign-in.
  EXPECT_EQ(load_token_file(token_file_)["refresh_token"], rotated_by_confluence);
  EXPECT_TRUE(notices().empty());
  fake_.expire_access_tokens();
  EXPECT_NO_THROW(myself(*jira));
  const auto presented = fake_.presented_refresh_tokens();
  // The chain is the record's token, then the one Jira got, then the one Confluence got. Jira
  // still remembers its own, already spent one, and must present Confluence's instead.
  ASSERT_EQ(presented.size(), 3u);
  EXPECT_EQ(std::set<std::string>(presented.begin(), presented.end()).size(), 3u) << "a token presented twice";
  EXPECT_EQ(presented[1], rotated_by_jira);
  EXPECT_EQ(presented[2], rotated_by_confluence);
  // Saved at the next refresh: the file now holds the token the last refresh rotated to.
  EXPECT_EQ(load_token_file(token_file_)["refresh_token"], jira->config_text("refresh_token"));

  // A sign-in's record is newer than any token left in memory.
  {
    WritesRefused refused(dir_.path());
    ASSERT_TRUE(refused.active());
    // Leaves one more rotated token that only memory holds, to compete with the sign-in saved
    // next.
    fake_.expire_access_tokens();
    EXPECT_NO_THROW(myself(*confluence));
  }
  const auto [access, signed_in] = fake_.issue_tokens();
  save_token_file(token_file_, {access, signed_in, "cloud-1", "https://example.atlassian.net", ""});
  fake_.expire_access_tokens();
  EXPECT_NO_THROW(myself(*jira));
  // The unsaved token must give way to the saved sign-in, or the person's new sign-in would have
  // no effect.
  EXPECT_EQ(fake_.presented_refresh_tokens().back(), signed_in);
}

TEST_F(AtlassianSessionTest, TriggersDifferByClient) {
  auto jira = session("Jira", config(), token_file_);
  auto confluence = session("Confluence", config(), token_file_);
  // The failure is used up by the next request to this path, so it has to be armed again for
  // Confluence.
  rest_.fail_next("GET", "/ex/jira/cloud-1/rest/api/3/myself", 404, R"({"errorMessages":["gone"]})");
  EXPECT_THROW(myself(*jira), AtlassianHttpError);
  EXPECT_TRUE(fake_.presented_refresh_tokens().empty());
  rest_.fail_next("GET", "/ex/jira/cloud-1/rest/api/3/myself", 404, R"({"errorMessages":["gone"]})");
  // The same 404 counts as a possibly stale token here. The session refreshes and repeats the
  // call, which succeeds because only one failure was armed.
  EXPECT_NO_THROW(myself(*confluence));
  EXPECT_EQ(fake_.presented_refresh_tokens().size(), 1u);
}

TEST_F(AtlassianSessionTest, AConfluenceRefreshIsPickedUpByJira) {
  auto jira = session("Jira", config(), token_file_);
  auto confluence = session("Confluence", config(), token_file_);
  fake_.expire_access_tokens();
  myself(*confluence);
  // Expires the token Confluence just received as well, so Jira cannot get by with that one and
  // has to refresh for itself.
  fake_.expire_access_tokens();
  EXPECT_NO_THROW(myself(*jira));
  const auto presented = fake_.presented_refresh_tokens();
  ASSERT_EQ(presented.size(), 2u);
  EXPECT_EQ(presented[0], record_.refresh_token);
  // Jira was built with the token Confluence has spent, so it must look up the rotated one before
  // it refreshes.
  EXPECT_NE(presented[1], presented[0]);
}

TEST_F(AtlassianSessionTest, ConcurrentCallsMeeting401NeverPresentATokenTwice) {
  auto jira = session("Jira", config(), token_file_);
  auto confluence = session("Confluence", config(), token_file_);
  // With three rounds and two clients, at most 3 * 2 = 6 refreshes may serve the 24 calls.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fake_.expire_access_tokens();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // For i of 3 and 7 the call goes through Confluence and for the other six through Jira, so
      // threads compete both within one session and between the two.
      AtlassianSession* s = i % 4 == 3 ? confluence.get() : jira.get();
      // The pointer is copied, as it belongs to one pass of the loop. The rest is captured by
      // reference and stays alive until the join below.
      threads.emplace_back([&, s] {
        // An exception leaving a thread's function would end the whole process, so it is turned
        // into a test failure here.
        try {
          myself(*s);
          ++ok;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), 8);
  }
  const auto presented = fake_.presented_refresh_tokens();
  // A set drops duplicates, so equal sizes mean that no token was presented twice.
  EXPECT_EQ(std::set<std::string>(presented.begin(), presented.end()).size(), presented.size());
  // One refresh per client and round at most.
  EXPECT_LE(presented.size(), 6u);
}

}  // namespace
}  // namespace corvane::connectors::atlassian
