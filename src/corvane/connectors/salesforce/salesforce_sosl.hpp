// What Salesforce requests may carry from the assistant: object type names
// and record ids checked before they reach a request path or a query, and
// the SOSL search statement with its term escaped so that it stays one
// term. Nothing here touches the network; every check fails before any
// request leaves the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::connectors::salesforce {

// The trimmed name when it is a letter or "_" followed by letters, digits
// or "_"; otherwise SalesforceClientError "Invalid Salesforce object type
// name: '<name>'".
std::string validate_object_type_name(std::string_view name);

// The trimmed id when it is 15 or 18 ASCII letters and digits; otherwise
// SalesforceClientError "<field> must be a 15- or 18-character Salesforce
// ID, got '<value>'".
std::string validate_salesforce_id(std::string_view value, std::string_view field);

// Backslashes doubled first, then a backslash before every SOSL reserved
// character (? & | ! { } [ ] ( ) ^ ~ * : " ' + -).
std::string escape_sosl_term(std::string_view term);

// "FIND {<term>} IN ALL FIELDS", with "RETURNING <Type>(Id, Name [WHERE
// AccountId = '<id>'] LIMIT <n>), ..." for the comma-separated object
// types (blank parts skipped), `max_results` clamped to 1..200. Throws
// SalesforceClientError for a blank term, a bad type name, an account id
// without object types, or a bad account id.
std::string build_search_statement(std::string_view search_term, std::string_view object_types,
                                   std::string_view account_id, std::int64_t max_results);

}  // namespace corvane::connectors::salesforce
