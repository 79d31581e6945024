// The process-wide approval surface slot and its unconfigured default.
#include "corvane/approvals/approval_ui.hpp"

#include <mutex>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

constexpr const char* NOT_CONFIGURED =
    "No approval surface is configured; init_approval_ui must be called first.";

// Stands in until start-up installs the real surface, so a stray gated call
// fails loudly instead of being allowed or silently dropped.
class UnconfiguredApprovalUI final : public ApprovalUI {
 public:
  CardAnswer show_popup(const WriteCardPrompt&) override { throw RuntimeError(NOT_CONFIGURED); }
  CardAnswer show_read_popup(const ReadCardPrompt&) override { throw RuntimeError(NOT_CONFIGURED); }
  bool show_pii_confirmation_popup(const std::vector<std::string>&) override { throw RuntimeError(NOT_CONFIGURED); }
  bool show_rule_confirmation_popup(const std::string&, bool) override { throw RuntimeError(NOT_CONFIGURED); }
};

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<ApprovalUI>& slot() {
  static std::shared_ptr<ApprovalUI> ui;
  return ui;
}

std::shared_ptr<ApprovalUI> unconfigured() {
  static const auto ui = std::make_shared<UnconfiguredApprovalUI>();
  return ui;
}

}  // namespace

std::shared_ptr<ApprovalUI> get_approval_ui() {
  std::lock_guard lock(slot_mutex());
  return slot() ? slot() : unconfigured();
}

std::shared_ptr<ApprovalUI> init_approval_ui(std::shared_ptr<ApprovalUI> ui) {
  std::lock_guard lock(slot_mutex());
  slot() = std::move(ui);
  return slot() ? slot() : unconfigured();
}

}  // namespace corvane
