// JSON that arrives from outside the process: request bodies, MCP messages
// and the tool arguments inside them. Parsing is iterative, but copying,
// comparing and writing a value recurse once per nesting level, so a body of
// a few hundred kilobytes of "[" would overflow a thread's stack later on.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "corvane/errors.hpp"

namespace corvane {

// Far deeper than any message this system reads or writes.
inline constexpr int MAX_INPUT_JSON_DEPTH = 128;

// What read_input_json throws for a text nesting deeper than the bound.
class JsonTooDeepError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The parsed value, or a discarded value (is_discarded()) when the text is
// not JSON or nests deeper than MAX_INPUT_JSON_DEPTH. Never throws.
nlohmann::json parse_input_json(std::string_view text);
// The same, keeping each object's member order.
nlohmann::ordered_json parse_input_ordered_json(std::string_view text);

// For readers that say why a text was refused: the parsed value, keys in
// the text's order for the ordered form (a repeated key keeps its last
// value). Throws InvalidValueError carrying the JSON reader's message, or
// JsonTooDeepError saying that the text nests deeper than
// MAX_INPUT_JSON_DEPTH.
nlohmann::json read_input_json(std::string_view text);
// The number of records a request asks for: the first of `names` among its
// query or form fields holding a whole number. None when it names none.
std::optional<std::size_t> records_asked(const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::initializer_list<std::string_view> names);
nlohmann::ordered_json read_input_ordered_json(std::string_view text);

// Calls `visit` on each exception `error` wraps (std::throw_with_nested),
// outermost first, until it returns true or one is not a std::exception;
// true when it did. Each is alive only during its visit.
bool any_wrapped(const std::exception& error, const std::function<bool(const std::exception&)>& visit);

// Whether `error` is a JsonTooDeepError or wraps one (std::throw_with_nested)
// at any depth: a failure that must say why rather than be retried or
// turned into another.
bool wraps_json_too_deep(const std::exception& error);

}  // namespace corvane
