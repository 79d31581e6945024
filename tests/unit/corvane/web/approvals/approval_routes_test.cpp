// The approval routes behind the security-headers layer, over a real
// registry, session store and passkey store in a temporary home: the decide
// checks in their order and with their exact answers, passkey step-up for
// single and batch decisions, the card page's landing pages and bridge, the
// content a session nobody vouched for may not see on a separated install,
// the details feed, the id stream and the unauthenticated routes.
#include "corvane/web/approvals/approval_routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "corvane/approvals/approvals.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/banner_read.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/http/page_shell.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/held_passkey_files.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/step_up/webauthn_ceremonies.hpp"
#include "corvane/web/step_up/webauthn_js.hpp"
#include "corvane/web/webauthn_vectors.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using namespace corvane::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Matches the Host header that send() sets. The passkey ceremonies sign for this same origin, so
// changing one place alone would make them fail.
constexpr std::string_view ORIGIN = "http://localhost:8765";
// Appears only in the stored document, so finding it in a response shows that the content was
// served, and its absence that it was withheld.
constexpr std::string_view SECRET = "the withheld message body";

// The search text is seven characters long, counting its opening quote, and the value runs to the
// next quote. Without the header or the directive the result is empty, so later comparisons fail
// plainly instead of throwing.
std::string csp_nonce(const HttpResponse& response) {
  const std::string csp = response.headers.get("content-security-policy").value_or("");
  const auto start = csp.find("'nonce-");
  if (start == std::string::npos) return {};
  return csp.substr(start + 7, csp.find('\'', start + 7) - start - 7);
}

// Parsing throws on a body that is not JSON, which fails the calling test.
json body_of(const HttpResponse& response) { return json::parse(response.body); }

// A card document shaped like the stored ones: its stylesheet mentions a
// body tag in a comment before the real one.
std::string stored_document(const std::string& nonce) {
  // The nonce stands on both the style and the script, and the secret sentence lies in the body
  // between them.
  return "<!DOCTYPE html>\n<html>\n<head>\n<style nonce=\"" + nonce +
         "\">/* rules for <body> and its children */</style>\n</head>\n<body>\n<p>" + std::string(SECRET) +
         "</p>\n<script nonce=\"" + nonce + "\">cvStart();</script>\n</body>\n</html>\n";
}

// Holds one registry, one session store and one application per test. Requests go straight to the
// handler without a socket. Tests change the install facts in the members and then rebuild; the
// registry and the sessions survive a rebuild, so approvals made earlier stay reachable.
class ApprovalRoutesTest : public InstalledLayout {
 protected:
  void SetUp() override {
    // The base class prepares the installation first, so that the routes are built on top of it.
    InstalledLayout::SetUp();
    build();
  }
  void TearDown() override {
    // Checked before the base class takes the layout down, so that a banner read does not outlive
    // it.
    expect_banner_read_ended();
    InstalledLayout::TearDown();
  }

  // (Re)builds the application with the current install facts.
  void build() {
    // The facts are copied at this moment. Changing separated_, settings_page_ or step_up_ has no
    // effect on the running application until build() is called again.
    LocalRouteContext context;
    context.web_ui = ui_;
    context.sessions = sessions_;
    context.require_human_session = separated_;
    context.settings_page = settings_page_;
    context.step_up = step_up_;
    // This address ends in a slash, while the authenticator signs for the origin without one; the
    // ceremonies in these tests must succeed all the same.
    context.step_up_issuer_url = [] { return std::string(ORIGIN) + "/"; };
    // Kept in a member, so the table lives alongside the handler taken from it.
    table_ = std::make_unique<RouteTable>();
    table_->add_all(approval_routes(context));
    app_ = with_security_headers(table_->as_handler(), false);
  }

  bool settings_page_ = true;

  // Replaces the whole configuration and rebuilds the routes. It enrols nothing: a test that wants
  // a passkey on record calls enrol_passkey() as well.
  void enable_step_up(bool require_passkey, StepUpBatchMode batch = StepUpBatchMode::single_assertion) {
    StepUpConfig config;
    config.enabled = true;
    config.scope = StepUpScope::writes_and_pii_reads;
    config.rp_id = "localhost";
    config.require_passkey = require_passkey;
    config.batch = batch;
    step_up_ = std::make_shared<LiveStepUpConfig>(config);
    build();
  }

  void enrol_passkey() {
    // Registration runs directly against the store, without the routes. The same random challenge
    // goes to the authenticator and to the verifier, so the two halves agree.
    const WebAuthnExpectation e{random_bytes(32), std::string(ORIGIN), "localhost", true};
    finish_registration(LOCAL_PRINCIPAL, authenticator_.registration(e, 0x05, 0), e.challenge, e.rp_id, e.origin);
  }

  // The authenticator's answer to the options of a 428 reply.
  json assertion_for(const HttpResponse& challenge) {
    // Throws if the reply carries no options, so a test that calls this after something other than
    // a challenge fails here.
    const json options = body_of(challenge).at("webauthn_options");
    const WebAuthnExpectation e{b64u_decode(options.at("challenge").get<std::string>()), std::string(ORIGIN),
                                "localhost", true};
    // The counter rises before each use, so the first assertion carries 1, above the 0 given at
    // registration, and later ones keep growing, as WebAuthn signature counters are expected to.
    return authenticator_.assertion(e, 0x05, ++counter_);
  }

  HttpResponse send(const std::string& method, const std::string& path, const std::string& session,
                    const std::string& body = {}, const std::optional<std::string>& origin = std::nullopt) {
    HttpRequest request;
    request.method = method;
    request.target = path;
    request.path = path;
    request.headers.set("Host", "localhost:8765");
    // An empty session means no cookie at all, which is a different case from a cookie holding an
    // unknown value.
    if (!session.empty()) request.headers.set("Cookie", std::string(SESSION_COOKIE) + "=" + session);
    // Left out unless a test gives one, so the ordinary decisions in these tests show that a
    // request without an Origin header is accepted.
    if (origin) request.headers.set("Origin", *origin);
    request.body = body;
    return serve(app_, request);
  }
  HttpResponse get(const std::string& path, const std::string& session) { return send("GET", path, session); }
  HttpResponse decide(const std::string& id, json body, const std::string& session) {
    // The session value doubles as its csrf token. Tests of a wrong or missing token therefore
    // build their body by hand and call send() directly.
    body["csrf"] = session;
    return send("POST", "/api/approvals/" + id + "/decide", session, body.dump());
  }
  HttpResponse batch(json body, const std::string& session) {
    body["csrf"] = session;
    return send("POST", "/api/approvals/batch/decide", session, body.dump());
  }

  // As a popup the card counts as a write, as a review it counts as a read. The defaults give a
  // write without personal data.
  ApprovalPtr card(const std::string& gate_kind = "popup", bool pii = false, const std::string& summary = "Send mail") {
    CardRequest request;
    // A running number makes the key new on each call (key-1, key-2), so two cards with the same
    // content stay two approvals.
    request.dedupe_key = "key-" + std::to_string(++cards_);
    request.connector = "gmail";
    request.tool = "gmail_create_draft";
    request.gate_kind = gate_kind;
    request.summary = summary;
    request.pii_detected = pii;
    request.preview = {{"To", "bo@example.com"}, {"Subject", "Lunch"}};
    return registry_->register_or_coalesce(request).first;
  }

  // Declaration order matters from here on: the interface is built from the registry, the session
  // store from the clock, and the two sessions from the store, each in its initialiser.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<PendingApprovalRegistry> registry_ = std::make_shared<PendingApprovalRegistry>();
  std::shared_ptr<WebApprovalUI> ui_ = std::make_shared<WebApprovalUI>(registry_);
  std::shared_ptr<LocalSessionStore> sessions_ = std::make_shared<LocalSessionStore>(clock_);
  std::shared_ptr<LiveStepUpConfig> step_up_;
  bool separated_ = false;
  // A session that counts as a person's. The one below is unattested; on a separated install the
  // two get different answers.
  std::string human_ = sessions_->create(PROVENANCE_HUMAN);
  std::string viewer_ = sessions_->create(PROVENANCE_UNATTESTED);
  std::unique_ptr<RouteTable> table_;
  HttpHandler app_;
  SoftAuthenticator authenticator_;
  std::uint32_t counter_ = 0;
  int cards_ = 0;
};

// ---- the single decide route ----

TEST_F(ApprovalRoutesTest, DecideRefusalsComeInOrderAndRecordNothing) {
  const ApprovalPtr approval = card();
  const std::string url = "/api/approvals/" + approval->id + "/decide";
  const std::string csrf = "\"csrf\": \"" + human_ + "\"";
  // Where a request is wrong in two ways, the status shows which check comes first: the unreadable
  // body with a foreign origin gives 400, not 403. A list is valid JSON but has no csrf member, so
  // it ends as unauthorized. The origin cases carry a correct token, so the origin alone refuses
  // them.
  const struct {
    const char* name;
    std::string session;
    std::string body;
    std::optional<std::string> origin;
    int status;
    std::optional<json> reply;  // none: the HTML sign-in page
  } cases[] = {
      {"no session", "", "{\"result\": \"accept\", " + csrf + "}", std::nullopt, 401, std::nullopt},
      {"unknown session", "nope", "{\"result\": \"accept\", \"csrf\": \"nope\"}", std::nullopt, 401, std::nullopt},
      {"not JSON (before the origin)", human_, "{result", "http://evil.example", 400,
       json{{"error", "invalid JSON body"}}},
      {"a JSON list", human_, "[\"" + human_ + "\"]", std::nullopt, 401, json{{"error", "unauthorized"}}},
      {"no csrf", human_, "{\"result\": \"accept\"}", std::nullopt, 401, json{{"error", "unauthorized"}}},
      {"csrf of another session", human_, "{\"result\": \"accept\", \"csrf\": \"" + viewer_ + "\"}", std::nullopt,
       401, json{{"error", "unauthorized"}}},
      {"csrf not text", human_, "{\"result\": \"accept\", \"csrf\": 1}", std::nullopt, 401,
       json{{"error", "unauthorized"}}},
      {"cross origin", human_, "{\"result\": \"accept\", " + csrf + "}", "http://evil.example", 403,
       json{{"error", "cross-origin request rejected"}}},
      {"null origin", human_, "{\"result\": \"accept\", " + csrf + "}", "null", 403,
       json{{"error", "cross-origin request rejected"}}},
      {"result true", human_, "{\"result\": true, " + csrf + "}", std::string(ORIGIN), 400,
       json{{"error", "missing result"}}},
      {"result missing", human_, "{" + csrf + "}", std::nullopt, 400, json{{"error", "missing result"}}},
      {"result a mapping", human_, "{\"result\": {}, " + csrf + "}", std::nullopt, 400,
       json{{"error", "missing result"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one approval, which works only because each refusal leaves it undecided.
    const HttpResponse response = send("POST", url, c.session, c.body, c.origin);
    EXPECT_EQ(response.status, c.status);
    if (c.reply) {
      EXPECT_EQ(body_of(response), *c.reply);
      EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    } else {
      // No live session: a JSON route says so in JSON.
      EXPECT_EQ(body_of(response), json({{"error", "unauthorized"}}));
      EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    }
    EXPECT_FALSE(approval->result().has_value());
  }
}

// An answer the approval does not know was once recorded as a refusal
// and told the assistant the person denied it.
TEST_F(ApprovalRoutesTest, DecideRefusesAResultTheApprovalDoesNotTakeAndDecidesNothing) {
  const ApprovalPtr write = card();
  const ApprovalPtr confirmation = registry_->register_confirm();
  const ApprovalPtr choice = registry_->register_confirm();
  // Registered as a confirmation and then switched, since the kind decides which answers are
  // accepted.
  choice->set_kind(ApprovalKind::Choice);
  const std::string card_takes = "unknown result -- this card takes accept, deny or accept_all";
  const std::string confirm_takes = "unknown result -- this confirm takes confirm, cancel or deny";
  const std::string choice_takes = "unknown result -- this choice takes an option's index, cancel or deny";
  // The values are valid answers in the wrong form or for the wrong kind. The number 0 could be an
  // option's index, but a card takes none. An index must be plain digits, so a plus sign is
  // refused, as is a negative number.
  const struct {
    const char* name;
    ApprovalPtr approval;
    json result;
    std::string error;
  } cases[] = {
      {"card, upper case", write, "ACCEPT", card_takes},
      {"card, another word", write, "allow", card_takes},
      {"card, a confirmation's answer", write, "confirm", card_takes},
      {"card, an index", write, 0, card_takes},
      {"confirmation, a card's answer", confirmation, "accept", confirm_takes},
      {"confirmation, empty", confirmation, "", confirm_takes},
      {"choice, signed index", choice, "+1", choice_takes},
      {"choice, negative number", choice, -1, choice_takes},
      {"choice, a card's approval", choice, "accept", choice_takes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = decide(c.approval->id, {{"result", c.result}}, human_);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(body_of(response), json({{"error", c.error}}));
    // Checked after each case, since several share an approval: a value recorded once would make
    // the following ones fail differently.
    EXPECT_FALSE(c.approval->result().has_value());
  }
  // Each still takes its own answers afterwards.
  EXPECT_EQ(decide(write->id, {{"result", "deny"}}, human_).status, 200);
  // Shows that the refusals did not use the approval up.
  EXPECT_EQ(write->result(), "deny");
  EXPECT_EQ(decide(confirmation->id, {{"result", "cancel"}}, human_).status, 200);
  EXPECT_EQ(confirmation->result(), "cancel");
  EXPECT_EQ(decide(choice->id, {{"result", "cancel"}}, human_).status, 200);
  EXPECT_EQ(choice->result(), "cancel");
  // A denial refuses a confirmation too, as the pages' script reads it.
  const ApprovalPtr declined = registry_->register_confirm();
  EXPECT_EQ(decide(declined->id, {{"result", "deny"}}, human_).status, 200);
  EXPECT_EQ(declined->result(), "deny");
}

TEST_F(ApprovalRoutesTest, ExpiredSessionWithItsValidCsrfIsNotAuthorized) {
  const ApprovalPtr approval = card();
  // One second past the idle limit. Moving the manual clock avoids waiting, and the token still
  // equals the session value, so only the age of the session can cause the refusal.
  clock_->advance(DEFAULT_IDLE_TIMEOUT_SECONDS + 1);
  const HttpResponse response = decide(approval->id, {{"result", "deny"}}, human_);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(body_of(response), json({{"error", "unauthorized"}}));
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
  EXPECT_FALSE(approval->result().has_value());
}

TEST_F(ApprovalRoutesTest, DecideRecordsTheAnswerOnceWithItsChoice) {
  const ApprovalPtr write = card();
  const ApprovalPtr always = card();
  const ApprovalPtr choice = registry_->register_confirm();
  choice->set_kind(ApprovalKind::Choice);

  HttpResponse first = decide(write->id, {{"result", "accept"}}, human_);
  EXPECT_EQ(first.status, 200);
  // Compared as raw text, so the spacing of the reply counts as well.
  EXPECT_EQ(first.body, R"({"status": "ok"})");
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(write->result(), "accept");

  HttpResponse again = decide(write->id, {{"result", "deny"}}, human_);
  // The first answer stands: a different later one is reported as a conflict and does not replace
  // it.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body_of(again), json({{"status", "already_decided"}}));
  EXPECT_EQ(write->result(), "accept");
  // An unknown id gets the same status as a decided one, not 404.
  EXPECT_EQ(decide("no-such-id", {{"result", "deny"}}, human_).status, 409);

  // The fraction is cut off, not rounded: 1.9 is stored as index 1.
  EXPECT_EQ(decide(always->id, {{"result", "accept_all"}, {"choice", 1.9}}, human_).status, 200);
  EXPECT_EQ(always->result(), "accept_all");
  EXPECT_EQ(always->chosen_index_result(), 1);

  // A choice dialog posts its index as a number.
  EXPECT_EQ(decide(choice->id, {{"result", 2}, {"choice", "x"}}, human_).status, 200);
  // The number is kept as text. The separate choice field held a string, which is ignored without
  // refusing the request, so no chosen index is recorded.
  EXPECT_EQ(choice->result(), "2");
  EXPECT_EQ(choice->chosen_index_result(), std::nullopt);
}

// On a separated install approving needs a session opened at the companion;
// what releases nothing does not.
TEST_F(ApprovalRoutesTest, SeparatedInstallNeedsAPersonToApprove) {
  // Must be set before the rebuild, which copies it into the routes.
  separated_ = true;
  build();
  // Each refused action has a counterpart that passes, either by the same session with a denying
  // answer or by a person with the same one. That separates the two conditions: who asks, and
  // whether the answer releases something.
  const struct {
    const char* name;
    bool sensitive_confirmation;
    const char* result;
    bool human;
    int status;
    const char* act;  // named in the refusal
  } cases[] = {
      {"accept, unattested", false, "accept", false, 403, "approve a decision"},
      {"accept_all, unattested", false, "accept_all", false, 403, "approve a decision"},
      {"deny, unattested", false, "deny", false, 200, nullptr},
      {"accept, person", false, "accept", true, 200, nullptr},
      {"sensitive confirm, unattested", true, "confirm", false, 403, "create an auto-accept rule"},
      {"sensitive cancel, unattested", true, "cancel", false, 200, nullptr},
      {"sensitive confirm, person", true, "confirm", true, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The true argument marks the confirmation as sensitive, which is what brings it under the
    // rule.
    const ApprovalPtr approval = c.sensitive_confirmation ? registry_->register_confirm(true) : card();
    const HttpResponse response = decide(approval->id, {{"result", c.result}}, c.human ? human_ : viewer_);
    EXPECT_EQ(response.status, c.status);
    // A null pointer doubles as the sign that the decision should go through.
    if (c.act) {
      const json reply = body_of(response);
      EXPECT_EQ(reply.at("error"), "human_session_required");
      EXPECT_THAT(reply.at("message").get<std::string>(), HasSubstr(std::string("cannot ") + c.act + "."));
      EXPECT_FALSE(approval->result().has_value());
    } else {
      EXPECT_EQ(approval->result(), c.result);
    }
  }
}

TEST_F(ApprovalRoutesTest, UnseparatedInstallLetsAnySessionApprove) {
  // The sensitive kind with the unattested session is the combination that a separated install
  // refuses; here it succeeds.
  const ApprovalPtr approval = registry_->register_confirm(true);
  EXPECT_EQ(decide(approval->id, {{"result", "confirm"}}, viewer_).status, 200);
  EXPECT_EQ(approval->result(), "confirm");
}

// Which decisions ask for a passkey while step-up is on and one is enrolled.
TEST_F(ApprovalRoutesTest, StepUpGuardsApprovingWritesPersonalReadsAndSensitiveConfirmations) {
  // The passkey is not required by the configuration, yet once one is enrolled the guarded
  // decisions ask for it anyway.
  enable_step_up(false);
  enrol_passkey();
  // Two things must come together: the answer approves, and the approval is a write, a read with
  // personal data or a sensitive confirmation. Denials and cancellations pass without a passkey.
  const struct {
    const char* name;
    std::string kind;  // gate kind, or "confirm"/"sensitive"
    bool pii;
    const char* result;
    bool guarded;
  } cases[] = {
      {"approve a write", "popup", false, "accept", true},
      {"always allow a write", "popup", false, "accept_all", true},
      {"deny a write", "popup", false, "deny", false},
      {"read without personal data", "review", false, "accept", false},
      {"read with personal data", "review", true, "accept", true},
      {"sensitive confirmation", "sensitive", false, "confirm", true},
      {"sensitive cancel", "sensitive", false, "cancel", false},
      {"ordinary confirmation", "confirm", false, "confirm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two special words select a confirmation; any other value is passed on as the gate kind
    // of a card.
    const ApprovalPtr approval = c.kind == "sensitive" ? registry_->register_confirm(true)
                                 : c.kind == "confirm" ? registry_->register_confirm(false)
                                                       : card(c.kind, c.pii);
    const HttpResponse response = decide(approval->id, {{"result", c.result}}, human_);
    if (c.guarded) {
      ASSERT_EQ(response.status, 428);
      const json reply = body_of(response);
      EXPECT_EQ(reply.at("error"), "step_up_required");
      EXPECT_EQ(reply.at("webauthn_options").at("rpId"), "localhost");
      // The challenge is only a question. Nothing is recorded until a signed answer arrives.
      EXPECT_FALSE(approval->result().has_value());
    } else {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(approval->result(), c.result);
    }
  }
}

// A data directory that stops answering holds the passkey check: the
// decision, single or batch, is refused saying nothing was decided, and the
// check given up on approves nothing once the files answer again.
TEST_F(ApprovalRoutesTest, ADecisionWhosePasskeyFilesDoNotAnswerIsRefusedAndNeverApplied) {
  enable_step_up(false);
  enrol_passkey();
  const ApprovalPtr approval = card();
  // The challenge has to be fetched and signed before the files are held, because asking for it
  // would already run into the stalled check.
  const HttpResponse challenge = decide(approval->id, {{"result", "accept"}}, human_);
  ASSERT_EQ(challenge.status, 428);
  const json signed_accept = {{"result", "accept"}, {"webauthn_assertion", assertion_for(challenge)}};
  {
    corvane::testing::HeldPasskeyFiles held;
    // Both requests are sent while the list is built, before the loop body first runs, so the
    // files must be held by then. Binding by reference is fine because the list lives as long as
    // the loop.
    for (const auto& [name, response] :
         {std::pair{"decide", decide(approval->id, signed_accept, human_)},
          std::pair{"batch", batch({{"items", {{{"id", approval->id}, {"result", "accept"}}}}}, human_)}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(response.status, 503);
      const json reply = body_of(response);
      EXPECT_EQ(reply.at("error"), "passkey_files_not_answering");
      EXPECT_THAT(reply.at("message").get<std::string>(), HasSubstr("did not answer in time"));
      EXPECT_THAT(reply.at("message").get<std::string>(), HasSubstr("so nothing was decided."));
    }
    // Lets the stalled check finish, so that the test can then see that its late result decides
    // nothing.
    held.release();
  }
  EXPECT_FALSE(approval->result().has_value());
  // The files answer again: the same check asks again, and nothing was spent.
  EXPECT_EQ(decide(approval->id, signed_accept, human_).status, 200);
  // The same signed answer worked the second time, so the timeout had not used up its challenge.
  EXPECT_EQ(approval->result(), "accept");
}

TEST_F(ApprovalRoutesTest, AssertionReleasesOnlyTheDecisionItWasAskedFor) {
  enable_step_up(false);
  enrol_passkey();
  const ApprovalPtr approval = card();

  const HttpResponse challenge = decide(approval->id, {{"result", "accept"}}, human_);
  ASSERT_EQ(challenge.status, 428);
  // The signature was asked for accept but is sent with accept_all, so it must not release the
  // wider permission.
  const json other_result = {{"result", "accept_all"}, {"webauthn_assertion", assertion_for(challenge)}};
  EXPECT_EQ(body_of(decide(approval->id, other_result, human_)), json({{"error", "step_up_expired"}}));
  EXPECT_FALSE(approval->result().has_value());

  // Spent by the refused attempt: the same assertion cannot be replayed.
  const HttpResponse second = decide(approval->id, {{"result", "accept"}}, human_);
  // A new challenge is needed here; signing the first one again would be refused.
  const json signed_accept = {{"result", "accept"}, {"webauthn_assertion", assertion_for(second)}};
  EXPECT_EQ(decide(approval->id, signed_accept, human_).status, 200);
  EXPECT_EQ(approval->result(), "accept");
  // The card is decided by now, yet the status is 400 and not 409: the used assertion is caught
  // before the state of the approval matters.
  EXPECT_EQ(decide(approval->id, signed_accept, human_).status, 400);

  // A foreign credential fails verification with the verifier's message.
  const ApprovalPtr other = card();
  // A second authenticator that was never enrolled. It signs the right challenge for the right
  // origin, so the unknown credential is the only thing wrong.
  SoftAuthenticator stranger;
  const json options = body_of(decide(other->id, {{"result", "accept"}}, human_)).at("webauthn_options");
  const WebAuthnExpectation e{b64u_decode(options.at("challenge").get<std::string>()), std::string(ORIGIN),
                              "localhost", true};
  const HttpResponse foreign =
      decide(other->id, {{"result", "accept"}, {"webauthn_assertion", stranger.assertion(e, 0x05, 1)}}, human_);
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(body_of(foreign), json({{"error", "Unknown WebAuthn credential"}}));
  // A failed verification leaves the card open.
  EXPECT_FALSE(other->result().has_value());
}

TEST_F(ApprovalRoutesTest, WithoutAPasskeyTheRequirementDecides) {
  const struct {
    const char* name;
    bool require_passkey;
    bool sensitive_confirmation;
    const char* result;
    int status;
  } cases[] = {
      {"required: approve refused", true, false, "accept", 403},
      {"required: sensitive confirmation refused", true, true, "confirm", 403},
      {"required: deny still works", true, false, "deny", 200},
      {"not required: approve unguarded", false, false, "accept", 200},
      {"not required: sensitive confirmation unguarded", false, true, "confirm", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No passkey is enrolled anywhere in this test, so the flag alone makes the difference: with
    // it, approving is refused with a pointer to enrolment; without it, approving goes ahead
    // unguarded.
    enable_step_up(c.require_passkey);
    const ApprovalPtr approval = c.sensitive_confirmation ? registry_->register_confirm(true) : card();
    const HttpResponse response = decide(approval->id, {{"result", c.result}}, human_);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      // Compared whole, so the reply must name the enrolment page and hold nothing else.
      EXPECT_EQ(body_of(response), json({{"error", "passkey_enrollment_required"}, {"enroll_url", "/security"}}));
      EXPECT_FALSE(approval->result().has_value());
    } else {
      EXPECT_EQ(approval->result(), c.result);
    }
  }
}

// ---- the batch route ----

TEST_F(ApprovalRoutesTest, BatchRefusesMalformedRequestsWhole) {
  const ApprovalPtr approval = card();
  json too_many = json::array();
  // One more than the limit. The repeated id does not matter, since the list is refused for its
  // length.
  for (int i = 0; i < DEFAULT_MAX_PENDING + 1; ++i) too_many.push_back({{"id", approval->id}, {"result", "deny"}});
  const json good = {{"id", approval->id}, {"result", "deny"}};
  // Several cases put a valid denial ahead of the faulty item. It must not be applied, which shows
  // that the whole list is checked before anything is decided.
  const struct {
    const char* name;
    json body;
    const char* error;
  } cases[] = {
      {"no items", json::object(), "missing items"},
      {"empty items", {{"items", json::array()}}, "missing items"},
      {"items a mapping", {{"items", good}}, "missing items"},
      {"51 items", {{"items", too_many}}, "too many items"},
      {"accept_all item", {{"items", {good, {{"id", approval->id}, {"result", "accept_all"}}}}}, "invalid item"},
      {"item without id", {{"items", {good, {{"result", "deny"}}}}}, "invalid item"},
      {"numeric id", {{"items", {{{"id", 7}, {"result", "deny"}}}}}, "invalid item"},
      {"item not a mapping", {{"items", {good, "deny"}}}, "invalid item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = batch(c.body, human_);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(body_of(response), json({{"error", c.error}}));
    // If the valid item had been carried out on the way, the shared approval would hold a denial
    // here.
    EXPECT_FALSE(approval->result().has_value());
  }
  // The shared checks come first, as on the single route.
  EXPECT_EQ(send("POST", "/api/approvals/batch/decide", human_, "[]").status, 401);
  EXPECT_EQ(send("POST", "/api/approvals/batch/decide", "", "{}").status, 401);
}

TEST_F(ApprovalRoutesTest, BatchAnswersEveryItemInSubmittedOrder) {
  const ApprovalPtr first = card();
  const ApprovalPtr done = card();
  // Answered directly on the approval, so that the batch meets one that is already decided.
  done->answer("deny");
  const ApprovalPtr confirmation = registry_->register_confirm();
  const ApprovalPtr last = card();
  // The order differs from the order of creation, so a reply sorted by age or by outcome would not
  // match. Each outcome occurs, and applied comes both first and last: a failed item in between
  // does not stop those after it.
  const json items = {{{"id", last->id}, {"result", "deny"}},
                      {{"id", "missing"}, {"result", "accept"}},
                      {{"id", confirmation->id}, {"result", "accept"}},
                      {{"id", done->id}, {"result", "accept"}},
                      {{"id", first->id}, {"result", "accept"}}};
  // A client's batch id is kept only for a verified passkey ceremony.
  const HttpResponse response = batch({{"items", items}, {"batch_id", "chosen-by-client"}}, human_);
  ASSERT_EQ(response.status, 200);
  const json reply = body_of(response);
  const std::string batch_id = reply.at("batch_id");
  EXPECT_EQ(batch_id.size(), 32u);
  EXPECT_NE(batch_id, "chosen-by-client");
  // Parsed before comparing, so only the values and the order of the items count, not the spacing.
  EXPECT_EQ(reply.at("results"), json::parse(R"([{"id": ")" + last->id + R"(", "outcome": "applied"},
      {"id": "missing", "outcome": "unknown"}, {"id": ")" + confirmation->id + R"(", "outcome": "not_batchable"},
      {"id": ")" + done->id + R"(", "outcome": "already_decided"}, {"id": ")" + first->id +
                                             R"(", "outcome": "applied"}])"));
  EXPECT_EQ(first->result(), "accept");
  EXPECT_EQ(first->decided_via(), "binder");
  // The id in the reply is also stored on the approval, which links the decision to its batch.
  EXPECT_EQ(first->batch_id(), batch_id);
  EXPECT_EQ(last->result(), "deny");
}

TEST_F(ApprovalRoutesTest, BatchStepUpCoversTheWholeSetAndKeepsAVerifiedBatchId) {
  enable_step_up(false);
  enrol_passkey();
  const ApprovalPtr write = card();
  const ApprovalPtr read = card("review");

  // Denials only: nothing to release, no passkey.
  const HttpResponse denials = batch({{"items", {{{"id", read->id}, {"result", "deny"}}}}}, human_);
  EXPECT_EQ(denials.status, 200);
  EXPECT_EQ(read->result(), "deny");

  // The second item names an approval that does not exist. It still belongs to the submitted set,
  // and so to what the passkey signs.
  const json items = {{{"id", write->id}, {"result", "accept"}}, {{"id", "gone"}, {"result", "deny"}}};
  const HttpResponse challenge = batch({{"items", items}}, human_);
  ASSERT_EQ(challenge.status, 428);
  const json reply = body_of(challenge);
  EXPECT_EQ(reply.at("error"), "step_up_required");
  // The client has to send this id back together with the assertion.
  const std::string batch_id = reply.at("batch_id");
  EXPECT_EQ(batch_id.size(), 32u);

  // The assertion covers exactly the set it was asked for, denials included.
  const json assertion = assertion_for(challenge);
  json narrowed = items;
  // Drops the denial. The remaining item is the one the passkey was needed for, but the set is no
  // longer the signed one, so the assertion is refused.
  narrowed.erase(1);
  EXPECT_EQ(body_of(batch({{"items", narrowed}, {"batch_id", batch_id}, {"webauthn_assertion", assertion}}, human_)),
            json({{"error", "step_up_expired"}}));
  EXPECT_FALSE(write->result().has_value());

  // Asks afresh after the refused attempt. The id is taken from this new reply, not carried over
  // from the first challenge.
  const HttpResponse again = batch({{"items", items}, {"batch_id", batch_id}}, human_);
  const std::string again_id = body_of(again).at("batch_id");
  const HttpResponse applied =
      batch({{"items", items}, {"batch_id", again_id}, {"webauthn_assertion", assertion_for(again)}}, human_);
  ASSERT_EQ(applied.status, 200);
  // After a verified ceremony the id is kept, unlike one that a client makes up.
  EXPECT_EQ(body_of(applied).at("batch_id"), again_id);
  EXPECT_EQ(write->batch_id(), again_id);
  EXPECT_EQ(write->result(), "accept");
}

TEST_F(ApprovalRoutesTest, BatchStepUpRefusals) {
  // No passkey is enrolled in either case. In the first the requirement refuses the batch. In the
  // second the per-item mode turns down an approving batch even though a passkey is optional.
  const struct {
    const char* name;
    bool require_passkey;
    StepUpBatchMode mode;
    int status;
    json reply;
  } cases[] = {
      {"required, none enrolled", true, StepUpBatchMode::single_assertion, 403,
       {{"error", "passkey_enrollment_required"}, {"enroll_url", "/security"}}},
      {"per item", false, StepUpBatchMode::per_item, 400,
       {{"error", "batch_step_up_per_item"}, {"message", BATCH_PER_ITEM_MESSAGE}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enable_step_up(c.require_passkey, c.mode);
    // A new card per case, because an approval needs something pending to release.
    const ApprovalPtr write = card();
    const HttpResponse response = batch({{"items", {{{"id", write->id}, {"result", "accept"}}}}}, human_);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(body_of(response), c.reply);
    EXPECT_FALSE(write->result().has_value());
  }
}

TEST_F(ApprovalRoutesTest, SeparatedBatchApprovalNeedsAPerson) {
  separated_ = true;
  build();
  const ApprovalPtr approval = card();
  const HttpResponse refused = batch({{"items", {{{"id", approval->id}, {"result", "accept"}}}}}, viewer_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused).at("error"), "human_session_required");
  // The same session may deny the very card it was not allowed to approve, and the earlier refusal
  // has left that card open.
  EXPECT_EQ(batch({{"items", {{{"id", approval->id}, {"result", "deny"}}}}}, viewer_).status, 200);
  EXPECT_EQ(approval->result(), "deny");
}

// ---- the card page ----

TEST_F(ApprovalRoutesTest, CardPageLandingPages) {
  const ApprovalPtr answered = card();
  answered->answer("deny");
  // Has no document set, as if the card were still being drawn up.
  const ApprovalPtr unrendered = card();
  // An unknown id and an answered card lead to the same text, so the page does not tell them
  // apart. Only the card without a document reloads, every two seconds, since only there something
  // is still to come.
  const struct {
    const char* name;
    std::string id;
    std::string text;
    bool reloads;
  } cases[] = {
      {"unknown", "no-such-id", html_escape(NO_LONGER_PENDING_TEXT), false},
      {"answered", answered->id, html_escape(NO_LONGER_PENDING_TEXT), false},
      {"no document yet", unrendered->id, html_escape(PREPARING_TEXT), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = get("/approvals/" + c.id, human_);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    EXPECT_THAT(response.body, HasSubstr(c.text));
    EXPECT_THAT(response.body, HasSubstr("<a href=\"/approvals\">Back to approvals</a>"));
    // Compares presence with expectation, so a reload tag on the two final pages fails the test as
    // well.
    EXPECT_EQ(response.body.find("http-equiv=\"refresh\" content=\"2\"") != std::string::npos, c.reloads);
  }
  EXPECT_EQ(get("/approvals/" + unrendered->id, "").status, 401);
}

TEST_F(ApprovalRoutesTest, CardPageServesTheDocumentUnderItsOwnNonceWithTheBridge) {
  const ApprovalPtr approval = card();
  // Recognisable and fixed, so the header can be compared with the value inside the document.
  const std::string nonce = "DocumentNonce_0123456789";
  registry_->set_html(approval->id, stored_document(nonce));

  const HttpResponse response = get("/approvals/" + approval->id, human_);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
  // The header has to repeat the document's own nonce. With another one the browser would block
  // the stored style and script.
  EXPECT_EQ(csp_nonce(response), nonce);
  // Right after the real body tag, not the one in the stylesheet comment.
  const std::string bridge = bridge_shim("/api/approvals/" + approval->id + "/decide", human_, nonce);
  // The expected bridge comes from the same function as the served one, so this checks its place,
  // its address, its token and its nonce. It stands ahead of the document's content, so it runs
  // before the card's own script.
  EXPECT_THAT(response.body, HasSubstr("</head>\n<body>" + bridge + "\n<p>"));
  EXPECT_THAT(bridge, HasSubstr("<script nonce=\"" + nonce + "\">" + std::string(cv_webauthn_js()) + "</script>"));
  EXPECT_THAT(bridge, HasSubstr("var CSRF = \"" + human_ + "\";"));

  // Without a nonce to find, a fresh one blocks the document's own script.
  const ApprovalPtr bare = card();
  registry_->set_html(bare->id, "<html><head></head><body><script>x()</script></body></html>");
  const HttpResponse fresh = get("/approvals/" + bare->id, human_);
  // Made for this response, since the document offers none to reuse.
  EXPECT_EQ(csp_nonce(fresh).size(), 24u);
  EXPECT_THAT(fresh.body, HasSubstr("<body><script nonce=\"" + csp_nonce(fresh) + "\">"));
  EXPECT_THAT(fresh.body, HasSubstr("<script>x()</script>"));
}

TEST(ApprovalBridge, InjectsAfterTheBodyThatFollowsTheHead) {
  // The search looks for the exact tag, after the head when there is one. When nothing matches, as
  // with a body that has attributes or with no body at all, the shim goes to the very end of the
  // text.
  const struct {
    const char* name;
    std::string document;
    std::string expected;
  } cases[] = {
      {"comment in the head", "<head><style>/* <body> */</style></head><body><p>",
       "<head><style>/* <body> */</style></head><body>S<p>"},
      {"no head", "<body><p>", "<body>S<p>"},
      {"body with attributes is not the tag", "<head></head><body class=x>", "<head></head><body class=x>S"},
      {"no body", "<p>", "<p>S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inject_shim(c.document, "S"), c.expected);
  }
}

TEST(ApprovalBridge, EmbeddedValuesCannotCloseTheScript) {
  const std::string shim = bridge_shim("/api/approvals/a/decide", "</script><b>&", "n");
  // Both angle brackets and the ampersand are written as escapes, so the token stays one string
  // inside the script.
  EXPECT_THAT(shim, HasSubstr(R"(var CSRF = "\u003c/script\u003e\u003cb\u003e\u0026";)"));
  EXPECT_THAT(shim, HasSubstr(R"(var FAILED = "Could not record this decision \u2014 please reload and try again.";)"));
  // Replacing the location leaves no history entry for the card, so going back does not return to
  // a decided page.
  EXPECT_THAT(shim, HasSubstr("window.location.replace(\"/approvals\")"));
  EXPECT_THAT(shim, HasSubstr("\"cv_toast\""));
}

// ---- content a session nobody vouched for may not see ----

TEST_F(ApprovalRoutesTest, PendingReadContentStaysWithThePersonsSessionOnASeparatedInstall) {
  // Three conditions must meet: a separated install, an unattested session and a read. Each later
  // case changes exactly one of them and shows the content again.
  const struct {
    const char* name;
    bool separated;
    bool human;
    const char* gate_kind;
    bool withheld;
  } cases[] = {
      {"separated, unattested, read", true, false, "review", true},
      {"separated, person, read", true, true, "review", false},
      {"separated, unattested, write", true, false, "popup", false},
      {"unseparated, unattested, read", false, false, "review", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    separated_ = c.separated;
    build();
    // The summary holds angle brackets so that both forms can be checked: escaped on the page,
    // unchanged in the JSON preview.
    const ApprovalPtr approval = card(c.gate_kind, false, "Read <mail> from Bo");
    registry_->set_html(approval->id, stored_document("DocumentNonce_0123456789"));
    const std::string session = c.human ? human_ : viewer_;

    const HttpResponse page = get("/approvals/" + approval->id, session);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
    const json preview = body_of(get("/api/approvals/" + approval->id + "/preview", session));
    if (c.withheld) {
      // The content is gone, but the summary, the connector and the tool remain, so there is still
      // enough to decide on a denial.
      EXPECT_THAT(page.body, Not(HasSubstr(std::string(SECRET))));
      EXPECT_THAT(page.body, HasSubstr("Read &lt;mail&gt; from Bo"));
      EXPECT_THAT(page.body, HasSubstr("gmail"));
      EXPECT_THAT(page.body, HasSubstr("gmail_create_draft"));
      EXPECT_THAT(page.body, HasSubstr(html_escape(WITHHELD_CONTENT_MESSAGE)));
      EXPECT_THAT(page.body, HasSubstr(">Deny</button>"));
      EXPECT_THAT(page.body, HasSubstr("Back to approvals"));
      EXPECT_THAT(page.body, HasSubstr("<script nonce=\"" + csp_nonce(page) + "\">"));
      // The whole reply is compared, so none of the stored fields, such as the recipient, can slip
      // through beside the summary.
      EXPECT_EQ(preview, json({{"id", approval->id},
                               {"preview", {{"summary", "Read <mail> from Bo"}}},
                               {"message", WITHHELD_CONTENT_MESSAGE}}));
    } else {
      EXPECT_THAT(page.body, HasSubstr(std::string(SECRET)));
      EXPECT_EQ(preview.at("preview"), json({{"To", "bo@example.com"}, {"Subject", "Lunch"}}));
    }
    // The withheld page's Deny still decides.
    EXPECT_EQ(decide(approval->id, {{"result", "deny"}}, session).status, 200);
  }
}

// ---- details, list, stream and the open routes ----

TEST_F(ApprovalRoutesTest, WithoutASessionPagesShowTheSignInPageAndJsonRoutesAnswerJson) {
  const ApprovalPtr approval = card();
  struct Case {
    std::string method;
    std::string path;
    bool json_route;
  };
  // The routes fall into two groups by who reads the answer: a person opening a page, or a script
  // that expects JSON. The second group includes the stream, which answers with a plain JSON error
  // instead of opening.
  const std::vector<Case> cases = {
      {"GET", "/approvals", false},
      {"GET", "/approvals/" + approval->id, false},
      {"GET", "/api/approvals/" + approval->id + "/preview", true},
      {"GET", "/api/approvals/stream", true},
      {"POST", "/api/approvals/" + approval->id + "/decide", true},
      {"POST", "/api/approvals/batch/decide", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A missing cookie and one with an unknown value must be treated alike.
    for (const std::string session : {"", "expired-or-unknown"}) {
      const HttpResponse response = send(c.method, c.path, session, R"({"csrf": "x"})");
      EXPECT_EQ(response.status, 401);
      EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
      if (c.json_route) {
        EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(body_of(response), json({{"error", "unauthorized"}}));
      } else {
        EXPECT_THAT(response.body, HasSubstr("Not authorized."));
      }
    }
  }
}

TEST_F(ApprovalRoutesTest, PreviewServesTheStoredMetadataInOrder) {
  const ApprovalPtr approval = card();
  EXPECT_EQ(get("/api/approvals/" + approval->id + "/preview", "").status, 401);

  const HttpResponse missing = get("/api/approvals/nope/preview", human_);
  // Here an unknown id is a plain 404, whereas the decide route answers 409.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing), json({{"error", "not found"}}));

  const HttpResponse response = get("/api/approvals/" + approval->id + "/preview", human_);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
  // Compared as text because the parsed type sorts its keys: Subject would come before To and the
  // stored order could not be seen.
  EXPECT_EQ(response.body, "{\"id\": \"" + approval->id +
                               "\", \"preview\": {\"To\": \"bo@example.com\", \"Subject\": \"Lunch\"}}");

  // A decided card keeps none of its content; it is still known.
  approval->answer("deny");
  const HttpResponse decided = get("/api/approvals/" + approval->id + "/preview", human_);
  EXPECT_EQ(decided.status, 200);
  // An empty preview and not a 404, so a decided card differs from an unknown one.
  EXPECT_EQ(decided.body, "{\"id\": \"" + approval->id + "\", \"preview\": {}}");
}

TEST_F(ApprovalRoutesTest, ListPageShowsPendingApprovalsUnderTheResponseNonce) {
  EXPECT_EQ(get("/approvals", "").status, 401);
  enable_step_up(true);  // required, nothing enrolled: the banner shows
  refresh_step_up_banner_facts();  // as the daemon does as it starts
  const ApprovalPtr approval = card("popup", false, "Draft to Bo");

  const HttpResponse page = get("/approvals", human_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr(html_escape(APPROVALS_TITLE)));
  EXPECT_THAT(page.body, HasSubstr(approval->id));
  // The script directly follows a tag with the nonce from the header, so the browser will run it.
  EXPECT_THAT(page.body, HasSubstr("<script nonce=\"" + csp_nonce(page) + "\">" + std::string(cv_webauthn_js())));
  // Dereferenced without a check: with a passkey required and none enrolled, a banner is expected
  // to exist.
  const std::string banner = *step_up_->local_enrollment_banner(false);
  EXPECT_THAT(page.body, HasSubstr(banner));

  // Not required: the dismissible notice under its key instead.
  enable_step_up(false);
  const HttpResponse relaxed = get("/approvals", human_);
  EXPECT_THAT(relaxed.body, HasSubstr(*step_up_->off_notice()));
  EXPECT_THAT(relaxed.body, HasSubstr(std::string(STEP_UP_OFF_NOTICE_KEY)));
  // The two messages exclude each other, so the banner saved from the stricter setting must be
  // gone.
  EXPECT_THAT(relaxed.body, Not(HasSubstr(banner)));
}

// Without the settings page (web.settings off) nothing on the list page
// leads there: no navigation tab, and the step-up notice says how to turn
// it on instead of linking to a page that answers Not Found.
TEST_F(ApprovalRoutesTest, ListPageLinksToSettingsOnlyWhereItIsServed) {
  struct Case {
    bool settings_page;
    bool settings_tab;
    std::string notice_part;
  };
  // Without the settings page the notice names the two keys and the file to edit. The ampersand in
  // the path must appear escaped.
  const std::vector<Case> cases = {
      {true, true, "<a href=\"/settings\">Turn on step-up</a> to require a passkey first."},
      {false, false,
       "To require a passkey first, set <code>step_up.enabled</code> and <code>step_up.require_passkey</code> to "
       "true in <code>/srv/corvane/a&amp;b/settings.yaml</code> and restart Corvane."},
  };
  // The settings file this process reads, whole, not a path relative to nothing.
  set_settings_file_for_texts("/srv/corvane/a&b/settings.yaml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings_page ? "settings served" : "no settings page");
    // Set before the next call, which rebuilds the routes and picks the value up.
    settings_page_ = c.settings_page;
    enable_step_up(false);
    const std::string page = get("/approvals", human_).body;
    // The closing quote limits the match to that exact address. It covers the tab and the link in
    // the notice, so both must be missing in the second case.
    EXPECT_EQ(page.find("href=\"/settings\"") != std::string::npos, c.settings_tab);
    EXPECT_THAT(page, HasSubstr(">Approvals</a>"));
    EXPECT_THAT(page, HasSubstr(c.notice_part));
  }
  // The path is set through a free function, outside the fixture, so it is cleared here to keep it
  // out of later tests.
  set_settings_file_for_texts({});
}

// Stands in for a client connection: keeps what was sent and plays a hang-up when the test sets
// the flag.
class RecordingSink : public EventSink {
 public:
  asio::awaitable<bool> write(std::string_view chunk) override {
    // Stored before the answer is given, so even a chunk sent after the hang-up would show in the
    // final count.
    frames.emplace_back(chunk);
    co_return !gone;
  }
  bool disconnected() const override { return gone; }
  std::vector<std::string> frames;
  bool gone = false;
};

TEST_F(ApprovalRoutesTest, IdStreamSendsThePendingIdsWhenTheyChange) {
  EXPECT_EQ(get("/api/approvals/stream", "").status, 401);
  const ApprovalPtr older = card();
  const HttpResponse response = get("/api/approvals/stream", human_);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
  // Fatal, since an empty function would throw when called below.
  ASSERT_TRUE(response.stream);

  asio::io_context io;
  // Passed to the coroutine by reference, so the test must wait for the stream to finish before
  // this goes out of scope.
  RecordingSink sink;
  bool done = false;
  // Only queues the stream. It advances while run_until drives the context on this thread.
  asio::co_spawn(io, response.stream(sink), [&done](std::exception_ptr) { done = true; });
  run_until(io, [&] { return sink.frames.size() == 1; });
  // The first frame comes at once with the current list. The blank line ends an event in the
  // event-stream format.
  EXPECT_EQ(sink.frames.at(0), "data: [\"" + older->id + "\"]\n\n");
  const ApprovalPtr newer = card();
  run_until(io, [&] { return sink.frames.size() == 2; });
  // The newest id comes first, and the frame carries the full list, not just the change.
  EXPECT_EQ(sink.frames.at(1), "data: [\"" + newer->id + "\", \"" + older->id + "\"]\n\n");
  // The stream has no end of its own, so the client has to leave for the coroutine to finish.
  sink.gone = true;
  run_until(io, [&] { return done; });
  EXPECT_EQ(sink.frames.size(), 2u) << "an unchanged list sends nothing";
}

TEST_F(ApprovalRoutesTest, RootAndServiceWorkerNeedNoSession) {
  const HttpResponse root = get("/", "");
  EXPECT_EQ(root.status, 307);
  // The redirect is given without a session; the list page it leads to does ask for one.
  EXPECT_EQ(root.headers.get("Location"), "/approvals");

  const HttpResponse worker = get("/sw.js", "");
  EXPECT_EQ(worker.status, 200);
  EXPECT_EQ(worker.body, service_worker_js());
  EXPECT_EQ(worker.headers.get("Content-Type"), "application/javascript");
  // Names the root as the widest scope the worker may be registered for, so it can cover the
  // approval pages.
  EXPECT_EQ(worker.headers.get("Service-Worker-Allowed"), "/");
  EXPECT_EQ(worker.headers.get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace corvane::web
