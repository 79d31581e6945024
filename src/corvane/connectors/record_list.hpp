// A list of records in the form the assistant receives them: each record's
// mapping in the field order its `to_json` gives. A plain json would sort
// the keys on the way, so listings build through this one helper.
#pragma once

#include <nlohmann/json.hpp>

namespace corvane::connectors {

// The records' mappings, in the records' order.
template <class Records>
nlohmann::ordered_json record_list(const Records& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(record.to_json());
  return out;
}

}  // namespace corvane::connectors
