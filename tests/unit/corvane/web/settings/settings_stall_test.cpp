// The organization bundle upload and the audit export on a data directory
// that stops answering: each gives up at the stall limit naming what it
// waited on, and claims nothing installed or exported.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "corvane/connectors/stalling_mount.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/platform.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

namespace chr = std::chrono;
namespace fs = std::filesystem;
namespace mount_testing = connectors::mount_testing;

// What `call` answers within a deadline generous for a loaded machine.
std::string answer_within_deadline(const std::function<std::string()>& call) {
  auto answered = std::async(std::launch::async, call);
  // Past it the future's end waits for the watchdog to fail the held call.
  if (answered.wait_for(chr::seconds(20)) != std::future_status::ready) return "no answer within 20 seconds";
  return answered.get();
}

using SettingsStall = testing::DeveloperInstallLayout;

TEST_F(SettingsStall, BundleUploadAndAuditExportGiveUpOnADataDirectoryThatDoesNotAnswer) {
  mount_testing::StallingMount share(home_.path() / "backing", home_.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  const testing::ScopedEnv home("HOME", (home_.path() / "share").string());
  reset_cache();

  const fs::path org = org_dir();
  const fs::path audit = home_.path() / "share/audit";
  const std::string week = "2026-W51";
  testing::write_file(home_.path() / "backing/audit" / (week + ".jsonl"), "");
  const auto upload = SettingsController::read_org_bundle(R"({"mode": "personal"})");
  ASSERT_TRUE(upload.refusal.empty()) << upload.refusal;
  const mount_testing::ShortStallLimit limit(chr::seconds(1));
  ASSERT_TRUE(share.stall());

  const std::string org_stalled = mount_testing::data_file_stalled_sentence("organization config folder", org);
  const struct {
    const char* name;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"the pin check",
       [&]() -> std::string {
         try {
           SettingsController::would_pin_org_signing_key(upload);
         } catch (const DataFileStalledError& e) {
           return e.what();
         }
         return "no error";
       },
       org_stalled},
      {"the install", [&] { return SettingsController::install_org_bundle(upload); }, org_stalled},
      {"the export",
       [&] {
         const auto outcome = SettingsController::export_audit_log({Principal{}, audit, week});
         // With the status its route answers.
         return outcome.path ? "a workbook at " + outcome.path->string()
                             : std::to_string(outcome.status) + " " + outcome.failure;
       },
       "503 " + mount_testing::data_file_stalled_sentence("audit log", audit / (week + ".jsonl"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_within_deadline(c.call), c.expected);
  }
}

}  // namespace
}  // namespace corvane::web
