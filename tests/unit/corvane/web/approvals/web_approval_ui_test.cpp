// The web approval surface on real threads: prompts render into the shared
// registry and wake with the answer given through resolve; the first answer
// wins, a foreign principal cannot answer, a rendering failure registers
// nothing; the confirmation texts; the process-wide instance.
#include "corvane/web/approvals/web_approval_ui.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "corvane/approvals/approvals.hpp"
#include "corvane/errors.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/prompt_waits.hpp"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using corvane::testing::wait_for_documents;
using ::testing::HasSubstr;

// Has two Always allow choices, so that an answer with index 1 is distinct from a default of 0.
// Tests that need another layout or an approval change their own copy.
WriteCardPrompt write_prompt() {
  WriteCardPrompt prompt;
  prompt.title = "Create draft";
  prompt.preview = {{"To", "bo@example.com"}};
  prompt.details_text = "Hello Bo";
  prompt.accept_all_choices = AcceptAllChoices{{"0", "drafts to Bo"}, {"1", "all drafts"}};
  prompt.tool = "gmail_create_draft";
  return prompt;
}

class WebApprovalUITest : public ::testing::Test {
 protected:
  // Declared before ui_ because members are initialised in this order and ui_ is built from the
  // registry. Both share it, which lets a test look at the pending cards that the UI registers.
  // Each test gets a new fixture and so starts with an empty registry.
  std::shared_ptr<PendingApprovalRegistry> registry_ = std::make_shared<PendingApprovalRegistry>();
  WebApprovalUI ui_{registry_};
};

TEST_F(WebApprovalUITest, CardWakesWithTheAnswerGivenThroughResolveAndTheFirstAnswerStands) {
  // show_popup blocks until the card is answered, so it runs on its own thread while the test
  // thread plays the user. Called directly, it would never get to the resolve below.
  auto answer = std::async(std::launch::async, [this] { return ui_.show_popup(write_prompt()); });
  const auto pending = wait_for_documents(*registry_, 1);
  ASSERT_EQ(pending.size(), 1u);
  const ApprovalPtr approval = pending[0];
  EXPECT_EQ(approval->kind(), ApprovalKind::Card);
  EXPECT_THAT(approval->html(), HasSubstr("Create draft"));
  EXPECT_THAT(approval->html(), HasSubstr(html_escape("Always allow \u2014 all drafts")));

  // An unknown id, like a second answer, is reported by a false return and not by an exception.
  EXPECT_FALSE(ui_.resolve("no-such-id", "accept"));
  EXPECT_TRUE(ui_.resolve(approval->id, "accept_all", 1));
  // The late "deny" must change neither the value that the waiting thread receives nor the one
  // stored on the approval; both are checked below.
  EXPECT_FALSE(ui_.resolve(approval->id, "deny"));
  const CardAnswer got = answer.get();
  EXPECT_EQ(got.decision, "accept_all");
  EXPECT_EQ(got.chosen_index, 1);
  EXPECT_EQ(approval->result(), "accept_all");
}

TEST_F(WebApprovalUITest, ResolveForAnotherPrincipalIsRefusedAndLeavesTheCardPending) {
  ReadCardPrompt prompt;
  prompt.title = "Read mail";
  auto answer = std::async(std::launch::async, [&] {
    // The scope is opened inside the task, on the thread that raises the card, so the card is
    // registered for alice. The test thread has no such scope and names the principal explicitly
    // when it resolves.
    principal_scope scope(Principal{"alice", "", "", false});
    return ui_.show_read_popup(prompt);
  });
  const auto pending = wait_for_documents(*registry_, 1);
  ASSERT_EQ(pending.size(), 1u);
  const std::string id = pending[0]->id;

  // After the refusal the card must still be listed and have no result; otherwise the waiting
  // thread would have been woken by the wrong person's answer.
  EXPECT_FALSE(ui_.resolve(id, "accept", std::nullopt, "bob"));
  EXPECT_EQ(registry_->list_pending("alice").size(), 1u);
  EXPECT_FALSE(pending[0]->result().has_value());

  EXPECT_TRUE(ui_.resolve(id, "accept", std::nullopt, "alice"));
  const CardAnswer got = answer.get();
  EXPECT_EQ(got.decision, "accept");
  EXPECT_EQ(got.chosen_index, std::nullopt);
}

TEST_F(WebApprovalUITest, CardsRenderIntoTheGatesOwnApproval) {
  CardRequest request;
  request.dedupe_key = "gmail:gmail_create_draft:{}";
  request.gate_kind = "popup";
  // Stands for a gate that has registered its request before any card is drawn. The prompt then
  // carries that approval, and the UI attaches the HTML to it instead of registering another.
  const ApprovalPtr approval = registry_->register_or_coalesce(request).first;
  WriteCardPrompt prompt = write_prompt();
  prompt.approval = approval;

  auto answer = std::async(std::launch::async, [&] { return ui_.show_popup(prompt); });
  const auto pending = wait_for_documents(*registry_, 1);
  ASSERT_EQ(pending.size(), 1u);
  // Identity and count are both needed: the pointer shows which approval received the card, the
  // count shows that no second entry was made beside it.
  EXPECT_EQ(pending[0], approval);
  EXPECT_EQ(registry_->counts().approvals, 1u);
  EXPECT_TRUE(ui_.resolve(approval->id, "deny"));
  EXPECT_EQ(answer.get().decision, "deny");
}

TEST_F(WebApprovalUITest, RenderingFailureRegistersAndAttachesNothing) {
  ReadCardPrompt read;
  read.layout = "sideways";
  // Can be called on the test thread, because rendering fails before anything is registered or
  // waited for.
  EXPECT_THROW(ui_.show_read_popup(read), InvalidValueError);
  EXPECT_EQ(registry_->counts().approvals, 0u);

  CardRequest request;
  request.dedupe_key = "k";
  const ApprovalPtr approval = registry_->register_or_coalesce(request).first;
  WriteCardPrompt write = write_prompt();
  write.layout = "sideways";
  write.approval = approval;
  EXPECT_THROW(ui_.show_popup(write), InvalidValueError);
  // The approval existed before the call, so the failure must leave it as it was: no HTML attached
  // and its event not set, so that whoever waits on it is not woken without an answer.
  EXPECT_EQ(approval->html(), "");
  EXPECT_FALSE(approval->event().is_set());
}

TEST_F(WebApprovalUITest, PersonalDataConfirmationTexts) {
  struct Case {
    std::vector<std::string> categories;
    std::string line, summary;
  };
  // With no categories the sentence falls back to the words "personal data", and the summary drops
  // the colon and the list. Otherwise both join the categories with a comma.
  const std::vector<Case> cases = {
      {{}, "Corvane detected possible personal data in this content: personal data.", "Possible personal data"},
      {{"IBAN (bank account number)", "IP address"},
       "Corvane detected possible personal data in this content: IBAN (bank account number), IP address.",
       "Possible personal data: IBAN (bank account number), IP address"},
  };
  for (const auto& [categories, line, summary] : cases) {
    SCOPED_TRACE(line);
    // The init-capture gives the lambda an ordinary variable for the structured binding, which not
    // every compiler can capture directly. It is a reference, so the answer is collected within
    // the same round of the loop.
    auto confirmed = std::async(
        std::launch::async, [this, &categories = categories] { return ui_.show_pii_confirmation_popup(categories); });
    const auto pending = wait_for_documents(*registry_, 1);
    ASSERT_EQ(pending.size(), 1u);
    const std::string html = pending[0]->html();
    EXPECT_THAT(html, HasSubstr("Corvane \u2014 Possible PII Detected"));
    EXPECT_THAT(html, HasSubstr(html_escape(line)));
    EXPECT_THAT(html, HasSubstr("Are you sure you want to proceed?"));
    EXPECT_THAT(html, HasSubstr("Proceed"));
    EXPECT_THAT(html, HasSubstr("Cancel"));
    EXPECT_EQ(pending[0]->kind(), ApprovalKind::Confirm);
    EXPECT_FALSE(pending[0]->sensitive);
    // The list row and its details say what the dialog asks.
    EXPECT_EQ(pending[0]->summary, summary);
    EXPECT_EQ(pending[0]->preview(), (PreviewFields{{"Dialog", "Corvane \u2014 Possible PII Detected"},
                                                  {"Message", line + "\nAre you sure you want to proceed?"}}));
    // Answering ends this dialog before the next round, which again expects exactly one pending
    // entry.
    EXPECT_TRUE(ui_.resolve(pending[0]->id, "confirm"));
    EXPECT_TRUE(confirmed.get());
  }
}

TEST_F(WebApprovalUITest, RuleConfirmationTextsAndSensitiveFlag) {
  for (const bool sensitive : {true, false}) {
    SCOPED_TRACE(sensitive);
    // The rule text contains angle brackets on purpose. They must be escaped in the HTML but stay
    // raw in the summary and preview, which are plain text fields and not markup.
    auto confirmed = std::async(std::launch::async, [&] {
      return ui_.show_rule_confirmation_popup("Always allow drafts to <bo@example.com>", sensitive);
    });
    const auto pending = wait_for_documents(*registry_, 1);
    ASSERT_EQ(pending.size(), 1u);
    const std::string html = pending[0]->html();
    EXPECT_THAT(html, HasSubstr("Corvane \u2014 Confirm Auto-Accept Rule"));
    EXPECT_THAT(html, HasSubstr("Corvane will create an auto-accept rule:"));
    EXPECT_THAT(html, HasSubstr("Always allow drafts to &lt;bo@example.com&gt;"));
    EXPECT_THAT(html, HasSubstr("Future matching requests will be approved automatically, without a popup."));
    EXPECT_THAT(html, HasSubstr("Confirm"));
    EXPECT_EQ(pending[0]->sensitive, sensitive);
    EXPECT_EQ(pending[0]->summary, "Always allow drafts to <bo@example.com>");
    EXPECT_EQ(pending[0]->preview(),
              (PreviewFields{{"Dialog", "Corvane \u2014 Confirm Auto-Accept Rule"},
                             {"Message", "Corvane will create an auto-accept rule:\nAlways allow drafts to "
                                         "<bo@example.com>\nFuture matching requests will be approved "
                                         "automatically, without a popup."}}));
    // "cancel" returns false, the counterpart of "confirm" in the test above; the sensitive flag
    // has no influence on it.
    EXPECT_TRUE(ui_.resolve(pending[0]->id, "cancel"));
    EXPECT_FALSE(confirmed.get());
  }
}

TEST(WebApprovalUIInstance, CreatedOnFirstUseAndReplacedByInit) {
  // Repeated calls return the same instance, already equipped with a registry, without init having
  // to run first.
  const auto first = get_web_approval_ui();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->deferred_registry(), nullptr);
  EXPECT_EQ(get_web_approval_ui(), first);

  const auto registry_a = std::make_shared<PendingApprovalRegistry>();
  const auto registry_b = std::make_shared<PendingApprovalRegistry>();
  const auto a = init_web_approval_ui(registry_a);
  const auto b = init_web_approval_ui(registry_b);
  EXPECT_NE(a, b);
  // Replacing the instance does not touch the old one: a is still held here and keeps its own
  // registry, while later lookups get b.
  EXPECT_EQ(a->deferred_registry(), registry_a);
  EXPECT_EQ(get_web_approval_ui(), b);
  EXPECT_EQ(get_web_approval_ui()->deferred_registry(), registry_b);

  // Without an argument init makes a registry of its own; it does not take over the one from the
  // instance it replaces.
  const auto fresh = init_web_approval_ui();
  EXPECT_NE(fresh->deferred_registry(), nullptr);
  EXPECT_NE(fresh->deferred_registry(), registry_b);
}

}  // namespace
}  // namespace corvane::web
