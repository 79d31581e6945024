// One pending approval's own state: its answer, the reading of its decision,
// and the row it shows in the approval list. Creation, finalizing, expiry and
// the ledger belong to the registry (approvals.cpp).
#include "corvane/approvals/approval_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/text/shown_text.hpp"

namespace corvane {
namespace {

// Keeps the changing half of an approval (kind, page content, answer, decision and ledger state)
// behind mutex_, and each getter hands out a copy taken under that lock. The first answer is
// stored and the step event set in one locked section; the end callback runs afterwards, with the
// lock released. The list row is built through the same getters, together with fields filled in by
// the constructor. The free functions around the class decide which answers fit which kind, build
// the key for a call and recognise a result that is still pending.
constexpr std::string_view PII_BLOCKED_REASON =
    "This request needs its own PII confirmation \u2014 it can't be decided from the list.";
constexpr std::string_view CONFIRM_BLOCKED_REASON =
    "This is a confirmation dialog, not an approval \u2014 it can't be decided from the list.";
constexpr std::string_view CHOICE_BLOCKED_REASON =
    "This is a selection dialog, not an approval \u2014 it can't be decided from the list.";

// Rounds to whole microseconds instead of truncating, because a double near 1.7e9 seconds has
// steps of about 0.24 microseconds: a time meant as .123456 may be stored slightly below it, and
// truncation would print .123455.
std::string iso_from_seconds(double seconds) {
  const auto micros = std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
  return iso_utc_timestamp(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(micros)));
}

}  // namespace

std::string_view approval_kind_name(ApprovalKind kind) {
  switch (kind) {
    case ApprovalKind::Card:
      return "card";
    case ApprovalKind::Confirm:
      return "confirm";
    case ApprovalKind::Choice:
      return "choice";
  }
  // Reached only by a value outside the three enumerators; such a kind is named as a card.
  return "card";
}

// Matches exact strings, so case and surrounding blanks count. For a choice, "0" and "12" pass
// while "", "-1" and "+1" fail; the explicit empty test is needed because all_of is true for an
// empty range. Only the form of an index is checked here, not whether that option exists.
bool accepts_result(ApprovalKind kind, std::string_view result) {
  const auto among = [result](const auto& accepted) {
    return std::find(accepted.begin(), accepted.end(), result) != accepted.end();
  };
  switch (kind) {
    case ApprovalKind::Card:
      return among(CARD_RESULTS);
    // "deny" refuses whatever was asked, as the pages' script reads it.
    case ApprovalKind::Confirm:
      return among(CONFIRM_RESULTS) || result == "deny";
    case ApprovalKind::Choice:
      // As the dialog's own buttons post an index: no sign, no blanks.
      return result == "cancel" || result == "deny" ||
             (!result.empty() && std::all_of(result.begin(), result.end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
  // Unlike approval_kind_name, which falls back to a card, an unknown kind accepts nothing.
  return false;
}

// Worded by hand, separately from the checks in accepts_result, so a change to the accepted
// answers has to be made in both places.
std::string accepted_results_text(ApprovalKind kind) {
  switch (kind) {
    case ApprovalKind::Card:
      return "accept, deny or accept_all";
    case ApprovalKind::Confirm:
      return "confirm, cancel or deny";
    case ApprovalKind::Choice:
      return "an option's index, cancel or deny";
  }
  return "";
}

// `call` is taken by value and emptied member by member, so each of its strings may be moved from
// only once. The preview, review context and digest go into the members that are read under
// mutex_.
PendingApproval::PendingApproval(std::string id_value, ApprovalKind kind, std::string principal,
                                 CardRequest call, std::optional<std::string> key, bool is_sensitive,
                                 double created, double expires)
    : id(std::move(id_value)),
      principal_id(std::move(principal)),
      connector(std::move(call.connector)),
      tool(std::move(call.tool)),
      gate_kind(std::move(call.gate_kind)),
      request_id(std::move(call.request_id)),
      summary(std::move(call.summary)),
      destinations(std::move(call.destinations)),
      tool_name(std::move(call.tool_name)),
      dedupe_key(std::move(key)),
      sensitive(is_sensitive),
      created_at(created),
      expires_at(expires),
      operation_key(std::move(call.operation_key)),
      pii_forces_confirmation(call.pii_forces_confirmation),
      pii_detected(call.pii_detected),
      pii_categories(std::move(call.pii_categories)),
      claude_reason(std::move(call.claude_reason)),
      card_version(std::move(call.card_version)),
      kind_(kind),
      preview_(std::move(call.preview)),
      review_ctx_(std::move(call.review_ctx)),
      content_digest_(std::move(call.content_digest)) {}

ApprovalKind PendingApproval::kind() const {
  std::lock_guard lock(mutex_);
  return kind_;
}

void PendingApproval::set_kind(ApprovalKind kind) {
  std::lock_guard lock(mutex_);
  kind_ = kind;
}

std::string PendingApproval::html() const {
  std::lock_guard lock(mutex_);
  return html_;
}

PreviewFields PendingApproval::preview() const {
  std::lock_guard lock(mutex_);
  return preview_;
}

// The returned pointer shares ownership, so a reader can go on using the context after
// release_content_locked has dropped this object's reference.
std::shared_ptr<const policy::ReviewContext> PendingApproval::review_ctx() const {
  std::lock_guard lock(mutex_);
  return review_ctx_;
}

// The caller must already hold mutex_. Afterwards html() and preview() return empty values and
// review_ctx() returns null, while the content digest stays.
void PendingApproval::release_content_locked() {
  // Swapped out, not cleared: clear() keeps the capacity.
  std::string().swap(html_);
  PreviewFields().swap(preview_);
  review_ctx_.reset();
}

std::optional<std::string> PendingApproval::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::optional<int> PendingApproval::chosen_index_result() const {
  std::lock_guard lock(mutex_);
  return chosen_index_result_;
}

std::optional<std::string> PendingApproval::final_decision() const {
  std::lock_guard lock(mutex_);
  return final_decision_;
}

std::string PendingApproval::final_rule_name() const {
  std::lock_guard lock(mutex_);
  return final_rule_name_;
}

std::optional<double> PendingApproval::decided_at() const {
  std::lock_guard lock(mutex_);
  return decided_at_;
}

std::optional<double> PendingApproval::ledger_expires_at() const {
  std::lock_guard lock(mutex_);
  return ledger_expires_at_;
}

bool PendingApproval::ledger_consumed() const {
  std::lock_guard lock(mutex_);
  return ledger_consumed_;
}

std::string PendingApproval::decided_via() const {
  std::lock_guard lock(mutex_);
  return decided_via_;
}

std::string PendingApproval::batch_id() const {
  std::lock_guard lock(mutex_);
  return batch_id_;
}

std::optional<std::string> PendingApproval::content_digest() const {
  std::lock_guard lock(mutex_);
  return content_digest_;
}

// The first answer wins: if "accept" arrives and then "deny", the second call returns false and
// changes nothing. The result is stored as given, without a call to accepts_result. When this
// returns true, the end callback, if there is one, has already run on the calling thread.
bool PendingApproval::answer(const std::string& result, std::optional<int> chosen_index,
                             const std::string& decided_via, const std::string& batch_id) {
  std::function<void(const std::string&)> end;
  {
    std::lock_guard lock(mutex_);
    // Finalizing and expiry set the step event under this same lock, so an
    // answer can never slip in after either.
    if (event_.is_set()) return false;
    result_ = result;
    chosen_index_result_ = chosen_index;
    decided_via_ = decided_via;
    batch_id_ = batch_id;
    // Set after the four fields and still under the lock, so a waiter that wakes and calls
    // result() blocks until the whole answer is in place.
    event_.set();
    // Copied while locked, so the call below doesn't touch the member once the lock is gone.
    end = end_on_answer_;
  }
  // Outside our lock: finalizing takes the registry's lock first.
  if (end) end(result);
  return true;
}

bool PendingApproval::is_batchable() const {
  return kind() == ApprovalKind::Card && !pii_forces_confirmation;
}

// Empty exactly when the approval can be decided from the list, the same condition as in
// is_batchable. The kind is read once, so all the tests see one value. The PII reason comes before
// the kind's own: a confirmation that also has the PII flag gets the PII text.
std::string PendingApproval::blocked_reason() const {
  const ApprovalKind current = kind();
  if (current == ApprovalKind::Card && !pii_forces_confirmation) return {};
  if (pii_forces_confirmation) return std::string(PII_BLOCKED_REASON);
  if (current == ApprovalKind::Confirm) return std::string(CONFIRM_BLOCKED_REASON);
  if (current == ApprovalKind::Choice) return std::string(CHOICE_BLOCKED_REASON);
  return "This request can't be decided from the list.";
}

nlohmann::ordered_json PendingApproval::to_summary_dict() const {
  nlohmann::ordered_json row;
  row["id"] = id;
  row["kind"] = std::string(approval_kind_name(kind()));
  row["connector"] = connector;
  row["tool"] = tool;
  row["tool_name"] = tool_name;
  row["gate_kind"] = gate_kind;
  // A call without an operation key yields an empty string, so the field is a string in every row.
  row["operation_key"] = operation_key.value_or("");
  row["pii_detected"] = pii_detected;
  row["batchable"] = is_batchable();
  row["blocked_reason"] = blocked_reason();
  // Shown as the card shows it: no character in a value can hide part of it.
  row["summary"] = shown_text(summary);
  row["destinations"] = shown_text(destinations);
  row["created_at"] = iso_from_seconds(created_at);
  row["expires_at"] = iso_from_seconds(expires_at);
  row["decided"] = is_finalized();
  return row;
}

// Sorted keys make the order of arguments irrelevant: {"b":1,"a":2} and {"a":2,"b":1} give the
// same key. Null arguments count as an empty object, so "gmail" and "gmail_get_message" with null
// give "gmail:gmail_get_message:{}".
std::string canonical_key(std::string_view connector, std::string_view tool, const nlohmann::json& args) {
  JsonStyle style;
  style.sort_keys = true;
  const std::string body = args.is_null() ? std::string("{}") : dump_json(args, style);
  std::string key;
  // The extra 2 is for the two colons.
  key.reserve(connector.size() + tool.size() + body.size() + 2);
  key.append(connector).append(":").append(tool).append(":").append(body);
  return key;
}

std::string dedupe_key_digest(std::string_view dedupe_key) { return sha256_hex(dedupe_key); }

// The dash is added only when there are destinations, so a summary without them comes back
// unchanged.
std::string summary_with_destinations(std::string_view summary, std::string_view destinations) {
  std::string out(summary);
  if (!destinations.empty()) out.append(" \u2014 ").append(destinations);
  return out;
}

namespace {

// Tolerates any JSON value: a non-object, a missing status or a status that isn't a string gives
// false. The string test must precede get_ref, which throws on another type.
template <class Json>
bool pending_status(const Json& value) {
  if (!value.is_object()) return false;
  const auto status = value.find("status");
  return status != value.end() && status->is_string() && status->template get_ref<const std::string&>() == "approval_pending";
}

}  // namespace

bool is_pending_result(const nlohmann::json& value) { return pending_status(value); }

bool is_pending_result(const nlohmann::ordered_json& value) { return pending_status(value); }

}  // namespace corvane
