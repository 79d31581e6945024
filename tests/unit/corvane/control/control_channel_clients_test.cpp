// Tests of the typed control-channel calls against line servers standing in
// for the daemon and the companion at their real addresses, and of the
// address functions.
#include "corvane/control/control_channel_clients.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "corvane/install/companion_program.hpp"
#include "corvane/install/control_paths.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A scripted end of a channel: records each line, answers `reply`.
class ScriptedEnd {
 public:
  // Already listening when the constructor returns, so a test can call a client at once. Until
  // reply_with is called the reply is an empty string.
  explicit ScriptedEnd(fs::path socket) : state_(std::make_shared<State>()) {
    LineServerOptions options;
    // The handler holds its own reference to the state rather than `this`, so the state lives as
    // long as the handler does. Recording and choosing the reply happen under one lock, and the
    // line is stored before the reply goes out: once a client has its answer, last_line already
    // shows what it sent.
    options.handler = [state = state_](std::string_view line) {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
      return state->reply;
    };
    options.socket_path = [socket] { return socket; };
    options.thread_name = "scripted-end";
    server_ = std::make_unique<LineProtocolServer>(std::move(options));
    server_->start();
  }
  // The reply stays in force for all later requests until it is replaced, so a table test sets it
  // before each call.
  void reply_with(std::string reply) {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(reply);
  }
  // Returns a copy, so the caller can walk through it without the lock while the server goes on
  // recording.
  std::vector<std::string> lines() {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  // Goes through lines(), which takes the lock, so it must not be called with the mutex held. With
  // nothing recorded it gives an empty string, and a test then fails on the comparison instead of
  // reading past an empty vector.
  std::string last_line() {
    auto all = lines();
    return all.empty() ? "" : all.back();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::string reply;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<LineProtocolServer> server_;
};

using ControlChannelClients = testing::InstalledLayout;

// What a call gave: its value, or the error's kind and text.
std::string outcome_of(const std::function<std::string()>& call) {
  // The prefix keeps the two failures apart in a table: ControlChannelError for a reply that does
  // not grant the request, ChannelTransportError for a channel that could not be used. An
  // exception of another type passes through and fails the test.
  try {
    return call();
  } catch (const ControlChannelError& e) {
    return std::string("ControlChannelError: ") + e.what();
  } catch (const ChannelTransportError& e) {
    return std::string("ChannelTransportError: ") + e.what();
  }
}

// One scripted daemon serves all the cases. Each sets the reply, makes the call and compares both
// the outcome and the line sent, so the request is checked even when the call throws.
TEST_F(ControlChannelClients, DaemonCallsSendTheirLineAndReadTheReply) {
  ScriptedEnd daemon(posix_socket_path());
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string reply;
    // The line as the handler receives it, with its line end still on.
    std::string line;
    std::string expected;
  };
  // Wraps a call without a result so that it fits the table's string type; "done" means that it
  // returned without throwing.
  const auto done = [](auto call) {
    return [call] {
      call();
      return std::string("done");
    };
  };
  // Failures come in two styles. The plain and attested mint, the enrollment query and quit quote
  // the whole reply, with its line end shown as a backslash and n. The console mint and the
  // recovery code give only the daemon's reason, so "ERROR the sign-in link was denied" becomes
  // "the sign-in link was denied", or a fixed sentence if there is none. A bare OK is a failure
  // for a mint, which needs a value, but success for quit.
  const std::vector<Case> cases = {
      {"mint", [] { return mint_bootstrap_code(); }, "OK code-1\n", "MINT\n", "code-1"},
      {"mint answered OK without a value", [] { return mint_bootstrap_code(); }, "OK\n", "MINT\n",
       "ControlChannelError: control channel mint failed: 'OK\\n'"},
      {"mint refused", [] { return mint_bootstrap_code(); }, "ERROR unknown command\n", "MINT\n",
       "ControlChannelError: control channel mint failed: 'ERROR unknown command\\n'"},
      {"attested mint", [] { return mint_attested_bootstrap_code("nonce-1"); }, "OK code-2\n",
       "MINT COMPANION nonce-1\n", "code-2"},
      {"attested mint refused", [] { return mint_attested_bootstrap_code("nonce-1"); },
       "ERROR that mint was not confirmed by the companion\n", "MINT COMPANION nonce-1\n",
       "ControlChannelError: control channel mint failed: 'ERROR that mint was not confirmed by the companion\\n'"},
      {"console mint", [] { return mint_console_bootstrap_code(); }, "OK code-3\n", "MINT CONSOLE\n", "code-3"},
      {"console mint denied", [] { return mint_console_bootstrap_code(); }, "ERROR the sign-in link was denied\n",
       "MINT CONSOLE\n", "ControlChannelError: the sign-in link was denied"},
      {"console mint refused without a reason", [] { return mint_console_bootstrap_code(); }, "ERROR\n",
       "MINT CONSOLE\n", "ControlChannelError: the sign-in link was not confirmed"},
      {"enrollment state", [] { return enrollment_state(); }, "OK pending\n", "ENROLLMENT\n", "pending"},
      {"enrollment state unavailable", [] { return enrollment_state(); },
       "ERROR enrollment state is not available on this install\n", "ENROLLMENT\n",
       "ControlChannelError: control channel enrollment query failed: 'ERROR enrollment state is not available on "
       "this install\\n'"},
      {"recovery code", done([] { request_recovery_code(); }), "OK\n", "RECOVERY\n", "done"},
      {"recovery code denied", done([] { request_recovery_code(); }),
       "ERROR issuing a new recovery code was denied\n", "RECOVERY\n",
       "ControlChannelError: issuing a new recovery code was denied"},
      {"recovery code with an empty reply", done([] { request_recovery_code(); }), "", "RECOVERY\n",
       "ControlChannelError: the daemon did not issue a recovery code"},
      {"quit answered OK without a value", done([] { request_quit(); }), "OK\n", "QUIT\n", "done"},
      {"quit disabled", done([] { request_quit(); }), "ERROR quit is disabled\n", "QUIT\n",
       "ControlChannelError: control channel quit failed: 'ERROR quit is disabled\\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.reply_with(c.reply);
    EXPECT_EQ(outcome_of(c.call), c.expected);
    EXPECT_EQ(daemon.last_line(), c.line);
  }
}

// Nothing listens in this test, so each call fails before there is a reply to read. The error must
// come out as the transport kind, neither swallowed nor turned into a ControlChannelError.
TEST_F(ControlChannelClients, DaemonCallsLetTransportErrorsReachTheCaller) {
  const std::vector<std::function<void()>> calls = {
      [] { mint_bootstrap_code(); },         [] { mint_attested_bootstrap_code("n"); },
      [] { mint_console_bootstrap_code(); }, [] { enrollment_state(); },
      [] { request_recovery_code(); },       [] { request_quit(); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(calls[i](), ChannelTransportError);
  }
}

// On a separated install any account of the service group can put a
// listener where a client looks: a client tells nothing to one the kernel
// does not vouch for, the daemon's by its account, the companion's by the
// installed companion program's group.
TEST_F(ControlChannelClients, SeparatedClientsTellNothingToAListenerTheyCannotVouchFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen under another group";
  // A group other than root's group 0, which this process runs under, so that the two listeners
  // below can be told apart by group alone.
  constexpr gid_t COMPANION_GID = 12346;
  const fs::path program = home_.path() / "corvane-companion";
  testing::write_file(program, "#!/bin/sh\n");
  ASSERT_EQ(::chown(program.c_str(), 0, COMPANION_GID), 0);
  // Adds the set-group-ID bit, which makes the program run under its file's group. It has to
  // follow chown, because changing the owner or group of an executable can clear that bit.
  ASSERT_EQ(::chmod(program.c_str(), 02755), 0);
  set_companion_program_override(program);
  // Clears the override when the test ends, also when a failed ASSERT returns early; otherwise
  // later tests would go on using this temporary program.
  struct Restore {
    ~Restore() { set_companion_program_override(std::nullopt); }
  } restore;
  // Rewrites the file that describes the separated install, then resets the cache so that the next
  // call sees the new account. The service group stays "root"; only the account changes between
  // calls.
  const auto separate_as = [this](const std::string& account) {
    testing::write_file(system_.path() / "privilege-separation.json",
                        R"({"version": 1, "platform": "linux", "service_account": ")" + account +
                            R"(", "service_group": "root", "owner_user": "alice"})");
    reset_cache();
  };
  separate_as("root");
  // On a separated install the companion's socket has a directory of its own below the handoff
  // directory. It must exist before a ScriptedEnd can bind there.
  fs::create_directories(handoff_dir() / "companion");
  EXPECT_EQ(companion_socket_path(), handoff_dir() / "companion" / "companion.sock");

  {
    // The test runs as root, so this listener is the right one while the service account is
    // "root". Changing the account to "nobody" turns the same listener into a stranger without
    // restarting it, so the difference in outcome comes from the account check alone.
    ScriptedEnd daemon(posix_socket_path());
    daemon.reply_with("OK code-1\n");
    EXPECT_EQ(mint_bootstrap_code(), "code-1") << "the service account's listener";
    separate_as("nobody");
    EXPECT_EQ(outcome_of([] { return mint_bootstrap_code(); }),
              "ChannelTransportError: could not reach the control channel at " + posix_socket_path().string() +
                  ": what listens there runs as 'root', not as Corvane's service account 'nobody'");
    // A request that reached it would have been answered, so recorded, by now.
    const auto lines = daemon.lines();
    // The one MINT is from the first call. A second would mean that the client sent its request
    // before checking who listens.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MINT\n"), 1) << "the second request reached the listener";
    // Puts the matching account back for the blocks below, which are about the companion's group.
    separate_as("root");
  }
  {
    // The group only has to be in force while the socket starts listening, because on Linux the
    // kernel reports a listener's credentials as they were at that moment. It is put back before
    // the client calls, which must run as the ordinary account.
    ASSERT_EQ(::setegid(COMPANION_GID), 0);
    ScriptedEnd companion(companion_socket_path());  // listens under the companion's group
    ASSERT_EQ(::setegid(0), 0);
    companion.reply_with("OK\n");
    EXPECT_TRUE(request_mint_attestation("nonce-1"));
    EXPECT_EQ(companion.last_line(), "CONFIRM MINT nonce-1\n");
  }
  {
    // Same path and same OK reply as before, but listening under group 0 instead of 12346. The
    // calls must therefore report failure even though the listener would have agreed to
    // everything.
    ScriptedEnd stand_in(companion_socket_path());  // this account's own group
    stand_in.reply_with("OK\n");
    EXPECT_FALSE(request_mint_attestation("nonce-2"));
    EXPECT_FALSE(request_sign_in_confirmation().first);
    EXPECT_FALSE(send_recovery_code("0A1B-2C3D-4E5F-6789").first);
    ::chmod(program.c_str(), 0755);  // no group of its own: no companion at all
    EXPECT_FALSE(request_mint_attestation("nonce-3"));
    // The client connected, found the listener wanting and left: the
    // server saw only an empty read.
    for (const auto& line : stand_in.lines()) EXPECT_EQ(line, "");
  }
}

TEST_F(ControlChannelClients, CompanionCallsReadTheirReply) {
  ScriptedEnd companion(companion_socket_path());
  // These three helpers turn the different result types into text so that one table can hold them
  // all. An outcome of false with reason "x" reads "false|x". A ShowOutcome shows both flags, so
  // "answered|not opened|" is a refusal, while "silent|" would mean that no reply came.
  const auto as_text = [](bool ok) { return std::string(ok ? "true" : "false"); };
  const auto pair_text = [](const ChannelOutcome& o) { return (o.first ? "true|" : "false|") + o.second; };
  const auto show_text = [](const ShowOutcome& o) {
    return std::string(o.answered ? "answered|" : "silent|") + (o.opened ? "opened|" : "not opened|") + o.reason;
  };
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string reply;
    std::string line;
    std::string expected;
  };
  // What is left of a refusal depends on the call. request_show drops the reason and
  // request_show_page keeps it. The sign-in, enrollment and show-page calls fill in a sentence of
  // their own when the reason is missing, and "ERROR " with nothing after the space counts as
  // missing; the two recovery calls leave it empty. request_open_url sends even a file: address as
  // it stands, and the refusal comes from the companion.
  const std::vector<Case> cases = {
      {"show", [&] { return as_text(request_show("/approvals")); }, "OK\n", "SHOW /approvals\n", "true"},
      {"show denied", [&] { return as_text(request_show("/settings")); }, "ERROR opening Corvane was denied\n",
       "SHOW /settings\n", "false"},
      // A refusal is told from silence, with its reason.
      {"show page", [&] { return show_text(request_show_page("/approvals")); }, "OK\n", "SHOW /approvals\n",
       "answered|opened|"},
      {"show page refused", [&] { return show_text(request_show_page("/approvals")); },
       "ERROR no dialog program found to ask you about opening Corvane\n", "SHOW /approvals\n",
       "answered|not opened|no dialog program found to ask you about opening Corvane"},
      {"show page refused without a reason", [&] { return show_text(request_show_page("/settings")); }, "ERROR\n",
       "SHOW /settings\n", "answered|not opened|the companion did not open the page"},
      {"open", [&] { return as_text(request_open_url("https://example.test/a?b=c")); }, "OK\n",
       "OPEN https://example.test/a?b=c\n", "true"},
      {"open refused", [&] { return as_text(request_open_url("file:///etc/passwd")); },
       "ERROR unsupported scheme\n", "OPEN file:///etc/passwd\n", "false"},
      {"mint confirmed", [&] { return as_text(request_mint_attestation("n-1")); }, "OK\n", "CONFIRM MINT n-1\n",
       "true"},
      {"mint not confirmed", [&] { return as_text(request_mint_attestation("n-1")); },
       "ERROR no sign-in was requested from this companion\n", "CONFIRM MINT n-1\n", "false"},
      {"sign-in allowed", [&] { return pair_text(request_sign_in_confirmation()); }, "OK\n", "CONFIRM SIGNIN\n",
       "true|"},
      {"sign-in denied", [&] { return pair_text(request_sign_in_confirmation()); },
       "ERROR the sign-in link was denied\n", "CONFIRM SIGNIN\n", "false|the sign-in link was denied"},
      {"sign-in refused without a reason", [&] { return pair_text(request_sign_in_confirmation()); }, "ERROR\n",
       "CONFIRM SIGNIN\n", "false|the companion did not confirm this sign-in link"},
      {"enrollment refused without a reason", [&] { return pair_text(request_enrollment_confirmation()); },
       "ERROR \n", "CONFIRM ENROLL\n", "false|the companion did not confirm this enrollment"},
      {"enrollment timed out", [&] { return pair_text(request_enrollment_confirmation()); },
       "ERROR nobody answered the confirmation dialog -- try again\n", "CONFIRM ENROLL\n",
       "false|nobody answered the confirmation dialog -- try again"},
      {"recovery refused without a reason", [&] { return pair_text(request_recovery_confirmation()); }, "ERROR\n",
       "CONFIRM RECOVERY\n", "false|"},
      {"recovery code shown", [&] { return pair_text(send_recovery_code("ABCD-0123-4567-89EF")); }, "OK\n",
       "SHOW RECOVERY ABCD-0123-4567-89EF\n", "true|"},
      {"recovery code not shown", [&] { return pair_text(send_recovery_code("ABCD-0123-4567-89EF")); }, "ERROR\n",
       "SHOW RECOVERY ABCD-0123-4567-89EF\n", "false|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    companion.reply_with(c.reply);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(companion.last_line(), c.line);
  }
}

// The way to start the companion names what the install has: a packaged
// one its desktop entry or icon, a developer build its program.
TEST_F(ControlChannelClients, AbsentCompanionGivesReasonsAPersonCanActOn) {
  // No companion is started in this test, so each call below fails to connect. The capture must be
  // in place before the first of them.
  testing::LogCapture logs;
  struct Case {
    const char* name;
    bool packaged;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"packaged", true,
       "Start Corvane's companion (the menu-bar/tray icon, or the Corvane entry in your applications menu) and try "
       "again."},
      {"developer build", false,
       "Start Corvane's companion in your desktop session (`" + program_command("corvane-companion") +
           " --serve`) and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Selects which of the two ways to start the companion the reasons must end with; the rest of
    // each sentence is the same for both.
    set_bundled_override(c.packaged);
    const std::string& start = c.start;
    // The sign-in and enrollment reasons also say what the person was going to be asked. The two
    // recovery calls share one shorter text.
    EXPECT_EQ(request_sign_in_confirmation(),
              ChannelOutcome(false, "Corvane could not reach its companion app, which is what asks you to confirm a "
                                    "sign-in link that can approve. " + start));
    EXPECT_EQ(request_enrollment_confirmation(),
              ChannelOutcome(false, "Corvane could not reach its companion app, which is what asks you to confirm a "
                                    "first passkey. " + start));
    EXPECT_EQ(request_recovery_confirmation(),
              ChannelOutcome(false, "Corvane could not reach its companion app. " + start));
    EXPECT_EQ(send_recovery_code("ABCD-0123-4567-89EF"),
              ChannelOutcome(false, "Corvane could not reach its companion app. " + start));
  }
  // Goes back to the real setting before the remaining calls, and so that later tests are not left
  // with a forced value. Those calls are checked only for failure, not for wording.
  set_bundled_override(std::nullopt);
  EXPECT_FALSE(request_mint_attestation("n-1"));
  EXPECT_FALSE(request_show("/approvals"));
  EXPECT_FALSE(request_show_page("/approvals").answered);
  EXPECT_FALSE(request_open_url("https://example.test/"));

  // The checks stop at "could not reach" because what follows varies with the socket path. The
  // text in brackets is the command without its argument, so a failed SHOW RECOVERY is logged but
  // the code sent with it is not.
  EXPECT_TRUE(logs.contains("Could not reach the companion to confirm a terminal sign-in link: could not reach"));
  EXPECT_TRUE(logs.contains("Could not reach the companion (CONFIRM ENROLL): could not reach"));
  EXPECT_TRUE(logs.contains("Could not reach the companion (CONFIRM RECOVERY): could not reach"));
  EXPECT_TRUE(logs.contains("Could not reach the companion (SHOW RECOVERY): could not reach"));
  EXPECT_TRUE(logs.contains("Could not reach the companion to confirm a mint: could not reach"));
  EXPECT_FALSE(logs.contains("ABCD-0123")) << "a recovery code never reaches the log";
  EXPECT_FALSE(logs.contains("SHOW /approvals")) << "show and open fail silently";
  EXPECT_FALSE(logs.contains("OPEN"));
}

TEST_F(ControlChannelClients, OpenUrlGivesUpOnASilentCompanionWithinItsTimeOut) {
  // A listener that never accepts: the connection queues, no reply comes.
  const fs::path socket = companion_socket_path();
  // A plain socket is used because a ScriptedEnd would answer at once. It has to be bound and
  // listening before the call, or the client would fail on connecting and the time-out would not
  // be tested.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The struct was zeroed, so the path always
  // ends in a zero byte.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const auto began = SteadyClock::now();
  EXPECT_FALSE(request_open_url("https://example.test/", std::chrono::seconds(2)));
  const auto waited = SteadyClock::now() - began;
  ::close(fd);
  // The limits lie around the two-second time-out passed in. The lower one shows that the client
  // really waited for a reply instead of failing at once; the upper one leaves a second for a slow
  // machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST_F(ControlChannelClients, ShowRefusesOtherPagesBeforeConnecting) {
  // Listening and ready to say OK, so a page let through by mistake would be recorded. Without it,
  // the empty list at the end would prove nothing.
  ScriptedEnd companion(companion_socket_path());
  companion.reply_with("OK\n");
  // Only the exact paths "/approvals" and "/settings" are accepted. A trailing slash, an added
  // query and an empty path are refused like an unknown page.
  for (const std::string path : {"/security", "/approvals/", "", "/settings?x=1"}) {
    SCOPED_TRACE(path);
    try {
      request_show(path);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      // The message has to name both accepted pages in quotes, so whoever passed the wrong path
      // can see what is allowed.
      const std::string text = e.what();
      EXPECT_NE(text.find("\"/approvals\""), std::string::npos) << text;
      EXPECT_NE(text.find("\"/settings\""), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(companion.lines().empty());
}

TEST_F(ControlChannelClients, AddressesFollowTheLayout) {
  EXPECT_EQ(posix_socket_path(), socket_path_under(control_socket_dir()));
  EXPECT_EQ(posix_socket_path().filename(), "control.sock");
  // On an install without separated accounts the socket lies directly in the handoff directory,
  // not in the "companion" directory used in the separated case.
  EXPECT_EQ(companion_socket_path(), handoff_dir() / "companion.sock");
  EXPECT_EQ(windows_pipe_name(), pipe_name_for(data_dir()));
  const std::string data = data_dir().string();
  // The name ends in the first 16 hex digits of the data directory's SHA-256. Installs with
  // different data directories thus get different pipes, as the next check shows, and a program
  // that computes this name must start from the same spelling of the path.
  EXPECT_EQ(companion_pipe_name(), "\\\\.\\pipe\\Corvane-Companion-" + sha256_hex(data).substr(0, 16));
  EXPECT_NE(companion_pipe_name_for("C:\\ProgramData\\Corvane"),
            companion_pipe_name_for("C:\\Users\\alice\\AppData\\Local\\Corvane"));
}

TEST(ControlChannelAddresses, CompanionSocketFallsBackLikeTheDaemonSocket) {
  testing::TempDir tmp;
  // Points TMPDIR at a directory of the test's own, so that the last check is not misled by a
  // fallback directory left by something else.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // "/" + 84 bytes + "/companion.sock" is 100 bytes; one fewer is 99.
  const fs::path at_99 = "/" + std::string(83, 'c');
  const fs::path at_100 = "/" + std::string(84, 'c');
  ASSERT_EQ((at_99 / "companion.sock").string().size(), 99u);
  EXPECT_EQ(companion_socket_path_under(at_99), at_99 / "companion.sock");
  // 99 bytes is the longest path kept as it is; at 100 the fallback is used. There the long
  // directory is replaced by 16 hex digits of its hash, so the file name is 39 characters whatever
  // the length of the original, and different directories still get different names.
  EXPECT_EQ(companion_socket_path_under(at_100),
            fallback_socket_dir() / ("corvane-companion-" + sha256_hex(at_100.string()).substr(0, 16) + ".sock"));
  // Working out an address must not create anything on disk; the fallback directory is still
  // absent after it has been named.
  EXPECT_FALSE(fs::exists(fallback_socket_dir()));
}

TEST_F(ControlChannelClients, ReadsTheBaseUrlFromTheHandoffDirectory) {
  const fs::path file = handoff_dir() / "web_base_url";
  // Has to come before the loop, which writes the file.
  EXPECT_EQ(read_base_url(), std::nullopt) << "no file: no local-mode daemon";
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // White space is trimmed at both ends, and a file with nothing else counts as no file. The loop
  // rewrites one file and expects the new content each time, so read_base_url must not keep an
  // earlier value.
  const std::vector<Case> cases = {
      {" \n\t", std::nullopt},
      {"http://127.0.0.1:8765\n", "http://127.0.0.1:8765"},
      {"  http://localhost:9000  ", "http://localhost:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing::write_file(file, c.content);
    EXPECT_EQ(read_base_url(), c.expected);
  }
}

}  // namespace
}  // namespace corvane::web
