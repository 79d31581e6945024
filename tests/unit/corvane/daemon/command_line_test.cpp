/*
 * Checks the daemon's command line at two levels. parse_command_line is called directly with
 * string streams and yields either a CommandLine or an int, the exit status: 0 for help, 2 for a
 * usage error. The DaemonMain fixture then drives main(args) inside a temporary installed layout,
 * with stdout and stderr captured, for runs that end before a daemon starts. Its cases depend on
 * the files they put into that layout, such as settings, an organization bundle or web_base_url,
 * and on the order in which main looks at its options.
 */
#include "corvane/daemon/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "corvane/daemon/daemon_main.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The later --config wins: b.yaml, joined with "=", replaces a.yaml, given as a separate word. The
// sign-in flags come back without their dashes in a fixed order, not as typed: --slack-oauth
// stands first here, yet gmail-oauth leads the list and is what first_sign_in_flag() returns.
TEST(CommandLine, ParsesOptionsAndOrdersSignInFlags) {
  std::ostringstream out, err;
  auto parsed = parse_command_line({"--slack-oauth", "--config", "a.yaml", "--gmail-oauth", "--config=b.yaml"}, out, err);
  ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << err.str();
  const auto& command = std::get<CommandLine>(parsed);
  EXPECT_EQ(command.config, "b.yaml");
  EXPECT_EQ(command.sign_in_flags, (std::vector<std::string>{"gmail-oauth", "slack-oauth"}));
  EXPECT_EQ(command.first_sign_in_flag(), "gmail-oauth");
  EXPECT_FALSE(command.print_sign_in_link);
  EXPECT_FALSE(command.windows_service);

  // An empty command line is valid, not a usage error. Both optionals are then nullopt, so a
  // caller has to test them before use.
  auto empty = parse_command_line({}, out, err);
  ASSERT_TRUE(std::holds_alternative<CommandLine>(empty));
  EXPECT_EQ(std::get<CommandLine>(empty).config, std::nullopt);
  EXPECT_EQ(std::get<CommandLine>(empty).first_sign_in_flag(), std::nullopt);
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--config"}, {"stray-argument"}};
  for (const auto& args : cases) {
    // front() requires each case to hold at least one argument; an empty list added above would be
    // undefined behaviour here.
    SCOPED_TRACE(args.front());
    std::ostringstream out, err;
    auto parsed = parse_command_line(args, out, err);
    ASSERT_TRUE(std::holds_alternative<int>(parsed));
    EXPECT_EQ(std::get<int>(parsed), 2);
    EXPECT_NE(err.str().find("Usage: corvane-app"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("corvane-app: error: "), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

TEST(CommandLine, HelpListsEverythingButTheServiceFlag) {
  std::ostringstream out, err;
  auto parsed = parse_command_line({"--help"}, out, err);
  ASSERT_TRUE(std::holds_alternative<int>(parsed));
  EXPECT_EQ(std::get<int>(parsed), 0);
  const std::string help = out.str();
  EXPECT_NE(help.find("Corvane daemon \u2014 governance UI and connector host."), std::string::npos);
  EXPECT_NE(help.find("--print-sign-in-link"), std::string::npos);
  EXPECT_NE(help.find("Print a one-time sign-in link for Corvane's own web UI and exit."), std::string::npos);
  // Walks the flag table itself, so a sign-in flag added there without a help entry fails this
  // test, with the flag's name as the message.
  for (auto flag : SIGN_IN_FLAGS) EXPECT_NE(help.find("--" + std::string(flag.flag)), std::string::npos) << flag.flag;
  EXPECT_EQ(help.find("--windows-service"), std::string::npos);
  EXPECT_NE(help.find("With no option, corvane-app starts the Corvane daemon and serves until it is stopped"),
            std::string::npos)
      << help;
}

// What an unconfirmed link may do is said as it holds on the install the
// help runs on: only a privilege-separated one refuses its approvals.
TEST(CommandLine, SignInLinkHelpSaysWhatHoldsOnThisInstall) {
  EXPECT_NE(print_sign_in_link_help(true).find("confirms it with you before the link is allowed to approve anything"),
            std::string::npos);
  // The two variants must exclude each other: an install without privilege separation must not
  // promise a confirmation step before approvals.
  const std::string unseparated = print_sign_in_link_help(false);
  EXPECT_EQ(unseparated.find("before the link is allowed to approve"), std::string::npos) << unseparated;
  EXPECT_NE(unseparated.find("this install is not privilege-separated, so a link you did not confirm can approve "
                             "too."),
            std::string::npos)
      << unseparated;

  std::ostringstream out, err;
  // The returned status is dropped because only the help text matters here. It proves that --help
  // uses the variant for the actual install, which the direct calls above cannot show.
  parse_command_line({"--help"}, out, err);
  std::string help = out.str();
  // CLI11 wraps the option texts: compare without the line breaks and indents.
  std::string flat;
  // A line break plus its indent becomes one space, so "is not\n      privilege-separated" reads
  // "is not privilege-separated". The inner loop stops on the last indent space, and the outer ++i
  // then steps to the next word.
  for (std::size_t i = 0; i < help.size(); ++i) {
    if (help[i] == '\n') {
      while (i + 1 < help.size() && help[i + 1] == ' ') ++i;
      flat += ' ';
    } else {
      flat += help[i];
    }
  }
  EXPECT_NE(flat.find("this install is not privilege-separated"), std::string::npos) << help;
}

// main() up to the point where a daemon would start, in an installed layout
// under a temporary home.
class DaemonMain : public testing::InstalledLayout {
 protected:
  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  // Both captures must be open before main runs and closed before the next run(), since gtest
  // allows one capturer per stream at a time. Reading the captured text is also what closes a
  // capture, so neither Get call may be skipped.
  Result run(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = main(args);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {status, out, ::testing::internal::GetCapturedStderr()};
  }
  // The log level is put back to INFO before the layout goes, so that a level set during a run
  // does not carry over into the next test.
  void TearDown() override {
    set_log_level("INFO");
    InstalledLayout::TearDown();
  }
  // A settings file that logs into the temporary tree.
  fs::path settings_file() {
    const fs::path path = home_.path() / "settings.yaml";
    write_file(path, "logging:\n  file: " + (home_.path() / "corvane.log").string() + "\n");
    return path;
  }
};

// Pins the precedence when options are combined: the service flag beats the sign-in link, which
// beats a sign-in flag. With both --print-sign-in-link and --windows-service, for example, stderr
// holds just the service message. The whole of stderr is compared, so an extra log line would fail
// too.
TEST_F(DaemonMain, AnswersWithoutStartingADaemon) {
  const std::string service_message =
      "--windows-service is how the Service Control Manager starts Corvane; it does nothing when run by hand. Use "
      "'sc.exe start Corvane' (or run corvane-app with no arguments for an ordinary foreground daemon).\n";
  const std::string not_running =
      "Corvane does not appear to be running in local mode -- there is no sign-in link to mint. (Organization mode "
      "signs in through its own /login page instead.)\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact
  };
  const std::vector<Case> cases = {
      {"service flag by hand", {"--windows-service"}, 1, service_message},
      {"service flag wins over the sign-in link", {"--print-sign-in-link", "--windows-service"}, 1, service_message},
      {"sign-in link without a running daemon", {"--print-sign-in-link"}, 1, not_running},
      {"sign-in link wins over a sign-in flag", {"--gmail-oauth", "--print-sign-in-link"}, 1, not_running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(DaemonMain, SignInLinkNeedsTheControlChannel) {
  // This file alone moves the run past the "not running" answer that the same option gets in the
  // test above; the failure then comes from the next step, the control channel.
  write_file(handoff_dir() / "web_base_url", "http://localhost:8765\n");
  const Result result = run({"--print-sign-in-link"});
  EXPECT_EQ(result.status, 1);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  EXPECT_EQ(result.err.rfind("Could not reach Corvane's control channel: ", 0), 0u) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST_F(DaemonMain, UsageErrorExitsWithTwo) {
  const Result result = run({"--no-such-option"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("Usage: corvane-app"), std::string::npos);
}

TEST_F(DaemonMain, BadSettingsRefuseWithAConfigurationError) {
  // A developer build: a packaged one that is not separated refuses before
  // it reads any settings.
  set_bundled_override(false);
  const fs::path list = home_.path() / "list.yaml";
  write_file(list, "- a\n");
  const fs::path broken = home_.path() / "broken.yaml";
  write_file(broken, "web: [unclosed\n");
  const fs::path nul = home_.path() / "nul.yaml";
  // The length is given explicitly because a literal made of NULs would count as an empty string.
  // The first of the three bytes is the one reported, hence offset 0.
  write_file(nul, std::string(3, '\0'));
  const fs::path utf16 = home_.path() / "utf16.yaml";
  write_file(utf16, "\xFF\xFE");
  struct Case {
    std::string name;
    fs::path file;
    std::string err_prefix;
  };
  // Each err_prefix is matched at the start of stderr, so a row can leave open wording that comes
  // from a parser, as the syntax error does.
  const std::vector<Case> cases = {
      {"a list", list, "Configuration error: Config file " + list.string() + " did not parse to a mapping\n"},
      {"a syntax error", broken, "Configuration error: "},
      {"NUL bytes", nul,
       "Configuration error: Could not read the file " + nul.string() +
           ": it holds a NUL byte at offset 0, so it is not UTF-8 text.\n"},
      {"a UTF-16 byte-order mark alone", utf16,
       "Configuration error: Could not read the file " + utf16.string() + ": it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes are taken before the run and compared afterwards, so a refusal that replaced the
    // file with defaults would be noticed.
    const std::string before = read_file(c.file);
    const Result result = run({"--config", c.file.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind(c.err_prefix, 0), 0u) << result.err;
    EXPECT_EQ(read_file(c.file), before) << "a refused file is never rewritten";
  }
}

// Slack is typed first, but Gmail comes first in the fixed order, so it is the one attempted. With
// no organization bundle it fails at once, and the absence of "Slack" in stderr shows that the run
// did not go on to the second flag.
TEST_F(DaemonMain, OnlyTheFirstSignInFlagRuns) {
  const Result result = run({"--config", settings_file().string(), "--slack-oauth", "--gmail-oauth"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Gmail OAuth setup failed: No organization config bundle is installed, so Gmail has no "
                            "OAuth app to sign in with."),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("Slack"), std::string::npos);
}

TEST_F(DaemonMain, ABrokenBundleStopsASignInWithAFatalError) {
  write_file(org_dir() / "org_config.json", "{not json");
  const fs::path settings = settings_file();
  const Result result = run({"--config", settings.string(), "--slack-oauth"});
  EXPECT_EQ(result.status, 1);
  const std::string expected = "Fatal error: Organization config at " + (org_dir() / "org_config.json").string() +
                               " is not valid JSON: ";
  // The leading newline demands that the message starts a line of its own and that something was
  // written to stderr before it.
  EXPECT_NE(result.err.find("\n" + expected), std::string::npos) << result.err;
  // Logged too, since logging was set up by then.
  EXPECT_NE(testing::read_file(home_.path() / "corvane.log").find("ERROR    [corvane.daemon] " + expected),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::daemon
