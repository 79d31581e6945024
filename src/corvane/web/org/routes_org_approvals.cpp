// The org approval pages: the list, the card with its org bridge, the
// details feed, the id stream and the service worker, and the order the
// routes are mounted in. The decide routes live in org_decide.cpp and the
// re-login step-up in org_idp_step_up.cpp.
#include "corvane/web/org/routes_org_approvals.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/approvals/approval_list_page.hpp"
#include "corvane/web/approvals/approval_routes.hpp"
#include "corvane/web/approvals/document_text.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/page_shell.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/org/idp_round_trip.hpp"
#include "corvane/web/org/org_approvals_internal.hpp"
#include "corvane/web/step_up/webauthn_js.hpp"

namespace corvane::web::org {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The email wins over the display name, and the principal id is the last resort, so a person
// lacking both still gets a label.
std::string principal_label(const Principal& principal) {
  if (!principal.email.empty()) return principal.email;
  if (!principal.display_name.empty()) return principal.display_name;
  return principal.id;
}

// Builds the page from the inside out: the person's pending approvals become rows, the rows a list
// body, and the shell wraps that body together with the passkey script. Without a session the
// person goes to sign in and is sent back to this list.
HttpResponse list_page(OrgApprovalApp& app, HttpRequest& request) {
  const auto principal = authenticated(request, *app.options.sessions);
  if (!principal) return login_redirect("/approvals");
  // The list body, the passkey script and the shell all receive this one nonce; a script carrying
  // a different one would not match the page's content security policy.
  const std::string nonce = pinned_nonce(request);

  json rows = json::array();
  for (const auto& approval : app.registry->list_pending(principal->id)) rows.push_back(row_from_approval(*approval));
  ListPageOptions list;
  // The anti-forgery value is derived from the session cookie and serves both the list's decisions
  // and the shell's sign-out form.
  list.csrf = csrf_token(request.cookie(session_cookie_name()).value_or(""));
  list.nonce = nonce;
  std::string body = build_list_html(rows, list);
  body += script_element(nonce, cv_webauthn_js());

  ShellOptions shell;
  shell.title = std::string(APPROVALS_TITLE);
  shell.active = "approvals";
  shell.nonce = nonce;
  shell.nav_items = org_nav_items();
  shell.principal_label = principal_label(*principal);
  // Org mode serves no state stream: no live indicator, no notifications.
  shell.live_updates = false;
  shell.notifications_enabled = false;
  shell.sign_out_csrf = list.csrf;
  return no_store(HttpResponse::html(200, wrap(body, shell)));
}

// The two script elements of the org card bridge: the passkey helpers, then
// window.webkit.messageHandlers.cv posting the document's message with the
// anti-forgery value, running a passkey check or offering the re-login on
// 428, the enrolment link on 403, a refusal's own message above the
// buttons, and leaving for /approvals with a toast once the decision is
// recorded.
constexpr std::string_view ORG_BRIDGE_JS = R"JS((function () {
  "use strict";
  var DECIDE_URL = @URL@;
  var CSRF = @CSRF@;
  var FAILED = @FAILED@;
  function fail(text) { document.body.textContent = text; }
  @NOTICE@
  function offer(text, label, href) {
    document.body.textContent = "";
    var p = document.createElement("p");
    p.appendChild(document.createTextNode(text));
    var a = document.createElement("a");
    a.href = href;
    a.textContent = label;
    p.appendChild(a);
    document.body.appendChild(p);
  }
  function verifyAgain(url) { offer("This approval needs extra verification. ", "Verify by signing in again", url); }
  function leave(message) {
    try { window.sessionStorage.setItem("cv_toast", JSON.stringify({msg: message})); } catch (e) {}
    window.location.replace("/approvals");
  }
  function cvDecide(body) {
    return fetch(DECIDE_URL, {method: "POST", credentials: "same-origin",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
  }
  async function decide(message) {
    var body = Object.assign({}, message, {csrf: CSRF});
    var denial = body.result === "deny" || body.result === "cancel";
    try {
      var response = await cvDecide(body);
      if (response.status === 428) {
        var reply = await response.json().catch(function () { return {}; }) || {};
        if (reply.webauthn_options && window.PublicKeyCredential) {
          try {
            body.webauthn_assertion = await cvWebauthnGet(JSON.stringify(reply.webauthn_options));
          } catch (err) {
            if (reply.idp_stepup_url) { verifyAgain(reply.idp_stepup_url); return; }
            fail(FAILED + " (" + (err && err.message ? err.message : String(err)) + ")");
            return;
          }
          response = await cvDecide(body);
        } else if (reply.idp_stepup_url) {
          verifyAgain(reply.idp_stepup_url);
          return;
        } else {
          fail(FAILED);
          return;
        }
      }
      if (response.status === 403) {
        var refusal = await response.json().catch(function () { return {}; }) || {};
        if (refusal.enroll_url) {
          offer("This organization requires a passkey for this approval. ", "Set up a passkey", refusal.enroll_url);
        } else {
          fail(FAILED);
        }
        return;
      }
      if (response.ok) { leave(denial ? @DENIED@ : @DECIDED@); return; }
      if (response.status === 409) { leave(@ALREADY@); return; }
      var reason = await reasonOf(response);
      if (reason) { notice(reason); return; }
      fail(FAILED);
    } catch (e) {
      fail(FAILED);
    }
  }
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  window.webkit.messageHandlers.cv = {postMessage: function (message) { decide(message); }};
})();)JS";

// Fills the bridge script for one approval. A decision posts to this URL; on a 428 with passkey
// options the script runs the check and posts the same body again with the assertion added. A 409
// leaves for the list as a success does, only with another toast. The id is encoded so that it
// stays a single path segment.
std::string org_bridge_shim(std::string_view approval_id, std::string_view csrf, std::string_view nonce) {
  return bridge_shim_with(ORG_BRIDGE_JS, "/api/approvals/" + url_component(approval_id) + "/decide", csrf, nonce);
}

// Ends in one of four ways: the login redirect, the no-longer-pending page, the preparing page, or
// the approval's own document with the org bridge injected.
HttpResponse card_page(OrgApprovalApp& app, HttpRequest& request) {
  const std::string id = request.path_params["id"];
  const auto principal = authenticated(request, *app.options.sessions);
  if (!principal) return login_redirect("/approvals/" + url_component(id));
  // The registry is asked with the person's id, so an unknown approval and somebody else's both
  // come back null. Those two and an approval whose event is already set share one page and one
  // status. The null test must stay first, since the event is read through the pointer.
  const ApprovalPtr approval = app.registry->get(id, principal->id);
  if (!approval || approval->event().is_set()) {
    return no_store(HttpResponse::html(200, landing_html(NO_LONGER_PENDING_TEXT, false)));
  }
  const std::string document = approval->html();
  // An approval can be registered before its document exists; an empty document gets the preparing
  // page, as there is nothing yet to inject the bridge into.
  if (document.empty()) return no_store(HttpResponse::html(200, landing_html(PREPARING_TEXT, true)));
  // The finished document may already carry a nonce in its own policy. That nonce is taken over
  // for the injected script and set on the request, so document, bridge and response agree; only a
  // document without one uses the request's nonce.
  const std::string nonce = extract_csp_nonce(document).value_or(nonce_for(request));
  set_nonce(request, nonce);
  const std::string csrf = csrf_token(request.cookie(session_cookie_name()).value_or(""));
  return no_store(HttpResponse::html(200, inject_shim(document, org_bridge_shim(id, csrf, nonce))));
}

// Answers errors as JSON rather than redirecting to the login page, since a script reads the
// reply. Unlike the card it doesn't look at the approval's event, so details stay readable for as
// long as the registry returns the approval.
HttpResponse preview(OrgApprovalApp& app, HttpRequest& request) {
  const auto principal = authenticated(request, *app.options.sessions);
  if (!principal) return error_reply(401, "unauthorized");
  const std::string id = request.path_params["id"];
  const ApprovalPtr approval = app.registry->get(id, principal->id);
  if (!approval) return error_reply(404, "not found");
  return no_store(json_reply(200, ordered_json{{"id", id}, {"preview", preview_fields(*approval)}}));
}

HttpResponse id_stream(OrgApprovalApp& app, HttpRequest& request) {
  const auto principal = authenticated(request, *app.options.sessions);
  if (!principal) return error_reply(401, "unauthorized");
  // The stream calls this function after the handler has returned, so it captures its own registry
  // handle and principal id and holds no reference to the request. Each call lists the pending
  // approvals afresh, for that one person.
  return approval_id_stream([registry = app.registry, principal_id = principal->id] {
    std::vector<std::string> ids;
    for (const auto& approval : registry->list_pending(principal_id)) ids.push_back(approval->id);
    return ids;
  });
}

// The answer is a bare function pointer, so only a lambda without captures fits: such a route can
// depend on neither the request nor the app, and serves everybody the same response without a
// session check.
Route plain_route(std::string method, std::string pattern, HttpResponse (*answer)()) {
  Route route;
  route.methods = {std::move(method)};
  route.pattern = std::move(pattern);
  route.handler = [answer](HttpRequest&) { return ready_response(answer()); };
  return route;
}

}  // namespace

namespace {

// Settles the step-up in both directions: it creates the shared object from the options when none
// was given, then copies that object's configuration back. Afterwards options.step_up and the
// shared object hold the same settings, whichever side they came from.
std::shared_ptr<OrgStepUp> shared_of(OrgApprovalOptions& options) {
  if (!options.shared_step_up) {
    options.shared_step_up = std::make_shared<OrgStepUp>(options.step_up, options.issuer_url, options.clock);
  }
  options.step_up = options.shared_step_up->config;
  return options.shared_step_up;
}

}  // namespace

// The options must be initialized first, because the registry is read from them and shared_of
// changes them; shared must precede the members copied from it. C++ follows the order of
// declaration in the class, not this list, so reordering the fields there can break this. The web
// UI is dereferenced without a test and must not be null.
OrgApprovalApp::OrgApprovalApp(OrgApprovalOptions o)
    : options(std::move(o)),
      registry(options.web_ui->deferred_registry()),
      shared(shared_of(options)),
      clock(shared->clock),
      origin(shared->origin),
      secure_cookies(shared->secure_cookies),
      challenges(shared->challenges),
      seal(shared->seal),
      spent(shared->spent) {}

// Encodes everything but letters, digits and "-._~", the slash included: "a/b c" becomes
// "a%2Fb%20c", which can't add a path segment or a query parameter.
std::string url_component(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// The path is encoded as a whole, on top of any encoding inside it. For the id "a b" the card
// passes "/approvals/a%20b", which travels as "%2Fapprovals%2Fa%2520b"; decoding the query once
// restores the path with its own escape intact.
HttpResponse login_redirect(std::string_view next_path) {
  return no_store(HttpResponse::redirect(302, "/login?next=" + url_component(next_path)));
}

std::vector<Route> org_approval_routes(OrgApprovalOptions options) {
  // These checks come before the app is built, because its constructor already reads the registry
  // through the web UI.
  if (!options.web_ui) throw InvalidValueError("The org approval routes need a web approval UI.");
  if (!options.sessions) throw InvalidValueError("The org approval routes need the session store.");
  if (!options.workers) throw InvalidValueError("The org approval routes need worker threads.");
  auto app = std::make_shared<OrgApprovalApp>(std::move(options));

  std::vector<Route> routes;
  // The root needs no session check of its own: the list page it leads to sends a signed-out
  // person on to the login.
  routes.push_back(plain_route("GET", "/", [] { return no_store(HttpResponse::redirect(302, "/approvals")); }));
  routes.push_back(app_route("GET", "/approvals", app, list_page));
  routes.push_back(app_route("GET", "/approvals/{id}", app, card_page));
  // Before the single decide, so "batch" is never read as an approval id.
  routes.push_back(coroutine_route("POST", "/api/approvals/batch/decide", app, org_batch_decide));
  routes.push_back(coroutine_route("POST", "/api/approvals/{id}/decide", app, org_decide));
  routes.push_back(app_route("GET", "/api/approvals/{id}/preview", app, preview));
  routes.push_back(app_route("GET", "/api/approvals/stream", app, id_stream));
  routes.push_back(app_route("GET", "/api/approvals/{id}/stepup/idp", app, stepup_idp_start));
  routes.push_back(app_route("GET", CHANGE_RELOGIN_PATH, app, change_relogin_start));
  Route callback;
  callback.methods = {"GET"};
  callback.pattern = std::string(STEP_UP_CALLBACK_PATH);
  // Passes the shared pointer itself rather than a reference, so the callback can hold the app
  // while the provider's exchange runs on a worker thread.
  callback.handler = [app](HttpRequest& request) { return stepup_callback(app, request); };
  routes.push_back(std::move(callback));
  routes.push_back(plain_route("GET", "/sw.js", [] {
    HttpResponse response = HttpResponse::text(200, std::string(service_worker_js()), "application/javascript");
    response.headers.set("Service-Worker-Allowed", "/");
    // With no-cache the browser may store the script but must revalidate it before reuse, so a
    // changed service worker is picked up.
    response.headers.set("Cache-Control", "no-cache");
    return response;
  }));
  return routes;
}

}  // namespace corvane::web::org
