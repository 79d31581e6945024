// The gate's popup pool, its card layout table and the prompt forwarders
// that resolve the installed approval surface at each call.
#include <mutex>
#include <set>
#include <thread>

#include "corvane/approvals/approvals.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/policy/gate_internal.hpp"
#include "corvane/call/principal.hpp"

namespace corvane::policy {
namespace {

// A name missing from this set gets the narrow card, so a tool whose card needs the wide layout
// must be listed here. The std::less<> comparator lets tool_layout look up a string_view without
// building a string.
const std::set<std::string, std::less<>>& wide_tools() {
  static const std::set<std::string, std::less<>> tools = {
      "gmail_get_message", "gmail_get_thread", "gmail_download_attachment", "drive_download_file",
      "confluence_download_attachment", "salesforce_get_record", "salesforce_search", "salesforce_run_report",
      "jira_get_issue", "confluence_get_page", "confluence_get_page_by_title", "telegram_get_messages",
      "telegram_search_messages", "drive_sheets_get_values", "slack_get_channel_history",
      "slack_get_thread_replies", "slack_search_messages", "drive_get_file_content", "gmail_create_draft",
      "gmail_reply_draft", "drive_sheets_write_range", "drive_upload_file", "jira_create_issue",
      "confluence_create_page", "slack_send_message", "telegram_send_message", "jira_add_comment",
      "gmail_reply_all_draft", "gmail_create_draft_with_attachments", "gmail_reply_draft_with_attachments",
      "gmail_reply_all_draft_with_attachments", "drive_write_doc_content", "drive_write_file_content",
      "drive_docs_edit_content", "drive_add_comment", "tasks_create_task", "tasks_update_task",
      "confluence_update_page", "apps_script_get_content", "apps_script_write_content",
      "apps_script_get_execution_log"};
  return tools;
}

constexpr const char* POPUP_POOL_NAME = "cv-popup";

// One mutex guards both slots, the popup pool's and the page pool's. Hold it around any read or
// swap of either.
std::mutex& pool_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<WorkerPool>& pool_slot() {
  static std::shared_ptr<WorkerPool> pool;
  return pool;
}

constexpr const char* PAGE_POOL_NAME = "cv-pages";
constexpr std::size_t PAGE_POOL_THREADS = 4;

std::shared_ptr<WorkerPool>& page_pool_slot() {
  static std::shared_ptr<WorkerPool> pool;
  return pool;
}

}  // namespace

std::string tool_layout(std::string_view tool) { return wide_tools().contains(tool) ? "wide" : "narrow"; }

// Threads start as prompts need them: each blocks on a person, and a
// generous max_pending must not cost thousands of idle threads (or, when
// the system refuses them, the process) at start-up.
std::shared_ptr<WorkerPool> make_popup_pool(std::size_t max_threads) {
  return std::make_shared<WorkerPool>(POPUP_POOL_NAME, WorkerPool::OnDemand{max_threads, {}});
}

// The caller gets its own shared reference, so a pool swapped out by configure_popup_executor
// stays alive while someone still holds it.
std::shared_ptr<WorkerPool> popup_executor() {
  std::lock_guard lock(pool_mutex());
  auto& pool = pool_slot();
  // The default size applies only when the slot is still empty, so a configured size set earlier
  // wins.
  if (!pool) pool = make_popup_pool(static_cast<std::size_t>(DEFAULT_MAX_PENDING));
  return pool;
}

void configure_popup_executor(int max_workers) {
  // Checked before the casts below, where a negative count would wrap to a huge size. A throw here
  // leaves the current pool in place.
  if (max_workers < 1) throw InvalidValueError("The popup pool needs at least one thread.");
  // Declared outside the locked block so the old pool is released after the mutex is. A join under
  // the lock would stall every other user of either slot.
  std::shared_ptr<WorkerPool> old;
  {
    std::lock_guard lock(pool_mutex());
    auto& pool = pool_slot();
    if (pool && pool->size() == static_cast<std::size_t>(max_workers)) return;
    // The move leaves the slot null and the next line refills it under the same lock, so no caller
    // sees the gap. If building the new pool throws, the slot stays null and popup_executor later
    // makes a default one.
    old = std::move(pool);
    pool = make_popup_pool(static_cast<std::size_t>(max_workers));
  }
  // The old pool's destructor joins threads that may be blocked on a prompt;
  // let it do that elsewhere. One that never started a thread (the start-up's
  // case) has nothing to wait for.
  if (!old || old->started() == 0) return;
  std::thread([old = std::move(old)]() mutable { old.reset(); }).detach();
}

// A null pool empties the slot, and the next popup_executor call then builds a default one.
void set_popup_executor_for_tests(std::shared_ptr<WorkerPool> pool) {
  std::lock_guard lock(pool_mutex());
  pool_slot() = std::move(pool);
}

// Page work has its own threads, so prompts that sit waiting on a person cannot use them up.
std::shared_ptr<WorkerPool> page_work_executor() {
  std::lock_guard lock(pool_mutex());
  auto& pool = page_pool_slot();
  if (!pool) pool = std::make_shared<WorkerPool>(PAGE_POOL_NAME, WorkerPool::OnDemand{PAGE_POOL_THREADS, {}});
  return pool;
}

void set_page_work_executor_for_tests(std::shared_ptr<WorkerPool> pool) {
  std::lock_guard lock(pool_mutex());
  page_pool_slot() = std::move(pool);
}

CardAnswer show_popup(const WriteCardPrompt& prompt) { return get_approval_ui()->show_popup(prompt); }

CardAnswer show_read_popup(const ReadCardPrompt& prompt) { return get_approval_ui()->show_read_popup(prompt); }

bool show_pii_confirmation_popup(const std::vector<std::string>& categories) {
  return get_approval_ui()->show_pii_confirmation_popup(categories);
}

bool show_rule_confirmation_popup(const std::string& description, bool sensitive) {
  return get_approval_ui()->show_rule_confirmation_popup(description, sensitive);
}

// A null pointer means that source cannot cancel the wait; with both null the answer is false.
bool wait_cancelled(const CancelToken* cancel, const PendingApprovalRegistry* registry) {
  return (cancel != nullptr && cancel->cancelled()) || (registry != nullptr && registry->closed());
}

void cancel_every_wait() {
  // A surface without a deferred registry returns null here, and the call then does nothing.
  if (const auto registry = get_approval_ui()->deferred_registry()) registry->close();
}

// Waits only on the pool now in the slot, not on one already swapped out. With no pool yet, this
// call creates the default one.
bool finish_prompts(std::chrono::milliseconds timeout) { return popup_executor()->wait_idle(timeout); }

// Counts of 0 and 1 give the bare label: "Links" with 1 stays "Links", with 3 it becomes "Links
// (3)".
std::string counted_label(std::string_view label, std::size_t count) {
  if (count < 2) return std::string(label);
  return std::string(label) + " (" + std::to_string(count) + ")";
}

}  // namespace corvane::policy
