// The /connect document: the flash boxes, one row per service with its state
// and action, the Telegram box with the form of the current step, and the
// sign-out form, inside the org page shell; and the refusal of a provider's
// return that reached the wrong browser. Every value from outside (the
// person's name, a Telegram error) is escaped; the forms post ordinary HTML
// to the daemon's own origin with the session's anti-forgery value.
#include "corvane/web/org/connect_internal.hpp"

#include "corvane/content/html_escape.hpp"
#include "corvane/web/http/page_shell.hpp"

namespace corvane::web::org {
namespace {

// The three escaped bytes are the UTF-8 form of an em dash. The space after them ends the last hex
// escape; a hex digit such as C placed directly there would be read as part of it.
constexpr std::string_view PAGE_TITLE = "Corvane \xE2\x80\x94 Connect your accounts";

// Every selector starts with .cv-connect, so the rules reach only what sits inside that wrapper
// div, not the shell around it. Both renderers paste this text unescaped into a style element, so
// it must not contain a closing style tag.
constexpr std::string_view STYLE = R"CSS(
.cv-connect { max-width: 640px; margin: 0 auto; padding: 16px; }
.cv-connect .cv-flash { border-radius: 8px; padding: 10px 14px; margin: 12px 0; }
.cv-connect .cv-flash-ok { color: #14532d; background: #dcfce7; }
.cv-connect .cv-flash-error { color: #7f1d1d; background: #fee2e2; }
.cv-connect .cv-service { display: flex; justify-content: space-between; align-items: center;
  padding: 12px 0; border-bottom: 1px solid #e5e7eb; gap: 12px; }
.cv-connect .cv-service-name { display: flex; align-items: center; gap: 8px; font-weight: 600; }
.cv-connect .cv-badge { font-size: 12px; font-weight: 500; border-radius: 999px; padding: 2px 8px; }
.cv-connect .cv-badge-ok { color: #14532d; background: #dcfce7; }
.cv-connect .cv-badge-off { color: #4b5563; background: #f3f4f6; }
.cv-connect .cv-action, .cv-connect button.cv-action { color: #fff; background: #2563eb; border: 0;
  border-radius: 6px; padding: 6px 12px; text-decoration: none; font: inherit; cursor: pointer; }
.cv-connect .cv-action-again { background: #6b7280; }
.cv-connect .cv-telegram { border: 1px solid #e5e7eb; border-radius: 8px; padding: 12px; margin: 8px 0; }
.cv-connect .cv-telegram form { display: inline-flex; gap: 8px; align-items: center; margin: 4px 8px 4px 0; }
.cv-connect .cv-telegram-error { color: #b91c1c; margin: 0 0 8px; }
.cv-connect .cv-cancel { background: none; border: 0; color: #6b7280; text-decoration: underline;
  font-size: 12px; cursor: pointer; padding: 0; }
.cv-connect .cv-signout { margin-top: 24px; }
)CSS";

// Picks the first non-empty of email, display name and id. The result is raw text: a caller that
// puts it into HTML must escape it first.
std::string who(const Principal& person) {
  if (!person.email.empty()) return person.email;
  if (!person.display_name.empty()) return person.display_name;
  return person.id;
}

// Goes into every form on the page. The Telegram handlers look the value up under the name "csrf"
// and answer 401 when the check fails, so the field name must match theirs.
std::string csrf_field(const std::string& csrf) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + html_escape(csrf) + "\">";
}

// Both arguments are service keys. One that is_service does not know gives no box, and for a known
// one only its label is printed, not the argument itself. With both set, the success box comes
// first.
std::string flash_html(const std::optional<std::string>& connected, const std::optional<std::string>& error) {
  std::string out;
  if (connected && is_service(*connected)) {
    out += "<div class=\"cv-flash cv-flash-ok\" role=\"status\">" + std::string(service_label(*connected)) +
           " connected.</div>";
  }
  if (error && is_service(*error)) {
    out += "<div class=\"cv-flash cv-flash-error\" role=\"alert\">Could not connect " +
           std::string(service_label(*error)) +
           " -- either sign-in was declined, or your organization hasn't configured it yet.</div>";
  }
  return out;
}

// The label goes in unescaped, so pass only fixed text. A missing setup outranks a connection, and
// a service that is set up but not connected gets no badge at all.
std::string name_html(std::string_view label, bool set_up, bool connected) {
  std::string out = "<span class=\"cv-service-name\">" + std::string(label);
  if (!set_up) {
    out += " <span class=\"cv-badge cv-badge-off\">Not set up by your organization</span>";
  } else if (connected) {
    out += " <span class=\"cv-badge cv-badge-ok\">Connected</span>";
  }
  return out + "</span>";
}

std::string service_row_html(const ConnectSetup& setup, const Principal& person, std::string_view service) {
  const bool set_up = setup.set_up(service);
  // The token file is consulted only for a service that is set up, so a file left from an earlier
  // setup does not make the row read as connected.
  const bool connected = set_up && setup.connected(person.id, service);
  std::string out = "<div class=\"cv-service\" data-service=\"" + std::string(service) + "\">";
  out += name_html(service_label(service), set_up, connected);
  // Without the bundle's settings the row ends after its badge, with no link into a flow that
  // lacks what it needs.
  if (set_up) {
    const std::string href = "/oauth/start/" + std::string(service);
    out += connected ? "<a class=\"cv-action cv-action-again\" href=\"" + href + "\">Reconnect</a>"
                     : "<a class=\"cv-action\" href=\"" + href + "\">Connect</a>";
  }
  return out + "</div>";
}

// A separate form, because HTML forms cannot nest and the step's required input would otherwise
// block the button. Cancelling clears the stored state, so the next page is back at the phone
// number.
std::string cancel_form(const std::string& csrf) {
  return "<form method=\"post\" action=\"/connect/telegram/cancel\">" + csrf_field(csrf) +
         "<button type=\"submit\" class=\"cv-cancel\">Cancel</button></form>";
}

std::string telegram_box_html(const ConnectSetup& setup, const Principal& person, const TelegramState& state,
                              const std::string& csrf) {
  // The plain row tests the same setup again and therefore shows only the badge, so no OAuth link
  // is made for Telegram.
  if (!setup.set_up("telegram")) return service_row_html(setup, person, "telegram");
  const bool connected = setup.connected(person.id, "telegram");
  // The row's div is closed here, which makes the box a sibling below it rather than part of its
  // flex layout.
  std::string out = "<div class=\"cv-service\" data-service=\"telegram\">" + name_html("Telegram", true, connected) +
                    "</div><div class=\"cv-telegram\">";
  // The text may be an exception's message from a sign-in step, hence the escaping. It stands
  // above whichever form follows, so a wrong code shows its error over the code form again.
  if (!state.error.empty()) out += "<p class=\"cv-telegram-error\" role=\"alert\">" + html_escape(state.error) + "</p>";
  // Reached once telegram_start has stored the phone number and the code's hash. The form posts
  // only the code; the rest stays in the server's state.
  if (state.step == "code") {
    out += "<form method=\"post\" action=\"/connect/telegram/code\">" + csrf_field(csrf) +
           "<input type=\"text\" name=\"code\" placeholder=\"Verification code\" autocomplete=\"one-time-code\" "
           "inputmode=\"numeric\" required>"
           "<button type=\"submit\" class=\"cv-action\">Confirm code</button></form>" +
           cancel_form(csrf);
  } else if (state.step == "password") {
    // Follows a code that was accepted with the answer that a password is still needed.
    out += "<form method=\"post\" action=\"/connect/telegram/2fa\">" + csrf_field(csrf) +
           "<input type=\"password\" name=\"password\" placeholder=\"Two-step verification password\" "
           "autocomplete=\"current-password\" required>"
           "<button type=\"submit\" class=\"cv-action\">Confirm</button></form>" +
           cancel_form(csrf);
  } else {
    // Takes every other step: "" from a fresh, cancelled or aged-out state, and "phone" after a
    // failed start. A person already connected gets the same form, with only the button's wording
    // changed.
    out += "<form method=\"post\" action=\"/connect/telegram/start\">" + csrf_field(csrf) +
           "<input type=\"tel\" name=\"phone\" placeholder=\"+1 555 0100\" autocomplete=\"tel\" required>"
           "<button type=\"submit\" class=\"cv-action\">" +
           (connected ? "Reconnect Telegram" : "Connect Telegram") + "</button></form>";
  }
  return out + "</div>";
}

ShellOptions shell_options(const std::string& nonce, std::string principal_label) {
  ShellOptions shell;
  shell.title = std::string(PAGE_TITLE);
  shell.active = "connections";
  // Must be the nonce the caller put on its own style element, so that the whole document carries
  // a single value.
  shell.nonce = nonce;
  shell.nav_items = org_nav_items();
  shell.principal_label = std::move(principal_label);
  shell.live_updates = false;
  shell.notifications_enabled = false;
  return shell;
}

}  // namespace

// Needs no principal, session or anti-forgery value, since the browser may belong to someone else.
// The page therefore holds no form, only a link back.
std::string render_connect_refusal(std::string_view service, const std::string& nonce) {
  std::string body = "<style nonce=\"" + html_escape(nonce) + "\">" + std::string(STYLE) + "</style>";
  body += "<div class=\"cv-connect\"><h1>Connect your accounts</h1>";
  body += "<div class=\"cv-flash cv-flash-error\" role=\"alert\">Could not connect " +
          std::string(service_label(service)) +
          " -- this sign-in was started in another browser or by another person, so nothing was saved.</div>";
  body += "<p><a href=\"/connect\">Back to Connect your accounts</a></p></div>";
  // The empty label keeps the page from naming a person.
  return wrap(body, shell_options(nonce, ""));
}

// Reads setup and token files afresh at each render, while the Telegram state is the caller's
// snapshot. Since the Telegram posts answer with a redirect here, this is where their outcome
// appears.
std::string render_connect_page(const ConnectSetup& setup, const Principal& person, const TelegramState& telegram,
                                const std::optional<std::string>& connected, const std::optional<std::string>& error,
                                const std::string& csrf, const std::string& nonce) {
  std::string body = "<style nonce=\"" + html_escape(nonce) + "\">" + std::string(STYLE) + "</style>";
  body += "<div class=\"cv-connect\"><h1>Connect your accounts</h1>";
  body += "<p>Signed in as " + html_escape(who(person)) +
          ". Connecting a service lets Corvane act on it for you, still gated by the same approval rules as "
          "everything else.</p>";
  body += flash_html(connected, error);
  body += "<div class=\"cv-services\">";
  // Rows follow the order of SERVICE_LABELS. Telegram is skipped because its box, added after the
  // loop, has its own row; otherwise it would be listed twice.
  for (const auto& entry : SERVICE_LABELS) {
    if (entry.service != "telegram") body += service_row_html(setup, person, entry.service);
  }
  body += telegram_box_html(setup, person, telegram, csrf);
  // The first closing tag ends the services list and the last one the .cv-connect wrapper, so the
  // sign-out button still gets the scoped styles.
  body += "</div><form class=\"cv-signout\" method=\"post\" action=\"/logout\">" + csrf_field(csrf) +
          "<button type=\"submit\" class=\"cv-action cv-action-again\">Sign out</button></form></div>";

  return wrap(body, shell_options(nonce, who(person)));
}

}  // namespace corvane::web::org
