/*
 * Drives the companion's line protocol, in which one request line yields one "OK" or "ERROR" line,
 * with a recording process runner and a clock moved by hand. Some tests call handle directly,
 * which has no peer; others start the server and send the line over its Unix socket, where the
 * connecting process can be identified. An allowed page request makes the companion issue a nonce
 * and ask the daemon for a sign-in code, and the daemon confirms that nonce over the companion's
 * own socket before it answers. The companion must therefore keep serving other lines while a page
 * request is still open. The last test covers the private files through which a browser launcher
 * receives a URL.
 */
#include "corvane/control/companion_channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <set>

#include "corvane/control/private_files.hpp"
#include "corvane/web/companion_fakes.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

using corvane::testing::exited;
using corvane::testing::LogCapture;
using corvane::testing::not_started;
using corvane::testing::ScopedRecordingRunner;
using corvane::testing::timed_out;
using corvane::testing::write_file;
using Argv = std::vector<std::string>;
using namespace std::chrono_literals;

// The question texts are written out in full here, so any change of wording has to be made on both
// sides. Each has its question as the first paragraph, ended by an empty line, which asked relies
// on.
constexpr std::string_view ENROLL_TEXT =
    "Allow a new passkey to be enrolled for Corvane?\n\n"
    "This is the first passkey on this install, so it will become what approving a gated write requires.\n\n"
    "If you did not just click \u201cAdd a passkey\u201d on the Corvane security page yourself, choose Deny.";
constexpr std::string_view RECOVERY_TEXT =
    "Issue a new Corvane recovery code?\n\n"
    "A recovery code removes every passkey enrolled here, so you can enroll a fresh one after losing the old "
    "authenticator. Issuing a new code immediately stops the previous one from working.\n\n"
    "If you did not just ask Corvane for a recovery code yourself, choose Deny.";
constexpr std::string_view SIGNIN_TEXT =
    "Allow a Corvane sign-in link that can approve?\n\n"
    "Somebody on this machine ran \u201ccorvane-app --print-sign-in-link\u201d. The link it prints will be able to "
    "release writes Corvane is holding.\n\n"
    "If you did not just run that command yourself, choose Deny.";
// Shared by the approvals and the settings page, so the text names both and does not depend on the
// path requested.
constexpr std::string_view PAGE_TEXT =
    "Open Corvane, with a sign-in that can approve?\n\n"
    "Something on this machine asked Corvane's companion to open your approvals or settings page. The link it "
    "opens will be able to release writes Corvane is holding.\n\n"
    "If you did not just ask to open Corvane's approvals or settings yourself, choose Deny.";

// The complete argument list, in order. The text can contain a program name chosen by somebody
// else, and --no-markup makes zenity show it literally where it would otherwise interpret markup.
// The text is the element at index 4, which a later test reads by position.
Argv zenity_question(std::string_view text) {
  return {"/usr/bin/zenity", "--question",         "--no-markup",        "--title=Corvane",
          "--text=" + std::string(text), "--ok-label=Allow", "--cancel-label=Deny"};
}

// Expected when a request carries no subject, or one that cannot be read as a process.
constexpr std::string_view UNNAMED = "Asked by a program Corvane could not name.";
constexpr std::string_view BY_COMPANION = "Asked by Corvane's companion: its menu, or corvane-companion run on this machine.";

// A question's text with who asked after its first paragraph.
std::string asked(std::string_view text, std::string_view by) {
  // Inserts in front of the first empty line, so "Q?\n\nRest" asked by "B" becomes
  // "Q?\n\nB\n\nRest". The text must contain an empty line: with none, find returns npos and
  // insert throws.
  std::string out(text);
  out.insert(out.find("\n\n"), "\n\n" + std::string(by));
  return out;
}

// How an unseparated companion names this test process.
std::string this_process() {
  // On Linux this file holds the kernel's short name of the process, at most 15 characters and a
  // line break, which getline removes. Reading it at run time keeps the expectation right whatever
  // the test binary is called.
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return "Asked by process " + std::to_string(::getpid()) + " (\u201c" + name + "\u201d) on this machine.";
}

// An installed Linux build in temporary directories, zenity present, a
// recording runner and a clock that moves by hand.
class CompanionChannel : public corvane::testing::InstalledLayout {
 protected:
  // The set of programs is copied into the callback, because the returned options and the servers
  // built from them outlive this call.
  CompanionChannelOptions options(std::set<std::string> programs = {"/usr/bin/zenity"}) const {
    CompanionChannelOptions options;
    options.clock = clock_;
    options.dialogs.program_exists = [programs](const std::filesystem::path& path) {
      return programs.count(path.string()) > 0;
    };
    return options;
  }

  // Shared between the test and the servers, so advancing it here ages the nonces they check. A
  // later test also reads its reference count to see who still holds it.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(1000.0, std::chrono::system_clock::time_point(std::chrono::hours(480000)));
  // Takes the place of real processes: no dialog or browser starts, each request is recorded, and
  // the answer is whatever the test has set. Requests add up over a test, so tests that loop
  // compare against an earlier count or use a runner of their own.
  ScopedRecordingRunner runner_;
};

// Nonces are issued by a free function and accepted by the server, so both work on state the
// process shares, not on state of one server object. The limit is inclusive: 30 seconds after
// issue is accepted, 31 is refused.
TEST_F(CompanionChannel, MintNoncesAreAcceptedOnceWithinThirtySeconds) {
  const CompanionChannelServer server(options());
  struct Case {
    const char* name;
    double age_seconds;
    std::vector<std::string> replies;  // presenting the nonce again and again
  };
  const std::vector<Case> cases = {
      {"fresh, then redeemed", 5, {"OK\n", "ERROR no sign-in was requested from this companion\n"}},
      {"exactly at its expiry", 30, {"OK\n"}},
      {"expired", 31, {"ERROR no sign-in was requested from this companion\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nonce = issue_mint_nonce(*clock_);
    clock_->advance(c.age_seconds);
    // The same nonce is sent once for each expected reply, so the second reply of the first case
    // shows that redeeming used it up. The lower-case verbs and the CR LF ending are accepted
    // along the way.
    for (const auto& reply : c.replies) EXPECT_EQ(server.handle("confirm mint " + nonce + "\r\n"), reply);
  }
  // An expired nonce is gone once refused, even when presented in time.
  const std::string expired = issue_mint_nonce(*clock_);
  clock_->advance(31);
  EXPECT_FALSE(redeem_mint_nonce(expired, *clock_));
  // A nonce of the right length that was never issued gets the same reply as a spent or expired
  // one, so the reply does not tell which of these it was.
  EXPECT_EQ(server.handle("CONFIRM MINT AAAAAAAAAAAAAAAAAAAAAA"),
            "ERROR no sign-in was requested from this companion\n");
  // Confirming a mint is a matter between programs: it raises no dialog and opens no browser.
  EXPECT_TRUE(runner_->requests().empty());
}

// The nonce travels as one word of a request line, so a blank or line break in it would cut it
// short. Twenty-two characters is the length of 16 bytes in URL-safe base64 without padding.
TEST_F(CompanionChannel, MintNoncesAreUrlSafeAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string nonce = issue_mint_nonce(*clock_);
    EXPECT_EQ(nonce.size(), 22u);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Verbs may come in any letter case, but page paths are compared exactly, so "/APPROVALS" and a
// path with a query are unknown pages. A recovery code is four groups of four with capital
// letters: lower case, a fifth group or a trailing word makes it malformed. A URL's scheme is
// matched from its first character, so "x-http:" does not count as http.
TEST_F(CompanionChannel, RefusesWithoutRunningAnything) {
  const CompanionChannelServer server(options());
  struct Case {
    const char* line;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"", "ERROR unknown command\n"},
      {"   \r\n", "ERROR unknown command\n"},
      {"HELLO", "ERROR unknown command\n"},
      {"OPEN", "ERROR unknown command\n"},
      {"OPEN   ", "ERROR unknown command\n"},
      {"CONFIRM", "ERROR unknown command\n"},
      {"CONFIRM DELETE", "ERROR unknown command\n"},
      {"CONFIRM MINT", "ERROR no sign-in was requested from this companion\n"},
      {"SHOW /security", "ERROR unknown page\n"},
      {"SHOW", "ERROR unknown page\n"},
      {"SHOW /APPROVALS", "ERROR unknown page\n"},
      {"SHOW /approvals?x=1", "ERROR unknown page\n"},
      {"SHOW RECOVERY 0a1b-2c3d-4e5f-6789", "ERROR malformed recovery code\n"},
      {"SHOW RECOVERY 0A1B-2C3D-4E5F-6789-ABCD", "ERROR malformed recovery code\n"},
      {"SHOW RECOVERY 0A1B-2C3D-4E5F-6789 please", "ERROR malformed recovery code\n"},
      {"SHOW RECOVERY", "ERROR malformed recovery code\n"},
      {"OPEN file:///etc/passwd", "ERROR unsupported scheme\n"},
      {"OPEN javascript:alert(1)", "ERROR unsupported scheme\n"},
      {"OPEN ftp://example.com/", "ERROR unsupported scheme\n"},
      {"OPEN //example.com/", "ERROR unsupported scheme\n"},
      {"OPEN x-http://example.com/", "ERROR unsupported scheme\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(server.handle(c.line), c.reply);
  }
  // Checked once after the whole table, which shows that each of these lines was refused before
  // any process was asked for.
  EXPECT_TRUE(runner_->requests().empty());
}

// The subject after the command decides the line that says who asked. "process 4242 python3" gives
// number and name; a number that does not parse, as in "x1", gives the unnamed wording. Enrollment
// without a subject is put down to the security page.
TEST_F(CompanionChannel, EachQuestionShowsItsFixedTextAndNamesItsRefusal) {
  const CompanionChannelServer server(options());
  struct Case {
    const char* line;
    std::string text;
    const char* denied;
  };
  // Each says who asked: the daemon names the program after the subject.
  const std::string enrolled = asked(ENROLL_TEXT, "Asked from Corvane's security page, in a browser.");
  const std::string loop = asked(SIGNIN_TEXT, "Asked by process 4242 (\u201cpython3\u201d) on this machine.");
  const std::vector<Case> cases = {
      {"CONFIRM ENROLL", enrolled, "ERROR enrollment was denied\n"},
      {"confirm recovery", asked(RECOVERY_TEXT, UNNAMED), "ERROR issuing a new recovery code was denied\n"},
      {"Confirm SignIn", asked(SIGNIN_TEXT, UNNAMED), "ERROR the sign-in link was denied\n"},
      {"SHOW /settings", asked(PAGE_TEXT, UNNAMED), "ERROR opening Corvane was denied\n"},
      {"CONFIRM SIGNIN process 4242 python3", loop, "ERROR the sign-in link was denied\n"},
      {"CONFIRM SIGNIN process 7 <b>\u202e", asked(SIGNIN_TEXT, "Asked by process 7 (\u201c?b????\u201d) on this machine."),
       "ERROR the sign-in link was denied\n"},
      // Unseparated, nothing tells the companion apart: the word alone says nothing.
      {"CONFIRM RECOVERY companion", asked(RECOVERY_TEXT, UNNAMED), "ERROR issuing a new recovery code was denied\n"},
      {"CONFIRM SIGNIN process x1 python3", asked(SIGNIN_TEXT, UNNAMED), "ERROR the sign-in link was denied\n"},
  };
  // Exit status 1 is what zenity returns when the person presses the cancel button, labelled Deny
  // here.
  runner_->answer(exited(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The runner keeps the requests of earlier cases, so the count is taken afresh for each one.
    const auto before = runner_->requests().size();
    EXPECT_EQ(server.handle(c.line), c.denied);
    const auto argvs = runner_->argvs();
    ASSERT_EQ(argvs.size(), before + 1);  // the dialog only: no browser after a Deny
    EXPECT_EQ(argvs.back(), zenity_question(c.text));
  }
  // The same question with exit status 0, the Allow button, shows that the refusals came from the
  // answer and not from the command.
  runner_->answer(exited(0));
  EXPECT_EQ(server.handle("CONFIRM ENROLL"), "OK\n");
}

TEST_F(CompanionChannel, ShowsAWellFormedRecoveryCodeBetweenTheFixedTexts) {
  const CompanionChannelServer server(options());
  EXPECT_EQ(server.handle("SHOW RECOVERY 0A1B-2C3D-4E5F-6789"), "OK\n");
  // The code reaches zenity on its standard input, not among its arguments.
  EXPECT_EQ(runner_->argvs(), (std::vector<Argv>{{"/usr/bin/zenity", "--text-info", "--title=Corvane"}}));
  // Arguments of a running process can usually be read by other accounts on the machine, while its
  // standard input cannot. That is why the code appears here and not in the argument list above.
  EXPECT_EQ(runner_->requests().at(0).standard_input,
            "Your Corvane recovery code:\n\n0A1B-2C3D-4E5F-6789\n\n"
            "Write it down somewhere safe. It is shown once, it will not be shown again, and it is the only way back "
            "in if you lose every passkey enrolled on this install -- using it removes them all so you can enroll a "
            "new one.\n\n"
            "Corvane can issue a replacement from its menu at any time; doing that stops this code from working.");

  // This dialog asks nothing, so a status other than 0 is reported as a failure to show the code,
  // not as a denial.
  runner_->answer(exited(1));
  EXPECT_EQ(server.handle("SHOW RECOVERY 0A1B-2C3D-4E5F-6789"),
            "ERROR the recovery code could not be shown on this desktop\n");
}

// Keeps three failures apart: no dialog program installed, a dialog nobody answered in time, and a
// dialog that did not start. In the first three cases the runner would answer with success, so
// their replies can only come from finding no program.
TEST_F(CompanionChannel, DialogFailuresBecomeReasonsAPersonCanActOn) {
  struct Case {
    const char* name;
    std::set<std::string> programs;
    platform::ProcessResult result;
    const char* line;
    const char* reply;
  };
  const std::vector<Case> cases = {
      // Each reason names what its dialog was for.
      {"no dialog program", {}, exited(0), "CONFIRM ENROLL",
       "ERROR no dialog program found to ask you about a first passkey enrollment -- install zenity or kdialog so "
       "Corvane can show its dialogs on this desktop\n"},
      {"no dialog program for a sign-in link", {}, exited(0), "CONFIRM SIGNIN",
       "ERROR no dialog program found to ask you about a terminal sign-in link -- install zenity or kdialog so "
       "Corvane can show its dialogs on this desktop\n"},
      {"no program for the code", {}, exited(0), "SHOW RECOVERY 0A1B-2C3D-4E5F-6789",
       "ERROR no dialog program found to show you a recovery code -- install zenity or kdialog so Corvane can show "
       "its dialogs on this desktop\n"},
      {"unanswered", {"/usr/bin/kdialog"}, timed_out(), "CONFIRM SIGNIN",
       "ERROR nobody answered the confirmation dialog -- try again\n"},
      {"unanswered page dialog", {"/usr/bin/zenity"}, timed_out(), "SHOW /approvals",
       "ERROR nobody answered the confirmation dialog -- try again\n"},
      {"dialog would not start", {"/usr/bin/zenity"}, not_started(), "CONFIRM RECOVERY",
       "ERROR could not ask for confirmation on this desktop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the server handles the line, because the runner gives its current answer at the
    // moment a dialog is requested.
    runner_->answer(c.result);
    const CompanionChannelServer server(options(c.programs));
    EXPECT_EQ(server.handle(c.line), c.reply);
  }
}

// A launcher that is still running at the timeout counts as success, because xdg-open may itself
// stay in the foreground as the browser. Only a failing exit status or a launcher that did not
// start is an error.
TEST_F(CompanionChannel, OpensHttpAndHttpsUrlsInTheDefaultBrowser) {
  struct Case {
    const char* name;
    std::string platform;
    platform::ProcessResult result;
    const char* url;
    const char* launcher;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"Linux", "linux", exited(0), "https://example.com/a?b=c&d=e", "/usr/bin/xdg-open", "OK\n"},
      {"scheme in capitals", "linux", exited(0), "HTTPS://Example.com/", "/usr/bin/xdg-open", "OK\n"},
      {"macOS", "darwin", exited(0), "http://127.0.0.1:9/x", "/usr/bin/open", "OK\n"},
      {"still running: it started the browser", "linux", timed_out(), "http://a/", "/usr/bin/xdg-open", "OK\n"},
      {"opener failed", "linux", exited(3), "http://a/", "/usr/bin/xdg-open", "ERROR could not open a browser\n"},
      {"opener missing", "linux", not_started(), "http://a/", "/usr/bin/xdg-open",
       "ERROR could not open a browser\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A runner for this case alone, standing in for the fixture's while it is in scope. It lets
    // the checks below expect exactly one request and read it at index 0.
    ScopedRecordingRunner runner;
    runner->answer(c.result);
    LogCapture logs;
    auto opts = options();
    opts.dialogs.platform = c.platform;
    const CompanionChannelServer server(opts);
    EXPECT_EQ(server.handle(std::string("OPEN ") + c.url), c.reply);
    // The launcher is handed a page of this account's own that forwards to
    // the URL, never the URL.
    const auto argvs = runner->argvs();
    // One process and two arguments: the launcher and the path of the forwarding page. Arguments
    // can be read by other accounts, so the URL must not be among them.
    ASSERT_EQ(argvs.size(), 1u);
    ASSERT_EQ(argvs[0].size(), 2u);
    EXPECT_EQ(argvs[0][0], c.launcher);
    // The runner reports the URL the page forwards to, so this compares the destination and not
    // the path handed over.
    EXPECT_EQ(runner->opened(), std::vector<std::string>{c.url});
    // A busy machine's xdg-open takes over a second only to say it found no
    // browser; cut off sooner, that "no" would count as a browser started.
    EXPECT_GE(runner->requests().at(0).timeout, std::chrono::seconds(5));
    // On failure the URL goes to the log and the page is deleted at once, since no browser is
    // going to read it.
    if (std::string_view(c.reply) != "OK\n") {
      EXPECT_TRUE(logs.contains(std::string("Companion could not open a browser for ") + c.url));
      EXPECT_FALSE(std::filesystem::exists(argvs[0][1])) << "a page nothing will read was kept";
    }
  }
}

// On this platform no launcher program is assumed. Without open_browser the request fails, and
// with it the URL goes straight to the callback and no process is run, as the empty request list
// shows.
TEST_F(CompanionChannel, WindowsNeedsABrowserOpenerOfItsOwn) {
  auto opts = options();
  opts.dialogs.platform = "win32";
  EXPECT_EQ(CompanionChannelServer(opts).handle("OPEN https://example.com/"), "ERROR could not open a browser\n");

  std::vector<std::string> opened;
  opts.open_browser = [&opened](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  EXPECT_EQ(CompanionChannelServer(opts).handle("OPEN https://example.com/"), "OK\n");
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
  EXPECT_TRUE(runner_->requests().empty());
}

TEST_F(CompanionChannel, AttestedOpenNeedsARunningDaemon) {
  std::vector<std::string> opened;
  // This opener always reports success, so a failure below must come from a step before the
  // browser, and an empty list proves that it was never called.
  const BrowserOpener record = [&opened](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  // With no base URL on file there is no daemon to speak to, and the call says so without trying
  // to connect.
  EXPECT_EQ(open_attested_url("/approvals", 1s, record, *clock_),
            (ChannelOutcome{false, "Corvane does not appear to be running (local mode)"}));

  // A base URL on file but no daemon channel listening.
  write_handoff_file(handoff_dir() / "web_base_url", "http://127.0.0.1:9\n");
  const auto [ok, reason] = open_attested_url("/approvals", 1s, record, *clock_);
  EXPECT_FALSE(ok);
  // Only the beginning is compared, because what follows the colon describes the underlying error
  // and can differ between systems.
  EXPECT_EQ(reason.rfind("could not reach Corvane's control channel: ", 0), 0u) << reason;
  EXPECT_TRUE(opened.empty());

  // A data directory that cannot be laid out is a reason too, never an
  // exception out of the call.
  std::filesystem::create_directories(data_dir());
  write_file(data_dir() / "authority", "not a directory");
  const auto [broken_ok, broken_reason] = open_attested_url("/approvals", 1s, record, *clock_);
  EXPECT_FALSE(broken_ok);
  EXPECT_EQ(broken_reason.rfind("could not reach Corvane's control channel: ", 0), 0u) << broken_reason;
  EXPECT_TRUE(opened.empty());
}

// The reply about an unrequested sign-in counts as success here: it comes from the command
// handler, so the connection got past the account check. The lines go over a real socket because
// the check looks at the connecting process, which is this test, and handle has none.
TEST_F(CompanionChannel, SeparatedInstallsServeOnlyTheDaemonsAccount) {
  const uid_t me = ::getuid();
  struct Case {
    const char* name;
    bool separated;
    // Empty means that the service account is not known. On a separated install this refuses
    // everybody; it must not be taken as nothing to check.
    std::optional<uid_t> expected;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"unseparated: one account, nothing to check", false, std::nullopt,
       "ERROR no sign-in was requested from this companion\n"},
      {"the service account", true, me, "ERROR no sign-in was requested from this companion\n"},
      {"another account", true, me + 1, "ERROR peer not authorized\n"},
      {"no service account known", true, std::nullopt, "ERROR peer not authorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options();
    // The callbacks refer to the loop variable, which is valid because the server is created, used
    // and stopped within the same turn of the loop.
    opts.is_separated = [&c] { return c.separated; };
    opts.expected_peer_uid = [&c] { return c.expected; };
    CompanionChannelServer server(opts);
    LogCapture logs;
    server.start();
    ASSERT_TRUE(server.address());
    EXPECT_EQ(exchange_line(*server.address(), "CONFIRM MINT abc", 5s), c.reply);
    server.stop();
    if (std::string_view(c.reply) == "ERROR peer not authorized\n") {
      // The log line names both accounts, with the word "unknown" in place of a service account
      // that could not be determined, so an operator can see why the daemon was turned away.
      EXPECT_TRUE(logs.contains(fmt::format("Companion channel: refused a connection from uid {} (expected the "
                                            "daemon's service account, uid {}).",
                                            me, c.expected ? std::to_string(*c.expected) : "unknown")));
    }
  }
}

// The caller is always this test process, so the cases change what the server takes as its own
// account and group instead. Setting the account to me + 1 makes the test look like a third
// account, and my_group + 1 makes it look like another program of the same account. A line is
// admitted only if account and group both match and it asks for a page.
TEST_F(CompanionChannel, SeparatedInstallsAlsoServeThePersonsOwnPageRequests) {
  const uid_t me = ::getuid();
  const gid_t my_group = ::getegid();
  const std::string refused = "ERROR peer not authorized\n";
  struct Case {
    const char* name;
    uid_t own;        // this companion's account; the daemon's is always another
    gid_t own_group;  // the companion program's group
    const char* line;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"a one-shot Open Approvals", me, my_group, "SHOW /approvals", true},
      {"a one-shot Open Settings", me, my_group, "show /settings", true},
      {"a mint call-back", me, my_group, "CONFIRM MINT abc", false},
      {"a sign-in confirmation", me, my_group, "CONFIRM SIGNIN", false},
      {"a recovery code to show", me, my_group, "SHOW RECOVERY 0A1B-2C3D-4E5F-6789", false},
      {"a URL to open", me, my_group, "OPEN https://example.com/", false},
      {"a page request from a third account", me + 1, my_group, "SHOW /approvals", false},
      {"a page request from another program of this account", me, my_group + 1, "SHOW /approvals", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRecordingRunner runner;
    runner->answer(exited(1));  // the person denies
    auto opts = options();
    opts.is_separated = [] { return true; };
    // The daemon's account is set to one that equals neither value used for the companion's own,
    // so no case can be admitted by the rule for the daemon.
    opts.expected_peer_uid = [me]() -> std::optional<uid_t> { return me + 2; };
    opts.own_uid = [&c] { return c.own; };
    opts.own_gid = [&c] { return c.own_group; };
    CompanionChannelServer server(opts);
    server.start();
    ASSERT_TRUE(server.address());
    const std::string reply = exchange_line(*server.address(), c.line, 5s);
    server.stop();
    // An admitted request shows itself by reaching the dialog. The question names the companion as
    // the asker, which the matching account and group established.
    if (c.admitted) {
      EXPECT_EQ(reply, "ERROR opening Corvane was denied\n");
      EXPECT_EQ(runner->argvs(), std::vector<Argv>{zenity_question(asked(PAGE_TEXT, BY_COMPANION))});
    } else {
      EXPECT_EQ(reply, refused);
      EXPECT_TRUE(runner->requests().empty());
    }
  }
}

// A second page request is refused at once and not queued, so a program cannot pile up questions.
// Mint call-backs have to pass all the same: the daemon sends one while a page request is still
// being served, and if it had to wait, both sides would wait for each other.
TEST_F(CompanionChannel, ServesOnePageRequestAtATimeAndStillAnswersTheMintCallBack) {
  // The first page dialog stays up until the test answers it.
  std::mutex mutex;
  std::condition_variable changed;
  int dialogs = 0;
  bool answered = false;
  // Runs on the server's side and blocks there like a real dialog. The wait releases the mutex, so
  // the test can read the count and set the answer meanwhile.
  runner_->respond([&](const platform::ProcessRequest&) {
    std::unique_lock lock(mutex);
    ++dialogs;
    changed.notify_all();
    changed.wait(lock, [&] { return answered; });
    return exited(1);
  });
  CompanionChannelServer server(options());
  server.start();
  ASSERT_TRUE(server.address());
  const std::string address = *server.address();
  auto first = std::async(std::launch::async, [&] { return exchange_line(address, "SHOW /approvals", 60s); });
  {
    // The second request may only be sent once the first dialog is up; without this wait either of
    // the two could arrive first and the replies would change places.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return dialogs == 1; }));
  }
  EXPECT_EQ(exchange_line(address, "SHOW /settings", 10s),
            "ERROR another request to open Corvane is already waiting for an answer\n");
  EXPECT_EQ(exchange_line(address, "CONFIRM MINT unknown", 10s),
            "ERROR no sign-in was requested from this companion\n");
  {
    // The flag is set under the mutex the dialog waits with, so the change cannot slip in between
    // its check and its sleep. The count is read under the same lock.
    std::lock_guard lock(mutex);
    answered = true;
    EXPECT_EQ(dialogs, 1) << "the refused request raised no dialog";
  }
  changed.notify_all();
  EXPECT_EQ(first.get(), "ERROR opening Corvane was denied\n");
  // Answered, the next page request is served again.
  EXPECT_EQ(exchange_line(address, "SHOW /settings", 10s), "ERROR opening Corvane was denied\n");
  server.stop();
}

// A loop asking for sign-ins at the desktop once kept the person's own
// requests out: the companion's dialog was refused while another program's
// waited. Now other programs' dialogs take turns, and the companion's own
// never wait for them.
TEST_F(CompanionChannel, TheCompanionsOwnDialogsNeverWaitForAnotherProgramsAndEachSaysWhoAsked) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> shown;  // each dialog's text, in order
  bool released = false;
  // A question has its text as the argument at index 4, while the window with the code has three
  // arguments and reads standard input; the argument count tells them apart. Only a text with
  // "process 77" blocks, so the later dialogs return at once.
  runner_->respond([&](const platform::ProcessRequest& request) {
    std::unique_lock lock(mutex);
    // A question's text is an argument; a message's arrives on standard input.
    const std::string text = request.argv.size() > 4 ? request.argv[4] : request.standard_input;
    shown.push_back(text);
    changed.notify_all();
    // Another program's question stays on screen until the test answers it.
    if (text.find("process 77") != std::string::npos) changed.wait(lock, [&] { return released; });
    return exited(0);
  });
  // Waits until at least this many dialogs have been raised and returns false after a minute, so a
  // dialog that never comes fails the test and does not hang it.
  const auto shown_count = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return shown.size() >= count; });
  };
  auto opts = options();
  // Separation matters here: only then does the subject "companion" count as the companion, and
  // only then does another program's question say that it is not the companion.
  opts.is_separated = [] { return true; };
  const CompanionChannelServer server(opts);

  // Runs on a thread of its own because handle returns only when the dialog is answered. The next
  // line waits for that dialog, so another program's question is certain to be open before the
  // companion asks.
  auto loop = std::async(std::launch::async, [&] { return server.handle("CONFIRM SIGNIN process 77 loop"); });
  ASSERT_TRUE(shown_count(1));
  // The companion's own: shown beside it at once, each saying who asked.
  EXPECT_EQ(server.handle("CONFIRM RECOVERY companion"), "OK\n");
  EXPECT_EQ(server.handle("SHOW RECOVERY 0A1B-2C3D-4E5F-6789"), "OK\n");
  // Another program's waits its turn, and is refused when it does not come.
  EXPECT_EQ(server.handle("CONFIRM SIGNIN process 78 again"),
            "ERROR another Corvane dialog is waiting for an answer -- answer it, then try again\n");
  // Waits behind the first question. The test releases that question right away, so the turn comes
  // before this request gives up, unlike the one for process 78.
  auto queued = std::async(std::launch::async, [&] { return server.handle("CONFIRM ENROLL process 79 next"); });
  {
    std::lock_guard lock(mutex);
    // The three are the question of process 77, the companion's recovery question and the window
    // with the code. The refused request of process 78 left no trace on the screen.
    EXPECT_EQ(shown.size(), 3u) << "nothing shown over the waiting question";
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(loop.get(), "OK\n");
  EXPECT_EQ(queued.get(), "OK\n") << "its turn came once the first was answered";

  // Both requests have ended by now, so the list is complete. Its order shows that the queued
  // question came up last, after the release.
  std::lock_guard lock(mutex);
  ASSERT_EQ(shown.size(), 4u);
  const std::string not_companion = " on this machine. It is not Corvane's companion.";
  EXPECT_EQ(shown[0], "--text=" + asked(SIGNIN_TEXT, "Asked by process 77 (\u201cloop\u201d)" + not_companion));
  EXPECT_EQ(shown[1], "--text=" + asked(RECOVERY_TEXT, BY_COMPANION));
  EXPECT_NE(shown[2].find("0A1B-2C3D-4E5F-6789"), std::string::npos);
  EXPECT_EQ(shown[3], "--text=" + asked(ENROLL_TEXT, "Asked by process 79 (\u201cnext\u201d)" + not_companion));
}

TEST_F(CompanionChannel, AFinishedDialogIsAnsweredAfterTheChannelIsGone) {
  // The page dialog stays up past the channel's stop, which gives up
  // waiting for it; the request then ends on what it shares with the
  // channel, not on the freed channel.
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool answered = false;
  runner_->respond([&](const platform::ProcessRequest& request) {
    // Only the dialog blocks; any other program would return success at once, so a browser started
    // by mistake would show up in the count at the end.
    if (request.argv.front() != "/usr/bin/zenity") return exited(0);
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return answered; });
    return exited(0);
  });
  // Held by pointer so that the test can destroy the channel while a request is still in its
  // dialog.
  auto server = std::make_unique<CompanionChannelServer>(options());
  server->start();
  ASSERT_TRUE(server->address());
  const std::string address = *server->address();
  auto reply = std::async(std::launch::async, [&] { return exchange_line(address, "SHOW /approvals", 120s); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return asked; }));
  }
  // Stops and destroys the channel with the dialog still open. The fixture holds one reference to
  // the clock and the temporary options are gone, so a count above one shows that the unfinished
  // request keeps its own.
  server.reset();
  // The request still in its dialog holds what it goes on to use.
  EXPECT_GT(clock_.use_count(), 1);
  {
    std::lock_guard lock(mutex);
    answered = true;
  }
  changed.notify_all();
  // Allowed, but with no daemon to mint a code nothing opens.
  EXPECT_EQ(reply.get(), "ERROR Corvane does not appear to be running (local mode)\n");
  // The one process is the dialog. Had the browser been started, there would be two.
  EXPECT_EQ(runner_->argvs().size(), 1u);
}

// A listening Unix socket bound at `path` by some other program; -1 when
// it could not be made.
int listen_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // When binding or listening fails, the descriptor is closed before -1 is returned, so a failed
  // call leaves nothing open.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A second companion started by the same account never takes a running
// one's channel over; a program that replaces the socket anyway is
// announced by the companion it displaced. A file nobody answers at (a
// crashed companion's) is replaced as before.
TEST_F(CompanionChannel, ARunningChannelIsNeverTakenOverSilently) {
  const std::string path = companion_socket_path().string();
  const int stale = listen_at(path);
  ASSERT_GE(stale, 0);
  ::close(stale);  // its file stays, with nobody behind it

  // The callback holds the promise by shared pointer, so it stays valid for as long as the server
  // keeps the callback. A promise can be set only once, and a second announcement would throw.
  auto announced = std::make_shared<std::promise<void>>();
  auto with_notice = options();
  with_notice.on_channel_taken = [announced] { announced->set_value(); };
  CompanionChannelServer running(with_notice);
  running.start();
  // Serving at exactly this path shows that the leftover file was replaced and not avoided by
  // choosing another name.
  ASSERT_EQ(running.address(), path);

  CompanionChannelServer second(options());
  try {
    // The refusal must arrive as a RuntimeError with a message a person can act on. Should start
    // return normally, the next line records the failure.
    second.start();
    ADD_FAILURE() << "a second companion took the channel";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Another running program already serves this channel at " + path +
                                         ", so this one does not start in its place.");
  }
  // A companion that was refused reports no address, so nothing can take it for a serving one.
  EXPECT_EQ(second.address(), std::nullopt);
  EXPECT_EQ(exchange_line(path, "CONFIRM MINT unknown", 5s), "ERROR no sign-in was requested from this companion\n")
      << "the running companion still answers";

  // Removing the file does not close the running companion's socket, but clients can no longer
  // reach it by path. With a new listener bound there, they would reach the other program.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const int taker = listen_at(path);
  ASSERT_GE(taker, 0);
  // The notice comes from the running companion in its own time and not from a call made here,
  // hence the generous wait.
  EXPECT_EQ(announced->get_future().wait_for(60s), std::future_status::ready);
  ::close(taker);
}

// A daemon channel that mints only what the companion confirms, as the
// daemon does, recording the nonces it was asked about.
class FakeDaemonChannel {
 public:
  // The tests search the log for this value, so it has to be text that would not turn up there by
  // chance.
  static constexpr std::string_view CODE = "s3cret-sign-in-code";

  FakeDaemonChannel() {
    LineServerOptions options;
    options.handler = [this](std::string_view line) {
      const auto request = parse_request(line);
      // The line is split twice. "MINT COMPANION nonce" gives the verb MINT with the rest as
      // argument, and that rest gives COMPANION with the nonce.
      const auto mint = split_subject(request.argument);
      if (request.verb != "MINT" || mint.verb != "COMPANION") return error_reply("unknown command");
      {
        // The lock covers only the recording. It is released before the call-back to the
        // companion, which can take time, so that nonces can be read meanwhile.
        std::lock_guard lock(mutex_);
        nonces_.push_back(mint.argument);
      }
      // Calls back over the companion's own socket with CONFIRM MINT. The code is handed out only
      // if the companion recognizes the nonce as one it issued.
      if (!request_mint_attestation(mint.argument)) return error_reply("that mint was not confirmed by the companion");
      return ok_reply(CODE);
    };
    // Listens at the path where the companion looks for the real daemon, so the code under test
    // needs no special setting to reach this one.
    options.socket_path = [] { return posix_socket_path(); };
    options.pipe_name = [] { return std::string(); };
    options.thread_name = "control-channel";
    server_ = std::make_unique<LineProtocolServer>(std::move(options));
    server_->start();
  }
  std::vector<std::string> nonces() const {
    std::lock_guard lock(mutex_);
    return nonces_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> nonces_;
  // Declared last and therefore destroyed first, before the mutex and the list that its handler
  // uses.
  std::unique_ptr<LineProtocolServer> server_;
};

// Follows the whole path: the request, the question, the nonce, the daemon's call-back, the code
// and the page that forwards to it. The request comes over the socket of an unseparated install,
// so the question names this test process with its number.
TEST_F(CompanionChannel, ShowOpensThePageWithASignInConfirmedByThisCompanion) {
  write_handoff_file(handoff_dir() / "web_base_url", "http://127.0.0.1:8765\n");
  FakeDaemonChannel daemon;
  CompanionChannelServer companion(options());
  companion.start();
  LogCapture logs;

  EXPECT_TRUE(request_show("/approvals", 20s));
  const auto argvs = runner_->argvs();
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[0], zenity_question(asked(PAGE_TEXT, this_process())));
  EXPECT_EQ(argvs[1].at(0), "/usr/bin/xdg-open");
  EXPECT_EQ(runner_->opened(), std::vector<std::string>{"http://127.0.0.1:8765/approvals?bootstrap=" +
                                                         std::string(FakeDaemonChannel::CODE)});
  // The nonce the daemon confirmed is spent.
  ASSERT_EQ(daemon.nonces().size(), 1u);
  // Presenting the nonce again fails, which shows that the daemon's call-back already redeemed it.
  EXPECT_EQ(companion.handle("CONFIRM MINT " + daemon.nonces()[0]),
            "ERROR no sign-in was requested from this companion\n");
  // The code is a working sign-in, so it must not reach the log even when everything succeeds.
  EXPECT_FALSE(logs.contains(std::string(FakeDaemonChannel::CODE)));

  // Denied: nothing is minted and no browser opens.
  runner_->answer(exited(1));
  EXPECT_FALSE(request_show("/settings", 20s));
  // Two processes from the allowed request and one dialog from the denied one make three. The
  // daemon was not asked again, so its list still holds a single nonce.
  EXPECT_EQ(runner_->argvs().size(), 3u);
  EXPECT_EQ(daemon.nonces().size(), 1u);
}

TEST_F(CompanionChannel, ShowReportsABrowserThatWouldNotOpenWithoutTheCode) {
  write_handoff_file(handoff_dir() / "web_base_url", "http://127.0.0.1:8765\n");
  FakeDaemonChannel daemon;
  runner_->respond([](const platform::ProcessRequest& request) {
    // The dialog is allowed and only the launcher fails, so the error arises after a code has been
    // minted.
    return request.argv.front() == "/usr/bin/xdg-open" ? exited(4) : exited(0);
  });
  CompanionChannelServer companion(options());
  companion.start();
  LogCapture logs;
  EXPECT_EQ(exchange_line(*companion.address(), "SHOW /approvals", 20s), "ERROR could not open a browser\n");
  // The log names the requested path and not the full URL, because the URL contains the code. A
  // plain OPEN request, by contrast, logs its URL.
  EXPECT_TRUE(logs.contains("Companion could not open a browser for /approvals"));
  EXPECT_FALSE(logs.contains(std::string(FakeDaemonChannel::CODE)));
}

// ---- the private files a browser launcher is handed ----

std::string forwarding_page_text(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string and not an error.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A one-shot companion once exited with its forwarding page, the used link
// in it, still on disk: the removal waited on a thread the exit never
// waits for. The exit now removes each page once the browser has read it
// (or at its time); reads by the launcher itself do not count.
TEST(PrivateFiles, APageCountsAsReadOnlyOnceTheBrowserReadIt) {
  const struct {
    const char* name;
    bool read_by_launcher;
    bool launcher_was_browser;
    bool read_after;
    bool read;
  } cases[] = {
      {"read after the launcher returned", true, false, true, true},
      {"read only by the launcher", true, false, false, false},
      {"a launcher still running is the browser", true, true, false, true},
      {"never read", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path path;
    {
      // The page lives exactly as long as the surrounding block; its path is copied out so that
      // the removal can be checked afterwards.
      PrivateFile page("open-corvane.html", redirect_page("http://127.0.0.1:8765/approvals?bootstrap=code"));
      path = page.path();
      // Watching has to start before the launcher could touch the page. Reads between here and
      // handed_over are put down to the launcher, and count as the browser's only when handed_over
      // says the launcher was still running.
      page.watch_reads();
      if (c.read_by_launcher) {
        EXPECT_NE(forwarding_page_text(path).find("bootstrap=code"), std::string::npos);
      }
      page.handed_over(c.launcher_was_browser);
      // Stands for a browser that opens the page after its launcher has already returned.
      if (c.read_after) forwarding_page_text(path);
      // Cases without a browser's read must last until this deadline, and the others must end
      // before it, so the time checks below prove both that the wait is long enough and that it
      // ends early.
      const auto deadline = std::chrono::steady_clock::now() + 1500ms;
      EXPECT_EQ(page.wait_for_read(deadline), c.read);
      if (c.read) {
        EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "waited past the browser's read";
      } else {
        EXPECT_GE(std::chrono::steady_clock::now(), deadline) << "given up before a browser could read it";
      }
    }
    // Checks the directory and not just the page: leaving the block removes the private directory
    // as well, whether or not the page was read.
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  }
}

}  // namespace
}  // namespace corvane::web
