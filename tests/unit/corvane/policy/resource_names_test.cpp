// Name lookups per resource type through a fake connector client, and the
// resolver's memory and disk caches with an injected clock.
#include "corvane/policy/resource_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvane/connectors/stalling_mount.hpp"
#include "corvane/errors.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "test_support.hpp"

namespace corvane::policy {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Runs canned service answers through the name lookup and checks what comes out at each stage: the
// bare lookup, the resolver that keeps names in memory and in a JSON file, and the registry that
// hands out resolvers per principal. Tests fill the fake client's table, resolve an id, then
// compare the returned name, the call count and the file. The fixture's clock is shared with its
// resolvers, so a test ages names by advancing it rather than by waiting. A resolver takes its
// file path when it is made, so files and paths must be prepared first. Asking for an unknown
// resource type throws, which fails the test instead of dereferencing null.
const GrantResourceType& type_of(std::string_view connector, std::string_view config_key) {
  const auto* type = resource_type(connector, config_key);
  if (type == nullptr) throw std::logic_error("no such resource type");
  return *type;
}

// Answers each listing from a table; a listing missing from the table throws,
// as does every call while `failing` is set. Counts the calls.
class FakeNameClient : public ResourceNameClient {
 public:
  // Filled before a resolver starts using the client. The concurrent tests read it from several
  // threads without a lock, so it must not change while lookups are running.
  std::map<std::string, json> listings;  // call name (or "file:<id>") to answer
  // Atomic, like the counter below, because lookups may reach the client from threads other than
  // the test's own.
  std::atomic<bool> failing{false};
  std::atomic<int> calls{0};

  // Files are asked for one id at a time, so each id has its own table entry, such as "file:F1".
  // The other calls return a whole listing in which the lookup has to find the id.
  json get_file_metadata(const std::string& id) override { return answer("file:" + id); }
  json list_task_lists() override { return answer("task_lists"); }
  json list_channels() override { return answer("channels"); }
  json list_chats() override { return answer("chats"); }
  json list_projects() override { return answer("projects"); }
  json list_spaces() override { return answer("spaces"); }
  json list_calendars() override { return answer("calendars"); }
  json list_reports() override { return answer("reports"); }

 private:
  // Counts before it can throw, so a failed call is counted as well. The staleness test depends on
  // that to tell a failed attempt from no attempt.
  json answer(const std::string& call) {
    ++calls;
    if (failing) throw RuntimeError("The service is unavailable.");
    // Uses find because operator[] would insert a null answer for an unexpected call, hiding the
    // mistake and changing the map while other threads may be reading it.
    const auto it = listings.find(call);
    if (it == listings.end()) throw RuntimeError("unexpected call " + call);
    return it->second;
  }
};

TEST(ResourceNames, LookupsPerType) {
  struct Case {
    std::string name;
    std::string connector, config_key, call;
    // Free-form JSON, so a case can also supply a malformed answer, such as an object where a list
    // belongs.
    json answer;
    std::string id;
    // An empty optional means that no name was found. An empty name in the answer must give this
    // too, not an empty string.
    std::optional<std::string> expected;
  };
  // The cases fix two rules. An id is compared as text, so the number -100123 matches "-100123",
  // and Jira compares the key, so "OPS" matches while the id "100" does not. The name is the first
  // non-empty one of name, title and summary: the Confluence case passes over "" and null to reach
  // "Engineering". Matching ends at the first item with the id, even if that item has no name and
  // a later duplicate has one.
  const std::vector<Case> cases = {
      {"drive read folder", "drive", "folders", "file:F1", {{"id", "F1"}, {"name", "Budget"}}, "F1", "Budget"},
      {"drive sandbox folder", "drive", "sandbox_folders", "file:F2", {{"name", "Sandbox"}}, "F2", "Sandbox"},
      {"drive empty name", "drive", "folders", "file:F3", {{"id", "F3"}, {"name", ""}}, "F3", std::nullopt},
      {"drive no name", "drive", "folders", "file:F4", {{"id", "F4"}}, "F4", std::nullopt},
      {"task list by title", "tasks", "task_lists", "task_lists",
       json::array({{{"id", "other"}, {"title", "Other"}}, {{"id", "L1"}, {"title", "Groceries"}}}), "L1",
       "Groceries"},
      {"slack channel gets #", "slack", "channels", "channels", json::array({{{"id", "C1"}, {"name", "general"}}}),
       "C1", "#general"},
      {"slack id not listed", "slack", "channels", "channels", json::array({{{"id", "C1"}, {"name", "general"}}}),
       "C9", std::nullopt},
      {"telegram numeric id", "telegram", "chats", "chats",
       json::array({{{"id", -100123}, {"title", "Family"}}}), "-100123", "Family"},
      {"jira matched on key", "jira", "projects", "projects",
       json::array({{{"id", "100"}, {"key", "OPS"}, {"name", "Operations"}}}), "OPS", "Operations"},
      {"jira id is not the key", "jira", "projects", "projects",
       json::array({{{"id", "100"}, {"key", "OPS"}, {"name", "Operations"}}}), "100", std::nullopt},
      {"confluence falls back to summary", "confluence", "spaces", "spaces",
       json::array({{{"key", "ENG"}, {"name", ""}, {"title", nullptr}, {"summary", "Engineering"}}}), "ENG",
       "Engineering"},
      {"calendar summary", "calendar", "calendars", "calendars",
       json::array({{{"id", "me@example.com"}, {"summary", "Work"}}}), "me@example.com", "Work"},
      {"salesforce report", "salesforce", "reports", "reports",
       json::array({{{"id", "00O1"}, {"name", "Pipeline"}}}), "00O1", "Pipeline"},
      {"first match wins even without a name", "tasks", "task_lists", "task_lists",
       json::array({{{"id", "X"}}, {{"id", "X"}, {"title", "Later"}}}), "X", std::nullopt},
      {"name before title", "tasks", "task_lists", "task_lists",
       json::array({{{"id", "X"}, {"title", "T"}, {"name", "N"}}}), "X", "N"},
      {"listing not a list", "slack", "channels", "channels", {{"id", "C1"}, {"name", "general"}}, "C1",
       std::nullopt},
      {"items that are not objects", "slack", "channels", "channels",
       json::array({"C1", nullptr, {{"id", "C1"}, {"name", "general"}}}), "C1", "#general"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case holds just that case's answer, so a lookup that makes the wrong
    // call throws instead of finding a leftover listing.
    FakeNameClient client;
    client.listings[c.call] = c.answer;
    EXPECT_EQ(lookup_name(type_of(c.connector, c.config_key), c.id, client), c.expected);
  }
}

// These keys are also the ones written to the cache file. Changing their form would leave names in
// existing files unreachable.
TEST(ResourceNames, CacheKeys) {
  EXPECT_EQ(resource_cache_key(type_of("drive", "folders"), "F1"), "drive.folders:F1");
  EXPECT_EQ(resource_cache_key(type_of("jira", "projects"), "OPS"), "jira.projects:OPS");
}

class ResourceNameResolverTest : public ::testing::Test {
 protected:
  // Reads cache_file_ when called, so a test may redirect the path first. Calling it again on the
  // same path stands for a restart of the program.
  std::unique_ptr<ResourceNameResolver> make_resolver() const {
    return std::make_unique<ResourceNameResolver>(cache_file_, clock_);
  }
  // json::parse throws on incomplete text, so each use also checks that the file holds one whole
  // JSON value.
  json cache_on_disk() const { return json::parse(testing::read_file(cache_file_)); }

  // Must be declared before cache_file_, whose initializer uses it; members are initialized in
  // declaration order.
  testing::TempDir dir_;
  std::filesystem::path cache_file_ = dir_ / "resource_name_cache.json";
  // Shared with the resolvers, so advancing it here changes the time they see.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  const GrantResourceType& channels_ = type_of("slack", "channels");
  const GrantResourceType& folders_ = type_of("drive", "folders");
};

TEST_F(ResourceNameResolverTest, FreshNamesAreReusedAndStaleOnesAskAgain) {
  testing::LogCapture logs;
  auto resolver = make_resolver();
  FakeNameClient client;
  client.listings["channels"] = json::array({{{"id", "C1"}, {"name", "general"}}});

  EXPECT_EQ(resolver->resolve(channels_, "C1", &client), "#general");
  EXPECT_EQ(client.calls, 1);
  // The name is now 600 old and still fresh, so the call count stays at 1.
  clock_->advance(10 * 60);
  EXPECT_EQ(resolver->resolve(channels_, "C1", &client), "#general");
  EXPECT_EQ(client.calls, 1);

  // Brings the age to 900, where the name counts as stale. The freshness limit therefore lies
  // above 600 and no higher than 900.
  clock_->advance(5 * 60);
  client.failing = true;
  EXPECT_EQ(resolver->resolve(channels_, "C1", &client), "#general");
  // The second call shows that the service was asked and failed, and that the stale name was then
  // used as a fallback rather than taken for a fresh one.
  EXPECT_EQ(client.calls, 2);
  EXPECT_TRUE(logs.contains("Name resolution failed for channels 'C1': The service is unavailable."));

  // A renamed channel replaces the stored name once looked up again.
  client.failing = false;
  client.listings["channels"] = json::array({{{"id", "C1"}, {"name", "announcements"}}});
  // The clock has not moved since the failed call, so reaching the new name also shows that the
  // failure did not make the old one fresh again.
  EXPECT_EQ(resolver->resolve(channels_, "C1", &client), "#announcements");
  EXPECT_EQ(resolver->cached_name(channels_, "C1"), "#announcements");
  // Compares the whole file: the new name takes the place of the old one under the same key,
  // without a second entry.
  EXPECT_EQ(cache_on_disk(), json({{"slack.channels:C1", "#announcements"}}));
}

TEST_F(ResourceNameResolverTest, DiskCacheFormatAndRestart) {
  {
    // This resolver lives only inside the block, so what the later one knows must have come from
    // the file.
    auto resolver = make_resolver();
    FakeNameClient client;
    client.listings["channels"] = json::array({{{"id", "C1"}, {"name", "general"}}});
    client.listings["file:F1"] = {{"name", "Budget \xc3\xa9"}};
    EXPECT_EQ(resolver->resolve(channels_, "C1", &client), "#general");
    EXPECT_EQ(resolver->resolve(folders_, "F1", &client), "Budget \xc3\xa9");
  }
  EXPECT_EQ(testing::read_file(cache_file_),
            "{\n  \"drive.folders:F1\": \"Budget \\u00e9\",\n  \"slack.channels:C1\": \"#general\"\n}");
  // Only the owner may read or write the file, as it holds names from the user's accounts.
  EXPECT_EQ(testing::mode_of(cache_file_), 0600u);

  // A new run knows the names before any client is connected.
  auto restarted = make_resolver();
  EXPECT_EQ(restarted->cached_name(channels_, "C1"), "#general");
  EXPECT_EQ(restarted->cached_name(folders_, "F1"), "Budget \xc3\xa9");
  EXPECT_EQ(restarted->cached_name(folders_, "F2"), std::nullopt);
  // With no client to ask, resolve answers from the name loaded from disk.
  EXPECT_EQ(restarted->resolve(channels_, "C1", nullptr), "#general");
  // The same id under another type is another resource.
  EXPECT_EQ(restarted->cached_name(type_of("drive", "sandbox_folders"), "F1"), std::nullopt);
}

TEST_F(ResourceNameResolverTest, NoNameStoresNothing) {
  auto resolver = make_resolver();
  FakeNameClient client;
  client.listings["channels"] = json::array({{{"id", "C1"}, {"name", "general"}}});
  client.listings["file:F1"] = {{"name", ""}};
  // Three ways to end without a name: an id absent from the listing, a file whose name is empty,
  // and no client at all.
  EXPECT_EQ(resolver->resolve(channels_, "C404", &client), std::nullopt);
  EXPECT_EQ(resolver->resolve(folders_, "F1", &client), std::nullopt);
  EXPECT_EQ(resolver->resolve(folders_, "F2", nullptr), std::nullopt);
  EXPECT_EQ(resolver->cached_name(channels_, "C404"), std::nullopt);
  EXPECT_EQ(resolver->cached_name(folders_, "F1"), std::nullopt);
  // A save after a lookup without a result would have created the file.
  EXPECT_FALSE(std::filesystem::exists(cache_file_));
  // A miss is not remembered: the next call asks again.
  const int before = client.calls;
  resolver->resolve(channels_, "C404", &client);
  // The clock has not moved, so a remembered miss would still have been fresh and would have left
  // the count unchanged.
  EXPECT_EQ(client.calls, before + 1);
}

TEST_F(ResourceNameResolverTest, BadCacheFilesAreKeptAsideAndReplaced) {
  struct Case {
    std::string name;
    std::string content;
  };
  // Covers valid JSON of the wrong shape as well as text cut off halfway; both must be treated as
  // unreadable.
  const std::vector<Case> cases = {
      {"json list", R"(["slack.channels:C1", "#general"])"},
      {"not json", "{\"slack.channels:C1\": "},
      {"json text", R"("#general")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(cache_file_, c.content);
    // Capture has to start before the resolver is made, because the file is read and the warning
    // logged during construction.
    testing::LogCapture logs;
    auto resolver = make_resolver();
    EXPECT_TRUE(logs.contains("Could not read all of " + cache_file_.string()));
    EXPECT_EQ(resolver->cached_name(channels_, "C1"), std::nullopt);
    bool kept = false;
    // Copies kept for earlier cases stay in the directory, so the prefix alone would match one of
    // them. Comparing the content ties the copy to this case.
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) {
      kept = kept || (item.path().filename().string().starts_with("resource_name_cache.json.unreadable-") &&
                      testing::read_file(item.path()) == c.content);
    }
    EXPECT_TRUE(kept) << "the file as it was is kept beside it";

    FakeNameClient client;
    client.listings["file:F1"] = {{"name", "Budget"}};
    EXPECT_EQ(resolver->resolve(folders_, "F1", &client), "Budget");
    // Only the newly resolved name is in the file, so nothing of the bad content was carried over.
    // The next case overwrites this file.
    EXPECT_EQ(cache_on_disk(), json({{"drive.folders:F1", "Budget"}}));
  }
}

TEST_F(ResourceNameResolverTest, EntriesThatAreNotTextsAreSkipped) {
  // One usable entry next to a number: the bad entry is dropped alone and does not cost the good
  // one.
  testing::write_file(cache_file_, R"({"slack.channels:C1": "#general", "slack.channels:C2": 7})");
  testing::LogCapture logs;
  auto resolver = make_resolver();
  EXPECT_FALSE(logs.contains("Could not load resource name cache"));
  EXPECT_EQ(resolver->cached_name(channels_, "C1"), "#general");
  EXPECT_EQ(resolver->cached_name(channels_, "C2"), std::nullopt);
}

TEST_F(ResourceNameResolverTest, SaveFailureStillAnswersTheName) {
  testing::write_file(dir_ / "blocker", "a file where a directory should be");
  // The parent of this path is a regular file, so the cache file cannot be created there. The path
  // has to change before the resolver is made.
  cache_file_ = dir_ / "blocker" / "resource_name_cache.json";
  testing::LogCapture logs;
  auto resolver = make_resolver();
  FakeNameClient client;
  client.listings["file:F1"] = {{"name", "Budget"}};
  EXPECT_EQ(resolver->resolve(folders_, "F1", &client), "Budget");
  EXPECT_TRUE(logs.contains("Could not save resource name cache: "));
  // The name is kept in memory even though the save failed, so this run can still use it.
  EXPECT_EQ(resolver->cached_name(folders_, "F1"), "Budget");
}

// A lookup saves its name in the data directory, which may sit on a share
// that stops answering: the name is still answered, the save is given up
// on at the stall limit (later saves refused at once while it is held), and
// once the share answers the file is left as it was.
TEST_F(ResourceNameResolverTest, ANameIsAnsweredWhileTheCacheFileTakesNoWrites) {
  namespace mount_testing = connectors::mount_testing;
  // The same files are visible through both directories: the resolver works through the share,
  // while the test prepares and checks them through the backing directory.
  mount_testing::StallingMount share(dir_ / "backing", dir_ / "share");
  // Not every machine can set up such a mount, so the test is skipped there instead of failing.
  if (!share.mounted()) GTEST_SKIP() << share.why();
  const json before = {{"slack.channels:C0", "#old"}};
  testing::write_file(dir_ / "backing" / "resource_name_cache.json", before.dump());
  cache_file_ = dir_ / "share" / "resource_name_cache.json";
  testing::LogCapture logs;
  auto resolver = make_resolver();
  FakeNameClient client;
  client.listings["channels"] = json::array({{{"id", "C1"}, {"name", "general"}}, {{"id", "C2"}, {"name", "random"}}});
  // A baseline, so that the later checks compare differences and do not depend on the count
  // starting at zero.
  const std::size_t stalled_before = stalled_file_calls();
  const mount_testing::ShortStallLimit limit(std::chrono::seconds(1));
  // Comes after the resolver has been made, so loading the old file is not part of the stall.
  ASSERT_TRUE(share.stall_writes());

  for (const auto& [id, name] : {std::pair{"C1", "#general"}, std::pair{"C2", "#random"}}) {
    // Runs on another thread so that the test can limit its wait. The 20 seconds are generous
    // beside the limit of one second set above; running out means that resolve hung.
    auto answered = std::async(std::launch::async, [&, id = std::string(id)] {
      return resolver->resolve(channels_, id, &client);
    });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready) << id << " never answered";
    EXPECT_EQ(answered.get(), name);
  }
  EXPECT_TRUE(logs.contains("Could not save resource name cache: " +
                            mount_testing::data_file_stalled_sentence("resource name cache", cache_file_)));
  // The second save was refused while the first was held, not held too.
  EXPECT_EQ(stalled_file_calls(), stalled_before + 1);

  ASSERT_TRUE(share.answer());
  // The held call must have come back before the file is read, or a late write could land after
  // the check and go unnoticed.
  ASSERT_TRUE(testing::stalled_calls_back_to(stalled_before));
  EXPECT_EQ(json::parse(testing::read_file(dir_ / "backing" / "resource_name_cache.json")), before);
}

TEST_F(ResourceNameResolverTest, TheCacheIsBoundedDroppingTheLongestStored) {
  json full = json::object();
  for (std::size_t i = 0; i < MAX_CACHED_NAMES; ++i) {
    // The zero padding makes the sorted key order of a JSON object equal the numeric order, so
    // C00000 is loaded first and counts as stored longest ago. Unpadded, C10 would come before C2.
    full[fmt::format("slack.channels:C{:05}", i)] = fmt::format("#c{}", i);
  }
  testing::write_file(cache_file_, full.dump());
  auto resolver = make_resolver();
  FakeNameClient client;
  client.listings["channels"] = json::array({{{"id", "C00000"}, {"name", "first"}}, {{"id", "NEW"}, {"name", "new"}}});

  // Storing a known id again refreshes it without dropping anything.
  EXPECT_EQ(resolver->resolve(channels_, "C00000", &client), "#first");
  EXPECT_EQ(cache_on_disk().size(), MAX_CACHED_NAMES);
  // A new id drops the name stored longest ago: C00000 was just stored, so C00001 goes.
  EXPECT_EQ(resolver->resolve(channels_, "NEW", &client), "#new");
  const json on_disk = cache_on_disk();
  EXPECT_EQ(on_disk.size(), MAX_CACHED_NAMES);
  EXPECT_TRUE(on_disk.contains("slack.channels:NEW"));
  EXPECT_TRUE(on_disk.contains("slack.channels:C00000"));
  EXPECT_FALSE(on_disk.contains("slack.channels:C00001"));
  EXPECT_EQ(resolver->cached_name(channels_, "C00001"), std::nullopt);
  // The next oldest name is still there, so just one was dropped to make room.
  EXPECT_EQ(resolver->cached_name(channels_, "C00002"), "#c2");
}

// Resolutions finishing together each write their copy of the cache; none
// may overwrite a newer copy with an older one.
TEST_F(ResourceNameResolverTest, ConcurrentResolutionsAllReachTheFile) {
  auto resolver = make_resolver();
  // 12 threads over 15 rounds give 180 different ids. That total must stay within
  // MAX_CACHED_NAMES, or dropped names would upset the size checks.
  constexpr int THREADS = 12;
  constexpr int ROUNDS = 15;
  FakeNameClient client;
  json items = json::array();
  for (int i = 0; i < THREADS * ROUNDS; ++i) {
    items.push_back({{"id", fmt::format("C{}", i)}, {"name", fmt::format("n{}", i)}});
  }
  client.listings["channels"] = items;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    // Holds the threads until all 12 have arrived, so that their saves overlap. A latch cannot be
    // used twice, hence a new one each round.
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // The id is worked out here, before the thread runs, because the loop goes on changing t.
      // Round 3 with t = 1 gives 3 * 12 + 1 = 37, so C37.
      threads.emplace_back([&, id = fmt::format("C{}", round * THREADS + t)] {
        start.arrive_and_wait();
        resolver->resolve(channels_, id, &client);
      });
    }
    // Joining first ensures that every save has returned before the file is counted, and that the
    // latch outlives its users.
    for (auto& thread : threads) thread.join();
    // Checked after each round, since a later save could repair a lost name and hide the loss: 12
    // names after the first round, 180 after the last.
    EXPECT_EQ(cache_on_disk().size(), static_cast<std::size_t>((round + 1) * THREADS));
  }
  EXPECT_EQ(cache_on_disk().value("slack.channels:C37", ""), "#n37");
}

class ResourceNameRegistryTest : public testing::InstalledLayout {
 protected:
  // The registry outlives a single test, so it is emptied before the layout goes away. Otherwise a
  // later test could be handed a resolver tied to this one's directory.
  void TearDown() override {
    resource_name_registry().reset();
    InstalledLayout::TearDown();
  }
};

TEST_F(ResourceNameRegistryTest, OneResolverPerPrincipalOverItsUserDirectory) {
  // One client knows both files, so a name missing for one principal comes from separate caches
  // and not from a missing answer.
  FakeNameClient client;
  client.listings["file:F1"] = {{"name", "Local folder"}};
  client.listings["file:F2"] = {{"name", "Alice folder"}};
  const auto local = get_resolver();
  EXPECT_EQ(get_resolver(), local);
  local->resolve(type_of("drive", "folders"), "F1", &client);
  {
    // While this scope lives, get_resolver and user_dir both follow alice; after the block they
    // follow the local principal again.
    principal_scope alice(Principal{"alice", "", "", false});
    const auto theirs = get_resolver();
    EXPECT_NE(theirs, local);
    EXPECT_EQ(theirs->cached_name(type_of("drive", "folders"), "F1"), std::nullopt);
    theirs->resolve(type_of("drive", "folders"), "F2", &client);
    EXPECT_EQ(json::parse(testing::read_file(user_dir() / "resource_name_cache.json")),
              json({{"drive.folders:F2", "Alice folder"}}));
  }
  // Read after the scope has ended, so this is the local principal's file, and alice's save has
  // left no entry in it.
  EXPECT_EQ(json::parse(testing::read_file(user_dir() / "resource_name_cache.json")),
            json({{"drive.folders:F1", "Local folder"}}));
}

}  // namespace
}  // namespace corvane::policy
