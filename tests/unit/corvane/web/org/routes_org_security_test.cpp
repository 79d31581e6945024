// Tests of the passkey routes on the org browser session, over the real
// passkey store in a temporary home and a software authenticator: the page
// signs in first, embeds the derived anti-forgery value and offers
// sign-out, and a signed-in person enrols a first passkey of their own.
#include "corvane/web/org/routes_org_security.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/audit/audit_log.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/org/org_step_up.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"
#include "corvane/web/webauthn_vectors.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {
namespace {

using namespace corvane::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string ORIGIN = "https://corvane.example.com";
// The host part of ORIGIN. WebAuthn accepts a relying party ID only if it is the origin's host or
// a parent domain of it, so the two must change together.
const std::string RP_ID = "corvane.example.com";
const Principal ANN{"ann-1", "ann@example.com", "Ann", false};
const Principal BOB{"bob-1", "bob@example.com", "Bob", false};

class OrgSecurityRoutesTest : public InstalledLayout {
 protected:
  void SetUp() override {
    // The base fixture goes first so the layout exists before the routes are built. TearDown runs
    // the other way round and resets the loggers while the layout is still there.
    InstalledLayout::SetUp();
    reset_audit_loggers();
    StepUpConfig step_up;
    step_up.enabled = true;
    step_up.rp_id = RP_ID;
    // The test keeps its own reference to the object the routes use, which is how
    // verify_first_passkey can record something they will then see.
    step_up_ = std::make_shared<OrgStepUp>(step_up, ORIGIN + "/", nullptr);
    table_.add_all(org_security_routes({sessions_, step_up_, step_up, ORIGIN + "/", workers_}));
    // Requests pass through the security headers layer as well as the route table, so the tests
    // see responses as that layer leaves them.
    app_ = with_security_headers(table_.as_handler(), true, true);
  }
  void TearDown() override {
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  // By default a same-origin https request. An empty session sends no Cookie header, and a nullopt
  // origin sends no Origin header.
  HttpResponse send(const std::string& method, const std::string& target, const std::string& session,
                    const std::string& body = {}, const std::optional<std::string>& origin = ORIGIN) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.scheme = "https";
    request.headers.set("Host", RP_ID);
    if (!session.empty()) request.headers.set("Cookie", std::string(SESSION_COOKIE) + "=" + session);
    if (origin) request.headers.set("Origin", *origin);
    request.body = body;
    parse_request_target(request);
    return serve(app_, request);
  }
  HttpResponse post(const std::string& path, const std::string& session, json body,
                    const std::optional<std::string>& origin = ORIGIN) {
    return send("POST", path, session, body.dump(), origin);
  }

  // What a re-login at the identity provider records for `session`.
  void verify_first_passkey(const Principal& who, const std::string& session) {
    step_up_->verified.add(who.id, sha256_hex(session), FIRST_PASSKEY_SUBJECT, first_passkey_fingerprint(who.id),
                           step_up_->now());
  }

  std::shared_ptr<OrgSessionStore> sessions_ = std::make_shared<OrgSessionStore>();
  std::shared_ptr<OrgStepUp> step_up_;
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("org-security-test", 1);
  // Created while the fixture is being constructed, so sessions_ must stay declared above these
  // two.
  std::string ann_ = sessions_->create(ANN);
  std::string bob_ = sessions_->create(BOB);
  RouteTable table_;
  HttpHandler app_;
};

TEST_F(OrgSecurityRoutesTest, MountedOnlyWithARelyingPartyAndASessionStore) {
  // Without a relying party ID there are no routes and no error, even though the step-up object is
  // null. Once the ID is set, a missing session store or step-up object throws.
  EXPECT_TRUE(org_security_routes({sessions_, nullptr, StepUpConfig{}, ORIGIN, workers_}).empty());
  StepUpConfig step_up;
  step_up.rp_id = RP_ID;
  EXPECT_THROW(org_security_routes({nullptr, step_up_, step_up, ORIGIN, workers_}), InvalidValueError);
  EXPECT_THROW(org_security_routes({sessions_, nullptr, step_up, ORIGIN, workers_}), InvalidValueError);
}

TEST_F(OrgSecurityRoutesTest, ThePageSignsInFirstAndNeverCarriesTheSessionId) {
  // An id the store never issued is treated just like no session: both are sent to sign in, with
  // the way back encoded in next.
  for (const std::string& session : {std::string(), std::string("forged")}) {
    SCOPED_TRACE(session);
    const HttpResponse redirected = send("GET", "/security", session);
    EXPECT_EQ(redirected.status, 302);
    EXPECT_EQ(redirected.headers.get("Location"), "/login?next=%2Fsecurity");
    EXPECT_EQ(redirected.headers.get("Cache-Control"), "no-store");
  }

  const HttpResponse page = send("GET", "/security", ann_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  // The derived value appears twice, once as a data attribute and once in the sign-out form. The
  // raw session id must appear nowhere in the page, as the last check confirms.
  EXPECT_THAT(page.body, HasSubstr("data-csrf=\"" + csrf_token(ann_) + "\""));
  EXPECT_THAT(page.body, HasSubstr("action=\"/logout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
                                   csrf_token(ann_) + "\">"));
  EXPECT_THAT(page.body, HasSubstr("aria-current=\"page\" href=\"/security\">Passkeys</a>"));
  EXPECT_THAT(page.body, HasSubstr("ann@example.com"));
  EXPECT_THAT(page.body, Not(HasSubstr(ann_)));
}

TEST_F(OrgSecurityRoutesTest, TheRoutesTakeOnlyTheDerivedValueFromTheSameOrigin) {
  const std::string options = "/api/security/webauthn/register/options";
  // Each row spoils one part of a request that is otherwise right, namely Ann's session, the value
  // derived from it and the page's own origin. A bad session or value gives 401, a foreign origin
  // 403.
  const struct {
    const char* name;
    std::string session;
    json body;
    std::optional<std::string> origin;
    int status;
  } refusals[] = {
      {"no session", "", {{"csrf", csrf_token(ann_)}}, ORIGIN, 401},
      {"the session id as csrf", ann_, {{"csrf", ann_}}, ORIGIN, 401},
      {"another person's value", ann_, {{"csrf", csrf_token(bob_)}}, ORIGIN, 401},
      {"a foreign origin", ann_, {{"csrf", csrf_token(ann_)}}, "https://evil.example", 403},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(options, c.session, c.body, c.origin).status, c.status);
  }
}

TEST_F(OrgSecurityRoutesTest, ASignedInPersonEnrolsAFirstPasskeyOfTheirOwn) {
  // A first passkey asks the identity provider first, for this session.
  const HttpResponse asked = post("/api/security/webauthn/register/options", ann_, {{"csrf", csrf_token(ann_)}});
  ASSERT_EQ(asked.status, 428) << asked.body;
  // Ann has no passkey yet that could confirm the change, so the answer offers only the provider's
  // URL.
  EXPECT_FALSE(json::parse(asked.body).contains("webauthn_options"));
  EXPECT_THAT(json::parse(asked.body).at("idp_stepup_url").get<std::string>(),
              HasSubstr(std::string(CHANGE_RELOGIN_PATH) + "?subject=passkey%3Afirst&"));
  // A fresh session for Ann is verified first, to show that the proof does not carry over to the
  // session she is using.
  verify_first_passkey(ANN, sessions_->create(ANN));
  EXPECT_EQ(post("/api/security/webauthn/register/options", ann_, {{"csrf", csrf_token(ann_)}}).status, 428)
      << "verified for another session of the same person";
  verify_first_passkey(ANN, ann_);
  const HttpResponse started =
      post("/api/security/webauthn/register/options", ann_, {{"csrf", csrf_token(ann_)}});
  ASSERT_EQ(started.status, 200) << started.body;
  const json options = json::parse(started.body).at("options");
  EXPECT_EQ(options.at("rp").at("id"), RP_ID);

  SoftAuthenticator authenticator;
  // The challenge arrives as base64url text and is decoded to raw bytes. It must be the one from
  // this options response, since the verify step that follows answers that very challenge.
  const WebAuthnExpectation e{b64u_decode(options.at("challenge").get<std::string>()), ORIGIN, RP_ID, true};
  const HttpResponse done = post("/api/security/webauthn/register/verify", ann_,
                                 {{"csrf", csrf_token(ann_)}, {"credential", authenticator.registration(e, 0x05, 0)}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(json::parse(done.body).contains("recovery_code"));
  // Reads the store directly: one credential for Ann and none for Bob, so the passkey was filed
  // under the person whose session made the request.
  EXPECT_EQ(list_credentials(ANN).size(), 1u);
  EXPECT_TRUE(list_credentials(BOB).empty());
  EXPECT_THAT(send("GET", "/security", bob_).body, HasSubstr("No passkeys added yet."));
}

}  // namespace
}  // namespace corvane::web::org
