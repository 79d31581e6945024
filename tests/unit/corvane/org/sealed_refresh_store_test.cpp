/*
 * Tests a store that keeps refresh-token records in one JSON file, with entries keyed by the
 * SHA-256 of their token and holding a nonce and ciphertext. A common pattern is to fill a store
 * in an inner block, let it go out of scope, edit the file or move the shared clock, and open a
 * second store on the same path, so that the file alone carries the records across. Damage shows
 * at two moments: malformed entries are refused while the file loads, whereas a ciphertext that
 * does not decrypt is noticed when its token is presented to get.
 */
#include "corvane/org/sealed_refresh_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "corvane/crypto_util.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

using corvane::testing::LogCapture;
using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

constexpr double START = 1'800'000'000;  // Unix seconds
constexpr double DAY = 86'400;

// The cast is needed because a duration counted in double seconds does not convert implicitly to
// the clock's integer ticks.
std::shared_ptr<ManualClock> clock_at(double unix_seconds) {
  return std::make_shared<ManualClock>(
      1000.0, std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::duration<double>(unix_seconds))));
}

// Builds the same record for the same arguments, so a test can call it again for the expected
// value instead of keeping the one it stored. The time in it stays START whatever expiry is passed
// to put.
SealedRefreshRecord record_for(const std::string& subject, const std::string& client = "client-1") {
  return SealedRefreshRecord{client, {"mcp", "offline"}, subject, subject + "@example.com", "Person " + subject,
                             subject == "admin", START};
}

// Parses into ordered_json so that keys keep their order in the file; the cap test relies on this.
// Text that is not valid JSON throws and fails the test.
nlohmann::ordered_json file_of(const TempDir& dir) {
  return nlohmann::ordered_json::parse(read_file(dir / "oauth_refresh.json"));
}

class SealedRefreshStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "oauth_refresh.json"; }
  TempDir dir_;
  // Shared by every store a test opens, so time moved between two of them is seen by the second.
  std::shared_ptr<ManualClock> clock_ = clock_at(START);
};

TEST_F(SealedRefreshStoreTest, RecordSurvivesARestartAndOpensOnlyWithItsToken) {
  {
    SealedRefreshStore store(path(), clock_);
    store.put("token-a", "alice", START + 30 * DAY, record_for("alice"));
  }
  EXPECT_EQ(corvane::testing::mode_of(path()), 0600u);
  const std::string text = read_file(path());
  // The token may appear only as its hash, which is the entry's key. The next check looks for the
  // mail address and not for plain "alice", because an entry also has a principal_id field outside
  // the ciphertext.
  EXPECT_EQ(text.find("token-a"), std::string::npos);
  EXPECT_EQ(text.find("alice@example.com"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  EXPECT_TRUE(file_of(dir_).contains(sha256_hex("token-a")));

  SealedRefreshStore restarted(path(), clock_);
  EXPECT_EQ(restarted.restored_count(), 1u);
  EXPECT_EQ(restarted.get("token-a"), record_for("alice"));
  EXPECT_EQ(restarted.get("token-b"), std::nullopt);
}

TEST_F(SealedRefreshStoreTest, UnknownTokenReadsAbsentAndItsDiscardWritesNothing) {
  SealedRefreshStore store(path(), clock_);
  EXPECT_EQ(store.get("never-stored"), std::nullopt);
  store.discard("never-stored");
  // Neither opening the store nor a discard that matches nothing may create the file.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// The file as it was, kept beside it; none when nothing was set aside.
std::optional<std::string> kept_copy(const std::filesystem::path& file) {
  for (const auto& item : std::filesystem::directory_iterator(file.parent_path())) {
    if (item.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) {
      return read_file(item.path());
    }
  }
  return std::nullopt;
}

TEST_F(SealedRefreshStoreTest, AnEntryWithoutNonceIsSkippedAndTheFileKeptAside) {
  {
    SealedRefreshStore store(path(), clock_);
    store.put("token-a", "alice", START + DAY, record_for("alice"));
    store.put("token-b", "bob", START + DAY, record_for("bob"));
  }
  auto file = file_of(dir_);
  // The entry stays an object with its other fields intact; with the nonce gone, it alone is
  // dropped and token-a still loads.
  file[sha256_hex("token-b")].erase("nonce");
  write_file(path(), file.dump());

  LogCapture logs;
  SealedRefreshStore store(path(), clock_);
  EXPECT_EQ(store.restored_count(), 1u);
  EXPECT_EQ(store.get("token-a"), record_for("alice"));
  EXPECT_TRUE(logs.contains("Could not read all of " + path().string()));

  // The first put after a partial load rewrites the file from what was loaded, so token-b's entry
  // is gone from it: token-a and token-c make two. The bytes from before the rewrite must survive
  // in the copy beside it.
  store.put("token-c", "carol", START + DAY, record_for("carol"));
  const auto rewritten = file_of(dir_);
  EXPECT_EQ(rewritten.size(), 2u);
  EXPECT_TRUE(rewritten.contains(sha256_hex("token-a")));
  EXPECT_TRUE(rewritten.contains(sha256_hex("token-c")));
  EXPECT_EQ(kept_copy(path()), file.dump());
}

TEST_F(SealedRefreshStoreTest, UnreadableFilesStartEmptyAndAreKeptAside) {
  // Makes a file with one well-formed entry and then overwrites a single field, so that field is
  // the sole reason for refusal. The filler nonce and ciphertext are no obstacle to loading: the
  // cap test loads entries built the same way.
  const auto good_entry = [](std::string field, nlohmann::json value) {
    nlohmann::json entry = {{"principal_id", "alice"},
                            {"chain_expires_at", START + DAY},
                            {"nonce", base64_encode(std::string(12, 'n'))},
                            {"ciphertext", base64_encode(std::string(40, 'c'))}};
    entry[field] = std::move(value);
    return nlohmann::json{{"id", entry}}.dump();
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{oops"},
      {"a list", "[]"},
      {"an entry that is not an object", R"({"id": 3})"},
      {"a text as expiry", good_entry("chain_expires_at", "soon")},
      {"a boolean as expiry", good_entry("chain_expires_at", true)},
      {"base64 with a space", good_entry("nonce", "bm9u Y2U=")},
      {"url-safe base64", good_entry("ciphertext", "-_-_")},
      {"a number as principal", good_entry("principal_id", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copy set aside by the previous case; kept_copy returns the first match in an
    // unspecified directory order and could otherwise pick the old one.
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(item.path());
    write_file(path(), c.text);
    // The capture has to exist before the store, since the warning is logged while the constructor
    // reads the file.
    LogCapture logs;
    SealedRefreshStore store(path(), clock_);
    EXPECT_EQ(store.record_count(), 0u);
    EXPECT_TRUE(logs.contains("Could not read all of " + path().string()));
    EXPECT_EQ(kept_copy(path()), c.text);
  }
}

TEST_F(SealedRefreshStoreTest, LapsedChainsAreNeitherLoadedNorReturned) {
  {
    SealedRefreshStore store(path(), clock_);
    store.put("while-stopped", "alice", START + 10, record_for("alice"));
    store.put("in-a-second", "bob", START + 100, record_for("bob"));
    store.put("alive", "carol", START + DAY, record_for("carol"));
  }
  // Now START + 50: the chain ending at START + 10 has lapsed and is left out, while those ending
  // at START + 100 and START + DAY load, giving two.
  clock_->advance(50);
  SealedRefreshStore store(path(), clock_);
  EXPECT_EQ(store.restored_count(), 2u);
  EXPECT_EQ(store.get("while-stopped"), std::nullopt);

  clock_->advance(51);  // one second past "in-a-second"'s expiry
  EXPECT_EQ(store.get("in-a-second"), std::nullopt);
  // This entry was still live at loading, so it is the get after its expiry that takes it out of
  // the file as well.
  EXPECT_FALSE(file_of(dir_).contains(sha256_hex("in-a-second")));
  EXPECT_TRUE(store.get("alive").has_value());
}

TEST_F(SealedRefreshStoreTest, FlippedCiphertextByteReadsAbsentAndTheRecordGoes) {
  {
    SealedRefreshStore store(path(), clock_);
    store.put("token-a", "alice", START + DAY, record_for("alice"));
    store.put("token-b", "bob", START + DAY, record_for("bob"));
  }
  auto file = file_of(dir_);
  auto& entry = file[sha256_hex("token-a")];
  std::string sealed = *base64_decode_strict(entry["ciphertext"].get<std::string>());
  // Flipping one bit keeps the length and leaves valid base64 after re-encoding, so the entry
  // passes loading and fails only at decryption. That is why restored_count below is still 2.
  sealed[3] = static_cast<char>(sealed[3] ^ 0x01);
  entry["ciphertext"] = base64_encode(sealed);
  write_file(path(), file.dump());

  LogCapture logs;
  SealedRefreshStore store(path(), clock_);
  EXPECT_EQ(store.restored_count(), 2u);
  EXPECT_EQ(store.get("token-a"), std::nullopt);
  EXPECT_TRUE(logs.contains("Discarding an OAuth refresh-token record that would not decrypt"));
  // The failed get also removes the entry from the file, and token-b beside it stays readable.
  EXPECT_FALSE(file_of(dir_).contains(sha256_hex("token-a")));
  EXPECT_EQ(store.get("token-b"), record_for("bob"));
}

TEST_F(SealedRefreshStoreTest, TheCapDropsTheChainClosestToExpiry) {
  // A full store on disk, then the 5,001st put: filling it through put would
  // rewrite the file five thousand times.
  nlohmann::ordered_json file;
  for (std::size_t i = 0; i < MAX_SEALED_REFRESH_RECORDS; ++i) {
    // Entry 1234 ends at START + DAY exactly and the others 10 + i seconds later, so id-0 is next
    // at 10 seconds and id-4999 last at 5009. Placing the earliest expiry mid-file tells eviction
    // by expiry apart from eviction by position.
    file["id-" + std::to_string(i)] = {{"principal_id", "p"},
                                       {"chain_expires_at", START + DAY + (i == 1234 ? 0 : 10 + double(i))},
                                       {"nonce", base64_encode(std::string(12, 'n'))},
                                       {"ciphertext", base64_encode(std::string(40, 'c'))}};
  }
  write_file(path(), file.dump());
  SealedRefreshStore store(path(), clock_);
  // Loading exactly as many records as the cap allows evicts none.
  ASSERT_EQ(store.restored_count(), MAX_SEALED_REFRESH_RECORDS);

  LogCapture logs;
  // Ends a full day after entry 1234, later than any entry on disk, so the new record cannot be
  // the one dropped.
  store.put("newest", "alice", START + 2 * DAY, record_for("alice"));
  EXPECT_EQ(store.record_count(), MAX_SEALED_REFRESH_RECORDS);
  const auto rewritten = file_of(dir_);
  EXPECT_FALSE(rewritten.contains("id-1234"));
  EXPECT_TRUE(rewritten.contains("id-0"));
  EXPECT_TRUE(rewritten.contains(sha256_hex("newest")));
  // Hex digits sort before the letter i, so a file sorted by key would begin with the hash of
  // "newest" instead.
  EXPECT_EQ(rewritten.begin().key(), "id-0") << "insertion order kept";
  EXPECT_TRUE(logs.contains("OAuth refresh-token store is at its 5000-record cap"));
}

TEST_F(SealedRefreshStoreTest, StoringATokenTwiceKeepsTheSecondRecord) {
  SealedRefreshStore store(path(), clock_);
  store.put("token-a", "alice", START + DAY, record_for("alice", "first"));
  store.put("token-a", "alice", START + DAY, record_for("alice", "second"));
  EXPECT_EQ(store.record_count(), 1u);
  EXPECT_EQ(store.get("token-a")->client_id, "second");
}

TEST_F(SealedRefreshStoreTest, DiscardAllForRemovesOnlyThatPrincipal) {
  SealedRefreshStore store(path(), clock_);
  for (const char* token : {"a1", "a2", "a3"}) store.put(token, "alice", START + DAY, record_for("alice"));
  store.put("b1", "bob", START + DAY, record_for("bob"));

  EXPECT_EQ(store.discard_all_for("alice"), 3u);
  // The first call already removed all three, so repeating it is harmless and reports zero.
  EXPECT_EQ(store.discard_all_for("alice"), 0u);
  EXPECT_EQ(store.get("a2"), std::nullopt);
  EXPECT_EQ(store.get("b1"), record_for("bob"));
  EXPECT_EQ(file_of(dir_).size(), 1u);
}

TEST_F(SealedRefreshStoreTest, AChainIsDiscardedWholeAcrossARestartAndUnnamedEntriesStay) {
  {
    SealedRefreshStore store(path(), clock_);
    store.put("a1", "alice", START + DAY, record_for("alice"), "chain-a");
    store.put("a2", "alice", START + DAY, record_for("alice"), "chain-a");
    store.put("b1", "alice", START + DAY, record_for("alice"), "chain-b");
    // Leaves out the last argument, so the entry is stored without a chain name although it shares
    // its principal with the three others.
    store.put("old", "alice", START + DAY, record_for("alice"));  // written before chains were named
  }
  const auto file = file_of(dir_);
  EXPECT_EQ(file[sha256_hex("a1")]["chain"], "chain-a");
  EXPECT_FALSE(file[sha256_hex("old")].contains("chain")) << "an unnamed entry keeps the earlier form";

  SealedRefreshStore restarted(path(), clock_);
  EXPECT_EQ(restarted.restored_count(), 4u);
  // Matches by chain and not by principal: all four entries belong to alice, yet only a1 and a2
  // go, leaving b1 and old. The names must have been read back from the file, as this store was
  // opened after the puts.
  EXPECT_EQ(restarted.discard_chain("chain-a"), 2u);
  EXPECT_EQ(restarted.discard_chain(""), 0u) << "no name matches the unnamed";
  EXPECT_EQ(restarted.get("a2"), std::nullopt);
  EXPECT_EQ(restarted.get("b1"), record_for("alice"));
  EXPECT_EQ(restarted.get("old"), record_for("alice"));
  EXPECT_EQ(file_of(dir_).size(), 2u);
}

TEST_F(SealedRefreshStoreTest, AChainThatIsNotTextMakesTheWholeFileIgnored) {
  {
    SealedRefreshStore store(path(), clock_);
    store.put("a1", "alice", START + DAY, record_for("alice"), "chain-a");
  }
  auto file = file_of(dir_);
  // A chain may be absent, as the test above shows, but if present it must be text. Here the
  // number keeps the entry from loading, and the log names the field.
  file[sha256_hex("a1")]["chain"] = 7;
  write_file(path(), file.dump());
  LogCapture logs;
  SealedRefreshStore store(path(), clock_);
  EXPECT_EQ(store.restored_count(), 0u);
  EXPECT_TRUE(logs.contains("an entry's 'chain' is not a string"));
}

}  // namespace
}  // namespace corvane
