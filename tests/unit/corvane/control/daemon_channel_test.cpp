// The daemon channel: each request's reply and audit record with the
// companion's answers injected, QUIT per install kind, and the server over
// real sockets against a scripted companion, including a client timing out
// while a terminal sign-in dialog holds the channel.
#include "corvane/control/daemon_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/web/step_up/companion_hooks.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/scripted_channel.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What an unconfirmed code's session can do differs with the install kind;
// the case table holds this placeholder for it.
const std::string UNATTESTED_SUMMARY = "<unattested>";
// The audit texts are spelled out here, not taken from the code under test, so a changed wording
// fails a test. This one and the next replace the placeholder once the install kind is known.
const std::string SEPARATED_UNATTESTED_SUMMARY =
    "Issued a sign-in code (unattested -- can view what is pending, cannot release it)";
const std::string UNSEPARATED_UNATTESTED_SUMMARY =
    "Issued a sign-in code not confirmed at the companion (this install is not privilege-separated, so it can view "
    "and approve what is pending)";
const std::string COMPANION_SUMMARY = "Issued a sign-in code that can approve (confirmed by the companion app)";
const std::string COMPANION_REFUSED_SUMMARY =
    "Refused a sign-in code that can approve: the companion did not confirm it";
const std::string CONSOLE_SUMMARY =
    "Issued a sign-in code that can approve, requested from a terminal (corvane-app --print-sign-in-link, confirmed "
    "at the companion's dialog)";
// A failed request is answered with "ERROR ", a reason and a newline. The same reply covers a
// nonce the companion rejects and a mint that names no nonce.
const std::string COMPANION_REFUSED_REPLY = "ERROR that mint was not confirmed by the companion\n";

// Fixture for the requests handled directly and for those sent over a socket. The companion's
// answers are plain members, which the hooks from options() read when they are called, so a test
// can change an answer between two requests without building new options.
class DaemonChannel : public corvane::testing::InstalledLayout {
 protected:
  // The base layout has to stand before the audit logger is opened on its directory. Tests read
  // records back through the logger kept here.
  void SetUp() override {
    InstalledLayout::SetUp();
    audit_ = init_audit_logger(audit_dir_.path());
  }
  // Undone in the reverse order of SetUp: the loggers are dropped while the layout they were set
  // up in still exists.
  void TearDown() override {
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  // Options whose companion call-backs record what they were asked.
  ControlChannelOptions options() {
    ControlChannelOptions o;
    o.bootstrap = bootstrap_;
    // The nonce arrives as a view, so it is copied into the list to outlast the call. The hook
    // captures this, so the options must not be used after the fixture is gone.
    o.request_mint_attestation = [this](std::string_view nonce) {
      nonces_asked_.emplace_back(nonce);
      return attest_;
    };
    o.request_sign_in_confirmation = [this] {
      ++sign_ins_asked_;
      return sign_in_;
    };
    return o;
  }

  // At most 100 records come back, newest first. Tests that compare sizes before and after a
  // request depend on staying below that: the mint table writes 8 records per install kind, 16 in
  // total.
  std::vector<AuditEntry> audit_entries() const { return audit_->recent_entries(100); }

  // A privilege-separated install has its marker file; any other has none.
  void make_install(bool separated) {
    const auto marker = system_.path() / MARKER_FILE_NAME;
    if (separated) {
      corvane::testing::write_file(marker, R"({"version": 1, "platform": "linux", "service_account": "_corvane",)"
                                           R"( "service_group": "corvane", "owner_user": "alice",)"
                                           R"( "enabled_at": "2024-05-01T10:00:00Z"})");
    } else {
      std::filesystem::remove(marker);
    }
    // The marker file has just changed, so the remembered install kind must be dropped before it
    // is asked for again. The assertion stops a case from running against the wrong kind
    // unnoticed.
    reset_cache();
    ASSERT_EQ(is_enabled(), separated);
  }

  // Declared before the store, whose initializer takes this clock; members are initialized in the
  // order of declaration. Time in the store moves when a test advances the clock.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<BootstrapStore> bootstrap_ = std::make_shared<BootstrapStore>(clock_);
  corvane::testing::TempDir audit_dir_;
  std::shared_ptr<AuditLogger> audit_;
  // By default the companion confirms nothing and the sign-in dialog is denied, so a test that
  // expects a confirmed code has to say so.
  bool attest_ = false;
  ChannelOutcome sign_in_{false, "the sign-in link was denied"};
  std::vector<std::string> nonces_asked_;
  int sign_ins_asked_ = 0;
};

// "OK <code>\n" -> the code, which must be 43 characters of base64url.
std::string code_of(const std::string& reply) {
  EXPECT_THAT(reply, StartsWith("OK "));
  EXPECT_EQ(reply.back(), '\n');
  // "OK " and the newline make four characters, and a shorter reply would make the length below
  // wrap around. With a 43-character code the reply has 47, and 47 - 4 gives the 43 characters
  // taken from position 3.
  if (reply.size() < 4) return {};
  std::string code = reply.substr(3, reply.size() - 4);
  EXPECT_EQ(code.size(), TOKEN_LENGTH);
  return code;
}

// Runs each request line against both install kinds and checks four effects together: the reply,
// what the companion was asked, the codes left in the store and the audit record.
TEST_F(DaemonChannel, MintRequestsRepliesAndAuditRecords) {
  struct Case {
    std::string name;
    std::string line;
    // What the companion would answer if it were asked. Several rows set it to true although the
    // request must fail, which shows that the refusal came without the companion's word.
    bool attest;
    ChannelOutcome sign_in;
    std::optional<std::string> provenance;  // a code of this provenance, else `reply`
    std::string reply;
    std::optional<std::string> summary;  // the one audit record, none for no record
    // The exact call-backs expected: an empty list and a zero count mean that the companion was
    // not disturbed at all.
    std::vector<std::string> nonces_asked;
    int sign_ins_asked;
  };
  const std::vector<Case> cases = {
      {"plain mint", "MINT", false, {false, ""}, "unattested", "", UNATTESTED_SUMMARY, {}, 0},
      {"plain mint in lower case with blanks and CR", "  mint \r\n", false, {false, ""}, "unattested", "",
       UNATTESTED_SUMMARY, {}, 0},
      {"companion confirms its nonce", "MINT COMPANION n0nce-1", true, {false, ""}, "human", "", COMPANION_SUMMARY,
       {"n0nce-1"}, 0},
      {"companion does not know the nonce", "MINT COMPANION n0nce-2", false, {false, ""}, std::nullopt,
       COMPANION_REFUSED_REPLY, COMPANION_REFUSED_SUMMARY, {"n0nce-2"}, 0},
      {"lower case without a nonce never asks the companion", "mint companion", true, {false, ""}, std::nullopt,
       COMPANION_REFUSED_REPLY, COMPANION_REFUSED_SUMMARY, {}, 0},
      {"terminal sign-in allowed", "MINT CONSOLE", false, {true, ""}, "human", "", CONSOLE_SUMMARY, {}, 1},
      {"terminal sign-in denied", "Mint Console", false, {false, "the sign-in link was denied"}, std::nullopt,
       "ERROR the sign-in link was denied\n",
       "Refused a sign-in code requested from a terminal: the sign-in link was denied", {}, 1},
      {"terminal sign-in with no companion", "MINT CONSOLE", false,
       {false, "Corvane could not reach its companion app."}, std::nullopt,
       "ERROR Corvane could not reach its companion app.\n",
       "Refused a sign-in code requested from a terminal: Corvane could not reach its companion app.", {}, 1},
      {"mint with an unknown word", "MINT EVERYTHING", true, {true, ""}, std::nullopt, "ERROR unknown command\n",
       std::nullopt, {}, 0},
      {"empty line", "", true, {true, ""}, std::nullopt, "ERROR unknown command\n", std::nullopt, {}, 0},
      {"unknown verb", "OPEN http://localhost", true, {true, ""}, std::nullopt, "ERROR unknown command\n",
       std::nullopt, {}, 0},
  };
  // The two kinds share the store and the audit log, so the checks below count records relative to
  // the start of a case.
  for (const bool separated : {false, true}) {
    make_install(separated);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(separated ? "separated: " : "not separated: ") + c.name);
      const std::size_t records_before = audit_entries().size();
      // The fixture's records and answers are set afresh for each row, or the calls of the row
      // before would be counted again.
      nonces_asked_.clear();
      sign_ins_asked_ = 0;
      attest_ = c.attest;
      sign_in_ = c.sign_in;
      corvane::testing::LogCapture logs;

      const std::string reply = handle_control_request(c.line, options());

      if (c.provenance) {
        const std::string code = code_of(reply);
        EXPECT_FALSE(logs.contains(code)) << "a code is never logged";
        // Consuming the code shows its provenance and also spends it. The check in the other
        // branch that the store holds no code depends on this, since the rows share one store.
        EXPECT_EQ(bootstrap_->consume(code), c.provenance);
      } else {
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(bootstrap_->code_count(), 0u) << "nothing minted";
      }
      EXPECT_EQ(nonces_asked_, c.nonces_asked);
      EXPECT_EQ(sign_ins_asked_, c.sign_ins_asked);

      const auto entries = audit_entries();
      // Exactly one more record for a mint that was issued or refused, and none for an unknown
      // command. It is fatal because the entry read below might otherwise belong to an earlier
      // row.
      ASSERT_EQ(entries.size(), records_before + (c.summary ? 1 : 0));
      if (!c.summary) continue;
      const AuditEntry& entry = entries.front();
      // The placeholder is resolved here: a plain mint on a separated install must be recorded as
      // unable to release anything, on an unseparated one as able to approve. Other rows compare
      // their text as it stands.
      EXPECT_EQ(entry.summary, *c.summary != UNATTESTED_SUMMARY ? *c.summary
                               : separated                      ? SEPARATED_UNATTESTED_SUMMARY
                                                                : UNSEPARATED_UNATTESTED_SUMMARY);
      // A refusal is recorded as one, never as an issued code.
      EXPECT_EQ(entry.decision, c.provenance ? SIGN_IN_MINT_DECISION : SIGN_IN_REFUSED_DECISION);
      EXPECT_EQ(entry.sender, "local");
      EXPECT_EQ(entry.week, current_week());
      // The request id is twelve lower-case hexadecimal digits; the next check finds no other
      // character in it.
      EXPECT_EQ(entry.request_id.size(), 12u);
      EXPECT_EQ(entry.request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_TRUE(entry.connector.empty() && entry.tool.empty() && entry.tool_name.empty());
      EXPECT_FALSE(entry.pii_detected);
    }
  }
}

// Follows a plain code to the session it opens: the provenance handed out by the store is what the
// session is created with, and "unattested" gives an authenticated session that does not count as
// a human's.
TEST_F(DaemonChannel, PlainMintSignsInToLookOnly) {
  LocalSessionStore sessions(clock_);
  const std::string code = code_of(handle_control_request("MINT", options()));
  const auto provenance = bootstrap_->consume(code);
  ASSERT_TRUE(provenance.has_value());
  const std::string session = sessions.create(*provenance);
  EXPECT_TRUE(authenticated(session, sessions));
  EXPECT_FALSE(is_human_session(session, sessions));
  EXPECT_EQ(bootstrap_->consume(code), std::nullopt) << "spent by its first presentation";
}

TEST_F(DaemonChannel, FailedAuditWriteNeverChangesTheReply) {
  // A directory where this week's file should be: every append fails.
  std::filesystem::create_directories(audit_dir_.path() / (current_week() + ".jsonl"));
  corvane::testing::LogCapture logs;
  attest_ = true;

  // A mint that succeeds and one that is refused both try to write a record, so both paths are run
  // against the failing log. The code must still work and the refusal must keep its usual text.
  const std::string code = code_of(handle_control_request("MINT COMPANION n", options()));
  EXPECT_EQ(bootstrap_->consume(code), "human");
  EXPECT_EQ(handle_control_request("MINT COMPANION", options()), COMPANION_REFUSED_REPLY);
  EXPECT_TRUE(logs.contains("Audit log write failed for a sign-in code mint: "));
}

// These two requests are answered by optional hooks. The test covers a hook whose answer changes
// between requests, and options in which the hooks are not set.
TEST_F(DaemonChannel, EnrollmentAndRecoveryAnswerFromTheirHooks) {
  // Shared with the hook, which holds its own pointer to the same object. The update further down
  // is therefore seen by the next request without new options.
  auto step_up = std::make_shared<LiveStepUpConfig>(StepUpConfig{});
  auto with_hooks = options();
  with_hooks.enrollment_state = [step_up] { return local_enrollment_state(step_up); };
  // Captured by reference, so assigning to it later changes what the hook answers. A failed
  // outcome becomes "ERROR " with its text, a successful one a bare "OK".
  ChannelOutcome reissue{false, "issuing a new recovery code was denied"};
  with_hooks.reissue_recovery_code = [&reissue] { return reissue; };

  EXPECT_EQ(handle_control_request("ENROLLMENT", with_hooks), "OK ok\n") << "step-up off";
  StepUpConfig required;
  // Both switches are set: step-up is on and a passkey is required. The test registers no passkey,
  // so the state turns from "ok" to "pending".
  required.enabled = true;
  required.require_passkey = true;
  step_up->update(required);
  EXPECT_EQ(handle_control_request("enrollment", with_hooks), "OK pending\n") << "read live, per request";

  EXPECT_EQ(handle_control_request("RECOVERY", with_hooks), "ERROR issuing a new recovery code was denied\n");
  reissue = {true, ""};
  EXPECT_EQ(handle_control_request("RECOVERY", with_hooks), "OK\n");

  // options() sets neither hook, and each request then names what is unavailable instead of
  // calling an empty function.
  const auto without = options();
  EXPECT_EQ(handle_control_request("ENROLLMENT", without),
            "ERROR enrollment state is not available on this install\n");
  EXPECT_EQ(handle_control_request("RECOVERY", without), "ERROR recovery codes are not available on this install\n");
  EXPECT_THAT(audit_entries(), IsEmpty()) << "only mints are audited";
}

// The install kind is decided first: the separated row allows quitting and has a hook, yet the
// hook is not called and the reply points to the service manager. Unseparated, both the permission
// and a hook are needed.
TEST_F(DaemonChannel, QuitFollowsTheInstallKindThenAllowQuit) {
  struct Case {
    std::string name;
    bool separated;
    bool allow_quit;
    bool has_shutdown;
    std::string reply;
    int shutdowns;
  };
  const std::vector<Case> cases = {
      {"separated, even with allow_quit", true, true, true,
       "ERROR quit is not available on a privilege-separated install. Use 'sudo systemctl stop "
       "corvane-daemon.service' instead.\n",
       0},
      {"unseparated, allow_quit off", false, false, true, "ERROR quit is disabled\n", 0},
      {"unseparated, allowed", false, true, true, "OK\n", 1},
      {"unseparated, allowed, nothing to call", false, true, false, "ERROR quit is disabled\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_install(c.separated);

    int shutdowns = 0;
    auto o = options();
    o.allow_quit = c.allow_quit;
    // Left unset in the last row, where the permission alone must give the same reply as a
    // disabled quit.
    if (c.has_shutdown) o.request_shutdown = [&shutdowns] { ++shutdowns; };
    // Lower case, with a blank before and a newline after, so the table also covers the trimming
    // and case folding of the verb.
    EXPECT_EQ(handle_control_request(" quit\n", o), c.reply);
    EXPECT_EQ(shutdowns, c.shutdowns);
  }
}

// ---- over real sockets ----

TEST_F(DaemonChannel, ServesTheClientsAtTheDaemonAddress) {
  // allow_quit is left at its default here, and the quit below still goes through on this
  // unseparated install.
  auto o = options();
  int shutdowns = 0;
  o.request_shutdown = [&shutdowns] { ++shutdowns; };
  o.enrollment_state = [] { return std::string("ok"); };
  ControlChannelServer server(std::move(o));
  // There is no address until start(); afterwards it is the socket path that the client functions
  // find without being told.
  EXPECT_EQ(server.address(), std::nullopt);
  server.start();
  EXPECT_EQ(server.address(), posix_socket_path().string());

  EXPECT_EQ(bootstrap_->consume(mint_bootstrap_code()), "unattested");
  EXPECT_EQ(enrollment_state(), "ok");
  EXPECT_NO_THROW(request_quit());
  // The count is read as soon as the client returns, so the hook must have run before the reply
  // reached the client.
  EXPECT_EQ(shutdowns, 1);
  try {
    // An empty nonce reaches the daemon and is refused there, so the client reports the daemon's
    // reason and not a transport failure.
    mint_attested_bootstrap_code("");
    ADD_FAILURE() << "minted without a nonce";
  } catch (const ControlChannelError& e) {
    EXPECT_THAT(e.what(), HasSubstr("that mint was not confirmed by the companion"));
  }

  // stop() also removes the socket file. A client that comes later finds nothing to connect to and
  // gets the transport error, a different type from a refusal.
  server.stop();
  EXPECT_FALSE(std::filesystem::exists(posix_socket_path()));
  EXPECT_THROW(mint_bootstrap_code(), ChannelTransportError);
}

TEST_F(DaemonChannel, AttestedMintAsksTheRealCompanion) {
  // No hooks are injected, so the server makes the call-back over the companion's own channel. The
  // test thus runs two channels: client to daemon, then daemon to companion.
  ControlChannelOptions o;  // the real companion calls
  o.bootstrap = bootstrap_;
  ControlChannelServer server(std::move(o));
  server.start();

  // No companion runs: refused at once.
  EXPECT_THROW(mint_attested_bootstrap_code("issued-nonce"), ControlChannelError);

  // This companion knows a single nonce. It starts after the first attempt, so the same nonce is
  // refused without a companion and accepted with one.
  auto companion = corvane::testing::ScriptedChannel::companion([](const std::string& line) {
    return line == "CONFIRM MINT issued-nonce" ? std::string("OK\n")
                                               : std::string("ERROR no sign-in was requested from this companion\n");
  });
  EXPECT_EQ(bootstrap_->consume(mint_attested_bootstrap_code("issued-nonce")), "human");
  EXPECT_THROW(mint_attested_bootstrap_code("someone-elses"), ControlChannelError);
  // Two lines for three mints: the attempt made before the companion existed is not among them,
  // though it did leave an audit record.
  EXPECT_THAT(companion->lines(), ElementsAre("CONFIRM MINT issued-nonce", "CONFIRM MINT someone-elses"));

  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].summary, COMPANION_REFUSED_SUMMARY);
  EXPECT_EQ(entries[1].summary, COMPANION_SUMMARY);
  EXPECT_EQ(entries[2].summary, COMPANION_REFUSED_SUMMARY);
}

// The previous code may be replaced only after the companion agrees. The proof is the last check:
// after the denial, the code stored here can still be consumed.
TEST_F(DaemonChannel, RecoveryDeniedAtTheCompanionKeepsThePreviousCode) {
  store_recovery_code(LOCAL_PRINCIPAL, "AAAA-BBBB-CCCC-DDDD");
  ControlChannelOptions o;
  o.bootstrap = bootstrap_;
  o.reissue_recovery_code = reissue_local_recovery_code;
  ControlChannelServer server(std::move(o));
  server.start();
  auto companion = corvane::testing::ScriptedChannel::companion(
      [](const std::string&) { return std::string("ERROR issuing a new recovery code was denied\n"); });

  try {
    request_recovery_code(10s);
    ADD_FAILURE() << "reissued";
  } catch (const ControlChannelError& e) {
    // The client hands on the bare reason: the "ERROR " prefix and the newline of the reply are
    // gone.
    EXPECT_STREQ(e.what(), "issuing a new recovery code was denied");
  }
  // The companion's dialog names who asked: this process, as the
  // connection's credentials tell it.
  EXPECT_THAT(companion->lines(),
              ElementsAre(StartsWith("CONFIRM RECOVERY process " + std::to_string(::getpid()) + " ")));
  EXPECT_TRUE(consume_recovery_code(LOCAL_PRINCIPAL, "AAAA-BBBB-CCCC-DDDD"));
}

// A terminal's sign-in waits at the companion's dialog for up to 95 s; it
// keeps nobody else waiting, and a second request of another program that
// would ask the person waits its turn, refused when it does not come. The
// companion's own never waits for it.
TEST_F(DaemonChannel, ATerminalDialogHoldsOnlyItsOwnRequest) {
  std::promise<void> dialog_open;
  std::promise<ChannelOutcome> answer;
  // A shared future, since two dialogs wait for the same answer: the console sign-in and the
  // request queued behind it. Both are let go by one set_value.
  auto answered = answer.get_future().share();
  std::atomic<int> asked{0};
  std::mutex mutex;
  std::vector<std::string> asked_by;
  auto o = options();
  o.request_sign_in_confirmation = [&dialog_open, &asked, &mutex, &asked_by, answered] {
    {
      std::lock_guard lock(mutex);
      asked_by.push_back(current_asked_by());
    }
    // Only the first dialog signals. Setting the promise a second time would throw when the queued
    // request gets its turn.
    if (asked++ == 0) dialog_open.set_value();
    return answered.get();
  };
  o.reissue_recovery_code = [] { return ChannelOutcome{true, ""}; };
  // Short, so that the requests meant to be refused give up their wait long before the 4 s limit
  // of their clients. They then fail with the daemon's reason and not with a client time-out.
  o.desktop_turn_wait = 200ms;
  // Copied before the options are moved into the server. Requests handled directly through the
  // copy use the same store, hooks and answer.
  const ControlChannelOptions direct = o;  // the same requests, told who sent them
  ControlChannelServer server(std::move(o));
  server.start();

  // This client blocks until the answer is given, so it needs a thread of its own. The wait below
  // makes sure its dialog is open before anything else is sent.
  auto console = std::async(std::launch::async, [] { return mint_console_bootstrap_code(30s); });
  ASSERT_EQ(dialog_open.get_future().wait_for(30s), std::future_status::ready);

  // Shorter than the 5 s a waiting request once held the channel for.
  EXPECT_EQ(bootstrap_->consume(mint_bootstrap_code(4s)), "unattested") << "answered beside the dialog";
  // Another sign-in and a new recovery code both need the person, so both meet the open dialog.
  // Each waits 200 ms for its turn and is refused as busy, without reaching its hook.
  for (const auto& ask : std::vector<std::function<void()>>{[] { mint_console_bootstrap_code(4s); },
                                                           [] { request_recovery_code(4s); }}) {
    try {
      ask();
      ADD_FAILURE() << "a second dialog was asked for";
    } catch (const ControlChannelError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(DESKTOP_BUSY));
    }
  }

  // The companion's own request is answered while the dialog is still up.
  EXPECT_EQ(handle_control_request("RECOVERY", direct, requester_of(PeerCredentials{1, 77, 5}, gid_t{77})), "OK\n");
  // Another program's, given time, waits for the turn to come.
  ControlChannelOptions patient = direct;
  patient.desktop_turn_wait = 60s;
  // Takes the options by reference: they are declared first and so outlive the future, whose
  // destructor waits for the thread. The requester is built by hand to give the queued request a
  // recognizable name.
  auto queued = std::async(std::launch::async, [&patient] {
    return handle_control_request("MINT CONSOLE", patient, Requester{false, false, "process 9 queued"});
  });

  // One answer ends the first dialog. The queued request then gets its turn, asks in its own name
  // and finds the shared answer already there.
  answer.set_value({true, ""});
  EXPECT_EQ(bootstrap_->consume(console.get()), "human");
  EXPECT_EQ(bootstrap_->consume(code_of(queued.get())), "human") << "its turn came";
  EXPECT_NO_THROW(request_recovery_code(10s)) << "the desktop is free again";
  // The hook appends from other threads, so the list is read under its lock. It holds two names,
  // because the refused sign-in never got as far as asking.
  std::lock_guard lock(mutex);
  ASSERT_EQ(asked_by.size(), 2u);
  EXPECT_THAT(asked_by[0], StartsWith("process " + std::to_string(::getpid()) + " "));
  EXPECT_EQ(asked_by[1], "process 9 queued");
}

// Floods of companion mints from other programs once filled the companion's
// channel with call-backs, and the companion's own mint failed with them.
// Where the companion is told apart, only its own mints call it back.
TEST_F(DaemonChannel, ACompanionMintFromAnotherProgramNeverCallsTheCompanion) {
  attest_ = true;
  const auto o = options();
  // The credentials are user, group and process. Group 1000 is not the companion's 990, so the
  // mint is refused although the companion would have confirmed it.
  const Requester elsewhere = requester_of(PeerCredentials{1000, 1000, 42}, gid_t{990});
  EXPECT_EQ(handle_control_request("MINT COMPANION nonce", o, elsewhere), COMPANION_REFUSED_REPLY);
  EXPECT_THAT(nonces_asked_, IsEmpty());
  EXPECT_EQ(audit_entries().back().summary, COMPANION_REFUSED_SUMMARY);

  // The same user with group 990 is taken for the companion, and its nonce is put to the companion
  // as usual.
  const Requester companion = requester_of(PeerCredentials{1000, 990, 43}, gid_t{990});
  EXPECT_EQ(bootstrap_->consume(code_of(handle_control_request("MINT COMPANION nonce", o, companion))), "human");
  // Unseparated, nothing tells them apart: the companion's answer decides.
  const Requester unseparated = requester_of(PeerCredentials{1000, 1000, 42}, std::nullopt);
  EXPECT_EQ(bootstrap_->consume(code_of(handle_control_request("MINT COMPANION other", o, unseparated))), "human");
  // Three mints but two call-backs: the first "nonce" was refused before the companion was asked.
  EXPECT_THAT(nonces_asked_, ElementsAre("nonce", "other"));
}

TEST_F(DaemonChannel, OnlyThePeerOfTheCompanionsGroupIsTheCompanion) {
  const struct {
    const char* name;
    std::optional<PeerCredentials> peer;
    std::optional<gid_t> companion_gid;
    // Needs both a peer and a companion group that are equal. If either is missing the requester
    // counts as another program, even where the peer's group is the same 990 as in the first row.
    bool companion;
    std::string asked_by;
  } cases[] = {
      {"the companion's group", PeerCredentials{1000, 990, 42}, gid_t{990}, true, "companion"},
      {"another group", PeerCredentials{1000, 1000, 42}, gid_t{990}, false, "process 42"},
      {"unseparated: no group tells", PeerCredentials{1000, 990, 42}, std::nullopt, false, "process 42"},
      {"no credentials", std::nullopt, gid_t{990}, false, "unknown"},
      {"no process id", PeerCredentials{1000, 1000, std::nullopt}, gid_t{990}, false, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Requester requester = requester_of(c.peer, c.companion_gid);
    EXPECT_EQ(requester.companion, c.companion);
    // Says whether the companion could have been recognized at all, which depends on the group
    // being known and not on who asked. That is why it holds even for a peer without credentials.
    EXPECT_EQ(requester.told_apart, c.companion_gid.has_value());
    // A process that has ended has no name to add.
    EXPECT_THAT(requester.asked_by, StartsWith(c.asked_by));
  }
}

// 5,000 plain MINTs once added 4.5 MB to the audit in under a second. Plain
// codes come in a burst of ten, then one a minute, each refused past that
// with a reason; refused mints are recorded at the same pace.
TEST_F(DaemonChannel, PlainMintsAndRecordedRefusalsAreBounded) {
  // Copies of the options share one set of bounds, so the allowance runs across all the requests
  // below.
  auto o = options();
  // Runs on the manual clock. However long the loops take, nothing is refilled until the clock is
  // advanced.
  o.bounds = std::make_shared<MintBounds>(clock_);
  const auto before = audit_entries().size();
  std::vector<std::string> replies;
  // Of 5000 requests the first ten get codes and the other 4990 the refusal. The codes are left
  // unconsumed, so the store must hold exactly ten.
  for (int i = 0; i < 5000; ++i) replies.push_back(handle_control_request("MINT", o));
  const auto issued = std::count_if(replies.begin(), replies.end(), [](const std::string& r) {
    return r.rfind("OK ", 0) == 0;
  });
  EXPECT_EQ(issued, 10);
  EXPECT_EQ(replies.back(), "ERROR " + std::string(TOO_MANY_MINTS) + "\n");
  EXPECT_EQ(bootstrap_->code_count(), 10u);
  // Refusals of a companion's mint spend the same allowance of records.
  for (int i = 0; i < 1000; ++i) handle_control_request("MINT COMPANION bogus-" + std::to_string(i), o);
  const auto entries = audit_entries();
  // Ten records for the issued codes and ten for refusals. The plain refusals have used up that
  // second allowance, so the 1000 bogus companion mints add no record. Twenty is also well below
  // the 100 that audit_entries() returns.
  EXPECT_EQ(entries.size() - before, 20u) << "ten issued, ten refusals recorded";
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const AuditEntry& e) { return e.decision == "sign_in_code_refused"; }),
            10);

  // One refill period gives back one plain code: the next mint succeeds and the one after it is
  // refused again.
  clock_->advance(MINT_REFILL_SECONDS);
  EXPECT_EQ(handle_control_request("MINT", o).rfind("OK ", 0), 0u) << "one more a minute later";
  EXPECT_EQ(handle_control_request("MINT", o).rfind("ERROR ", 0), 0u);
  // A code the companion confirmed is never held back by the plain ones.
  attest_ = true;
  // The plain allowance has just been used up again, yet this mint goes through, so confirmed
  // codes are not counted against it.
  EXPECT_EQ(bootstrap_->consume(code_of(handle_control_request("MINT COMPANION issued", o))), "human");
}

}  // namespace
}  // namespace corvane::web
