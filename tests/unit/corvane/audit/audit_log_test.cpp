/*
 * Exercises a hash-chained audit log, stored as a JSON line file per week beside a key file and a
 * chain state file, from the first entry through restarts, damage and failed writes. Tests record
 * entries, change the files behind the logger's back, then compare what a new or running logger
 * returns, logs and verifies. Restarts are played by building another logger over the same
 * directory, so the earlier one has to be gone first wherever its stop must write the state. The
 * last group goes through the process-wide registry, which hands out a logger per principal.
 */
#include "corvane/audit/audit_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "corvane/connectors/stalling_mount.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/audit/audit_entries.hpp"
#include "corvane/audit/audit_summary.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/files/stall_testing.hpp"
#include "full_disk.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

namespace chr = std::chrono;
using testing::LogCapture;
using testing::TempDir;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Wednesday 2026-02-11 12:00 UTC: week 2026-W07, the week before is 2026-W06.
chr::system_clock::time_point test_now() {
  // A fixed instant in the middle of the week, far from a week boundary. The loggers take their
  // idea of the current week from the clock built on it, so results do not depend on the day the
  // tests run.
  return chr::system_clock::time_point{chr::sys_days{chr::year{2026} / 2 / 11}} + chr::hours(12);
}
// These names must stay in step with test_now(): calls that leave the week out, such as
// recent_matches with three arguments, look in the week the clock gives and are expected to find
// THIS_WEEK entries there.
constexpr const char* THIS_WEEK = "2026-W07";
constexpr const char* LAST_WEEK = "2026-W06";

// The week argument picks the file the entry is appended to; it does not have to match the clock,
// which lets a test fill last week's file today. The decision matters to the counting tests, since
// recent_matches and rule_usage tell entries apart by it.
AuditEntry make_entry(std::string summary, std::string week = THIS_WEEK,
                      std::string decision = "approved") {
  AuditEntry e = testing::message_read_entry(std::move(week));
  e.request_id = random_hex(6);
  e.summary = std::move(summary);
  e.sender = "ann@example.com";
  e.decision = std::move(decision);
  e.latency_seconds = 0.5;
  return e;
}

// getline drops the line feed, so a last line with and without one come out the same, and a test
// comparing with audit_entry_line has to add "\n" back. Blank lines inside the text are kept as
// empty strings, which keeps index + 1 equal to the line number in the file.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ends each line with a line feed, the last one included. A file whose last line lacked it
// therefore does not come back byte for byte from split_lines and join_lines.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Gives each test its own directory and a clock that moves when the test advances it. The
// directory is not created here: the logger makes it, or a test does so first to plant a file in
// it.
class AuditLogTest : public ::testing::Test {
 protected:
  // Builds a logger on the shared directory and clock without a forwarder. Calling it again after
  // the first logger is gone plays a restart; calling it while the first still lives gives two
  // loggers over one directory.
  std::unique_ptr<AuditLogger> open_logger(std::string deployment_id = "dep-1",
                                           std::string config_hash = "cfg-1") {
    return std::make_unique<AuditLogger>(dir_, deployment_id, config_hash, nullptr, clock_);
  }
  std::filesystem::path week_path(const std::string& week = THIS_WEEK) const {
    return dir_ / (week + ".jsonl");
  }

  TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are built in the order of
  // declaration. Two levels below the temporary directory, so that the modes of parents the logger
  // creates can be checked as well.
  std::filesystem::path dir_ = tmp_.path() / "logs" / "audit";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(0, test_now());
};

TEST_F(AuditLogTest, ChainStartsAtGenesisAndContinuesAcrossRestart) {
  // With this umask, directories and files made with the usual wide modes would come out as 0755
  // and 0644. The 0700 and 0600 expected below can then come only from modes the logger asks for
  // itself, not from a strict umask on the machine.
  testing::ScopedUmask umask(022);
  auto logger = open_logger();
  const AuditEntry first = logger->record(make_entry("one"));
  const AuditEntry second = logger->record(make_entry("two"));
  EXPECT_EQ(first.prev_hash, GENESIS_HASH);
  EXPECT_EQ(second.prev_hash, first.entry_hash);
  // The key is the raw content of the key file, not a hex text. The canonical text covers
  // prev_hash but not entry_hash, which is how altering an entry's link also breaks its own hash.
  EXPECT_EQ(first.entry_hash, hmac_sha256_hex(read_file(dir_ / ".audit_chain.key"),
                                              audit_canonical_text(first)));

  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_.parent_path()), 0700u) << "every level made is the owner's alone";
  EXPECT_EQ(mode_of(week_path()), 0600u);
  EXPECT_EQ(mode_of(dir_ / ".audit_chain.key"), 0600u);
  EXPECT_EQ(read_file(dir_ / ".audit_chain.key").size(), 32u);
  const std::string key = read_file(dir_ / ".audit_chain.key");

  logger.reset();  // a stop writes the chain state
  EXPECT_EQ(mode_of(dir_ / ".audit_chain_state.json"), 0600u);
  EXPECT_EQ(read_file(dir_ / ".audit_chain_state.json"),
            "{\"last_hash\": \"" + second.entry_hash + "\"}");
  auto restarted = open_logger();
  const AuditEntry third = restarted->record(make_entry("three"));
  EXPECT_EQ(third.prev_hash, second.entry_hash);
  EXPECT_EQ(read_file(dir_ / ".audit_chain.key"), key);

  // Read back from disk rather than from the returned entries: the restarted logger must have
  // appended to the same week file, giving three lines, and what record returned must be byte for
  // byte what was written.
  const auto lines = split_lines(read_file(week_path()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2] + "\n", audit_entry_line(third));

  const auto result = restarted->verify_chain(THIS_WEEK);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.week, THIS_WEEK);
  EXPECT_EQ(result.entries_checked, 3);
  EXPECT_FALSE(result.first_break_line.has_value());
  EXPECT_EQ(result.detail, "chain intact");
}

// A file of the log that does not answer (a FIFO in its place) is left as
// it is and unread, with a warning naming it; the logger is built from the
// rest.
TEST_F(AuditLogTest, AFileThatDoesNotAnswerIsLeftOutOfTheBuild) {
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"chain key", dir_ / ".audit_chain.key", "Could not read audit chain-integrity key at "},
      {"an older week file", week_path(LAST_WEEK), "Could not read the audit log "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    // Recorded for this week, because the files blocked below are the key and last week's log: the
    // entry stays readable in both cases. The auto_accepted decision together with a rule id makes
    // it count in rule_usage too, so one entry proves both answers were filled from the readable
    // file.
    AuditEntry released = make_entry("released", THIS_WEEK, "auto_accepted");
    released.rule_id = "rule-1";
    // A weak pointer watches the shared summary without keeping it alive. A shared_ptr here would
    // hold it through the wait below, which would then run to its deadline.
    std::weak_ptr<AuditSummary> summary;
    {
      auto first = open_logger();
      first->record(released);
      summary = audit_summary_for(dir_);
    }
    // The first logger's file thread lets its summary go a moment later; a
    // logger built before then takes that summary over and reads no file.
    const auto deadline = chr::steady_clock::now() + chr::seconds(60);
    while (!summary.expired() && chr::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(summary.expired());
    // The key exists by now and must make way for the FIFO. Last week's file was not written in
    // this case, and remove merely returns false for a path that does not exist.
    std::filesystem::remove(c.file);
    const testing::HeldFifo fifo(c.file);
    LogCapture logs;

    std::unique_ptr<AuditLogger> logger;
    // Building the logger is the step that could block on the FIFO, so it runs under a time limit
    // of its own and a hang shows as a failed assertion instead of a test run that stands still.
    ASSERT_TRUE(testing::finishes_within(chr::seconds(60), [&] { logger = open_logger(); }));
    EXPECT_TRUE(logs.contains(c.warning + c.file.string())) << c.warning;
    EXPECT_TRUE(fifo.still_a_fifo());
    ASSERT_EQ(logger->recent_entries().size(), 1u);
    EXPECT_EQ(logger->rule_usage()["rule-1"].count, 1);
    logger->record(make_entry("next"));
    // The entry from before the restart and the new one. Recording has to work even in the case
    // where the key could not be read.
    EXPECT_EQ(split_lines(read_file(week_path())).size(), 2u);
    logger->close();
  }
}

TEST_F(AuditLogTest, StampsOnlyWhatIsMissing) {
  auto logger = open_logger("dep-1", "cfg-1");
  AuditEntry given = make_entry("given");
  given.event_id = "e1";
  given.deployment_id = "dep-given";
  given.security_config_hash = "cfg-given";
  given.schema_version = 1;
  // Identity fields a caller fills in are kept, but the two that belong to the log are
  // overwritten: the schema version 1 set above becomes the current one, and this link becomes the
  // genesis value since the entry is the first in the chain. A caller cannot choose where its
  // entry is chained.
  given.prev_hash = "forged";
  const AuditEntry kept = logger->record(given);
  EXPECT_EQ(kept.event_id, "e1");
  EXPECT_EQ(kept.deployment_id, "dep-given");
  EXPECT_EQ(kept.security_config_hash, "cfg-given");
  EXPECT_EQ(kept.schema_version, CURRENT_SCHEMA_VERSION);
  EXPECT_EQ(kept.prev_hash, GENESIS_HASH);

  const AuditEntry stamped = logger->record(make_entry("stamped"));
  EXPECT_EQ(stamped.event_id.size(), 32u);
  EXPECT_EQ(stamped.event_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stamped.deployment_id, "dep-1");
  EXPECT_EQ(stamped.security_config_hash, "cfg-1");

  // The new hash applies to entries recorded from here on and only where the entry brings none of
  // its own; the running logger needs no rebuild.
  logger->set_security_config_hash("cfg-2");
  EXPECT_EQ(logger->record(make_entry("later")).security_config_hash, "cfg-2");
  EXPECT_NE(logger->record(make_entry("x")).event_id, stamped.event_id);
}

// Four chained entries, then the stored file is changed the way an attacker
// or a crash would; verify_chain must name the first broken line.
TEST_F(AuditLogTest, VerifyReportsTheFirstBrokenLine) {
  // The exact texts tell which check stopped the verification. Where an entry would fail both,
  // this one is expected, so the link is compared before the HMAC is.
  const std::string PREV =
      "prev_hash does not match the previous entry's hash -- an entry may have been inserted, "
      "removed, or reordered";
  const std::string HMAC =
      "entry_hash does not match the recomputed HMAC -- this entry's content may have been "
      "altered after it was recorded";
  using Lines = std::vector<std::string>;
  // Builds a change to the line at a zero-based index. The returned closure copies index and
  // change, since both are parameters that end with this call. The ordered JSON type keeps the
  // stored order of the keys, so the change made is the one difference in content.
  const auto edit = [](std::size_t index, std::function<void(nlohmann::ordered_json&)> change) {
    return [=](Lines& lines) {
      auto object = nlohmann::ordered_json::parse(lines[index]);
      change(object);
      lines[index] = object.dump();
    };
  };
  struct Case {
    const char* name;
    std::function<void(Lines&)> tamper;
    std::int64_t checked;
    std::int64_t line;
    std::string detail;
  };
  const Case cases[] = {
      {"summary changed", edit(1, [](auto& o) { o["summary"] = "other"; }), 1, 2, HMAC},
      {"schema_version changed", edit(2, [](auto& o) { o["schema_version"] = 3; }), 2, 3, HMAC},
      {"latency changed", edit(3, [](auto& o) { o["latency_seconds"] = 0.25; }), 3, 4, HMAC},
      {"first line's prev_hash changed",
       edit(0, [](auto& o) { o["prev_hash"] = std::string(64, 'f'); }), 0, 1, HMAC},
      {"later prev_hash changed",
       edit(2, [](auto& o) { o["prev_hash"] = std::string(64, 'f'); }), 2, 3, PREV},
      {"key added", edit(1, [](auto& o) { o["note"] = "x"; }), 1, 2, HMAC},
      {"key removed", edit(1, [](auto& o) { o.erase("delivery"); }), 1, 2, HMAC},
      {"line deleted", [](Lines& l) { l.erase(l.begin() + 1); }, 1, 2, PREV},
      {"lines swapped", [](Lines& l) { std::swap(l[1], l[2]); }, 1, 2, PREV},
      {"line without entry_hash inserted",
       [](Lines& l) {
         auto object = nlohmann::ordered_json::parse(l[1]);
         object.erase("entry_hash");
         l.insert(l.begin() + 2, object.dump());
       },
       2, 3, "entry_hash missing"},
      {"entry_hash emptied", edit(3, [](auto& o) { o["entry_hash"] = ""; }), 3, 4,
       "entry_hash missing"},
      {"torn line", [](Lines& l) { l[2].resize(l[2].size() / 2); }, 2, 3, "malformed JSON line"},
      {"blank lines count in the numbering",
       [&](Lines& l) {
         edit(2, [](auto& o) { o["sender"] = "mallory@example.com"; })(l);
         l.insert(l.begin() + 1, "");
       },
       2, 4, HMAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // A directory per case, so each chain begins at the genesis value and no damage carries over.
    // The same logger verifies before and after the change, which shows that verification reads
    // the file again.
    AuditLogger logger(tmp.path(), "dep", "cfg", nullptr, clock_);
    for (int i = 0; i < 4; ++i) logger.record(make_entry("entry " + std::to_string(i)));
    const auto path = tmp.path() / (std::string(THIS_WEEK) + ".jsonl");
    auto lines = split_lines(read_file(path));
    // Without this check, a chain already broken before the change could pass for one the change
    // broke.
    ASSERT_EQ(logger.verify_chain(THIS_WEEK).detail, "chain intact");
    c.tamper(lines);
    write_file(path, join_lines(lines));

    const auto result = logger.verify_chain(THIS_WEEK);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.entries_checked, c.checked);
    EXPECT_EQ(result.first_break_line, c.line);
    EXPECT_EQ(result.detail, c.detail);
  }
}

// A week without a file counts as ok, so a caller that needs proof of entries has to look at
// entries_checked or the detail as well. A week name that would lead out of the directory is
// refused with an exception and is not treated as a missing file.
TEST_F(AuditLogTest, VerifyMissingWeekIsOkWithNothingChecked) {
  const auto result = open_logger()->verify_chain("2020-W01");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.entries_checked, 0);
  EXPECT_EQ(result.detail, "no such log file");
  EXPECT_THROW(open_logger()->verify_chain("../../etc/passwd"), InvalidValueError);
}

// What a restart finds after a stop, a crash or a hand edit, and where the
// chain goes on. Five entries are recorded first (two last week, three this
// week) and the logger stopped, which writes the chain state.
TEST_F(AuditLogTest, RestartGoesOnFromTheNewestWeekFile) {
  namespace fs = std::filesystem;
  using Recorded = std::vector<AuditEntry>;
  // The full text of a state file naming the given hash. It serves both to plant a state and to
  // compare one, so spacing matters: the comparison is on bytes.
  const auto state_naming = [](const std::string& hash) { return "{\"last_hash\": \"" + hash + "\"}"; };
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const Recorded& recorded)> fault;
    // Fragments of the warnings the restart logs, one each ({file},
    // {last_week} and {state} stand for the paths).
    std::vector<std::string> warnings;
    // The recorded entry the next one chains to; -1 for the genesis value.
    int chained_to;
    // Where verification of this week then breaks, if anywhere; removing
    // that line must leave an intact chain.
    std::optional<std::int64_t> break_line;
  };
  const auto this_week = [](const fs::path& dir) { return dir / (std::string(THIS_WEEK) + ".jsonl"); };
  const Case cases[] = {
      {"state written at the stop", [](const fs::path&, const Recorded&) {}, {}, 4, std::nullopt},
      {"state behind the week file, as a crash between append and state replace leaves it",
       [&](const fs::path& dir, const Recorded& r) {
         write_file(dir / ".audit_chain_state.json", state_naming(r[3].entry_hash));
       },
       {"The audit chain state at {state} does not match the last entry of {file} (line 3) -- the chain goes on "
        "from that entry"},
       4, std::nullopt},
      {"state file missing",
       [](const fs::path& dir, const Recorded&) { fs::remove(dir / ".audit_chain_state.json"); },
       {"does not match the last entry of {file} (line 3)"}, 4, std::nullopt},
      {"state file unreadable",
       [](const fs::path& dir, const Recorded&) { write_file(dir / ".audit_chain_state.json", "{not json"); },
       {"Could not read audit chain state at {state} -- the chain goes on from the last entry of {file} (line 3): "},
       4, std::nullopt},
      {"last line cut short",
       [&](const fs::path& dir, const Recorded&) {
         fs::resize_file(this_week(dir), fs::file_size(this_week(dir)) - 5);
       },
       {"The last line of the audit log {file} (line 3) is cut short, as a crash while it was written leaves it; "
        "the chain goes on from the last complete entry"},
       3, 3},
      {"last line unreadable",
       [&](const fs::path& dir, const Recorded&) {
         std::ofstream(this_week(dir), std::ios::app) << "{\"timestamp\": \n";
       },
       {"The last line of the audit log {file} (line 4) is not a readable entry"}, 4, 4},
      {"last line whole but without its line feed",
       [&](const fs::path& dir, const Recorded&) {
         // Removes the line feed and nothing else. The entry still parses, so it remains the end
         // of the chain; the next entry must nevertheless start on a line of its own, or the
         // verification below would not find the chain intact.
         fs::resize_file(this_week(dir), fs::file_size(this_week(dir)) - 1);
       },
       {"The last line of the audit log {file} (line 3) has no line feed; the entry is whole, and the chain goes "
        "on from it"},
       4, std::nullopt},
      {"blank lines after the last entry",
       [&](const fs::path& dir, const Recorded&) { std::ofstream(this_week(dir), std::ios::app) << "\n  \n"; }, {},
       4, std::nullopt},
      {"this week holds only a line cut short: last week's last entry",
       [&](const fs::path& dir, const Recorded& r) {
         write_file(this_week(dir), R"({"timestamp": "2026-02-11T12:00)");
         write_file(dir / ".audit_chain_state.json", state_naming(r[0].entry_hash));
       },
       {"The last line of the audit log {file} (line 1) is cut short",
        "The audit chain state at {state} does not match the last entry of {last_week} (line 2)"},
       1, 1},
      {"no week file holds an entry: the state decides",
       [&](const fs::path& dir, const Recorded&) {
         // The state still names recorded entry 4, although no file holds that entry now. The next
         // one is chained to it all the same, and this week verifies, since the first line of a
         // file has no predecessor there to be compared with.
         fs::remove(this_week(dir));
         fs::remove(dir / (std::string(LAST_WEEK) + ".jsonl"));
       },
       {}, 4, std::nullopt},
      {"no week file and no state: a new segment",
       [&](const fs::path& dir, const Recorded&) {
         // With neither entries nor a state this looks like a first start, so no warning is
         // expected even though the key file is still there.
         fs::remove(this_week(dir));
         fs::remove(dir / (std::string(LAST_WEEK) + ".jsonl"));
         fs::remove(dir / ".audit_chain_state.json");
       },
       {}, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "audit";
    Recorded recorded;
    {
      // The inner block matters: leaving it destroys the logger, which writes the state the
      // assertion below checks. A case must find a completed stop before it adds its fault.
      AuditLogger logger(dir, "dep", "cfg", nullptr, clock_);
      for (int i = 0; i < 5; ++i) {
        recorded.push_back(logger.record(make_entry("entry " + std::to_string(i), i < 2 ? LAST_WEEK : THIS_WEEK)));
      }
    }
    ASSERT_EQ(read_file(dir / ".audit_chain_state.json"), state_naming(recorded[4].entry_hash));
    c.fault(dir, recorded);

    LogCapture logs;
    AuditLogger restarted(dir, "dep", "cfg", nullptr, clock_);
    // Where it goes on is written at once, so the next start finds it so.
    if (c.chained_to >= 0) {
      EXPECT_EQ(read_file(dir / ".audit_chain_state.json"), state_naming(recorded[c.chained_to].entry_hash));
    }
    // Recorded before the files are verified, so the outcome covers both the place the chain was
    // taken up and the way the new line was added after a damaged one.
    const AuditEntry next = restarted.record(make_entry("after the restart"));
    EXPECT_EQ(next.prev_hash, c.chained_to < 0 ? std::string(GENESIS_HASH) : recorded[c.chained_to].entry_hash);

    std::vector<std::string> warnings;
    // Keeps the warnings of the audit log alone. Comparing the exact number means that a restart
    // which warns without cause fails as surely as one that stays silent.
    for (const auto& line : logs.lines()) {
      if (line.find("WARNING") != std::string::npos && line.find("[corvane.audit_log]") != std::string::npos) {
        warnings.push_back(line);
      }
    }
    // Has to stop the test on a mismatch, because the loop below uses one index for both vectors
    // and would otherwise read past the end of the shorter one.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      // The temporary directory's name is not known when the table is written, so the marks are
      // filled in here. One occurrence of each mark is replaced per fragment, which means a
      // fragment naming the same path twice would keep the second mark and fail to match.
      std::string expected = c.warnings[i];
      for (const auto& [mark, path] :
           {std::pair{std::string("{file}"), this_week(dir)},
            std::pair{std::string("{last_week}"), dir / (std::string(LAST_WEEK) + ".jsonl")},
            std::pair{std::string("{state}"), dir / ".audit_chain_state.json"}}) {
        if (const auto at = expected.find(mark); at != std::string::npos) expected.replace(at, mark.size(), path.string());
      }
      EXPECT_THAT(warnings[i], ::testing::HasSubstr(expected));
    }

    const auto result = restarted.verify_chain(THIS_WEEK);
    EXPECT_EQ(result.first_break_line, c.break_line) << result.detail;
    if (c.break_line) {
      EXPECT_EQ(result.detail, "malformed JSON line");
      // The damaged line and nothing after it: without it the chain holds.
      auto lines = split_lines(read_file(this_week(dir)));
      lines.erase(lines.begin() + (*c.break_line - 1));
      write_file(this_week(dir), join_lines(lines));
      const auto repaired = restarted.verify_chain(THIS_WEEK);
      EXPECT_TRUE(repaired.ok) << repaired.detail << " at line " << repaired.first_break_line.value_or(0);
    }
  }
}

// The state file is not replaced per entry; a restart does not need it to be
// (above), and a stop writes it.
TEST_F(AuditLogTest, StateIsReplacedAtMostOnceAnIntervalAndAtClose) {
  const auto state = [&] { return read_file(dir_ / ".audit_chain_state.json"); };
  const auto naming = [](const AuditEntry& e) { return "{\"last_hash\": \"" + e.entry_hash + "\"}"; };
  auto logger = open_logger();
  const AuditEntry first = logger->record(make_entry("one"));
  // The first entry does not write the state by itself: no time has passed on the manual clock
  // since the logger was built. Until then the week file is the sole record of where the chain
  // ends.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".audit_chain_state.json"));

  // Advancing by exactly the interval is enough, so the limit is inclusive. The write that falls
  // due names the entry just recorded; the third entry follows at the same instant and leaves the
  // state one entry behind until the close.
  clock_->advance(CHAIN_STATE_INTERVAL_SECONDS);
  const AuditEntry second = logger->record(make_entry("two"));
  EXPECT_EQ(state(), naming(second));
  const AuditEntry third = logger->record(make_entry("three"));
  EXPECT_EQ(state(), naming(second));
  EXPECT_NE(first.entry_hash, second.entry_hash);

  logger->close();
  EXPECT_EQ(state(), naming(third));
  // After the stop nothing else would write it.
  const AuditEntry late = logger->record(make_entry("late"));
  EXPECT_EQ(state(), naming(late));
}

// The week file stays open between entries; one moved away or removed while
// the daemon runs must not swallow what follows.
TEST_F(AuditLogTest, AppendsFollowTheWeekFileWhenItIsMovedOrRemoved) {
  namespace fs = std::filesystem;
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"moved away", [](const fs::path& file) { fs::rename(file, file.string() + ".old"); }},
      {"replaced", [](const fs::path& file) {
         // Renaming an empty file over the old one leaves the path in place at each moment, yet it
         // now leads to another file. Checking that the path exists would not notice this; the
         // logger has to tell that its open file is no longer the one at the path.
         write_file(file.string() + ".new", "");
         fs::rename(file.string() + ".new", file);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    AuditLogger logger(tmp.path(), "dep", "cfg", nullptr, clock_);
    logger.record(make_entry("before"));
    const auto file = tmp.path() / (std::string(THIS_WEEK) + ".jsonl");
    change(file);
    const AuditEntry after = logger.record(make_entry("after"));
    // The exact content shows that the later entry went to the file now at the path, and that it
    // was created again where it had gone.
    EXPECT_EQ(read_file(file), audit_entry_line(after));
  }
}

TEST_F(AuditLogTest, RecordCapsFreeTextAndChainsTheCappedEntry) {
  auto logger = open_logger();
  // Ten characters over the limit: the result keeps limit - 1 of them and spends the last on the
  // ellipsis, so it is exactly the limit in characters, though longer in bytes. The tool name
  // below has exactly the limit and must stay untouched, which fixes the boundary.
  AuditEntry entry = make_entry(std::string(AUDIT_FREE_TEXT_LIMIT + 10, 's'));
  entry.claude_reason = std::string(1'000'000, 'r');
  entry.tool_name = std::string(AUDIT_FREE_TEXT_LIMIT, 't');
  entry.pii_match_details = "Salary/compensation information: Gehalt" + std::string(300'000, 'z');
  const AuditEntry recorded = logger->record(entry);
  EXPECT_EQ(recorded.summary, std::string(AUDIT_FREE_TEXT_LIMIT - 1, 's') + "\u2026");
  EXPECT_EQ(recorded.claude_reason, std::string(AUDIT_FREE_TEXT_LIMIT - 1, 'r') + "\u2026");
  EXPECT_EQ(recorded.tool_name, entry.tool_name);
  EXPECT_EQ(recorded.pii_match_details, entry.pii_match_details.substr(0, AUDIT_FREE_TEXT_LIMIT - 1) + "\u2026");
  // The capped text is what gets hashed, written and returned. Hashing before the cut would leave
  // a line that cannot be verified from its own content.
  EXPECT_EQ(read_file(week_path()), audit_entry_line(recorded));
  EXPECT_TRUE(logger->verify_chain(THIS_WEEK).ok);
}

// A collector that recomputes hashes writes the canonical text with a
// common canonical writer, here Python's json module with ensure_ascii:
// every character outside printable ASCII escaped, DEL included.
constexpr const char* PYTHON_VERIFIER = R"py(
import hashlib, hmac, json, sys
key = open(sys.argv[1], "rb").read()
for number, line in enumerate(open(sys.argv[2], encoding="utf-8").read().splitlines(), 1):
    entry = json.loads(line)
    if json.dumps(entry, ensure_ascii=True) != line:
        print(f"line {number} is not in the canonical line form")
        continue
    stated = entry.pop("entry_hash")
    canonical = json.dumps(entry, sort_keys=True, ensure_ascii=True).encode("ascii")
    computed = hmac.new(key, canonical, hashlib.sha256).hexdigest()
    print(f"line {number} " + ("verified" if computed == stated else "HMAC differs"))
)py";

// Runs the script over the key and log files and returns what it prints, a line per entry. It
// checks the form and HMAC of single lines, not the links between them, which is why the caller
// runs verify_chain too. The paths are put in single quotes for the shell, so they must not
// contain one themselves.
std::string run_python_verifier(const TempDir& tmp, const std::filesystem::path& key,
                                const std::filesystem::path& log) {
  const auto script = tmp.path() / "verify_audit.py";
  write_file(script, PYTHON_VERIFIER);
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + key.string() + "' '" + log.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose gives the exit state of the command, so a script that ends with an error fails here.
  // Its error text is part of the output because the command sends stderr to the same pipe.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  return output;
}

TEST_F(AuditLogTest, ReasonsHoldingDelVerifyWithAnIndependentCanonicalWriter) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  auto logger = open_logger();
  AuditEntry entry = make_entry("Read: \x7fplan");
  // Mixes the cases in which two JSON writers could differ: DEL, a control character, a letter
  // outside ASCII, a character that needs a surrogate pair, and a backslash followed by u007f as
  // plain text. That last one must not end up the same as an escaped DEL.
  entry.claude_reason = "needed\x7f for the \x01 report \u00e9 \U0001F389 \\u007f";
  logger->record(entry);
  logger->record(make_entry("plain"));

  const std::string text = read_file(week_path());
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
  EXPECT_NE(text.find("needed\\u007f for"), std::string::npos);
  EXPECT_EQ(run_python_verifier(tmp_, dir_ / ".audit_chain.key", week_path()), "line 1 verified\nline 2 verified\n");
  EXPECT_TRUE(logger->verify_chain(THIS_WEEK).ok);
}

// A line written before DEL was escaped holds it raw, hashed over the
// canonical text with DEL raw; it still verifies, and still only unaltered.
TEST_F(AuditLogTest, LinesWrittenWithARawDelStillVerify) {
  // The lambda is called on the spot so that its logger is gone before the week file is
  // overwritten below. What remains is the key and one recorded line, which serves as the template
  // for the forged older lines.
  const std::string key = [&] {
    auto logger = open_logger();
    logger->record(make_entry("Read: \x7fplan"));
    return read_file(dir_ / ".audit_chain.key");
  }();
  auto object = nlohmann::json::parse(split_lines(read_file(week_path()))[0]);
  const auto old_form = [&](const std::string& summary, bool hash_raw) {
    auto entry = *audit_entry_from_json(object);
    entry.summary = summary;
    std::string canonical = audit_canonical_text(entry);
    if (hash_raw) canonical.replace(canonical.find("\\u007f"), 6, "\x7f");
    entry.entry_hash = hmac_sha256_hex(key, canonical);
    std::string line = audit_entry_line(entry);
    line.replace(line.find("\\u007f"), 6, "\x7f");
    return line;
  };
  struct Case {
    const char* name;
    std::string line;
    bool ok;
  };
  // The last case keeps the older form from becoming a loophole: a line with a raw DEL is accepted
  // for a hash over the raw text, not for one over the escaped text. The altered summary shows
  // that older lines are still protected against changes.
  const Case cases[] = {
      {"as written then", old_form("Read: \x7fplan", true), true},
      {"summary altered after", [&] {
         std::string line = old_form("Read: \x7fplan", true);
         line.replace(line.find("plan"), 4, "PLAN");
         return line;
       }(), false},
      {"raw DEL hashed over the escaped form", old_form("Read: \x7fplan", false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure that the case really holds a raw DEL; with an escaped one it would test the
    // present form instead.
    ASSERT_NE(c.line.find('\x7f'), std::string::npos);
    write_file(week_path(), c.line);
    const auto result = open_logger()->verify_chain(THIS_WEEK);
    EXPECT_EQ(result.ok, c.ok) << result.detail;
    EXPECT_EQ(result.entries_checked, c.ok ? 1 : 0);
  }
}

TEST_F(AuditLogTest, ConcurrentRecordsKeepOneIntactChain) {
  auto logger = open_logger();
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the thread
    // runs. The logger is shared by reference and outlives the threads, which are joined before it
    // is used further.
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        logger->record(make_entry("t" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto result = logger->verify_chain(THIS_WEEK);
  EXPECT_TRUE(result.ok) << result.detail << " at line " << result.first_break_line.value_or(0);
  EXPECT_EQ(result.entries_checked, THREADS * PER_THREAD);
  // 8 threads with 50 entries give 400 lines. An intact chain of that length rules out lost lines
  // and forked links, and 400 distinct event ids rule out an entry written twice. The last line
  // must also be the one the state names after the close, so file order and chain order agree.
  const auto entries = read_audit_entries(week_path());
  std::set<std::string> event_ids;
  for (const auto& entry : entries) event_ids.insert(entry.event_id);
  EXPECT_EQ(event_ids.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  logger->close();
  EXPECT_EQ(read_file(dir_ / ".audit_chain_state.json"),
            "{\"last_hash\": \"" + entries.back().entry_hash + "\"}");
}

// Concurrent entries are written in batches; an append that fails takes
// only its own entries out of the chain, whatever batch they shared.
TEST_F(AuditLogTest, FailedAppendsAmongConcurrentRecordsLeaveTheChainIntact) {
  auto logger = open_logger();
  std::filesystem::create_directories(week_path(LAST_WEEK));  // cannot be appended to
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        try {
          // Odd threads write to last week, whose path is a directory, and even ones to this week.
          // Of 8 threads, 4 fail 40 times each: 160 failures and 160 entries in the chain. The
          // exception has to be caught inside the thread, because one leaving the thread function
          // would end the whole process.
          logger->record(make_entry("t" + std::to_string(t) + "-" + std::to_string(i), t % 2 ? LAST_WEEK : THIS_WEEK));
        } catch (const RuntimeError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), THREADS / 2 * PER_THREAD);
  // Had a failed entry stayed in the chain, a later entry of this week would link to a hash found
  // on no line before it, and verification would break there.
  const auto result = logger->verify_chain(THIS_WEEK);
  EXPECT_TRUE(result.ok) << result.detail << " at line " << result.first_break_line.value_or(0);
  EXPECT_EQ(result.entries_checked, THREADS / 2 * PER_THREAD);
}

TEST_F(AuditLogTest, TornTrailingLineDoesNotSwallowTheNextEntry) {
  auto logger = open_logger();
  logger->record(make_entry("one"));
  {
    // Added through a stream of its own while the logger is open, and without a line feed. The
    // restart must therefore end the torn line before it appends, or the next entry would be glued
    // to it and lost with it.
    std::ofstream out(week_path(), std::ios::app | std::ios::binary);
    out << R"({"timestamp": "2026-02-11T12:00:00.0)";  // a crash mid-append
  }
  logger.reset();
  const AuditEntry after = open_logger()->record(make_entry("after crash"));

  const auto lines = split_lines(read_file(week_path()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2] + "\n", audit_entry_line(after));
  const auto entries = read_audit_entries(week_path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].summary, "after crash");
  EXPECT_EQ(open_logger()->verify_chain(THIS_WEEK).first_break_line, 2);
}

TEST_F(AuditLogTest, FailedAppendThrowsAndLeavesTheChainWhereItWas) {
  auto logger = open_logger();
  const AuditEntry first = logger->record(make_entry("one"));
  std::filesystem::create_directories(week_path(LAST_WEEK));  // cannot be appended to
  // The entry had been meant for the chain when its append failed. The state and the next link
  // below both still name the first entry, so the failed one left no trace.
  EXPECT_THROW(logger->record(make_entry("lost", LAST_WEEK)), RuntimeError);
  logger->close();  // writes the state
  EXPECT_EQ(read_file(dir_ / ".audit_chain_state.json"),
            "{\"last_hash\": \"" + first.entry_hash + "\"}");
  // Also shows that a closed logger goes on recording; close writes the state but does not end the
  // use of the object.
  EXPECT_EQ(logger->record(make_entry("two")).prev_hash, first.entry_hash);
  // The week becomes part of a file name, so it is checked before a path is made from it.
  // Unchecked, this one would have led one level up, to logs/escape.jsonl.
  EXPECT_THROW(logger->record(make_entry("bad week", "../escape")), InvalidValueError);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "logs" / "escape.jsonl"));
}

// A full disk cuts an entry's line short: the line is cut back, the chain
// stays where it was, and the person is told from that entry on until a
// line is written again.
TEST_F(AuditLogTest, AnAppendTheDiskCutShortLeavesNoTornLineAndIsSaidUntilTheLogWritesAgain) {
  testing::FullDisk disk(tmp_.path() / "logs");
  CORVANE_SKIP_WITHOUT_FULL_DISK(disk);
  reset_standing_notices();
  auto logger = open_logger();
  const AuditEntry first = logger->record(make_entry("one"));
  disk.fill();
  // Counts the notices that begin with the time of the first lost entry, which is noon on the
  // manual clock. The count tells one standing notice apart from a new one per failure.
  const auto lost_notice = [] {
    const auto notices = standing_notices(current_principal().id, true);
    return std::count_if(notices.begin(), notices.end(), [](const std::string& n) {
      return n.starts_with("The audit log has not been written since 2026-02-11T12:00:00.000000+00:00 (Could not "
                           "append to the audit log ");
    });
  };
  AuditEntry big = make_entry("two");
  big.pii_match_details = std::string(64 * 1024, 'x');  // past any slack in the file's last block
  // Two failures must still give a single notice, which then speaks of 2 missing entries. The file
  // is compared byte for byte afterwards, since a partial line left behind would show there.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(logger->record(big), RuntimeError);
  EXPECT_EQ(read_file(week_path()), audit_entry_line(first));
  EXPECT_EQ(lost_notice(), 1);
  const auto notices = standing_notices(current_principal().id, true);
  EXPECT_TRUE(notices.front().find(": 2 entries are missing from it, while the calls they record were served.") !=
              std::string::npos)
      << notices.front();

  disk.free();
  // One successful append takes the notice back. The new entry links to the first one, and the
  // chain verifies with 2 entries: the two lost ones are missing from the file but leave no gap in
  // the links.
  EXPECT_EQ(logger->record(make_entry("three")).prev_hash, first.entry_hash);
  EXPECT_EQ(lost_notice(), 0);
  const auto result = logger->verify_chain(THIS_WEEK);
  EXPECT_TRUE(result.ok) << result.detail;
  EXPECT_EQ(result.entries_checked, 2);
}

// A key of another length than 32 bytes is no key: kept aside and replaced.
TEST_F(AuditLogTest, AKeyOfAnotherLengthIsKeptAsideAndReplaced) {
  // Lengths of 16 and 12 bytes, both short of 32. The old content must survive under another name,
  // because entries hashed with it can be verified with no other key.
  for (const std::string& damaged : {std::string(16, 'k'), std::string("garbage-bits")}) {
    SCOPED_TRACE(damaged);
    std::filesystem::remove_all(dir_);
    write_file(dir_ / ".audit_chain.key", damaged);
    auto logger = open_logger();
    EXPECT_EQ(read_file(dir_ / ".audit_chain.key").size(), 32u);
    std::vector<std::filesystem::path> copies;
    for (const auto& item : std::filesystem::directory_iterator(dir_)) {
      if (item.path().filename().string().starts_with(".audit_chain.key.unreadable-")) copies.push_back(item.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies.front()), damaged);
    logger->record(make_entry("one"));
    EXPECT_TRUE(logger->verify_chain(THIS_WEEK).ok);
  }
}

TEST_F(AuditLogTest, UnreadableKeyAndStateAreWarningsNotFailures) {
  // A directory in place of the key file cannot be read as a key, which differs from a key that
  // was read and found to have the wrong length. That one is moved aside; this one is left where
  // it is, and the logger works with a key that did not come from the path.
  std::filesystem::create_directories(dir_ / ".audit_chain.key");  // exists, cannot be read
  write_file(dir_ / ".audit_chain_state.json", "{not json");
  LogCapture logs;
  auto logger = open_logger();
  EXPECT_TRUE(logs.contains("Could not read audit chain-integrity key at"));
  EXPECT_TRUE(logs.contains("Could not read audit chain state at"));
  EXPECT_TRUE(logs.contains("-- starting a new chain segment:"));
  // The state is unreadable and no week file exists to take its place, so there is no earlier
  // entry to link to and a new segment begins.
  EXPECT_EQ(logger->record(make_entry("one")).prev_hash, GENESIS_HASH);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / ".audit_chain.key"));  // left in place
  EXPECT_TRUE(logger->verify_chain(THIS_WEEK).ok);
}

TEST_F(AuditLogTest, EmptyKeyFileIsReplaced) {
  // Zero bytes are one more wrong length, as a crash between creating and writing the file could
  // leave it. Used as a key, an empty text would let anyone recompute the hashes.
  write_file(dir_ / ".audit_chain.key", "");
  auto logger = open_logger();
  EXPECT_EQ(read_file(dir_ / ".audit_chain.key").size(), 32u);
}

TEST_F(AuditLogTest, RecentEntriesReadThisWeekThenTheWeekBefore) {
  auto logger = open_logger();
  for (int i = 0; i < 10; ++i) logger->record(make_entry("last-" + std::to_string(i), LAST_WEEK));
  for (int i = 0; i < 3; ++i) logger->record(make_entry("this-" + std::to_string(i)));

  std::vector<std::string> summaries;
  for (const auto& entry : logger->recent_entries(5)) summaries.push_back(entry.summary);
  // Newest first, with the limit running across the week boundary: this week gives 3 of the 5 and
  // last week its latest 2. Without a limit all 13 come back, and a limit of 0 means none, not
  // unlimited.
  EXPECT_THAT(summaries, ::testing::ElementsAre("this-2", "this-1", "this-0", "last-9", "last-8"));
  EXPECT_EQ(logger->recent_entries().size(), 13u);
  EXPECT_EQ(logger->recent_entries(2).size(), 2u);
  EXPECT_TRUE(logger->recent_entries(0).empty());
}

TEST_F(AuditLogTest, RecentMatchesCountsReleasedIdenticalRequests) {
  auto logger = open_logger();
  logger->record(make_entry("Read: Q3 plan", THIS_WEEK, "approved"));
  logger->record(make_entry("Read: Q3 plan", THIS_WEEK, "auto_accepted"));
  logger->record(make_entry("Read: Q3 plan", THIS_WEEK, "accepted_via_temp_session"));
  logger->record(make_entry("Read: Q3 plan", THIS_WEEK, "rejected"));
  logger->record(make_entry("Read: Q4 plan", THIS_WEEK, "approved"));
  logger->record(make_entry("Read: Q3 plan", LAST_WEEK, "approved"));
  // The first line is not JSON; the second is, but is no object. Both must be passed over without
  // spoiling the count of the entries before them.
  std::ofstream(week_path(), std::ios::app) << "not json\n[1]\n";

  // Of the six entries, the three released ones with the same summary this week count. The
  // rejected one, the one about Q4 and the one from last week do not; last week's is found when
  // its week is named. A week without a file counts 0 instead of failing.
  EXPECT_EQ(logger->recent_matches("gmail", "gmail_get_message", "Read: Q3 plan"), 3);
  EXPECT_EQ(logger->recent_matches("gmail", "gmail_get_message", "Read: Q3 plan", LAST_WEEK), 1);
  EXPECT_EQ(logger->recent_matches("slack", "gmail_get_message", "Read: Q3 plan"), 0);
  EXPECT_EQ(logger->recent_matches("gmail", "gmail_get_message", "Read: Q3 plan", "2020-W01"), 0);
}

TEST_F(AuditLogTest, RuleUsageCountsAutoAcceptedEntriesPerRule) {
  auto logger = open_logger();
  const auto with_rule = [](std::string week, std::string decision, std::string rule,
                            std::string timestamp) {
    AuditEntry e = make_entry("x", std::move(week), std::move(decision));
    e.rule_id = std::move(rule);
    e.timestamp = std::move(timestamp);
    return e;
  };
  // The newer match of r-1 is recorded before the older one, so last_matched has to be the latest
  // timestamp and not that of the last entry recorded. The approved entry of 12 February is later
  // still, but neither counts nor moves the time, since it was not accepted by the rule. An empty
  // rule id gets no row.
  logger->record(with_rule(THIS_WEEK, "auto_accepted", "r-1", "2026-02-11T08:00:00.000000+00:00"));
  logger->record(with_rule(LAST_WEEK, "auto_accepted", "r-1", "2026-02-04T08:00:00.000000+00:00"));
  logger->record(with_rule(LAST_WEEK, "auto_accepted", "r-2", "2026-02-03T08:00:00.000000+00:00"));
  logger->record(with_rule(THIS_WEEK, "approved", "r-1", "2026-02-12T08:00:00.000000+00:00"));
  logger->record(with_rule(THIS_WEEK, "auto_accepted", "", "2026-02-12T09:00:00.000000+00:00"));

  const auto usage = logger->rule_usage();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage.at("r-1").count, 2);
  EXPECT_EQ(usage.at("r-1").last_matched, "2026-02-11T08:00:00.000000+00:00");
  EXPECT_EQ(usage.at("r-2").count, 1);
}

std::vector<std::string> summaries_of(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.summary);
  return out;
}

// The pages ask on the event loop: the answers come from memory, filled once
// from the files by the first logger over the directory and kept current by
// record, so they cost the same whatever the week files hold.
TEST_F(AuditLogTest, RecentEntriesAndRuleUsageComeFromMemory) {
  // The first logger starts over an empty directory, so whatever it answers later came in through
  // record.
  auto logger = open_logger();
  AuditEntry ruled = make_entry("ruled", LAST_WEEK, "auto_accepted");
  ruled.rule_id = "r-1";
  logger->record(ruled);
  for (int i = 0; i < 3; ++i) logger->record(make_entry("this-" + std::to_string(i)));

  // A second logger over the directory shares what the first one holds.
  auto second = open_logger();
  logger->record(make_entry("this-3"));
  EXPECT_THAT(summaries_of(second->recent_entries(3)), ::testing::ElementsAre("this-3", "this-2", "this-1"));

  // Nothing is read from the files any more.
  write_file(week_path(), "not json\n");
  write_file(week_path(LAST_WEEK), "");
  // Both files were overwritten with useless content just before, so an answer read from disk
  // would be empty. The order is by week first: the ruled entry was recorded first and belongs to
  // last week, so it comes last.
  EXPECT_THAT(summaries_of(logger->recent_entries(5)),
              ::testing::ElementsAre("this-3", "this-2", "this-1", "this-0", "ruled"));
  EXPECT_EQ(logger->rule_usage().at("r-1").count, 1);
}

TEST_F(AuditLogTest, FilledFromTheFilesAtStart) {
  // Fifty more than the memory holds, so that the oldest of this week's entries have to drop out.
  constexpr int MANY = static_cast<int>(AuditSummary::RECENT_ENTRIES_KEPT) + 50;
  {
    auto logger = open_logger();
    for (const char* week : {"2026-W04", LAST_WEEK}) {
      AuditEntry ruled = make_entry(std::string("ruled ") + week, week, "auto_accepted");
      ruled.rule_id = "r-1";
      // Each ruled entry gets a time inside its own week, 21 January for 2026-W04 and 4 February
      // for 2026-W06. The later of the two is the expected last_matched.
      ruled.timestamp = std::string(week == LAST_WEEK ? "2026-02-04" : "2026-01-21") + "T08:00:00.000000+00:00";
      logger->record(ruled);
    }
    for (int i = 0; i < MANY; ++i) logger->record(make_entry("this-" + std::to_string(i)));
  }
  // A torn line and lines of other kinds are skipped, not counted.
  std::ofstream(week_path(), std::ios::app) << "[1]\n{\"decision\": \"auto_accepted\", \"rule_id\": \"r-1\"}\n{\"tim";

  auto logger = open_logger();
  const auto recent = logger->recent_entries(MANY);
  // The entries kept are the newest: with 50 too many, the list runs from this-(MANY - 1) down to
  // this-50. The ruled entries of earlier weeks are pushed out of it too.
  ASSERT_EQ(recent.size(), AuditSummary::RECENT_ENTRIES_KEPT);
  EXPECT_EQ(recent.front().summary, "this-" + std::to_string(MANY - 1));
  EXPECT_EQ(recent.back().summary, "this-" + std::to_string(MANY - AuditSummary::RECENT_ENTRIES_KEPT));
  const auto usage = logger->rule_usage();
  ASSERT_EQ(usage.size(), 1u);
  // One match in each of the two earlier weeks. Rule usage is not bound to the entries kept in
  // memory for display, nor to the last two weeks. A count of 3 would mean that the bare object
  // with just a decision and a rule id had been taken for an entry.
  EXPECT_EQ(usage.at("r-1").count, 2);
  EXPECT_EQ(usage.at("r-1").last_matched, "2026-02-04T08:00:00.000000+00:00");
}

TEST_F(AuditLogTest, RecentEntriesFollowTheCalendar) {
  auto logger = open_logger();
  logger->record(make_entry("old", "2026-W05"));
  logger->record(make_entry("last week", LAST_WEEK));
  logger->record(make_entry("this week"));
  // The entry of 2026-W05 is held back although the limit leaves room for it: recent means the
  // clock's week and the one before.
  EXPECT_THAT(summaries_of(logger->recent_entries()), ::testing::ElementsAre("this week", "last week"));

  clock_->advance(7 * 24 * 3600);  // 2026-W08: this week's entries are last week's now
  EXPECT_THAT(summaries_of(logger->recent_entries()), ::testing::ElementsAre("this week"));
  logger->record(make_entry("next week", "2026-W08"));
  EXPECT_THAT(summaries_of(logger->recent_entries()), ::testing::ElementsAre("next week", "this week"));

  // Two more weeks bring the clock to 4 March, in 2026-W10. Neither that week nor 2026-W09 has
  // entries, so the list is empty although nothing was deleted.
  clock_->advance(14 * 24 * 3600);
  EXPECT_THAT(logger->recent_entries(), ::testing::IsEmpty());
}

// Stands in for a real forwarder, so that tests can see what the logger hands over or make the
// hand-over fail.
class RecordingForwarder : public AuditEntryForwarder {
 public:
  MOCK_METHOD(void, submit, (const nlohmann::ordered_json& payload), (override));
  MOCK_METHOD(void, stop, (std::chrono::milliseconds wait), (override));
};

TEST_F(AuditLogTest, ForwarderGetsTheStampedEntryAndIsStoppedOnce) {
  // A strict mock fails the test on a call that was not announced. Together with the single stop
  // expected below, this covers two calls of close and the destructor that follows: the forwarder
  // is stopped by the first and left alone after that.
  auto forwarder = std::make_shared<::testing::StrictMock<RecordingForwarder>>();
  nlohmann::ordered_json payload;
  EXPECT_CALL(*forwarder, submit(::testing::_)).WillOnce(::testing::SaveArg<0>(&payload));
  EXPECT_CALL(*forwarder, stop(FORWARDER_STOP_WAIT)).Times(1);

  AuditLogger logger(dir_, "dep", "cfg", forwarder, clock_);
  const AuditEntry recorded = logger.record(make_entry("one"));
  // The payload is compared with the entry record returned, so it must already carry the hashes
  // and stamped fields. It holds the full set of fields in their fixed order, beginning with the
  // timestamp.
  EXPECT_EQ(payload, audit_entry_to_json(recorded));
  ASSERT_EQ(payload.size(), AUDIT_FIELD_NAMES.size());
  EXPECT_EQ(payload.begin().key(), "timestamp");
  logger.close();
  logger.close();
}

TEST_F(AuditLogTest, ThrowingForwarderNeverFailsTheRecord) {
  auto forwarder = std::make_shared<::testing::NiceMock<RecordingForwarder>>();
  // The exception leaves submit in the middle of record. The entry must be in the file all the
  // same, and the caller must not learn of the failure: the log on disk does not depend on the
  // forwarder.
  ON_CALL(*forwarder, submit(::testing::_)).WillByDefault(::testing::Throw(std::runtime_error("down")));
  AuditLogger logger(dir_, "dep", "cfg", forwarder, clock_);
  EXPECT_NO_THROW(logger.record(make_entry("one")));
  EXPECT_EQ(read_audit_entries(week_path()).size(), 1u);
}

TEST(AuditSecurityConfigHash, IsTheDigestOfTheCanonicalText) {
  // The same configuration twice, with its keys in another order at both levels. Equal hashes show
  // that the order in the source has no effect; array elements, in contrast, keep their places.
  // The expected digest is over text with sorted keys, a space after each colon and comma, and the
  // accented letter escaped.
  const auto a = nlohmann::json::parse(R"({"b": "\u00e9", "a": {"y": 1, "x": [true, 1.5]}})");
  const auto b = nlohmann::json::parse(R"({"a": {"x": [true, 1.5], "y": 1}, "b": "\u00e9"})");
  EXPECT_EQ(compute_security_config_hash(a), compute_security_config_hash(b));
  EXPECT_EQ(compute_security_config_hash(a),
            sha256_hex(R"({"a": {"x": [true, 1.5], "y": 1}, "b": "\u00e9"})"));
  EXPECT_NE(compute_security_config_hash(a), compute_security_config_hash(nlohmann::json::object()));
}

// Covers the registry of loggers, which is shared by the whole process and so would carry loggers
// from one test into the next without the resets.
class AuditLoggersTest : public testing::InstalledLayout {
 protected:
  void SetUp() override {
    // The layout is set up before the loggers are reset, and taken down after them, so the loggers
    // are reset while the home directory they write to still exists.
    InstalledLayout::SetUp();
    reset_audit_loggers();
  }
  void TearDown() override {
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }
};

TEST_F(AuditLoggersTest, EachPrincipalHasItsOwnLoggerAndDirectory) {
  const auto local_dir = home_.path() / "chosen" / "audit";
  auto local = init_audit_logger(local_dir, "dep-1", "cfg-1");
  EXPECT_EQ(get_audit_logger(), local);
  EXPECT_EQ(local->directory(), local_dir);

  const Principal ann{"ann", "ann@example.com", "Ann", false};
  std::shared_ptr<AuditLogger> anns;
  {
    // The registry picks the logger by the principal current at the time of the call, and the
    // scope makes ann that principal until the block ends. Outside such a scope the local logger
    // is returned, as above.
    principal_scope scope(ann);
    anns = get_audit_logger();
    EXPECT_EQ(anns->directory(), user_dir(ann) / "logs" / "audit");
    const AuditEntry entry = anns->record(make_entry("ann's"));
    EXPECT_EQ(entry.deployment_id, "dep-1");  // the install's defaults
    EXPECT_EQ(entry.security_config_hash, "cfg-1");
  }
  EXPECT_NE(anns, local);

  // The result names the principals whose open loggers took the new hash. Bob has none yet and is
  // not listed, but his logger, built afterwards, starts with cfg-2: the call changes the defaults
  // for later loggers as well as the existing ones.
  EXPECT_THAT(set_security_config_hash_for_all_principals("cfg-2"),
              ::testing::ElementsAre("local", "ann"));
  EXPECT_EQ(local->record(make_entry("l")).security_config_hash, "cfg-2");
  EXPECT_EQ(anns->record(make_entry("a")).security_config_hash, "cfg-2");
  {
    principal_scope scope(Principal{"bob", "", "", false});
    EXPECT_EQ(get_audit_logger()->record(make_entry("b")).security_config_hash, "cfg-2");
  }
}

// A stop closes every person's logger, not only the local one, so no
// person's next start reads a crash into a clean stop.
TEST_F(AuditLoggersTest, ClosingWritesEveryPrincipalsChainState) {
  auto local = init_audit_logger(home_.path() / "chosen" / "audit", "dep-1", "cfg-1");
  // The keys are shared pointers, so the map keeps the loggers alive until the test ends. The
  // state files read below must then have been written by close_audit_loggers, and not by a
  // destructor.
  std::map<std::shared_ptr<AuditLogger>, std::string> last;
  last[local] = local->record(make_entry("local's")).entry_hash;
  for (const std::string id : {"ann", "bob"}) {
    principal_scope scope(Principal{id, "", "", false});
    auto logger = get_audit_logger();
    last[logger] = logger->record(make_entry(id + "'s")).entry_hash;
  }
  close_audit_loggers();
  for (const auto& [logger, hash] : last) {
    SCOPED_TRACE(logger->directory().string());
    EXPECT_EQ(read_file(logger->directory() / ".audit_chain_state.json"), "{\"last_hash\": \"" + hash + "\"}");
  }
}

// A person's first logger on a data directory that stopped answering: the
// build gives up at the stall limit naming the folder, so it holds neither
// that call nor, through the loggers' lock, anyone else's recording for good.
TEST_F(AuditLoggersTest, APersonsFirstLoggerGivesUpOnADataDirectoryThatDoesNotAnswer) {
  namespace mount_testing = connectors::mount_testing;
  mount_testing::StallingMount share(home_.path() / "backing", home_.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  // Built while HOME is still the ordinary one and in a directory outside the share, so the stall
  // does not touch it. It is the logger that must remain reachable at the end.
  auto local = init_audit_logger(home_.path() / "chosen" / "audit", "dep-1", "cfg-1");
  const testing::ScopedEnv home("HOME", (home_.path() / "share").string());
  // HOME has just been pointed at the share; paths worked out earlier have to be dropped, or ann's
  // folder would still be looked for in the old home.
  reset_cache();
  const mount_testing::ShortStallLimit limit(std::chrono::seconds(1));
  ASSERT_TRUE(share.stall());

  EXPECT_EQ(mount_testing::data_file_stalled_text([] {
              principal_scope scope(Principal{"ann", "", "", false});
              get_audit_logger();
            }),
            mount_testing::data_file_stalled_sentence("audit log folder",
                                                      home_.path() / "share/.corvane/users/ann/logs/audit"));
  // Asked for in the same thread after ann's attempt gave up. It returns the logger built before,
  // which shows that the failed build neither kept the lock nor disturbed the registry.
  EXPECT_EQ(get_audit_logger(), local);
}

// Without a prior init_audit_logger the local logger is built on first request. Its default folder
// sits directly under .corvane, whereas a named principal's is logs/audit inside the folder of
// that user.
TEST_F(AuditLoggersTest, LocalDefaultDirectoryIsUnderHome) {
  EXPECT_EQ(get_audit_logger()->directory(), home_.path() / ".corvane" / "audit");
}

}  // namespace
}  // namespace corvane
