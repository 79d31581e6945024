/*
 * Runs setup_logging on files in a temporary directory and reads back what arrives there: line
 * format, level filter, redaction, a move to another file and a setup that throws. Each test logs
 * through get_logger and then waits in drain_log_file before it reads, because a read without that
 * wait could come before the lines are written. The log outputs and the level belong to the
 * process, not to a test, so the fixture puts the level back to INFO afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/daemon/daemon_main.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/call/principal.hpp"
#include "test_support.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_file;
using testing::TempDir;

// The log file is written by a thread of its own; generous for a busy machine.
constexpr std::chrono::seconds DRAIN{30};

// A newline at the end adds no empty entry: "a\nb\n" gives two lines. Sizes can therefore be
// compared directly with the number of lines logged.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Without a level the key is left out altogether, so setup_logging falls back to its own default.
ordered_json logging_to(const fs::path& file, std::optional<std::string> level = std::nullopt) {
  ordered_json section = {{"file", file.string()}};
  if (level) section["level"] = *level;
  return {{"logging", section}};
}

class SetupLogging : public ::testing::Test {
 protected:
  void TearDown() override { set_log_level("INFO"); }
  TempDir dir_;
};

TEST_F(SetupLogging, WritesTheDaemonLineFormToANewLogDirectory) {
  // Neither "logs" nor "nested" exists yet, so the setup has to create both levels.
  const fs::path file = dir_ / "logs" / "nested" / "corvane.log";
  setup_logging(logging_to(file));
  get_logger("corvane.test")->warn("Something to see");
  ASSERT_TRUE(drain_log_file(DRAIN));

  const auto lines = lines_of(file);
  // One line from setup_logging itself, announcing the file, and one from the test.
  ASSERT_EQ(lines.size(), 2u);
  // time, " v<version> ", the level padded to eight, "[logger]", message
  const std::string version = program_version();
  // INFO is followed by five spaces, four of padding and one separator; WARNING below needs one of
  // padding and so has two.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} v" +
                                                version + " INFO     \\[corvane\\.daemon\\] Logging initialized .*"));
  // The path is compared as plain text, since characters in it could have a meaning in a regular
  // expression.
  EXPECT_THAT(lines[0], ::testing::EndsWith("Logging initialized \u2192 " + file.string()));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(".* v" + version + " WARNING  \\[corvane\\.test\\] Something to see"));
}

TEST_F(SetupLogging, LevelNamesAreCaseInsensitiveAndUnknownOnesMeanInfo) {
  struct Case {
    std::string level;
    bool debug_shown;
    bool info_shown;
  };
  // "verbose" is no known level and behaves like INFO: the debug line is hidden and the info line
  // shown. "Warning" hides both.
  const std::vector<Case> cases = {
      {"debug", true, true}, {"Warning", false, false}, {"verbose", false, true}, {"INFO", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // A file for each case, so lines from an earlier level can't be mistaken for this one's.
    const fs::path file = dir_ / ("case" + std::to_string(n++) + ".log");
    setup_logging(logging_to(file, c.level));
    get_logger("corvane.test")->debug("a debug line");
    get_logger("corvane.test")->info("an info line");
    ASSERT_TRUE(drain_log_file(DRAIN));
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("a debug line") != std::string::npos, c.debug_shown);
    EXPECT_EQ(text.find("an info line") != std::string::npos, c.info_shown);
  }
}

TEST_F(SetupLogging, SecretsNeverReachTheFile) {
  const fs::path file = dir_ / "corvane.log";
  setup_logging(logging_to(file));
  get_logger("corvane.test")->info("Refreshing with Authorization: Bearer abcdefghijklmnop");
  ASSERT_TRUE(drain_log_file(DRAIN));

  const std::string text = read_file(file);
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
  // The absence of the token alone would also hold if the line had been lost; this shows it was
  // written with the value replaced.
  EXPECT_NE(text.find("Authorization: [REDACTED]"), std::string::npos);
}

TEST_F(SetupLogging, CallingItAgainMovesTheOutputsAndAppends) {
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  testing::write_file(second, "earlier line\n");
  setup_logging(logging_to(first));
  setup_logging(logging_to(second));
  get_logger("corvane.test")->info("after the change");
  ASSERT_TRUE(drain_log_file(DRAIN));

  EXPECT_EQ(read_file(first).find("after the change"), std::string::npos);
  const auto lines = lines_of(second);
  // The line that was there before, the second setup's own announcement, then the message.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_THAT(lines[2], ::testing::EndsWith("after the change"));
}

TEST_F(SetupLogging, AnUnopenableLogFileKeepsTheEarlierOutputs) {
  const fs::path good = dir_ / "good.log";
  setup_logging(logging_to(good));
  fs::create_directory(dir_ / "a-directory");
  // A directory can't be opened as a log file, so the setup throws. The line logged next must
  // still reach the first file.
  EXPECT_ANY_THROW(setup_logging(logging_to(dir_ / "a-directory")));
  get_logger("corvane.test")->info("still logged");
  ASSERT_TRUE(drain_log_file(DRAIN));
  EXPECT_NE(read_file(good).find("still logged"), std::string::npos);
}

}  // namespace
}  // namespace corvane::daemon
