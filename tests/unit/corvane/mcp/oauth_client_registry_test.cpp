// Tests of the registered-client file: use stamps persisted at most once a
// minute and off the caller's thread, the two entry forms it reads, a
// snapshot of which nothing can be read, the lifetimes that keep a flood of registrations
// from locking real clients out, and the journal: one line per change,
// compaction into the file, torn lines and write failures.
#include "corvane/mcp/oauth_client_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "corvane/files/kept_files.hpp"
#include "corvane/mcp/oauth_errors.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

using json = nlohmann::json;
using corvane::testing::LogCapture;
using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

constexpr double START = 1'800'000'000;

class ClientRegistry : public ::testing::Test {
 protected:
  ClientRegistry() {
    clock_->advance(START);
  }
  std::filesystem::path file() const { return dir_ / "oauth_clients.json"; }
  OAuthClientRegistry make() {
    return OAuthClientRegistry(file(), clock_, [this](std::function<void()> task) { queued_.push_back(std::move(task)); });
  }
  std::filesystem::path journal() const { return dir_.path() / CLIENTS_JOURNAL_NAME; }
  // What a restart would read.
  json persisted() const { return OAuthClientRegistry::read_persisted(file()); }
  double stamp(const std::string& id) const { return persisted()[id]["last_used_at"]; }
  void run_queued() {
    auto tasks = std::move(queued_);
    queued_.clear();
    for (auto& task : tasks) task();
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<std::function<void()>> queued_;
};

TEST_F(ClientRegistry, UseStampsReachTheFileAtMostOnceAMinuteOffTheCallersThread) {
  auto registry = make();
  registry.register_client({{"client_id", "c1"}, {"redirect_uris", {"http://localhost/cb"}}});
  EXPECT_EQ(corvane::testing::mode_of(journal()), 0600u);
  EXPECT_EQ(stamp("c1"), START);

  clock_->advance(59);
  ASSERT_TRUE(registry.get("c1").has_value());
  EXPECT_TRUE(queued_.empty());
  clock_->advance(2);
  EXPECT_EQ(registry.get("c1")->value("client_id", ""), "c1");
  ASSERT_EQ(queued_.size(), 1u);
  EXPECT_EQ(stamp("c1"), START) << "nothing written on the caller's thread";
  queued_.front()();
  EXPECT_EQ(stamp("c1"), START + 61);
  EXPECT_EQ(registry.get("unknown"), std::nullopt);
}

TEST_F(ClientRegistry, ReadsBothEntryFormsAndRefusesASnapshotOfWhichNothingCanBeRead) {
  write_file(file(), json{{"wrapped", {{"client", {{"client_id", "wrapped"}}}, {"last_used_at", START - 5}}},
                          {"bare", {{"client_id", "bare"}, {"redirect_uris", {"http://localhost/cb"}}}}}
                         .dump());
  {
    auto registry = make();
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.get("bare")->value("client_id", ""), "bare");
    registry.register_client({{"client_id", "journalled"}});
  }
  for (const std::string text : {"{broken", "[1, 2]"}) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    try {
      make();
      FAIL() << "started over a snapshot of which nothing could be read";
    } catch (const UnreadableKeptFileError& e) {
      EXPECT_NE(std::string(e.what()).find(file().string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(file()), text);
  }
  // Removing the file is the administrator's choice of an empty start.
  std::filesystem::remove(file());
  auto registry = make();
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_TRUE(registry.get("journalled").has_value());
}

// A journal that is no file (a directory in its place) would read as empty
// and refuse every registration: the start stops, naming it.
TEST_F(ClientRegistry, AJournalThatIsNoFileStopsTheStartNamingIt) {
  write_file(file(), json{{"c1", {{"client_id", "c1"}}}}.dump());
  std::filesystem::create_directory(journal());
  try {
    make();
    FAIL() << "started over a journal that is a directory";
  } catch (const UnreadableKeptFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not read " + journal().string() +
                                         " (registered OAuth client changes): it is not a regular file. Move it "
                                         "away to start with the clients of oauth_clients.json alone, or mend it.");
  }
  EXPECT_TRUE(std::filesystem::is_directory(journal()));
}

// A file of `count` clients that registered `idle_for` seconds ago,
// "c0" used least recently; `obtained` says whether they obtained tokens.
json full_file(std::size_t count, double idle_for, bool obtained) {
  json file = json::object();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "c" + std::to_string(i);
    file[id] = {{"client", {{"client_id", id}, {"redirect_uris", {"http://localhost/cb"}}}},
                {"last_used_at", START - idle_for + static_cast<double>(i)},
                {"obtained_tokens", obtained}};
  }
  return file;
}

TEST_F(ClientRegistry, AFullTableEvictsTheLeastRecentlyUsedClientThatNeverObtainedTokens) {
  json file = full_file(MAX_REGISTERED_CLIENTS, 3600, false);
  file["c5"]["obtained_tokens"] = true;
  file["c5"]["last_used_at"] = START - 7200;  // used long ago, but it holds tokens
  write_file(this->file(), file.dump());
  auto registry = make();
  clock_->advance(1);
  ASSERT_TRUE(registry.get("c1").has_value());  // c1 in use again: no longer the least recent

  LogCapture logs;
  registry.register_client({{"client_id", "newcomer"}, {"redirect_uris", {"http://localhost/cb"}}});
  registry.register_client({{"client_id", "second"}, {"redirect_uris", {"http://localhost/cb"}}});
  const json after = persisted();
  EXPECT_EQ(after.size(), MAX_REGISTERED_CLIENTS);
  for (const char* gone : {"c0", "c2"}) EXPECT_FALSE(after.contains(gone)) << gone;
  for (const char* kept : {"c1", "c3", "c5", "newcomer", "second"}) EXPECT_TRUE(after.contains(kept)) << kept;
  EXPECT_EQ(after["newcomer"]["obtained_tokens"], false);
  EXPECT_TRUE(logs.contains("Evicted DCR client 'c0', which never obtained tokens"));
}

TEST_F(ClientRegistry, AClientInTheMiddleOfAnAuthorizationIsNotEvicted) {
  write_file(file(), full_file(MAX_REGISTERED_CLIENTS, 3600, false).dump());
  auto registry = make();
  registry.mark_authorizing("c0");  // the least recently used, but signing in now
  for (int i = 0; i < 3; ++i) {
    registry.register_client({{"client_id", "new" + std::to_string(i)}, {"redirect_uris", {"http://localhost/cb"}}});
  }
  // Read from the file: a lookup would stamp the client as used.
  const json after = persisted();
  EXPECT_TRUE(after.contains("c0"));
  for (const char* gone : {"c1", "c2", "c3"}) EXPECT_FALSE(after.contains(gone)) << gone;

  // Once its authorization could no longer complete, it is an unused client
  // again.
  clock_->advance(AUTHORIZING_SECONDS + 1);
  registry.register_client({{"client_id", "later"}, {"redirect_uris", {"http://localhost/cb"}}});
  EXPECT_FALSE(persisted().contains("c0"));
}

TEST_F(ClientRegistry, ATableOfClientsHoldingTokensRefusesNewcomers) {
  write_file(file(), full_file(MAX_REGISTERED_CLIENTS, 3600, true).dump());
  auto registry = make();
  try {
    registry.register_client({{"client_id", "newcomer"}, {"redirect_uris", {"http://localhost/cb"}}});
    FAIL() << "registered past the cap";
  } catch (const OAuthError& error) {
    EXPECT_EQ(error.code(), "invalid_client_metadata");
    EXPECT_EQ(error.description(), "this server has reached its registered-client limit; contact your administrator");
  }
  EXPECT_EQ(registry.size(), MAX_REGISTERED_CLIENTS);
}

TEST_F(ClientRegistry, OnlyClientsThatObtainedTokensKeepTheLongLifetime) {
  auto registry = make();
  for (const char* id : {"unused", "used"}) {
    registry.register_client({{"client_id", id}, {"redirect_uris", {"http://localhost/cb"}}});
  }
  registry.mark_obtained_tokens("used");
  registry.mark_obtained_tokens("unknown");
  ASSERT_EQ(queued_.size(), 1u) << "persisted off the caller's thread";
  queued_.front()();
  EXPECT_EQ(persisted()["used"]["obtained_tokens"], true);

  clock_->advance(UNUSED_CLIENT_PRUNE_SECONDS + 1);
  registry.register_client({{"client_id", "later"}, {"redirect_uris", {"http://localhost/cb"}}});
  EXPECT_EQ(registry.get("unused"), std::nullopt) << "a day without tokens";
  EXPECT_TRUE(registry.get("used").has_value());

  clock_->advance(CLIENT_IDLE_PRUNE_SECONDS + 1);
  registry.register_client({{"client_id", "much-later"}, {"redirect_uris", {"http://localhost/cb"}}});
  EXPECT_EQ(registry.get("used"), std::nullopt) << "180 days unused";
  EXPECT_EQ(registry.get("later"), std::nullopt);
}

TEST_F(ClientRegistry, AnEarlierFilesClientsAreJudgedByWhetherTheyCameBack) {
  // Written before token exchanges were recorded: no "obtained_tokens".
  const double issued = START - 3 * 86'400;
  const json earlier = {
      {"came-back", {{"client", {{"client_id", "came-back"}, {"client_id_issued_at", issued}}},
                     {"last_used_at", issued + 3600}}},
      {"registered-only", {{"client", {{"client_id", "registered-only"}, {"client_id_issued_at", issued}}},
                           {"last_used_at", issued + 0.4}}},
      {"no-issue-time", {{"client", {{"client_id", "no-issue-time"}}}, {"last_used_at", issued}}},
      {"bare", {{"client_id", "bare"}, {"client_id_issued_at", issued}}},
  };
  write_file(file(), earlier.dump());
  auto registry = make();
  EXPECT_EQ(registry.size(), 4u);
  registry.register_client({{"client_id", "new"}, {"redirect_uris", {"http://localhost/cb"}}});
  const json after = persisted();
  EXPECT_FALSE(after.contains("registered-only")) << "never came back: gone after a day";
  for (const char* kept : {"came-back", "no-issue-time", "bare", "new"}) {
    EXPECT_TRUE(after.contains(kept)) << kept;
  }
  // The entry keeps its earlier form until a compaction; a restart judges it
  // the same way again.
  auto restarted = make();
  restarted.register_client({{"client_id", "newer"}, {"redirect_uris", {"http://localhost/cb"}}});
  EXPECT_TRUE(persisted().contains("came-back"));
}

json client(const std::string& id) { return {{"client_id", id}, {"redirect_uris", {"http://localhost/cb"}}}; }

std::size_t lines_of(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ClientRegistry, ARegistrationAppendsOneLineAndACompactionFoldsTheLinesIntoTheFile) {
  // A full table of an earlier version's file: the newcomer evicts c0 with
  // one line, the file itself is not rewritten.
  write_file(file(), full_file(MAX_REGISTERED_CLIENTS, 3600, false).dump());
  const std::string earlier = read_file(file());
  {
    auto registry = make();
    registry.register_client(client("newcomer"));
    EXPECT_EQ(read_file(file()), earlier);
    EXPECT_EQ(lines_of(journal()), 1u);
    const json after = persisted();
    EXPECT_EQ(after.size(), MAX_REGISTERED_CLIENTS);
    EXPECT_TRUE(after.contains("newcomer"));
    EXPECT_FALSE(after.contains("c0"));
  }

  // From an empty table, the journal is folded in once it holds
  // JOURNAL_COMPACT_LINES lines.
  std::filesystem::remove(file());
  std::filesystem::remove(journal());
  auto registry = make();
  std::size_t registered = 0;
  while (queued_.empty() && registered <= JOURNAL_COMPACT_LINES + 2) {
    registry.register_client(client("r" + std::to_string(registered++)));
  }
  ASSERT_EQ(queued_.size(), 1u) << "the compaction runs in the background";
  EXPECT_GE(registered, JOURNAL_COMPACT_LINES);
  EXPECT_FALSE(std::filesystem::exists(file()));
  const std::string covered_lines = read_file(journal());
  registry.register_client(client("during"));  // after the snapshot was taken
  run_queued();

  // The registration that started it was still waiting for its line when
  // the snapshot was taken: the snapshot leaves it to its line.
  const json snapshot = json::parse(read_file(file()));
  EXPECT_EQ(snapshot.size(), registered - 1);
  EXPECT_FALSE(snapshot.contains("r" + std::to_string(registered - 1)));
  EXPECT_FALSE(snapshot.contains("during"));
  EXPECT_EQ(lines_of(journal()), 2u) << "only the lines the snapshot does not hold";
  const json after = persisted();
  EXPECT_EQ(after.size(), registered + 1);
  EXPECT_EQ(make().size(), registered + 1);

  // A crash between writing the file and dropping the lines: replaying the
  // covered lines again changes nothing.
  write_file(journal(), covered_lines + read_file(journal()));
  EXPECT_EQ(persisted(), after);
  // And the journal goes on from the shortened file.
  registry.register_client(client("next"));
  EXPECT_TRUE(persisted().contains("next"));
}

TEST_F(ClientRegistry, ATornLastLineIsSkippedAndTheNextLineStartsOnItsOwn) {
  {
    auto registry = make();
    registry.register_client(client("kept"));
  }
  // A crash in the middle of an append.
  write_file(journal(), read_file(journal()) + R"({"id":"torn","entry":{"cli)");
  LogCapture logs;
  auto registry = make();
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_TRUE(logs.contains("Skipped 1 unreadable line(s)"));
  registry.register_client(client("after"));
  const json after = persisted();
  EXPECT_TRUE(after.contains("kept"));
  EXPECT_TRUE(after.contains("after"));
  EXPECT_FALSE(after.contains("torn"));
}

TEST_F(ClientRegistry, AWriteFailureReachesTheRegistrationAndKeepsNoClient) {
  write_file(file(), full_file(MAX_REGISTERED_CLIENTS, 3600, false).dump());
  auto registry = make();
  std::filesystem::create_directory(journal());  // cannot be appended to
  EXPECT_THROW(registry.register_client(client("newcomer")), std::filesystem::filesystem_error);
  EXPECT_EQ(registry.size(), MAX_REGISTERED_CLIENTS) << "the client it would have evicted is back";
  EXPECT_EQ(registry.get("newcomer"), std::nullopt);

  std::filesystem::remove(journal());
  registry.register_client(client("newcomer"));
  const json after = persisted();
  EXPECT_TRUE(after.contains("newcomer"));
  EXPECT_EQ(after.size(), MAX_REGISTERED_CLIENTS);
}

}  // namespace
}  // namespace corvane::web
