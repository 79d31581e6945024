// Tests of org mode's approval routes behind the security-headers layer,
// over a real registry, org sessions for two people, a passkey store in a
// temporary home and a loopback identity provider: each person sees and
// decides only their own approvals, the decide checks, passkey and re-login
// step-up with its signed link, and batches.
#include "corvane/web/org/routes_org_approvals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "corvane/approvals/approvals.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/web/approvals/approval_routes.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/org/org_idp_fake.hpp"
#include "corvane/web/org/relogin_page.hpp"
#include "corvane/web/step_up/webauthn_ceremonies.hpp"
#include "corvane/web/webauthn_vectors.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {
namespace {

using namespace corvane::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string ORIGIN = "https://corvane.example.com";
const Principal ANN{"ann-1", "ann@example.com", "Ann", false};
const Principal BOB{"bob-1", "bob@example.com", "Bob", false};

// The parse throws on a body that isn't JSON, so a test that gets an HTML page by mistake fails
// here.
json body_of(const HttpResponse& response) { return json::parse(response.body); }

// Fixture whose routes can be rebuilt in the middle of a test while the registry, the sessions and
// the passkey stay. Cards and sessions made before a change of settings therefore remain usable
// after it.
class OrgApprovalRoutesTest : public InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    build();
  }

  // Copies the current settings into a new route table. A change to step_up_, acr_values_ or
  // clock_ has no effect until this runs again, so tests set the last two before they call
  // enable_step_up, which ends with a build.
  void build() {
    OrgApprovalOptions options;
    options.web_ui = ui_;
    options.sessions = sessions_;
    options.step_up = step_up_;
    options.idp = idp_.config();
    options.idp.step_up_acr_values = acr_values_;
    // The issuer is given with a trailing slash on purpose: the redirect_uri checked in the
    // re-login test must still have a single slash before "oauth".
    options.issuer_url = ORIGIN + "/";
    options.workers = workers_;
    options.clock = clock_;
    table_ = std::make_unique<RouteTable>();
    table_->add_all(org_approval_routes(std::move(options)));
    app_ = with_security_headers(table_->as_handler(), true);
  }

  // Each call sets the batch mode again, so leaving the argument out returns to a single assertion
  // even after a test has chosen per_item.
  void enable_step_up(bool require_passkey, StepUpBatchMode batch = StepUpBatchMode::single_assertion) {
    step_up_.enabled = true;
    step_up_.scope = StepUpScope::writes_and_pii_reads;
    step_up_.rp_id = "corvane.example.com";
    step_up_.require_passkey = require_passkey;
    step_up_.batch = batch;
    build();
  }

  void enrol_passkey(const Principal& principal) { passkey_.enrol(principal); }
  // The assertion answers the challenge in this one response, so a test must pass the reply whose
  // challenge it means to meet.
  json assertion_for(const HttpResponse& challenge) { return passkey_.assertion_for(body_of(challenge)); }

  // `cookie` ("name=value"), when given, stands for the session cookie.
  HttpResponse send(const std::string& method, const std::string& target, const std::string& session,
                    const std::string& body = {}, const std::optional<std::string>& origin = std::nullopt,
                    const std::string& cookie = {}) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.scheme = "https";
    request.headers.set("Host", "corvane.example.com");
    if (!session.empty()) request.headers.set("Cookie", std::string(SESSION_COOKIE) + "=" + session);
    if (!cookie.empty()) request.headers.set("Cookie", cookie);
    if (origin) request.headers.set("Origin", *origin);
    request.body = body;
    parse_request_target(request);
    return serve(app_, request);
  }
  HttpResponse get(const std::string& target, const std::string& session) { return send("GET", target, session); }
  // Adds the session's derived csrf value and the own origin, so the request gets past those two
  // checks to what the test is about. Tests of the checks themselves use send, since this would
  // overwrite their csrf.
  HttpResponse decide(const std::string& id, json body, const std::string& session) {
    body["csrf"] = csrf_token(session);
    return send("POST", "/api/approvals/" + id + "/decide", session, body.dump(), ORIGIN);
  }
  HttpResponse batch(json body, const std::string& session) {
    body["csrf"] = csrf_token(session);
    return send("POST", "/api/approvals/batch/decide", session, body.dump(), ORIGIN);
  }

  ApprovalPtr card(const Principal& owner, const std::string& gate_kind = "popup",
                   const std::string& summary = "Send mail") {
    principal_scope scope(owner);
    CardRequest request;
    // The counter makes each key unique. With a repeated key the registry could coalesce two cards
    // into one, and a test with two pending approvals would really have one.
    request.dedupe_key = "key-" + std::to_string(++cards_);
    request.connector = "gmail";
    request.tool = "gmail_create_draft";
    request.gate_kind = gate_kind;
    request.summary = summary;
    request.preview = {{"To", "bo@example.com"}};
    ApprovalPtr approval = registry_->register_or_coalesce(request).first;
    // The summary goes into the page as well, so a test can tell from the HTML whether a person
    // was shown this card or only the notice that it is no longer pending.
    registry_->set_html(approval->id, "<!DOCTYPE html><html><head></head><body><p>" + summary + "</p></body></html>");
    return approval;
  }
  ApprovalPtr confirmation(const Principal& owner) {
    principal_scope scope(owner);
    return registry_->register_confirm(true);
  }

  // Follows an idp_stepup_url through the start; the provider URL. The
  // attempt cookie handed to the browser goes to relogin_cookie_.
  std::string start_relogin(const std::string& link, const std::string& session) {
    const HttpResponse start = get(link, session);
    // This is an EXPECT because a fatal assertion can't be used in a function that returns a
    // value. On failure the test goes on with whatever the headers held, empty strings if they
    // were missing.
    EXPECT_EQ(start.status, 302) << start.body;
    const std::string set_cookie = start.headers.get("Set-Cookie").value_or("");
    // Keeps only name=value, as a browser sends it back, and drops the attributes after the first
    // semicolon. Each start overwrites the previous cookie, so a test that needs two must copy the
    // first before starting again.
    relogin_cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    return start.headers.get("Location").value_or("");
  }
  // The provider's return to the browser holding the start's cookie, or
  // `cookie` instead when given.
  HttpResponse relogin_callback(const std::string& provider_url, json claims,
                                const std::optional<std::string>& cookie = std::nullopt) {
    // The provider has to be primed before the callback is sent, because the route may ask it for
    // tokens during that request. The nonce comes from the provider URL and so ties the sign-in to
    // this attempt.
    idp_.sign_in_as(std::move(claims), url_query_value(provider_url, "nonce"));
    // No session is sent: the return is recognised by the state in the URL and the attempt's
    // cookie. An empty string passed as the cookie means no Cookie header at all, which is
    // different from leaving the argument out.
    return send("GET",
                std::string(STEP_UP_CALLBACK_PATH) + "?state=" + url_query_value(provider_url, "state") + "&code=c",
                "", {}, std::nullopt, cookie.value_or(relogin_cookie_));
  }
  // The default time is evaluated at each call, not once, so it is the moment of the sign-in. No
  // acr is included, so these claims suit only tests that leave acr_values_ empty.
  static json fresh_claims(const Principal& who, double auth_time = whole_seconds_now()) {
    return {{"sub", who.id}, {"email", who.email}, {"auth_time", auth_time}};
  }

  OrgIdpFake idp_;
  ScopedNoProxy no_proxy_;
  std::string relogin_cookie_;
  std::shared_ptr<PendingApprovalRegistry> registry_ = std::make_shared<PendingApprovalRegistry>();
  // Members are initialised in the order of their declaration, so registry_ must stay above this
  // line.
  std::shared_ptr<WebApprovalUI> ui_ = std::make_shared<WebApprovalUI>(registry_);
  std::shared_ptr<OrgSessionStore> sessions_ = std::make_shared<OrgSessionStore>();
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("org-approvals-test", 2);
  StepUpConfig step_up_;
  std::vector<std::string> acr_values_;
  std::shared_ptr<const Clock> clock_;  // the system's unless a test sets one
  // Needs sessions_ to be declared earlier. The sessions are made once per test and outlive a
  // rebuild of the routes.
  std::string ann_ = sessions_->create(ANN);
  std::string bob_ = sessions_->create(BOB);
  std::unique_ptr<RouteTable> table_;
  HttpHandler app_;
  TestPasskey passkey_{ORIGIN, "corvane.example.com"};
  int cards_ = 0;
};

// Ann's list, pages, preview, single decision and batch are each tried against Bob's card, and
// then Bob decides it himself to show that it was still open.
TEST_F(OrgApprovalRoutesTest, EachPersonSeesAndDecidesOnlyTheirOwn) {
  const ApprovalPtr anns = card(ANN, "popup", "Ann's draft");
  const ApprovalPtr bobs = card(BOB, "popup", "Bob's draft");

  const HttpResponse list = get("/approvals", ann_);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(list.body, HasSubstr(anns->id));
  EXPECT_THAT(list.body, Not(HasSubstr(bobs->id)));
  EXPECT_THAT(list.body, HasSubstr("ann@example.com"));
  // Sign-out posts the derived anti-forgery value, never the session id.
  EXPECT_THAT(list.body, HasSubstr("action=\"/logout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
                                   csrf_token(ann_) + "\">"));
  EXPECT_THAT(list.body, Not(HasSubstr(ann_)));

  EXPECT_THAT(get("/approvals/" + anns->id, ann_).body, HasSubstr("Ann's draft"));
  // Another person's card gives a 200 with the notice for an approval that is gone, so the page
  // doesn't reveal that it exists and belongs to someone else.
  const HttpResponse foreign = get("/approvals/" + bobs->id, ann_);
  EXPECT_EQ(foreign.status, 200);
  EXPECT_THAT(foreign.body, HasSubstr("This approval is no longer pending"));
  EXPECT_THAT(foreign.body, Not(HasSubstr("Bob's draft")));
  EXPECT_EQ(get("/api/approvals/" + bobs->id + "/preview", ann_).status, 404);
  EXPECT_EQ(body_of(get("/api/approvals/" + anns->id + "/preview", ann_)),
            json({{"id", anns->id}, {"preview", {{"To", "bo@example.com"}}}}));

  // The single route answers a foreign id as already decided, while the batch route reports it as
  // unknown for that item. Neither says whose it is.
  const HttpResponse taken = decide(bobs->id, {{"result", "accept"}}, ann_);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(body_of(taken), json({{"status", "already_decided"}}));
  const json outcome = body_of(batch({{"items", {{{"id", bobs->id}, {"result", "deny"}}}}}, ann_));
  EXPECT_EQ(outcome["results"], json::array({{{"id", bobs->id}, {"outcome", "unknown"}}}));
  // The replies alone wouldn't prove that nothing happened; the unset event shows that neither
  // attempt decided Bob's card.
  EXPECT_FALSE(bobs->event().is_set());

  EXPECT_EQ(decide(bobs->id, {{"result", "deny"}}, bob_).status, 200);
  EXPECT_TRUE(bobs->event().is_set());
}

TEST_F(OrgApprovalRoutesTest, WithoutASessionPagesSignInFirstAndJsonRoutesSay401) {
  // The requested path is itself encoded into next, so the "%20" in the second target becomes
  // "%2520". A step-up link leads back to the approval's page and not to the link, so the person
  // decides again after signing in.
  const struct {
    const char* method;
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/approvals", 302, "/login?next=%2Fapprovals"},
      {"GET", "/approvals/a%20b", 302, "/login?next=%2Fapprovals%2Fa%2520b"},
      {"GET", "/api/approvals/x/stepup/idp?result=accept", 302, "/login?next=%2Fapprovals%2Fx"},
      {"POST", "/api/approvals/x/decide", 401, ""},
      {"POST", "/api/approvals/batch/decide", 401, ""},
      {"GET", "/api/approvals/x/preview", 401, ""},
      {"GET", "/api/approvals/stream", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The cookie is present but names no session, so these cases cover an invalid session and not
    // merely a missing one.
    const HttpResponse response = send(c.method, c.target, "forged", "{}");
    EXPECT_EQ(response.status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(response.headers.get("Location"), c.location);
      EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(body_of(response), json({{"error", "unauthorized"}}));
    }
  }
  // The root redirect and the service worker script answer without any session.
  EXPECT_EQ(get("/", "").headers.get("Location"), "/approvals");
  EXPECT_EQ(get("/sw.js", "").headers.get("Service-Worker-Allowed"), "/");
}

TEST_F(OrgApprovalRoutesTest, DecideRefusalsRecordNothing) {
  const ApprovalPtr approval = card(ANN);
  const std::string url = "/api/approvals/" + approval->id + "/decide";
  const std::string csrf = csrf_token(ann_);
  // Each case after the first is valid JSON with one thing wrong. The foreign origin comes with a
  // correct csrf and still gets 403, and the boolean result passes both checks before it is
  // refused for its type.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> origin;
    int status;
    json reply;
  } cases[] = {
      {"not JSON", "{result", ORIGIN, 400, {{"error", "invalid JSON body"}}},
      {"no csrf", R"({"result": "deny"})", ORIGIN, 401, {{"error", "unauthorized"}}},
      {"the session id as csrf", json{{"result", "deny"}, {"csrf", ann_}}.dump(), ORIGIN, 401,
       {{"error", "unauthorized"}}},
      {"another person's csrf", json{{"result", "deny"}, {"csrf", csrf_token(bob_)}}.dump(), ORIGIN, 401,
       {{"error", "unauthorized"}}},
      {"foreign origin", json{{"result", "deny"}, {"csrf", csrf}}.dump(), "https://evil.example", 403,
       {{"error", "cross-origin request rejected"}}},
      {"result a boolean", json{{"result", true}, {"csrf", csrf}}.dump(), ORIGIN, 400,
       {{"error", "missing result"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = send("POST", url, ann_, c.body, c.origin);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(body_of(response), c.reply);
  }
  // Checked once after the whole loop: had any of the refused requests been recorded, the event
  // would be set by now.
  EXPECT_FALSE(approval->event().is_set());
}

// Uses the strictest setting, a required passkey that Ann hasn't enrolled. Accepting would be
// impossible for her here, but denying must still work at once.
TEST_F(OrgApprovalRoutesTest, ADenialNeedsNoStepUp) {
  enable_step_up(true);
  const ApprovalPtr approval = card(ANN);
  EXPECT_EQ(decide(approval->id, {{"result", "deny"}}, ann_).status, 200);
  EXPECT_TRUE(approval->event().is_set());
}

// The same kind of card is decided under three setups in turn: no passkey, an enrolled one, and a
// required one that is missing. The first two share one approval, which stays pending until the
// assertion is sent.
TEST_F(OrgApprovalRoutesTest, StepUpAnswersFollowTheEnrolmentAndTheRequirement) {
  // Passkey not required, none enrolled: only the re-login link.
  enable_step_up(false);
  const ApprovalPtr approval = card(ANN);
  const json relogin = body_of(decide(approval->id, {{"result", "accept"}}, ann_));
  EXPECT_EQ(relogin["error"], "step_up_required");
  EXPECT_FALSE(relogin.contains("webauthn_options"));
  EXPECT_THAT(relogin["idp_stepup_url"].get<std::string>(),
              HasSubstr("/api/approvals/" + approval->id + "/stepup/idp?result=accept&choice=&sig="));

  // Enrolled: both, and the assertion decides.
  enrol_passkey(ANN);
  // The first answer only issues the challenge and must leave the approval open. The same decision
  // is then sent again with an assertion made from this very response.
  const HttpResponse challenge = decide(approval->id, {{"result", "accept"}}, ann_);
  EXPECT_EQ(challenge.status, 428);
  EXPECT_TRUE(body_of(challenge).contains("webauthn_options"));
  EXPECT_TRUE(body_of(challenge).contains("idp_stepup_url"));
  EXPECT_FALSE(approval->event().is_set());
  const HttpResponse done =
      decide(approval->id, {{"result", "accept"}, {"webauthn_assertion", assertion_for(challenge)}}, ann_);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(approval->event().is_set());

  // Required and not enrolled (Bob): the enrolment answer, and no re-login.
  enable_step_up(true);
  const ApprovalPtr bobs = card(BOB);
  const HttpResponse refused = decide(bobs->id, {{"result", "accept_all"}}, bob_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused), json({{"error", "passkey_enrollment_required"}, {"enroll_url", "/security"}}));
  // The link has no signature, yet the answer is the 403 about passkeys and not the 400 for a bad
  // link: where a passkey is required, a re-login is refused whatever the link looks like.
  const HttpResponse start = get("/api/approvals/" + bobs->id + "/stepup/idp?result=accept_all", bob_);
  EXPECT_EQ(start.status, 403);
  EXPECT_EQ(start.body, PASSKEY_ONLY_STEP_UP);
}

TEST_F(OrgApprovalRoutesTest, ASensitiveConfirmationIsSteppedUpLikeAWrite) {
  enable_step_up(false);
  const ApprovalPtr proposal = confirmation(ANN);
  const json reply = body_of(decide(proposal->id, {{"result", "confirm"}}, ann_));
  ASSERT_EQ(reply["error"], "step_up_required");
  const std::string link = reply["idp_stepup_url"];
  EXPECT_THAT(link, HasSubstr("result=confirm"));
  // Started before the sign-in's time is taken: arguments may be evaluated in
  // either order, and a sign-in dated before its attempt is refused.
  const std::string provider = start_relogin(link, ann_);
  const HttpResponse landed = relogin_callback(provider, fresh_claims(ANN));
  // A successful return goes to the list, while a failed one goes to the approval's own page with
  // stepup=error.
  EXPECT_EQ(continues_to(landed), "/approvals?stepup=ok");
  EXPECT_THAT(landed.body, HasSubstr("<p class=\"cv-verified-what\">Confirm"));
  EXPECT_TRUE(proposal->event().is_set());
}

TEST_F(OrgApprovalRoutesTest, TheReloginDecidesOnlyForTheSamePersonFreshlySignedIn) {
  // Must come before enable_step_up, whose build copies the values into the provider settings.
  acr_values_ = {"urn:mfa"};
  enable_step_up(false);
  const ApprovalPtr approval = card(ANN);
  const std::string link = body_of(decide(approval->id, {{"result", "accept"}}, ann_))["idp_stepup_url"];

  const std::string provider = start_relogin(link, ann_);
  // A reverse search limited to position 0 is a prefix test: the address must begin with the
  // provider's authorisation endpoint.
  EXPECT_EQ(provider.rfind(idp_.base_url() + "/auth?", 0), 0u) << provider;
  // Together prompt=login and max_age=0 ask the provider for a new sign-in even when the person
  // already has a session there. The auth_time cases below check that the claim is verified too,
  // not just requested.
  EXPECT_EQ(url_query_value(provider, "prompt"), "login");
  EXPECT_EQ(url_query_value(provider, "max_age"), "0");
  EXPECT_EQ(url_query_value(provider, "acr_values"), "urn:mfa");
  EXPECT_EQ(url_query_value(provider, "redirect_uri"), ORIGIN + "/oauth/stepup/callback");

  const std::string error_page = "/approvals/" + approval->id + "?stepup=error";
  // The link opened in another browser: refused before the provider is asked.
  {
    LogCapture log;
    // The empty cookie stands for a browser that never started the attempt. No token request may
    // follow, so the code isn't exchanged before the cookie has been checked.
    const HttpResponse elsewhere = relogin_callback(start_relogin(link, ann_), fresh_claims(ANN), "");
    EXPECT_EQ(elsewhere.headers.get("Location"), error_page);
    EXPECT_TRUE(log.contains("without the attempt's cookie")) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(idp_.token_requests(), 0);
    EXPECT_FALSE(approval->event().is_set());
  }
  // Read once for the whole table. Each attempt starts a little later than this, so the fresh
  // cases use now + 5 to keep auth_time from falling before the start, which would refuse them for
  // the wrong reason.
  const double now = whole_seconds_now();
  // Every row differs from an acceptable sign-in in one claim only, and the logged words show that
  // this claim caused the refusal. The browser sees the same error page each time, so only the log
  // can tell the cases apart.
  const struct {
    const char* name;
    json claims;
    std::string logged;
  } refusals[] = {
      {"the other account", {{"sub", BOB.id}, {"auth_time", now + 5}, {"acr", "urn:mfa"}}, "different principal"},
      {"an earlier sign-in", {{"sub", ANN.id}, {"auth_time", now - 3600}, {"acr", "urn:mfa"}}, "auth_time"},
      {"no auth_time", {{"sub", ANN.id}, {"acr", "urn:mfa"}}, "auth_time"},
      {"a weaker acr", {{"sub", ANN.id}, {"auth_time", now + 5}, {"acr", "urn:password"}}, "acr_values"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Starts a new attempt for each row, so that a refusal can't come from a state that an earlier
    // row has used.
    const HttpResponse landed = relogin_callback(start_relogin(link, ann_), c.claims);
    EXPECT_EQ(landed.status, 302);
    EXPECT_EQ(landed.headers.get("Location"), error_page);
    EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(approval->event().is_set());
  }

  // The signed link itself isn't spent by the failed attempts: it starts one more, which then
  // succeeds.
  const std::string url = start_relogin(link, ann_);
  const HttpResponse landed = relogin_callback(url, {{"sub", ANN.id}, {"auth_time", now + 5}, {"acr", "urn:mfa"}});
  // The return page says what the re-login approved.
  EXPECT_EQ(continues_to(landed), "/approvals?stepup=ok");
  EXPECT_THAT(landed.body, HasSubstr("<p class=\"cv-verified-what\">Allow: Send mail</p>"));
  EXPECT_EQ(landed.headers.get("Cache-Control"), "no-store");
  EXPECT_TRUE(approval->event().is_set());
  // The same callback again finds no attempt.
  const HttpResponse reused = relogin_callback(url, fresh_claims(ANN));
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body, STEP_UP_ATTEMPT_INVALID);
}

// Ann's re-login is begun first and finished last, with the flood in between. If starts shared a
// limited store that dropped its oldest entry, hers would be the first to go.
TEST_F(OrgApprovalRoutesTest, AFloodOfReloginStartsFromOtherBrowsersVoidsNoneInProgress) {
  enable_step_up(false);
  const ApprovalPtr anns = card(ANN);
  const ApprovalPtr bobs = card(BOB);
  const std::string anns_link = body_of(decide(anns->id, {{"result", "accept"}}, ann_))["idp_stepup_url"];
  const std::string bobs_link = body_of(decide(bobs->id, {{"result", "accept"}}, bob_))["idp_stepup_url"];
  const std::string provider = start_relogin(anns_link, ann_);
  const std::string anns_cookie = relogin_cookie_;
  // Bob's re-logins and those of Ann's other browsers: none presents the
  // cookie of Ann's browser.
  for (int i = 0; i < 1001; ++i) {
    const HttpResponse other = i % 2 == 0 ? get(bobs_link, bob_) : get(anns_link, ann_);
    ASSERT_EQ(other.status, 302) << i;
  }
  const HttpResponse landed = relogin_callback(provider, fresh_claims(ANN), anns_cookie);
  EXPECT_EQ(continues_to(landed), "/approvals?stepup=ok");
  EXPECT_TRUE(anns->event().is_set());
  // Starting a re-login many times approves nothing by itself; only a completed return does.
  EXPECT_FALSE(bobs->event().is_set());
  // The same return again, from the same browser: the state is spent.
  const HttpResponse replayed = relogin_callback(provider, fresh_claims(ANN), anns_cookie);
  EXPECT_EQ(replayed.status, 400);
  EXPECT_EQ(replayed.body, STEP_UP_ATTEMPT_INVALID);
}

TEST_F(OrgApprovalRoutesTest, AReloginReturnsOnlyToItsOwnBrowserWithinItsLifetime) {
  auto clock = std::make_shared<ManualClock>(1000.0, std::chrono::system_clock::now());
  // The routes get the same clock object that the test advances, and it must be set before
  // enable_step_up rebuilds them.
  clock_ = clock;
  enable_step_up(false);
  const ApprovalPtr anns = card(ANN);
  const ApprovalPtr bobs = card(BOB);
  const std::string anns_link = body_of(decide(anns->id, {{"result", "accept"}}, ann_))["idp_stepup_url"];
  const std::string bobs_link = body_of(decide(bobs->id, {{"result", "accept"}}, bob_))["idp_stepup_url"];
  start_relogin(bobs_link, bob_);
  // Saved now because each of Ann's starts below replaces relogin_cookie_.
  const std::string bobs_cookie = relogin_cookie_;
  const std::string error_page = "/approvals/" + anns->id + "?stepup=error";
  // Time only moves forward over the rows, but every row starts its own attempt first, so the age
  // of that attempt is just its own "after". Bob's row must stay ahead of the expiry row: his
  // attempt was started once, before the loop, and would be past its lifetime afterwards. His
  // intact cookie leads to the error page, while an expired or altered one gets a plain 400.
  const struct {
    const char* name;
    double after;
    std::function<std::string(const std::string&)> jar;  // from the cookie Ann's browser got
    int status;
    std::string answer;  // the Location of a 302, else the body
  } refusals[] = {
      {"Bob's browser, holding his own re-login", 0, [&](const std::string&) { return bobs_cookie; }, 302,
       error_page},
      {"past its lifetime", STEP_UP_ATTEMPT_TTL_SECONDS + 1, [](const std::string& own) { return own; }, 400,
       std::string(STEP_UP_ATTEMPT_INVALID)},
      {"its sealed record altered", 0, altered_attempt_cookie, 400, std::string(STEP_UP_ATTEMPT_INVALID)},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const std::string provider = start_relogin(anns_link, ann_);
    clock->advance(c.after);
    const HttpResponse refused = relogin_callback(provider, fresh_claims(ANN), c.jar(relogin_cookie_));
    EXPECT_EQ(refused.status, c.status);
    // A redirect is compared by its Location and any other answer by its body, which is why the
    // table needs one answer column only.
    EXPECT_EQ(c.status == 302 ? refused.headers.get("Location").value_or("") : refused.body, c.answer);
    EXPECT_EQ(idp_.token_requests(), 0) << "refused before the provider is asked";
    EXPECT_FALSE(anns->event().is_set());
  }
  EXPECT_FALSE(bobs->event().is_set());
}

TEST_F(OrgApprovalRoutesTest, OnlyTheSignedLinkStartsARelogin) {
  enable_step_up(false);
  const ApprovalPtr approval = card(ANN);
  const ApprovalPtr other = card(ANN);
  const std::string link = body_of(decide(approval->id, {{"result", "accept"}}, ann_))["idp_stepup_url"];
  // The signature is the last parameter, so everything after "sig=" belongs to it.
  const std::string sig = link.substr(link.find("sig=") + 4);
  const std::string base = "/api/approvals/" + approval->id + "/stepup/idp";
  // The real signature is reused with one part changed at a time: the result, the choice, the
  // approval, the person or the session. A value left out of the signature would let its row
  // through with a 302.
  const struct {
    const char* name;
    std::string target;
    std::string session;
  } cases[] = {
      {"no signature", base + "?result=accept", ann_},
      {"a made-up signature", base + "?result=accept&sig=" + std::string(64, 'a'), ann_},
      {"another result", base + "?result=accept_all&choice=&sig=" + sig, ann_},
      {"another choice", base + "?result=accept&choice=1&sig=" + sig, ann_},
      {"another approval", "/api/approvals/" + other->id + "/stepup/idp?result=accept&choice=&sig=" + sig, ann_},
      {"another person", link, bob_},
      // A copy of the person's session asked for this decision: the person's
      // own session cannot run the re-login for it.
      {"another session of the same person", link, sessions_->create(ANN)},
      {"a result that approves nothing", base + "?result=deny&choice=&sig=" + sig, ann_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse refused = get(c.target, c.session);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, INVALID_STEP_UP_REQUEST);
  }
  // The unchanged link still works in the session that asked for it, so the refusals above come
  // from what was changed and not from a broken link.
  EXPECT_EQ(get(link, ann_).status, 302);
}

// A single decision on a guarded write asks for a re-login when no passkey
// is enrolled; a batch has no re-login, so it must not pass such a card
// without one.
TEST_F(OrgApprovalRoutesTest, ABatchAsksWhatASingleDecisionAsks) {
  enable_step_up(false);
  const ApprovalPtr guarded = card(ANN);
  const ApprovalPtr other = card(ANN);
  // Establishes what a single decision asks for, so the batch below is held to the same
  // requirement.
  ASSERT_EQ(decide(guarded->id, {{"result", "accept"}}, ann_).status, 428);
  const HttpResponse refused = batch(
      {{"items", {{{"id", guarded->id}, {"result", "accept"}}, {{"id", other->id}, {"result", "deny"}}}}}, ann_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error"], "batch_step_up_relogin");
  EXPECT_THAT(body_of(refused)["message"].get<std::string>(), HasSubstr("decide them one at a time"));
  EXPECT_FALSE(guarded->event().is_set());
  // The batch is refused as a whole: even the denial in it, which needs no step-up on its own,
  // isn't recorded.
  EXPECT_FALSE(other->event().is_set());
  // Denials alone still need nothing.
  EXPECT_EQ(batch({{"items", {{{"id", other->id}, {"result", "deny"}}}}}, ann_).status, 200);
}

// One test goes through both batch modes. The first card is refused under per_item and so is still
// pending for the second half, whereas the second card is denied on the way and a third takes its
// place.
TEST_F(OrgApprovalRoutesTest, BatchStepUp) {
  enable_step_up(false, StepUpBatchMode::per_item);
  const ApprovalPtr first = card(ANN);
  const ApprovalPtr second = card(ANN);
  const json both = {{{"id", first->id}, {"result", "accept"}}, {{"id", second->id}, {"result", "deny"}}};
  const HttpResponse per_item = batch({{"items", both}}, ann_);
  EXPECT_EQ(per_item.status, 400);
  EXPECT_EQ(body_of(per_item), json({{"error", "batch_step_up_per_item"}, {"message", ORG_BATCH_PER_ITEM_MESSAGE}}));

  // Only denials never need step-up, and a client's batch id without a
  // ceremony is replaced.
  const HttpResponse denials =
      batch({{"batch_id", "mine"}, {"items", {{{"id", second->id}, {"result", "deny"}}}}}, ann_);
  ASSERT_EQ(denials.status, 200) << denials.body;
  EXPECT_NE(body_of(denials)["batch_id"], "mine");
  // The id in the reply is a generated one of 32 characters, not the client's "mine".
  EXPECT_EQ(body_of(denials)["batch_id"].get<std::string>().size(), 32u);

  // Returns to the single assertion mode through the default argument. The passkey is enrolled
  // only now, so the requests above ran without one.
  enable_step_up(false);
  enrol_passkey(ANN);
  const ApprovalPtr third = card(ANN);
  const json pair = {{{"id", first->id}, {"result", "accept"}}, {{"id", third->id}, {"result", "deny"}}};
  const HttpResponse challenge = batch({{"items", pair}}, ann_);
  ASSERT_EQ(challenge.status, 428) << challenge.body;
  // A batch has no re-login to offer, so the challenge carries a passkey request and a batch id
  // but no link.
  EXPECT_FALSE(body_of(challenge).contains("idp_stepup_url"));
  const std::string batch_id = body_of(challenge)["batch_id"];

  // The same set flipped after the 428: the challenge was for another set.
  const json flipped = {{{"id", first->id}, {"result", "accept"}}, {{"id", third->id}, {"result", "accept"}}};
  const HttpResponse expired =
      batch({{"batch_id", batch_id}, {"items", flipped}, {"webauthn_assertion", assertion_for(challenge)}}, ann_);
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(body_of(expired), json({{"error", "step_up_expired"}}));
  // The first card's decision was the same in both sets, but it isn't recorded either when the set
  // doesn't match.
  EXPECT_FALSE(first->event().is_set());

  // Submitted again in another order, the set verifies and keeps its id.
  const HttpResponse again = batch({{"items", pair}}, ann_);
  // Swaps the two items without changing their results, so the check has to depend on the content
  // of the set and not on its order.
  const json reordered = {pair[1], pair[0]};
  const HttpResponse done = batch({{"batch_id", body_of(again)["batch_id"]},
                                   {"items", reordered},
                                   {"webauthn_assertion", assertion_for(again)}},
                                  ann_);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(body_of(done)["batch_id"], body_of(again)["batch_id"]);
  EXPECT_TRUE(first->event().is_set());
  // This card was denied, not accepted: a set event means that a decision has been made, whichever
  // it was.
  EXPECT_TRUE(third->event().is_set());
}

}  // namespace
}  // namespace corvane::web::org
