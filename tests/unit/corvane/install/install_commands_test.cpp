/*
 * Checks which command names a program and which way into the companion is described, for a
 * packaged and for a developer build. The tests force one kind of build or platform through
 * process-wide overrides, then call the function. The fixture's destructor clears both overrides
 * even when an assertion ends a test early, so no setting reaches the next test.
 */
#include "corvane/install/install_commands.hpp"

#include <gtest/gtest.h>

#include "corvane/platform.hpp"

namespace corvane {
namespace {

// Restores the build kind and platform the test changed.
class InstallCommands : public ::testing::Test {
 protected:
  ~InstallCommands() override {
    set_bundled_override(std::nullopt);
    set_platform_override(std::nullopt);
  }
};

TEST_F(InstallCommands, ProgramsAreNamedByWhatExists) {
  const auto self = running_program();
  ASSERT_FALSE(self.empty());
  // The running test is a program that surely exists beside itself, so its full path comes back; a
  // name with no file behind it comes back unchanged.
  EXPECT_EQ(program_command(self.filename().string()), self.string());
  EXPECT_EQ(program_command("corvane-no-such-program"), "corvane-no-such-program");
  set_bundled_override(false);
  EXPECT_EQ(daemon_command(), self.string());
  set_bundled_override(true);
  EXPECT_EQ(daemon_command(), "corvane-app");
}

TEST_F(InstallCommands, TheCompanionsWayInFollowsTheInstall) {
  struct Case {
    const char* name;
    bool packaged;
    const char* platform;
    std::string expected;
  };
  // The developer row gets its text from program_command, so it holds whether or not a companion
  // has been built next to this test.
  const std::vector<Case> cases = {
      {"packaged linux", true, "linux", "the Corvane entry in your applications menu"},
      {"packaged macOS", true, "darwin", "the Corvane menu-bar icon"},
      {"packaged windows", true, "win32", "the Corvane tray icon"},
      {"developer build", false, "linux",
       "`" + program_command("corvane-companion") + " --action open-settings` in a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_bundled_override(c.packaged);
    set_platform_override(std::string(c.platform));
    EXPECT_EQ(companion_way_in("open-settings"), c.expected);
  }
}

}  // namespace
}  // namespace corvane
