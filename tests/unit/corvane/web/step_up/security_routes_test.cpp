// The security routes over the real passkey, recovery-code and audit stores
// in a temporary home, with a software authenticator standing in for the
// browser: the common refusals, the enrolment gate (confirmation for a first
// passkey, an assertion for later ones), the recovery code's issue and
// delivery, removals under step-up, the recovery trade, and the audit
// entries each writes.
#include "corvane/web/step_up/security_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "corvane/audit/audit_log.hpp"
#include "corvane/control/daemon_channel.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"
#include "corvane/web/webauthn_vectors.hpp"
#include "corvane/install/paths.hpp"
#include "full_disk.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web {
namespace {

using namespace corvane::testing;

// The address is what the audit entries carry as sender. The stores are also called directly with
// this principal, so they must see the same one the routes resolve from the session cookie.
const Principal ALICE{"alice", "alice@example.com", "Alice", false};
// One value serves as session cookie and anti-forgery value, because the check compares what was
// submitted against the cookie. The page likewise prints it as data-csrf.
constexpr const char* SESSION = "session-value";
// Scheme, host and port here have to agree with HOST, or the origin check turns the default
// requests away. The authenticators also sign for this origin.
constexpr const char* ORIGIN = "http://localhost:8765";
constexpr const char* HOST = "localhost:8765";
constexpr const char* OPTIONS = "/api/security/webauthn/register/options";
constexpr const char* VERIFY = "/api/security/webauthn/register/verify";
constexpr const char* RECOVER = "/security/recover";
constexpr const char* NEW_CODE = "/api/security/recovery-code";
constexpr const char* CONFIRM = "/api/security/enrollment/confirm";
// The flags byte of the authenticator data: bit 0 says the user was present and bit 2 that the
// user was verified, so 0x01 + 0x04 = 0x05.
constexpr std::uint8_t UP_UV = 0x05;

// The id goes into the path unencoded. The base64url alphabet has no slash, so an id from id_of
// stays one path segment.
std::string delete_path(const std::string& id) { return "/security/credentials/" + id + "/delete"; }

// The content of the marker that turns privilege separation on for a test. It has no effect until
// it is written to the system directory and the cached answer is reset.
std::string separation_marker_text() {
  return R"({"version": 1, "platform": "linux", "service_account": "_corvane", "service_group": "corvane",)"
         R"( "owner_user": "alice", "enabled_at": "2024-05-01T10:00:00Z"})";
}

// Tests fill this by position, so the order of the fields matters: adding one in the middle would
// shift the values of the existing calls.
struct Request {
  std::string method = "POST";
  std::string path;
  std::string body = "{}";
  // Empty means that no Cookie header is sent at all, which is how a test asks as an anonymous
  // visitor.
  std::string cookie = SESSION;
  // No value leaves the header out. The text "null" is a different case: it is sent as a real
  // Origin value and has to be refused.
  std::optional<std::string> origin = ORIGIN;
};

struct Answer {
  int status = 0;
  // Holds a discarded JSON value when the response is a page or plain text, so tests of those read
  // raw.body instead.
  json body;
  HttpResponse raw;
};

// Each test sets the knobs it needs, calls build() and then talks to the routes through send() or
// post(). The passkeys, codes and audit entries live in the layout's temporary home, so they
// survive a second build() within one test.
class SecurityRoutesTest : public InstalledLayout {
 protected:
  void SetUp() override {
    // The layout comes first so that loggers opened after the reset belong to this test's home.
    // TearDown undoes the two in the opposite order.
    InstalledLayout::SetUp();
    reset_audit_loggers();
  }
  void TearDown() override {
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  // Builds the route set; call again after changing the knobs below.
  void build() {
    SecurityRouteOptions options;
    options.resolve_principal = [](const HttpRequest& r) -> std::optional<Principal> {
      if (r.cookie("cv_session").value_or("") == SESSION) return ALICE;
      return std::nullopt;
    };
    options.check_csrf = [](const HttpRequest& r, std::string_view submitted) {
      return check_csrf(r.cookie("cv_session").value_or(""), submitted);
    };
    options.check_origin = [](const HttpRequest& r) {
      auto origin = r.headers.get("Origin");
      return check_origin(origin ? std::optional<std::string_view>(*origin) : std::nullopt, r.scheme,
                          r.headers.get("Host").value_or(""));
    };
    options.unauthenticated_response = [](const HttpRequest&) { return HttpResponse::text(401, "sign in first"); };
    options.session_cookie_name = "cv_session";
    options.step_up = step_up_;
    // The issuer ends in a slash while the authenticators sign for ORIGIN without one; enrolment
    // has to work across that difference.
    options.issuer_url = [] { return std::string(ORIGIN) + "/"; };
    if (confirm_) {
      // Counting the calls lets a test tell an enrolment that passed the confirmation from one
      // that was gated by an assertion or stopped earlier.
      options.confirm_first_enrollment = [this] {
        ++confirm_calls_;
        return *confirm_;
      };
    }
    if (deliver_) {
      options.deliver_recovery_code = [this](std::string_view code) {
        // The callback is called from inside the routes, so the list is guarded in case that
        // happens on a worker thread. The code arrives as a view and is stored as a string of its
        // own.
        std::lock_guard lock(mutex_);
        delivered_.emplace_back(code);
        return *deliver_;
      };
    }
    options.workers = workers_;
    options.clock = clock_;
    // Starts from an empty table, because adding to the old one would keep the routes of the
    // previous build and their callbacks.
    table_ = RouteTable();
    table_.add_all(build_routes(std::move(options)));
  }

  // Turns the short form into a full request and serves it in process, with no socket. Host is the
  // same for each request, so a test varies the origin check through Origin alone.
  Answer send(const Request& r) {
    HttpRequest request;
    request.method = r.method;
    request.target = r.path;
    request.path = r.path;
    request.headers.add("Host", HOST);
    if (r.origin) request.headers.add("Origin", *r.origin);
    if (!r.cookie.empty()) request.headers.add("Cookie", "cv_session=" + r.cookie);
    request.body = r.body;
    // A fixed nonce lets the page test look for the exact script tag.
    request.csp_nonce = "test-nonce";
    auto response = serve(table_.as_handler(), request);
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing, so one helper can serve the pages too.
    Answer answer{response.status, json::parse(response.body, nullptr, false), response};
    return answer;
  }

  // Adds the valid anti-forgery value to a copy of the body, replacing any csrf the caller put
  // there. Tests of a wrong or missing value must use send() instead. The body has to be a JSON
  // object.
  Answer post(const std::string& path, json body = json::object()) {
    body["csrf"] = SESSION;
    return send({"POST", path, body.dump()});
  }

  // Builds what the authenticator signs over from the server's own options. Registration and
  // assertion options both carry the challenge as base64url text, so this works for either. The
  // relying-party id is the host without its port.
  static WebAuthnExpectation expectation(const json& options) {
    return {b64u_decode(options.at("challenge").get<std::string>()), ORIGIN, "localhost", true};
  }

  // Options (after an assertion by `prover` when one is asked), then the
  // registration of `authenticator`; the verify answer.
  Answer enrol(const SoftAuthenticator& authenticator, const SoftAuthenticator* prover = nullptr,
               json extra = json::object()) {
    // With no passkey enrolled this answers 200 once the confirmation agrees. With one enrolled it
    // answers 428 along with a challenge for the prover.
    auto options = post(OPTIONS);
    if (options.status == 428 && prover) {
      // The signature counter goes up before each use and is shared by the authenticators of a
      // test, so every passkey sees its own counter rise even when provers alternate.
      const auto assertion = prover->assertion(expectation(options.body["webauthn_options"]), UP_UV, ++counter_);
      options = post(OPTIONS, {{"webauthn_assertion", assertion}});
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the next line hands the refusal back for the caller to check.
    EXPECT_EQ(options.status, 200) << options.raw.body;
    if (options.status != 200) return options;
    // The credential joins whatever the caller passed, such as a label, so both reach the verify
    // route in one body.
    extra["credential"] = authenticator.registration(expectation(options.body["options"]), UP_UV, 0);
    return post(VERIFY, extra);
  }

  // Sends the removal, answering a 428 with `prover`'s assertion.
  Answer remove(const std::string& id, const SoftAuthenticator* prover) {
    auto answer = post(delete_path(id));
    if (answer.status == 428 && prover) {
      const auto assertion = prover->assertion(expectation(answer.body["webauthn_options"]), UP_UV, ++counter_);
      answer = post(delete_path(id), {{"webauthn_assertion", assertion}});
    }
    return answer;
  }

  // The text form of the raw id, as it appears in the JSON answers, the delete path and the page.
  static std::string id_of(const SoftAuthenticator& a) { return base64url_encode(a.credential_id()); }

  // Returns the entries oldest first, so back() is the latest: recent_entries gives the newest
  // first and each one is inserted at the front. Reading also checks the sender and the
  // 12-character request id of each entry, so a test that records entries of its own with another
  // id cannot use this helper. It sees 50 entries at most.
  std::vector<std::pair<std::string, std::string>> audit_entries() {
    // The logger is looked up without naming a principal, so the scope has to be open before the
    // call and stay open while the entries are read.
    principal_scope scope(ALICE);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : get_audit_logger()->recent_entries(50)) {
      out.insert(out.begin(), {e.decision, e.summary});
      EXPECT_EQ(e.sender, "alice@example.com");
      EXPECT_EQ(e.request_id.size(), 12u);
    }
    return out;
  }

  // Starts from a default configuration, so the other fields fall back to their defaults instead
  // of keeping what step_up_ was created with. An empty rp_id means no relying party. It takes
  // effect at once, even after build().
  void set_step_up(bool enabled, std::string rp_id = "localhost") {
    StepUpConfig config;
    config.enabled = enabled;
    config.rp_id = std::move(rp_id);
    step_up_->update(config);
  }

  // Time moves only when a test advances it, so the expiry tests need no waiting.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<LiveStepUpConfig> step_up_ = std::make_shared<LiveStepUpConfig>(
      StepUpConfig{true, StepUpScope::writes, "localhost", "Corvane", false, StepUpBatchMode::single_assertion});
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("security-test", 1);
  // By default a confirmation step is present and agrees. An empty optional is different from a
  // refusal: it means the install has no such step.
  std::optional<ChannelOutcome> confirm_ = ChannelOutcome{true, ""};
  // Empty by default, and then the recovery code comes back in the verify answer. With a value,
  // the code goes to the callback and stays out of the answer.
  std::optional<ChannelOutcome> deliver_;
  std::atomic<int> confirm_calls_{0};
  std::mutex mutex_;
  std::vector<std::string> delivered_;
  std::uint32_t counter_ = 0;
  RouteTable table_;
};

// Each case breaks one common check and runs against several routes, including a removal of an id
// that does not exist. The answer must be the plain refusal each time, so nothing about the
// route's own state shows before the caller is accepted.
TEST_F(SecurityRoutesTest, CommonChecksComeFirstOnEveryPost) {
  build();
  const std::string good = json{{"csrf", SESSION}}.dump();
  const std::string bad = json{{"csrf", "other"}}.dump();
  const struct {
    const char* name;
    Request request;
    int status;
    std::string error;
  } CASES[] = {
      {"no session", {"POST", "", good, ""}, 401, "unauthorized"},
      {"unknown session", {"POST", "", good, "stolen"}, 401, "unauthorized"},
      {"wrong csrf", {"POST", "", bad}, 401, "unauthorized"},
      {"no csrf", {"POST", "", "{}"}, 401, "unauthorized"},
      {"csrf not a text", {"POST", "", R"({"csrf": 1})"}, 401, "unauthorized"},
      {"another origin", {"POST", "", good, SESSION, "http://evil.example"}, 403, "cross-origin request rejected"},
      {"origin null", {"POST", "", good, SESSION, "null"}, 403, "cross-origin request rejected"},
  };
  for (const char* path : {OPTIONS, VERIFY, RECOVER, "/security/credentials/abc/delete"}) {
    for (const auto& c : CASES) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      Request r = c.request;
      // The cases leave the path blank and it is filled in here, on a copy, so the table can be
      // reused for the next route.
      r.path = path;
      const auto answer = send(r);
      EXPECT_EQ(answer.status, c.status);
      // Compares the whole body, so any extra field in a refusal fails too.
      EXPECT_EQ(answer.body, json({{"error", c.error}}));
    }
  }
}

// The three bodies differ in kind: text that does not parse, valid JSON that is an array, and
// nothing at all.
TEST_F(SecurityRoutesTest, BodiesThatAreNotObjects) {
  build();
  for (const char* body : {"not json", "[1, 2]", ""}) {
    SCOPED_TRACE(body);
    // Counts as an empty object: the anti-forgery value is missing.
    for (const char* path : {OPTIONS, RECOVER, "/security/credentials/abc/delete"}) {
      EXPECT_EQ(send({"POST", path, body}).body, json({{"error", "unauthorized"}})) << path;
    }
    // Verify is the exception: it names the malformed body with a 400 where the other routes
    // report the missing anti-forgery value.
    auto verify = send({"POST", VERIFY, body});
    EXPECT_EQ(verify.status, 400);
    EXPECT_EQ(verify.body, json({{"error", "invalid JSON body"}}));
    // Without a session the session is what is reported.
    EXPECT_EQ(send({"POST", VERIFY, body, ""}).status, 401);
  }
}

TEST_F(SecurityRoutesTest, RequestWithoutOriginHeaderIsAccepted) {
  build();
  // Everything else is valid, so only the absent header is being tested. A header that is present
  // but wrong is still refused, as the common checks show.
  auto answer = send({"POST", OPTIONS, json{{"csrf", SESSION}}.dump(), SESSION, std::nullopt});
  EXPECT_EQ(answer.status, 200) << answer.raw.body;
  EXPECT_TRUE(answer.body["options"].is_object());
}

// The zero count matters as much as the error: the relying party is checked before the
// confirmation, so nobody is asked to approve an enrolment that cannot go ahead.
TEST_F(SecurityRoutesTest, NoRelyingPartyMeansNotConfigured) {
  set_step_up(true, "");
  build();
  EXPECT_EQ(post(OPTIONS).body, json({{"error", "WebAuthn is not configured on this server"}}));
  EXPECT_EQ(confirm_calls_.load(), 0);
}

TEST_F(SecurityRoutesTest, RefusedFirstEnrolmentIsAnsweredWithTheReasonAndAudited) {
  confirm_ = ChannelOutcome{false, "The companion is not running. Start it and try again."};
  build();
  const auto answer = post(OPTIONS);
  EXPECT_EQ(answer.status, 403);
  // The error is a fixed word for the page script, while the detail passes on the reason given by
  // the confirmation step unchanged.
  EXPECT_EQ(answer.body, json({{"error", "first_enrollment_not_confirmed"},
                               {"detail", "The companion is not running. Start it and try again."}}));
  EXPECT_EQ(confirm_calls_.load(), 1);
  EXPECT_EQ(
      audit_entries(),
      (std::vector<std::pair<std::string, std::string>>{
          {"webauthn_enrollment_refused",
           "First passkey enrollment was not confirmed: The companion is not running. Start it and try again."}}));
  // No registration was authorised by the refusal.
  EXPECT_EQ(post(VERIFY, {{"credential", json::object()}}).body,
            json({{"error", "Registration attempt expired -- try again."}}));
}

TEST_F(SecurityRoutesTest, FirstEnrolmentWithoutConfirmationStepPasses) {
  // With no value, build() leaves the callback unset, and an unset callback lets the first
  // enrolment through.
  confirm_.reset();
  build();
  SoftAuthenticator key;
  EXPECT_EQ(enrol(key).status, 200);
  EXPECT_EQ(list_credentials(ALICE).size(), 1u);
}

TEST_F(SecurityRoutesTest, FirstEnrolmentIssuesTheRecoveryCodeOnce) {
  build();
  SoftAuthenticator first;
  SoftAuthenticator second;
  const auto answer = enrol(first);
  ASSERT_EQ(answer.status, 200) << answer.raw.body;
  EXPECT_EQ(confirm_calls_.load(), 1);
  EXPECT_EQ(answer.body["status"], "ok");
  EXPECT_EQ(answer.body["credential_id"], id_of(first));
  EXPECT_EQ(answer.body["label"], "Passkey");
  // Reads as empty text when the field is missing, so the length check below fails cleanly instead
  // of throwing.
  const auto code = answer.body.value("recovery_code", "");
  // Four groups of four characters and the three dashes between them: 16 + 3 = 19.
  EXPECT_EQ(code.size(), 19u) << answer.body;
  EXPECT_TRUE(has_recovery_code(ALICE));

  // The second needs the first's assertion, and no new code while that one is unused.
  const auto again = enrol(second, &first, {{"label", "Laptop"}});
  ASSERT_EQ(again.status, 200) << again.raw.body;
  EXPECT_FALSE(again.body.contains("recovery_code"));
  EXPECT_EQ(confirm_calls_.load(), 1) << "a later enrolment is gated by an assertion, not the confirmation";
  EXPECT_EQ(audit_entries(), (std::vector<std::pair<std::string, std::string>>{
                                 {"webauthn_credential_enrolled", "First passkey enrolled: 'Passkey'"},
                                 {"webauthn_credential_enrolled", "Passkey enrolled: 'Laptop'"}}));
  // Checked last on purpose of order: using the code spends it, and it must still be valid after
  // the second enrolment.
  EXPECT_TRUE(consume_recovery_code(ALICE, code));
}

// A first passkey comes with its recovery code or not at all: on a disk
// with no room for either, or room for the code but not the passkey, the
// answer names the disk and what to do, and neither is kept. With room
// again the same enrolment keeps both.
TEST_F(SecurityRoutesTest, AFullDiskKeepsNeitherTheFirstPasskeyNorItsCode) {
  FullDisk disk(authority_dir(ALICE));
  CORVANE_SKIP_WITHOUT_FULL_DISK(disk);
  const struct {
    const char* name;
    std::optional<ChannelOutcome> deliver;
    // Bytes still free on the disk when the passkey is verified.
    std::size_t left;
  } cases[] = {
      {"no room at all", std::nullopt, 0},
      {"room for the code alone", std::nullopt, 4096},
      {"room for the code alone, shown by the companion", ChannelOutcome{true, ""}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver_ = c.deliver;
    // The routes are built while there is still room. The disk is then filled and the given number
    // of bytes released again.
    build();
    disk.fill();
    disk.leave(c.left);
    SoftAuthenticator key;
    // The options step writes nothing that needs room here: enrol() expects 200 from it even on
    // the full disk, and the failure only comes at verify.
    const auto answer = enrol(key);
    EXPECT_EQ(answer.status, 507) << answer.raw.body;
    EXPECT_EQ(answer.body.value("error", ""), "passkey_not_kept");
    EXPECT_EQ(answer.body.value("detail", ""),
              "Corvane could not keep the passkey: the disk holding " + authority_dir(ALICE).string() +
                  " has no room left (No space left on device). Nothing was kept, neither the passkey nor a "
                  "recovery code; free some space on that disk, then add the passkey again.");
    // A code in the answer would be one that no longer works, since the store has kept nothing.
    EXPECT_FALSE(answer.body.contains("recovery_code"));
    EXPECT_TRUE(list_credentials(ALICE).empty());
    EXPECT_FALSE(has_recovery_code(ALICE));
    // Gives the room back before the next case, and before the enrolment after the loop that must
    // succeed.
    disk.free();
  }
  // Without the delivery callback the code comes back in the answer, where the last check can take
  // it and use it.
  deliver_.reset();
  build();
  SoftAuthenticator key;
  const auto answer = enrol(key);
  ASSERT_EQ(answer.status, 200) << answer.raw.body;
  EXPECT_EQ(list_credentials(ALICE).size(), 1u);
  EXPECT_TRUE(consume_recovery_code(ALICE, answer.body.value("recovery_code", "")));
}

TEST_F(SecurityRoutesTest, LaterEnrolmentAsksForAnAssertion) {
  build();
  SoftAuthenticator first;
  SoftAuthenticator stranger;
  ASSERT_EQ(enrol(first).status, 200);

  const auto asked = post(OPTIONS);
  ASSERT_EQ(asked.status, 428);
  EXPECT_EQ(asked.body["error"], "step_up_required");
  // The challenge names only the enrolled passkey, so the browser offers no other.
  EXPECT_EQ(asked.body["webauthn_options"]["allowCredentials"],
            json::array({{{"id", id_of(first)}, {"type", "public-key"}}}));
  const auto options = asked.body["webauthn_options"];

  // Signed by a passkey that is not enrolled: refused and audited.
  auto refused = post(OPTIONS, {{"webauthn_assertion", stranger.assertion(expectation(options), UP_UV, 1)}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, json({{"error", "Unknown WebAuthn credential"}}));
  EXPECT_EQ(audit_entries().back(),
            std::make_pair(std::string("webauthn_enrollment_refused"),
                           std::string("Passkey enrollment refused: the step-up assertion failed (Unknown WebAuthn "
                                       "credential)")));
  // The refused attempt used the challenge up.
  auto reused = post(OPTIONS, {{"webauthn_assertion", first.assertion(expectation(options), UP_UV, 5)}});
  EXPECT_EQ(reused.body, json({{"error", "step_up_expired"}}));

  // A fresh challenge answered after its 120 seconds is expired too.
  const auto late = post(OPTIONS).body["webauthn_options"];
  clock_->advance(121);
  EXPECT_EQ(post(OPTIONS, {{"webauthn_assertion", first.assertion(expectation(late), UP_UV, 6)}}).body,
            json({{"error", "step_up_expired"}}));

  const auto fresh = post(OPTIONS).body["webauthn_options"];
  // The counters 5, 6 and 7 used for this passkey keep rising, so a stale counter cannot be the
  // cause of any result here.
  const auto granted = post(OPTIONS, {{"webauthn_assertion", first.assertion(expectation(fresh), UP_UV, 7)}});
  EXPECT_EQ(granted.status, 200) << granted.raw.body;
  EXPECT_TRUE(granted.body["options"].is_object());
}

// The signature is valid and comes from the enrolled passkey, but its challenge was begun for a
// removal. Challenges are tied to what they were asked for, so the options route finds none of its
// own and reports it expired.
TEST_F(SecurityRoutesTest, RemovalAssertionCannotOpenAnEnrolment) {
  build();
  SoftAuthenticator first;
  ASSERT_EQ(enrol(first).status, 200);
  const auto removal = post(delete_path(id_of(first)));
  ASSERT_EQ(removal.status, 428);
  const auto assertion = first.assertion(expectation(removal.body["webauthn_options"]), UP_UV, 1);
  EXPECT_EQ(post(OPTIONS, {{"webauthn_assertion", assertion}}).body, json({{"error", "step_up_expired"}}));
  EXPECT_EQ(list_credentials(ALICE).size(), 1u);
}

TEST_F(SecurityRoutesTest, RegistrationFailures) {
  build();
  SoftAuthenticator key;

  // Finished after its 300 seconds.
  ASSERT_EQ(post(OPTIONS).status, 200);
  // One second over the 300 that a registration may take. The later steps ask for new options, so
  // the moved clock does not affect them.
  clock_->advance(301);
  EXPECT_EQ(post(VERIFY, {{"credential", json::object()}}).body,
            json({{"error", "Registration attempt expired -- try again."}}));

  // A missing credential still uses the pending challenge up.
  ASSERT_EQ(post(OPTIONS).status, 200);
  EXPECT_EQ(post(VERIFY, {{"credential", "text"}}).body, json({{"error", "missing credential"}}));

  // A response bound to another challenge.
  ASSERT_EQ(post(OPTIONS).status, 200);
  // A well-formed response over a challenge the server did not issue. The origin and relying party
  // are right, which leaves the challenge as the only mismatch.
  const WebAuthnExpectation other{std::string(32, 'x'), ORIGIN, "localhost", true};
  const auto answer = post(VERIFY, {{"credential", key.registration(other, UP_UV, 0)}});
  EXPECT_EQ(answer.status, 400);
  // Only the start of the message is compared, since the rest gives the verifier's own reason.
  // Searching backwards from position 0 makes this a starts-with test.
  EXPECT_EQ(answer.body.value("error", "").rfind("Registration could not be verified: ", 0), 0u) << answer.body;
  EXPECT_TRUE(list_credentials(ALICE).empty());
  EXPECT_FALSE(has_recovery_code(ALICE));
}

TEST_F(SecurityRoutesTest, LabelIsTextCutTo64Characters) {
  build();
  std::string accented;
  // Each of these characters takes two bytes in UTF-8, so 70 of them are 140 bytes. Cut to 64
  // characters, that leaves 128 bytes, the length expected below. A cut by bytes would leave only
  // 32 characters.
  for (int i = 0; i < 70; ++i) accented += "\xc3\xa9";
  const struct {
    const char* name;
    json body;
    std::string label;
  } CASES[] = {
      {"absent", json::object(), "Passkey"},
      {"empty", {{"label", ""}}, "Passkey"},
      {"null", {{"label", nullptr}}, "Passkey"},
      {"number", {{"label", 42}}, "42"},
      {"long", {{"label", accented}}, accented.substr(0, 128)},
  };
  std::vector<std::unique_ptr<SoftAuthenticator>> keys;
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    keys.push_back(std::make_unique<SoftAuthenticator>());
    // The first case is a first enrolment and needs no prover. From the second on, the passkey
    // from the first case answers the challenge, so the cases depend on running in order.
    const auto* prover = keys.size() > 1 ? keys.front().get() : nullptr;
    const auto answer = enrol(*keys.back(), prover, c.body);
    ASSERT_EQ(answer.status, 200) << answer.raw.body;
    EXPECT_EQ(answer.body["label"], c.label);
    // The newest credential is last in the list, so this checks that the stored label equals the
    // one in the answer.
    EXPECT_EQ(list_credentials(ALICE).back().label, c.label);
  }
}

TEST_F(SecurityRoutesTest, CompanionDeliversTheRecoveryCode) {
  const struct {
    const char* name;
    ChannelOutcome outcome;
    json expected;
    // Whether the code is kept afterwards. A code that nobody was shown must not stay valid, or
    // the account would seem to have a way back that its owner does not know.
    bool stored;
  } CASES[] = {
      {"shown", {true, ""}, {{"recovery_shown_by_companion", true}}, true},
      {"not shown",
       {false, "Nobody answered the companion's dialog."},
       {{"recovery_shown_by_companion", false}, {"recovery_detail", "Nobody answered the companion's dialog."}},
       false},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    deliver_ = c.outcome;
    delivered_.clear();
    build();
    // Removes the passkey of the previous case straight from the store, so that each case is a
    // first enrolment and issues a code.
    for (const auto& existing : list_credentials(ALICE)) remove_credential(ALICE, existing.credential_id);
    SoftAuthenticator key;
    const auto answer = enrol(key);
    ASSERT_EQ(answer.status, 200) << answer.raw.body;
    // With the companion in charge, the browser does not receive the code, whether it was shown or
    // not.
    EXPECT_FALSE(answer.body.contains("recovery_code"));
    for (const auto& [field, value] : c.expected.items()) EXPECT_EQ(answer.body.value(field, json()), value) << field;
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0].size(), 19u);
    EXPECT_EQ(has_recovery_code(ALICE), c.stored);
    if (c.stored) {
      // Proves that the text handed to the companion is the stored code. It also spends it, so the
      // next case starts without one.
      EXPECT_TRUE(consume_recovery_code(ALICE, delivered_[0]));
    }
    EXPECT_EQ(list_credentials(ALICE).size(), 1u) << "the passkey stays enrolled either way";
  }
}

// A later enrolment issues a code only when none is stored. The first delivery failed and its code
// was dropped, so the second enrolment tries again: two deliveries, and still no code kept.
TEST_F(SecurityRoutesTest, UnshownCodeIsOfferedAgainAtTheNextEnrolment) {
  deliver_ = ChannelOutcome{false, "The companion is not running."};
  build();
  SoftAuthenticator first;
  SoftAuthenticator second;
  ASSERT_EQ(enrol(first).status, 200);
  ASSERT_EQ(enrol(second, &first).status, 200);
  EXPECT_EQ(delivered_.size(), 2u);
  EXPECT_FALSE(has_recovery_code(ALICE));
}

// A session opened through a dialog never takes a passkey away on its own,
// whether step-up is on or not and whichever passkey it is.
TEST_F(SecurityRoutesTest, EveryRemovalNeedsAnAssertion) {
  const struct {
    const char* name;
    bool step_up;
    int keys;
    bool asks;
  } CASES[] = {
      {"one of two, step-up off", false, 2, true},
      {"the last, step-up off", false, 1, true},
      {"one of two, step-up on", true, 2, true},
      {"the last, step-up on", true, 1, true},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    for (const auto& existing : list_credentials(ALICE)) remove_credential(ALICE, existing.credential_id);
    // Step-up is switched on while the passkeys are enrolled and set to the case's value just
    // before the removal, so that setting affects only the step under test.
    set_step_up(true);
    build();
    std::vector<std::unique_ptr<SoftAuthenticator>> keys;
    for (int i = 0; i < c.keys; ++i) {
      keys.push_back(std::make_unique<SoftAuthenticator>());
      ASSERT_EQ(enrol(*keys.back(), i ? keys.front().get() : nullptr).status, 200);
    }
    set_step_up(c.step_up);
    // The newest passkey is the target and the oldest signs. With a single passkey they are the
    // same one, so it approves its own removal.
    const auto target = id_of(*keys.back());

    const auto first = post(delete_path(target));
    if (c.asks) {
      ASSERT_EQ(first.status, 428);
      EXPECT_EQ(first.body["error"], "step_up_required");
      // The 428 is only a question, so nothing may be gone yet.
      EXPECT_EQ(list_credentials(ALICE).size(), static_cast<std::size_t>(c.keys));
      const auto options = first.body["webauthn_options"];
      // Bound to this passkey: the same assertion cannot remove another.
      if (c.keys == 2) {
        const auto other = id_of(*keys.front());
        const auto assertion = keys.front()->assertion(expectation(options), UP_UV, ++counter_);
        EXPECT_EQ(post(delete_path(other), {{"webauthn_assertion", assertion}}).body,
                  json({{"error", "step_up_expired"}}));
      }
      // Signs the same options again. The attempt on the other passkey was refused without using
      // up this challenge, because it was looked up under the other id.
      const auto assertion = keys.front()->assertion(expectation(options), UP_UV, ++counter_);
      const auto done = post(delete_path(target), {{"webauthn_assertion", assertion}});
      EXPECT_EQ(done.status, 200) << done.raw.body;
    } else {
      EXPECT_EQ(first.status, 200) << first.raw.body;
    }
    EXPECT_EQ(list_credentials(ALICE).size(), static_cast<std::size_t>(c.keys - 1));
    EXPECT_EQ(audit_entries().back(),
              std::make_pair(std::string("webauthn_credential_removed"), "Passkey removed: " + target));
  }
}

TEST_F(SecurityRoutesTest, RemovalEdgeCases) {
  build();
  SoftAuthenticator key;
  SoftAuthenticator stranger;
  ASSERT_EQ(enrol(key).status, 200);
  // A baseline to compare against, since the enrolment above has already written an entry.
  const auto entries = audit_entries().size();

  // Nothing by that id: nothing to prove, nothing removed, nothing audited.
  EXPECT_EQ(post(delete_path("unknown")).body, json({{"status", "ok"}}));
  EXPECT_EQ(audit_entries().size(), entries);

  // An assertion with no challenge begun, then a failed one.
  const auto unasked = key.assertion({std::string(32, 'y'), ORIGIN, "localhost", true}, UP_UV, ++counter_);
  EXPECT_EQ(post(delete_path(id_of(key)), {{"webauthn_assertion", unasked}}).body,
            json({{"error", "step_up_expired"}}));
  const auto options = post(delete_path(id_of(key))).body["webauthn_options"];
  const auto refused =
      post(delete_path(id_of(key)), {{"webauthn_assertion", stranger.assertion(expectation(options), UP_UV, 1)}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, json({{"error", "Unknown WebAuthn credential"}}));

  // No relying party any more: no assertion can be begun.
  set_step_up(true, "");
  EXPECT_EQ(post(delete_path(id_of(key))).body, json({{"error", "WebAuthn is not configured on this server"}}));
  EXPECT_EQ(list_credentials(ALICE).size(), 1u);
  // The count has not moved, so a failed removal leaves no entry, unlike a failed enrolment
  // assertion, which is recorded as refused.
  EXPECT_EQ(audit_entries().size(), entries);
}

TEST_F(SecurityRoutesTest, RecoveryCodeTradesForEveryPasskey) {
  build();
  SoftAuthenticator first;
  SoftAuthenticator second;
  // Only the first enrolment hands out a code, so it is taken from this answer. It remains the
  // valid one after the second passkey is added.
  const auto code = enrol(first).body.value("recovery_code", "");
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(enrol(second, &first).status, 200);

  // Absent, blank and non-text values get 400, since there is nothing to compare. Only a code that
  // was compared and did not match gets 401.
  const struct {
    const char* name;
    json body;
    int status;
    std::string error;
  } REFUSED[] = {
      {"absent", json::object(), 400, "missing recovery code"},
      {"blank", {{"code", "   "}}, 400, "missing recovery code"},
      {"not a text", {{"code", 1234}}, 400, "missing recovery code"},
      {"wrong", {{"code", "0000-0000-0000-0000"}}, 401, "invalid or already-used recovery code"},
  };
  for (const auto& c : REFUSED) {
    SCOPED_TRACE(c.name);
    const auto answer = post(RECOVER, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, json({{"error", c.error}}));
  }
  // A wrong code removes nothing, and it does not spend the real one either, as the next request
  // shows.
  EXPECT_EQ(list_credentials(ALICE).size(), 2u);

  // The spaces around the code check that it is trimmed before the comparison, as may be needed
  // after pasting.
  EXPECT_EQ(post(RECOVER, {{"code", " " + code + " "}}).body, json({{"status", "ok"}}));
  EXPECT_TRUE(list_credentials(ALICE).empty());
  EXPECT_EQ(
      audit_entries().back(),
      std::make_pair(std::string("webauthn_recovery_code_used"),
                     std::string("Recovery code used -- all enrolled passkeys removed, ready for fresh enrollment")));
  // Used once: the same answer as a wrong code.
  EXPECT_EQ(post(RECOVER, {{"code", code}}).body, json({{"error", "invalid or already-used recovery code"}}));

  // The fresh first enrolment is confirmed again.
  const auto calls = confirm_calls_.load();
  EXPECT_EQ(post(OPTIONS).status, 200);
  EXPECT_EQ(confirm_calls_.load(), calls + 1);
}

// A new recovery code removes every passkey once used, so with a passkey
// enrolled it takes an assertion; the code it replaces stops working.
TEST_F(SecurityRoutesTest, ANewRecoveryCodeNeedsAPasskeyAssertion) {
  build();
  // With nothing enrolled there is no passkey to sign, so the route explains where a code comes
  // from and issues none.
  EXPECT_EQ(post(NEW_CODE).body.value("error", ""),
            "no passkey is enrolled here, so this page cannot confirm a new recovery code: your first passkey comes "
            "with one, and Corvane's companion can issue one until then");
  SoftAuthenticator key;
  SoftAuthenticator stranger;
  const auto old_code = enrol(key).body.value("recovery_code", "");
  ASSERT_FALSE(old_code.empty());

  const auto asked = post(NEW_CODE);
  ASSERT_EQ(asked.status, 428) << asked.raw.body;
  const auto options = asked.body["webauthn_options"];
  EXPECT_EQ(post(NEW_CODE, {{"webauthn_assertion", stranger.assertion(expectation(options), UP_UV, 1)}}).status, 401);
  // The refused attempt must leave the old code in place, or anyone with a session could take the
  // owner's way back away.
  EXPECT_TRUE(has_recovery_code(ALICE));

  // The refused assertion spent the first challenge, so a new one is needed.
  const auto again = post(NEW_CODE).body["webauthn_options"];
  const auto issued = post(NEW_CODE, {{"webauthn_assertion", key.assertion(expectation(again), UP_UV, ++counter_)}});
  ASSERT_EQ(issued.status, 200) << issued.raw.body;
  const auto new_code = issued.body.value("recovery_code", "");
  EXPECT_EQ(new_code.size(), 19u);
  EXPECT_EQ(audit_entries().back(), std::make_pair(std::string("webauthn_recovery_code_issued"),
                                                   std::string("New recovery code issued, confirmed with a passkey")));
  // The old code is tried first, so its refusal is due to the replacement and not to a code having
  // been used.
  EXPECT_FALSE(consume_recovery_code(ALICE, old_code)) << "replaced";
  EXPECT_TRUE(consume_recovery_code(ALICE, new_code));
}

// A code issued while nothing was enrolled came from a dialog alone: the
// first passkey comes with a code of its own, which replaces it.
TEST_F(SecurityRoutesTest, AFirstPasskeyReplacesACodeIssuedBeforeIt) {
  build();
  // Writes the code straight to the store before any passkey exists, past the routes.
  const std::string earlier = generate_recovery_code(ALICE);
  SoftAuthenticator key;
  const auto code = enrol(key).body.value("recovery_code", "");
  ASSERT_EQ(code.size(), 19u);
  // This differs from a later enrolment, which leaves an unused code alone and issues none.
  EXPECT_FALSE(consume_recovery_code(ALICE, earlier));
  EXPECT_TRUE(consume_recovery_code(ALICE, code));
}

// After a recovery a first passkey rests on the companion's confirmation
// alone: every page announces it until a passkey confirms it.
TEST_F(SecurityRoutesTest, AFirstPasskeyAfterARecoveryIsAnnouncedUntilConfirmed) {
  build();
  SoftAuthenticator lost;
  const auto code = enrol(lost).body.value("recovery_code", "");
  EXPECT_EQ(enrollment_after_recovery_notice(ALICE), std::nullopt) << "a first passkey without a recovery before it";
  ASSERT_EQ(post(RECOVER, {{"code", code}}).status, 200);
  EXPECT_EQ(enrollment_after_recovery_notice(ALICE), std::nullopt) << "nothing is enrolled yet";

  SoftAuthenticator fresh;
  // No prover is passed: the recovery removed every passkey, so this is a first enrolment again
  // and the confirmation is enough. The label carries markup to test the escaping of the notice.
  ASSERT_EQ(enrol(fresh, nullptr, {{"label", "New <key>"}}).status, 200);
  const auto notice = enrollment_after_recovery_notice(ALICE);
  ASSERT_TRUE(notice);
  // The notice comes already escaped. The page has to insert it unchanged, which the search for
  // the whole text below relies on.
  EXPECT_NE(notice->find("A passkey (New &lt;key&gt;) was added after a recovery code removed every passkey here"),
            std::string::npos);
  EXPECT_EQ(audit_entries().back().first, "webauthn_enrollment_after_recovery");
  const auto page = send({"GET", "/security", ""});
  EXPECT_NE(page.raw.body.find("id=\"cv-confirm-enrollment\""), std::string::npos);
  EXPECT_NE(page.raw.body.find(*notice), std::string::npos);

  const auto asked = post(CONFIRM);
  ASSERT_EQ(asked.status, 428);
  // Asking for the challenge does not clear the notice; only a verified assertion does.
  EXPECT_TRUE(enrollment_after_recovery_notice(ALICE));
  // The new passkey signs for itself, since it is the only one enrolled.
  const auto confirmed = post(
      CONFIRM, {{"webauthn_assertion", fresh.assertion(expectation(asked.body["webauthn_options"]), UP_UV, ++counter_)}});
  EXPECT_EQ(confirmed.status, 200) << confirmed.raw.body;
  EXPECT_EQ(enrollment_after_recovery_notice(ALICE), std::nullopt);
  EXPECT_EQ(audit_entries().back().first, "webauthn_enrollment_confirmed");
  // The button goes away together with the notice, so a confirmed enrolment leaves nothing more to
  // press.
  EXPECT_EQ(send({"GET", "/security", ""}).raw.body.find("id=\"cv-confirm-enrollment\""), std::string::npos);
}

TEST_F(SecurityRoutesTest, PageShowsThePrincipalsPasskeys) {
  build();
  auto anonymous = send({"GET", "/security", "", ""});
  // The refusal comes from the unauthenticated_response callback and is plain text, so the raw
  // body is compared.
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.raw.body, "sign in first");

  auto empty = send({"GET", "/security", ""});
  EXPECT_EQ(empty.status, 200);
  // The page carries the session's anti-forgery value and must not be kept in a cache.
  EXPECT_EQ(empty.raw.headers.get("Cache-Control"), "no-store");
  EXPECT_NE(empty.raw.body.find("data-csrf=\"session-value\""), std::string::npos);
  EXPECT_NE(empty.raw.body.find("<script nonce=\"test-nonce\">"), std::string::npos);
  EXPECT_NE(empty.raw.body.find("No passkeys added yet."), std::string::npos);
  EXPECT_NE(empty.raw.body.find("Signed in as alice@example.com."), std::string::npos);

  SoftAuthenticator key;
  ASSERT_EQ(enrol(key).status, 200);
  auto listed = send({"GET", "/security", ""});
  EXPECT_NE(listed.raw.body.find("data-credential-id=\"" + id_of(key) + "\""), std::string::npos);
  EXPECT_EQ(listed.raw.body.find("No passkeys added yet."), std::string::npos);
}

TEST_F(SecurityRoutesTest, PageListsTheNewestSignInMints) {
  build();
  EXPECT_EQ(send({"GET", "/security", ""}).raw.body.find("Recent sign-ins"), std::string::npos);
  {
    // The entries are recorded under the principal whose page is requested. The block closes the
    // scope before the request, so the route has to find the right principal by itself.
    principal_scope scope(ALICE);
    auto logger = get_audit_logger();
    for (int i = 0; i < 7; ++i) {
      AuditEntry entry;
      // The minutes run from 09:30 to 09:36. The fraction and the offset are there to check that
      // the page cuts the time to whole seconds and writes UTC.
      entry.timestamp = "2026-02-11T09:3" + std::to_string(i) + ":00.000123+00:00";
      entry.week = current_week();
      entry.request_id = "r";
      entry.summary = "Sign-in link " + std::to_string(i);
      // Entry 3 is an ordinary approval and does not belong in the list. That leaves six of the
      // seven, and with room for five rows the oldest, 0, drops out.
      entry.decision = i == 3 ? "approved" : i == 5 ? "sign_in_code_refused" : "sign_in_code_minted";
      logger->record(entry);
    }
  }
  const auto page = send({"GET", "/security", ""}).raw.body;
  ASSERT_NE(page.find("Recent sign-ins"), std::string::npos);
  // Newest first, five rows, refusals among them, the other decision left out.
  std::vector<std::string> shown;
  // Collects the labels by counting down, not by their place in the page, so this shows which rows
  // are present. The order on the page is checked separately by comparing two positions.
  for (int i = 6; i >= 0; --i) {
    if (page.find("Sign-in link " + std::to_string(i)) != std::string::npos) shown.push_back(std::to_string(i));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"6", "5", "4", "2", "1"}));
  EXPECT_LT(page.find("Sign-in link 6"), page.find("Sign-in link 5"));
  EXPECT_NE(page.find("<span class=\"when\">2026-02-11 09:36:00 UTC</span>"), std::string::npos);
}

// Five plain sign-ins once pushed one that can approve off the list. Such a
// sign-in now stays listed until a session a person confirmed at the
// companion, other than the one it opened, has been shown it.
TEST_F(SecurityRoutesTest, ASignInThatCanApproveStaysListedUntilAnotherConfirmedSessionSawIt) {
  write_file(system_.path() / MARKER_FILE_NAME,
             separation_marker_text());  // separated: a plain sign-in only looks
  // The answer about separation is cached, so the marker written above would go unnoticed without
  // this.
  reset_cache();
  ASSERT_TRUE(is_enabled());
  LocalRouteContext context;
  // This test mounts the local route group over real session and bootstrap stores in place of
  // build(), because which session views the page decides the outcome.
  context.sessions = std::make_shared<LocalSessionStore>();
  context.bootstrap = std::make_shared<BootstrapStore>();
  context.step_up = step_up_;
  context.step_up_issuer_url = [] { return std::string(ORIGIN); };
  table_ = RouteTable();
  table_.add_all(local_security_routes()(context));

  ControlChannelOptions channel;
  // The channel mints into the same store that the exchange redeems from; with two stores no code
  // would open a session.
  channel.bootstrap = context.bootstrap;
  // Both questions to the companion are answered with yes, so COMPANION and CONSOLE requests give
  // codes that can approve.
  channel.request_mint_attestation = [](std::string_view) { return true; };
  channel.request_sign_in_confirmation = [] { return ChannelOutcome{true, ""}; };
  const auto code_of = [&channel](std::string_view line) {
    const std::string reply = handle_control_request(line, channel);
    EXPECT_EQ(reply.rfind("OK ", 0), 0u) << reply;
    // Drops the three characters of the prefix and the one that ends the line: a reply of 7
    // characters holds a code of 7 - 4 = 3.
    return reply.substr(3, reply.size() - 4);
  };
  // The session a code opens, through the real exchange.
  const HttpHandler exchange = with_bootstrap_exchange(table_.as_handler(), context.bootstrap, context.sessions);
  const auto session_of = [&exchange](const std::string& code) {
    HttpRequest request;
    request.method = "GET";
    request.target = "/approvals?bootstrap=" + code;
    request.path = "/approvals";
    // The request is built by hand, so the query has to be given in parsed form as well as in the
    // target.
    request.query = {{"bootstrap", code}};
    const auto response = serve(exchange, request);
    const std::string cookie = response.headers.get("Set-Cookie").value_or("");
    EXPECT_EQ(cookie.rfind("cv_session=", 0), 0u) << cookie;
    // The prefix is 11 characters long, so the value starts there and runs to the first semicolon.
    // In "cv_session=abc; Path=/" the semicolon is at 14, which leaves 14 - 11 = 3 characters.
    return cookie.substr(11, cookie.find(';') - 11);
  };
  const auto page_for = [this](const std::string& session) {
    return send({"GET", "/security", "", session}).raw.body;
  };
  // The page is searched for these summaries, so the test follows kinds of sign-in, not single
  // ones: a second companion sign-in matches the same text.
  const std::string companion_sign_in = "Issued a sign-in code that can approve (confirmed by the companion app)";
  const std::string terminal_sign_in = "Issued a sign-in code that can approve, requested from a terminal";

  const std::string approving = session_of(code_of("MINT COMPANION nonce"));
  // Far more plain sign-ins than the list has rows, so the one that can approve stays only if it
  // is held there for its own sake.
  for (int i = 0; i < 50; ++i) code_of("MINT");
  const std::string looking = session_of(code_of("MINT"));
  // Whoever holds the sign-in's own session cannot make it vanish, nor can
  // a session nobody confirmed.
  for (const auto& viewer : {approving, looking, approving}) {
    EXPECT_NE(page_for(viewer).find(companion_sign_in), std::string::npos);
  }
  // The person's next confirmed sign-in is shown it; then it is seen.
  const std::string person = session_of(code_of("MINT CONSOLE"));
  // The first view still lists the sign-in and marks it as seen, so the next view is the one that
  // leaves it out.
  EXPECT_NE(page_for(person).find(companion_sign_in), std::string::npos);
  const std::string after = page_for(person);
  EXPECT_EQ(after.find(companion_sign_in), std::string::npos);
  EXPECT_NE(after.find(terminal_sign_in), std::string::npos) << "its own sign-in waits for another session";

  // A session confirmed before a sign-in was issued never marks it seen:
  // two approving sessions once hid each other by viewing the page once.
  const std::string later = session_of(code_of("MINT COMPANION nonce"));
  EXPECT_NE(page_for(person).find(companion_sign_in), std::string::npos);
  // Five plain ones fill the ordinary rows again, so both sign-ins below are there only because
  // they are still unseen.
  for (int i = 0; i < 5; ++i) code_of("MINT");
  const std::string still = page_for(looking);
  EXPECT_NE(still.find(companion_sign_in), std::string::npos) << "seen by a session confirmed before it";
  EXPECT_NE(still.find(terminal_sign_in), std::string::npos);
  // The later one marks the earlier seen, never its own.
  page_for(later);
  const std::string last = page_for(looking);
  EXPECT_EQ(last.find(terminal_sign_in), std::string::npos);
  EXPECT_NE(last.find(companion_sign_in), std::string::npos);
}

// The group is a function of the context, and it returns no routes when step-up cannot work. The
// pages then do not exist at all, which is different from answering with an error.
TEST_F(SecurityRoutesTest, LocalGroupMountsOnlyWithARelyingParty) {
  LocalRouteContext context;
  context.sessions = std::make_shared<LocalSessionStore>();
  context.step_up_issuer_url = [] { return std::string(ORIGIN); };
  // The notice is given as plain text with brackets in it, and the page must escape it.
  const auto group = local_security_routes([] { return std::optional<std::string>("Developer <override> is on."); });

  EXPECT_TRUE(group(context).empty()) << "no step-up record";
  context.step_up = std::make_shared<LiveStepUpConfig>(StepUpConfig{});
  EXPECT_TRUE(group(context).empty()) << "no relying-party id";

  context.step_up = step_up_;
  context.settings_page = true;
  table_ = RouteTable();
  table_.add_all(group(context));
  std::vector<std::string> patterns;
  for (const auto& route : table_.routes()) patterns.push_back(route.pattern);
  // The whole list is compared, order included, so adding a route to the group means adding it
  // here.
  EXPECT_EQ(patterns, (std::vector<std::string>{"/security", OPTIONS, VERIFY,
                                                "/security/credentials/{credential_id}/delete", RECOVER, NEW_CODE,
                                                CONFIRM}));

  // Only a live local session is signed in.
  const auto refused = send({"GET", "/security", "", "made-up"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.raw.headers.get("Cache-Control"), "no-store");
  // The cookie and the anti-forgery value match each other, so the refusal shows that the session
  // is looked up in the store as well.
  EXPECT_EQ(send({"POST", RECOVER, json{{"csrf", "made-up"}}.dump(), "made-up"}).status, 401);

  const auto session = context.sessions->create();
  const auto page = send({"GET", "/security", "", session});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.raw.body.find("Developer &lt;override&gt; is on."), std::string::npos);
  EXPECT_NE(page.raw.body.find("<a href=\"/settings/connectors\">Back to Connectors</a>"), std::string::npos);
  EXPECT_NE(page.raw.body.find("data-csrf=\"" + session + "\""), std::string::npos);
  // Only the port differs from HOST, and that already makes it another origin.
  const auto wrong =
      send({"POST", RECOVER, json{{"csrf", session}, {"code", "x"}}.dump(), session, "http://localhost:9999"});
  EXPECT_EQ(wrong.status, 403);
  // From the right origin the request reaches the code check, which turns it down for the code
  // alone. This shows that the 403 above came from the origin.
  const auto checked = send({"POST", RECOVER, json{{"csrf", session}, {"code", "x"}}.dump(), session});
  EXPECT_EQ(checked.body, json({{"error", "invalid or already-used recovery code"}}));

  // Without the settings page the way back is the approvals list.
  context.settings_page = false;
  // The table is built again from the changed context. The session still works because both tables
  // share one session store.
  table_ = RouteTable();
  table_.add_all(group(context));
  EXPECT_NE(send({"GET", "/security", "", session}).raw.body.find("<a href=\"/approvals\">Back to Approvals</a>"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::web
