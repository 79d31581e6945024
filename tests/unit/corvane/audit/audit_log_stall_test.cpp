// The audit log on a disk that stops answering: a FIFO nobody drains stands
// in for the week file, so an append blocks in the kernel once the pipe is
// full, and goes on when the test reads.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/audit/audit_log.hpp"
#include "corvane/audit/audit_entries.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_handle.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/stall_testing.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "test_support.hpp"

namespace corvane {
namespace audit_log_stall_test {

namespace chr = std::chrono;
using ::testing::HasSubstr;

constexpr const char* WEEK = "2026-W07";
constexpr const char* LOST_NOTICE = "The audit log has not been written since";

AuditEntry entry_named(const std::string& name) {
  AuditEntry e = testing::message_read_entry(WEEK);
  // Well under the pipe's atomic write size, so no line lands in part.
  e.summary = name + " " + std::string(1500, 'x');
  return e;
}

// The notice of lost entries, or "" when none stands.
std::string lost_notice() {
  for (const auto& notice : standing_notices(LOCAL_PRINCIPAL_ID, true)) {
    if (notice.find(LOST_NOTICE) != std::string::npos) return notice;
  }
  return "";
}

bool notice_raised() { return !lost_notice().empty(); }

// Reads what the pipe holds now, without waiting.
void read_available(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(AuditLogStall, AnAppendGivenUpOnLandsLaterWhereTheChainGoesOn) {
  reset_standing_notices();
  const testing::ShortStallLimit limit(chr::seconds(2));
  testing::TempDir tmp;
  const auto dir = tmp.path() / "audit";
  std::filesystem::create_directories(dir);
  const auto week_file = dir / (std::string(WEEK) + ".jsonl");
  // Built first: a start reads the newest week file.
  auto logger = std::make_unique<AuditLogger>(dir, "dep", "cfg", nullptr,
                                              std::make_shared<ManualClock>(0, chr::system_clock::now()));
  ASSERT_EQ(::mkfifo(week_file.c_str(), 0600), 0);
  const FileHandle reader(::open(week_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  // Entries go in until the pipe is full and an append is given up on.
  int held = -1;
  for (int i = 0; i < 1000 && held < 0; ++i) {
    try {
      logger->record(entry_named("entry" + std::to_string(i)));
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.what(), HasSubstr("gave nothing for 2 seconds"));
      held = i;
    }
  }
  ASSERT_GE(held, 0) << "the pipe never filled";
  // A disk that stopped answering is no full one: freeing space mends nothing.
  EXPECT_THAT(lost_notice(), HasSubstr("Its disk stopped answering: check that disk, or the network share it is on"));
  EXPECT_THAT(lost_notice(), ::testing::Not(HasSubstr("Free some space")));

  // While that append is held, nothing is chained: refused at once.
  const auto refused_at = chr::steady_clock::now();
  try {
    logger->record(entry_named("while-held"));
    ADD_FAILURE() << "an entry was chained while the end of the chain was held";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("an earlier append to it has not ended"));
  }
  EXPECT_THAT(lost_notice(), HasSubstr("Its disk stopped answering"));
  EXPECT_LT(chr::steady_clock::now() - refused_at, chr::seconds(2)) << "it waited on the held append";

  // The disk answers again: the held line lands, and entries are chained
  // after it.
  std::string text;
  const auto deadline = chr::steady_clock::now() + chr::seconds(30);
  bool recorded_after = false;
  while (!recorded_after) {
    ASSERT_LT(chr::steady_clock::now(), deadline) << "the held append never ended";
    read_available(reader.get(), text);
    try {
      logger->record(entry_named("after"));
      recorded_after = true;
    } catch (const RuntimeError&) {
      std::this_thread::yield();  // the held append is being taken up
    }
  }
  read_available(reader.get(), text);
  EXPECT_FALSE(notice_raised()) << "written again, yet still said lost";

  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(held) + 2) << "every entry but those refused while held";
  std::string expected_prev(GENESIS_HASH);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["prev_hash"], expected_prev);
    expected_prev = lines[i]["entry_hash"].get<std::string>();
  }
  EXPECT_THAT(lines[static_cast<std::size_t>(held)]["summary"].get<std::string>(),
              ::testing::StartsWith("entry" + std::to_string(held) + " "));
  EXPECT_THAT(lines.back()["summary"].get<std::string>(), ::testing::StartsWith("after "));
  logger.reset();
  reset_standing_notices();
}

// The card's count reads the week file on the call's own worker: a week file
// that does not answer costs the call the stall limit and the count, never
// the call.
TEST(AuditLogStall, RecentMatchesGivesUpOnAWeekFileThatDoesNotAnswer) {
  const testing::ShortStallLimit limit(chr::seconds(1));
  testing::TempDir tmp;
  const auto dir = tmp.path() / "audit";
  std::filesystem::create_directories(dir);
  const auto week_file = dir / (std::string(WEEK) + ".jsonl");
  const auto logger = std::make_shared<AuditLogger>(dir, "dep", "cfg", nullptr,
                                                    std::make_shared<ManualClock>(0, chr::system_clock::now()));
  // No writer ever opens it: opening it to read blocks in the kernel.
  ASSERT_EQ(::mkfifo(week_file.c_str(), 0600), 0);
  auto counted = std::async(std::launch::async, [logger] {
    return logger->recent_matches("gmail", "gmail_get_message", "entry", std::string(WEEK));
  });
  // Generous for a loaded machine, yet far short of forever.
  const bool answered = counted.wait_for(chr::seconds(20)) == std::future_status::ready;
  // A writer that comes and goes lets the blocked read end at once either
  // way, so nothing is left holding a thread.
  EXPECT_GE(FileHandle(::open(week_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).get(), 0);
  ASSERT_TRUE(answered) << "recent_matches waited on a week file that does not answer";
  EXPECT_EQ(counted.get(), 0);
  EXPECT_TRUE(testing::stalled_calls_back_to(0)) << "the given-up read never ended once the file answered";
}

}  // namespace audit_log_stall_test
}  // namespace corvane
