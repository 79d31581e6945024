// Tests of the start-up gates, the account facts and the developer override.
#include "corvane/daemon/separation_gates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "corvane/daemon/daemon_main.hpp"
#include "corvane/errors.hpp"
#include "corvane/daemon/separation_fixture.hpp"
#include "corvane/platform.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Checks the decisions taken before the daemon starts work: whether this account may run it,
// whether an install without separation is refused, and which notice a developer sees. The tests
// vary the marker file, the account, the platform tag and the packaged flag, then call the gates
// directly or through main. What is read from the marker is cached, so a changed or deleted file
// needs reset_cache before the next call; write_marker and remove_marker include it.
std::string marker_text(const std::string& service_account, int version = 1) {
  // Doubled braces are literal braces to fmt. The account goes in without JSON escaping, so it
  // must hold no quote or backslash; the Windows tests use separation_marker, which escapes.
  return fmt::format(R"({{"version": {}, "platform": "linux", "service_account": "{}",
      "service_group": "corvane-users", "owner_user": "alice", "enabled_at": "2024-05-01T10:00:00Z"}})",
                     version, service_account);
}

// An installed Linux build with CORVANE_SYSTEM_ROOT at an empty tree, a
// recording process runner and no provisioning script.
class SeparationGates : public testing::SeparationFixture {
 protected:
  // The refusal's text, or "" when the call passed.
  template <class Fn>
  static std::string refusal(Fn fn) {
    // Only a separation refusal becomes text. Other exceptions pass through and fail the test, so
    // they can't be mistaken for a refusal.
    try {
      fn();
    } catch (const PrivilegeSeparationError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(SeparationGates, RuntimeIdentity) {
  // Using the real account name makes the matching case pass whoever runs the tests, and the
  // prefix "corvane-svc-" makes a name that is sure to differ from it.
  const std::string me = current_user_name();
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    std::string expected;  // "" passes
  };
  // The version 2 marker names the right account and is still refused, because a marker that can't
  // be interpreted must not be treated as a missing one. For broken JSON the expected text stops
  // where the parser's own message begins.
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, ""},
      {"separated, running as the service account", marker_text(me), ""},
      {"separated, running as someone else", marker_text("corvane-svc-" + me),
       "This install runs the daemon under the dedicated 'corvane-svc-" + me +
           "' account, but this process is running as '" + me +
           "'. Refusing to start: the human-authority files under " + (system_.path() / "authority").string() +
           " are not readable as '" + me +
           "', so starting would seed a fresh default policy and ignore the real one. Start the daemon via its "
           "service ('sudo systemctl restart corvane-daemon.service') rather than directly."},
      {"a marker of another version", marker_text(me, 2),
       marker().string() +
           " exists but could not be interpreted by this version of Corvane (it has version 2, expected 1). Refusing "
           "to start: continuing would resolve the un-separated data directory and silently ignore the policy, "
           "passkeys and audit log stored under the separated one. Run 'sudo corvane-privilege-separation status' "
           "to inspect the install."},
      {"an unreadable marker", "{not json", "exists but could not be interpreted by this version of Corvane (it is "
                                            "not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that isn't there is no error, so this also works for the first case. The
    // reset makes the "no marker" case look at the disk and not at an earlier answer.
    fs::remove(marker());
    reset_cache();
    if (c.marker) write_marker(*c.marker);
    const std::string text = refusal([] { check_runtime_identity(); });
    if (c.expected.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // A substring search, since the JSON case gives only part of the message.
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
  }
}

// Runs the daemon's entry point inside the test process and checks how the refusal reaches the
// person: exit status 1 and one message on standard error.
TEST_F(SeparationGates, AnUninterpretableMarkerStopsTheProgram) {
  write_marker(marker_text(current_user_name(), 2));
  std::ostringstream captured;
  std::streambuf* previous = std::cerr.rdbuf(captured.rdbuf());
  const int status = main({});
  // The old buffer goes back before `captured` is destroyed, or std::cerr would be left pointing
  // at a dead object. Doing it before the checks also keeps their output out of the captured text.
  std::cerr.rdbuf(previous);
  EXPECT_EQ(status, 1);
  // Compares the entire output, so an additional line before or after the message would fail the
  // test.
  EXPECT_EQ(captured.str(),
            "Configuration error: " + marker().string() +
                " exists but could not be interpreted by this version of Corvane (it has version 2, expected 1). "
                "Refusing to start: continuing would resolve the un-separated data directory and silently ignore the "
                "policy, passkeys and audit log stored under the separated one. Run 'sudo corvane-privilege-separation "
                "status' to inspect the install.\n");
}

// A packaged build that is not separated refuses before it reads or makes
// anything of its own: no settings file, no log, no data folder.
TEST_F(SeparationGates, ARefusedUnseparatedStartLeavesNothingBehind) {
  std::ostringstream captured;
  std::streambuf* previous = std::cerr.rdbuf(captured.rdbuf());
  // There is no marker, and the fixture supplies neither a provisioning script nor pkexec, so the
  // automatic enable has nothing to run and main must end in the refusal.
  const int status = main({});
  std::cerr.rdbuf(previous);
  EXPECT_EQ(status, 1);
  EXPECT_NE(captured.str().find("This is a packaged Corvane install, and it is not privilege-separated."),
            std::string::npos)
      << captured.str();
  // The data folder would appear under the home directory if start-up got as far as its settings
  // or log before the gate.
  EXPECT_FALSE(fs::exists(home_.path() / ".corvane")) << "the refused start made its data folder";
}

// The token is the only source of the Windows account: USERNAME is the
// machine account under a virtual service account, and anyone's to set.
TEST_F(SeparationGates, WindowsIdentityComesFromTheTokenOnly) {
  ScopedPlatform windows("win32");
  write_marker(testing::separation_marker("win32", "NT SERVICE\\Corvane", "CorvaneUsers"));
  // USERNAME names the service account on purpose: if the code fell back to it, the case with the
  // unreadable token would pass the gate and fail this test.
  ScopedEnv username("USERNAME", "NT SERVICE\\Corvane");
  const std::string authority = (system_.path() / "authority").string();
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::string expected;  // "" passes
  };
  // The first token differs from the marker only in letter case and is accepted. A missing token
  // yields an empty account name, which matches no service account, so the start is refused.
  const std::vector<Case> cases = {
      {"the service account in other letter case", "NT Service\\corvane", ""},
      {"the person",
       "DESKTOP-1\\alice",
       "This install runs the daemon under the dedicated 'NT SERVICE\\Corvane' account, but this "
       "process is running as 'DESKTOP-1\\alice'. Refusing to start: the human-authority files under " +
           authority +
           " are not readable as 'DESKTOP-1\\alice', so starting would seed a fresh default policy and ignore the "
           "real one. Start the daemon via its service ('sc.exe start Corvane') rather than directly."},
      {"an unreadable token fails closed despite USERNAME", std::nullopt, "but this process is running as ''."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the token changes between cases and the marker cache is not reset, so the account has
    // to be read again on each call.
    security_->token_account = c.token;
    EXPECT_EQ(current_user_name(), c.token.value_or(""));
    const std::string text = refusal([] { check_runtime_identity(); });
    if (c.expected.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_THAT(text, ::testing::HasSubstr(c.expected));
    }
  }
}

// Three answers derive from the marker: whether this process is the service account, that
// account's uid, and the names that get access to the Windows channel. Without a marker they are
// false, no value and an empty list.
TEST_F(SeparationGates, AccountFactsFollowTheMarker) {
  const std::string me = current_user_name();
  struct Case {
    std::string name;
    std::string platform;
    std::optional<std::string> marker;
    bool running_as_service;
    std::optional<uid_t> uid;
    std::vector<std::string> trustees;
  };
  // The uid exists only on the POSIX side: separated Windows has none even when the account
  // matches, but lists the service account and group as trustees. An account unknown to the system
  // gives no uid rather than an error.
  const std::vector<Case> cases = {
      {"unseparated", "linux", std::nullopt, false, std::nullopt, {}},
      {"separated under this account", "linux", testing::separation_marker("linux", me), true, ::geteuid(), {}},
      {"separated under an account that does not exist", "linux",
       testing::separation_marker("linux", "corvane-no-such-account"), false, std::nullopt, {}},
      {"separated Windows", "win32", testing::separation_marker("win32", "NT SERVICE\\Corvane", "CorvaneUsers"),
       true, std::nullopt, {"NT SERVICE\\Corvane", "CorvaneUsers"}},
      {"unseparated Windows", "win32", std::nullopt, false, std::nullopt, {}},
  };
  // Lower case on purpose, to be matched regardless of case. It has no effect on the Linux cases,
  // and the unseparated Windows case stays false although this token is set, because there is no
  // marker to compare with.
  security_->token_account = "nt service\\corvane";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform tag is set before the marker is written and read, so the whole case runs under
    // one platform.
    ScopedPlatform platform(c.platform);
    remove_marker();
    if (c.marker) write_marker(*c.marker);
    EXPECT_EQ(running_as_service_account(), c.running_as_service);
    EXPECT_EQ(service_account_uid(), c.uid);
    EXPECT_EQ(windows_channel_trustees(), c.trustees);
  }
}

// Starts from a packaged build without a marker and compares the full refusal. Then it changes one
// condition at a time: the developer variable doesn't help, whereas a valid marker or a source
// build lets the start through.
TEST_F(SeparationGates, OnlyAnUnseparatedPackagedBuildIsRefused) {
  EXPECT_EQ(refusal([] { enforce_separation(); }),
            "This is a packaged Corvane install, and it is not privilege-separated. The agent and the daemon would run under the same account, so a local process could mint its own "
            "session and approve its own request -- the guarantee the approvals UI claims would not actually hold. "
            "Refusing to start: no /mcp, no approvals. Run 'sudo corvane-privilege-separation enable' to fix this, "
            "then restart Corvane.");

  {
    // The developer override has no say over a packaged build.
    ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), "1");
    EXPECT_NE(refusal([] { enforce_separation(); }), "");
  }

  write_marker(marker_text(current_user_name()));
  EXPECT_EQ(refusal([] { enforce_separation(); }), "");

  // The marker has to go first, otherwise the next call could pass because of it and would prove
  // nothing about source builds.
  fs::remove(marker());
  reset_cache();
  set_bundled_override(false);
  EXPECT_EQ(refusal([] { enforce_separation(); }), "");
}

// The notice needs three things together: the variable switched on, a source run and no
// separation. Each of the last two cases breaks one of the other conditions while the variable
// stays at 1.
TEST_F(SeparationGates, DeveloperNotice) {
  const std::string notice =
      "CORVANE_DEV_ALLOW_UNSEPARATED is set on this non-packaged install, which is not privilege-separated -- "
      "approvals are NOT protected against the AI client they govern, which runs as the same account and can sign "
      "itself in. Never set this in a real deployment.";
  struct Case {
    std::string name;
    // No value leaves the variable unset, which is not the same as setting it to an empty string;
    // neither shows the notice.
    std::optional<std::string> value;
    bool bundled;
    bool separated;
    bool shown;
  };
  // "1" and "yes" switch the override on, while "0", an empty value and "false" in either letter
  // case leave it off.
  const std::vector<Case> cases = {
      {"source run with 1", "1", false, false, true},
      {"source run with yes", "yes", false, false, true},
      {"source run with false", "false", false, false, false},
      {"source run with False", "False", false, false, false},
      {"source run with 0", "0", false, false, false},
      {"source run with empty", "", false, false, false},
      {"source run without it", std::nullopt, false, false, false},
      {"packaged build", "1", true, false, false},
      {"separated source run", "1", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), c.value);
    set_bundled_override(c.bundled);
    // Clears the marker that an earlier separated case may have written, so each row depends on
    // its own flags alone.
    fs::remove(marker());
    reset_cache();
    if (c.separated) write_marker(marker_text(current_user_name()));
    EXPECT_EQ(dev_unseparated_notice(), c.shown ? std::optional<std::string>(notice) : std::nullopt);
  }
}

TEST(AccountNames, WindowsIgnoresCaseSlashesAndBlanks) {
  {
    ScopedPlatform windows("win32");
    EXPECT_TRUE(accounts_equal("NT Service\\corvane", R"(NT SERVICE\Corvane)"));
    EXPECT_TRUE(accounts_equal(" NT SERVICE/Corvane ", R"(NT SERVICE\Corvane)"));
    EXPECT_FALSE(accounts_equal("NT SERVICE\\Other", R"(NT SERVICE\Corvane)"));
  }
  // On Linux the comparison is exact, since Corvane and corvane can be two separate accounts
  // there.
  ScopedPlatform linux_tag("linux");
  EXPECT_FALSE(accounts_equal("Corvane", "corvane"));
  EXPECT_TRUE(accounts_equal("corvane", "corvane"));
}

}  // namespace
}  // namespace corvane::daemon
