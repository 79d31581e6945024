// The consent page and the hand-back page of an MCP client's authorization.
#include "corvane/mcp/oauth_consent_page.hpp"

#include <vector>

#include "corvane/content/html_escape.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/web/http/page_shell.hpp"

namespace corvane::web {
namespace {

// Builds the two HTML pages of the consent step as strings. render_consent_page and
// render_consent_return_page assemble a body that begins with the style block and hand it to
// wrapped, which puts it in the shared page shell with navigation, live updates and notifications
// turned off. The nonce given by the caller goes into both the style tag and the shell, so the two
// must carry the same value. Text from the request is escaped where it joins the body. Nothing is
// kept between calls.
constexpr std::size_t SHOWN_NAME_CHARACTERS = 100;
// The bytes are the UTF-8 form of an em dash. The space after the last escape is needed: a hex
// escape takes every hex digit that follows, so "A" directly behind it would become part of the
// escape.
constexpr std::string_view PAGE_TITLE = "Corvane \xE2\x80\x94 Allow an MCP client?";

constexpr std::string_view STYLE = R"CSS(
.cv-consent { max-width: 560px; margin: 0 auto; padding: 16px; }
.cv-consent .cv-consent-client { border: 1px solid #e5e7eb; border-radius: 8px; padding: 12px 14px; margin: 12px 0; }
.cv-consent .cv-consent-note { color: #6b7280; font-size: 13px; }
.cv-consent .cv-consent-warning { color: #7f1d1d; background: #fee2e2; border-radius: 8px; padding: 10px 14px; }
.cv-consent form { display: flex; gap: 12px; justify-content: flex-end; margin-top: 20px; }
.cv-consent button { border: 0; border-radius: 6px; padding: 8px 16px; font: inherit; cursor: pointer; }
.cv-consent .cv-consent-allow { color: #fff; background: #2563eb; }
.cv-consent .cv-consent-deny { color: #111827; background: #e5e7eb; }
)CSS";

// Falls back from email to display name to id, so the person is named even when the first two are
// empty. The result is raw text: render_consent_page escapes it for the body and passes it
// unescaped to the shell as the label.
std::string who(const Principal& person) {
  if (!person.email.empty()) return person.email;
  if (!person.display_name.empty()) return person.display_name;
  return person.id;
}

// Only the value is escaped; the name goes in as it is and must be a plain literal, as "state" and
// "csrf" are.
std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + html_escape(value) + "\">";
}

std::string style(const std::string& nonce) {
  return "<style nonce=\"" + html_escape(nonce) + "\">" + std::string(STYLE) + "</style>";
}

// Not the org pages' navigation: the person may hold no page session yet.
std::string wrapped(const std::string& body, const std::string& nonce, std::string principal_label) {
  ShellOptions shell;
  shell.title = std::string(PAGE_TITLE);
  shell.nonce = nonce;
  shell.nav_items = std::vector<NavItem>{};
  shell.principal_label = std::move(principal_label);
  shell.live_updates = false;
  shell.notifications_enabled = false;
  return wrap(body, shell);
}

}  // namespace

std::string render_consent_page(const ConsentRequest& request, const std::string& nonce) {
  std::string body = style(nonce) + "<div class=\"cv-consent\"><h1>Allow this MCP client to act as you?</h1>";
  body += "<p>Signed in as " + html_escape(who(request.person)) + ".</p>";
  // Where the code goes comes first: a long self-declared name must not push
  // it out of sight.
  body += "<div class=\"cv-consent-client\">";
  body += "<p>Your browser goes back to <strong data-cv-redirect-host>" + html_escape(request.redirect_host) +
          "</strong> afterwards.</p>";
  // The name is cut to 100 characters before it is escaped. The other order could cut through an
  // entity such as &amp; and would count the escaped length.
  if (request.client_name.empty()) {
    body += "<p>An MCP client that gave no name asks to use Corvane as you.</p>";
  } else {
    // Registration bounds names; a file of an earlier version may not have.
    body += "<p>An MCP client calling itself <strong data-cv-client-name>" +
            html_escape(cap_characters(request.client_name, SHOWN_NAME_CHARACTERS)) +
            "</strong> asks to use Corvane as you.</p><p class=\"cv-consent-note\">The client chose this name "
            "itself when it registered; Corvane cannot confirm who made it.</p>";
  }
  body += "</div>";
  body +=
      "<p>If you allow it, it can act as you on Corvane's MCP endpoint: call tools on the services you connected, "
      "under your own approvals and auto-accept rules, until its access is revoked or for at most 30 days.</p>";
  body += "<p class=\"cv-consent-warning\">Allow it only if you have just started connecting an assistant to "
          "Corvane yourself. If you did not, choose Deny.</p>";
  // A browser sends the name and value of the pressed button only, so "decision" arrives as either
  // deny or allow. Deny stands first because a form submitted without choosing a button uses its
  // first submit button.
  body += "<form method=\"post\" action=\"" + std::string(CONSENT_PATH) + "\">" + hidden("state", request.state) +
          hidden("csrf", request.csrf) +
          "<button type=\"submit\" name=\"decision\" value=\"deny\" class=\"cv-consent-deny\">Deny</button>"
          "<button type=\"submit\" name=\"decision\" value=\"allow\" class=\"cv-consent-allow\">Allow</button>"
          "</form></div>";
  return wrapped(body, nonce, who(request.person));
}

std::string render_consent_return_page(const std::string& location, const std::string& host,
                                       const std::string& nonce) {
  // Escaped once for both uses below, since the refresh and the link each place the address inside
  // a quoted attribute.
  const std::string href = html_escape(location);
  std::string body = style(nonce) + "<div class=\"cv-consent\">";
  // A refresh, not script: it needs nothing the page's policy would block.
  body += "<meta http-equiv=\"refresh\" content=\"0;url=" + href + "\">";
  body += "<p>Returning you to " + html_escape(host) + "\xE2\x80\xA6</p>";
  // The link carries the person on when the browser does not follow the refresh.
  body += "<p><a href=\"" + href + "\">Continue</a></p></div>";
  return wrapped(body, nonce, "");
}

}  // namespace corvane::web
