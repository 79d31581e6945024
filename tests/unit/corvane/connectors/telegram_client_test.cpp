// The Telegram client against the fake libtdjson: connecting, limits, chat
// types, messages and media, search, the chat directory with its refresh
// and hold-off, ambiguous ids, sends, and the one instance per session.
#include "corvane/connectors/telegram/telegram_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "corvane/connectors/iso_times.hpp"
#include "corvane/connectors/stalling_mount.hpp"
#include "corvane/install/install_commands.hpp"
#include "telegram_test_paths.hpp"
#include "test_support.hpp"

namespace corvane::connectors::telegram {
namespace {

using nlohmann::json;
using corvane::testing::fake_open_instances;
using corvane::testing::fake_request_count;

const AppCredentials APP{12345678, "0123456789abcdef0123456789abcdef"};
const auto START = std::chrono::sys_days{std::chrono::year{2026} / 2 / 11};

class TelegramClientTest : public ::testing::Test {
 protected:
  TelegramClientTest() {
    set_tdjson_path(corvane::testing::fake_tdjson_path());
    corvane::testing::reset_fake_requests();
  }
  ~TelegramClientTest() override { set_tdjson_path({}); }

  std::filesystem::path session() const { return dir_.path() / "credentials" / "telegram.session"; }
  std::filesystem::path cache() const { return dir_.path() / "telegram_chat_cache.json"; }
  std::shared_ptr<TelegramCorvaneClient> signed_in(bool with_cache = false) {
    corvane::testing::write_fake_session(session());
    return TelegramCorvaneClient::create(APP, session(), with_cache ? cache() : std::filesystem::path(), clock_);
  }
  void write_cache(std::chrono::system_clock::time_point fetched_at, const json& chats) {
    std::ofstream(cache()) << json{{"fetched_at", iso_with_offset(fetched_at)}, {"chats", chats}}.dump();
  }

  corvane::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.0, START);
};

TEST_F(TelegramClientTest, UnauthorisedSessionFailsTheFirstOperationAndStaysUnconnected) {
  auto client = TelegramCorvaneClient::create(APP, session());
  const std::string expected =
      "Telegram session is not authorized. Run '" + daemon_command() +
      " --telegram-setup' to authorize interactively. Session file: " +
      session().string();
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"list", [&] { client->list_chats(); }},
      {"empty send", [&] { client->send_message(1002, ""); }},  // connecting comes first
      {"read", [&] { client->get_messages(1002); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    try {
      operation();
      FAIL() << "an unauthorised session answered";
    } catch (const TelegramClientError& e) {
      EXPECT_EQ(e.what(), expected);
    }
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(fake_open_instances(), 0);
  }
  EXPECT_EQ(client->get_chat_name(1002), "");  // never fails
  // Nothing was created that would count as a session.
  EXPECT_FALSE(std::filesystem::exists(session()));
}

TEST_F(TelegramClientTest, LimitsAreHeldToTheirRanges) {
  auto client = signed_in();
  struct Case {
    std::string name;
    std::function<std::size_t()> count;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"listing of 0", [&] { return client->list_chats(0).size(); }, 1},
      {"listing of 500", [&] { return client->list_chats(500).size(); }, 200},
      {"read of 0", [&] { return client->get_messages(1002, 0).size(); }, 1},
      {"read of 7 over short pages", [&] { return client->get_messages(1002, 7).size(); }, 7},
      {"read of more than the chat holds", [&] { return client->get_messages(1002, 500).size(); }, 13},
      {"search of 500", [&] { return client->search_messages("hello", 500).size(); }, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.count(), c.expected);
  }
}

TEST_F(TelegramClientTest, ChatTypesFollowTheKindOfChat) {
  auto client = signed_in();
  const auto chats = client->list_chats(7);
  ASSERT_EQ(chats.size(), 7u);
  struct Row {
    std::string name;
    std::int64_t id;
    std::string type;
    bool is_self;
    std::string username;
  };
  const std::vector<Row> expected = {{"Ada Lovelace", 1001, "user", true, "ada"},
                                     {"Bob Builder", 1002, "user", false, "bob"},
                                     {"Helper", 1003, "bot", false, "helper_bot"},
                                     {"Family", 2001, "group", false, ""},
                                     {"Devs", 3001, "group", false, "devs"},
                                     {"News", 3003, "channel", false, ""},
                                     {"Carol Jones", 3002, "user", false, ""}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(chats[i].name, expected[i].name);
    EXPECT_EQ(chats[i].id, expected[i].id);
    EXPECT_EQ(chats[i].chat_type, expected[i].type);
    EXPECT_EQ(chats[i].is_self, expected[i].is_self);
    EXPECT_EQ(chats[i].username, expected[i].username);
  }
  EXPECT_EQ(chats[1].unread_count, 2);
}

TEST_F(TelegramClientTest, MessagesCarrySendersDatesAndMedia) {
  auto client = signed_in();
  client->list_chats(7);
  const auto bob = client->get_messages(1002, 50);
  ASSERT_EQ(bob.size(), 13u);
  EXPECT_EQ(bob[0].text, "See you tomorrow");  // newest first
  EXPECT_TRUE(bob[0].is_outgoing);
  EXPECT_EQ(bob[0].sender_name, "ada");
  EXPECT_EQ(bob[0].chat_name, "Bob Builder");
  struct Media {
    std::int64_t id;
    std::string type;
    std::string file_name;
  };
  for (const auto& m : std::vector<Media>{{3, "photo", ""},
                                          {4, "audio", ""},
                                          {5, "document", "report.pdf"},
                                          {6, "video", "clip.mp4"},
                                          {11, "audio", "song.mp3"},
                                          {12, "media", ""},
                                          {1, "", ""}}) {
    SCOPED_TRACE(m.id);
    const auto found = std::find_if(bob.begin(), bob.end(), [&](const auto& message) { return message.id == m.id; });
    ASSERT_NE(found, bob.end());
    EXPECT_EQ(found->media_type, m.type);
    EXPECT_EQ(found->media_filename, m.file_name);
  }
  EXPECT_EQ(bob.back().date, "2023-11-14T22:14:20+00:00");

  const auto devs = client->get_messages(3001, 10);
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].sender_name, "1005");  // no username, no names
  EXPECT_EQ(devs[0].sender_id, 1005);
}

TEST_F(TelegramClientTest, ChannelPostsHaveNoSender) {
  auto client = signed_in();
  const auto news = client->get_messages(3003, 10);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].sender_id, 0);
  EXPECT_EQ(news[0].sender_name, "");
}

TEST_F(TelegramClientTest, SearchNamesChatsFromMemoryElseByTheirId) {
  auto client = signed_in();
  auto found = client->search_messages("invoice", 30);
  ASSERT_EQ(found.size(), 3u);
  for (const auto& message : found) {
    SCOPED_TRACE(message.text);
    EXPECT_EQ(message.chat_name, std::to_string(message.chat_id));  // nothing listed yet
  }
  client->list_chats(7);
  found = client->search_messages("invoice", 30);
  std::set<std::string> names;
  for (const auto& message : found) names.insert(message.chat_name);
  EXPECT_EQ(names, (std::set<std::string>{"Bob Builder", "Devs", "News"}));
}

TEST_F(TelegramClientTest, AmbiguousIdIsRefusedAndNothingIsSent) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "after a listing" : "never listed");
    auto client = signed_in();
    if (listed) client->list_chats(7);
    corvane::testing::reset_fake_requests();
    try {
      client->send_message(3002, "hello");
      FAIL() << "an ambiguous id was sent to";
    } catch (const TelegramClientError& e) {
      EXPECT_NE(std::string(e.what()).find("ambiguous"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fake_request_count("sendMessage"), 0u);
    EXPECT_THROW(client->get_messages(3002), TelegramClientError);
  }
}

// Archived chats are chats of the account too: the directory names them.
TEST_F(TelegramClientTest, TheArchiveIsWalkedAfterTheMainList) {
  auto client = signed_in();
  EXPECT_EQ(client->refresh_chat_directory(), 238);
  EXPECT_EQ(client->get_chat_name(1006), "Dave Archer");
  const auto found = client->search_messages("archived plans", 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].chat_id, 1006);
  EXPECT_EQ(found[0].chat_name, "Dave Archer");
  EXPECT_EQ(client->get_messages(1006, 1).front().text, "Archived plans from last year");
}

// A result's bare id is what rules compare with the allowed chats: one that
// names a user and a channel at once is refused, as in reads and sends.
TEST_F(TelegramClientTest, SearchRefusesAResultWhoseIdNamesTwoChats) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "after a listing" : "never listed");
    auto client = signed_in();
    if (listed) client->list_chats(8);
    try {
      client->search_messages("server alert", 5);
      FAIL() << "a result with an ambiguous id was returned";
    } catch (const TelegramClientError& e) {
      EXPECT_NE(std::string(e.what()).find("3002 is ambiguous"), std::string::npos) << e.what();
    }
    EXPECT_EQ(client->search_messages("dinner", 5).size(), 1u) << "an id naming one chat still searches";
  }
}

TEST_F(TelegramClientTest, MessagesAreNotKeptAtRest) {
  signed_in()->connect();
  const json parameters = corvane::testing::fake_parameters();
  EXPECT_EQ(parameters["use_message_database"], false);
  EXPECT_EQ(parameters["use_file_database"], false);
  EXPECT_EQ(parameters["use_chat_info_database"], true);  // ids still resolve after a restart
  EXPECT_EQ(parameters["database_encryption_key"], "");
}

// Callers that arrive together while the file is read all wait for it: none
// sees the directory loaded but empty and starts a walk of every chat.
TEST_F(TelegramClientTest, ConcurrentFirstReadsShareTheFileLoad) {
  write_cache(START, {{"1002", "Bobby"}});
  corvane::testing::write_fake_session(session());
  auto client = TelegramCorvaneClient::create(APP, session(), cache(), clock_);
  std::vector<std::future<std::string>> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back(std::async(std::launch::async, [&client] { return client->get_chat_name(1002); }));
  }
  for (auto& name : names) EXPECT_EQ(name.get(), "Bobby");
  EXPECT_EQ(fake_request_count("getChats"), 0u);
}

TEST_F(TelegramClientTest, SendAnswersTheConfirmedMessageId) {
  auto client = signed_in();
  client->list_chats(7);
  const json sent = client->send_message(1002, "On my way");
  EXPECT_EQ(sent, (json{{"chat_id", 1002}, {"chat_name", "Bob Builder"}, {"msg_id", 14}, {"text", "On my way"}}));
  EXPECT_EQ(fake_request_count("sendMessage"), 1u);
  EXPECT_EQ(client->get_messages(1002, 1).front().text, "On my way");
  // A chat never listed is found by its id.
  auto fresh = signed_in();
  EXPECT_EQ(fresh->send_message(2001, "Hi all")["chat_name"], "2001");
  EXPECT_THROW(fresh->send_message(999999, "nobody"), TelegramClientError);
  EXPECT_THROW(fresh->send_message(1002, ""), TelegramClientError);
}

TEST_F(TelegramClientTest, DirectoryFileSkipsKeysThatAreNoIds) {
  write_cache(START, {{"1002", "Bobby"}, {"abc", "skipped"}, {"2001", "Family"}});
  corvane::testing::write_fake_session(session());
  auto client = TelegramCorvaneClient::create(APP, session(), cache(), clock_);
  EXPECT_EQ(client->get_chat_name(1002), "Bobby");
  EXPECT_EQ(client->get_chat_name(2001), "Family");
  EXPECT_FALSE(client->connected());  // a fresh directory costs no call
  EXPECT_EQ(fake_request_count("setTdlibParameters"), 0u);
}

TEST_F(TelegramClientTest, UnreadableDirectoryFileIsIgnored) {
  for (const std::string text : {"not json", R"({"chats": {"1002": "x"}})", R"({"fetched_at": "2026-02-11T00:00:00"})"}) {
    SCOPED_TRACE(text);
    std::ofstream(cache()) << text;
    auto client = signed_in(true);
    EXPECT_EQ(client->get_chat_name(1002), "Bob Builder");  // refreshed instead
  }
}

TEST_F(TelegramClientTest, StaleDirectoryRefreshesOnceAndIsWritten) {
  write_cache(START - std::chrono::hours(24 * 8), {{"1002", "Old name"}, {"777", "Gone"}});
  auto client = signed_in(true);
  EXPECT_EQ(client->get_chat_name(1002), "Bob Builder");
  EXPECT_EQ(client->get_chat_name(777), "");  // dropped: not among the dialogs
  const std::size_t walked = fake_request_count("getChats");
  EXPECT_GT(walked, 0u);
  client->get_messages(1002, 1);
  client->search_messages("invoice", 5);
  EXPECT_EQ(fake_request_count("getChats"), walked);  // one walk only
  std::ifstream in(cache());
  const json written = json::parse(in);
  EXPECT_EQ(written["fetched_at"], iso_with_offset(START));
  EXPECT_EQ(written["chats"]["1002"], "Bob Builder");
  // The main list and the archive; Carol and the Alerts channel share 3002.
  EXPECT_EQ(written["chats"].size(), 238u);
  EXPECT_EQ(written["chats"]["1006"], "Dave Archer");
}

// The directory file on a share that stops answering: its read and its
// write give up at the stall limit, and the name comes from a refresh.
TEST_F(TelegramClientTest, DirectoryFileOnAShareThatStopsAnsweringIsGivenUpOn) {
  mount_testing::StallingMount share(dir_.path() / "backing", dir_.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  corvane::testing::write_fake_session(session());
  auto client =
      TelegramCorvaneClient::create(APP, session(), dir_.path() / "share" / "telegram_chat_cache.json", clock_);
  const mount_testing::ShortStallLimit limit(std::chrono::seconds(1));
  ASSERT_TRUE(share.stall());

  // Past the deadline the future's end waits for the watchdog to fail the held calls.
  auto named = std::async(std::launch::async, [&] { return client->get_chat_name(1002); });
  ASSERT_EQ(named.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the lookup did not end";
  EXPECT_EQ(named.get(), "Bob Builder");
}

TEST_F(TelegramClientTest, FailedRefreshWaitsFiveMinutes) {
  write_cache(START - std::chrono::hours(24 * 8), {{"1002", "Old name"}});
  std::filesystem::create_directories(session());  // a session TDLib opens, not signed in
  auto client = TelegramCorvaneClient::create(APP, session(), cache(), clock_);
  client->ensure_chat_directory_fresh();
  EXPECT_EQ(fake_request_count("setTdlibParameters"), 1u);
  EXPECT_EQ(client->get_chat_name(1002), "Old name");
  clock_->advance(299);
  client->ensure_chat_directory_fresh();
  EXPECT_EQ(fake_request_count("setTdlibParameters"), 1u);
  clock_->advance(2);
  corvane::testing::write_fake_session(session());
  client->ensure_chat_directory_fresh();
  EXPECT_EQ(fake_request_count("setTdlibParameters"), 2u);
  EXPECT_EQ(client->get_chat_name(1002), "Bob Builder");
}

TEST_F(TelegramClientTest, ConcurrentFirstCallsShareOneConnection) {
  auto client = signed_in();
  std::vector<std::future<std::size_t>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return client->list_chats(3).size(); }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), 3u);
  EXPECT_EQ(fake_request_count("setTdlibParameters"), 1u);
  EXPECT_EQ(fake_open_instances(), 1);
}

TEST_F(TelegramClientTest, NewerClientOnTheSessionClosesTheOlderOne) {
  auto first = signed_in();
  first->connect();
  auto second = signed_in();
  second->connect();
  auto third = signed_in();
  third->list_chats(1);
  EXPECT_EQ(fake_open_instances(), 1);
  EXPECT_FALSE(first->connected());
  EXPECT_FALSE(second->connected());
  // The old one does not take the session back from the newer one.
  EXPECT_THROW(first->list_chats(1), TelegramClientError);
  EXPECT_TRUE(third->connected());
  third.reset();
  EXPECT_EQ(fake_open_instances(), 0);
}

}  // namespace
}  // namespace corvane::connectors::telegram
