// How a listing's count argument is read: an integer, a whole-number text
// or a finite fraction (truncated), held between 1 and the service's cap;
// anything else gives the listing's usual count.
#pragma once

#include <nlohmann/json.hpp>

namespace corvane::connectors {

struct ResultCountRule {
  int fallback;
  int cap;
  // true and false count as 1 and 0, as a number would.
  bool booleans_are_numbers = false;
};

int clamp_result_count(const nlohmann::json& value, const ResultCountRule& rule);

}  // namespace corvane::connectors
