// Tests of the elevated provisioning runs: quoting and the exact argument
// vectors per platform, the safety checks a script must pass before it runs
// with administrator rights, and the automatic enable that
// enforce_separation tries before it refuses.
#include "corvane/daemon/separation_elevation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/daemon/separation_fixture.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/paths.hpp"
#include "text_cases.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::exited;
using testing::ScopedEnv;

// Follows an elevated run from its parts to its outcome. The quoting tests feed text to pure
// functions, and PosixScriptSafety changes owners and modes of real files. In ElevationRuns,
// refusal() calls enforce_separation, which checks the script, hands argument vectors to the
// recording runner_ and then decides by the marker file. The `respond` callback plays the elevated
// script and may write that marker. The runner, the fake Windows security and the overrides are
// shared state, so the table loops reset what they use before each case.
const std::string ENABLE_REFUSAL_END =
    "Run 'sudo corvane-privilege-separation enable' to fix this, then restart Corvane.";

// A word of harmless characters comes back unchanged and other words are wrapped in single quotes.
// A single quote can't be escaped inside such quotes, so o'neil closes the quotes, adds the quote
// as "'" and opens them again. The empty string must become '' or the argument would vanish from
// the command line.
TEST(ElevationQuoting, PosixShellWords) {
  testing::run_text_cases(
      {
          {"empty", "", "''"},
          {"plain path unchanged", "/usr/sbin/corvane-privilege-separation", "/usr/sbin/corvane-privilege-separation"},
          {"blank", "/Applications/Corvane App/x.sh", "'/Applications/Corvane App/x.sh'"},
          {"single quote", "o'neil", "'o'\"'\"'neil'"},
          {"shell characters", "a;b$(c)", "'a;b$(c)'"},
      },
      [](std::string_view s) { return posix_quote(s); });
}

// Backslashes and double quotes both need a backslash in front, and the result must be as if
// backslashes were doubled first. The input a\"b gives a, two backslashes, an escaped quote and b.
// Escaping the quote first would double its new backslash too, and the quote would then end the
// literal.
TEST(ElevationQuoting, AppleScriptLiterals) {
  testing::run_text_cases(
      {
          {"plain", "x enable --auto", "\"x enable --auto\""},
          {"backslash doubled", R"(a\b)", R"("a\\b")"},
          {"quote escaped", R"(say "hi")", R"("say \"hi\"")"},
          {"backslash before a quote", R"(a\"b)", R"("a\\\"b")"},
      },
      [](std::string_view s) { return applescript_literal(s); });
  // Two layers meet here: the shell word keeps its single quotes, which mean nothing special to
  // AppleScript, and the whole command becomes one double-quoted literal.
  EXPECT_EQ(administrator_applescript("'/A B/x.sh' enable --auto"),
            R"(do shell script "'/A B/x.sh' enable --auto" with administrator privileges)");
}

// These are the rules by which Windows programs split a command line. Backslashes count as escapes
// only in front of a double quote, so C:\x.ps1 stays as it is. In a\\"b the two backslashes become
// four and a fifth escapes the quote. A trailing backslash in a quoted argument is doubled, or it
// would escape the closing quote.
TEST(ElevationQuoting, WindowsCommandLinesAndPowerShellLiterals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain words", {"-File", R"(C:\x.ps1)", "enable"}, R"(-File C:\x.ps1 enable)"},
      {"a path with blanks stays one argument",
       {"-File", R"(C:\Program Files\Corvane\privilege-separation.ps1)"},
       R"(-File "C:\Program Files\Corvane\privilege-separation.ps1")"},
      {"empty argument", {"a", "", "b"}, R"(a "" b)"},
      {"embedded quote", {R"(say "hi")"}, R"("say \"hi\"")"},
      {"trailing backslash inside quotes is doubled", {R"(C:\dir with blank\)"}, R"("C:\dir with blank\\")"},
      {"backslashes before a quote", {R"(a\\"b)"}, R"("a\\\\\"b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_command_line(c.args), c.expected);
  }
  // Inside a PowerShell single-quoted literal the only special character is the quote itself,
  // written twice.
  EXPECT_EQ(powershell_literal("it's"), "'it''s'");
}

TEST(ElevationQuoting, WindowsRunAsArgv) {
  {
    // Without SystemRoot the tool path falls back to C:\Windows. The block ends this setting
    // before the next one is made.
    ScopedEnv system_root("SystemRoot", std::nullopt);
    EXPECT_EQ(windows_system32_tool("net.exe"), R"(C:\Windows\System32\net.exe)");
  }
  // The trailing backslash is deliberate input: the tool path must still have a single separator
  // before System32.
  ScopedEnv system_root("SystemRoot", R"(D:\WinNT\)");
  const std::string powershell = R"(D:\WinNT\System32\WindowsPowerShell\v1.0\powershell.exe)";
  // The arguments are quoted twice, from the inside out. First they become one Windows command
  // line, where the blank puts double quotes around the path. Then that line becomes a PowerShell
  // literal, where o'p turns into o''p. -Wait and -PassThru let the outer PowerShell exit with the
  // elevated process's own status instead of returning at once.
  EXPECT_THAT(windows_runas_argv({"-NoProfile", "-File", R"(C:\Program Files\Corvane\o'p.ps1)", "enable"}),
              ElementsAre(powershell, "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                          "$p = Start-Process -FilePath '" + powershell +
                              R"(' -Verb RunAs -Wait -PassThru -ArgumentList '-NoProfile -File "C:\Program )"
                              R"(Files\Corvane\o''p.ps1" enable'; exit $p.ExitCode)"));
}

// The POSIX check on a tree whose parents are root's; each case loosens one thing.
class PosixScriptSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees an empty script_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand paths to another uid";
    // Two folder levels let the cases loosen the script's own directory and one further up
    // separately.
    script_ = tree_.script("scripts/sub/enable.sh");
  }
  testing::RootOwnedTree tree_;
  fs::path script_;
};

TEST_F(PosixScriptSafety, ScriptAndEveryDirectoryAbove) {
  const fs::path sub = script_.parent_path();
  const fs::path scripts = sub.parent_path();
  // The group that may write to directories: wheel where the group database has it, else gid 0.
  // The allowance covers directories only; a script writable by this same group is still refused.
  const gid_t trusted_gid = [] {
    const group* wheel = ::getgrnam("wheel");
    return wheel != nullptr ? wheel->gr_gid : 0;
  }();
  struct Case {
    std::string name;
    fs::path path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    // No value means the script may run elevated; otherwise this is the exact problem text.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"as installed", script_, 0, 0, 0755, std::nullopt},
      {"script owned by the person", script_, 12345, 0, 0755,
       script_.string() + " is owned by uid 12345, not root"},
      {"script group-writable", script_, 0, 0, 0775, script_.string() + " is group- or world-writable (mode 0775)"},
      {"script group-writable even by the trusted group", script_, 0, trusted_gid, 0775,
       script_.string() + " is group- or world-writable (mode 0775)"},
      {"script world-writable", script_, 0, 0, 0757, script_.string() + " is group- or world-writable (mode 0757)"},
      {"its directory owned by the person", sub, 12345, 0, 0755, sub.string() + " is owned by uid 12345, not root"},
      {"a directory further up world-writable", scripts, 0, 0, 0777,
       scripts.string() + " is group- or world-writable (mode 0777)"},
      {"a directory group-writable by another group", scripts, 0, 12345, 0775,
       scripts.string() + " is group- or world-writable (mode 0775)"},
      {"a directory group-writable by the trusted group", scripts, 0, trusted_gid, 0775, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(c.path.c_str(), c.uid, c.gid), 0);
    // chmod sets the bits regardless of the umask, so the mode quoted in the message is exactly
    // the one in the table.
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    // The argument is script_ even when the case changed a directory, which shows that the check
    // climbs the parents and names the one at fault. It is an EXPECT so that a mismatch still
    // reaches the restoring calls below.
    EXPECT_EQ(posix_script_elevation_problem(script_), c.expected);
    // Back to root and 0755, since a leftover change would make the following cases report this
    // path instead of their own.
    ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), 0755), 0);
  }
  // A script that can't be examined counts as a problem, not as a pass.
  EXPECT_EQ(posix_script_elevation_problem(sub / "missing.sh"),
            "could not stat " + (sub / "missing.sh").string() + ": No such file or directory");
}

// A symbolic link resolves to its target, so the path that is checked and the path that is run are
// the same file even if the link is later pointed elsewhere. A path that doesn't exist comes back
// unchanged.
TEST_F(PosixScriptSafety, WhatRunsIsWhatWasChecked) {
  const fs::path link = tree_.path() / "link.sh";
  fs::create_symlink(script_, link);
  EXPECT_EQ(resolved_script(link), script_);
  EXPECT_EQ(resolved_script(tree_.path() / "missing.sh"), tree_.path() / "missing.sh");
}

class ElevationRuns : public testing::SeparationFixture {
 protected:
  // The base SetUp goes first: it installs the fakes and points the script override at a file that
  // doesn't exist, which the last line replaces. It also has to precede the skip, because TearDown
  // runs for skipped tests too and puts back what the base saved. The blanks in the script's name
  // make each platform's quoting matter.
  void SetUp() override {
    SeparationFixture::SetUp();
    if (!running_as_root()) GTEST_SKIP() << "needs a root-owned tree for a script that may run elevated";
    script_ = tree_.script("libexec/corvane privilege separation.sh");
    set_installer_script_override(script_);
  }
  // The provisioning as the fake runs it: the marker appears.
  platform::ProcessResult provision(const std::string& platform) {
    // The marker names the current account as the service account. Unlike write_marker this
    // doesn't call reset_cache, so enforce_separation has to notice the new file by itself.
    testing::write_file(marker(), testing::separation_marker(platform, current_user_name()));
    return exited(0);
  }
  // Returns the refusal's text, or "" when enforcement passed. Exceptions of other types go
  // through and fail the test.
  std::string refusal() {
    try {
      enforce_separation();
    } catch (const PrivilegeSeparationError& e) {
      return e.what();
    }
    return "";
  }

  testing::RootOwnedTree tree_;
  fs::path script_;
};

TEST_F(ElevationRuns, LinuxAutomaticEnable) {
  // pkexec gets the path as its own argument with no shell between, so the blanks need no quotes.
  // The command line suggested in the "no pkexec" case is meant for a shell and does quote it.
  const std::vector<std::string> pkexec_argv = {"/usr/bin/pkexec", script_.string(), "enable", "--auto"};
  struct Case {
    std::string name;
    bool pkexec;
    // Runs after the loop has set the defaults, so a case states only how it differs from a
    // successful run with pkexec.
    std::function<void()> arrange;
    std::vector<std::vector<std::string>> argvs;
    std::string log;
    bool refused;
  };
  // The marker decides, not the exit status: a run that ends with 0 but writes no marker is logged
  // as enabled and still refused. An empty `argvs` means that nothing was launched, as for a
  // script with the wrong owner.
  const std::vector<Case> cases = {
      {"the prompt is accepted", true,
       [this] { runner_->respond = [this](const platform::ProcessRequest&) { return provision("linux"); }; },
       {pkexec_argv}, "privilege separation enabled automatically", false},
      {"the prompt is declined", true,
       [this] {
         // pkexec exits with 126 when the person dismisses the dialog. Its error text goes into
         // the log without the trailing newline.
         runner_->respond = [](const platform::ProcessRequest&) {
           return exited(126, "Error executing command as another user: Request dismissed\n");
         };
       },
       {pkexec_argv},
       "automatic privilege-separation enable did not complete: Error executing command as another user: Request "
       "dismissed",
       true},
      {"a successful run that wrote no marker still refuses", true, [] {}, {pkexec_argv},
       "privilege separation enabled automatically", true},
      {"the run times out", true,
       [this] {
         // Only timed_out is set here; the 300 seconds in the log come from the request's own
         // limit.
         runner_->respond = [](const platform::ProcessRequest&) {
           platform::ProcessResult result;
           result.timed_out = true;
           return result;
         };
       },
       {pkexec_argv}, "automatic privilege-separation enable did not run: timed out after 300 seconds", true},
      {"no pkexec", false, [] {}, {},
       "no pkexec on this system -- cannot prompt for a password to enable privilege separation automatically. "
       "Run: sudo '" + script_.string() + "' enable",
       true},
      {"a script owned by the person is never run", true,
       [this] { ASSERT_EQ(::chown(script_.c_str(), 12345, 0), 0); }, {},
       "skipping automatic privilege-separation enable: " + script_.string() + " is owned by uid 12345, not root",
       true},
      {"no script", true, [this] { set_installer_script_override(tree_.path() / "missing.sh"); }, {},
       "no privilege-separation provisioning script found for linux -- nothing to run", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no marker, no recorded requests, a runner that answers with exit
    // status 0 and a root-owned script. The chown undoes the case that gives the script to uid
    // 12345.
    remove_marker();
    runner_->requests.clear();
    runner_->respond = nullptr;
    ASSERT_EQ(::chown(script_.c_str(), 0, 0), 0);
    set_installer_script_override(script_);
    set_pkexec_available_override(c.pkexec);
    c.arrange();
    testing::LogCapture log;
    const std::string text = refusal();
    EXPECT_EQ(runner_->argvs(), c.argvs);
    for (const auto& request : runner_->requests) EXPECT_EQ(request.timeout, std::chrono::seconds(300));
    EXPECT_TRUE(log.contains(c.log)) << c.log;
    if (c.refused) {
      // Only the ending is compared here; the gates tests compare the whole text.
      EXPECT_THAT(text, HasSubstr(ENABLE_REFUSAL_END));
    } else {
      EXPECT_EQ(text, "");
      EXPECT_TRUE(is_enabled());
    }
  }
}

// Prompting is possible throughout, so the empty request list at the end shows that the gate
// itself held back: first for a source run, then for a packaged build that already has its marker.
TEST_F(ElevationRuns, OnlyAPackagedUnseparatedBuildPrompts) {
  set_pkexec_available_override(true);
  set_bundled_override(false);
  EXPECT_EQ(refusal(), "");
  write_marker(testing::separation_marker("linux", current_user_name()));
  set_bundled_override(true);
  EXPECT_EQ(refusal(), "");
  EXPECT_THAT(runner_->requests, IsEmpty());
}

TEST_F(ElevationRuns, MacosChecksTheSignatureThenPromptsThroughOsascript) {
  ScopedPlatform mac("darwin");
  const auto bundle = app_bundle_path();
  ASSERT_TRUE(bundle);
  const std::vector<std::string> codesign = {"/usr/bin/codesign", "--verify", "--deep", bundle->string()};
  // osascript takes the program as a single -e argument, with the path in single quotes for the
  // shell that AppleScript starts.
  const std::vector<std::string> osascript = {
      "/usr/bin/osascript", "-e",
      "do shell script \"'" + script_.string() + "' enable --auto\" with administrator privileges"};
  // Only the second command writes the marker, so passing depends on the prompt and not on the
  // signature check.
  runner_->respond = [this](const platform::ProcessRequest& request) {
    return request.argv[0] == "/usr/bin/codesign" ? exited(0) : provision("darwin");
  };
  testing::LogCapture log;
  EXPECT_EQ(refusal(), "");
  EXPECT_EQ(runner_->argvs(), (std::vector<std::vector<std::string>>{codesign, osascript}));
  // Stops here on a wrong count, because the next lines index the list.
  ASSERT_EQ(runner_->requests.size(), 2u);
  EXPECT_EQ(runner_->requests[0].timeout, std::chrono::seconds(60));
  EXPECT_EQ(runner_->requests[1].timeout, std::chrono::seconds(300));
  EXPECT_TRUE(log.contains("privilege separation enabled automatically"));
}

// The script passes the POSIX check in each case, so the result comes from codesign alone. A
// non-zero exit means the signature "does not verify"; a timeout or a failed start means it could
// not be checked. All three are problems, so an unanswered check doesn't count as a pass.
TEST_F(ElevationRuns, MacosSignatureProblems) {
  ScopedPlatform mac("darwin");
  const std::string bundle = app_bundle_path()->string();
  struct Case {
    std::string name;
    platform::ProcessResult result;
    std::string expected;
  };
  platform::ProcessResult timed_out;
  timed_out.timed_out = true;
  platform::ProcessResult not_started;
  not_started.start_error = "No such file or directory";
  const std::vector<Case> cases = {
      {"does not verify", exited(1, "  a sealed resource is missing or invalid\n"),
       bundle + "'s signature does not verify: a sealed resource is missing or invalid"},
      {"times out", timed_out, "could not verify " + bundle + "'s signature: timed out after 60 seconds"},
      {"cannot run", not_started, "could not verify " + bundle + "'s signature: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_->requests.clear();
    runner_->respond = [&c](const platform::ProcessRequest&) { return c.result; };
    EXPECT_EQ(macos_auto_enable_script_problem(script_), c.expected);
    // One request per case: a failed signature check is not repeated and leads to no prompt from
    // this function.
    EXPECT_EQ(runner_->requests.size(), 1u);
  }
  // A source run has no bundle: the POSIX test alone decides.
  runner_->requests.clear();
  set_bundled_override(false);
  EXPECT_EQ(macos_auto_enable_script_problem(script_), std::nullopt);
  EXPECT_THAT(runner_->requests, IsEmpty());
}

TEST_F(ElevationRuns, WindowsScriptSafetyReadsTheLists) {
  // Forward slashes let parent_path() find the folder on a POSIX host too, where a backslash is an
  // ordinary character. The paths are only keys into the fake's map.
  const fs::path dir = "C:/Program Files/Corvane";
  const fs::path script = dir / "privilege-separation.ps1";
  // An entry is an allow entry unless its third value is false.
  const platform::Ace admins{"BUILTIN\\Administrators", platform::FILE_ALL_ACCESS};
  const platform::Ace users_read{"BUILTIN\\Users", platform::FILE_GENERIC_READ_EXECUTE};
  struct Case {
    std::string name;
    std::map<fs::path, std::vector<platform::Ace>> dacls;
    std::optional<std::string> expected;
  };
  // Append, write, delete and changing the list itself all count as writing, while read and
  // execute do not. Everyone appears twice in the second case but is named once, after
  // BUILTIN\Users. A path missing from the map has an unreadable list, which is reported as a
  // problem.
  const std::vector<Case> cases = {
      {"administrators only", {{script, {admins, users_read}}, {dir, {admins, users_read}}}, std::nullopt},
      {"writers named once, sorted",
       {{script,
         {admins, {"Everyone", platform::FILE_APPEND_DATA}, {"BUILTIN\\Users", platform::FILE_WRITE_DATA},
          {"Everyone", platform::WRITE_DAC}}},
        {dir, {admins}}},
       script.string() + " is writable by BUILTIN\\Users, Everyone"},
      {"a deny entry writes nothing",
       {{script, {admins, {"Everyone", platform::FILE_ALL_ACCESS, false}}}, {dir, {admins}}},
       std::nullopt},
      {"its directory is writable", {{script, {admins}}, {dir, {admins, {"DESKTOP-1\\alice", platform::DELETE}}}},
       dir.string() + " is writable by DESKTOP-1\\alice"},
      {"unreadable list", {{dir, {admins}}}, "could not read " + script.string() + "'s ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole map, so no list from an earlier case remains.
    security_->dacls = c.dacls;
    EXPECT_EQ(windows_script_elevation_problem(script), c.expected);
  }
}

TEST_F(ElevationRuns, WindowsPromptsThroughRunAs) {
  ScopedPlatform windows("win32");
  ScopedEnv system_root("SystemRoot", std::nullopt);
  // Both the script and its folder need a readable list, and neither Administrators nor SYSTEM
  // counts as an outside writer.
  security_->dacls[script_] = {{"BUILTIN\\Administrators", platform::FILE_ALL_ACCESS}};
  security_->dacls[script_.parent_path()] = {{"NT AUTHORITY\\SYSTEM", platform::FILE_ALL_ACCESS}};
  runner_->respond = [this](const platform::ProcessRequest&) { return provision("win32"); };
  testing::LogCapture log;
  EXPECT_EQ(refusal(), "");
  // The expected vector is built by the function that has its own exact test above. Unlike the
  // Linux and macOS runs, this one passes `enable` without --auto.
  EXPECT_EQ(runner_->argvs(),
            (std::vector<std::vector<std::string>>{windows_runas_argv(
                {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script_.string(), "enable"})}));
  // Checks the last argument, the PowerShell command text, literally: the path has blanks, so it
  // must sit in double quotes within the single-quoted list.
  EXPECT_THAT(runner_->argvs().at(0).back(),
              HasSubstr("-ArgumentList '-NoProfile -ExecutionPolicy Bypass -File \"" + script_.string() +
                        "\" enable'"));
  EXPECT_TRUE(log.contains("privilege separation enabled automatically"));
}

}  // namespace
}  // namespace corvane::daemon
