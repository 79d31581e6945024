// Checks that what a tool call returns keeps its records' field order: the
// assistant reads the keys in the order they arrive, and a plain json on the
// way would sort them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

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

}  // namespace corvane::connectors::connector_testing
