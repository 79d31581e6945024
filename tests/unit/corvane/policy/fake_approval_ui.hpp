// A scripted approval surface for the gate's tests. Card answers come from a
// queue; when the queue is empty, a card the gate registered waits for an
// answer given through the registry (as the decide routes would), and a card
// without one is denied. Confirmations answer from their own queues and
// default to the safe "no".
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/approvals/approvals.hpp"

namespace corvane::testing {

// The rows a card shows in its first section, in order: where the data
// goes, then the rest.
inline PreviewFields card_rows(const CardPromptBase& card) {
  PreviewFields rows = card.destinations;
  rows.insert(rows.end(), card.preview.begin(), card.preview.end());
  return rows;
}

class FakeApprovalUI final : public ApprovalUI {
 public:
  explicit FakeApprovalUI(std::shared_ptr<PendingApprovalRegistry> registry = nullptr)
      : registry_(std::move(registry)) {}

  void script_card(CardAnswer answer) {
    std::lock_guard lock(mutex_);
    cards_.push_back(std::move(answer));
  }
  void script_pii(bool confirm) {
    std::lock_guard lock(mutex_);
    pii_.push_back(confirm);
  }
  void script_rule(bool confirm) {
    std::lock_guard lock(mutex_);
    rules_.push_back(confirm);
  }
  void fail_cards() {
    std::lock_guard lock(mutex_);
    fail_cards_ = true;
  }

  CardAnswer show_popup(const WriteCardPrompt& prompt) override {
    if (on_card) on_card();
    {
      std::lock_guard lock(mutex_);
      write_cards.push_back(prompt);
    }
    return answer_card(prompt);
  }
  CardAnswer show_read_popup(const ReadCardPrompt& prompt) override {
    if (on_card) on_card();
    {
      std::lock_guard lock(mutex_);
      read_cards.push_back(prompt);
    }
    return answer_card(prompt);
  }
  bool show_pii_confirmation_popup(const std::vector<std::string>& categories) override {
    std::lock_guard lock(mutex_);
    pii_calls.push_back(categories);
    return pop(pii_);
  }
  bool show_rule_confirmation_popup(const std::string& description, bool sensitive) override {
    std::lock_guard lock(mutex_);
    rule_calls.push_back(description);
    rule_sensitive.push_back(sensitive);
    return pop(rules_);
  }
  std::shared_ptr<PendingApprovalRegistry> deferred_registry() const override { return registry_; }

  std::size_t cards_shown() const {
    std::lock_guard lock(mutex_);
    return read_cards.size() + write_cards.size();
  }
  // Blocks until `count` cards were shown; false after a minute.
  bool wait_for_cards(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return shown_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return read_cards.size() + write_cards.size() >= count; });
  }

  // Called as a card is shown, before it is recorded: the call waits.
  std::function<void()> on_card;

  // Everything the gate asked, in order per kind (read under no contention).
  std::vector<ReadCardPrompt> read_cards;
  std::vector<WriteCardPrompt> write_cards;
  std::vector<std::vector<std::string>> pii_calls;
  std::vector<std::string> rule_calls;
  std::vector<bool> rule_sensitive;

 private:
  static bool pop(std::deque<bool>& queue) {
    if (queue.empty()) return false;
    const bool value = queue.front();
    queue.pop_front();
    return value;
  }

  CardAnswer answer_card(const CardPromptBase& prompt) {
    std::optional<CardAnswer> scripted;
    {
      std::lock_guard lock(mutex_);
      shown_.notify_all();
      if (fail_cards_) throw std::runtime_error("card surface broke");
      if (!cards_.empty()) {
        scripted = cards_.front();
        cards_.pop_front();
      }
    }
    if (scripted) return *scripted;
    const auto& approval = prompt.approval;
    if (!approval) return {"deny", std::nullopt};
    // As the web surface: block until a person answers, or the approval is
    // finalized or expires (read as "deny").
    while (!approval->event().is_set() && !approval->is_finalized()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto result = approval->result();
    if (!result || *result == "expired") return {"deny", std::nullopt};
    return {*result, approval->chosen_index_result()};
  }

  std::shared_ptr<PendingApprovalRegistry> registry_;
  mutable std::mutex mutex_;
  mutable std::condition_variable shown_;
  std::deque<CardAnswer> cards_;
  std::deque<bool> pii_;
  std::deque<bool> rules_;
  bool fail_cards_ = false;
};

}  // namespace corvane::testing
