// Depth check before parsing: one pass over the bytes, skipping strings.
#include "corvane/text/json_input.hpp"

#include <exception>
#include <string>

#include "corvane/errors.hpp"

namespace corvane {

namespace {

// Counts bracket depth before parsing, so text nested beyond MAX_INPUT_JSON_DEPTH never reaches
// the parser. The parse functions answer excess depth or bad syntax with a discarded value, while
// the read functions throw, with JsonTooDeepError for depth. The remaining helpers pick a number
// out of name-value fields and walk a chain of nested exceptions, which lets a caller recognise a
// depth error wrapped in others.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // Brackets inside strings do not nest, and an escaped quote must not end the string.
    if (in_string) {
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
      // Exactly the maximum depth passes. Closed siblings do not add up: [[],[]] reaches depth 2.
      if (++depth > MAX_INPUT_JSON_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

template <class Json>
Json read_bounded(std::string_view text) {
  if (nests_too_deep(text)) {
    throw JsonTooDeepError("the JSON nests more than " + std::to_string(MAX_INPUT_JSON_DEPTH) + " levels deep");
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw InvalidValueError(e.what());
  }
}

}  // namespace

nlohmann::json parse_input_json(std::string_view text) {
  if (nests_too_deep(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::ordered_json parse_input_ordered_json(std::string_view text) {
  if (nests_too_deep(text)) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

nlohmann::json read_input_json(std::string_view text) { return read_bounded<nlohmann::json>(text); }

// The order of names decides, not that of the fields; unusable values are passed over. Nine digits
// at most keep stoul within range.
std::optional<std::size_t> records_asked(const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    for (const auto& [key, value] : fields) {
      if (key != name || value.empty() || value.size() > 9 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      return static_cast<std::size_t>(std::stoul(value));
    }
  }
  return std::nullopt;
}

// Visits only the wrapped exceptions, outermost first, not the error itself. Something not derived
// from std::exception ends the walk.
bool any_wrapped(const std::exception& error, const std::function<bool(const std::exception&)>& visit) {
  const auto* wrapper = dynamic_cast<const std::nested_exception*>(&error);
  std::exception_ptr current = wrapper != nullptr ? wrapper->nested_ptr() : nullptr;
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& wrapped) {
      if (visit(wrapped)) return true;
      const auto* next = dynamic_cast<const std::nested_exception*>(&wrapped);
      current = next != nullptr ? next->nested_ptr() : nullptr;
    } catch (...) {
      return false;
    }
  }
  return false;
}

// Tests the error itself first, since any_wrapped starts one level below it.
bool wraps_json_too_deep(const std::exception& error) {
  const auto too_deep = [](const std::exception& e) { return dynamic_cast<const JsonTooDeepError*>(&e) != nullptr; };
  return too_deep(error) || any_wrapped(error, too_deep);
}

nlohmann::ordered_json read_input_ordered_json(std::string_view text) {
  return read_bounded<nlohmann::ordered_json>(text);
}

}  // namespace corvane
