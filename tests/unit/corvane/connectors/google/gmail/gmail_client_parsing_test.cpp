// The pure half of the Gmail client: result-count clamping, header mapping,
// To-header splitting, body decoding, the MIME walk and the records'
// summaries and JSON forms.
#include "corvane/connectors/google/gmail/gmail_client_parsing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "corvane/crypto_util.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/text/utf8_repair.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;

// The encoder writes no "=" padding, which is why the padded case further down adds "==" by hand.
std::string b64(const std::string& bytes) { return base64url_encode(bytes); }

// Builds a body part. The empty filename is what lets the walk read it as message text, and size
// counts the decoded bytes, not the base64 characters.
json text(const std::string& mime_type, const std::string& content) {
  return {{"mimeType", mime_type}, {"filename", ""}, {"body", {{"size", content.size()}, {"data", b64(content)}}}};
}

// Builds a container whose own body has no data, so any text found must come from its children. A
// braced list of part objects passed here becomes a JSON array.
json multipart(const std::string& mime_type, json parts) {
  return {{"mimeType", mime_type}, {"filename", ""}, {"body", {{"size", 0}}}, {"parts", std::move(parts)}};
}

// Builds a part with a file name, which makes the walk list it as an attachment even when its type
// is text/plain. The caller supplies the body, so it can hold inline data, an attachmentId or
// nothing.
json named(const std::string& filename, const std::string& mime_type, json body) {
  return {{"mimeType", mime_type}, {"filename", filename}, {"body", std::move(body)}};
}

// Results stay within 1 to 100, and input that cannot be read as a whole number gives 10. Numbers
// and text differ on fractions: the number 3.9 is cut to 3, but the text "2.5" falls back to 10.
// Cutting comes before clamping, so -0.5 becomes 0 and then 1. Oversized values must land on the
// cap instead of wrapping; converting 1e300 straight to int would be undefined behaviour.
TEST(GmailParsing, ClampsResultCounts) {
  const struct {
    const char* name;
    // Held as JSON so that numbers, text, null, a boolean and an object can share one table.
    json input;
    int expected;
  } cases[] = {
      {"default", 10, 10},
      {"zero", 0, 1},
      {"negative", -5, 1},
      {"above cap", 500, 100},
      {"cap", 100, 100},
      {"integer text", "7", 7},
      {"text with blanks and sign", " +12 ", 12},
      {"negative text", "-3", 1},
      {"huge text", "99999999999999999999", 100},
      {"non-numeric text", "abc", 10},
      {"fractional text", "2.5", 10},
      {"empty text", "", 10},
      {"fraction cut toward zero", 3.9, 3},
      {"negative fraction", -0.5, 1},
      {"huge number", 1e300, 100},
      {"null", nullptr, 10},
      {"object", json::object(), 10},
      {"true", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gmail::clamp_max_results(c.input), c.expected);
  }
}

TEST(GmailParsing, SplitsACommaSeparatedListAtEveryComma) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  } cases[] = {
      {"two addresses", "a@example.com, Bob <b@example.com>", {"a@example.com", "Bob <b@example.com>"}},
      {"one address", "a@example.com", {"a@example.com"}},
      {"quoted comma splits too", "\"Doe, Jane\" <j@example.com>", {"\"Doe", "Jane\" <j@example.com>"}},
      {"empty pieces dropped", " , a@example.com ,, ", {"a@example.com"}},
      {"empty header", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gmail::split_addresses(c.input), c.expected);
  }
}

TEST(GmailParsing, MapsHeadersByLowerCaseNameLaterWins) {
  // "Subject" and "subject" fold to one key and the later value replaces the earlier. The last
  // entry has no value member, which reads as an empty string and not as an error.
  const json payload = {{"headers", json::array({{{"name", "Subject"}, {"value", "first"}},
                                                 {{"name", "FROM"}, {"value", "a@example.com"}},
                                                 {{"name", "subject"}, {"value", "second"}},
                                                 {{"name", "X-Empty"}}})}};
  const auto headers = gmail::map_headers(payload);
  EXPECT_EQ(headers, (std::map<std::string, std::string>{
                         {"subject", "second"}, {"from", "a@example.com"}, {"x-empty", ""}}));
  // A payload object without a headers member is acceptable and gives an empty map, unlike the
  // broken shapes below.
  EXPECT_TRUE(gmail::map_headers(json::object()).empty());
  // What the subject, sender and date come from is never read as blank.
  for (const json& broken : {json(), json("text/plain"), json{{"headers", "not a list"}},
                             json{{"headers", json::array({{{"value", "no name"}}})}}}) {
    // The dumped JSON labels the failing shape, since these cases carry no name.
    SCOPED_TRACE(broken.dump());
    EXPECT_THROW(gmail::map_headers(broken), UnreadableAnswerError);
  }
}

// Two kinds of damage are kept apart. Data that is not base64url yields an empty string and a
// warning, while well-formed data holding bad UTF-8 is repaired without one. In "a\xC3(b\xE2\x82"
// the lone lead byte and the cut-off sequence each become one U+FFFD, and the "(" between them
// survives.
TEST(GmailParsing, DecodesBodyData) {
  const struct {
    const char* name;
    std::string data;
    std::string expected;
    bool warns;
  } cases[] = {
      {"padded", base64url_encode("Hi!?") + "==", "Hi!?", false},
      {"unpadded", base64url_encode("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC", false},
      {"url-safe alphabet", base64url_encode("\xFB\xFF\xBF"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"invalid utf-8 replaced", base64url_encode("a\xC3(b\xE2\x82"), "a\xEF\xBF\xBD(b\xEF\xBF\xBD", false},
      {"standard alphabet refused", "+/+/", "", true},
      {"broken", "%%%not base64", "", true},
      {"partial padding", "SGk=x", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that a case counts only the warnings logged during its own
    // decode.
    LogCapture log;
    EXPECT_EQ(gmail::decode_body(c.data), c.expected);
    int warnings = 0;
    for (const auto& line : log.lines()) {
      // Matches the fixed start of the message, leaving the reason after the colon free to change.
      if (line.find("Failed to decode message body part: ") != std::string::npos) ++warnings;
    }
    // Exactly one warning is wanted for refused data; a second line for the same part would fail
    // too.
    EXPECT_EQ(warnings, c.warns ? 1 : 0);
  }
}

// One U+FFFD stands for the longest piece that could still have begun a valid sequence. F0 9F 98
// at the end is such a piece and gives one. ED may not be followed by A0, so the three surrogate
// bytes are replaced singly, and C0 can start nothing, which makes two for C0 AF.
TEST(GmailParsing, RepairsUtf8Sequences) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"valid four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone continuation", "\x80x", "\xEF\xBF\xBDx"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at end", "ok\xF0\x9F\x98", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
  }
}

// The walk over payload trees as Gmail sends them.
TEST(GmailParsing, WalksMimeTrees) {
  // The size and id are those declared in the part's body. The mixed case expects this record
  // without any download taking place.
  const Attachment pdf{"report.pdf", "application/pdf", 2048, "att-pdf"};
  const struct {
    const char* name;
    // Only the payload; the loop wraps it in a message resource with its ids.
    json payload;
    std::string text;
    std::string html;
    std::vector<Attachment> attachments;
    std::vector<std::string> fetched;  // attachment ids asked for stored bodies
  } cases[] = {
      {"single text part", text("text/plain", "hello"), "hello", "", {}, {}},
      {"alternative gives both", multipart("multipart/alternative", {text("text/plain", "hi"), text("text/html", "<p>hi</p>")}),
       "hi", "<p>hi</p>", {}, {}},
      {"html only", text("text/html", "<b>x</b>"), "", "<b>x</b>", {}, {}},
      {"mixed around alternative",
       multipart("multipart/mixed",
                 {multipart("multipart/alternative", {text("text/plain", "body"), text("text/html", "<i>body</i>")}),
                  named("report.pdf", "application/pdf", {{"size", 2048}, {"attachmentId", "att-pdf"}}),
                  named("small.txt", "text/plain", {{"size", 3}, {"data", b64("abc")}})}),
       "body", "<i>body</i>", {pdf, {"small.txt", "text/plain", 3, ""}}, {}},
      {"text parts concatenate with nothing between",
       multipart("multipart/mixed", {text("text/plain", "one"), text("text/plain", "two")}), "onetwo", "", {}, {}},
      {"inline image without a name dropped",
       multipart("multipart/related", {text("text/html", "<img>"), text("image/png", "\x89PNG")}), "", "<img>", {}, {}},
      {"named text part is an attachment, not body",
       multipart("multipart/mixed", {text("text/plain", "main"),
                                     named("notes.txt", "text/plain", {{"size", 5}, {"data", b64("notes")}})}),
       "main", "", {{"notes.txt", "text/plain", 5, ""}}, {}},
      {"attachment part without body", named("x.bin", "", json::object()), "", "", {{"x.bin", "", 0, ""}}, {}},
      {"stored-apart body fetched",
       multipart("multipart/alternative",
                 {{{"mimeType", "text/plain"}, {"filename", ""}, {"body", {{"size", 90000}, {"attachmentId", "big-1"}}}},
                  text("text/html", "<p>h</p>")}),
       "stored text", "<p>h</p>", {}, {"big-1"}},
      {"failed stored-apart fetch leaves the part empty",
       {{"mimeType", "text/plain"}, {"filename", ""}, {"body", {{"attachmentId", "fails"}}}}, "", "", {}, {"fails"}},
      {"broken base64 part left out",
       multipart("multipart/alternative",
                 {{{"mimeType", "text/plain"}, {"filename", ""}, {"body", {{"data", "!!!"}}}}, text("text/html", "ok")}),
       "", "ok", {}, {}},
      {"mistyped members ignored",
       {{"mimeType", 5}, {"filename", nullptr}, {"body", "x"}, {"parts", {{"not", "a list"}}}}, "", "", {}, {}},
      {"missing everything", json::object(), "", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, and filled by the callback in the order the walk asks for bodies.
    std::vector<std::string> fetched;
    // Stands in for the attachment request. It returns text that is still base64url, so decoding
    // remains the parser's job, and it checks that the message's own id is handed through.
    const gmail::FetchStoredBody fetch = [&fetched](const std::string& message_id, const std::string& attachment_id) {
      EXPECT_EQ(message_id, "m-1");
      fetched.push_back(attachment_id);
      // The id is recorded before this throw, so the failing case can show both that the fetch was
      // tried and that its exception did not escape parse_message.
      if (attachment_id == "fails") throw std::runtime_error("HTTP 500: backend error");
      return b64("stored text");
    };
    const json resource = {{"id", "m-1"}, {"threadId", "t-1"}, {"payload", c.payload}};
    const GmailMessage message = gmail::parse_message(resource, fetch);
    EXPECT_EQ(message.body_text, c.text);
    EXPECT_EQ(message.body_html, c.html);
    // A part with inline data has no attachmentId, so its record carries an empty id, as small.txt
    // does.
    EXPECT_EQ(message.attachments, c.attachments);
    // Also guards against needless downloads: att-pdf belongs to a named part and must not appear
    // here, since a stored body is fetched for unnamed text parts.
    EXPECT_EQ(fetched, c.fetched);
  }
}

// The label 7 is not a string and is dropped without failing the message. The Cc header is present
// but adds nothing to recipients, which come from To.
TEST(GmailParsing, ParsesMessageFields) {
  const json resource = {
      {"id", "m-9"},
      {"threadId", "t-3"},
      {"labelIds", {"INBOX", "UNREAD", 7}},
      {"payload",
       {{"mimeType", "text/plain"},
        {"headers", json::array({{{"name", "Subject"}, {"value", "Plans"}},
                                 {{"name", "From"}, {"value", "Ann <ann@example.com>"}},
                                 {{"name", "To"}, {"value", "me@example.com, \"Lee, B\" <b@example.com>"}},
                                 {{"name", "Cc"}, {"value", "cc@example.com"}},
                                 {{"name", "Date"}, {"value", "Mon, 1 Jan 2024 10:00:00 +0000"}}})},
        {"body", {{"data", b64("See you")}}}}}};
  // An empty callback will do because the body data is inline and nothing has to be fetched.
  const GmailMessage message = gmail::parse_message(resource, {});
  const GmailMessage expected{.id = "m-9",
                              .thread_id = "t-3",
                              .subject = "Plans",
                              .sender = "Ann <ann@example.com>",
                              .recipients = {"me@example.com", "\"Lee, B\" <b@example.com>"},
                              .date = "Mon, 1 Jan 2024 10:00:00 +0000",
                              .body_text = "See you",
                              .body_html = "",
                              .attachments = {},
                              .labels = {"INBOX", "UNREAD"}};
  EXPECT_EQ(message, expected);

  // An id is enough: with no payload the remaining fields stay empty. That is more lenient than
  // map_headers, which throws when handed a null payload.
  const GmailMessage bare = gmail::parse_message({{"id", "m-0"}}, {});
  EXPECT_EQ(bare, (GmailMessage{.id = "m-0", .thread_id = "", .subject = "", .sender = ""}));
}

// The placeholders belong to the summary text; the records themselves keep empty strings.
TEST(GmailRecords, ShortSummaries) {
  const struct {
    const char* name;
    std::string subject;
    std::string sender;
    std::string expected;
  } messages[] = {
      {"both", "Lunch", "ann@example.com", "Lunch - from ann@example.com"},
      {"no subject", "", "ann@example.com", "(no subject) - from ann@example.com"},
      {"no sender", "Lunch", "", "Lunch - from (unknown sender)"},
      {"neither", "", "", "(no subject) - from (unknown sender)"},
  };
  for (const auto& c : messages) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((GmailMessage{.id = "m", .thread_id = "t", .subject = c.subject, .sender = c.sender}).short_summary(),
              c.expected);
  }
  // A thread with no messages is still summarised, with a count of 0.
  EXPECT_EQ((GmailThread{.id = "t", .subject = ""}).short_summary(), "(no subject) (0 messages)");
  const GmailThread thread{.id = "t", .subject = "Trip", .messages = {GmailMessage{}, GmailMessage{}}};
  EXPECT_EQ(thread.short_summary(), "Trip (2 messages)");
}

// Comparing dumped text fixes the member order as well as the values. This relies on ordered_json,
// which keeps insertion order; plain nlohmann::json sorts its keys, so "attachments" would come
// first.
TEST(GmailRecords, JsonFormsKeepFieldOrder) {
  const GmailMessage message{.id = "m",
                             .thread_id = "t",
                             .subject = "s",
                             .sender = "f",
                             .recipients = {"a", "b"},
                             .date = "d",
                             .body_text = "x",
                             .body_html = "<p>x</p>",
                             .attachments = {{"n.pdf", "application/pdf", 12, "id-1"}},
                             .labels = {"INBOX"}};
  const ordered_json rendered = message.to_json();
  EXPECT_EQ(rendered.dump(),
            R"({"id":"m","thread_id":"t","subject":"s","sender":"f","recipients":["a","b"],"date":"d",)"
            R"("body_text":"x","body_html":"<p>x</p>","attachments":[{"name":"n.pdf","mime_type":"application/pdf",)"
            R"("size":12,"attachment_id":"id-1"}],"labels":["INBOX"]})");
  const GmailThread thread{.id = "t", .subject = "s", .messages = {message}};
  // The thread form embeds the full message form unchanged, so a change to a message's members
  // shows here too.
  EXPECT_EQ(thread.to_json().dump(), R"({"id":"t","subject":"s","messages":[)" + rendered.dump() + "]}");
  // The summary form has no recipients, bodies, attachments or labels.
  EXPECT_EQ((MessageSummary{"m", "t", "s", "f", "d"}).to_json().dump(),
            R"({"id":"m","thread_id":"t","subject":"s","sender":"f","date":"d"})");
  EXPECT_EQ((ThreadSummary{"t", "snip"}).to_json().dump(), R"({"id":"t","snippet":"snip"})");
}

}  // namespace
}  // namespace corvane::connectors
