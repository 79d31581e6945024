// The org settings pages' markup: the rules page, the install-wide privacy
// page, and the frame they share. Every value placed in markup is escaped;
// the privacy page shows the policy as the org-mode filter parses it, so
// what it says is in effect is what a principal's filter enforces.
#include "corvane/web/org/org_settings_internal.hpp"

#include <algorithm>
#include <cctype>

#include "corvane/content/html_escape.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/privacy/privacy_labels.hpp"
#include "corvane/settings/settings_values.hpp"
#include "corvane/web/http/page_shell.hpp"
#include "corvane/web/step_up/webauthn_js.hpp"

namespace corvane::web::org {
namespace {

using nlohmann::ordered_json;

// Placed unescaped inside the style element that org_settings_document writes, so this text must
// never contain a closing style tag. The class names are shared with the markup built below:
// cv-fallback, for example, colours the step-up message, the list of kept files and the note about
// an absent privacy group.
constexpr std::string_view PAGE_CSS =
    ".cv-wrap{max-width:720px;margin:0 auto;padding:0 16px 32px}"
    ".cv-wrap table{border-collapse:collapse;width:100%;margin:8px 0 16px}"
    ".cv-wrap th,.cv-wrap td{text-align:left;padding:6px 8px;border-bottom:1px solid rgba(127,127,127,.25)}"
    ".cv-fallback{color:#b45309}"
    ".cv-empty,.cv-note{color:rgba(127,127,127,.95)}"
    ".cv-remove,.cv-set{display:inline;margin:0}"
    ".cv-wrap select,.cv-wrap input[type=text]{max-width:100%}";

constexpr std::string_view VALUE_PLACEHOLDER =
    "Value -- comma-separated list, or leave blank for a value-less scope";

// Posts the page's forms with fetch, so that a change step-up guards can run
// its round trip: a passkey prompt and the same post with the assertion, or
// the re-login link, after which the page posts the kept change once more
// (the server spends the re-login's verification on exactly that change).
constexpr std::string_view FORMS_JS = R"JS((function () {
  "use strict";
  var KEY = "cv_settings_stepup";
  var FAILED = "This change was not made: ";
  function note(text, label, href) {
    var box = document.getElementById("cv-stepup-note");
    box.textContent = "";
    box.appendChild(document.createTextNode(text));
    if (href) {
      var a = document.createElement("a");
      a.href = href;
      a.textContent = label;
      box.appendChild(a);
    }
    box.hidden = false;
  }
  function post(action, fields) {
    var body = new URLSearchParams();
    fields.forEach(function (f) { body.append(f[0], f[1]); });
    return fetch(action, {method: "POST", credentials: "same-origin", body: body});
  }
  function readJson(response) {
    return response.json().catch(function () { return {}; }).then(function (v) { return v || {}; });
  }
  function relogin(action, fields, url) {
    try { window.sessionStorage.setItem(KEY, JSON.stringify({action: action, fields: fields})); } catch (e) {}
    note("This change needs extra verification. ", "Verify by signing in again", url);
  }
  async function submit(action, fields) {
    var response = await post(action, fields);
    if (response.status === 428) {
      var reply = await readJson(response);
      if (reply.webauthn_options && window.PublicKeyCredential) {
        var assertion;
        try {
          assertion = await cvWebauthnGet(reply.webauthn_options);
        } catch (err) {
          if (reply.idp_stepup_url) { relogin(action, fields, reply.idp_stepup_url); return; }
          note(FAILED + "the passkey prompt failed (" + (err && err.message ? err.message : String(err)) + ").");
          return;
        }
        response = await post(action, fields.concat([["webauthn_assertion", JSON.stringify(assertion)]]));
      } else if (reply.idp_stepup_url) {
        relogin(action, fields, reply.idp_stepup_url);
        return;
      } else {
        note(FAILED + "it needs a passkey, and none is available in this browser.");
        return;
      }
    }
    if (response.ok) { window.location.assign(response.url); return; }
    var refusal = await readJson(response);
    if (response.status === 403 && refusal.enroll_url) {
      note("This change requires a passkey. ", "Set up a passkey", refusal.enroll_url);
      return;
    }
    note(FAILED + (refusal.error || ("status " + response.status)) + ".");
  }
  document.addEventListener("submit", function (event) {
    var form = event.target;
    var action = form && form.getAttribute ? form.getAttribute("action") || "" : "";
    if (action.indexOf("/api/settings/") !== 0) return;
    event.preventDefault();
    var fields = [];
    new FormData(form).forEach(function (value, name) { fields.push([name, String(value)]); });
    submit(action, fields).catch(function (e) { note(FAILED + String(e)); });
  });
  var outcome = new URLSearchParams(window.location.search).get("stepup");
  if (outcome) {
    var kept = null;
    try {
      kept = JSON.parse(window.sessionStorage.getItem(KEY) || "null");
      window.sessionStorage.removeItem(KEY);
    } catch (e) {}
    window.history.replaceState(null, "", window.location.pathname);
    if (outcome === "ok" && kept && typeof kept.action === "string" && Array.isArray(kept.fields)) {
      submit(kept.action, kept.fields).catch(function (e) { note(FAILED + String(e)); });
    } else if (outcome === "error") {
      note(FAILED + "signing in again did not verify it.");
    }
  }
})();)JS";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_settings"); }

std::string esc(std::string_view text) { return html_escape(text); }

// Name and value both go through esc because they land inside double-quoted attributes, so a rule
// id or group key cannot end the attribute early.
std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + esc(name) + "\" value=\"" + esc(value) + "\">";
}

// Leaves the form element open: the caller appends its fields, its button and the closing tag. The
// class and the action are written unescaped, so pass literals, as the callers here do. The action
// must start with /api/settings/ for FORMS_JS to take over the submit; a form with any other
// prefix is posted by the browser itself and skips the step-up handling of a 428 reply. The csrf
// field travels with the others in both cases.
std::string form_open(std::string_view css_class, std::string_view action, std::string_view csrf) {
  std::string out = "<form";
  if (!css_class.empty()) out += " class=\"" + std::string(css_class) + "\"";
  out += " method=\"post\" action=\"" + std::string(action) + "\">" + hidden("csrf", csrf);
  return out;
}

// "apps_script" -> "Apps Script".
std::string connector_heading(std::string_view key) {
  // Each underscore becomes one space and raises the flag that capitalises the next character, so
  // a doubled underscore gives two spaces. The flag starts raised for the first letter.
  std::string out;
  bool start = true;
  for (const char c : key) {
    if (c == '_') {
      out += ' ';
      start = true;
    } else {
      // std::toupper is undefined for negative values other than EOF, and a plain char may be
      // negative, hence the cast to unsigned char first.
      out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      start = false;
    }
  }
  return out;
}

// Builds one select whose options carry scope and verb together, grouped by connector, plus a
// single free-text value field that is shown whatever scope is chosen.
std::string add_rule_form(std::string_view csrf) {
  std::string out = form_open("", "/api/settings/rules/add", csrf);
  // The first option has an empty value, so together with the required attribute the browser
  // refuses to submit until a real scope is picked.
  out += "<div><select name=\"rule_choice\" required><option value=\"\">Select a scope and verb\u2026</option>";
  // Holds pointers so the catalogue can be sorted without copying its entries. They outlive the
  // loop that collects them, so scope_catalogue() has to hand out a reference to lasting storage;
  // a returned temporary would leave them dangling.
  std::vector<const policy::CatalogueEntry*> entries;
  for (const auto& entry : policy::scope_catalogue()) entries.push_back(&entry);
  // Stable: entries of one connector keep the catalogue's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->connector < b->connector; });
  std::string group;
  for (const auto* entry : entries) {
    // Opens a new optgroup when the connector changes, which works only because the entries are
    // sorted by connector. Connectors a, b, a are sorted to a, a, b and give two groups; unsorted
    // they would give three, with a appearing twice.
    if (entry->connector != group || group.empty()) {
      if (!group.empty()) out += "</optgroup>";
      group = entry->connector;
      out += "<optgroup label=\"" + esc(connector_heading(group)) + "\">";
    }
    for (const policy::Verb verb : entry->verbs) {
      const std::string name(policy::to_string(verb));
      // The option value joins entry id and verb with a bar, so one form field says both. An entry
      // with two verbs yields two options, which share the label and differ in the verb.
      out += "<option value=\"" + esc(entry->id + "|" + name) + "\">" + esc(entry->label) + " \u2014 allow " +
             esc(name) + "</option>";
    }
  }
  // The loop closes a group only when the next one starts, so the last is closed here. With an
  // empty catalogue none was opened and nothing is written.
  if (!group.empty()) out += "</optgroup>";
  out += "</select></div><div><input type=\"text\" name=\"value\" size=\"60\" placeholder=\"" +
         esc(VALUE_PLACEHOLDER) + "\"></div><div><button type=\"submit\">Add rule</button></div></form>";
  return out;
}

// One privacy group as the org-mode filter reads it.
struct GroupView {
  // Not owned: points at an element of privacy_group_labels(), which must outlive the view.
  // privacy_policy_view sets it for each group it returns.
  const PrivacyGroupLabels* labels;
  // True when the settings have no key for the group; parsed then holds the block default with no
  // category entries.
  bool absent = false;
  PrivacyGroup parsed;
};

// Returns one entry per known group, in label order, whatever the settings hold. A mapping that is
// not an object is treated as having no groups, so each one comes out absent and blocking.
std::vector<GroupView> privacy_policy_view(const ordered_json& settings) {
  std::vector<GroupView> view;
  for (const auto& labels : privacy_group_labels()) {
    // Starts from the absent case, so the branches below only have to change what the settings
    // really state.
    GroupView group{&labels, true, PrivacyGroup{"block", {}}};
    const std::string key(labels.key);
    const auto it = settings.is_object() ? settings.find(key) : settings.end();
    if (settings.is_object() && it != settings.end()) {
      group.absent = false;
      try {
        // The same call with the same block fallback that change_copy uses to check a change
        // before it is written. If it throws, the assignment never happens and the block
        // placeholder stays, so one malformed group costs a warning in the log rather than the
        // whole page.
        group.parsed = parse_group(*it, key, "block");
      } catch (const std::exception& e) {
        log()->warn("Could not render effective {} policy: {}", key, e.what());
      }
    }
    view.push_back(std::move(group));
  }
  return view;
}

// A switch of the pii_detection section; a value that is no truth value
// reads as its default, as nothing here may fail the page.
bool detection_switch(const ordered_json& section, const std::string& key) {
  const auto it = section.find(key);
  if (it == section.end()) return true;
  // Two fallbacks lead to the same answer: a missing key returns true above, and a value that
  // truth_value cannot read becomes true here. Thus an empty section shows detection and each
  // category as on.
  return truth_value(*it).value_or(true);
}

// An empty `selected` marks the inherit entry, provided with_inherit is set. The policy names are
// written unescaped because they come from the fixed VALID_POLICIES list. If `selected` matches no
// option, none is marked and the browser shows the first.
std::string policy_select(std::string_view selected, bool with_inherit) {
  std::string out = "<select name=\"policy\">";
  if (with_inherit) {
    out += std::string("<option value=\"\"") + (selected.empty() ? " selected" : "") +
           ">(inherit group default)</option>";
  }
  for (const std::string_view policy : VALID_POLICIES) {
    out += "<option value=\"" + std::string(policy) + "\"" + (policy == selected ? " selected" : "") + ">" +
           std::string(policy) + "</option>";
  }
  return out + "</select>";
}

std::string detection_section(const ordered_json& settings, bool editable, std::string_view csrf) {
  const auto found = settings.is_object() ? settings.find("pii_detection") : settings.end();
  // A missing section and one that is not a mapping both become an empty object, so the lookups
  // below always work on an object. The result is a copy, not a reference into the settings.
  const ordered_json section =
      settings.is_object() && found != settings.end() && found->is_object() ? *found : ordered_json::object();
  const bool on = detection_switch(section, "enabled");
  // Block containers, not paragraphs: a form start tag closes an open <p>.
  std::string out = "<h2>PII detection</h2><div>Detection is currently " + std::string(on ? "on" : "off") + ": ";
  if (editable) {
    // The form posts the state wanted, not a request to flip: while detection is on, the button
    // reads Disable and sends enabled=false. If someone else has already switched it off, the post
    // still leaves it off.
    out += form_open("cv-set", "/api/settings/privacy/pii", csrf) + hidden("action", "toggle_pii_detection") +
           hidden("enabled", on ? "false" : "true") + "<button type=\"submit\">" + (on ? "Disable" : "Enable") +
           "</button></form>";
  } else {
    out += std::string("<strong>") + (on ? "on" : "off") + "</strong>";
  }
  out += "</div><table><tbody>";
  for (const std::string& key : optional_category_keys()) {
    // This is the category's own stored switch, independent of the main one. With enabled false
    // and no category keys, the rows still say on, and the note under the table explains that they
    // have no effect.
    const bool category_on = detection_switch(section, key);
    out += "<tr><td>" + esc(optional_category_label(key)) + "</td><td>" + (category_on ? "on" : "off") + "</td>";
    if (editable) {
      // The button is disabled while detection is off because toggle_pii_category refuses the
      // change in that state. The attribute is a convenience for the reader; the refusal on the
      // server is what enforces the rule.
      out += "<td>" + form_open("cv-set", "/api/settings/privacy/pii", csrf) +
             hidden("action", "toggle_pii_category") + hidden("category_key", key) +
             hidden("enabled", category_on ? "false" : "true") + "<button type=\"submit\"" +
             (on ? "" : " disabled") + ">" + (category_on ? "Disable" : "Enable") + "</button></form></td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table>";
  if (!on) out += "<p class=\"cv-note\">Individual categories are inert while PII detection is off.</p>";
  return out;
}

std::string group_section(const GroupView& group, bool editable, std::string_view csrf) {
  const PrivacyGroupLabels& labels = *group.labels;
  const std::string key(labels.key);
  std::string out = "<h3>" + esc(labels.label) + "</h3><div>Default policy: ";
  if (editable) {
    // Offered without the inherit entry: a group default has nothing above it to inherit from, and
    // set_default_policy rejects an empty policy.
    out += form_open("cv-set", "/api/settings/privacy/policy", csrf) + hidden("action", "set_default_policy") +
           hidden("group", key) + policy_select(group.parsed.default_policy, false) +
           " <button type=\"submit\">Save</button></form>";
  } else {
    out += "<strong>" + esc(group.parsed.default_policy) + "</strong>";
  }
  out += group.absent ? " -- <span class=\"cv-fallback\">falling back to the org-mode block default (not present in "
                        "settings.yaml)</span>"
                      : " -- <span class=\"cv-note\">explicitly configured</span>";
  out += "</div>";
  // A group without categories ends after its default policy, so no table with only a header
  // appears.
  if (labels.categories.empty()) return out;
  // The editable table has an extra column for the form. The header must match the cells written
  // in the loop: three per row when editable, two otherwise.
  out += editable ? "<table><thead><tr><th>Category</th><th>Configured</th><th>In effect</th></tr></thead><tbody>"
                  : "<table><thead><tr><th>Category</th><th>Policy</th></tr></thead><tbody>";
  for (const auto& category : labels.categories) {
    const auto explicit_policy = group.parsed.categories.find(category.key);
    const bool has_own = explicit_policy != group.parsed.categories.end();
    // The category's own entry wins over the group default. With default block and an own entry of
    // allow for one category, that row shows allow and the others show block.
    const std::string in_effect = has_own ? explicit_policy->second : group.parsed.default_policy;
    out += "<tr><td>" + esc(category.label) + "</td>";
    if (editable) {
      // A category without its own entry preselects the inherit option, whose value is empty.
      // Posting that empty policy makes set_category_policy erase the category's entry, while a
      // named policy stores one. The select therefore shows what is configured, and the last
      // column what results from it.
      out += "<td>" + form_open("cv-set", "/api/settings/privacy/policy", csrf) +
             hidden("action", "set_category_policy") + hidden("group", key) + hidden("category", category.key) +
             policy_select(has_own ? explicit_policy->second : "", true) +
             " <button type=\"submit\">Save</button></form></td>";
    }
    out += "<td>" + esc(in_effect) + "</td></tr>";
  }
  return out + "</tbody></table>";
}

}  // namespace

// Takes the rules by value, and the sorted list below points into that vector, so it must not be
// changed while the table is being built.
std::string rules_page_body(const Principal& principal, std::vector<policy::PolicyRule> rules, std::string_view csrf) {
  std::string out = "<h1>Settings</h1><p>Signed in as " +
                    esc(principal.email.empty() ? principal.id : principal.email) + ".</p>";
  if (principal.is_admin) {
    out += "<p><a href=\"/settings/privacy\">Install-wide privacy/PII policy (admin)</a></p>";
    // They name files of the server's data directory: administrators only.
    const auto notices = kept_file_notices();
    if (!notices.empty()) {
      out += "<h2>Files kept aside</h2><ul class=\"cv-fallback\">";
      for (const auto& notice : notices) out += "<li>" + esc(notice) + "</li>";
      out += "</ul>";
    }
  }
  out += "<h2>Auto-accept rules</h2>";
  if (rules.empty()) {
    out += "<p class=\"cv-empty\">No auto-accept rules configured.</p>";
  } else {
    // Pairs each rule with its sentence, so the sentence is built once per rule rather than on
    // each comparison. The stable sort keeps rules with equal sentences in the order they were
    // passed in.
    std::vector<std::pair<std::string, const policy::PolicyRule*>> sorted;
    for (const auto& rule : rules) sorted.emplace_back(policy::rule_sentence(rule), &rule);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += "<table><thead><tr><th>Rule</th><th>Unblocks</th><th></th></tr></thead><tbody>";
    for (const auto& [sentence, rule] : sorted) {
      const std::size_t tools = policy::covered_tools(*rule).size();
      // The Remove form names the rule by id, not by its sentence, so two rules that read alike
      // can still be removed separately.
      out += "<tr><td>" + esc(sentence) + "</td><td>" + std::to_string(tools) + (tools == 1 ? " tool" : " tools") +
             "</td><td>" + form_open("cv-remove", "/api/settings/rules/remove", csrf) + hidden("rule_id", rule->id) +
             "<button type=\"submit\">Remove</button></form></td></tr>";
    }
    out += "</tbody></table>";
  }
  // The add form follows in both cases, so a person with no rules yet can create the first one.
  return out + add_rule_form(csrf);
}

// `editable` must agree with whether the settings have a path, since apply_change rejects each
// change when the path is empty. The mapping is read several times while the page is built, so it
// must not change meanwhile: pass a snapshot() or call this inside with_current.
std::string privacy_page_body(const ordered_json& install_wide, bool editable, std::string_view csrf) {
  std::string out = "<h1>Install-wide privacy / PII policy</h1><p class=\"cv-note\">";
  out += editable ? "This is the server's own <code>config/settings.yaml</code>. It is install-wide: there is no "
                    "per-user override, and a change here applies to every principal immediately -- no daemon "
                    "restart. See <a href=\"/settings\">Settings</a> for auto-accept rules, which are "
                    "per-principal."
                  : "Read-only: this daemon was started without a path to the <code>config/settings.yaml</code> "
                    "these values came from, so there is nothing here to write back to. Change it on the server "
                    "and restart the daemon. See <a href=\"/settings\">Settings</a> for auto-accept rules instead, "
                    "which are per-principal.";
  out += "</p>" + detection_section(install_wide, editable, csrf) + "<h2>Privacy filter</h2>";
  for (const GroupView& group : privacy_policy_view(install_wide)) out += group_section(group, editable, csrf);
  return out;
}

// `body` is inserted as finished markup without escaping, so the page builders must already have
// escaped each value in it.
std::string org_settings_document(std::string_view body, std::string_view title, const Principal& principal,
                                  std::string_view nonce) {
  // The same nonce goes on this style, on both scripts and into the shell options. Under a content
  // security policy based on nonces, an inline block whose nonce differs would be ignored by the
  // browser.
  std::string page = "<style nonce=\"" + esc(nonce) + "\">" + std::string(PAGE_CSS) + "</style><div class=\"cv-wrap\">";
  // The id is the one note() in FORMS_JS looks up, and the paragraph stays hidden until that
  // function fills it. It has to come before the scripts, because FORMS_JS may call note() at once
  // when the page returns with stepup=error.
  page += "<p id=\"cv-stepup-note\" class=\"cv-fallback\" role=\"alert\" hidden></p>";
  page += body;
  // The WebAuthn helpers are loaded ahead of FORMS_JS, which calls cvWebauthnGet when a reply
  // carries passkey options. Both scripts are written unescaped, as script text is not
  // entity-decoded.
  page += "</div><script nonce=\"" + esc(nonce) + "\">" + std::string(cv_webauthn_js()) + "</script><script nonce=\"" +
          esc(nonce) + "\">" + std::string(FORMS_JS) + "</script>";
  ShellOptions shell;
  shell.title = "Corvane \u2014 " + std::string(title);
  shell.active = "settings";
  shell.nonce = std::string(nonce);
  shell.nav_items = org_nav_items();
  // Takes the first of email, display name and id that is not empty, with the id as the last
  // resort.
  shell.principal_label = !principal.email.empty()          ? principal.email
                          : !principal.display_name.empty() ? principal.display_name
                                                            : principal.id;
  // Org mode serves no state stream: no live indicator, no notifications.
  shell.live_updates = false;
  shell.notifications_enabled = false;
  return wrap(page, shell);
}

}  // namespace corvane::web::org
