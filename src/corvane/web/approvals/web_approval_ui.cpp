// The web approval surface: each prompt renders its document first (so a
// rendering failure leaves nothing registered or half-shown), then hands it
// to the blocking waits of web_prompt. Also the process-wide instance slot.
#include "corvane/web/approvals/web_approval_ui.hpp"

#include <mutex>

#include "corvane/approvals/approvals.hpp"
#include "corvane/web/approvals/approval_dialogs.hpp"
#include "corvane/web/approvals/card_content.hpp"
#include "corvane/web/approvals/web_prompt.hpp"

namespace corvane::web {
namespace {

std::string joined_categories(const std::vector<std::string>& categories) {
  // The fallback keeps the dialog's sentence whole when no category is named. Otherwise the names
  // are joined in the given order, as in "email, phone".
  if (categories.empty()) return "personal data";
  std::string joined;
  for (const auto& category : categories) {
    if (!joined.empty()) joined += ", ";
    joined += category;
  }
  return joined;
}

// A function-local static is built on first use, thread-safely, so the slot can be reached even
// while other static objects are still being constructed. Every access to slot() must happen with
// this mutex held.
std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<WebApprovalUI>& slot() {
  static std::shared_ptr<WebApprovalUI> instance;
  return instance;
}

}  // namespace

// A null registry is replaced here, so registry_ is never null and the methods dereference it
// unchecked.
WebApprovalUI::WebApprovalUI(std::shared_ptr<PendingApprovalRegistry> registry)
    : registry_(registry ? std::move(registry) : std::make_shared<PendingApprovalRegistry>()) {}

bool WebApprovalUI::resolve(const std::string& card_id, const std::string& result, std::optional<int> choice,
                            const std::optional<std::string>& principal_id) {
  return registry_->answer(card_id, result, choice, principal_id);
}

CardAnswer WebApprovalUI::show_popup(const WriteCardPrompt& prompt) {
  // The card content borrows tables and blocks from `prompt`, but only until this statement ends;
  // the document is a string of its own, and the wait below no longer depends on those pointers.
  std::string document = build_card_html(card_content_from(prompt));
  return block_on_card(*registry_, std::move(document), prompt.approval);
}

CardAnswer WebApprovalUI::show_read_popup(const ReadCardPrompt& prompt) {
  std::string document = build_card_html(card_content_from(prompt));
  return block_on_card(*registry_, std::move(document), prompt.approval);
}

// The same ConfirmationText feeds both the full document and dialog_preview, so the two cannot
// word the question differently.
bool WebApprovalUI::show_pii_confirmation_popup(const std::vector<std::string>& categories) {
  ConfirmationText text;
  text.title = "Corvane \u2014 Possible PII Detected";
  text.message_lines = {
      "Corvane detected possible personal data in this content: " + joined_categories(categories) + ".",
      "Are you sure you want to proceed?"};
  text.cancel_label = "Cancel";
  text.confirm_label = "Proceed";
  std::string document = build_confirmation_html(text);
  std::string summary = "Possible personal data";
  // The check avoids the fallback of joined_categories, which would make the summary say "Possible
  // personal data: personal data".
  if (!categories.empty()) summary += ": " + joined_categories(categories);
  return block_on_confirm(*registry_, std::move(document), false, std::move(summary), dialog_preview(text));
}

bool WebApprovalUI::show_rule_confirmation_popup(const std::string& description, bool sensitive) {
  ConfirmationText text;
  text.title = "Corvane \u2014 Confirm Auto-Accept Rule";
  // One paragraph per line: the rules, what they cover, what they send.
  text.message_lines = {"Corvane will create an auto-accept rule:"};
  // A find that fails returns npos, which min turns into the end of the text; start then becomes
  // size + 1 and the loop stops. "a\nb" gives two lines. Because the test is <=, an empty
  // description still gives one empty line, and so does the end of a text that closes with a line
  // break.
  for (std::size_t start = 0; start <= description.size();) {
    const std::size_t end = std::min(description.find('\n', start), description.size());
    text.message_lines.push_back(description.substr(start, end - start));
    start = end + 1;
  }
  text.message_lines.push_back("Future matching requests will be approved automatically, without a popup.");
  text.cancel_label = "Cancel";
  text.confirm_label = "Confirm";
  std::string document = build_confirmation_html(text);
  // The list row names the rule, so a Deny there says what it refuses.
  return block_on_confirm(*registry_, std::move(document), sensitive, description, dialog_preview(text));
}

std::shared_ptr<WebApprovalUI> get_web_approval_ui() {
  // Test and creation share one lock, so two threads arriving first together get the same
  // instance. The shared_ptr is copied out before the lock is released.
  std::lock_guard lock(slot_mutex());
  if (!slot()) slot() = std::make_shared<WebApprovalUI>();
  return slot();
}

std::shared_ptr<WebApprovalUI> init_web_approval_ui(std::shared_ptr<PendingApprovalRegistry> registry) {
  // Construction happens before locking, so the mutex covers only the swap. Holders of the
  // previous instance keep it alive through their own shared_ptr and go on using its registry;
  // only later get_web_approval_ui calls see the new one.
  auto instance = std::make_shared<WebApprovalUI>(std::move(registry));
  std::lock_guard lock(slot_mutex());
  slot() = instance;
  return instance;
}

}  // namespace corvane::web
