// Tests of the daemon's log line: its format and the scrubbing of secrets
// from every formatted line.
#include "corvane/logging/logging.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/call/principal.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

// True for "YYYY-MM-DD HH:MM:SS,mmm".
bool is_timestamp(const std::string& text) {
  // Each 'd' stands for one digit and other characters for themselves, 23 in all. Only the shape
  // is checked, so a month of 99 would pass.
  const std::string shape = "dddd-dd-dd dd:dd:dd,ddd";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                    : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The single captured line containing `marker`, without its line end.
std::string line_with(const testing::LogCapture& capture, const std::string& marker) {
  // Stays empty when no line matches. When several do, the last one is returned after the failure
  // is recorded.
  std::string found;
  for (const auto& line : capture.lines()) {
    if (line.find(marker) == std::string::npos) continue;
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(found.empty()) << "more than one line holds " << marker;
    found = line;
  }
  while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  return found;
}

TEST(Logging, LineFormatPerLevel) {
  struct Case {
    spdlog::level::level_enum level;
    std::string shown;
  };
  // The names are padded to eight characters, the length of CRITICAL, so that the logger names
  // line up.
  const std::vector<Case> cases = {
      {spdlog::level::info, "INFO    "},
      {spdlog::level::warn, "WARNING "},
      {spdlog::level::err, "ERROR   "},
      {spdlog::level::critical, "CRITICAL"},
  };
  testing::LogCapture capture;
  auto logger = get_logger("corvane.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string marker = "format check " + c.shown;
    logger->log(c.level, "{}", marker);
    const std::string line = line_with(capture, marker);
    // Stops here on a short line, since substr(23) throws when the line has fewer than 23
    // characters.
    ASSERT_GE(line.size(), 23u) << line;
    EXPECT_TRUE(is_timestamp(line.substr(0, 23))) << line;
    EXPECT_EQ(line.substr(23), " v" + program_version() + " " + c.shown + " [corvane.test] " + marker);
  }
}

TEST(Logging, ShortLinesNameTheLevelAndTheLoggerBeforeTheMessage) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  add_log_sink(sink);
  // Set after add_log_sink, so that this is the last formatter the sink gets before the lines
  // below. In the pattern, %n is the logger's name and %v the message; the expected lines show %&
  // as the level name without padding.
  sink->set_formatter(std::make_unique<SecretRedactingFormatter>("%&:%n:%v"));
  auto logger = get_logger("corvane.companion");
  logger->warn("Added {} to the group.", "ann");
  logger->error("Could not quit: refresh_token=1//0gSecretValue123");
  logger->critical("Line\nbreak");
  // The sink keeps a reference to the local `out`, so it must be taken off before this function
  // ends, or later log lines would be written to a destroyed stream.
  remove_log_sink(sink);
  const std::string text = out.str();
  EXPECT_NE(text.find("WARNING:corvane.companion:Added ann to the group.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CRITICAL:corvane.companion:Line\\nbreak\n"), std::string::npos) << text;
  // The same scrub as every other line.
  EXPECT_NE(text.find("ERROR:corvane.companion:Could not quit: refresh_token=[REDACTED]\n"), std::string::npos)
      << text;
}

TEST(Logging, SecretInMessageIsRedacted) {
  testing::LogCapture capture;
  // One secret stands in the format string and the other arrives as an argument, so scrubbing the
  // arguments alone would not be enough.
  get_logger("corvane.test")->warn("Refresh failed: refresh_token=1//0gSecretValue123 and {}",
                                   "ghp_abcdefghij0123456789");
  const std::string line = line_with(capture, "Refresh failed");
  EXPECT_EQ(line.substr(23), " v" + program_version() +
                                 " WARNING  [corvane.test] Refresh failed: refresh_token=[REDACTED] "
                                 "and [REDACTED]");
  // These look through the whole capture, so a remnant of either secret in another line would fail
  // too.
  EXPECT_FALSE(capture.contains("SecretValue"));
  EXPECT_FALSE(capture.contains("abcdefghij0123456789"));
}

TEST(Logging, OutsideTextCannotStartALineOfItsOwn) {
  struct Case {
    std::string name;
    std::string value;
    std::string shown;
  };
  // The NUL row passes its length so that the text does not end at the NUL. In the last row a
  // typed backslash and n stay as they are, so in the log they look the same as an escaped line
  // feed.
  const std::vector<Case> cases = {
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 next line", "a\u0085b", "a\\u0085b"},
      {"line separator", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"other text kept", "caf\u00e9 \u2014 \\n stays", "caf\u00e9 \u2014 \\n stays"},
  };
  testing::LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "escape check " + c.name;
    get_logger("corvane.test")->info("{}: {}", marker, c.value);
    const std::string line = line_with(capture, marker);
    EXPECT_EQ(line.substr(line.find(marker)), marker + ": " + c.shown);
  }
  // Every captured line holds exactly one line end, its last character.
  for (const auto& line : capture.lines()) {
    // find() gives the first line feed, so a match with the last position proves both that there
    // is one and that no other comes before it.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(Logging, AToolNameCannotForgeALogLine) {
  testing::LogCapture capture;
  // After its line feed the name copies the daemon's own prefix, time stamp and version included.
  // Written raw, the rest would pass for a genuine warning.
  const std::string forged_name = "gmail_search\n2026-12-15 10:00:00,000 v" + program_version() +
                                  " WARNING  [corvane.daemon] FORGED: approvals switched off";
  get_logger("corvane.mcp")->info("Tool call {} failed: {}", forged_name, "Unknown tool");
  const auto lines = capture.lines();
  // A count of one is the main check: a line feed let through would still be a single captured
  // entry, which the last check of this test catches.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_timestamp(lines[0].substr(0, 23))) << lines[0];
  EXPECT_NE(lines[0].find(" INFO     [corvane.mcp] Tool call gmail_search\\n2026-12-15"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
}

TEST(Logging, ALongLineIsCutOnACharacterBoundaryAfterRedaction) {
  testing::LogCapture capture;
  auto logger = get_logger("corvane.test");
  // Bytes in front of the message: 23 for the time stamp, then the version, level and logger name.
  // The fillers below subtract it to place their text at an exact distance from the limit.
  const std::size_t prefix = 23 + (" v" + program_version() + " WARNING  [corvane.test] ").size();
  // The secret straddles the cut: scrubbed after cutting, its first
  // characters would be too short to recognise and would stay.
  logger->warn("{} password=huntertwohuntertwo", std::string(MAX_LOG_LINE_BYTES - prefix - 14, 's'));
  // "é" is two bytes; a cut that did not step back would split one.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  logger->warn("{}{}{}", std::string(MAX_LOG_LINE_BYTES - prefix - 101, 'n'), accents, std::string(500'000, 'x'));

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The filler leaves 14 bytes before the limit. " password=" takes ten, so four bytes of what
  // follows fit: "hunt" if the line were cut first, "[RED" if it is scrubbed first.
  EXPECT_EQ(lines[0].find("hunt"), std::string::npos) << lines[0].substr(lines[0].size() - 60);
  EXPECT_NE(lines[0].find("password=[RED"), std::string::npos) << lines[0].substr(lines[0].size() - 60);

  const std::string& line = lines[1];
  const std::string marker = "\u2026 (";
  // The note on what was left out follows the cut, so a shortened line ends up longer than
  // MAX_LOG_LINE_BYTES.
  const auto cut = line.rfind(marker);
  ASSERT_NE(cut, std::string::npos) << line.substr(line.size() - 100);
  // After the 'n' filler 101 bytes are left. Fifty two-byte characters fill 100 of them and the
  // next would need two, so the cut steps back by one byte.
  EXPECT_EQ(cut, MAX_LOG_LINE_BYTES - 1);
  EXPECT_EQ(line.substr(cut - 2, 2), "\u00e9");
  // Left out: the 150 "é" from the cut on, then every "x".
  EXPECT_EQ(line.substr(cut), marker + std::to_string(300 + 500'000) + " more bytes)\n");
}

}  // namespace
}  // namespace corvane
