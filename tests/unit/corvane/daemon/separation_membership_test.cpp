// Tests of the companion's side of separation: the recorded members of the
// service group, whether the person's membership is pending, and the
// elevated "enable --for-user" run that completes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane/daemon/separation_elevation.hpp"
#include "corvane/daemon/separation_fixture.hpp"
#include "corvane/daemon/separation_gates.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::exited;
using testing::ScopedEnv;

// Sample net.exe output: a header, a row of dashes, one member per line, then a closing sentence,
// all with CRLF ends. It mixes a machine-qualified, a service-qualified and a bare name, so one
// report covers the cutting of prefixes.
const std::string NET_REPORT =
    "Alias name     CorvaneUsers\r\nComment\r\n\r\nMembers\r\n\r\n"
    "-------------------------------------------------------------------------------\r\n"
    "DESKTOP-1\\alice\r\nNT SERVICE\\Corvane\r\nbob\r\nThe command completed successfully.\r\n\r\n";

TEST(PerUserCommandText, PerPlatform) {
  {
    ScopedPlatform linux_tag("linux");
    // The space in the path forces single quotes. The apostrophe in o'neil ends the quoted string,
    // is written inside double quotes, and the string opens again, so a POSIX shell reads the name
    // as one word.
    EXPECT_EQ(per_user_command_text("/opt/Corvane App/enable.sh", "o'neil"),
              "sudo '/opt/Corvane App/enable.sh' enable --for-user 'o'\"'\"'neil'");
    // Neither word holds a character the shell would treat specially, so both must appear without
    // quotes.
    EXPECT_EQ(per_user_command_text("/usr/sbin/corvane-privilege-separation", "alice"),
              "sudo /usr/sbin/corvane-privilege-separation enable --for-user alice");
  }
  ScopedPlatform windows("win32");
  // Windows takes double quotes around the path and spells the option -ForUser. The remark in
  // parentheses is part of the returned text.
  EXPECT_EQ(per_user_command_text("C:/Program Files/Corvane/privilege-separation.ps1", "DESKTOP-1\\alice"),
            "powershell -ExecutionPolicy Bypass -File \"C:/Program Files/Corvane/privilege-separation.ps1\" enable "
            "-ForUser DESKTOP-1\\alice   (from an elevated PowerShell)");
}

class GroupMembership : public testing::SeparationFixture {
 protected:
  // The expected argv names C:\Windows, so a SystemRoot inherited from the machine running the
  // test must not decide the path to net.exe.
  ScopedEnv system_root_{"SystemRoot", std::nullopt};
};

TEST_F(GroupMembership, WindowsMembersComeFromNetLocalgroup) {
  ScopedPlatform windows("win32");
  runner_->respond = [](const platform::ProcessRequest&) { return exited(0, "", NET_REPORT); };
  // Everything up to the dashes is dropped and each name loses what stands before its backslash,
  // so DESKTOP-1\alice becomes alice. The closing sentence stays in as a fourth entry, so callers
  // can look for a name in the list but can't count its entries.
  EXPECT_EQ(service_group_members("CorvaneUsers"),
            (std::vector<std::string>{"alice", "Corvane", "bob", "The command completed successfully."}));
  ASSERT_EQ(runner_->requests.size(), 1u);
  EXPECT_THAT(runner_->requests[0].argv, ElementsAre(R"(C:\Windows\System32\net.exe)", "localgroup", "CorvaneUsers"));
  EXPECT_EQ(runner_->requests[0].timeout, std::chrono::seconds(30));

  // A failed run gives nullopt and not an empty list, which keeps "could not be read" apart from
  // "has no members". The pending check below depends on that difference.
  runner_->respond = [](const platform::ProcessRequest&) { return exited(2, "System error 1376 has occurred."); };
  EXPECT_EQ(service_group_members("CorvaneUsers"), std::nullopt);
  runner_->respond = [](const platform::ProcessRequest&) {
    platform::ProcessResult result;
    result.timed_out = true;
    return result;
  };
  EXPECT_EQ(service_group_members("CorvaneUsers"), std::nullopt);
}

TEST_F(GroupMembership, PosixMembersComeFromTheGroupDatabase) {
  // Only the presence of a list is checked, because who belongs to root's group differs between
  // machines.
  EXPECT_TRUE(service_group_members("root").has_value());
  EXPECT_EQ(service_group_members("corvane-no-such-group"), std::nullopt);
  // The lookup asks the system directly: not one process may have been started for either group.
  EXPECT_THAT(runner_->requests, IsEmpty());
}

TEST_F(GroupMembership, PendingUntilTheDatabaseListsTheAccount) {
  struct Case {
    std::string name;
    std::string platform;
    // None leaves the row without a marker file, which is the unseparated state.
    std::optional<std::string> marker;
    std::optional<std::string> net_report;  // Windows: none makes net.exe fail
    bool pending;
  };
  // The rows follow one order of decision. Without a marker nothing is pending; a readable member
  // list decides by itself; an unreadable one falls back on the marker, where a recorded owner
  // means done and an empty owner means still pending.
  const std::vector<Case> cases = {
      {"unseparated", "win32", std::nullopt, NET_REPORT, false},
      // The token's "DESKTOP-1\alice" against the bare "alice" net.exe prints.
      {"listed, though this session predates the change", "win32",
       testing::separation_marker("win32", "NT SERVICE\\Corvane", "CorvaneUsers"), NET_REPORT, false},
      {"not listed", "win32", testing::separation_marker("win32", "NT SERVICE\\Corvane", "CorvaneUsers"),
       "Members\r\n---\r\nbob\r\n", true},
      {"unreadable members, an owner recorded", "win32",
       testing::separation_marker("win32", "NT SERVICE\\Corvane", "CorvaneUsers", "alice"), std::nullopt, false},
      {"unreadable members, no owner recorded", "win32",
       testing::separation_marker("win32", "NT SERVICE\\Corvane", "CorvaneUsers", ""), std::nullopt, true},
      {"POSIX group missing, an owner recorded", "linux",
       testing::separation_marker("linux", "corvane", "corvane-no-such-group", "alice"), std::nullopt, false},
      {"POSIX group missing, no owner recorded", "linux",
       testing::separation_marker("linux", "corvane", "corvane-no-such-group", ""), std::nullopt, true},
  };
  security_->token_account = "DESKTOP-1\\alice";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPlatform platform(c.platform);
    // Rows without a marker would otherwise see the one the previous row wrote.
    remove_marker();
    if (c.marker) write_marker(*c.marker);
    // The POSIX rows carry no report either, but there the missing group is what makes the members
    // unreadable, not this exit code.
    runner_->respond = [&c](const platform::ProcessRequest&) {
      return c.net_report ? exited(0, "", *c.net_report) : exited(2);
    };
    EXPECT_EQ(owner_membership_pending(), c.pending);
  }
}

class PerUserSeparation : public testing::SeparationFixture {
 protected:
  void SetUp() override {
    SeparationFixture::SetUp();
    // The script has to belong to root and one row hands it to another uid, and both need root. A
    // skip raised in SetUp also keeps the test body from running.
    if (!running_as_root()) GTEST_SKIP() << "needs a root-owned tree for a script that may run elevated";
    // The space in the file name makes a missing quote show up in the commands compared below.
    script_ = tree_.script("libexec/privilege separation.sh");
    set_installer_script_override(script_);
    write_marker(testing::separation_marker("linux", "corvane", "corvane", ""));
    // The same text ends several log messages: the path is quoted for its space, while alice needs
    // no quotes.
    by_hand_ = "sudo '" + script_.string() + "' enable --for-user alice";
  }

  testing::RootOwnedTree tree_;
  fs::path script_;
  std::string by_hand_;
  ScopedEnv system_root_{"SystemRoot", std::nullopt};
};

TEST_F(PerUserSeparation, LinuxThroughPkexec) {
  // The script path is a single argv element, so its space needs no quoting here, unlike in
  // by_hand_.
  const std::vector<std::string> pkexec_argv = {"/usr/bin/pkexec", script_.string(), "enable", "--for-user", "alice"};
  struct Case {
    std::string name;
    bool pkexec;
    // Runs after the loop has restored the defaults, so a row states only what differs from a
    // working setup.
    std::function<void()> arrange;
    // None stands for the current user, while an empty string is refused without starting
    // anything.
    std::optional<std::string> account;
    std::vector<std::vector<std::string>> argvs;
    // Empty means the log is not checked for that row, not that nothing was logged.
    std::string log;
    bool done;
  };
  const std::vector<Case> cases = {
      {"the prompt is accepted", true, [] {}, "alice", {pkexec_argv}, "", true},
      {"the current account by default", true, [] {}, std::nullopt,
       {{"/usr/bin/pkexec", script_.string(), "enable", "--for-user", current_user_name()}}, "", true},
      {"the prompt is declined", true,
       [this] {
         // The output ends in a newline, yet the expected message continues with a full stop
         // straight after "dismissed", so the text has to be trimmed before it is logged.
         runner_->respond = [](const platform::ProcessRequest&) { return exited(126, "Request dismissed\n"); };
       },
       "alice", {pkexec_argv},
       "WARNING  [corvane.privilege_separation] privilege separation was not completed for alice: Request "
       "dismissed. Run it by hand: " +
           by_hand_,
       false},
      {"the run times out", true,
       [this] {
         runner_->respond = [](const platform::ProcessRequest&) {
           platform::ProcessResult result;
           result.timed_out = true;
           return result;
         };
       },
       "alice", {pkexec_argv}, "could not complete privilege separation for alice: timed out after 300 seconds",
       false},
      {"no pkexec", false, [] {}, "alice", {},
       "alice is not in the corvane group yet and there is no way to ask for a password from here (no pkexec). "
       "Run: " + by_hand_,
       false},
      {"a script the person owns", true, [this] { ASSERT_EQ(::chown(script_.c_str(), 12345, 0), 0); }, "alice", {},
       "not completing privilege separation for alice: " + script_.string() +
           " is owned by uid 12345, not root. Run it by hand instead: " + by_hand_,
       false},
      {"no script", true, [this] { set_installer_script_override(tree_.path() / "missing.sh"); }, "alice", {},
       "alice is not in the corvane group and this install has no provisioning script to run -- add the account to "
       "that group by hand, then log out and back in.",
       false},
      {"an empty account", true, [] {}, "", {}, "", false},
      {"unseparated", true, [this] { remove_marker(); }, "alice", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows remove the marker, change the script's owner or point the override elsewhere,
    // so each of these is put back before arrange runs.
    write_marker(testing::separation_marker("linux", "corvane", "corvane", ""));
    runner_->requests.clear();
    // With no respond set the runner gives its default answer, which the accepted rows rely on
    // being a success.
    runner_->respond = nullptr;
    ASSERT_EQ(::chown(script_.c_str(), 0, 0), 0);
    set_installer_script_override(script_);
    set_pkexec_available_override(c.pkexec);
    c.arrange();
    // A fresh capture for each row keeps it from matching a message logged by an earlier one.
    testing::LogCapture log;
    EXPECT_EQ(complete_per_user_separation(c.account), c.done);
    // The whole list is compared, so an empty one also proves that no prompt was shown.
    EXPECT_EQ(runner_->argvs(), c.argvs);
    for (const auto& request : runner_->requests) EXPECT_EQ(request.timeout, std::chrono::seconds(300));
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
  }
  // A successful run forgets the cached marker, so what it wrote is seen.
  write_marker(testing::separation_marker("linux", "corvane", "corvane", ""));
  set_pkexec_available_override(true);
  // Plays the part of the elevated script: it records alice as owner while the run is under way,
  // after the marker without an owner was written.
  runner_->respond = [this](const platform::ProcessRequest&) {
    testing::write_file(marker(), testing::separation_marker("linux", "corvane", "corvane", "alice"));
    return exited(0);
  };
  ASSERT_TRUE(complete_per_user_separation("alice"));
  // A marker still cached from before the run would give an empty owner here.
  EXPECT_EQ(separation()->owner_user, "alice");
}

TEST_F(PerUserSeparation, MacosAndWindowsArgv) {
  {
    ScopedPlatform mac("darwin");
    write_marker(testing::separation_marker("darwin", "_corvane", "_corvane", ""));
    runner_->requests.clear();
    EXPECT_TRUE(complete_per_user_separation("alice"));
    ASSERT_EQ(runner_->requests.size(), 2u);  // the signature check, then the prompt
    EXPECT_EQ(runner_->requests[0].argv.at(0), "/usr/bin/codesign");
    // Two layers of quoting meet: the single quotes are for the shell, and the double quotes
    // delimit the AppleScript string around the whole command.
    EXPECT_THAT(runner_->requests[1].argv,
                ElementsAre("/usr/bin/osascript", "-e",
                            "do shell script \"'" + script_.string() +
                                "' enable --for-user alice\" with administrator privileges"));
  }
  ScopedPlatform windows("win32");
  write_marker(testing::separation_marker("win32", "NT SERVICE\\Corvane", "CorvaneUsers", ""));
  // Both the script and the folder holding it get an entry that names Administrators alone, since
  // the run has to be accepted as fit for elevation.
  security_->dacls[script_] = {{"BUILTIN\\Administrators", platform::FILE_ALL_ACCESS}};
  security_->dacls[script_.parent_path()] = {{"BUILTIN\\Administrators", platform::FILE_ALL_ACCESS}};
  runner_->requests.clear();
  EXPECT_TRUE(complete_per_user_separation("DESKTOP-1\\alice"));
  // The expected value comes from windows_runas_argv itself, so this checks the inner PowerShell
  // arguments and not the form of the wrapper. The account keeps its DESKTOP-1 prefix.
  EXPECT_EQ(runner_->argvs(),
            (std::vector<std::vector<std::string>>{windows_runas_argv({"-NoProfile", "-ExecutionPolicy", "Bypass",
                                                                       "-File", script_.string(), "enable",
                                                                       "-ForUser", "DESKTOP-1\\alice"})}));
}

}  // namespace
}  // namespace corvane::daemon
