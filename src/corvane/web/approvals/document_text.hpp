// Text the served documents share: JSON written into a script element so
// that no value can end it, script elements carrying the response's nonce,
// and the program's embedded resources a page cannot do without.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane::web {

// The value as compact JSON with every "<" escaped: "<" occurs in JSON only
// inside strings, where its escape reads the same, and without it no value
// can write "</script>" or "<!--". Invalid UTF-8 is replaced, not thrown.
std::string script_json(const nlohmann::json& value);
std::string script_json(const nlohmann::ordered_json& value);

// The value in the canonical JSON form with "<", ">" and "&" escaped as
// well: safe inside a script element and never read as markup.
std::string script_literal(const nlohmann::json& value);

// <script nonce="...">code</script>
std::string script_element(std::string_view nonce, std::string_view code);

// The embedded resource at `path`; RuntimeError "The <owner> resource <path>
// is missing from the program." when the build lacks it.
std::string_view required_resource(std::string_view owner, std::string_view path);

}  // namespace corvane::web
