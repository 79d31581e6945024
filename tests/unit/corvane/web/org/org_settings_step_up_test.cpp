// Tests that org mode's settings posts ask what the card's Confirm of a
// proposed rule asks: the approval and settings route sets mounted side by
// side over one shared step-up, with org sessions, a passkey store in a
// temporary home, a loopback identity provider, and each person's settings
// file in a temporary layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <map>

#include "corvane/approvals/approvals.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/form_values.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/org/org_idp_fake.hpp"
#include "corvane/web/org/relogin_page.hpp"
#include "corvane/web/org/org_install_policy.hpp"
#include "corvane/web/org/org_step_up.hpp"
#include "corvane/web/org/routes_org_approvals.hpp"
#include "corvane/web/org/routes_org_security.hpp"
#include "corvane/web/org/routes_org_settings.hpp"
#include "corvane/web/step_up/webauthn_ceremonies.hpp"
#include "corvane/web/webauthn_vectors.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {
// Named rather than anonymous: the unity build puts this file beside the
// other org route tests, whose file-local names are the same.
namespace settings_step_up_test {

using namespace corvane::testing;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string ORIGIN = "https://corvane.example.com";
const Principal ANN{"step-up-ann", "ann@example.com", "Ann", true};

json body_of(const HttpResponse& response) { return json::parse(response.body, nullptr, false); }

std::string form_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += (out.empty() ? "" : "&") + name + "=" + form_value(value);
  return out;
}

// A form each post of the settings routes runs as a change; a post missing
// here fails the walk, so a new one cannot go unasked.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& change_forms() {
  static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> forms = {
      {"/api/settings/rules/add", {{"rule_choice", "slack.channel|read"}, {"value", "C1"}}},
      {"/api/settings/rules/remove", {{"rule_id", "r-0000000000"}}},
      {"/api/settings/privacy/policy", {{"action", "set_default_policy"}, {"group", "privacy"}, {"policy", "block"}}},
      {"/api/settings/privacy/pii", {{"action", "toggle_pii_detection"}, {"enabled", "false"}}},
  };
  return forms;
}

class OrgSettingsStepUpTest : public InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    reset_audit_loggers();
    policy::auto_accept_registry().reset();
    write_file(install_path_, "privacy:\n  default_policy: allow\npii_detection:\n  enabled: true\n");
    build(StepUpConfig{});
  }
  void TearDown() override {
    policy::auto_accept_registry().reset();
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  void build(StepUpConfig config) {
    config.rp_id = "corvane.example.com";
    shared_ = std::make_shared<OrgStepUp>(config, ORIGIN + "/", nullptr);
    OrgApprovalOptions approvals;
    approvals.web_ui = ui_;
    approvals.sessions = sessions_;
    approvals.idp = idp_.config();
    approvals.issuer_url = ORIGIN + "/";
    approvals.workers = workers_;
    approvals.shared_step_up = shared_;

    live_ = std::make_shared<InstallWideSettings>(load_yaml_file(install_path_), install_path_);
    OrgSettingsOptions settings;
    settings.sessions = sessions_;
    settings.install_wide = live_;
    settings.workers = workers_;
    settings.step_up = shared_;
    settings.load_principal_settings = [] {
      policy::init_config_path(authority_dir(current_principal()) / "config" / "settings.yaml");
    };
    settings_routes_ = org_settings_routes(settings);

    table_ = std::make_unique<RouteTable>();
    table_->add_all(org_approval_routes(std::move(approvals)));
    table_->add_all(settings_routes_);
    table_->add_all(org_security_routes({sessions_, shared_, config, ORIGIN + "/", workers_}));
    app_ = with_security_headers(table_->as_handler(), true, true);
  }

  void enrol_passkey() { passkey_.enrol(ANN); }
  json assertion_for(const HttpResponse& challenge) { return passkey_.assertion_for(body_of(challenge)); }

  HttpResponse send(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& cookie = {}) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.scheme = "https";
    request.headers.set("Host", "corvane.example.com");
    request.headers.set("Cookie", cookie.empty() ? std::string(SESSION_COOKIE) + "=" + session_ : cookie);
    if (method == "POST") request.headers.set("Origin", ORIGIN);
    request.body = body;
    parse_request_target(request);
    return serve(app_, request);
  }
  HttpResponse post_change(const std::string& path, std::vector<std::pair<std::string, std::string>> fields) {
    return post_change_as(session_, path, std::move(fields));
  }
  HttpResponse post_change_as(const std::string& session, const std::string& path,
                              std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("csrf", csrf_token(session));
    return send("POST", path, form_of(fields), std::string(SESSION_COOKIE) + "=" + session);
  }
  HttpResponse confirm_a_proposed_rule() {
    ApprovalPtr confirmation;
    {
      principal_scope scope(ANN);
      confirmation = registry_->register_confirm(/*sensitive=*/true, "Add auto-accept rule");
    }
    const json body{{"result", "confirm"}, {"csrf", csrf_token(session_)}};
    return send("POST", "/api/approvals/" + confirmation->id + "/decide", body.dump());
  }

  // What a post was asked: the status, the error, and which of the two
  // ways of stepping up it was offered.
  static std::string asked_of(const HttpResponse& response) {
    const json body = body_of(response);
    if (response.status != 428 && response.status != 403) return "nothing";
    std::string asked = std::to_string(response.status) + " " + (body.is_object() ? body.value("error", "") : "");
    if (body.contains("webauthn_options")) asked += " +passkey";
    if (body.contains("idp_stepup_url")) asked += " +re-login";
    return asked;
  }

  // Follows a re-login link through the start and the provider's return,
  // in the browser of `session` (default: the person's own); the answer of
  // the return.
  HttpResponse relogin(const std::string& link, const std::string& session = {}) {
    const std::string jar = std::string(SESSION_COOKIE) + "=" + (session.empty() ? session_ : session);
    const HttpResponse start = send("GET", link, {}, jar);
    EXPECT_EQ(start.status, 302) << start.body;
    const std::string set_cookie = start.headers.get("Set-Cookie").value_or("");
    const std::string provider = start.headers.get("Location").value_or("");
    idp_.sign_in_as({{"sub", ANN.id}, {"email", ANN.email}, {"auth_time", whole_seconds_now()}},
                    url_query_value(provider, "nonce"));
    return send("GET", std::string(STEP_UP_CALLBACK_PATH) + "?state=" + url_query_value(provider, "state") + "&code=c",
                {}, set_cookie.substr(0, set_cookie.find(';')));
  }

  std::vector<policy::PolicyRule> rules() {
    principal_scope scope(ANN);
    policy::init_config_path(authority_dir(ANN) / "config" / "settings.yaml");
    return policy::get_policy_v2_rules();
  }

  OrgIdpFake idp_;
  ScopedNoProxy no_proxy_;
  std::filesystem::path install_path_ = home_.path() / "server" / "settings.yaml";
  std::shared_ptr<InstallWideSettings> live_;
  std::shared_ptr<PendingApprovalRegistry> registry_ = std::make_shared<PendingApprovalRegistry>();
  std::shared_ptr<WebApprovalUI> ui_ = std::make_shared<WebApprovalUI>(registry_);
  std::shared_ptr<OrgSessionStore> sessions_ = std::make_shared<OrgSessionStore>();
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("org-step-up-test", 2);
  std::string session_ = sessions_->create(ANN);
  std::shared_ptr<OrgStepUp> shared_;
  std::vector<Route> settings_routes_;
  std::unique_ptr<RouteTable> table_;
  HttpHandler app_;
  TestPasskey passkey_{ORIGIN, "corvane.example.com"};
};

// Every post of the org settings pages, walked from the route table, asks
// in each step-up state exactly what the card's Confirm of a proposed rule
// asks: nothing while step-up is off; the re-login alone without a passkey;
// the enrolment while a passkey is required and none is enrolled; a
// passkey, with the re-login beside it unless a passkey is required.
TEST_F(OrgSettingsStepUpTest, EveryChangeOfWhatTheGateDecidesAsksWhatTheCardsConfirmAsks) {
  const struct {
    const char* name;
    bool enabled;
    bool require;
    bool enrol;
    const char* card;
  } states[] = {
      {"off", false, false, false, "nothing"},
      {"on, no passkey", true, false, false, "428 step_up_required +re-login"},
      {"required, none enrolled", true, true, false, "403 passkey_enrollment_required"},
      {"on with a passkey", true, false, true, "428 step_up_required +passkey +re-login"},
      {"required with a passkey", true, true, true, "428 step_up_required +passkey"},
  };
  bool enrolled = false;
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    StepUpConfig config;
    config.enabled = state.enabled;
    config.scope = StepUpScope::writes;
    config.require_passkey = state.require;
    build(config);
    if (state.enrol && !enrolled) {
      enrol_passkey();
      enrolled = true;
    }
    const std::string card = asked_of(confirm_a_proposed_rule());
    EXPECT_EQ(card, state.card);
    int walked = 0;
    for (const Route& route : settings_routes_) {
      if (std::find(route.methods.begin(), route.methods.end(), "POST") == route.methods.end()) continue;
      SCOPED_TRACE(route.pattern);
      const auto form = change_forms().find(route.pattern);
      ASSERT_NE(form, change_forms().end()) << "a settings post the walk does not know";
      EXPECT_EQ(asked_of(post_change(route.pattern, form->second)), card);
      ++walked;
    }
    EXPECT_EQ(walked, static_cast<int>(change_forms().size()));
  }
}

// The report's case: "gmail.configure" added from the page while step-up is
// on for writes, which the card's Confirm refuses without step-up.
TEST_F(OrgSettingsStepUpTest, AReloginVerifiesExactlyTheChangeItWasStartedForOnce) {
  StepUpConfig config;
  config.enabled = true;
  config.scope = StepUpScope::writes;
  build(config);
  const std::vector<std::pair<std::string, std::string>> configure = {{"rule_choice", "gmail.configure|configure"}};
  const HttpResponse asked = post_change("/api/settings/rules/add", configure);
  ASSERT_EQ(asked.status, 428) << asked.body;
  EXPECT_TRUE(rules().empty());
  const std::string link = body_of(asked)["idp_stepup_url"];
  EXPECT_EQ(link.rfind(std::string(CHANGE_RELOGIN_PATH) + "?subject=settings%3Aadd_policy_rule&fingerprint=", 0),
            0u)
      << link;

  // A link changed by hand starts nothing.
  std::string forged = link;
  forged.replace(forged.find("back=%2Fsettings"), 16, "back=%2Fsettings%2Fprivacy");
  EXPECT_EQ(send("GET", forged).status, 400);

  const HttpResponse back = relogin(link);
  EXPECT_EQ(continues_to(back), "/settings?stepup=ok");
  EXPECT_EQ(verified_what(back), "Change the settings (add_policy_rule): rule_choice=gmail.configure|configure");

  // Another change is not the one verified.
  EXPECT_EQ(post_change("/api/settings/rules/add", {{"rule_choice", "slack.channel|read"}, {"value", "C1"}}).status,
            428);
  EXPECT_TRUE(rules().empty());
  // The page posts the verified change again: it runs, once.
  const HttpResponse done = post_change("/api/settings/rules/add", configure);
  EXPECT_EQ(done.status, 303) << done.body;
  ASSERT_EQ(rules().size(), 1u);
  EXPECT_EQ(rules()[0].predicate, "gmail.anything");
  EXPECT_EQ(post_change("/api/settings/rules/add", configure).status, 428);
}

// A copied session once posted a rule, and once the person signed in again
// the copy's post of the same change went through: the verification was
// keyed to the person. It belongs to the session that asked now, a link
// handed to one session starts nothing in another, and the return page says
// what the re-login verified.
TEST_F(OrgSettingsStepUpTest, AReloginVerifiesAChangeOnlyForTheSessionThatAsked) {
  StepUpConfig config;
  config.enabled = true;
  config.scope = StepUpScope::writes;
  build(config);
  const std::string copy = sessions_->create(ANN);
  const std::vector<std::pair<std::string, std::string>> configure = {{"rule_choice", "gmail.configure|configure"}};
  const HttpResponse asked_by_copy = post_change_as(copy, "/api/settings/rules/add", configure);
  ASSERT_EQ(asked_by_copy.status, 428) << asked_by_copy.body;
  const std::string copys_link = body_of(asked_by_copy)["idp_stepup_url"];
  EXPECT_EQ(send("GET", copys_link).status, 400) << "the person's session ran the copy's re-login";

  // The person asks for the same change and signs in again for it.
  const HttpResponse asked = post_change("/api/settings/rules/add", configure);
  ASSERT_EQ(asked.status, 428);
  const HttpResponse back = relogin(body_of(asked)["idp_stepup_url"]);
  EXPECT_EQ(verified_what(back), "Change the settings (add_policy_rule): rule_choice=gmail.configure|configure");
  EXPECT_EQ(post_change_as(copy, "/api/settings/rules/add", configure).status, 428) << "the copy was let through";
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(post_change("/api/settings/rules/add", configure).status, 303);
  EXPECT_EQ(rules().size(), 1u);
}

// A copied session once enrolled the first passkey with no step-up: a first
// passkey now needs a re-login at the identity provider for the session
// that asks, step-up on or off.
TEST_F(OrgSettingsStepUpTest, AFirstPasskeyNeedsAReloginOfTheSessionThatAsks) {
  StepUpConfig config;
  config.require_passkey = true;
  build(config);
  const std::string options = "/api/security/webauthn/register/options";
  const auto ask = [&](const std::string& session) {
    return send("POST", options, json{{"csrf", csrf_token(session)}}.dump(), std::string(SESSION_COOKIE) + "=" + session);
  };
  const std::string copy = sessions_->create(ANN);
  const HttpResponse asked_by_copy = ask(copy);
  ASSERT_EQ(asked_by_copy.status, 428) << asked_by_copy.body;
  EXPECT_EQ(send("GET", body_of(asked_by_copy)["idp_stepup_url"].get<std::string>()).status, 400);

  const HttpResponse asked = ask(session_);
  ASSERT_EQ(asked.status, 428);
  const HttpResponse back = relogin(body_of(asked)["idp_stepup_url"]);
  EXPECT_EQ(verified_what(back), "Add a first passkey for ann@example.com");
  EXPECT_EQ(continues_to(back), "/security?stepup=ok");
  EXPECT_EQ(ask(copy).status, 428) << "the copy enrols on the person's re-login";
  const HttpResponse started = ask(session_);
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(body_of(started).contains("options"));
  EXPECT_EQ(ask(session_).status, 428) << "one re-login, one enrolment";
}

TEST_F(OrgSettingsStepUpTest, APasskeyAssertionReleasesOnlyTheChangeItWasMadeFor) {
  StepUpConfig config;
  config.enabled = true;
  config.require_passkey = true;
  build(config);
  enrol_passkey();
  const std::vector<std::pair<std::string, std::string>> block = {
      {"action", "set_default_policy"}, {"group", "privacy"}, {"policy", "block"}};
  const HttpResponse challenge = post_change("/api/settings/privacy/policy", block);
  ASSERT_EQ(challenge.status, 428) << challenge.body;
  const std::string assertion = assertion_for(challenge).dump();

  auto with_assertion = [&assertion](std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("webauthn_assertion", assertion);
    return fields;
  };
  const HttpResponse other = post_change(
      "/api/settings/privacy/policy",
      with_assertion({{"action", "set_default_policy"}, {"group", "privacy"}, {"policy", "redact"}}));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(body_of(other), json({{"error", "step_up_expired"}}));
  EXPECT_THAT(read_file(install_path_), HasSubstr("default_policy: allow"));

  const HttpResponse again = post_change("/api/settings/privacy/policy", block);
  ASSERT_EQ(again.status, 428);
  auto fields = block;
  fields.emplace_back("webauthn_assertion", assertion_for(again).dump());
  const HttpResponse done = post_change("/api/settings/privacy/policy", fields);
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_THAT(read_file(install_path_), HasSubstr("default_policy: block"));
}

}  // namespace settings_step_up_test
}  // namespace corvane::web::org
