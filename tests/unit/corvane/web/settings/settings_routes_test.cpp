// The settings routes behind the security-headers layer, over a real
// settings controller, session store and passkey store in a temporary
// install: the generic action's checks in their order with their exact
// answers, person sessions and passkey step-up for sensitive acts, quitting
// after the answer, the bundle upload's limits and key-pin confirmation, the
// workbook download, and the page with its bridge.
#include "corvane/web/settings/settings_routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <future>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/org/org_bundle_signing.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/web/approvals/approval_routes.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/http/approval_icons.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_ceremonies.hpp"
#include "corvane/web/webauthn_vectors.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "corvane/web/settings_controller_fixture.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using namespace corvane::web::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// The port and host must match the Host header that request_for sets, since the cross-origin check
// is exercised against both. The host is also the rp_id in every passkey expectation here, so
// changing it means changing those literals too.
constexpr std::string_view ORIGIN = "http://localhost:8765";
// This is the bare boundary as the Content-Type header carries it. form_body puts two more dashes
// in front of it for each delimiter, and two behind the last one.
constexpr std::string_view BOUNDARY = "----cvtestboundary";
// The upload test compares this with the whole detail of the 409 answer, so a change to the
// route's wording has to be made here as well.
constexpr std::string_view PIN_DETAIL =
    "This is the first signed organization config bundle seen by this install. Installing it will trust and "
    "permanently pin its signing key for every future upload.";

// Parsing throws on a body that is not JSON, which fails the calling test, so use this only where
// a JSON answer is expected. asked_of parses without throwing because it has to classify whatever
// comes back.
json body_of(const HttpResponse& response) { return json::parse(response.body); }

// Cuts the nonce out of the policy header. The 7 is the length of the opening quote plus nonce and
// its dash: for 'nonce-abc' found at 0, the closing quote is at 10, so 10 - 0 - 7 = 3 characters,
// abc. A missing header or nonce gives an empty string, which the page test asserts against.
std::string csp_nonce(const HttpResponse& response) {
  const std::string csp = response.headers.get("content-security-policy").value_or("");
  const auto start = csp.find("'nonce-");
  if (start == std::string::npos) return {};
  return csp.substr(start + 7, csp.find('\'', start + 7) - start - 7);
}

// Builds the expected body from the shared helper, so the tests pin which act is named and not the
// surrounding wording. Only the first half of the helper's pair is used; the callers check the 403
// themselves.
json human_refusal(std::string_view act) { return human_session_required_json(act).first; }

// A form field or file as a browser writes it.
struct FormPart {
  std::string name;
  std::string value;
  // Its presence, even with the same name and value, turns the part into a file. The upload tests
  // rely on that to send the csrf field as a file, and the file as a plain field.
  std::optional<std::string> filename;
};

// Names, values and filenames are written without escaping, so a quote in a name or the boundary
// inside a value would break the form. Each part is a delimiter line, its headers, a blank line
// and the value.
std::string form_body(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& part : parts) {
    out += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) out += "; filename=\"" + *part.filename + "\"\r\nContent-Type: application/json";
    out += "\r\n\r\n" + part.value + "\r\n";
  }
  // The closing delimiter has two dashes after the boundary. Without it the form would be
  // unfinished, and an empty list of parts yields this line alone.
  return out + "--" + std::string(BOUNDARY) + "--\r\n";
}

// A bundle of exactly `size` bytes.
std::string bundle_of_size(std::size_t size) {
  // The wrapping counts towards the size: 23 bytes of head and 2 of tail, so a size of 30 gets
  // five x characters. A size below 25 would wrap the unsigned subtraction and ask for a huge
  // string.
  const std::string head = "{\"version\": 1, \"pad\": \"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Records each chunk of a streamed answer and what had happened by then.
class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(std::function<void()> on_write) : on_write_(std::move(on_write)) {}
  // The chunk is copied because the view need not outlive the call. The callback runs before the
  // coroutine returns, so it sees the state of the world at the moment of writing, before the
  // stream can go on to its next step.
  asio::awaitable<bool> write(std::string_view chunk) override {
    chunks.emplace_back(chunk);
    on_write_();
    co_return true;
  }
  bool disconnected() const override { return false; }

  std::vector<std::string> chunks;

 private:
  std::function<void()> on_write_;
};

// The members hold the settings, and the routes get them only through build(). A test that changes
// allow_quit_, separated_ or step_up_ has to call build() again, or its requests still go to
// routes made from the old values.
class SettingsRoutesTest : public SettingsControllerTest {
 protected:
  void SetUp() override {
    SettingsControllerTest::SetUp();
    // The hook holds its own share of the counter. It is stored in an inherited member, which is
    // destroyed after this class's own members, so a plain reference to the counter could dangle
    // during teardown.
    hooks_.request_shutdown = [stops = stops_] { ++*stops; };
    make();
    build();
  }

  // Replaces the route table and the handler but reuses the controller, the sessions and the
  // approval registry. Sessions and installed bundles therefore survive a rebuild, which lets one
  // test walk through several configurations.
  void build() {
    SettingsRouteOptions options;
    options.controller = controller_;
    options.sessions = sessions_;
    options.allow_quit = allow_quit_;
    options.step_up = step_up_;
    // The trailing slash is deliberate test input: the assertions are made for the bare ORIGIN,
    // and the approval routes below get it bare. The step-up tests pass only if the settings
    // routes treat both forms as the same origin.
    options.step_up_origin = [] { return std::string(ORIGIN) + "/"; };
    options.require_human_session = separated_;
    table_ = std::make_unique<RouteTable>();
    table_->add_all(settings_routes(options));
    // The card's decide route beside them, to compare what each asks.
    LocalRouteContext context;
    context.web_ui = ui_;
    context.sessions = sessions_;
    context.step_up = step_up_;
    context.step_up_issuer_url = [] { return std::string(ORIGIN); };
    context.require_human_session = separated_;
    table_->add_all(approval_routes(context));
    app_ = with_security_headers(table_->as_handler(), false);
  }

  // The card's Confirm of a proposed rule, posted by `session`.
  HttpResponse confirm_a_proposed_rule(const std::string& session) {
    // A fresh confirmation is registered on every call, because an earlier one may already have
    // been decided. It is marked sensitive so that the decide route applies its step-up check,
    // which is what the settings posts are compared with.
    const ApprovalPtr confirmation = registry_->register_confirm(/*sensitive=*/true, "Add auto-accept rule");
    const json body{{"result", "confirm"}, {"csrf", session}};
    return send("POST", "/api/approvals/" + confirmation->id + "/decide", session, body.dump(), std::string(ORIGIN));
  }

  // One approved Gmail read in this week's audit log, so the week has a workbook.
  void record_an_approved_read() {
    // The entry's timestamp and week come from the same clock the download test uses to work out
    // the expected file name. With another clock the entry could land in a different week and the
    // download would answer 404.
    AuditLogger logger(authority_dir() / "logs" / "audit", {}, {}, nullptr, clock_);
    AuditEntry entry;
    entry.timestamp = iso_utc_timestamp(clock_->now());
    entry.week = current_week(*clock_);
    entry.connector = "gmail";
    entry.tool = "read_message";
    entry.decision = "approved";
    logger.record(entry);
  }

  // Leaves the person without a passkey, so a sensitive action now answers 403 with an enrolment
  // link. Only after enrol_passkey() does it answer 428 with a challenge. A new config object is
  // made, so build() is needed for the routes to see it.
  void require_step_up() {
    StepUpConfig config;
    config.enabled = true;
    config.rp_id = "localhost";
    config.require_passkey = true;
    step_up_ = std::make_shared<LiveStepUpConfig>(config);
    build();
  }

  // Registers directly with the store instead of going through HTTP. The authenticator and
  // finish_registration get the same challenge, rp_id and origin, since a registration made for
  // other values would not verify. The rp_id must also equal the one in StepUpConfig.
  void enrol_passkey() {
    const WebAuthnExpectation e{random_bytes(32), std::string(ORIGIN), "localhost", true};
    finish_registration(LOCAL_PRINCIPAL, authenticator_.registration(e, 0x05, 0), e.challenge, e.rp_id, e.origin);
  }

  // Answers the challenge in a 428 response as the person's passkey would. The counter is raised
  // before use, so the first assertion carries 1 against the 0 given at enrolment and later ones
  // keep rising; a WebAuthn verifier may refuse a count that does not. A response without
  // webauthn_options throws here.
  json assertion_for(const HttpResponse& challenge) {
    const json options = body_of(challenge).at("webauthn_options");
    const WebAuthnExpectation e{b64u_decode(options.at("challenge").get<std::string>()), std::string(ORIGIN),
                                "localhost", true};
    return authenticator_.assertion(e, 0x05, ++counter_);
  }

  // An empty session sends no cookie, and an unset origin or content type sends no such header.
  // That keeps a missing header distinct from a wrong one, which the refusal tables depend on.
  HttpResponse send(const std::string& method, const std::string& path, const std::string& session,
                    const std::string& body = {}, const std::optional<std::string>& origin = std::nullopt,
                    const std::optional<std::string>& content_type = std::nullopt) {
    HttpRequest request = request_for(method, path, session, body, origin, content_type);
    return serve(app_, request);
  }
  // Builds the request without serving it, for tests that add a header first or run the handler on
  // their own loop. Target and path are set alike, so a path given here should carry no query
  // string.
  static HttpRequest request_for(const std::string& method, const std::string& path, const std::string& session,
                                 const std::string& body = {}, const std::optional<std::string>& origin = std::nullopt,
                                 const std::optional<std::string>& content_type = std::nullopt) {
    HttpRequest request;
    request.method = method;
    request.target = path;
    request.path = path;
    request.headers.set("Host", "localhost:8765");
    if (!session.empty()) request.headers.set("Cookie", std::string(SESSION_COOKIE) + "=" + session);
    if (origin) request.headers.set("Origin", *origin);
    if (content_type) request.headers.set("Content-Type", *content_type);
    request.body = body;
    return request;
  }
  // Adds the csrf field, whose value is the session token itself. A body written as {} arrives as
  // JSON null and becomes an object on this first key; a list or text would throw, so tests of
  // malformed bodies call send() directly.
  HttpResponse action(const std::string& name, json body, const std::string& session) {
    body["csrf"] = session;
    return send("POST", "/api/settings/" + name, session, body.dump(), std::string(ORIGIN));
  }
  // Appends the csrf part after the caller's parts, as a plain field. Tests of a missing or
  // misplaced csrf build their own form and use upload_raw().
  HttpResponse upload(std::vector<FormPart> parts, const std::string& session) {
    parts.push_back({"csrf", session, std::nullopt});
    return upload_raw(form_body(parts), session);
  }
  HttpResponse upload_raw(const std::string& body, const std::string& session) {
    return send("POST", std::string(SETTINGS_UPLOAD_PATH), session, body, std::string(ORIGIN),
                "multipart/form-data; boundary=" + std::string(BOUNDARY));
  }
  // Sends no Origin header, unlike action(). The 200 answers in the quit tests therefore also show
  // that a post without an Origin is accepted when its session and csrf match.
  HttpResponse quit(json body, const std::string& session) {
    body["csrf"] = session;
    return send("POST", std::string(SETTINGS_QUIT_PATH), session, body.dump());
  }

  // Declaration order matters from here on: the session store is built from this clock, the two
  // sessions from the store, and the approval UI from the registry. Initialisers run in this
  // order, so moving a member above what it uses would read it before it exists.
  std::shared_ptr<ManualClock> session_clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<LocalSessionStore> sessions_ = std::make_shared<LocalSessionStore>(session_clock_);
  // The two sessions differ only in provenance. On an install that is not separated both may
  // change settings; with separated_ set, the unattested one is refused for sensitive acts. Each
  // string serves as the cookie and as the csrf value.
  std::string human_ = sessions_->create(PROVENANCE_HUMAN);
  std::string viewer_ = sessions_->create(PROVENANCE_UNATTESTED);
  // Null until a test sets it, which means no step-up at all: sensitive actions then run on the
  // session and csrf alone.
  std::shared_ptr<LiveStepUpConfig> step_up_;
  std::shared_ptr<int> stops_ = std::make_shared<int>(0);
  bool separated_ = false;
  bool allow_quit_ = true;
  std::shared_ptr<PendingApprovalRegistry> registry_ = std::make_shared<PendingApprovalRegistry>();
  std::shared_ptr<WebApprovalUI> ui_ = std::make_shared<WebApprovalUI>(registry_);
  std::unique_ptr<RouteTable> table_;
  // Declared after the table it was made from, so it is destroyed first and no handler is left
  // behind without its table.
  HttpHandler app_;
  SoftAuthenticator authenticator_;
  std::uint32_t counter_ = 0;
};

// What a guarded request was asked: a passkey, an enrolment, or nothing
// (it went on, whatever it then answered).
std::string asked_of(const HttpResponse& response) {
  // The parse does not throw, so a body that is not JSON falls through to "nothing". An ordinary
  // failure does too: a 400 for a missing argument means the step-up check was passed. A 428
  // without a challenge gets its own text, so it can never be taken for a real passkey question.
  const json body = json::parse(response.body, nullptr, false);
  const std::string error = body.is_object() ? body.value("error", "") : "";
  if (response.status == 428 && error == "step_up_required" && body.contains("webauthn_options")) return "a passkey";
  if (response.status == 428) return "step-up without a passkey challenge";
  if (response.status == 403 && error == "passkey_enrollment_required") return "an enrolment";
  return "nothing";
}

// ---- the generic action ----

TEST_F(SettingsRoutesTest, ActionRefusalsComeInOrderAndChangeNothing) {
  // The bodies are written as text because several of them must not parse, or must not be objects.
  const std::string csrf = "\"csrf\": \"" + human_ + "\"";
  const std::string url = "/api/settings/toggle_pii_category";
  // Rows that fail two checks at once pin the order. A disallowed name with an unparsable body
  // answers 404, so the name comes before the body. An unparsable body from a foreign origin
  // answers 400, so the body comes before the origin. The cross-origin row also lacks category_key
  // and answers 403, so the origin comes before the arguments.
  const struct {
    const char* name;
    std::string path;
    std::string session;
    std::string body;
    std::optional<std::string> origin;
    int status;
    std::optional<json> reply;  // none: the HTML sign-in page
  } cases[] = {
      {"no session", url, "", "{" + csrf + "}", std::nullopt, 401, std::nullopt},
      {"unknown session", url, "nope", "{\"csrf\": \"nope\"}", std::nullopt, 401, std::nullopt},
      {"a controller method outside the allowlist (before the body)", "/api/settings/install_org_config_bytes",
       human_, "{not json", std::nullopt, 404, json{{"error", "unknown action"}}},
      {"a page-side action", "/api/settings/export_audit_log", human_, "{" + csrf + "}", std::nullopt, 404,
       json{{"error", "unknown action"}}},
      {"not JSON (before the origin)", url, human_, "{csrf", "http://evil.example", 400,
       json{{"error", "invalid JSON body"}}},
      {"a JSON list", url, human_, "[\"" + human_ + "\"]", std::nullopt, 401, json{{"error", "unauthorized"}}},
      {"no csrf", url, human_, "{\"category_key\": \"detect_ip_addresses\"}", std::nullopt, 401,
       json{{"error", "unauthorized"}}},
      {"csrf of another session", url, human_, "{\"csrf\": \"" + viewer_ + "\"}", std::nullopt, 401,
       json{{"error", "unauthorized"}}},
      {"csrf not text", url, human_, "{\"csrf\": 7}", std::nullopt, 401, json{{"error", "unauthorized"}}},
      {"cross origin", url, human_, "{" + csrf + "}", "http://evil.example", 403,
       json{{"error", "cross-origin request rejected"}}},
      {"missing argument", url, human_, "{" + csrf + "}", std::string(ORIGIN), 400,
       json{{"error", "missing required argument: category_key"}}},
      {"an integer for text", url, human_, "{\"category_key\": 5, " + csrf + "}", std::nullopt, 400,
       json{{"error", "expected a string"}}},
      {"a list for text", "/api/settings/add_policy_rule", human_,
       "{\"group\": [], \"value\": \"\", \"verbs\": [], " + csrf + "}", std::nullopt, 400,
       json{{"error", "expected a string"}}},
      {"the second of two missing arguments", "/api/settings/set_category_policy", human_,
       "{\"group\": \"gmail\", \"policy\": \"block\", " + csrf + "}", std::nullopt, 400,
       json{{"error", "missing required argument: category"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = send("POST", c.path, c.session, c.body, c.origin);
    EXPECT_EQ(response.status, c.status);
    if (c.reply) {
      EXPECT_EQ(body_of(response), *c.reply);
    } else {
      // Rows without a reply are the ones with no valid session. They expect the JSON refusal and
      // a no-store header, so a browser does not show a kept refusal after the person has signed
      // in.
      EXPECT_EQ(body_of(response), json({{"error", "unauthorized"}}));
      EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    }
    // All rows share one install, so a file written by any of them would fail this check from that
    // row on.
    EXPECT_FALSE(std::filesystem::exists(config_path_));
  }
}

TEST_F(SettingsRoutesTest, ActionsAnswerTheNewSnapshotWithIcons) {
  // Nothing is configured yet and detection is on by default, so the first toggle turns it off.
  // The answer and the stored file are both checked, since a snapshot alone would not show that
  // the change was saved.
  const HttpResponse toggled = action("toggle_pii_detection", {}, human_);
  ASSERT_EQ(toggled.status, 200);
  const json state = body_of(toggled);
  EXPECT_EQ(state["general"]["pii_enabled"], false);
  EXPECT_EQ(stored()["pii_detection"]["enabled"], false);
  // Without this the loop below would pass on an empty list and check no icons.
  ASSERT_FALSE(state["connectors"].empty());
  for (const auto& row : state["connectors"]) {
    SCOPED_TRACE(row["key"].dump());
    EXPECT_EQ(row["icon_data_uri"], icon_data_uri(connector_icon_path(row["icon"].get<std::string>())));
  }
  // The loop compares two results of the same icon functions, and a missing icon gives an empty
  // string on both sides. This line makes sure at least one connector carries a real image.
  EXPECT_THAT(connector_row(ordered_json(state), "gmail")["icon_data_uri"].get<std::string>(),
              HasSubstr("data:image/png;base64,"));

  // The rows run in order on one config and build on each other: the second expects the DEBUG that
  // the first stored, and the third still finds the default detail, which the fourth then changes.
  const struct {
    const char* name;
    std::string action;
    json body;
    std::function<void(const json&)> check;
  } cases[] = {
      {"a lower-case log level", "set_log_level", {{"level", "debug"}},
       [&](const json&) { EXPECT_EQ(stored()["logging"]["level"], "DEBUG"); }},
      {"the log level may be left out", "set_log_level", json::object(),
       [&](const json&) { EXPECT_EQ(stored()["logging"]["level"], "DEBUG"); }},
      {"null reads as empty text, which the controller ignores", "set_notifications_detail", {{"level", nullptr}},
       [](const json& s) { EXPECT_EQ(s["general"]["notifications_detail"], "minimal"); }},
      {"unknown keys are ignored", "set_notifications_detail", {{"level", "detailed"}, {"extra", 1}},
       [](const json& s) { EXPECT_EQ(s["general"]["notifications_detail"], "detailed"); }},
      {"a sign-in refusal inside the action is its connector row's", "authenticate_connector",
       {{"connector", "gmail"}},
       [](const json& s) {
         // The index relies on gmail being the first connector. Searching backwards from position
         // 0 can match only at the start, so this tests a prefix and leaves the rest of the
         // message free. The page-wide error stays empty because the refusal belongs to the row.
         EXPECT_EQ(s["connectors"][0]["key"], "gmail");
         EXPECT_EQ(s["connectors"][0]["sign_in_error"].get<std::string>().rfind(
                       "No organization config bundle is installed, so Google has no OAuth app", 0),
                   0u);
         EXPECT_EQ(s["error"], "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = action(c.action, c.body, human_);
    ASSERT_EQ(response.status, 200);
    const json answer = body_of(response);
    c.check(answer);
    EXPECT_TRUE(answer["connectors"][0].contains("icon_data_uri"));
  }
}

TEST_F(SettingsRoutesTest, OnASeparatedInstallOnlyAPersonChangesWhatIsGated) {
  separated_ = true;
  build();
  // The unattested rows show where the line runs: enabling a connector is refused while disabling
  // one is let through, and the notification detail is open to both sessions. The last rows repeat
  // two refused actions as a person, so the refusals come from the session and not from the
  // arguments.
  const struct {
    const char* name;
    std::string action;
    json body;
    bool human;
    int status;
  } cases[] = {
      {"a rule, unattested", "add_policy_rule", {{"group", "x"}, {"value", ""}, {"verbs", json::array()}}, false, 403},
      {"detection, unattested", "toggle_pii_detection", json::object(), false, 403},
      {"re-enabling a connector, unattested", "enable_connector", {{"connector", "gmail"}}, false, 403},
      {"the log level, unattested", "set_log_level", {{"level", "INFO"}}, false, 403},
      {"switching a connector off, unattested", "disable_connector", {{"connector", "gmail"}}, false, 200},
      {"the notification detail, unattested", "set_notifications_detail", {{"level", "standard"}}, false, 200},
      {"a rule, person", "add_policy_rule", {{"group", "x"}, {"value", ""}, {"verbs", json::array()}}, true, 200},
      {"the log level, person", "set_log_level", {{"level", "INFO"}}, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = action(c.action, c.body, c.human ? human_ : viewer_);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(body_of(response), human_refusal("change this setting"));
    }
  }
  // The unattested attempt was answered 403, so this value comes from the person's row.
  EXPECT_EQ(stored()["logging"]["level"], "INFO");

  // The same unattested session now passes, so provenance counts only on a separated install.
  separated_ = false;
  build();
  EXPECT_EQ(action("toggle_pii_detection", {}, viewer_).status, 200);
}

TEST_F(SettingsRoutesTest, StepUpBindsTheAssertionToTheActionAndItsArguments) {
  require_step_up();
  // The same arguments are reused for every attempt that should match, because the challenge is
  // tied to the action and its arguments together.
  const json first{{"category_key", "detect_ip_addresses"}};

  // Without a passkey a sensitive action is refused; a non-sensitive one runs.
  const HttpResponse no_passkey = action("toggle_pii_category", first, human_);
  EXPECT_EQ(no_passkey.status, 403);
  EXPECT_EQ(body_of(no_passkey), (json{{"error", "passkey_enrollment_required"}, {"enroll_url", "/security"}}));
  EXPECT_EQ(action("set_notifications_detail", {{"level", "standard"}}, human_).status, 200);

  enrol_passkey();
  const HttpResponse challenge = action("toggle_pii_category", first, human_);
  ASSERT_EQ(challenge.status, 428);
  EXPECT_EQ(body_of(challenge)["error"], "step_up_required");
  EXPECT_TRUE(body_of(challenge)["webauthn_options"].is_object());

  // Retried with other arguments: the challenge no longer matches.
  json other{{"category_key", "detect_financial_figures"}, {"webauthn_assertion", assertion_for(challenge)}};
  // The assertion itself is genuine, but its challenge was issued for detect_ip_addresses. The
  // route finds no challenge for these arguments and answers 400, where a failed verification
  // answers 401.
  const HttpResponse expired = action("toggle_pii_category", other, human_);
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(body_of(expired), (json{{"error", "step_up_expired"}}));

  // Nor does an assertion made for one action release another, even while
  // that other action has a live challenge of its own.
  const HttpResponse for_rules = action("remove_policy_rule", {{"rule_id", "r-1"}}, human_);
  // The rule does not have to exist: the passkey is asked for before the controller sees the
  // arguments.
  ASSERT_EQ(for_rules.status, 428);
  // Gives the toggle a live challenge of its own. Without it the crossed attempt would be refused
  // with 400 for having no challenge, and would not show that the assertion is checked against the
  // right one.
  ASSERT_EQ(action("toggle_pii_category", first, human_).status, 428);
  json crossed = first;
  crossed["webauthn_assertion"] = assertion_for(for_rules);
  const HttpResponse foreign = action("toggle_pii_category", crossed, human_);
  EXPECT_EQ(foreign.status, 401);
  EXPECT_FALSE(body_of(foreign)["error"].get<std::string>().empty());
  // Looks for the key and not for the file, because the notification change earlier in this test
  // was allowed to run.
  EXPECT_FALSE(stored().contains("pii_detection"));

  // The matching retry runs the action, once.
  const HttpResponse again = action("toggle_pii_category", first, human_);
  // Asks for a fresh challenge, so the matching retry does not depend on what the refused attempts
  // left behind.
  ASSERT_EQ(again.status, 428);
  json matching = first;
  matching["webauthn_assertion"] = assertion_for(again);
  const HttpResponse done = action("toggle_pii_category", matching, human_);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(body_of(done)["general"]["pii_ip"], false);
  // Sending the same body again is refused because the success used up the challenge. If it ran
  // twice, the second toggle would switch the category back on.
  EXPECT_EQ(body_of(action("toggle_pii_category", matching, human_)), (json{{"error", "step_up_expired"}}));

  // An assertion the verifier refuses answers 401 with its message.
  const HttpResponse fourth = action("toggle_pii_detection", {}, human_);
  ASSERT_EQ(fourth.status, 428);
  json forged = assertion_for(fourth);
  // Only the signature is replaced. The challenge and arguments still match, so the refusal comes
  // from the verification and not from the lookup.
  forged["response"]["signature"] = "AAAA";
  const HttpResponse refused = action("toggle_pii_detection", {{"webauthn_assertion", forged}}, human_);
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(body_of(refused)["error"].get<std::string>().empty());
  // The pii_detection section exists by now, from the category toggle that succeeded, so the check
  // is that this action added no enabled key to it.
  EXPECT_EQ(stored()["pii_detection"].contains("enabled"), false);
}

// Every settings post that changes what a rule or the gate decides asks,
// in each step-up state, exactly what the card's Confirm of a proposed rule
// asks: nothing while step-up is off, a passkey whenever the person has
// one, an enrolment while one is required and none is enrolled. The walk
// goes over the real route table, so a new post is covered or fails here.
TEST_F(SettingsRoutesTest, EveryChangeOfWhatTheGateDecidesAsksWhatTheCardsConfirmAsks) {
  // The order matters because an enrolment is never undone: the states without a passkey have to
  // come before the ones with it. The last state shows that an enrolled passkey is not asked for
  // while step-up is off.
  const struct {
    const char* name;
    bool enabled;
    bool require;
    bool enrol;  // a passkey is enrolled from this state on
  } states[] = {
      {"off", false, false, false},
      {"on, no passkey", true, false, false},
      {"required, none enrolled", true, true, false},
      {"on with a passkey", true, false, true},
      {"required with a passkey", true, true, true},
      {"off with a passkey", false, false, true},
  };
  // This second table is only read for its patterns and methods, so default options are enough.
  // The requests themselves go through app_.
  SettingsRouteOptions walked;
  walked.controller = controller_;
  walked.sessions = sessions_;
  const std::vector<Route> routes = settings_routes(walked);
  bool enrolled = false;
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    StepUpConfig config;
    config.enabled = state.enabled;
    config.rp_id = "localhost";
    config.require_passkey = state.require;
    step_up_ = std::make_shared<LiveStepUpConfig>(config);
    build();
    if (state.enrol && !enrolled) {
      enrol_passkey();
      enrolled = true;
    }
    const std::string card = asked_of(confirm_a_proposed_rule(human_));
    // Pins the card's own answer as well, so the card and the settings cannot drift together
    // unnoticed. Enabled with a passkey gives "a passkey", enabled and required without one gives
    // "an enrolment", and enabled but not required without one gives "nothing", as does every
    // disabled state.
    EXPECT_EQ(card, state.enabled && (enrolled || state.require) ? (enrolled ? "a passkey" : "an enrolment")
                                                                 : "nothing");
    for (const Route& route : routes) {
      if (std::find(route.methods.begin(), route.methods.end(), "POST") == route.methods.end()) continue;
      SCOPED_TRACE(route.pattern);
      if (route.pattern == SETTINGS_ACTION_PATH) {
        for (const std::string_view name : SENSITIVE_ACTIONS) {
          SCOPED_TRACE(name);
          // The arguments are left empty on purpose. Where step-up applies it must be asked before
          // the arguments are checked, or the 400 for a missing one would read as "nothing" and
          // differ from the card.
          EXPECT_EQ(asked_of(action(std::string(name), json::object(), human_)), card);
        }
        // Exempt: it changes nothing a rule or the gate decides.
        EXPECT_EQ(asked_of(action("set_notifications_detail", {{"level", "standard"}}, human_)), "nothing");
      } else if (route.pattern == SETTINGS_UPLOAD_PATH) {
        EXPECT_EQ(asked_of(upload({{"file", "{\"version\": 1}", "org.json"}}, human_)), card);
      } else {
        // Quit: its own confirmation, and nothing that is gated changes.
        ASSERT_EQ(route.pattern, SETTINGS_QUIT_PATH);
      }
    }
  }
}

// ---- quit ----

TEST_F(SettingsRoutesTest, QuitAnswersFirstAndThenStops) {
  const HttpResponse response = quit({{"confirmed", true}}, human_);
  ASSERT_EQ(response.status, 200);
  ASSERT_TRUE(response.stream);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  // Serving the request only prepares the stream; the shutdown hook has not been called yet.
  EXPECT_EQ(*stops_, 0);

  asio::io_context io;
  std::optional<int> stops_at_write;
  // Copies the stop counter at the moment the answer is written. Reading 0 here and 1 after the
  // run proves that the answer goes out before the shutdown is requested.
  RecordingSink sink([&] { stops_at_write = *stops_; });
  // The completion handler rethrows, so an exception inside the stream comes out of io.run() and
  // fails the test.
  asio::co_spawn(io, response.stream(sink), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  ASSERT_EQ(sink.chunks.size(), 1u);
  EXPECT_EQ(json::parse(sink.chunks[0]), (json{{"status", "quitting"}}));
  // If no write happened the optional is still empty, which does not equal 0, so this fails too.
  EXPECT_EQ(stops_at_write, 0);
  EXPECT_EQ(*stops_, 1);
}

TEST_F(SettingsRoutesTest, QuitRefusals) {
  // The last rows before the separated one show that confirmed must be the JSON value true: the
  // text "true" and the number 1 are both refused.
  const struct {
    const char* name;
    bool allow_quit;
    bool separated;
    std::string session;
    std::string body;  // csrf added when it is an object
    int status;
    std::optional<json> reply;
  } cases[] = {
      {"no session", true, false, "", "{\"confirmed\": true}", 401, std::nullopt},
      {"not JSON", true, false, human_, "{confirmed", 400, json{{"error", "invalid JSON body"}}},
      {"no csrf", true, false, human_, "[true]", 401, json{{"error", "unauthorized"}}},
      {"disabled", false, false, human_, "{\"confirmed\": true}", 403,
       json{{"error", "quitting Corvane from the web is disabled"}}},
      {"unconfirmed", true, false, human_, "{}", 400, json{{"error", "confirmation required"}}},
      {"confirmed as text", true, false, human_, "{\"confirmed\": \"true\"}", 400,
       json{{"error", "confirmation required"}}},
      {"confirmed as a number", true, false, human_, "{\"confirmed\": 1}", 400,
       json{{"error", "confirmation required"}}},
      {"unattested on a separated install", true, true, viewer_, "{\"confirmed\": true}", 403,
       human_refusal("quit Corvane")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    allow_quit_ = c.allow_quit;
    separated_ = c.separated;
    build();
    std::string body = c.body;
    json parsed = json::parse(body, nullptr, false);
    // The csrf goes in only when the body parses as an object. The unparsable row and the list row
    // are sent exactly as written, since adding a key would repair the first or throw on the
    // second.
    if (!parsed.is_discarded() && parsed.is_object()) {
      parsed["csrf"] = c.session;
      body = parsed.dump();
    }
    const HttpResponse response = send("POST", std::string(SETTINGS_QUIT_PATH), c.session, body);
    EXPECT_EQ(response.status, c.status);
    // Only a stream can request the shutdown, so a refusal without one cannot stop the program.
    EXPECT_FALSE(response.stream);
    if (c.reply) {
      EXPECT_EQ(body_of(response), *c.reply);
    } else {
      EXPECT_EQ(body_of(response), json({{"error", "unauthorized"}}));
    }
  }
  // Quitting must not be reachable as a generic action, where the check for confirmed would not
  // apply.
  EXPECT_FALSE(is_allowed_settings_action("quit_app"));
  // The last row left quitting allowed, so only the separation is set again here. A person's
  // session passes where the unattested one was refused.
  separated_ = true;
  build();
  EXPECT_EQ(quit({{"confirmed", true}}, human_).status, 200);
  EXPECT_EQ(*stops_, 0);  // only the written answer's stream asks to stop
}

// ---- the organisation bundle upload ----

TEST_F(SettingsRoutesTest, UploadRefusals) {
  const std::string bundle = "{\"version\": 1}";
  // A complete and valid form. It is reused with no session, and later with a foreign origin, so
  // each refusal has a single cause.
  const std::string good_file = form_body({{"file", bundle, "org.json"}, {"csrf", human_, std::nullopt}});
  const struct {
    const char* name;
    std::string session;
    std::string body;
    int status;
    std::optional<json> reply;
  } cases[] = {
      {"no session", "", good_file, 401, std::nullopt},
      {"no csrf", human_, form_body({{"file", bundle, "org.json"}}), 401, json{{"error", "unauthorized"}}},
      {"csrf sent as a file", human_, form_body({{"file", bundle, "org.json"}, {"csrf", human_, "c.txt"}}), 401,
       json{{"error", "unauthorized"}}},
      {"no file", human_, form_body({{"csrf", human_, std::nullopt}}), 400, json{{"error", "missing file"}}},
      {"file as a plain field", human_, form_body({{"file", bundle, std::nullopt}, {"csrf", human_, std::nullopt}}),
       400, json{{"error", "missing file"}}},
      {"one byte over the limit", human_,
       form_body({{"file", bundle_of_size(MAX_ORG_CONFIG_BYTES + 1), "org.json"}, {"csrf", human_, std::nullopt}}),
       400, json{{"error", "file too large"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = upload_raw(c.body, c.session);
    EXPECT_EQ(response.status, c.status);
    if (c.reply) {
      EXPECT_EQ(body_of(response), *c.reply);
    } else {
      EXPECT_EQ(body_of(response), json({{"error", "unauthorized"}}));
    }
    // Checked after every row, because the rows share one install and a bundle written by any of
    // them would remain.
    EXPECT_FALSE(std::filesystem::exists(org_dir() / "org_config.json"));
  }

  const HttpResponse cross = send("POST", std::string(SETTINGS_UPLOAD_PATH), human_, good_file, "http://evil.example",
                                  "multipart/form-data; boundary=" + std::string(BOUNDARY));
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(body_of(cross), (json{{"error", "cross-origin request rejected"}}));

  // The part breaks off before the blank line that ends its headers, so the form cannot be read.
  // The detail is checked only for the word boundary, which leaves the parser free in its wording.
  const HttpResponse malformed = upload_raw("--" + std::string(BOUNDARY) + "\r\nno blank line", human_);
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(body_of(malformed)["error"], "invalid form body");
  EXPECT_THAT(body_of(malformed)["detail"].get<std::string>(), HasSubstr("boundary"));

  // Not a form at all: it carries no anti-forgery field, whatever its body.
  const HttpResponse not_a_form = send("POST", std::string(SETTINGS_UPLOAD_PATH), human_,
                                       json{{"csrf", human_}}.dump(), std::string(ORIGIN), "application/json");
  EXPECT_EQ(not_a_form.status, 401);

  separated_ = true;
  build();
  // The form is complete and carries the viewer's own csrf, so the session's provenance is the
  // only reason left to refuse it.
  const HttpResponse unattested = upload({{"file", bundle, "org.json"}}, viewer_);
  EXPECT_EQ(unattested.status, 403);
  EXPECT_EQ(body_of(unattested), human_refusal("install an organization config bundle"));
  EXPECT_FALSE(std::filesystem::exists(org_dir() / "org_config.json"));
}

TEST_F(SettingsRoutesTest, UploadAtTheLimitInstallsAndAnswersTheSnapshot) {
  // The file has exactly the permitted size, so the request around it is larger. That this passes
  // shows the limit is applied to the file's bytes and not to the whole form.
  const HttpResponse response = upload({{"file", bundle_of_size(MAX_ORG_CONFIG_BYTES), "org.json"}}, human_);
  ASSERT_EQ(response.status, 200);
  const json state = body_of(response);
  EXPECT_EQ(state["error"], "");
  EXPECT_EQ(state["general"]["org_installed"], true);
  EXPECT_TRUE(state["connectors"][0].contains("icon_data_uri"));
  EXPECT_TRUE(std::filesystem::exists(org_dir() / "org_config.json"));

  // A refused bundle is an answer too: the snapshot carries the refusal.
  const HttpResponse refused = upload({{"file", "[1, 2]", "org.json"}}, human_);
  // Valid JSON that is not a bundle still answers 200. The page redraws from the snapshot, so it
  // has to look at the error field and not only at the status.
  ASSERT_EQ(refused.status, 200);
  EXPECT_THAT(body_of(refused)["error"].get<std::string>(), HasSubstr("doesn't look like"));
}

TEST_F(SettingsRoutesTest, TheFirstSignedBundleNeedsConsentToPinItsKey) {
  const auto pair = generate_keypair();
  // Every row uploads this same signed text, so only the confirm_pin value decides the outcome.
  const std::string signed_bundle = sign_bundle({{"version", 1}}, pair.private_key).dump();

  // Unsigned bundles never ask.
  EXPECT_EQ(upload({{"file", "{\"version\": 1}", "org.json"}}, human_).status, 200);

  // Consent is true, 1 or on in any case, without trimming: " true" with a leading space is
  // refused, and so is "yes". Anything not recognised counts as no consent, so the key is not
  // pinned by mistake.
  const struct {
    const char* value;
    bool consent;
  } cases[] = {{"yes", false}, {"0", false},  {"", false},   {" true", false}, {"false", false}, {"true", true},
               {"TRUE", true}, {"True", true}, {"1", true},  {"on", true},     {"On", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A row with consent pins the key, and a later row would then not be asked at all. Removing
    // the pin first makes each row a first signed bundle again; removing a file that is not there
    // does no harm.
    std::filesystem::remove(pinned_public_key_path(org_dir()));
    const HttpResponse response =
        upload({{"file", signed_bundle, "org.json"}, {"confirm_pin", c.value, std::nullopt}}, human_);
    if (c.consent) {
      EXPECT_EQ(response.status, 200);
      EXPECT_TRUE(std::filesystem::exists(pinned_public_key_path(org_dir())));
    } else {
      EXPECT_EQ(response.status, 409);
      EXPECT_EQ(body_of(response), (json{{"error", "pin_confirmation_required"}, {"detail", PIN_DETAIL}}));
      EXPECT_FALSE(std::filesystem::exists(pinned_public_key_path(org_dir())));
    }
  }

  // Signed by the key already pinned: no question.
  const std::string update = sign_bundle({{"version", 2}}, pair.private_key).dump();
  // Relies on the last row having given consent and left the key pinned. No confirm_pin is sent,
  // and version 2 is still installed.
  const HttpResponse pinned = upload({{"file", update, "org.json"}}, human_);
  ASSERT_EQ(pinned.status, 200);
  EXPECT_EQ(body_of(pinned)["error"], "");
  EXPECT_EQ(json::parse(read_file(org_dir() / "org_config.json"))["version"], 2);
}

TEST_F(SettingsRoutesTest, UploadStepUpIsBoundToTheFileBytes) {
  require_step_up();
  enrol_passkey();
  const std::string bundle = "{\"version\": 1}";
  const HttpResponse challenge = upload({{"file", bundle, "org.json"}}, human_);
  ASSERT_EQ(challenge.status, 428);

  // Kept as text because the form carries the assertion as a field holding JSON.
  const std::string assertion = assertion_for(challenge).dump();
  // The file differs in one digit, version 2 for version 1, and that is enough for the earlier
  // challenge not to match.
  const HttpResponse other_file =
      upload({{"file", "{\"version\": 2}", "org.json"}, {"webauthn_assertion", assertion, std::nullopt}}, human_);
  EXPECT_EQ(other_file.status, 400);
  EXPECT_EQ(body_of(other_file), (json{{"error", "step_up_expired"}}));
  EXPECT_FALSE(std::filesystem::exists(org_dir() / "org_config.json"));

  // An assertion field that is no JSON object counts as none.
  EXPECT_EQ(upload({{"file", bundle, "org.json"}, {"webauthn_assertion", "[1]", std::nullopt}}, human_).status, 428);
  // An empty assertion field counts as none as well. This answer's challenge is the one the
  // successful upload below signs, with the same file bytes.
  const HttpResponse again = upload({{"file", bundle, "org.json"}, {"webauthn_assertion", "", std::nullopt}}, human_);
  ASSERT_EQ(again.status, 428);
  const HttpResponse done = upload(
      {{"file", bundle, "org.json"}, {"webauthn_assertion", assertion_for(again).dump(), std::nullopt}}, human_);
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(std::filesystem::exists(org_dir() / "org_config.json"));
}

// ---- the audit workbook ----

TEST_F(SettingsRoutesTest, DownloadAnswersThisWeeksWorkbook) {
  const HttpResponse unauthenticated = send("GET", std::string(SETTINGS_DOWNLOAD_PATH), "");
  EXPECT_EQ(unauthenticated.status, 401);

  // The page draws the answer: its state, whose error says why there is
  // no workbook; a browser sent here directly goes back to the page.
  const HttpResponse nothing = send("GET", std::string(SETTINGS_DOWNLOAD_PATH), viewer_);
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(body_of(nothing)["error"], "No audit log for this week yet.");
  EXPECT_TRUE(body_of(nothing).contains("connectors"));
  HttpRequest navigation = request_for("GET", std::string(SETTINGS_DOWNLOAD_PATH), viewer_);
  // Browsers send this header when a person opens the address directly, while a script's fetch
  // sends another mode. It is what turns the 404 with its JSON state into a redirect to the page.
  navigation.headers.set("Sec-Fetch-Mode", "navigate");
  const HttpResponse redirected = serve(app_, navigation);
  EXPECT_EQ(redirected.status, 303);
  EXPECT_EQ(redirected.headers.get("Location"), "/settings");

  record_an_approved_read();

  const HttpResponse workbook = send("GET", std::string(SETTINGS_DOWNLOAD_PATH), viewer_);
  ASSERT_EQ(workbook.status, 200);
  EXPECT_EQ(workbook.headers.get("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(workbook.headers.get("Content-Disposition"),
            "attachment; filename=\"" + current_week(*clock_) + ".xlsx\"");
  EXPECT_EQ(workbook.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(workbook.body.substr(0, 2), "PK");  // a zip container
  // Comparing with the file on disk shows that the answer is the stored workbook, byte for byte,
  // beside the log it was made from.
  EXPECT_EQ(workbook.body,
            read_file(authority_dir() / "logs" / "audit" / (current_week(*clock_) + ".xlsx")));
}

// Serves `slow` while the only worker is held, and `page` meanwhile: work
// done on the loop would finish regardless, work on a worker cannot until
// the worker is released. Every prompt thread stays taken by a card
// waiting for the person throughout: the pages' work never queues behind
// them. Answers the slow response.
HttpResponse served_while_the_worker_is_held(const HttpHandler& app, HttpRequest slow, HttpRequest page) {
  auto workers = std::make_shared<WorkerPool>("cv-test-slow", 1);
  std::promise<void> release;
  // Occupies the only worker until release is set, so anything posted to this pool afterwards has
  // to wait.
  workers->post([held = release.get_future().share()] { held.wait(); });
  policy::set_page_work_executor_for_tests(workers);
  auto prompts = std::make_shared<WorkerPool>("cv-test-prompt", 1);
  std::promise<void> answered_prompt;
  prompts->post([held = answered_prompt.get_future().share()] { held.wait(); });
  policy::set_popup_executor_for_tests(prompts);
  // Restores the global executors on every way out, including a failed check that throws. It is
  // declared after both pools, so its destructor runs before theirs and frees the waiting prompt
  // task first.
  struct Restore {
    std::promise<void>& answered_prompt;
    ~Restore() {
      answered_prompt.set_value();
      policy::set_page_work_executor_for_tests(nullptr);
      policy::set_popup_executor_for_tests(nullptr);
    }
  } restore{answered_prompt};

  asio::io_context io;
  std::optional<HttpResponse> answered;
  std::optional<HttpResponse> rendered;
  // The slow request is started first, so its work is already waiting when the page is served on
  // the same loop.
  asio::co_spawn(io, app(slow), [&](std::exception_ptr, HttpResponse r) { answered = std::move(r); });
  asio::co_spawn(io, app(page), [&](std::exception_ptr, HttpResponse r) { rendered = std::move(r); });
  corvane::testing::run_until(io, [&] { return rendered.has_value(); });
  EXPECT_EQ(rendered->status, 200);
  // The page has been answered and the slow request has not, so its work must be waiting for the
  // held worker. Had it run on the loop it would have finished before the page.
  EXPECT_FALSE(answered.has_value()) << "the work ran on the loop";

  release.set_value();
  corvane::testing::run_until(io, [&] { return answered.has_value(); });
  // The made-up 599 shows up as a wrong status in the caller's checks if no answer ever came.
  return answered.value_or(HttpResponse::text(599, "no answer"));
}

TEST_F(SettingsRoutesTest, TheWorkbookIsBuiltOffTheLoop) {
  // Without an entry the download would answer 404 and there would be no workbook to build.
  record_an_approved_read();

  const HttpResponse workbook =
      served_while_the_worker_is_held(app_, request_for("GET", std::string(SETTINGS_DOWNLOAD_PATH), viewer_),
                                      request_for("GET", std::string(SETTINGS_PAGE_PATH), viewer_));
  EXPECT_EQ(workbook.status, 200);
  EXPECT_EQ(workbook.body.substr(0, 2), "PK");
}

// A megabyte of bundle is parsed, verified and written by a worker: 10,000
// levels of nesting once held the loop for seconds.
TEST_F(SettingsRoutesTest, TheBundleIsReadAndInstalledOffTheLoop) {
  // The csrf is added by hand because the request is built directly and does not go through
  // upload().
  const std::string body = form_body({{"file", "{\"version\": 1}", "org.json"}, {"csrf", human_, std::nullopt}});
  HttpRequest posted = request_for("POST", std::string(SETTINGS_UPLOAD_PATH), human_, body, std::string(ORIGIN),
                                   "multipart/form-data; boundary=" + std::string(BOUNDARY));
  const HttpResponse answer =
      served_while_the_worker_is_held(app_, posted, request_for("GET", std::string(SETTINGS_PAGE_PATH), viewer_));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body_of(answer)["error"], "");
  EXPECT_EQ(json::parse(read_file(org_dir() / "org_config.json")), json({{"version", 1}}));

  // The deepest upload is refused in words, and nothing is written.
  const std::string deep = "{\"version\":2,\"x\":" + std::string(50'000, '[') + std::string(50'000, ']') + "}";
  // The file opens 50,000 lists inside one object, far beyond the 128 levels allowed, in only
  // about 100 KB. The refusal is therefore about its depth and not its size.
  const HttpResponse refused = upload({{"file", deep, "org.json"}}, human_);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(body_of(refused)["error"],
            "Could not read that file as JSON: the JSON nests more than 128 levels deep");
  // The refused file claimed version 2, so finding version 1 shows that the installed bundle was
  // not replaced.
  EXPECT_EQ(json::parse(read_file(org_dir() / "org_config.json")), json({{"version", 1}}));
}

// ---- the page ----

TEST_F(SettingsRoutesTest, PageCarriesTheDocumentPasskeyScriptAndBridge) {
  // Sets a detail other than the default minimal, so the value found in the page must have been
  // read from the settings.
  write_settings("web: {notifications: {detail: detailed}}\n");
  const struct {
    const char* path;
    bool connectors;
  } cases[] = {{"/settings", false}, {"/settings/connectors", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse page = send("GET", c.path, viewer_);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
    const std::string& html = page.body;
    EXPECT_THAT(html, HasSubstr("<title>Corvane \u2014 Settings</title>"));
    EXPECT_THAT(html, HasSubstr("window.__cvInitialState"));
    EXPECT_THAT(html, HasSubstr("\"icon_data_uri\":"));
    EXPECT_THAT(html, HasSubstr("function cvWebauthnGet"));
    EXPECT_THAT(html, HasSubstr("id=\"cv-org-config-input\" accept=\".json,application/json\""));
    EXPECT_THAT(html, HasSubstr("var CSRF = \"" + viewer_ + "\";"));
    EXPECT_THAT(html, HasSubstr("var REPO_URL = \"" + std::string(REPO_URL) + "\";"));
    EXPECT_THAT(html, HasSubstr("DETAIL = \"detailed\""));
    if (c.connectors) {
      EXPECT_THAT(html, HasSubstr("window.__cvInitialSection = \"connectors\""));
    } else {
      // The searched text includes the equals sign, so a script that merely reads the variable
      // does not count as setting it.
      EXPECT_THAT(html, Not(HasSubstr("window.__cvInitialSection = ")));
    }
    // Every script runs under the response's one nonce.
    const std::string nonce = csp_nonce(page);
    // Stops here on an empty nonce, since the loop would otherwise accept scripts whose nonce
    // attribute is empty.
    ASSERT_FALSE(nonce.empty());
    std::size_t scripts = 0;
    // Continues one character after each hit, so every opening script tag is visited and must
    // begin with the response's nonce. A script without it would be blocked by the browser under
    // this policy.
    for (auto pos = html.find("<script"); pos != std::string::npos; pos = html.find("<script", pos + 1)) {
      ++scripts;
      const std::string opening = "<script nonce=\"" + nonce + "\"";
      EXPECT_EQ(html.substr(pos, opening.size()), opening);
    }
    // Guards against the loop finding few scripts or none and passing without having checked much.
    EXPECT_GE(scripts, 4u);
  }
  EXPECT_EQ(send("GET", "/settings", "").status, 401);
}

TEST_F(SettingsRoutesTest, PageShowsTheEnrolmentBannerWhileAPasskeyIsMissing) {
  // As the daemon does as it starts: a page never reads them itself.
  refresh_step_up_banner_facts();
  // Step-up is not configured yet, so a missing passkey is no reason for a banner.
  EXPECT_THAT(send("GET", "/settings", human_).body, Not(HasSubstr("no passkey is enrolled")));
  require_step_up();
  EXPECT_THAT(send("GET", "/settings", human_).body, HasSubstr("no passkey is enrolled"));
  enrol_passkey();
  // Nothing in the test refreshes the facts between the enrolment and this page, so the enrolment
  // has to bring them up to date itself.
  EXPECT_THAT(send("GET", "/settings", human_).body, Not(HasSubstr("no passkey is enrolled")));
}

// ---- tables and helpers ----

TEST(SettingsRouteTables, AllowlistAndClassification) {
  for (auto name : SENSITIVE_ACTIONS) {
    EXPECT_TRUE(is_allowed_settings_action(name)) << name;
    EXPECT_TRUE(is_sensitive_settings_action(name)) << name;
  }
  for (auto name : NON_SENSITIVE_ACTIONS) {
    EXPECT_TRUE(is_allowed_settings_action(name)) << name;
    EXPECT_FALSE(is_sensitive_settings_action(name)) << name;
  }
  // These names must stay unreachable through the generic action, including the bundle install,
  // which has its own route with a size limit and key confirmation. The empty name must not match
  // either.
  for (auto name : {"quit_app", "install_org_config_bytes", "snapshot", "export_audit_log_path", ""}) {
    EXPECT_FALSE(is_allowed_settings_action(name)) << name;
  }

  // The handlers are never run; the classification looks only at methods and patterns.
  auto noop = [](HttpRequest&) -> asio::awaitable<HttpResponse> { co_return HttpResponse{}; };
  std::vector<Route> routes = {{{"POST"}, std::string(SETTINGS_QUIT_PATH), noop},
                               {{"POST"}, std::string(SETTINGS_ACTION_PATH), noop},
                               {{"GET"}, "/api/settings/other", noop}};
  // The unclassified path passes while it only answers GET. The same path with POST, added next,
  // is refused, so a new post cannot be registered without being classified.
  EXPECT_NO_THROW(check_settings_route_classification(routes));
  routes.push_back({{"POST"}, "/api/settings/other", noop});
  EXPECT_THROW(check_settings_route_classification(routes), RuntimeError);
  routes.back().methods.clear();  // every method, POST included
  EXPECT_THROW(check_settings_route_classification(routes), RuntimeError);
}

TEST(SettingsRouteTables, ArgumentConversion) {
  using T = SettingsArgType;
  // The rows mark the edges of each type. Text holding only digits becomes a number, but "-4" is
  // refused although the number -5 is accepted. 3.9 is cut to 3, a boolean is never an integer,
  // and null becomes empty text, which is why a null notification level is ignored.
  const struct {
    const char* name;
    T type;
    json value;
    std::optional<json> expected;  // none: refused
    const char* error;
  } cases[] = {
      {"text", T::text, "a", json("a"), ""},
      {"null as text", T::text, nullptr, json(""), ""},
      {"number as text", T::text, 5, std::nullopt, "expected a string"},
      {"boolean as text", T::text, true, std::nullopt, "expected a string"},
      {"integer", T::integer, -5, json(-5), ""},
      {"digits", T::integer, "42", json(42), ""},
      {"float", T::integer, 3.9, json(3), ""},
      {"boolean as integer", T::integer, false, std::nullopt, "expected an integer"},
      {"signed digits", T::integer, "-4", std::nullopt, "expected an integer"},
      {"empty text as integer", T::integer, "", std::nullopt, "expected an integer"},
      {"null as integer", T::integer, nullptr, std::nullopt, "expected an integer"},
      {"list as integer", T::integer, json::array({1}), std::nullopt, "expected an integer"},
      {"truthy text", T::boolean, "x", json(true), ""},
      {"zero", T::boolean, 0, json(false), ""},
      {"empty list", T::boolean, json::array(), json(false), ""},
      {"anything", T::any, json::array({"read"}), json::array({"read"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(convert_settings_argument(c.type, c.value), *c.expected);
      continue;
    }
    try {
      convert_settings_argument(c.type, c.value);
      // Reached only if the conversion did not throw. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

TEST(SettingsRouteTables, PushedSnapshotsGainIcons) {
  // The three rows stand for a known icon, an icon name without an image, and a row with no icon
  // key at all.
  const ordered_json snapshot = {
      {"error", ""},
      {"connectors", ordered_json::array({{{"key", "gmail"}, {"icon", "gmail"}},
                                          {{"key", "mystery"}, {"icon", "mystery"}},
                                          {{"key", "bare"}}})}};
  const ordered_json augmented = augment_connectors_with_icons(snapshot);
  EXPECT_EQ(augmented["connectors"][0]["icon_data_uri"], icon_data_uri(connector_icon_path("gmail")));
  EXPECT_THAT(augmented["connectors"][0]["icon_data_uri"].get<std::string>(), HasSubstr("data:image/png;base64,"));
  // Both kinds of missing icon give an empty string and not an absent field, so the page can read
  // icon_data_uri from every row.
  EXPECT_EQ(augmented["connectors"][1]["icon_data_uri"], "");
  EXPECT_EQ(augmented["connectors"][2]["icon_data_uri"], "");
  EXPECT_EQ(augmented["error"], "");
  // Anything without connector rows passes unchanged.
  EXPECT_EQ(augment_connectors_with_icons(ordered_json{{"status", "quitting"}}), (ordered_json{{"status", "quitting"}}));
}

}  // namespace
}  // namespace corvane::web
