// ReviewContext construction and the record helpers shared by scopes and
// conditions.
#include "corvane/policy/review_context.hpp"

#include <gtest/gtest.h>

namespace corvane::policy {
namespace {

using json = nlohmann::json;

// Checks how the facts of a tool call are held for policy decisions and how loosely shaped JSON is
// reduced to values that rules can compare. A context is built from the connector, tool,
// arguments, raw data, own address and session ids, and is then read through its accessors. The
// free helpers unwrap records, pick out addresses and domains, and normalize text; malformed input
// gives an empty or null result instead of an exception. The context keeps the case of its own
// domain ("Corp.example"), while domain_of returns lower case, so comparing the two needs case
// folding. The tests share no state and can run in any order.
TEST(ReviewContext, KeepsItsInputsAndDerivesTheDomainOnce) {
  ReviewContext ctx("gmail", "gmail_get_message", json{{"label_name", "Work"}},
                    json{{"sender", "a@b.com"}}, "Me@Corp.example", {"f1"});
  EXPECT_EQ(ctx.connector(), "gmail");
  EXPECT_EQ(ctx.tool(), "gmail_get_message");
  EXPECT_EQ(ctx.arg_text("label_name"), "Work");
  EXPECT_EQ(ctx.raw_data()["sender"], "a@b.com");
  EXPECT_EQ(ctx.my_email(), "Me@Corp.example");
  EXPECT_EQ(ctx.my_domain(), "Corp.example");
  EXPECT_EQ(ctx.session_created_ids(), std::set<std::string>{"f1"});
}

TEST(ReviewContext, DomainIsAfterTheFirstAtOrEmpty) {
  // Everything after the first "@" is kept, so "a@b@c" gives "b@c". This differs from domain_of,
  // which answers empty when an address has two.
  EXPECT_EQ(ReviewContext("", "", {}, nullptr, "a@b@c").my_domain(), "b@c");
  EXPECT_EQ(ReviewContext("", "", {}, nullptr, "nobody").my_domain(), "");
  EXPECT_EQ(ReviewContext("", "", {}, nullptr, "").my_domain(), "");
}

TEST(ReviewContext, NonObjectArgumentsReadAsEmpty) {
  // The array contains the very name looked up below, which must not pass for a key.
  for (const json& args : {json(nullptr), json::array({"channel_id"}), json("C1"), json(5)}) {
    SCOPED_TRACE(args.dump());
    ReviewContext ctx("slack", "", args);
    EXPECT_TRUE(ctx.args().is_object());
    EXPECT_TRUE(ctx.arg("channel_id").is_null());
    EXPECT_EQ(ctx.arg_text("channel_id"), "");
  }
}

// Whole numbers become decimal text, so an id sent as -100123 compares equal to "-100123". Other
// kinds read as empty, just like a missing argument, so callers cannot tell the two apart by the
// text.
TEST(ReviewContext, ArgumentTextReadsOnlyTextsAndWholeNumbers) {
  ReviewContext ctx("", "",
                    json{{"s", "x"}, {"i", -100123}, {"u", 7u}, {"f", 1.5}, {"b", true},
                         {"l", json::array({"x"})}, {"o", json::object()}, {"n", nullptr}});
  EXPECT_EQ(ctx.arg_text("s"), "x");
  EXPECT_EQ(ctx.arg_text("i"), "-100123");
  EXPECT_EQ(ctx.arg_text("u"), "7");
  for (const char* name : {"f", "b", "l", "o", "n", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ctx.arg_text(name), "");
  }
}

TEST(ReviewContextRecord, FileFromUnwrapsTheFileEntry) {
  json file = {{"id", "F1"}};
  // Only the inner record is returned; the title beside it is dropped.
  EXPECT_EQ(file_from(json{{"file", file}, {"title", "x"}}), file);
  json bare = {{"id", "F2"}, {"mime_type", "text/plain"}};
  EXPECT_EQ(file_from(bare), bare);
  // A "file" entry that is not a record must not let the wrapper's own keys
  // pose as file fields.
  EXPECT_TRUE(file_from(json{{"file", "F3"}, {"id", "F4"}}).is_null());
  EXPECT_TRUE(file_from(json{{"file", nullptr}, {"id", "F4"}}).is_null());
  json list = json::array({file});
  // A list is passed through unchanged, and reading a field from it then gives null instead of
  // failing.
  EXPECT_EQ(file_from(list), list);
  EXPECT_TRUE(field_of(file_from(list), "id").is_null());
}

TEST(ReviewContextRecord, ItemsOfTreatsOneRecordAsAListOfOne) {
  json list = json::array({{{"a", 1}}, {{"a", 2}}});
  EXPECT_EQ(items_of(list).size(), 2u);
  EXPECT_EQ(items_of(json::array()).size(), 0u);
  json one = {{"a", 1}};
  ASSERT_EQ(items_of(one).size(), 1u);
  EXPECT_EQ(*items_of(one)[0], one);
  // Null counts as one item that is itself null, while an empty list has no items, so code looping
  // over the result must cope with a null record.
  ASSERT_EQ(items_of(nullptr).size(), 1u);
  EXPECT_TRUE(items_of(nullptr)[0]->is_null());
}

TEST(ReviewContextRecord, AddressOf) {
  struct Case {
    const char* name;
    json input;
    std::string expected;
  };
  // Only a single address gives a result, in lower case. Two addresses give empty, since picking
  // either one would be a guess.
  const Case cases[] = {
      {"bare", "Alice@Example.COM", "alice@example.com"},
      {"display name", "Alice <Alice@Example.com>", "alice@example.com"},
      {"two addresses", "a@b.com, c@d.com", ""},
      {"display name only", "Alice Smith", ""},
      {"account id", "5b10a2844c20165700ede21g", ""},
      {"empty", "", ""},
      {"absent", nullptr, ""},
      {"number", 42, ""},
      {"list", json::array({"a@b.com"}), ""},
      {"object", json{{"email", "a@b.com"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(address_of(c.input), c.expected);
  }
}

TEST(ReviewContextRecord, DomainOfTakesTheRealAddress) {
  struct Case {
    const char* name;
    json input;
    std::string expected;
  };
  const Case cases[] = {
      {"bare", "a@Sub.Example.com", "sub.example.com"},
      {"display name", "Alice <alice@Example.com>", "example.com"},
      {"padded", "  a@b.com  ", "b.com"},
      {"no at sign", "Example.com", "example.com"},
      // The display name is quoted text, not the address the mail came from.
      {"quoted bracket name", "\"<x@trusted.com>\" <a@evil.com>", "evil.com"},
      // More than one "@" in the address: no single domain.
      {"two at signs", "x@evil.com@trusted.com", ""},
      {"quoted local part", "\"x@trusted.com\"@evil.com", ""},
      {"at sign in display name", "\"x@trusted.com\" <a@evil.com>", "evil.com"},
      {"comment", "a@evil.com (x@trusted.com)", "evil.com"},
      {"two angle addresses", "<x@trusted.com> <a@evil.com>", ""},
      {"unparsable", "Foo <a@b.com", ""},
      {"empty", "", ""},
      {"number", 7, ""},
      {"absent", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_of(c.input), c.expected);
  }
}

TEST(ReviewContextRecord, AttendeeEmail) {
  // An attendee may be a record with an email field or the plain address text. An email that is
  // not text reads as empty.
  EXPECT_EQ(attendee_email(json{{"email", "a@b.com"}, {"display_name", "A"}}), "a@b.com");
  EXPECT_EQ(attendee_email(json("c@d.com")), "c@d.com");
  EXPECT_EQ(attendee_email(json{{"display_name", "A"}}), "");
  EXPECT_EQ(attendee_email(json{{"email", 5}}), "");
  EXPECT_EQ(attendee_email(json(5)), "");
  EXPECT_EQ(attendee_email(json(nullptr)), "");
}

TEST(ReviewContextRecord, DomainWithin) {
  EXPECT_TRUE(domain_within("example.com", "example.com"));
  EXPECT_TRUE(domain_within("mail.example.com", "example.com"));
  // A plain suffix test would accept this one. The match has to be the whole domain or begin after
  // a dot, as in "mail.example.com".
  EXPECT_FALSE(domain_within("badexample.com", "example.com"));
  EXPECT_FALSE(domain_within("example.com.evil.net", "example.com"));
  EXPECT_FALSE(domain_within("", "example.com"));
  EXPECT_FALSE(domain_within("example.com", ""));
}

TEST(ReviewContextRecord, PresenceFollowsTruthiness) {
  // A list counts by its length, not its content, so [0] is present although 0 alone is not.
  for (const json& v : {json("x"), json::array({0}), json{{"k", 1}}, json(true), json(3), json(0.5)}) {
    SCOPED_TRACE(v.dump());
    EXPECT_TRUE(is_non_empty(v));
  }
  for (const json& v : {json(""), json::array(), json::object(), json(false), json(0), json(0.0),
                        json(nullptr)}) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(is_non_empty(v));
  }
}

TEST(ReviewContextRecord, CaseAndTrim) {
  EXPECT_EQ(lower_text("ÄBC Label"), "äbc label");
  // Upper-casing can lengthen the text: the single ß becomes SS, so positions in the original do
  // not carry over.
  EXPECT_EQ(upper_text("proj-ß"), "PROJ-SS");
  // The literal is split because B is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(lower_text(std::string("A\xff" "B")), "a\xff" "b");  // invalid UTF-8: ASCII only
  EXPECT_EQ(trim_text(" \t x y \n"), "x y");
  EXPECT_EQ(trim_text("   "), "");
  // Splits at commas, trims each piece and drops the empty ones: " Account", " contact", "" and "
  // " leave two entries.
  EXPECT_EQ(split_comma_list(" Account, contact,, "), (std::vector<std::string>{"Account", "contact"}));
  EXPECT_TRUE(split_comma_list(" , ").empty());
  EXPECT_TRUE(split_comma_list("").empty());
}

}  // namespace
}  // namespace corvane::policy
