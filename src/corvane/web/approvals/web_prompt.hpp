// Blocking a worker thread on a person's answer: attach a document to a
// pending approval and wait on its UI-step event until the person answers,
// a rule change settles the approval, or it expires. There is no timer here;
// the registry's sweeps wake expired waits. Never call these on the event
// loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane/approvals/approval_ui.hpp"

namespace corvane {
class PendingApproval;
class PendingApprovalRegistry;
}  // namespace corvane

namespace corvane::web {

// Waits on `approval` (or a fresh confirmation registered as a card) shown
// with `document`. The decision is the stored card result, "deny" for
// anything else; the index is the one stored with the answer.
CardAnswer block_on_card(PendingApprovalRegistry& registry, std::string document,
                         std::shared_ptr<PendingApproval> approval = nullptr);

// True exactly when the answer is "confirm". The thread's cancel token
// (cancel_token.hpp), when it is cancelled, withdraws the dialog: it is
// answered "cancel".
// `summary` and `preview` say what the dialog asks on the approval list.
bool block_on_confirm(PendingApprovalRegistry& registry, std::string document, bool sensitive = false,
                      std::string summary = {}, PreviewFields preview = {});

// The chosen option's index (not checked against the options), or none for
// cancel, expiry or an answer that is not a decimal number. Withdrawn like a
// confirmation when the thread's cancel token is cancelled.
std::optional<int> block_on_choice(PendingApprovalRegistry& registry, std::string document, std::string summary = {},
                                   PreviewFields preview = {});

}  // namespace corvane::web
