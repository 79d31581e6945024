// Salesforce name and id checks and the SOSL statement.
#include "corvane/connectors/salesforce/salesforce_sosl.hpp"

#include <algorithm>
#include <vector>

#include "corvane/connectors/salesforce/salesforce_records.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane::connectors::salesforce {

namespace {

// The backslash is not listed because `escape_sosl_term` handles it in a branch of its own.
constexpr std::string_view SOSL_RESERVED = "?&|!{}[]()^~*:\"'+-";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the caller's characters, so the result is valid only as long as they are.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// The permitted characters exclude quotes, spaces, commas and parentheses, which lets
// `build_search_statement` insert the name unescaped.
std::string validate_object_type_name(std::string_view name) {
  const std::string_view value = trimmed(name);
  const bool valid = !value.empty() && (ascii_letter(value.front()) || value.front() == '_') &&
                     std::all_of(value.begin(), value.end(),
                                 [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; });
  if (!valid) throw SalesforceClientError("Invalid Salesforce object type name: " + quote_text(value));
  return std::string(value);
}

// Letters and digits alone cannot end the quoted literal the id is placed in later. The error
// quotes the value as given, before trimming.
std::string validate_salesforce_id(std::string_view value, std::string_view field) {
  const std::string_view id = trimmed(value);
  const bool valid = (id.size() == 15 || id.size() == 18) &&
                     std::all_of(id.begin(), id.end(), [](char c) { return ascii_letter(c) || ascii_digit(c); });
  if (!valid) {
    throw SalesforceClientError(std::string(field) + " must be a 15- or 18-character Salesforce ID, got " +
                                quote_text(value));
  }
  return std::string(id);
}

// One pass over the input, so the backslashes it adds are not escaped again: a\-b becomes a\\\-b.
std::string escape_sosl_term(std::string_view term) {
  std::string out;
  for (const char c : term) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      if (SOSL_RESERVED.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

std::string build_search_statement(std::string_view search_term, std::string_view object_types,
                                   std::string_view account_id, std::int64_t max_results) {
  const std::string_view term = trimmed(search_term);
  if (term.empty()) throw SalesforceClientError("search requires a non-empty search_term");
  std::vector<std::string> types;
  // "Account,,Contact" gives parts at 0, 8 and 9, and the empty middle one is skipped. `std::min`
  // turns "no comma found" into the end of the text, after which `start` passes the size and the
  // loop stops.
  for (std::size_t start = 0; start <= object_types.size();) {
    const std::size_t comma = std::min(object_types.find(',', start), object_types.size());
    const std::string_view part = object_types.substr(start, comma - start);
    if (!trimmed(part).empty()) types.push_back(validate_object_type_name(part));
    start = comma + 1;
  }
  if (!account_id.empty() && types.empty()) {
    throw SalesforceClientError("search: account_id requires object_types to be specified");
  }
  // 0 and negative values become 1, and 1000 becomes 200. The limit is written per object type, so
  // a search without types carries none.
  const std::int64_t limit = std::clamp<std::int64_t>(max_results, 1, 200);
  // Braces in the term are escaped, so the closing one written here is the one that ends it.
  std::string statement = "FIND {" + escape_sosl_term(term) + "} IN ALL FIELDS";
  if (types.empty()) return statement;
  // An `account_id` of only spaces is not empty, so it reaches this check and is refused rather
  // than dropping the filter.
  const std::string account = account_id.empty() ? std::string() : validate_salesforce_id(account_id, "account_id");
  statement += " RETURNING ";
  for (std::size_t i = 0; i < types.size(); ++i) {
    statement += (i == 0 ? "" : ", ") + types[i] + "(Id, Name ";
    // The same account filter goes into every listed type, as in Contact(Id, Name WHERE AccountId
    // = '...' LIMIT 5).
    if (!account.empty()) statement += "WHERE AccountId = '" + account + "' ";
    statement += "LIMIT " + std::to_string(limit) + ")";
  }
  return statement;
}

}  // namespace corvane::connectors::salesforce
