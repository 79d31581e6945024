// Blocking prompts: attach a document to an approval in the registry and
// park the calling popup thread on its UI-step event. Whatever sets that
// event (a person's answer, a rule change, the expiry sweep) ends the wait;
// anything that is not a recognised answer reads as the safe one.
#include "corvane/web/approvals/web_prompt.hpp"

#include <algorithm>
#include <charconv>

#include "corvane/approvals/approvals.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/threads/thread_cache.hpp"

namespace corvane::web {
namespace {

// Sets the kind and document, then waits; no time-out, since the registry's
// expiry sweep bounds every wait.
void attach_and_wait(PendingApprovalRegistry& registry, PendingApproval& approval, ApprovalKind kind,
                     std::string document) {
  approval.set_kind(kind);
  registry.set_html(approval.id, std::move(document));
  // A person may take minutes: what building the page freed goes back for all.
  release_thread_cache();
  approval.event().wait();
}

// A dialog asked for a call whose request is then cancelled is withdrawn,
// answered "cancel" as Escape would: its answer would reach nobody. The
// gate's own cards run with no token, so they stay open for a later repeat.
void withdraw_when_cancelled(const std::shared_ptr<PendingApproval>& approval) {
  const auto cancel = current_cancel_token();
  if (!cancel) return;
  cancel->on_cancel([weak = std::weak_ptr<PendingApproval>(approval)] {
    if (const auto dialog = weak.lock()) dialog->answer("cancel");
  });
}

// Only plain decimal digits, as the page's own buttons post them: a sign or
// padding could only come from a crafted answer, and a negative index names
// no option.
std::optional<int> parse_index(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

CardAnswer block_on_card(PendingApprovalRegistry& registry, std::string document,
                         std::shared_ptr<PendingApproval> approval) {
  if (!approval) approval = registry.register_confirm();
  attach_and_wait(registry, *approval, ApprovalKind::Card, std::move(document));

  const std::optional<std::string> result = approval->result();
  if (!result || std::find(CARD_RESULTS.begin(), CARD_RESULTS.end(), *result) == CARD_RESULTS.end()) {
    return {"deny", std::nullopt};
  }
  // The index names an Always allow button, so it travels only with that answer.
  if (*result != "accept_all") return {*result, std::nullopt};
  return {*result, approval->chosen_index_result()};
}

bool block_on_confirm(PendingApprovalRegistry& registry, std::string document, bool sensitive, std::string summary,
                      PreviewFields preview) {
  const auto approval = registry.register_confirm(sensitive, std::move(summary), std::move(preview));
  withdraw_when_cancelled(approval);
  attach_and_wait(registry, *approval, ApprovalKind::Confirm, std::move(document));
  return approval->result() == "confirm";
}

std::optional<int> block_on_choice(PendingApprovalRegistry& registry, std::string document, std::string summary,
                                   PreviewFields preview) {
  const auto approval = registry.register_confirm(false, std::move(summary), std::move(preview));
  withdraw_when_cancelled(approval);
  attach_and_wait(registry, *approval, ApprovalKind::Choice, std::move(document));
  const std::optional<std::string> result = approval->result();
  if (!result || *result == "cancel") return std::nullopt;
  return parse_index(*result);
}

}  // namespace corvane::web
