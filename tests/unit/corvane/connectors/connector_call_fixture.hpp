// A gate fixture over one connector: its calls, the text a refused call
// shows the assistant, and an allowed write with its card.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "corvane/connector.hpp"
#include "corvane/connectors/connector_frame.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/safe_errors.hpp"

namespace corvane::connectors::connector_testing {

class ConnectorCallTest : public policy::gate_testing::GateTest {
 protected:
  // The connector the test calls; a member of the derived fixture.
  virtual Connector& connector_under_test() = 0;

  nlohmann::json call(const std::string& tool, nlohmann::json args) {
    return connector_under_test().call(tool, std::move(args));
  }

  // Puts a connector on the test's clock and gate, signed in as `my_email`.
  void attach(ConnectorFrame& connector, std::string my_email) {
    connector.set_clock(clock_);
    connector.set_gate_runtime(runtime());
    ConnectorAttributes attributes;
    attributes.my_email = std::move(my_email);
    connector.set_attributes(std::move(attributes));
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
