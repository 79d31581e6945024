// Tests of the daemon's log line: its format and the scrubbing of secrets
// from every formatted line.
#include "corvane/logging.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "corvane/principal.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

// True for "YYYY-MM-DD HH:MM:SS,mmm".
bool is_timestamp(const std::string& text) {
  // A pattern of 23 characters in which 'd' accepts any digit. Values are not checked for range,
  // so an hour of 77 would pass.
  const std::string shape = "dddd-dd-dd dd:dd:dd,ddd";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Without the cast a byte above 0x7f could reach isdigit as a negative number, which is
    // undefined.
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                    : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The single captured line containing `marker`, without its line end.
std::string line_with(const testing::LogCapture& capture, const std::string& marker) {
  std::string found;
  for (const auto& line : capture.lines()) {
    if (line.find(marker) == std::string::npos) continue;
    // A second match is reported but does not stop the search, so the later line replaces the
    // earlier one. With no match the result is an empty string.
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
  // Shorter names are filled with spaces to eight characters, so the bracketed logger name starts
  // in the same column at each level.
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
    // An ASSERT, because the substr(23) below would throw on a shorter line.
    ASSERT_GE(line.size(), 23u) << line;
    EXPECT_TRUE(is_timestamp(line.substr(0, 23))) << line;
    EXPECT_EQ(line.substr(23), " v" + program_version() + " " + c.shown + " [corvane.test] " + marker);
  }
}

TEST(Logging, SecretInMessageIsRedacted) {
  testing::LogCapture capture;
  // The first secret is recognised by its key and the second, a bare argument without one, by its
  // own form.
  get_logger("corvane.test")->warn("Refresh failed: refresh_token=1//0gSecretValue123 and {}",
                                   "ghp_abcdefghij0123456789");
  const std::string line = line_with(capture, "Refresh failed");
  EXPECT_EQ(line.substr(23), " v" + program_version() +
                                 " WARNING  [corvane.test] Refresh failed: refresh_token=[REDACTED] "
                                 "and [REDACTED]");
  // Searches every captured line, not only the one compared above.
  EXPECT_FALSE(capture.contains("SecretValue"));
  EXPECT_FALSE(capture.contains("abcdefghij0123456789"));
}

}  // namespace
}  // namespace corvane
