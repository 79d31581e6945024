// The Slack directory caches with a hand-moved clock: fresh files cost no
// call, a week-old snapshot refreshes once in the background, failed
// refreshes cool down, and the bounded channel walk resumes from its stored
// cursor, also in a new process.
#include <gtest/gtest.h>

#include <future>

#include "corvane/connectors/slack/slack_client.hpp"
#include "corvane/connectors/stalling_mount.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors::slack {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr auto NOW = std::chrono::sys_seconds(std::chrono::seconds(1'750'000'000));

std::string iso(std::chrono::sys_seconds time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
  return text;
}

class SlackDirectoryTest : public ::testing::Test {
 protected:
  SlackDirectoryTest() {
    fake_.add_user("U1", "ann", "Ann Archer", "ann@example.com");
    fake_.add_user("U2", "bob", "Bob Baker");
    fake_.add_conversation({{"id", "C1"}, {"name", "general"}}, {"U1"});
  }

  std::shared_ptr<SlackClient> client(bool with_files = true) {
    SlackClientOptions options;
    options.api_root = rest_.base_url();
    options.clock = clock_;
    if (with_files) {
      options.user_cache_file = user_file_;
      options.channel_cache_file = channel_file_;
    }
    return SlackClient::create(fake_.token(), options);
  }

  void write_user_file(std::chrono::sys_seconds fetched_at) {
    write_file(user_file_, json{{"fetched_at", iso(fetched_at)},
                                {"users", {{"U1", {{"id", "U1"}, {"name", "ann"}, {"real_name", "Ann (stored)"},
                                                   {"email", ""}, {"is_bot", false}}}}}}
                               .dump());
  }
  void write_channel_file(std::chrono::sys_seconds fetched_at) {
    write_file(channel_file_, json{{"channels", {{"C1", {{"name", "general-stored"}, {"is_mpim", false}}}}},
                                   {"fetched_at", iso(fetched_at)}}
                                  .dump());
  }

  fakes::RestFake rest_;
  fakes::SlackFake fake_{rest_};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.0, NOW);
  TempDir dir_;
  std::filesystem::path user_file_ = dir_ / "slack_user_cache.json";
  std::filesystem::path channel_file_ = dir_ / "slack_channel_cache.json";
};

TEST_F(SlackDirectoryTest, FreshFilesMakeNoWebApiCall) {
  write_user_file(NOW - std::chrono::hours(1));
  write_channel_file(NOW - std::chrono::hours(1));
  auto slack = client();
  slack->ensure_directories_fresh();
  EXPECT_EQ(slack->resolve_user_name("U1"), "Ann (stored)");
  EXPECT_EQ(slack->resolve_channel_name("C1"), "general-stored");
  EXPECT_TRUE(rest_.requests().empty());
}

TEST_F(SlackDirectoryTest, SnapshotIsStaleAtSevenDays) {
  struct Case {
    std::chrono::seconds age;
    bool refreshed;
  };
  for (const Case c : {Case{std::chrono::hours(24 * 7), true}, Case{std::chrono::hours(24 * 7) - 1min, false}}) {
    SCOPED_TRACE(c.age.count());
    rest_.clear_requests();
    write_user_file(NOW - c.age);
    std::filesystem::remove(channel_file_);
    auto slack = client();
    slack->ensure_directories_fresh();
    EXPECT_EQ(fake_.call_count("users.list"), c.refreshed ? 1 : 0);
  }
}

TEST_F(SlackDirectoryTest, TwoLookupsOnAStaleSnapshotStartOneBackgroundRefresh) {
  write_user_file(NOW - std::chrono::hours(24 * 8));
  auto slack = client();
  auto first = std::async(std::launch::async, [&] { return slack->get_user_info("U1").real_name; });
  auto second = std::async(std::launch::async, [&] { return slack->get_user_info("U1").real_name; });
  // Neither waits for the walk: both see what the file held or the new walk.
  EXPECT_FALSE(first.get().empty());
  EXPECT_FALSE(second.get().empty());
  ASSERT_TRUE(slack->wait_for_background_refreshes(30s));
  EXPECT_EQ(fake_.call_count("users.list"), 1);
  EXPECT_EQ(slack->get_user_info("U1").real_name, "Ann Archer");
  EXPECT_EQ(slack->get_user_info("U2").real_name, "Bob Baker");
  EXPECT_EQ(fake_.call_count("users.info"), 0);
  // The file now holds the fresh walk, owner-only, stamped with the clock.
  const json stored = json::parse(read_file(user_file_));
  EXPECT_EQ(stored["fetched_at"], iso(NOW));
  EXPECT_EQ(stored["users"]["U2"], json({{"id", "U2"}, {"name", "bob"}, {"real_name", "Bob Baker"},
                                          {"email", ""}, {"is_bot", false}}));
  EXPECT_EQ(mode_of(user_file_), 0600u);
}

TEST_F(SlackDirectoryTest, FailedRefreshWaitsOutTheCooldown) {
  auto slack = client();
  fake_.fail_method("users.list", "internal_error");
  // Nothing to serve: the lookup walks inline, fails quietly, and falls
  // back to a single lookup.
  EXPECT_EQ(slack->resolve_user_name("U2"), "Bob Baker");
  EXPECT_EQ(fake_.call_count("users.list"), 1);
  clock_->advance(4 * 60);
  slack->resolve_user_name("U1");
  EXPECT_EQ(fake_.call_count("users.list"), 1);
  clock_->advance(61);
  slack->resolve_user_name("U1");
  EXPECT_EQ(fake_.call_count("users.list"), 2);
}

TEST_F(SlackDirectoryTest, UnusableFilesAreIgnoredOrLoadedAsTheirKindAllows) {
  // A user file without fetched_at is ignored whole.
  write_file(user_file_, json{{"users", {{"U1", {{"id", "U1"}, {"name", "stored"}}}}}}.dump());
  // A channel file without it loads its entries but counts as never refreshed.
  write_file(channel_file_, json{{"channels", {{"C1", {{"name", "kept"}}}, {"C2", "junk"}}}}.dump());
  auto slack = client(true);
  fake_.fail_method("conversations.list", "internal_error");
  EXPECT_EQ(slack->resolve_channel_name("C1"), "kept");
  EXPECT_EQ(fake_.call_count("conversations.list"), 1);
  EXPECT_EQ(slack->resolve_user_name("U1"), "Ann Archer");
  EXPECT_EQ(fake_.call_count("users.list"), 1);
}

TEST_F(SlackDirectoryTest, WithoutFilesNothingRefreshesByItselfAndNothingIsWritten) {
  auto slack = client(false);
  slack->ensure_directories_fresh();
  EXPECT_EQ(slack->resolve_user_name("U1"), "Ann Archer");
  EXPECT_EQ(fake_.call_count("users.list"), 0);
  EXPECT_EQ(slack->refresh_user_directory(), 2);
  EXPECT_EQ(slack->refresh_channel_directory(), std::make_pair(1, false));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The cache files on a share that stops answering: a lookup gives up on
// them at the stall limit and answers from the service, instead of holding
// its thread on the share for good.
TEST_F(SlackDirectoryTest, FilesOnAShareThatStopsAnsweringAreGivenUpOn) {
  mount_testing::StallingMount share(dir_ / "backing", dir_ / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  SlackClientOptions options;
  options.api_root = rest_.base_url();
  options.clock = clock_;
  options.user_cache_file = dir_ / "share" / "slack_user_cache.json";
  options.channel_cache_file = dir_ / "share" / "slack_channel_cache.json";
  auto slack = SlackClient::create(fake_.token(), options);
  const mount_testing::ShortStallLimit limit(1s);
  ASSERT_TRUE(share.stall());

  // Past the deadline the future's end waits for the watchdog to fail the held calls.
  auto named = std::async(std::launch::async,
                          [&] { return slack->resolve_user_name("U1") + " in " + slack->resolve_channel_name("C1"); });
  ASSERT_EQ(named.wait_for(20s), std::future_status::ready) << "the lookups did not end";
  EXPECT_EQ(named.get(), "Ann Archer in general");
}

class SlackChannelWalkTest : public SlackDirectoryTest {
 protected:
  SlackChannelWalkTest() {
    // With C1 from the fixture: 10,000 conversations, 50 full pages of 200.
    for (int i = 0; i < 50 * 200 - 1; ++i) {
      fake_.add_conversation({{"id", "CW" + std::to_string(10000 + i)}, {"name", "w" + std::to_string(i)}}, {});
    }
  }
  std::vector<std::string> cursors_sent() const {
    std::vector<std::string> out;
    for (const auto& call : fake_.calls("conversations.list")) {
      const auto form = call.form();
      out.push_back(form.count("cursor") ? form.at("cursor") : "");
    }
    return out;
  }
};

TEST_F(SlackChannelWalkTest, BoundedWalkResumesFromItsStoredCursorAcrossARestart) {
  auto slack = client();
  EXPECT_EQ(slack->refresh_channel_directory(20), std::make_pair(4000, true));
  json stored = json::parse(read_file(channel_file_));
  EXPECT_EQ(stored["partial_cursor"], "c4000");
  EXPECT_FALSE(stored.contains("fetched_at"));

  // A failing page drops what this call read and keeps its starting point.
  fake_.fail_method("conversations.list", "internal_error");
  rest_.clear_requests();
  EXPECT_THROW(slack->refresh_channel_directory(20), SlackClientError);
  EXPECT_EQ(json::parse(read_file(channel_file_))["partial_cursor"], "c4000");

  EXPECT_EQ(slack->refresh_channel_directory(20), std::make_pair(8000, true));
  EXPECT_EQ(cursors_sent().front(), "c4000");
  EXPECT_EQ(cursors_sent()[1], "c4000");

  // A new process goes on from the file.
  slack.reset();
  clock_->advance(60);
  auto restarted = client();
  rest_.clear_requests();
  EXPECT_EQ(restarted->refresh_channel_directory(20), std::make_pair(10000, false));
  EXPECT_EQ(cursors_sent().front(), "c8000");
  EXPECT_EQ(cursors_sent().size(), 10u);
  stored = json::parse(read_file(channel_file_));
  EXPECT_FALSE(stored.contains("partial_cursor"));
  EXPECT_EQ(stored["fetched_at"], iso(NOW + std::chrono::seconds(60)));
  EXPECT_EQ(stored["channels"].size(), 10000u);
  EXPECT_EQ(stored["channels"]["CW10000"], json({{"name", "w0"}, {"is_mpim", false}}));
}

}  // namespace
}  // namespace corvane::connectors::slack
