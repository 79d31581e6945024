// Text the served documents share; see the header.
#include "corvane/web/approvals/document_text.hpp"

#include "corvane/text/canonical_json.hpp"
#include "corvane/embedded_resources.hpp"
#include "corvane/errors.hpp"

namespace corvane::web {
namespace {

// One body for both JSON types, which are distinct instantiations of the library's template.
// ordered_json keeps its keys in insertion order, and the escaping does not disturb that.
template <class Json>
std::string escaped_script_json(const Json& value) {
  const std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size() + 16);
  for (char c : dumped) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string script_json(const nlohmann::json& value) { return escaped_script_json(value); }

std::string script_json(const nlohmann::ordered_json& value) { return escaped_script_json(value); }

std::string script_literal(const nlohmann::json& value) {
  std::string out;
  // In JSON these three characters can occur only inside strings, so replacing them leaves the
  // structure alone and a script reads back the same value.
  for (char c : dump_json(value)) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// Nonce and code are written verbatim. Values placed in `code` must already have gone through
// script_json or script_literal, or a "</script>" in one would end the element early.
std::string script_element(std::string_view nonce, std::string_view code) {
  std::string out = "<script nonce=\"";
  out += nonce;
  out += "\">";
  out += code;
  out += "</script>";
  return out;
}

std::string_view required_resource(std::string_view owner, std::string_view path) {
  auto bytes = find_resource(path);
  // Absence becomes an exception that names owner and path, so a caller never has to tell a
  // missing resource from an empty one.
  if (!bytes) {
    throw RuntimeError("The " + std::string(owner) + " resource " + std::string(path) + " is missing from the program.");
  }
  return *bytes;
}

}  // namespace corvane::web
