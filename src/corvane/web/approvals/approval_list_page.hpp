// The body of the /approvals page: every pending approval, newest first,
// grouped by connector and operation, with Details, Review and Deny per row,
// batch selection, and a live re-render whenever the pending set changes.
// Deny is on every row and Allow on none: approving one item means opening
// its card; only Approve selected decides from summaries, under the same
// passkey step-up as a single decision.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {
class Clock;
class PendingApproval;
}  // namespace corvane

namespace corvane::web {

// The summary row, in the registry's summary shape, so the first paint and
// the live events share one form.
nlohmann::json row_from_approval(const PendingApproval& approval);

struct ListPageOptions {
  std::string csrf;   // the anti-forgery value (the session cookie's value)
  std::string nonce;  // the response's nonce; a fresh one when empty
  bool any_authed = true;
  // Dates the rows' ages; the system clock when null.
  std::shared_ptr<const Clock> clock;
};

// The page body: the style element (page styles and connector icon rules),
// the page container with heading, toolbar and list, and the script defining
// window.__cvRenderApprovals. `rows` is a JSON array, newest first; anything
// else throws InvalidValueError.
std::string build_list_html(const nlohmann::json& rows, const ListPageOptions& options);

// "just now", "{m}m ago", "{h}h ago" or "{d}d ago" for the time since an
// ISO 8601 `created_at`; "" when it is missing or unreadable.
std::string approval_age_text(std::string_view created_at, std::chrono::system_clock::time_point now);

}  // namespace corvane::web
