// Depth check before parsing: one pass over the bytes, skipping strings.
#include "corvane/json_input.hpp"

namespace corvane {

namespace {

// Brackets are counted without checking that they pair up, so "[}" comes back to depth 0 and is
// left for the parser to reject. The scan stops at the first bracket past the limit.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // In "a\"[" the backslash marks the quote after it as escaped, so the string stays open and
      // the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_INPUT_JSON_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Text nested too deep and malformed text both give a discarded value, not an exception, so
// callers test is_discarded().
nlohmann::json parse_input_json(std::string_view text) {
  if (nests_too_deep(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::ordered_json parse_input_ordered_json(std::string_view text) {
  if (nests_too_deep(text)) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

}  // namespace corvane
