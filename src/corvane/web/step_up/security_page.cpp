// Rendering of the /security page. The page script and the ceremony script
// share one script element carrying the response's nonce, and the stylesheet
// one style element; nothing is loaded from elsewhere, so the page works
// under the server's content-security policy as it is.
#include "corvane/web/step_up/security_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "corvane/embedded_resources.hpp"
#include "corvane/errors.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/control/daemon_channel.hpp"
#include "corvane/web/step_up/webauthn_js.hpp"

namespace corvane::web {
namespace {

// Turns a filled-in view into HTML text by joining fragments. The stylesheet and the container are
// built the same way for both layouts, and render_security_page only decides what goes around
// them. Text from the view is escaped where it is inserted, except the enrolment notice, which
// arrives as HTML. recent_sign_in_mints runs earlier, in the route, and reduces audit entries and
// kept sign-ins to the rows the view carries. The functions share no state, so their only order is
// that the view is complete before rendering.
constexpr std::size_t MAX_MINT_ROWS = 5;

std::string_view resource(std::string_view path) {
  auto found = find_resource(path);
  // Fails the whole render, so a page lacking its script or styles is not returned.
  if (!found) throw RuntimeError(fmt::format("The page resource {} is missing from this build.", path));
  return *found;
}

std::string credential_rows(const std::vector<WebAuthnCredential>& credentials) {
  if (credentials.empty()) return "<div class=\"empty\">No passkeys added yet.</div>\n";
  std::string out = "<ul class=\"creds\">\n";
  for (const auto& c : credentials) {
    const auto id = html_escape(c.credential_id);
    // Goes into the row unescaped: it is either empty or made of digits and dashes.
    const auto date = enrolment_date(c.created_at);
    out += fmt::format(
        "<li class=\"cred\" data-credential-id=\"{0}\"><span class=\"name\">{1}</span> "
        "<span class=\"badge\">{2}</span> <span class=\"meta\">Added {3}</span> "
        "<button type=\"button\" class=\"remove\" data-credential-id=\"{0}\">Remove</button></li>\n",
        id, html_escape(c.label), c.backed_up ? "Synced" : "Device-bound", date);
  }
  out += "</ul>\n";
  return out;
}

std::string mint_section(const std::vector<SignInMintRow>& rows, bool separated) {
  // Without rows the heading and the warning go too, not just the list.
  if (rows.empty()) return {};
  std::string out =
      "<h2>Recent sign-ins</h2>\n"
      "<p class=\"meta\">Every sign-in link this install has issued, and every one it refused. ";
  out += separated ? "A link that can approve is only ever issued through Corvane's companion app"
                   : "This install is not privilege-separated, so every link it issues can approve, whether "
                     "Corvane's companion app confirmed it or not";
  out +=
      " -- if you see one here you did not ask for, treat this install as compromised.</p>\n"
      "<ul class=\"mints\">\n";
  for (const auto& row : rows) {
    out += fmt::format("<li class=\"mint\">{} <span class=\"when\">{}</span></li>\n", html_escape(row.summary),
                       html_escape(row.when));
  }
  out += "</ul>\n";
  return out;
}

// The container: the same content standalone and inside the shell.
std::string container(const SecurityPageView& view) {
  // Has to be the nonce the response's policy header names, or the browser refuses to run the
  // script.
  const auto nonce = html_escape(view.nonce);
  std::string out =
      fmt::format("<div id=\"cv-security-page\" data-csrf=\"{}\">\n<h1>Passkeys</h1>\n", html_escape(view.csrf));
  if (view.dev_notice) out += fmt::format("<p class=\"flash err\">{}</p>\n", html_escape(*view.dev_notice));
  // The notice is inserted as markup, unlike dev_notice above; whoever fills it must already have
  // escaped any text inside it, such as a passkey label.
  if (view.enrollment_notice) {
    out += fmt::format(
        "<div class=\"flash err\" id=\"cv-enrollment-notice\"><p>{}</p><p><button type=\"button\" "
        "id=\"cv-confirm-enrollment\" class=\"add\">It was me: confirm with a passkey</button> "
        "<span id=\"cv-confirm-status\" class=\"meta\"></span></p></div>\n",
        *view.enrollment_notice);
  }
  out += fmt::format(
      "<p class=\"lead\">Signed in as {}. A passkey (Face ID, Touch ID, fingerprint, or Windows Hello) proves "
      "it's really you before a write approval is released, even if someone else has your unlocked phone. {}</p>\n",
      html_escape(principal_label(view.principal)), html_escape(scope_note(view.scope)));
  out += credential_rows(view.credentials);
  out +=
      "<p><button type=\"button\" id=\"cv-add-passkey\" class=\"add\">Add a passkey</button> "
      "<span id=\"cv-passkey-status\" class=\"meta\"></span></p>\n";
  // Offered only with a passkey enrolled, because the route behind it demands an assertion and
  // answers 400 when there is none to make it with.
  if (!view.credentials.empty()) {
    out +=
        "<p>Need a new recovery code? "
        "<button type=\"button\" id=\"cv-new-recovery-code\" class=\"add\">New recovery code</button> "
        "<span id=\"cv-new-recovery-status\" class=\"meta\"></span></p>\n";
  }
  out +=
      "<p>Lost every passkey enrolled here? "
      "<button type=\"button\" id=\"cv-use-recovery-code\" class=\"remove\">Use your recovery code</button> "
      "<span id=\"cv-recovery-status\" class=\"meta\"></span></p>\n";
  out += mint_section(view.recent_mints, view.separated);
  if (!view.nav_items) {
    out += fmt::format("<p class=\"meta\"><a href=\"{}\">{}</a></p>\n", html_escape(view.back_link.first),
                       html_escape(view.back_link.second));
  }
  // The script text goes in raw, since escaping would break it, so neither part may contain a
  // closing script tag. It comes last so that the elements above already exist when it runs.
  out += fmt::format("<script nonce=\"{}\">\n{}\n{}</script>\n</div>\n", nonce, resource("webauthn/security_page.js"),
                     cv_webauthn_js());
  return out;
}

std::string stylesheet(const SecurityPageView& view) {
  return fmt::format("<style nonce=\"{}\">\n{}</style>\n", html_escape(view.nonce),
                     resource("webauthn/security_page.css"));
}

}  // namespace

// Returns raw text: the container escapes it for HTML, while the audit entries store it as their
// sender.
std::string principal_label(const Principal& principal) {
  if (!principal.email.empty()) return principal.email;
  if (!principal.display_name.empty()) return principal.display_name;
  return principal.id;
}

std::string_view scope_note(StepUpScope scope) {
  switch (scope) {
    case StepUpScope::writes_and_pii_reads:
      return "Required to approve a write, or a read that detected personal data.";
    case StepUpScope::writes_and_reads:
      return "Required to approve a write or a read.";
    case StepUpScope::writes:
      // Shares the return after the switch, which also answers for a value outside the
      // enumeration.
      break;
  }
  return "Required to approve a write.";
}

std::string enrolment_date(double created_at) {
  using namespace std::chrono;
  // Beyond what a calendar date can hold: no date rather than a wrapped one.
  constexpr double EARLIEST = -62135596800.0;  // 0001-01-01
  // Exclusive: 253402300799 still gives 9999-12-31, which keeps the year at four digits.
  constexpr double LIMIT = 253402300800.0;     // 10000-01-01
  // Must come before the cast below, as converting NaN or an out-of-range double to an integer is
  // undefined.
  if (!std::isfinite(created_at) || created_at < EARLIEST || created_at >= LIMIT) return {};
  // Rounds down rather than toward zero, so times before 1970 land on the right day: -1 becomes
  // day -1, 1969-12-31, where truncation would give 1970-01-01.
  const sys_days day{days{static_cast<long long>(std::floor(created_at / 86400.0))}};
  const year_month_day ymd{day};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::vector<SignInMintRow> recent_sign_in_mints(const std::vector<AuditEntry>& newest_first,
                                                const std::vector<ApprovingSignIns::Row>& kept) {
  std::vector<ApprovingSignIns::Row> found;
  for (const auto& entry : newest_first) {
    // The cut happens before any sorting, so it picks the newest rows only if the input really is
    // newest first. It limits audit rows alone: five of them plus three unseen kept rows give
    // eight.
    if (found.size() == MAX_MINT_ROWS) break;
    if (entry.decision != SIGN_IN_MINT_DECISION && entry.decision != SIGN_IN_REFUSED_DECISION) continue;
    found.push_back({entry.summary, entry.timestamp});
  }
  for (const auto& row : kept) {
    // A kept sign-in usually has an audit row too; equal summary and timestamp count as the same
    // one. Kept rows already added are compared as well.
    const bool listed = std::any_of(found.begin(), found.end(), [&row](const ApprovingSignIns::Row& other) {
      return other.summary == row.summary && other.timestamp == row.timestamp;
    });
    if (!listed) found.push_back(row);
  }
  // ISO 8601 UTC stamps sort as text.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
  std::vector<SignInMintRow> rows;
  for (const auto& row : found) {
    std::string when = row.timestamp;
    for (char& c : when) {
      if (c == 'T') c = ' ';
    }
    // Nineteen characters reach through the seconds: "2026-02-11T09:30:00.125Z" ends up as
    // "2026-02-11 09:30:00 UTC". Any offset is cut off as well, so the label is right only for UTC
    // stamps; a shorter stamp stays whole.
    if (when.size() > 19) when.resize(19);
    rows.push_back({row.summary, when + " UTC"});
  }
  return rows;
}

std::string render_security_page(const SecurityPageView& view) {
  // Presence decides, not content: an empty list still selects the shell.
  if (view.nav_items) {
    ShellOptions shell;
    shell.title = "Corvane \u2014 Passkeys";
    shell.active = "passkeys";
    shell.nonce = view.nonce;
    shell.notifications_enabled = false;
    shell.nav_items = view.nav_items;
    shell.principal_label = principal_label(view.principal);
    shell.live_updates = false;
    // Left unset otherwise; the standalone layout ignores sign_out altogether.
    if (view.sign_out) shell.sign_out_csrf = view.csrf;
    // The shell receives the style element as part of its content, whereas the standalone document
    // below puts it in the head.
    return wrap(stylesheet(view) + container(view), shell);
  }
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Corvane -- Security</title>\n" +
         stylesheet(view) + "</head>\n<body>\n<main>\n" + container(view) + "</main>\n</body>\n</html>\n";
}

}  // namespace corvane::web
