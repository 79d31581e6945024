// A gate fixture over one connector: its calls, the text a refused call
// shows the assistant, and an allowed write with its card.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "corvane/connector_model/connector.hpp"
#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/fake_world.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/call/safe_errors.hpp"

namespace corvane::connectors::connector_testing {

// When `expected` is not empty, `call` is refused before any card with that
// text (an InvalidValueError); else it shows a card, denied as it goes
// unanswered. The card, when one was shown.
template <typename Call>
const WriteCardPrompt* refused_or_carded(testing::FakeApprovalUI& ui, const std::string& expected, Call&& call) {
  const std::size_t shown = ui.cards_shown();
  if (!expected.empty()) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(public_message(error), expected);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(ui.cards_shown(), shown);
    return nullptr;
  }
  EXPECT_THROW(call(), GateDeniedError);
  if (ui.cards_shown() != shown + 1) {
    ADD_FAILURE() << "no card";
    return nullptr;
  }
  return &ui.write_cards.back();
}

class ConnectorCallTest : public policy::gate_testing::GateTest {
 protected:
  // The connector the test calls; a member of the derived fixture.
  virtual Connector& connector_under_test() = 0;

  nlohmann::json call(const std::string& tool, nlohmann::json args) {
    return connector_under_test().call(tool, std::move(args));
  }

  // Puts a connector on the test's clock and gate, signed in as `my_email`.
  void attach(ConnectorFrame& connector, std::string my_email) {
    testing::join_gate(connector, clock_, runtime(), std::move(my_email));
  }

  // The text a refused call shows the assistant.
  std::string refusal(const std::string& tool, nlohmann::json args) {
    try {
      call(tool, std::move(args));
    } catch (const std::exception& error) {
      return public_message(error);
    }
    return "(no error)";
  }

  // Allows the next card and returns it with the call's result.
  std::pair<WriteCardPrompt, nlohmann::json> allowed_write(const std::string& tool, nlohmann::json args) {
    install(false);
    ui_->script_card({"accept", std::nullopt});
    const nlohmann::json result = call(tool, std::move(args));
    EXPECT_EQ(ui_->write_cards.size(), 1u);
    return {ui_->write_cards.empty() ? WriteCardPrompt{} : ui_->write_cards.back(), result};
  }
};

}  // namespace corvane::connectors::connector_testing
