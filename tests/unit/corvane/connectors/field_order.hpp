// Checks that what a tool call returns keeps its records' field order: the
// assistant reads the keys in the order they arrive, and a plain json on the
// way would sort them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "corvane/connector_model/connector.hpp"
#include "corvane/policy/fake_approval_ui.hpp"

namespace corvane::connectors::connector_testing {

// The keys expected, in order, of the object at a JSON pointer into a
// result ("" for the result itself, "/0" for a list's first item).
struct FieldOrder {
  std::string pointer;
  std::vector<std::string> keys;
};

inline void expect_field_order(const nlohmann::ordered_json& result, const std::vector<FieldOrder>& expected) {
  for (const auto& order : expected) {
    SCOPED_TRACE("at '" + order.pointer + "'");
    const nlohmann::ordered_json::json_pointer pointer(order.pointer);
    if (!result.contains(pointer) || !result.at(pointer).is_object()) {
      ADD_FAILURE() << "no object there in " << result.dump();
      continue;
    }
    std::vector<std::string> keys;
    for (const auto& item : result.at(pointer).items()) keys.push_back(item.key());
    EXPECT_EQ(keys, order.keys) << result.dump();
  }
}

// One tool call and the field order of what it returns.
struct OrderCase {
  std::string tool;
  nlohmann::json args;
  bool card;  // the call shows a card, which the person accepts
  std::vector<FieldOrder> order;
};

// Runs each call through the connector and the gate, accepting the cards
// the cases expect, and checks the order of every result.
inline void expect_results_in_order(Connector& connector, testing::FakeApprovalUI& ui,
                                    const std::vector<OrderCase>& cases) {
  const std::size_t shown = ui.cards_shown();
  std::size_t cards = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    if (c.card) ui.script_card({"accept", std::nullopt});
    cards += c.card ? 1 : 0;
    expect_field_order(connector.call(c.tool, c.args), c.order);
  }
  EXPECT_EQ(ui.cards_shown(), shown + cards);
}

}  // namespace corvane::connectors::connector_testing
