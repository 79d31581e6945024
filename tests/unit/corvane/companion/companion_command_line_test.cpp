// Tests of the companion's command line: its three shapes per platform and
// the usage errors that end it with status 2.
#include "corvane/companion/companion_command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane::companion {
namespace {

TEST(CompanionCommandLine, ChoosesAShapeOrEndsWithAUsageError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* platform;
    std::optional<Shape> shape;  // none: a usage error
    std::string action;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an action", {"--action", "open-approvals"}, "linux", Shape::action, "open-approvals", ""},
      {"an action with =", {"--action=quit"}, "linux", Shape::action, "quit", ""},
      {"the last of two actions", {"--action", "quit", "--action", "recovery-code"}, "linux", Shape::action,
       "recovery-code", ""},
      {"serve", {"--serve"}, "linux", Shape::serve, "", ""},
      {"the tray on macOS", {}, "darwin", Shape::tray, "", ""},
      {"the tray on Windows", {}, "win32", Shape::tray, "", ""},
      {"nothing on Linux", {}, "linux", std::nullopt, "",
       "--action or --serve is required on this platform (this build has no tray icon)"},
      {"both", {"--serve", "--action", "quit"}, "darwin", std::nullopt, "",
       "--action and --serve are mutually exclusive"},
      {"an unknown action", {"--action", "open-security"}, "linux", std::nullopt, "", "open-security"},
      {"an action without its value", {"--action"}, "linux", std::nullopt, "", "--action"},
      {"an unknown option", {"--tray"}, "darwin", std::nullopt, "", "--tray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    const auto parsed = parse_command_line(c.args, c.platform, out, err);
    EXPECT_TRUE(out.str().empty());
    if (c.shape) {
      ASSERT_TRUE(std::holds_alternative<CompanionCommand>(parsed)) << err.str();
      EXPECT_EQ(std::get<CompanionCommand>(parsed).shape, *c.shape);
      EXPECT_EQ(std::get<CompanionCommand>(parsed).action, c.action);
      EXPECT_TRUE(err.str().empty());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<int>(parsed));
    EXPECT_EQ(std::get<int>(parsed), 2);
    const std::string text = err.str();
    EXPECT_EQ(text.rfind(std::string(USAGE_LINE) + "\ncorvane-companion: error: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(CompanionCommandLine, HelpNamesBothOptionsAndEndsWithStatusZero) {
  std::ostringstream out;
  std::ostringstream err;
  const auto parsed = parse_command_line({"--help"}, "linux", out, err);
  ASSERT_TRUE(std::holds_alternative<int>(parsed));
  EXPECT_EQ(std::get<int>(parsed), 0);
  const std::string help = out.str();
  for (const char* part : {"--action", "--serve", "open-approvals", "recovery-code", "On Linux, this or --serve is "
                                                                                      "required."}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
  EXPECT_TRUE(err.str().empty());
}

}  // namespace
}  // namespace corvane::companion
