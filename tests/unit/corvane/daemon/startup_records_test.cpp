/*
 * Checks what the daemon settles at startup: its deployment id, the audit spreadsheets it still
 * owes and the fingerprint of the organization config bundle. The id tests each work in a fresh
 * temporary root and judge the returned id together with what is left on disk. The bundle tests
 * run on an installed layout with a process-wide audit logger, which the fixture opens before each
 * test and resets after it, and they compare the log line and the audit entry with a digest
 * computed here from the stored bytes.
 */
#include "corvane/daemon/startup_records.hpp"

#include <gtest/gtest.h>

#include "corvane/audit/audit_log.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/files/stall_testing.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/layout_fixture.hpp"
#include "test_support.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Position 12 holds the version digit and position 16 the variant, as in
// 0123456789ab4def8123456789abcdef. The length is checked first, so both positions exist when they
// are read.
bool is_uuid4_hex(const std::string& id) {
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  return id[12] == '4' && std::string("89ab").find(id[16]) != std::string::npos;
}

// Not damaged, only not answering: the id it may hold is neither kept
// aside nor written over.
TEST(DeploymentId, AFileThatDoesNotAnswerIsLeftAsItIsForANewIdOfThisRun) {
  TempDir root;
  const testing::HeldFifo fifo(root / "deployment_id");
  std::string id;
  // The call runs under a time limit because reading a FIFO can block for good; without the limit
  // a regression would hang the whole test run.
  EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(60), [&] { id = get_or_create_deployment_id(root.path()); }));
  EXPECT_TRUE(is_uuid4_hex(id)) << id;
  EXPECT_TRUE(fifo.still_a_fifo());
  std::vector<std::string> names;
  // A full listing also catches a set-aside copy or a temporary file under a name the test does
  // not know.
  for (const auto& item : fs::directory_iterator(root.path())) names.push_back(item.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"deployment_id"});
}

TEST(DeploymentId, IsCreatedOnceAndReused) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: no file
    std::optional<std::string> expected;  // none: a new id
  };
  // The stored ids here have a 'c' at position 12 or carry hyphens, so they fail is_uuid4_hex and
  // must still be accepted: that strict form is expected of new ids only.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt},
      {"a stored id", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"blanks around a stored id", "  0123456789abcdef0123456789abcdef \n", "0123456789abcdef0123456789abcdef"},
      {"a UUID with hyphens", "01234567-89ab-4def-8123-456789abcdef", "01234567-89ab-4def-8123-456789abcdef"},
      {"an empty file", "", std::nullopt},
      {"only white space", " \n\t ", std::nullopt},
      // Garbage would be stamped on every audit entry: kept aside and replaced.
      {"garbage", "not an id at all\n", std::nullopt},
      {"an id cut short", "0123456789abcdef0123", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path file = root / "deployment_id";
    if (c.stored) write_file(file, *c.stored);

    const std::string id = get_or_create_deployment_id(root.path());

    if (c.expected) {
      EXPECT_EQ(id, *c.expected);
      // Compared with the stored text, not the expected id: the case with blanks must keep its
      // blanks on disk although the returned id is trimmed.
      EXPECT_EQ(read_file(file), *c.stored) << "a good id is not rewritten";
    } else {
      EXPECT_TRUE(is_uuid4_hex(id)) << id;
      EXPECT_EQ(read_file(file), id);
      EXPECT_EQ(mode_of(file), 0600u);
      // The second call must find the id just written. The listing below comes after it, so it
      // also shows that this call kept nothing more aside.
      EXPECT_EQ(get_or_create_deployment_id(root.path()), id);
      std::vector<std::string> kept_aside;
      for (const auto& item : fs::directory_iterator(root.path())) {
        if (item.path().filename().string().starts_with("deployment_id.unreadable-")) {
          kept_aside.push_back(read_file(item.path()));
        }
      }
      // A missing, empty or white-space file holds nothing worth keeping, so no copy may appear.
      // The garbage and the short id must each leave exactly one copy with their original bytes.
      const bool blank = !c.stored || c.stored->find_first_not_of(" \n\t") == std::string::npos;
      EXPECT_EQ(kept_aside, blank ? std::vector<std::string>{} : std::vector<std::string>{*c.stored});
    }
  }
}

TEST(DeploymentId, AnUnwritableRootStillGivesAnIdAndSaysSo) {
  TempDir root;
  write_file(root / "deployment_id", " ");
  testing::LogCapture logs;
  // A directory where the file's temporary sibling would go cannot take it.
  const fs::path not_a_dir = root / "plain-file";
  // No path can exist below a regular file, so this fails even for a user whom permission bits do
  // not stop.
  write_file(not_a_dir, "x");

  const std::string id = get_or_create_deployment_id(not_a_dir);

  EXPECT_TRUE(is_uuid4_hex(id));
  EXPECT_TRUE(logs.contains("Could not persist deployment id at " + (not_a_dir / "deployment_id").string()));
  EXPECT_TRUE(logs.contains("-- a new one will be generated next startup"));
}

// The start hands the spreadsheets to their own thread; what it owes is
// still done: every week with a log and no spreadsheet gets one.
TEST(PendingAuditExport, ExportsEveryPendingWeekOnItsOwnThread) {
  TempDir dir;
  auto logger = std::make_shared<AuditLogger>(dir.path());
  // Both entries carry the same timestamp, so it is the week field that gives each its own weekly
  // log.
  for (const char* week : {"2026-W06", "2026-W07"}) {
    AuditEntry entry;
    entry.timestamp = "2026-02-11T12:00:00.000000+00:00";
    entry.week = week;
    entry.request_id = "0123456789ab";
    entry.decision = "approved";
    logger->record(entry);
  }
  std::jthread export_thread = start_pending_audit_export(logger);
  // The spreadsheets are complete only once the thread has ended, so the join has to come before
  // the files are looked for.
  export_thread.join();
  EXPECT_TRUE(fs::exists(dir / "2026-W06.xlsx"));
  EXPECT_TRUE(fs::exists(dir / "2026-W07.xlsx"));
}

class BundleFingerprint : public testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    audit_ = init_audit_logger(audit_dir_.path());
  }
  void TearDown() override {
    // The loggers are reset while audit_dir_ still exists: fixture members are destroyed only
    // after TearDown.
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }
  TempDir audit_dir_;
  std::shared_ptr<AuditLogger> audit_;
  testing::LogCapture logs_;
};

TEST_F(BundleFingerprint, NoBundleIsOnlyLogged) {
  log_org_config_bundle_hash(nlohmann::json::object());
  EXPECT_TRUE(logs_.contains("No organization config bundle installed (org_config.json absent)"));
  EXPECT_TRUE(audit_->recent_entries().empty());
}

TEST_F(BundleFingerprint, TheInstalledBundlesDigestIsLoggedAndAudited) {
  struct Case {
    std::string name;
    nlohmann::json bundle;
    std::string is_signed;
  };
  const std::vector<Case> cases = {
      {"signed", {{"mode", "local"}, {"signature", "c2lnbmF0dXJl"}}, "True"},
      {"empty signature", {{"mode", "local"}, {"signature", ""}}, "False"},
      {"unsigned", {{"mode", "local"}}, "False"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest is over the file's bytes exactly as stored.
    const std::string raw = c.bundle.dump(2) + "\n";
    // The indentation and the final newline make these bytes differ from a compact dump, so a
    // digest taken over the parsed object would not match.
    write_file(org_dir() / "org_config.json", raw);

    log_org_config_bundle_hash(c.bundle);

    const std::string digest = sha256_hex(raw);
    EXPECT_TRUE(logs_.contains(fmt::format("Organization config bundle at startup: sha256={} size={} bytes signed={}",
                                           digest, raw.size(), c.is_signed)));
    // The cases share one logger and their entries pile up in it, so only the newest belongs to
    // this case.
    const auto entries = audit_->recent_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].decision, "org_config_startup");
    EXPECT_EQ(entries[0].summary, fmt::format("Daemon startup: organization config bundle sha256={} ({} bytes, signed={})",
                                              digest, raw.size(), c.is_signed));
    EXPECT_EQ(entries[0].request_id.size(), 12u);
    EXPECT_EQ(entries[0].connector, "");
    EXPECT_EQ(entries[0].tool, "");
  }
}

}  // namespace
}  // namespace corvane::daemon
