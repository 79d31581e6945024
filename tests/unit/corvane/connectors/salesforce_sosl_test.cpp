// Salesforce names, ids and the SOSL statement: what may reach a request
// path or a query, and how a search term is kept to one term.
#include "corvane/connectors/salesforce/salesforce_sosl.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "corvane/connectors/salesforce/salesforce_records.hpp"

namespace corvane::connectors::salesforce {
namespace {

// Catches just the client's own error type; anything else escapes and fails the test, so a refusal
// has to be a SalesforceClientError.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const SalesforceClientError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SalesforceSosl, ObjectTypeNames) {
  // Surrounding spaces are trimmed, and a leading underscore is accepted but a leading digit is
  // not. Separators, dots and non-ASCII letters are refused, since the name goes into a request
  // path or a query.
  const struct {
    std::string given;
    std::string accepted;  // empty: refused
  } cases[] = {
      {"Account", "Account"}, {" Custom_Object__c ", "Custom_Object__c"}, {"_x1", "_x1"},
      {"A;B", ""},            {"1Account", ""},                          {"Acc/ount", ""},
      {"Acc..ount", ""},      {"", ""},                                  {"Accöunt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    if (c.accepted.empty()) {
      // The loop checks the start of the message; the exact text, with the refused name quoted, is
      // checked once below.
      EXPECT_TRUE(error_of([&] { validate_object_type_name(c.given); }).starts_with("Invalid Salesforce object type name: '"));
    } else {
      EXPECT_EQ(validate_object_type_name(c.given), c.accepted);
    }
  }
  EXPECT_EQ(error_of([] { validate_object_type_name("A;B"); }), "Invalid Salesforce object type name: 'A;B'");
}

TEST(SalesforceSosl, Ids) {
  const std::string id15 = "001A0000012AbCd";
  // Three more characters turn the 15-character id into the 18-character form.
  const std::string id18 = id15 + "EAA";
  EXPECT_EQ(validate_salesforce_id(id15, "record_id"), id15);
  EXPECT_EQ(validate_salesforce_id(" " + id18 + " ", "record_id"), id18);
  // The first two have the wrong length, 16 and 14. The other three have a valid length, 15, 15
  // and 18, but hold a slash, dots or a hyphen, so checking the length alone would let them
  // through.
  for (const std::string& bad : std::vector<std::string>{id15 + "X", id15.substr(0, 14), "001A0000012Ab/d", "001A0000012A..d", id15 + "E-A"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of([&] { validate_salesforce_id(bad, "account_id"); }),
              "account_id must be a 15- or 18-character Salesforce ID, got '" + bad + "'");
  }
}

TEST(SalesforceSosl, TermIsEscaped) {
  // A backslash in the term is doubled, while those added in front of other characters are not:
  // a\b becomes a\\b, but { becomes \{. Escaping the backslash after the others would double the
  // added ones too.
  EXPECT_EQ(escape_sosl_term(R"({Acme} "Big" O'Neil: a\b)"), R"(\{Acme\} \"Big\" O\'Neil\: a\\b)");
  EXPECT_EQ(escape_sosl_term("?&|!{}[]()^~*:\"'+-"), R"(\?\&\|\!\{\}\[\]\(\)\^\~\*\:\"\'\+\-)");
}

TEST(SalesforceSosl, SearchStatements) {
  const std::string account = "001A0000012AbCd";
  // The limit is kept between 1 and 200, so 0 becomes 1 and 1000 becomes 200. It is written once
  // per object type; without types there is no RETURNING clause and the limit does not appear. In
  // the last case the escaped brace keeps "a}b" from ending the FIND braces early.
  const struct {
    std::string name;
    std::string term;
    std::string types;
    std::string account;
    std::int64_t max;
    std::string statement;
  } cases[] = {
      {"no types", " Acme ", "", "", 20, "FIND {Acme} IN ALL FIELDS"},
      {"blank part skipped", "Acme", "Opportunity, ,Contact", "", 20,
       "FIND {Acme} IN ALL FIELDS RETURNING Opportunity(Id, Name LIMIT 20), Contact(Id, Name LIMIT 20)"},
      {"account scope", "Acme", "Contact", account, 5,
       "FIND {Acme} IN ALL FIELDS RETURNING Contact(Id, Name WHERE AccountId = '" + account + "' LIMIT 5)"},
      {"limit 0", "Acme", "Account", "", 0, "FIND {Acme} IN ALL FIELDS RETURNING Account(Id, Name LIMIT 1)"},
      {"limit 1000", "Acme", "Account", "", 1000, "FIND {Acme} IN ALL FIELDS RETURNING Account(Id, Name LIMIT 200)"},
      {"escaped", "a}b", "", "", 20, R"(FIND {a\}b} IN ALL FIELDS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_search_statement(c.term, c.types, c.account, c.max), c.statement);
  }

  // Types of " , " hold blank parts alone, so they count as none, and an account then has no
  // object to filter. One bad name refuses the whole list, even after a valid Contact.
  const struct {
    std::string name;
    std::string term;
    std::string types;
    std::string account;
    std::string error;
  } refusals[] = {
      {"blank term", "  ", "Account", "", "search requires a non-empty search_term"},
      {"bad type", "Acme", "Contact,A;B", "", "Invalid Salesforce object type name: 'A;B'"},
      {"account without types", "Acme", " , ", account, "search: account_id requires object_types to be specified"},
      {"16-character account", "Acme", "Contact", account + "X",
       "account_id must be a 15- or 18-character Salesforce ID, got '" + account + "X'"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // The limit is a valid 20 throughout, so each refusal comes from the term, the types or the
    // account.
    EXPECT_EQ(error_of([&] { build_search_statement(c.term, c.types, c.account, 20); }), c.error);
  }
}

}  // namespace
}  // namespace corvane::connectors::salesforce
