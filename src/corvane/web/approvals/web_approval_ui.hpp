// The approval surface the daemon installs: every prompt renders a
// self-contained document, attaches it to an approval in the shared registry
// and blocks its popup thread until a person answers in the browser. The
// registry is the only storage: the card a prompt waits on and the card a
// person looks at are the same object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/approvals/approval_ui.hpp"

namespace corvane::web {

class WebApprovalUI : public ApprovalUI {
 public:
  // A fresh registry with default settings when none is given.
  explicit WebApprovalUI(std::shared_ptr<PendingApprovalRegistry> registry = nullptr);

  // Records one person's answer. False for an unknown id, an answered step
  // (the first answer wins) or, with `principal_id`, another principal's
  // approval. Never blocks; the decide routes call it on the event loop.
  bool resolve(const std::string& card_id, const std::string& result, std::optional<int> choice = std::nullopt,
               const std::optional<std::string>& principal_id = std::nullopt);

  // ApprovalUI
  CardAnswer show_popup(const WriteCardPrompt& prompt) override;
  CardAnswer show_read_popup(const ReadCardPrompt& prompt) override;
  bool show_pii_confirmation_popup(const std::vector<std::string>& categories) override;
  bool show_rule_confirmation_popup(const std::string& description, bool sensitive = false) override;
  std::shared_ptr<PendingApprovalRegistry> deferred_registry() const override { return registry_; }

 private:
  std::shared_ptr<PendingApprovalRegistry> registry_;
};

// The process-wide instance, created around a default registry on first use.
std::shared_ptr<WebApprovalUI> get_web_approval_ui();
// Replaces the process-wide instance with one around `registry`; returns it.
// The caller also installs it with init_approval_ui.
std::shared_ptr<WebApprovalUI> init_web_approval_ui(std::shared_ptr<PendingApprovalRegistry> registry = nullptr);

}  // namespace corvane::web
