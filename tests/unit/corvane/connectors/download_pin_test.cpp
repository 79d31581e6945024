// What a download pins before its card: everything read is counted and
// digested, only what fits the keep limit is kept on disk, and the kept
// bytes read back exactly, in pieces of any size.
#include "corvane/connectors/download_pin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane/connectors/stalling_mount.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/layout_fixture.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

TEST(DownloadPin, KeepsWhatFitsOnDiskAndDigestsEverythingRead) {
  testing::TempDir folder;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::uint64_t keep_limit;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"nothing read", {}, 10, true},
      {"exactly the limit", {"abcde", "fghij"}, 10, true},
      {"past the limit", {"abcde", "fghij", "k"}, 10, false},
      {"a megabyte and more in small pieces", std::vector<std::string>(300, std::string(4000, 'p')), 2'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadPin pin(c.keep_limit, folder.path());
    std::string all;
    for (const auto& piece : c.pieces) {
      pin.add(piece);
      all += piece;
    }
    EXPECT_EQ(pin.size(), all.size());
    EXPECT_EQ(pin.whole(), c.whole);
    EXPECT_EQ(pin.sha256(), sha256_hex(all));
    const std::string kept = all.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), c.keep_limit)));
    EXPECT_EQ(pin.read_kept(), kept);
    std::string pieces;
    pin.for_each_kept([&pieces](std::string_view piece) { pieces += piece; }, 3);
    EXPECT_EQ(pieces, kept);
  }
  // The files have no name: nothing is left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// The download folder on a share that stops answering: the pin's calls give
// up at the stall limit naming the folder, and the call ends instead of
// waiting on the share for good.
TEST(DownloadPin, GivesUpOnAFolderThatDoesNotAnswer) {
  testing::TempDir dir;
  mount_testing::StallingMount share(dir.path() / "backing", dir.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  const mount_testing::ShortStallLimit limit(std::chrono::seconds(1));
  const std::filesystem::path folder = dir.path() / "share";
  DownloadPin writer(100, folder);
  DownloadPin reader(100, folder);
  reader.add("kept before");
  ASSERT_TRUE(share.stall());

  mount_testing::expect_each_fails_with(mount_testing::data_file_stalled_sentence("download staging folder", folder),
                                        {
                                            {"a new staging file", [&] { DownloadPin pin(100, folder); }},
                                            {"a piece kept", [&] { writer.add("more"); }},
                                            {"the kept bytes read back", [&] { reader.read_kept(); }},
                                        });
}

class DownloadPinInDataDirectory : public testing::InstalledLayout {};

// Without a folder of its own the pin uses the principal's, in the data
// directory: one that stopped answering fails the pin naming that folder.
TEST_F(DownloadPinInDataDirectory, GivesUpOnADataDirectoryThatDoesNotAnswer) {
  mount_testing::StallingMount share(home_.path() / "backing", home_.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  const testing::ScopedEnv home("HOME", (home_.path() / "share").string());
  reset_cache();
  const mount_testing::ShortStallLimit limit(std::chrono::seconds(1));
  ASSERT_TRUE(share.stall());

  EXPECT_EQ(mount_testing::data_file_stalled_text([] { DownloadPin pin(100); }),
            mount_testing::data_file_stalled_sentence("download staging folder",
                                                      home_.path() / "share/.corvane/downloads"));
}

}  // namespace
}  // namespace corvane::connectors
