// The local approval surface: the list page, each approval's card or dialog
// page with the browser bridge that turns a button press into a decision,
// the single and batch decide endpoints with their anti-forgery, origin,
// person-session and passkey step-up checks, the details feed, the pending
// id stream and the service worker script.
//
// The decide routes never wait on anything: they record an answer through
// the registry, which wakes the prompt thread blocked on it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/web/http/router.hpp"
#include "corvane/web/http/route_groups.hpp"

namespace corvane {
class PendingApproval;
}

namespace corvane::web {

// Toast and failure texts, shared with the organisation's approval pages.
inline constexpr std::string_view DECIDED_MESSAGE = "Decision recorded.";
inline constexpr std::string_view DENIED_MESSAGE = "Denied.";
inline constexpr std::string_view ALREADY_DECIDED_MESSAGE = "Already decided elsewhere.";
inline constexpr std::string_view FAILED_MESSAGE = "Could not record this decision \u2014 please reload and try again.";

inline constexpr std::string_view NO_LONGER_PENDING_TEXT =
    "This approval is no longer pending \u2014 it may already have been decided, or the link has expired.";
inline constexpr std::string_view PREPARING_TEXT = "Preparing this request \u2014 it will be ready in a moment.";
inline constexpr std::string_view BATCH_PER_ITEM_MESSAGE =
    "This install requires a separate passkey check per decision -- decide these individually instead of as a "
    "batch.";
// Why a session nobody vouched for sees only the summary of a pending read
// on a privilege-separated install.
inline constexpr std::string_view WITHHELD_CONTENT_MESSAGE =
    "This sign-in session can see only the summary of this request; a sign-in opened from Corvane's companion "
    "(the menu-bar/tray icon, or the Corvane entry in your applications menu) can see its content.";

inline constexpr std::string_view APPROVALS_TITLE = "Corvane \u2014 Approvals";
inline constexpr std::string_view STEP_UP_OFF_NOTICE_KEY = "cv_step_up_off_dismissed";
inline constexpr double APPROVAL_ID_STREAM_POLL_SECONDS = 1.0;
inline constexpr int CARD_RELOAD_SECONDS = 2;

// `shim` inserted right after the first "<body>" that follows the first
// "</head>" (the card's stylesheet comments mention a body tag, so the head
// is skipped); appended at the end when there is no such tag.
std::string inject_shim(std::string_view document, std::string_view shim);

// The two script elements of the card bridge: the passkey helpers, then the
// handler window.webkit.messageHandlers.cv that posts the document's message
// with `csrf` to `decide_url`, runs a passkey check on 428, and leaves for
// /approvals with a toast once the decision is recorded. A refusal whose
// reply carries a "message" shows it as text above the buttons, the card
// left in place to try again; any other failure replaces the page with
// FAILED_MESSAGE.
std::string bridge_shim(std::string_view decide_url, std::string_view csrf, std::string_view nonce);
// The same two elements around another bridge script, whose @URL@, @CSRF@,
// @FAILED@, @DENIED@, @DECIDED@ and @ALREADY@ are filled as bridge_shim's.
std::string bridge_shim_with(std::string_view script, std::string_view decide_url, std::string_view csrf,
                             std::string_view nonce);

// Shared with the organisation's approval pages:
// A small page of one message and the way back to the list; with `reload`
// it refreshes itself after CARD_RELOAD_SECONDS.
std::string landing_html(std::string_view text, bool reload);
// The details feed's "preview": each row of the approval's card as shown
// there (shown_text), labels as keys.
nlohmann::ordered_json preview_fields(const PendingApproval& approval);
// A decide body's "result": text, or a number as the decimal text of its
// integer part; none for anything else (booleans included).
std::optional<std::string> result_of(const nlohmann::json& body);
// A decide body's "choice": a number truncated to an integer; none otherwise.
std::optional<int> choice_of(const nlohmann::json& body);
// A decide body's "webauthn_assertion" object, or null.
const nlohmann::json* assertion_of(const nlohmann::json& body);
// The id stream's answer: every APPROVAL_ID_STREAM_POLL_SECONDS it sends
// the ids `pending_ids` yields whenever they differ from the last ones sent.
HttpResponse approval_id_stream(std::function<std::vector<std::string>()> pending_ids);

// The route group of the approvals slot. One passkey challenge store is
// created per call and shared by its routes. Throws InvalidValueError
// without a web UI or a session store.
std::vector<Route> approval_routes(const LocalRouteContext& context);

}  // namespace corvane::web
