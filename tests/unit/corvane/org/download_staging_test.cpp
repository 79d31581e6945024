// One-time download staging: claims, expiry and orphan sweeps, the on-disk
// form, what the log may show, and the link's token form.
#include "corvane/org/download_staging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/connectors/stalling_mount.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/layout_fixture.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::write_file;

const Principal ALICE{"alice", "alice@example.com", "Alice", false};
const Principal BOB{"bob", "bob@example.com", "Bob", false};
// Binary, with a NUL inside, so nothing treats the content as text.
const std::string CONTENT("%PDF-1.7\0binary\xff tail", 21);

// The paths are worked out here, apart from the store, so a change in the on-disk layout shows up
// as a failing test. GoogleTest builds a new fixture object for each test, so neither the clock
// nor its reading carries over from one test to the next.
class DownloadStaging : public testing::InstalledLayout {
 protected:
  fs::path root() const { return home_.path() / ".corvane"; }
  fs::path downloads_of(const std::string& id) const { return root() / "users" / id / "downloads"; }
  // The file name is the SHA-256 of the token in hex, so a directory listing shows 64 characters
  // and not the token that claims the file.
  fs::path file_of(const std::string& id, const std::string& token) const {
    return downloads_of(id) / sha256_hex(token);
  }

  // Held by shared pointer so that the stores of one test, such as an earlier and a later one,
  // read the same time. Tests move it with `advance` instead of sleeping.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
};

// Returns a set because directory iteration has no defined order, and comparing whole sets also
// catches stray files. A missing folder makes `directory_iterator` throw, so the folder must exist
// even where a test expects it to be empty.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Debug lines are only written while this lives.
struct DebugLogging {
  DebugLogging() { set_log_level("DEBUG"); }
  // Sets INFO outright and does not restore the level it found, so use this only where the
  // surrounding code runs at INFO.
  ~DebugLogging() { set_log_level("INFO"); }
};

TEST_F(DownloadStaging, FirstClaimGetsTheFileAndLeavesNothingBehind) {
  DownloadStagingStore store(clock_);
  const std::string token = store.stage(ALICE, CONTENT, "report.pdf", "application/pdf");
  ASSERT_EQ(token.size(), DOWNLOAD_TOKEN_BYTES);
  EXPECT_EQ(store.pending_count(), 1u);

  // On disk: named by the lookup id only, owner-only, nonce + ciphertext + tag.
  const fs::path file = file_of("alice", token);
  EXPECT_EQ(names_in(downloads_of("alice")), std::set<std::string>{sha256_hex(token)});
  EXPECT_EQ(testing::mode_of(file), 0600u);
  const std::string stored = read_file(file);
  // For the 21 bytes of CONTENT the file is the nonce plus 37 bytes: GCM ciphertext is as long as
  // its plaintext, and the tag adds 16.
  EXPECT_EQ(stored.size(), DOWNLOAD_NONCE_BYTES + CONTENT.size() + 16);
  EXPECT_EQ(stored.find("binary"), std::string::npos);

  // The claim goes through the link form, as the download route does.
  const std::string link = download_link("https://idp.example/org", token);
  // The URL-safe alphabet has no '/', so the last slash of the link is the one before the token
  // text.
  const auto parsed = token_from_link_text(link.substr(link.rfind('/') + 1));
  ASSERT_TRUE(parsed.has_value());
  const auto claimed = store.claim(*parsed, "alice");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->data, CONTENT);
  EXPECT_EQ(claimed->name, "report.pdf");
  EXPECT_EQ(claimed->mime_type, "application/pdf");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(store.pending_count(), 0u);

  // The first claim used up the entry, so the same token from the same owner now finds nothing.
  EXPECT_EQ(store.claim(token, "alice"), std::nullopt);
}

TEST_F(DownloadStaging, ForeignPrincipalGetsNothingAndOwnerStillSucceeds) {
  DownloadStagingStore store(clock_);
  const std::string token = store.stage(ALICE, CONTENT, "report.pdf", "application/pdf");

  // A claim under the wrong id must neither hand out the file nor use it up. The file and the
  // entry are both checked before Alice claims, since losing either one would shut the owner out.
  EXPECT_EQ(store.claim(token, "bob"), std::nullopt);
  EXPECT_TRUE(fs::exists(file_of("alice", token)));
  EXPECT_EQ(store.pending_count(), 1u);

  const auto claimed = store.claim(token, "alice");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->data, CONTENT);
}

TEST_F(DownloadStaging, UnknownOrMalformedTokensGiveNothing) {
  DownloadStagingStore store(clock_);
  const std::string token = store.stage(ALICE, CONTENT, "a.pdf", "application/pdf");
  // The cases cover lengths 0, 5, 32, 31 and 33. The 32-byte one has the right form but was never
  // issued, and the last two are the live token cut or lengthened by one byte, so a prefix match
  // would be caught. The trace prints the length, which tells the cases apart.
  for (const std::string& other : {std::string(), std::string("short"), random_bytes(32),
                                   token.substr(0, 31), token + "x"}) {
    SCOPED_TRACE(other.size());
    EXPECT_EQ(store.claim(other, "alice"), std::nullopt);
  }
  // None of the failed claims may cost the real entry its one use.
  EXPECT_EQ(store.pending_count(), 1u);
}

TEST_F(DownloadStaging, AlteredOrMissingCiphertextGivesNothingAndIsDeleted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string warning;
  };
  // Builds a damage function that flips the lowest bit of one byte. The XOR always changes the
  // byte and keeps the file's length, so a refusal comes from the changed content and not from the
  // size. The offset is a function of the size because the tag's last byte, at size - 1, is known
  // only once the file is read.
  const auto flip_byte_at = [](std::size_t (*offset)(std::size_t)) {
    return [offset](const fs::path& file) {
      std::string bytes = read_file(file);
      bytes[offset(bytes.size())] ^= 0x01;
      write_file(file, bytes);
    };
  };
  const Case cases[] = {
      {"nonce", flip_byte_at([](std::size_t) -> std::size_t { return 0; }), "AES-GCM decrypt failed"},
      {"ciphertext", flip_byte_at([](std::size_t) -> std::size_t { return DOWNLOAD_NONCE_BYTES + 2; }),
       "AES-GCM decrypt failed"},
      {"tag", flip_byte_at([](std::size_t size) { return size - 1; }), "AES-GCM decrypt failed"},
      {"truncated below nonce and tag",
       [](const fs::path& file) { write_file(file, read_file(file).substr(0, 20)); },
       "AES-GCM decrypt failed"},
      {"empty", [](const fs::path& file) { write_file(file, ""); }, "AES-GCM decrypt failed"},
      {"deleted", [](const fs::path& file) { fs::remove(file); },
       "ciphertext missing for a live entry"},
  };
  // One store serves all the cases. That works because each case must end with no entry and no
  // file, so nothing is left to disturb the next one.
  DownloadStagingStore store(clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a warning logged by an earlier case from satisfying this
    // one.
    LogCapture log;
    const std::string token = store.stage(ALICE, CONTENT, "report.pdf", "application/pdf");
    const fs::path file = file_of("alice", token);
    c.damage(file);

    EXPECT_EQ(store.claim(token, "alice"), std::nullopt);
    // A failed decryption still spends the token: the entry and the file both go, so a second try
    // cannot succeed either.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(store.pending_count(), 0u);
    EXPECT_TRUE(log.contains("download_staging: " + c.warning));
    // Warnings name the lookup id, never the token.
    EXPECT_TRUE(log.contains(sha256_hex(token)));
    EXPECT_FALSE(log.contains(to_hex(token)));
    EXPECT_FALSE(log.contains(base64url_encode(token)));
  }
}

TEST_F(DownloadStaging, StoredNameIsTheLastComponentAndNeverNamesTheFile) {
  struct Case {
    const char* name;
    std::string given;
    std::string stored;
  };
  // A last component that is empty, "." or ".." is no usable file name, and the store puts "file"
  // in its place.
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"relative escape", "../../x.pdf", "x.pdf"},
      {"absolute", "/etc/passwd", "passwd"},
      {"empty", "", "file"},
      {"directory only", "dir/", "file"},
      {"dot-dot", "..", "file"},
      {"trailing dot", "a/.", "file"},
      {"trailing dot-dot", "a/b/..", "file"},
  };
  DownloadStagingStore store(clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = store.stage(ALICE, CONTENT, c.given, "");
    // The given name must have no effect on the disk, so the folder holds just the hashed name
    // whatever was passed. Each case claims its file before the next one stages, which is why a
    // set of one is enough.
    EXPECT_EQ(names_in(downloads_of("alice")), std::set<std::string>{sha256_hex(token)});
    const auto claimed = store.claim(token, "alice");
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->name, c.stored);
    // The empty type passed to `stage` comes back as the generic binary type.
    EXPECT_EQ(claimed->mime_type, "application/octet-stream");
  }
  // These are the places "../../x.pdf" would reach if it were joined to a folder: `users/x.pdf`
  // from `users/alice/downloads`, and `x.pdf` in the root from `users/alice`.
  EXPECT_FALSE(fs::exists(root() / "users" / "x.pdf"));
  EXPECT_FALSE(fs::exists(root() / "x.pdf"));
}

TEST_F(DownloadStaging, ExpiredEntriesAreSweptByTheNextStageOrClaim) {
  DownloadStagingStore store(clock_);
  const std::string at_limit = store.stage(ALICE, CONTENT, "a.pdf", "", 10.0);
  const std::string short_lived = store.stage(ALICE, CONTENT, "b.pdf", "", 10.0);
  const std::string long_lived = store.stage(BOB, CONTENT, "c.pdf", "", 100.0);

  // Expiry is strictly after the lifetime: at exactly 10 s the link still works.
  clock_->advance(10.0);
  EXPECT_TRUE(store.claim(at_limit, "alice").has_value());
  // The claim above also swept, and this entry, equally old at exactly 10 s, had to survive it.
  EXPECT_TRUE(fs::exists(file_of("alice", short_lived)));

  // Nothing is removed until the next operation.
  clock_->advance(0.5);
  // At 10.5 s the count still includes the expired entry beside Bob's, so `pending_count` reports
  // what is registered and does not sweep.
  EXPECT_EQ(store.pending_count(), 2u);
  EXPECT_TRUE(fs::exists(file_of("alice", short_lived)));

  // A claim for someone else's token still sweeps everyone's expired entries.
  EXPECT_EQ(store.claim(long_lived, "alice"), std::nullopt);
  EXPECT_FALSE(fs::exists(file_of("alice", short_lived)));
  EXPECT_EQ(store.pending_count(), 1u);
  EXPECT_EQ(store.claim(short_lived, "alice"), std::nullopt);

  // The clock is now 110.5 s past the staging, beyond Bob's 100 s. Alice's `stage` removes his
  // file, and the count of 1 is her new entry alone.
  clock_->advance(100.0);
  const std::string fresh = store.stage(ALICE, CONTENT, "d.pdf", "");
  EXPECT_FALSE(fs::exists(file_of("bob", long_lived)));
  EXPECT_EQ(store.pending_count(), 1u);
  EXPECT_EQ(store.claim(long_lived, "bob"), std::nullopt);
  EXPECT_TRUE(store.claim(fresh, "alice").has_value());
}

TEST_F(DownloadStaging, NewStoreDeletesFilesLeftByAnEarlierProcess) {
  std::string old_token;
  {
    DownloadStagingStore earlier(clock_);
    old_token = earlier.stage(ALICE, CONTENT, "a.pdf", "");
  }
  // The sweep has to reach both the shared `downloads` folder and each user's own. It takes files
  // whatever their names are, but leaves subdirectories and their contents in place.
  const fs::path local_orphan = root() / "downloads" / "leftover";
  const fs::path bob_orphan = downloads_of("bob") / "leftover.tmp";
  const fs::path kept_dir = downloads_of("bob") / "subdir";
  write_file(local_orphan, "x");
  write_file(bob_orphan, "y");
  write_file(kept_dir / "inner", "z");
  // Shows that destroying a store leaves its files on disk. Without this check the test could pass
  // because the earlier store had cleaned up after itself.
  ASSERT_TRUE(fs::exists(file_of("alice", old_token)));

  // The capture must start before the store is built, since the sweep runs in the constructor.
  LogCapture log;
  DownloadStagingStore store(clock_);
  EXPECT_FALSE(fs::exists(file_of("alice", old_token)));
  EXPECT_FALSE(fs::exists(local_orphan));
  EXPECT_FALSE(fs::exists(bob_orphan));
  EXPECT_TRUE(fs::exists(kept_dir / "inner"));
  EXPECT_TRUE(log.contains("download_staging: removed ciphertext orphaned by a previous process: " +
                           bob_orphan.string()));
  EXPECT_EQ(store.pending_count(), 0u);
  // Entries live only in the memory of the store that made them, so a token from an earlier store
  // is unknown here.
  EXPECT_EQ(store.claim(old_token, "alice"), std::nullopt);
}

// The downloads folders on a share that stops answering: an approved
// download's staging gives up at the stall limit naming its folder, and a
// link's claim and a new store's sweep end instead of holding their thread.
TEST_F(DownloadStaging, GivesUpOnADataDirectoryThatDoesNotAnswer) {
  namespace mount_testing = connectors::mount_testing;
  mount_testing::StallingMount share(home_.path() / "backing", home_.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  // The store's data folder follows HOME, so this moves it onto the share. The variable has to
  // change before the store is made.
  const testing::ScopedEnv home("HOME", (home_.path() / "share").string());
  reset_cache();
  DownloadStagingStore store(clock_);
  // Staged while the share still answers, because the claim below needs a live entry whose file
  // sits on the stalled mount.
  const std::string token = store.stage(ALICE, CONTENT, "report.pdf", "application/pdf");
  // Shortened only now: on a loaded machine the mount may take longer than
  // the short limit to answer even while it is well.
  const mount_testing::ShortStallLimit limit(std::chrono::seconds(1));
  ASSERT_TRUE(share.stall());

  EXPECT_EQ(mount_testing::data_file_stalled_text([&] { store.stage(ALICE, CONTENT, "b.pdf", "application/pdf"); }),
            mount_testing::data_file_stalled_sentence("download staging folder",
                                                      home_.path() / "share/.corvane/users/alice/downloads"));
  // The count is the entry staged before the stall; the attempt that gave up must not have
  // registered a second one.
  EXPECT_EQ(store.pending_count(), 1u);

  // Past the deadline the future's end waits for the watchdog to fail the held call.
  auto claimed = std::async(std::launch::async, [&] { return store.claim(token, "alice"); });
  ASSERT_EQ(claimed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the claim did not end";
  EXPECT_EQ(claimed.get(), std::nullopt);
  // The claim ended without data, yet its entry is used up, as with a damaged file.
  EXPECT_EQ(store.pending_count(), 0u);
  // Building the store is the whole test here, because its constructor does the sweep. It runs on
  // another thread so that a hang is reported after 20 s.
  auto made = std::async(std::launch::async, [this] { DownloadStagingStore fresh(clock_); });
  EXPECT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a new store did not end its sweep";
}

TEST_F(DownloadStaging, LogsNeitherTokenNorFileNameAtInfoLevel) {
  DownloadStagingStore store(clock_);
  {
    LogCapture log;
    // The 299.6 s lifetime shows that the log rounds to the nearest second, giving 300, where
    // cutting off the fraction would give 299.
    const std::string token = store.stage(ALICE, "hello", "salary-jane-doe.pdf", "", 299.6);
    EXPECT_TRUE(log.contains(
        "download_staging: staged 5 bytes for principal=alice, expires in 300s"));
    EXPECT_FALSE(log.contains("salary-jane-doe"));
    EXPECT_FALSE(log.contains(to_hex(token)));
    EXPECT_FALSE(log.contains(base64url_encode(token)));
  }
  DebugLogging debug;
  LogCapture log;
  store.stage(ALICE, "hello", "salary-jane-doe.pdf", "");
  EXPECT_TRUE(log.contains("'salary-jane-doe.pdf'"));
}

TEST_F(DownloadStaging, RefusedLifetimeOrFailedWriteRegistersNothing) {
  DownloadStagingStore store(clock_);
  // NaN needs its own case because each ordered comparison with it is false, so a plain test for
  // "less than zero" would let it through.
  for (double ttl : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(ttl);
    EXPECT_THROW(store.stage(ALICE, CONTENT, "a.pdf", "", ttl), InvalidValueError);
  }
  // The lifetime is checked before the disk is touched: even the folder has not been created.
  EXPECT_FALSE(fs::exists(downloads_of("alice")));

  // A plain file where the downloads directory belongs makes the write fail.
  write_file(downloads_of("alice"), "not a directory");
  EXPECT_THROW(store.stage(ALICE, CONTENT, "a.pdf", ""), std::exception);
  // Covers both halves of the test: neither a refused lifetime nor a failed write may leave an
  // entry without a file.
  EXPECT_EQ(store.pending_count(), 0u);
}

TEST_F(DownloadStaging, RacingClaimsHandEachFileOutOnce) {
  DownloadStagingStore store(clock_);
  std::vector<std::string> tokens;
  for (int i = 0; i < 50; ++i) tokens.push_back(store.stage(ALICE, CONTENT, "a.pdf", ""));

  // Both threads add to this count, so it has to be atomic.
  std::atomic<int> successes{0};
  // Both threads walk the tokens in the same order, which makes them meet on the same entries. Of
  // the 100 claims exactly 50 may succeed, one for each token.
  const auto claim_all = [&] {
    for (const auto& token : tokens) {
      if (store.claim(token, "alice")) ++successes;
    }
  };
  std::thread first(claim_all);
  std::thread second(claim_all);
  first.join();
  second.join();
  EXPECT_EQ(successes.load(), 50);
  EXPECT_EQ(store.pending_count(), 0u);
  EXPECT_TRUE(names_in(downloads_of("alice")).empty());
}

TEST(DownloadLink, CarriesThePaddedTokenAndAcceptsBothForms) {
  const std::string token(32, '\xff');
  // The 256 one-bits fill 42 groups of six, each 63 or '_'. Four bits remain and are padded with
  // two zeros to 111100, which is 60 or '8', and one '=' completes the last group of four.
  const std::string expected_text = std::string(42, '_') + "8=";
  // A base with or without its trailing slash must give the same link, with no doubled slash.
  for (const char* base : {"https://idp.example/org", "https://idp.example/org/"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(download_link(base, token), "https://idp.example/org/downloads/" + expected_text);
  }
  EXPECT_EQ(token_from_link_text(expected_text), token);
  // Cutting to 43 characters drops the '=', which some programs strip from the end of a link.
  EXPECT_EQ(token_from_link_text(expected_text.substr(0, 43)), token);

  const std::string random = random_bytes(32);
  const std::string link = download_link("https://idp.example", random);
  const std::string text = link.substr(link.rfind('/') + 1);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(token_from_link_text(text), random);
}

TEST(DownloadLink, RefusesTextThatIsNotA32ByteUrlSafeToken) {
  const std::string valid = std::string(42, '_') + "8=";
  struct Case {
    const char* name;
    std::string text;
  };
  // The 33-byte case encodes to 44 characters, as many as a valid padded token, so checking the
  // text's length is not enough. With '9' in place of '8' the last group is 111101, and a lenient
  // decoder would drop the extra bit and give the same 32 bytes, so one token would have two
  // texts.
  const Case cases[] = {
      {"empty", ""},
      {"31 bytes", base64url_encode(std::string(31, 'a'))},
      {"33 bytes", base64url_encode(std::string(33, 'a'))},
      {"standard alphabet", std::string(42, '/') + "8="},
      {"partial padding", valid.substr(0, 43) + "=="},
      {"surrounding space", " " + valid},
      {"path left on", "downloads/" + valid},
      {"unused bits set", std::string(42, '_') + "9="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_from_link_text(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace corvane
