// The settings page's bridge: the browser side of window.webkit.
// messageHandlers.cv, which turns the document's posted messages into
// requests to the settings routes. It adds the anti-forgery value to every
// post, runs the passkey prompt when an answer asks for one and posts again
// with the assertion, asks before quitting and before pinning a bundle's
// signing key, and maps the four actions that are not posts (the project
// page, the bundle file chooser, the audit download, quit's confirmation)
// onto a link, the hidden file input, a fetched download (whose failure the
// page shows as its error) and a confirmed post.
#include <nlohmann/json.hpp>

#include "corvane/web/approvals/document_text.hpp"
#include "corvane/web/settings/settings_routes_internal.hpp"

namespace corvane::web::settings_routes_detail {
namespace {

// Runs once, as soon as the browser reaches it, and leaves window.webkit.messageHandlers.cv behind
// as its entry point. @CSRF@ and @REPO@ stand without quotes, so the text is not valid JavaScript
// until settings_bridge has filled both. cvWebauthnGet is not defined here: settings_page appends
// the passkey script first. send posts at most twice. upload follows one 409 and one 428 at most,
// so it ends after three posts: 409, then 428, then 200 makes the third carry both confirm_pin and
// the assertion. Clearing input.value afterwards lets the same file be chosen again and still
// raise a change event.
constexpr std::string_view BRIDGE_JS = R"JS((function () {
  "use strict";
  var CSRF = @CSRF@;
  var REPO_URL = @REPO@;
  var UPLOAD_URL = "/api/settings/org_config/upload";
  var DOWNLOAD_URL = "/api/settings/audit_log/download";
  var QUIT_QUESTION = "Quit Corvane? This stops the daemon, including every open approval and settings page.";
  var STOPPED_TEXT = "Its pages no longer answer. Start Corvane again, then open Settings anew.";
  var NO_PASSKEY = "This change needs a passkey, and none is available in this browser.";
  var PROMPT_FAILED = "This change needs your passkey, and the prompt failed: ";
  var input = document.getElementById("cv-org-config-input");

  // Only a snapshot is drawn: quit's {"status": "quitting"} or an unreadable
  // body would redraw the page from nothing.
  function render(state) {
    if (!state || typeof state !== "object" || !state.general || !state.connectors) return;
    if (typeof window.__cvRender === "function") window.__cvRender(state);
  }
  function readJson(response) {
    return response.json().catch(function () { return null; });
  }
  // The assertion a 428 answer asks for, or null once the person has been
  // told why there is none.
  async function assertionFor(reply) {
    if (!reply || !reply.webauthn_options || !window.PublicKeyCredential) {
      window.alert(NO_PASSKEY);
      return null;
    }
    try {
      return await cvWebauthnGet(reply.webauthn_options);
    } catch (err) {
      window.alert(PROMPT_FAILED + (err && err.message ? err.message : String(err)));
      return null;
    }
  }
  function enrolmentNotice(reply) {
    if (reply && reply.enroll_url) {
      window.alert("This change requires a passkey. Set one up at " + reply.enroll_url + ".");
    }
  }

  function postAction(action, body) {
    return fetch("/api/settings/" + encodeURIComponent(action), {
      method: "POST", credentials: "same-origin",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
  }
  async function send(action, payload) {
    var body = Object.assign({}, payload, {csrf: CSRF});
    var response = await postAction(action, body);
    var reply = await readJson(response);
    if (response.status === 428) {
      var assertion = await assertionFor(reply);
      if (!assertion) return;
      body.webauthn_assertion = assertion;
      response = await postAction(action, body);
      reply = await readJson(response);
    }
    if (response.status === 403) { enrolmentNotice(reply); return; }
    if (response.ok) { render(reply); return reply; }
    console.error("Corvane action failed:", action, reply);
  }

  // After Quit nothing answers any more: the page says so and offers no
  // control, rather than "reconnecting…" beside buttons that cannot work.
  function showStopped() {
    if (window.__cvStateStream) window.__cvStateStream.close();
    window.__cvRender = function () {};
    var live = document.getElementById("cv-shell-live");
    if (live) {
      live.setAttribute("data-state", "closed");
      var label = live.querySelector(".cv-shell-live-label");
      if (label) label.textContent = "stopped";
    }
    var app = document.getElementById("app");
    if (app) {
      app.innerHTML = '<div class="cvs-main" role="status"><h1>Corvane has stopped</h1><p class="cvs-text">' +
        STOPPED_TEXT + '</p></div>';
    }
  }

  function postUpload(file, confirmPin, assertion) {
    var form = new FormData();
    form.append("file", file, file.name);
    form.append("csrf", CSRF);
    if (confirmPin) form.append("confirm_pin", "true");
    if (assertion) form.append("webauthn_assertion", JSON.stringify(assertion));
    return fetch(UPLOAD_URL, {method: "POST", credentials: "same-origin", body: form});
  }
  // Each retry keeps what the earlier ones gathered: the pin consent and
  // the assertion.
  async function upload(file) {
    var confirmPin = false;
    var assertion = null;
    for (;;) {
      var response = await postUpload(file, confirmPin, assertion);
      var reply = await readJson(response);
      if (response.status === 409 && !confirmPin && reply && reply.error === "pin_confirmation_required") {
        if (!window.confirm(reply.detail + " Continue?")) return;
        confirmPin = true;
        continue;
      }
      if (response.status === 428 && !assertion) {
        assertion = await assertionFor(reply);
        if (!assertion) return;
        continue;
      }
      if (response.status === 403) { enrolmentNotice(reply); return; }
      if (response.ok && reply) render(reply);
      return;
    }
  }
  input.addEventListener("change", function () {
    var file = input.files && input.files[0];
    if (!file) return;
    upload(file).catch(function (err) { console.error("Corvane upload failed:", err); })
      .finally(function () { input.value = ""; });
  });

  // The workbook, saved under the name the server gives it; when there is
  // none, the answer is the page's state, whose error says why.
  async function download() {
    var response = await fetch(DOWNLOAD_URL, {credentials: "same-origin"});
    if (!response.ok) { render(await readJson(response)); return; }
    var blob = await response.blob();
    var named = /filename="([^"]+)"/.exec(response.headers.get("Content-Disposition") || "");
    var link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = named ? named[1] : "audit.xlsx";
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(function () { URL.revokeObjectURL(link.href); }, 60000);
  }

  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  window.webkit.messageHandlers.cv = {postMessage: function (message) {
    var payload = Object.assign({}, message);
    var action = String(payload.action);
    delete payload.action;
    if (action === "open_repo") { window.open(REPO_URL, "_blank", "noopener"); return; }
    if (action === "install_org_config") { input.click(); return; }
    if (action === "export_audit_log") {
      // A fetch, which carries the page's origin key: a failure is drawn
      // on the page rather than shown as a bare answer.
      download().catch(function (err) { console.error("Corvane export failed:", err); });
      return;
    }
    if (action === "quit_app") {
      if (!window.confirm(QUIT_QUESTION)) return;
      payload.confirmed = true;
    }
    send(action, payload).then(function (reply) {
      if (action === "quit_app" && reply && reply.status === "quitting") showStopped();
    }).catch(function (err) { console.error("Corvane action failed:", action, err); });
  }};
})();)JS";

// Swaps the first occurrence of token for value, in place, and leaves the text alone when the
// token is absent. The value goes in exactly as given, with no quoting or escaping, so the caller
// must pass text that is already valid at that spot in the script.
void replace_token(std::string& text, std::string_view token, const std::string& value) {
  // The search stops at the first match, which is enough because the template holds each token
  // once. A second use of a token in the script would stay unfilled; read the variable it sets
  // instead.
  const auto pos = text.find(token);
  // The check matters because std::string::replace throws std::out_of_range for a position of
  // npos. The value may be longer or shorter than the token: for "@CSRF@" six characters are taken
  // out, and a ten-character literal leaves the text four longer.
  if (pos != std::string::npos) text.replace(pos, token.size(), value);
}

}  // namespace

// Builds the HTML that settings_page appends to the document: the hidden file input, then the
// filled script in an element made with the page's nonce. settings_page passes the same nonce to
// the shell, and passes the request's session as csrf. The script sends that value back in the
// csrf field, which quit and upload_org_config hand to forgery_refusal.
std::string settings_bridge(std::string_view csrf, std::string_view repo_url, std::string_view nonce) {
  // A fresh copy for each page, since the values filled in belong to one request and the template
  // is a constant shared by every call.
  std::string code(BRIDGE_JS);
  // Wrapping the value in json makes it a JSON string, so the literal brings its own quotes: a
  // value of abc has to arrive as "abc" to complete the assignment to CSRF. Quotes added to the
  // template as well would break the script.
  replace_token(code, "@CSRF@", script_literal(nlohmann::json(csrf)));
  // Filled the same way. The script reads this address only for the open_repo action, which opens
  // a new window and posts nothing to the settings routes.
  replace_token(code, "@REPO@", script_literal(nlohmann::json(repo_url)));
  // The input must come before the script, which looks it up by this id and adds a listener to it
  // straight away. Were it placed after, the lookup would give null and the script would throw
  // before it sets messageHandlers.cv, leaving every action on the page without a handler. The id
  // must match the one in the script. The accept list only guides the file chooser;
  // upload_org_config reads and checks the bundle itself.
  return "<input type=\"file\" id=\"cv-org-config-input\" accept=\".json,application/json\" hidden>" +
         script_element(nonce, code);
}

}  // namespace corvane::web::settings_routes_detail
