// The /security page document: the signed-in person's passkeys with their
// add and remove buttons, the recovery-code button, the recent sign-in links
// this install issued, and the script that drives them. It renders what it is
// given; reading passkeys, the audit log and the session belongs to the
// routes (security_routes.hpp).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/http/approving_sign_ins.hpp"
#include "corvane/web/http/page_shell.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {

// One row of "Recent sign-ins".
struct SignInMintRow {
  std::string summary;
  std::string when;  // "2026-02-11 09:30:00 UTC"
};

struct SecurityPageView {
  Principal principal;
  std::string csrf;   // the page's anti-forgery value
  std::string nonce;  // the response's content-security nonce
  StepUpScope scope = DEFAULT_STEP_UP_SCOPE;
  std::vector<WebAuthnCredential> credentials;
  std::optional<std::string> dev_notice;
  // Already safe HTML: a passkey enrolled after a recovery awaits confirmation.
  std::optional<std::string> enrollment_notice;
  std::vector<SignInMintRow> recent_mints;  // empty: no section
  // Whether an unconfirmed sign-in link is refused approvals here; on an
  // install that is not privilege-separated every link can approve.
  bool separated = false;
  std::pair<std::string, std::string> back_link{"/connect", "Back to connections"};
  // Given: the page goes inside the shared shell and the back link is dropped.
  std::optional<std::vector<NavItem>> nav_items;
  bool sign_out = false;  // with nav_items: the shell posts csrf to /logout
};

// The person as the page names them: e-mail, else display name, else id.
std::string principal_label(const Principal& principal);

// The sentence saying what a passkey is required for under `scope`.
std::string_view scope_note(StepUpScope scope);

// A passkey's enrolment time (epoch seconds) as a UTC "YYYY-MM-DD"; empty
// when it is not a representable time.
std::string enrolment_date(double created_at);

// The newest 5 issued or refused sign-in code rows among `newest_first`,
// and every sign-in that can approve not yet seen (`kept`), however old:
// each once, newest first.
std::vector<SignInMintRow> recent_sign_in_mints(const std::vector<AuditEntry>& newest_first,
                                                const std::vector<ApprovingSignIns::Row>& kept = {});

// The whole HTML document. Every interpolated value is escaped.
std::string render_security_page(const SecurityPageView& view);

}  // namespace corvane::web
