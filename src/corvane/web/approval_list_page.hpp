// The body of the /approvals page: every pending approval, newest first,
// grouped by connector and operation, with Details, Review and Deny per row,
// batch selection, and a live re-render whenever the pending set changes.
// Deny is on every row and Allow on none: approving one item means opening
// its card; only Approve selected decides from summaries, under the same
// passkey step-up as a single decision.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace corvane {
class PendingApproval;
}

namespace corvane::web {

// The summary row, in the registry's summary shape, so the first paint and
// the live events share one form.
nlohmann::json row_from_approval(const PendingApproval& approval);

struct ListPageOptions {
  std::string csrf;   // the anti-forgery value (the session cookie's value)
  std::string nonce;  // the response's nonce; a fresh one when empty
  bool any_authed = true;
};

// The page body: the style element (page styles and connector icon rules),
// the page container with heading, toolbar and list, and the script defining
// window.__cvRenderApprovals. `rows` is a JSON array, newest first.
std::string build_list_html(const nlohmann::json& rows, const ListPageOptions& options);

}  // namespace corvane::web
