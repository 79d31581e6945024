// Bounded reading of JSON texts inside tool arguments.
#include "corvane/connectors/argument_json.hpp"

#include <string>

#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"

namespace corvane::connectors {

namespace {

// Called for a text the bounded parser discarded. accept() reads without
// building a value and without recursing, so a deep text costs nothing here.
void refuse_if_too_deep(std::string_view what, std::string_view text) {
  if (!nlohmann::json::accept(text)) return;
  throw InvalidValueError(std::string(what) + " nests deeper than " + std::to_string(MAX_INPUT_JSON_DEPTH) +
                          " levels; no value this argument takes needs that. Pass it as its description shows.");
}

}  // namespace

nlohmann::json parse_argument_json(std::string_view what, std::string_view text) {
  nlohmann::json parsed = parse_input_json(text);
  if (parsed.is_discarded()) refuse_if_too_deep(what, text);
  return parsed;
}

nlohmann::ordered_json parse_argument_ordered_json(std::string_view what, std::string_view text) {
  nlohmann::ordered_json parsed = parse_input_ordered_json(text);
  if (parsed.is_discarded()) refuse_if_too_deep(what, text);
  return parsed;
}

}  // namespace corvane::connectors
