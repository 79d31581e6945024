// The gate test fixture: builders for write and upload calls, a surface whose
// card blocks until the test answers, and a fixture with an audit directory,
// auto-accept state, detector and an optional approval registry on a manual clock.
#pragma once

#include "corvane/policy/gate.hpp"
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include "corvane/approvals/approvals.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/errors.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/call/principal.hpp"
#include "fake_approval_ui.hpp"
#include "gate_requests.hpp"
#include "test_support.hpp"

namespace corvane::policy {
namespace gate_testing {

using nlohmann::json;
using testing::FakeApprovalUI;
using testing::TempDir;
using testing::make_rule;
using testing::read_request;

// Holds a number written in the SSN form. The fixture's constructor turns PII detection on.
inline constexpr const char* PII_TEXT = "Customer SSN 123-45-6789";

// The id appears both in the summary and as the spreadsheet_id argument, so two requests built
// with the same id are writes to the same file.
inline GateRequest sheet_write(std::string spreadsheet_id) {
  GateRequest request;
  request.connector = "drive";
  request.tool = "drive_sheets_write_range";
  request.tool_name = "Write range";
  request.summary = "Write A1 in " + spreadsheet_id;
  request.raw_data = {{"range", "A1"}};
  request.filtered_data = {{"written", true}};
  request.gate = "popup";
  request.details_text = "A1 = 42";
  request.args = json{{"spreadsheet_id", spreadsheet_id}, {"range", "A1"}, {"values", "42"}};
  // Copies the arguments by dereferencing args, so args has to be filled first. The other builders
  // keep the same order.
  request.call_args = *request.args;
  return request;
}

// The recipient goes into the summary, the raw data and the arguments alike, so whichever of them
// is consulted names the same address.
inline GateRequest draft_write(std::string to) {
  GateRequest request;
  request.connector = "gmail";
  request.tool = "gmail_create_draft";
  request.tool_name = "Create draft";
  request.summary = "Draft to " + to;
  request.raw_data = {{"to", to}};
  request.filtered_data = {{"draft_id", "d1"}};
  request.gate = "popup";
  request.details_text = "Hello";
  request.args = json{{"to", to}, {"body", "Hello"}};
  request.call_args = *request.args;
  return request;
}

inline GateRequest file_upload(std::string content) {
  GateRequest request;
  request.connector = "drive";
  request.tool = "drive_upload_file";
  request.tool_name = "Upload file";
  request.summary = "Upload report.txt";
  request.raw_data = {{"name", "report.txt"}};
  request.filtered_data = {{"file_id", "f1"}};
  request.gate = "popup";
  request.details_text = "Upload report.txt to My Drive";
  // The content is placed only here. The summary, details and arguments do not contain it, so a
  // finding in it can come only from the upload scan text.
  request.upload_pii_scan_text = std::move(content);
  request.args = json{{"name", "report.txt"}, {"folder_id", "root"}};
  request.call_args = *request.args;
  return request;
}

// A surface without a registry whose card blocks until the test answers it,
// as a person who has not decided yet.
class BlockingSurface final : public ApprovalUI {
 public:
  // Both kinds of card share one block(), so a single answer releases either.
  CardAnswer show_popup(const WriteCardPrompt&) override { return block(); }
  CardAnswer show_read_popup(const ReadCardPrompt&) override { return block(); }
  bool show_pii_confirmation_popup(const std::vector<std::string>&) override { return false; }
  bool show_rule_confirmation_popup(const std::string&, bool) override { return false; }

  // Returns false if no card appears within five seconds, so a test fails instead of hanging.
  bool wait_until_shown() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return shown_; });
  }
  // The first answer wins.
  void answer(std::string decision) {
    std::lock_guard lock(mutex_);
    // A later answer is ignored: after deny, a second call with another decision leaves deny in
    // place.
    if (!answer_) answer_ = std::move(decision);
    changed_.notify_all();
  }
  // Becomes true once the blocked card has woken and is about to return, which is later than the
  // call to answer().
  bool wait_until_answered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return returned_; });
  }

 private:
  // Announces the card, sleeps until an answer is stored, then announces its return. The sleep has
  // no time limit, so a test that shows a card has to answer it. The answer is kept, so a second
  // card on the same surface returns at once.
  CardAnswer block() {
    std::unique_lock lock(mutex_);
    shown_ = true;
    changed_.notify_all();
    // The stored answer is what is tested, so one given before the card was shown is not lost.
    changed_.wait(lock, [&] { return answer_.has_value(); });
    returned_ = true;
    changed_.notify_all();
    return {*answer_, std::nullopt};
  }

  std::mutex mutex_;
  // Shared by waiters with different conditions, hence notify_all: waking just one could pick a
  // thread whose condition is still false.
  std::condition_variable changed_;
  bool shown_ = false;
  bool returned_ = false;
  std::optional<std::string> answer_;
};

class GateTest : public ::testing::Test {
 protected:
  // Points the process-wide audit, rule, auto-accept and detector state at this test's own
  // directory and clock, so nothing carries over from the test before. The members below are
  // already built when this body runs.
  GateTest() {
    reset_audit_loggers();
    init_audit_logger(dir_.path() / "audit");
    auto_accept_registry().set(std::make_shared<AutoAcceptState>(clock_));
    init_config_path(dir_.path() / "config" / "settings.yaml");
    set_policy_v2_store_rules({});
    init_pii_detection(true);
  }
  ~GateTest() override {
    // Release every prompt still blocked on a card so the pool can drain.
    if (registry_) {
      // Answers all open approvals first and only then waits for each to be finalized. The loggers
      // are reset after that, while the temporary directory still exists.
      const auto open = registry_->list_pending();
      for (const auto& approval : open) registry_->answer(approval->id, "deny");
      for (const auto& approval : open) approval->finalize_event().wait();
    }
    init_approval_ui(nullptr);
    reset_audit_loggers();
  }

  // Installs a surface; with a registry, on the test's clock.
  std::shared_ptr<FakeApprovalUI> install(bool with_registry, ApprovalSettings settings = {}) {
    // Without a registry, the surface denies a card that has no scripted answer. A base URL set by
    // the caller is kept.
    if (with_registry) {
      settings.base_url = settings.base_url.value_or("http://127.0.0.1:8765");
      registry_ = std::make_shared<PendingApprovalRegistry>(settings, clock_);
    }
    ui_ = std::make_shared<FakeApprovalUI>(registry_);
    init_approval_ui(ui_);
    return ui_;
  }

  GateRuntime runtime(std::shared_ptr<CancelToken> cancel = nullptr) const { return {clock_, std::move(cancel)}; }

  std::future<json> start(GateRequest request, std::shared_ptr<CancelToken> cancel = nullptr) {
    // Runs the call on its own thread and uses the fixture through this. The future's destructor
    // waits for the call, so a test must keep the future while it answers the card.
    return std::async(std::launch::async, [this, request = std::move(request), cancel]() -> json {
      return gated_call(request, runtime(cancel));
    });
  }

  // Moves the clock in steps until the call returns (its wait may start a
  // little after the card appears).
  template <class T>
  void advance_until_ready(std::future<T>& future, double step) {
    // Allows up to 200 rounds of 10 milliseconds, about two real seconds, while the manual clock
    // moves by step each round. It needs a registry, so install(true) comes first.
    for (int i = 0; i < 200 && future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
      clock_->advance(step);
      registry_->notify_clock_advanced();
    }
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }

  // Starts the audit trail afresh (for a table of cases in one test).
  void clear_audit() {
    reset_audit_loggers();
    init_audit_logger(dir_.path() / "audit");
    for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "audit")) {
      if (file.path().extension() == ".jsonl") std::filesystem::remove(file.path());
    }
  }

  std::vector<AuditEntry> entries() const {
    std::vector<AuditEntry> all;
    // Directory order is unspecified, so entries are in order within one file but not across
    // several.
    for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "audit")) {
      if (file.path().extension() != ".jsonl") continue;
      for (auto& entry : read_audit_entries(file.path())) all.push_back(std::move(entry));
    }
    return all;
  }
  std::vector<std::string> decisions() const {
    std::vector<std::string> out;
    for (const auto& entry : entries()) out.push_back(entry.decision);
    return out;
  }

  // Declared first, so it is destroyed last, after the members that follow.
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(1000.0, std::chrono::sys_days{std::chrono::year{2026} / 2 / 11});
  std::shared_ptr<PendingApprovalRegistry> registry_;
  std::shared_ptr<FakeApprovalUI> ui_;
};

}  // namespace gate_testing
}  // namespace corvane::policy
