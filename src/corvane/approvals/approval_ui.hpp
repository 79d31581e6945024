// The approval surface as the gate sees it: four prompts that block the
// calling thread until a person answers, and the registry the surface keeps
// its prompts in. The gate never knows which surface shows a card; the daemon
// installs the web surface at start-up and tests install a scripted one.
//
// Every prompt blocks until a person answers, or until the approval behind
// it is finalized or expires, which reads as "deny" for a card and as
// cancelled (false) for a confirmation. Prompts run on the gate's popup pool,
// never on the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/approvals/approval_record.hpp"

namespace corvane {

class PendingApprovalRegistry;

// One Always allow button: (value handed back as the chosen index's text,
// button label).
using AcceptAllChoices = std::vector<std::pair<std::string, std::string>>;

// What a card prompt returns: "accept", "deny" or "accept_all"; the chosen
// index is the position in accept_all_choices when the decision is
// "accept_all", else none.
struct CardAnswer {
  std::string decision;
  std::optional<int> chosen_index;
};

// The parts both cards share.
struct CardPromptBase {
  std::string title;
  // Where the call's data goes or who it tells; shown first, never cut.
  PreviewFields destinations;
  PreviewFields preview;
  std::string details_text;
  std::string claude_reason;
  int seen_count = 0;
  std::string connector;
  std::optional<AcceptAllChoices> accept_all_choices;
  std::string preview_bytes;
  std::string preview_mime_type;
  std::optional<nlohmann::json> preview_tables;
  std::optional<nlohmann::json> preview_blocks;
  bool table_only = false;
  std::string layout = "narrow";
  // The card the gate registered; the surface renders into it and blocks on
  // its UI-step event instead of registering a card of its own.
  std::shared_ptr<PendingApproval> approval;
};

// The write card.
struct WriteCardPrompt : CardPromptBase {
  bool temp_accept_eligible = false;
  std::optional<std::vector<std::string>> write_content_flags;
  bool upload_forced = false;
  // Selects the card's effect row.
  std::string tool;
};

// The read card.
struct ReadCardPrompt : CardPromptBase {
  std::optional<std::vector<std::string>> pii_categories;
  std::optional<PreviewFields> visibility;
  std::string content_kind = "generic";
  std::string pdf_bytes;
  std::optional<PreviewFields> new_info;
};

class ApprovalUI {
 public:
  virtual ~ApprovalUI() = default;

  virtual CardAnswer show_popup(const WriteCardPrompt& prompt) = 0;
  virtual CardAnswer show_read_popup(const ReadCardPrompt& prompt) = 0;
  // The second-step confirmation for content in which personal data was found.
  virtual bool show_pii_confirmation_popup(const std::vector<std::string>& categories) = 0;
  // The confirmation before an auto-accept rule is written; `sensitive` marks
  // a proposal that no card precedes.
  virtual bool show_rule_confirmation_popup(const std::string& description, bool sensitive = false) = 0;
  // The registry this surface registers its prompts in; none for a surface
  // that can only block.
  virtual std::shared_ptr<PendingApprovalRegistry> deferred_registry() const { return nullptr; }
};

// The process-wide surface. Until one is installed, a surface without a
// registry whose every prompt throws RuntimeError.
std::shared_ptr<ApprovalUI> get_approval_ui();
// Installs the process-wide surface, replacing any earlier one (none restores
// the unconfigured default); returns it.
std::shared_ptr<ApprovalUI> init_approval_ui(std::shared_ptr<ApprovalUI> ui);

}  // namespace corvane
