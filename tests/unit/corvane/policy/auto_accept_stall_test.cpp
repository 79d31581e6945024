// The settings file on a share that stops answering: "Always allow" and the
// rule listings give up at the stall limit naming the file, report nothing
// as saved, and leave no lock held past it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/connectors/stalling_mount.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "test_support.hpp"

namespace corvane::policy {
namespace {

namespace chr = std::chrono;
namespace fs = std::filesystem;

PolicyRule folder_rule() {
  PolicyRule rule{"", "approved_folder", nlohmann::json::array({"F1"}), {"drive.write_file"}, {}};
  rule.id = rule_id_for_rule(rule);
  return rule;
}

// The sentence a call on the settings file at `path` fails with, at a
// stall limit of one second.
std::string stalled_text(const fs::path& path) {
  return connectors::mount_testing::data_file_stalled_sentence("settings file", path);
}

TEST(AutoAcceptStall, RuleWritesAndReadsGiveUpOnASettingsFileThatDoesNotAnswer) {
  testing::TempDir dir;
  auto share = std::make_unique<connectors::mount_testing::StallingMount>(dir.path() / "backing", dir.path() / "share");
  if (!share->mounted()) GTEST_SKIP() << share->why();
  const connectors::mount_testing::ShortStallLimit limit(chr::seconds(1));
  const fs::path path = dir.path() / "share/settings.yaml";
  testing::write_file(dir.path() / "backing/settings.yaml", "theme: dark\n");
  const auto state = std::make_shared<AutoAcceptState>();
  state->init_config_path(path);
  ASSERT_TRUE(state->get_policy_v2_rules().empty());
  const std::size_t stalled_before = stalled_file_calls();
  ASSERT_TRUE(share->stall());

  // The first gives up at the limit; the later ones, while it is still
  // held, at once: the same sentence, and no lock left held.
  connectors::mount_testing::expect_each_fails_with(
      stalled_text(path),
      {
          {"always allow", [&] { state->add_policy_v2_rules({folder_rule()}); }},
          {"the rule listing", [&] { state->get_policy_v2_rules(); }},
          {"a rule removal", [&] { state->remove_policy_v2_rule("r1"); }},
      });
  EXPECT_EQ(stalled_file_calls(), stalled_before + 1) << "a call behind the held one waited on the file too";
  EXPECT_TRUE(state->get_policy_v2_store_rules()->empty()) << "a rule given up on took effect";
  {
    std::unique_lock lock(state->write_lock(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << "the write lock stayed held by the stalled call";
  }

  // Once the held call ends (the share goes away), calls start again.
  share.reset();
  ASSERT_TRUE(corvane::testing::stalled_calls_back_to(stalled_before)) << "the given-up call never ended";
  state->init_config_path(dir.path() / "settings.yaml");
  EXPECT_TRUE(state->add_policy_v2_rules({folder_rule()}));
  EXPECT_EQ(*state->get_policy_v2_store_rules(), RuleList{folder_rule()});
}

// The files beside `target` that an atomic write of it left behind.
std::vector<fs::path> temporaries_beside(const fs::path& target) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("." + target.filename().string() + ".") && name.ends_with(".tmp")) found.push_back(entry.path());
  }
  return found;
}

TEST(AutoAcceptStall, ARuleWriteGivenUpOnNeverReplacesTheFileOnceTheDiskAnswers) {
  testing::TempDir dir;
  connectors::mount_testing::StallingMount share(dir.path() / "backing", dir.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  const connectors::mount_testing::ShortStallLimit limit(chr::seconds(1));
  const fs::path backing = dir.path() / "backing/settings.yaml";
  testing::write_file(backing, "theme: dark\n");
  const auto state = std::make_shared<AutoAcceptState>();
  state->init_config_path(dir.path() / "share/settings.yaml");

  // The disk takes reads but holds every change: the rewrite reads the
  // file, then its write is held past the limit and given up on.
  ASSERT_TRUE(share.stall_writes());
  EXPECT_EQ(connectors::mount_testing::data_file_stalled_text([&] { state->add_policy_v2_rules({folder_rule()}); }),
            stalled_text(dir.path() / "share/settings.yaml"));
  // The disk answers: the held write goes on, but its caller was told it
  // failed, so it must not replace the file.
  ASSERT_TRUE(share.answer());
  const auto deadline = chr::steady_clock::now() + chr::seconds(30);
  while (stalled_file_calls() > 0 && chr::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(stalled_file_calls(), 0U) << "the given-up write never ended";
  EXPECT_EQ(testing::read_file(backing), "theme: dark\n");
  EXPECT_TRUE(temporaries_beside(backing).empty());
  EXPECT_TRUE(state->get_policy_v2_store_rules()->empty());

  // A write made while the disk answers lands as ever.
  EXPECT_TRUE(state->add_policy_v2_rules({folder_rule()}));
  EXPECT_EQ(state->get_policy_v2_rules(), RuleList{folder_rule()});
}

}  // namespace
}  // namespace corvane::policy
