// Tests of the draft MIME builder: the body shapes, UTF-8 everywhere,
// unfolded outer headers, address encoding, and the refusal of line breaks
// in header values. Messages are read back with GMime through the fake's
// parser, as Gmail would read them.
#include "corvane/connectors/google/gmail/gmail_mime.hpp"

#include <gtest/gtest.h>

#include "corvane/connectors/google/gmail/gmail_client.hpp"
#include "fakes/gmail_fake.hpp"

namespace corvane::connectors::gmail {
namespace {

using nlohmann::json;

// Builds a message and reads it straight back, so the body tests check what a reader would get and
// not the raw text. The parse check is an EXPECT because ASSERT needs a function returning void;
// after a failed parse the discarded value is still returned.
json built(const std::vector<MimeHeader>& headers, const std::string& body, const std::string& markdown,
           const std::vector<MimeFile>& files = {}) {
  const json parsed = fakes::parse_draft_message(build_message(headers, body, markdown, files));
  EXPECT_FALSE(parsed.is_discarded());
  return parsed;
}

// Matches the name only at a line start, so "To" is not found inside "In-Reply-To: ", and a header
// on the message's very first line is not found at all. In "\nTo: bo\n" the match is at 0 and the
// next break at 7, so 7 - 0 - 1 = 6 characters from index 1 give "To: bo". A folded header would
// come back cut at its first line.
std::string header_line(const std::string& message, const std::string& name) {
  const auto at = message.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  return message.substr(at + 1, message.find('\n', at + 1) - at - 1);
}

TEST(GmailMime, BodyShapes) {
  struct Case {
    std::string name;
    std::string body;
    std::string markdown;
    std::string mime_type;
    std::vector<std::pair<std::string, std::string>> parts;  // type, text
  };
  // A single part is still listed under parts, with its own type repeated as the message's type.
  // With two parts the plain text comes first, since in multipart/alternative the later part is
  // the preferred one.
  const std::vector<Case> cases = {
      {"plain body alone", "Hi", "", "text/plain", {{"text/plain", "Hi"}}},
      {"markdown alone derives the plain text", "", "**Hi**", "multipart/alternative",
       {{"text/plain", "Hi"}, {"text/html", "<p><b>Hi</b></p>"}}},
      {"a given body is the plain alternative", "Hello there", "**Hi**", "multipart/alternative",
       {{"text/plain", "Hello there"}, {"text/html", "<p><b>Hi</b></p>"}}},
      {"non-ASCII text stays UTF-8", "Grüße, Jörg", "", "text/plain", {{"text/plain", "Grüße, Jörg"}}},
      // One rule with the card: a blank part counts as absent.
      {"blank Markdown adds no HTML part", "Hi", " \n\t ", "text/plain", {{"text/plain", "Hi"}}},
      {"a blank body takes the Markdown's plain text", "  ", "**Hi**", "multipart/alternative",
       {{"text/plain", "Hi"}, {"text/html", "<p><b>Hi</b></p>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json message = built({address_header("To", {{"", "a@example.com"}})}, c.body, c.markdown);
    EXPECT_EQ(message["mime_type"], c.mime_type);
    // The count is asserted, not just expected, because the loop indexes the parsed parts by the
    // expected count.
    ASSERT_EQ(message["parts"].size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(message["parts"][i]["mime_type"], c.parts[i].first);
      EXPECT_EQ(message["parts"][i]["charset"], "utf-8");
      EXPECT_EQ(message["parts"][i]["text"], c.parts[i].second);
    }
  }
}

TEST(GmailMime, EmptyBodyIsRefused) {
  // Blank counts as empty here too: the second pair holds only white space and is refused with the
  // same text.
  for (const auto& [body, markdown] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {" ", "\n "}}) {
    try {
      build_message({}, body, markdown, {});
      ADD_FAILURE() << "no error";
    } catch (const GmailClientError& error) {
      EXPECT_STREQ(error.what(),
                   "email body: provide body and/or body_markdown -- at least one must be non-empty");
    }
  }
}

TEST(GmailMime, HeadersInOrderUnfoldedAndEncoded) {
  // "Grüße" and 40 times " word" make 5 + 200 = 205 characters, well past the length at which mail
  // headers are usually folded.
  std::string long_subject = "Grüße";
  for (int i = 0; i < 40; ++i) long_subject += " word";
  const std::string raw =
      build_message({address_header("To", {{"Jörg Müller", "jorg@example.com"}, {"", "bo@example.com"}}),
                     {"Subject", long_subject, HeaderKind::Text},
                     address_header("Bcc", {{"", "hidden@example.com"}}),
                     {"In-Reply-To", "<m1@mail.example>", HeaderKind::Verbatim}},
                    "Hi", "", {});
  // One line per header, in the order given, the address plain ASCII.
  EXPECT_EQ(header_line(raw, "To"), "To: =?UTF-8?b?SsO2cmcgTcO8bGxlcg==?= <jorg@example.com>, bo@example.com");
  EXPECT_EQ(header_line(raw, "In-Reply-To"), "In-Reply-To: <m1@mail.example>");
  // The leading line break keeps the search for To from stopping inside In-Reply-To.
  EXPECT_LT(raw.find("\nTo: "), raw.find("\nSubject: "));
  EXPECT_LT(raw.find("\nSubject: "), raw.find("\nBcc: "));
  const std::string subject = header_line(raw, "Subject");
  // Only the word that needs it is encoded: the line starts with an encoded word and still ends in
  // plain ASCII words.
  EXPECT_TRUE(subject.starts_with("Subject: =?UTF-8?b?")) << subject;
  EXPECT_TRUE(subject.ends_with(" word word word")) << subject;
  // header_line stops at the first line break, so a length over 200 proves that the subject was
  // written on one line.
  EXPECT_GT(subject.size(), 200u);

  const json message = fakes::parse_draft_message(raw);
  EXPECT_EQ(message["subject"], long_subject);
  EXPECT_EQ(message["to"], json::parse(R"([{"name":"Jörg Müller","address":"jorg@example.com"},
                                           {"name":"","address":"bo@example.com"}])"));
  // Bcc is written into the message like the other headers, so the draft keeps its hidden
  // recipients.
  EXPECT_EQ(message["bcc"][0]["address"], "hidden@example.com");
}

TEST(GmailMime, LineBreaksInAnyHeaderAreRefused) {
  // CRLF, a lone LF and a lone CR at the very end are all refused. Written as they stand, the
  // first two would end the header and begin a Bcc line of their own.
  for (const std::string value : {"Budget\r\nBcc: spy@example.net", "a@example.com\nBcc: spy@example.net",
                                  "<id@x>\r"}) {
    SCOPED_TRACE(value);
    // The value enters by each route: as encoded text, verbatim, as a display name and as an
    // address. These headers are made outside the try block, so address_header has to accept the
    // value and the refusal must come from build_message. All four are named Subject so that one
    // expected text fits them.
    for (const auto& header : {MimeHeader{"Subject", value, HeaderKind::Text},
                               MimeHeader{"Subject", value, HeaderKind::Verbatim},
                               address_header("Subject", {{value, "a@example.com"}}),
                               address_header("Subject", {{"", value}})}) {
      try {
        build_message({header}, "Hi", "", {});
        ADD_FAILURE() << "no error";
      } catch (const GmailClientError& error) {
        EXPECT_STREQ(error.what(), "email header Subject must not contain line breaks");
      }
    }
  }
}

TEST(GmailMime, AttachmentsFollowTheBodyWithUtf8Names) {
  // The length is given because the bytes contain a zero, at which a plain C string would end: 8
  // characters of "%PDF-1.4" and 3 binary bytes make 11.
  const std::string bytes("%PDF-1.4\x00\xff\x01", 11);
  const std::vector<MimeFile> files = {{"Bericht für Zoë.pdf", "application/pdf", bytes}, {"notes", "text/plain", "n"}};
  const std::string raw = build_message({address_header("To", {{"", "a@example.com"}})}, "", "# Report", files);
  // Never GMime's iso-8859-1 guess, even for a name that would fit it.
  EXPECT_NE(raw.find("filename*=UTF-8''Bericht%20f%C3%BCr%20Zo%C3%AB.pdf"), std::string::npos) << raw;
  const json message = fakes::parse_draft_message(raw);
  EXPECT_EQ(message["mime_type"], "multipart/mixed");
  // The list holds the leaf parts in reading order: the plain text and HTML made from the
  // Markdown, then the two files as given.
  ASSERT_EQ(message["parts"].size(), 4u);
  EXPECT_EQ(message["parts"][0]["mime_type"], "text/plain");
  EXPECT_EQ(message["parts"][1]["text"], "<p><b style=\"font-size:large\">Report</b></p>");
  const json& pdf = message["parts"][2];
  EXPECT_EQ(pdf["mime_type"], "application/pdf");
  EXPECT_EQ(pdf["disposition"], "attachment");
  EXPECT_EQ(pdf["filename"], "Bericht für Zoë.pdf");
  EXPECT_EQ(pdf["encoding"], "base64");
  // The size is that of the decoded content, 11 bytes, and not of its base64 form, which takes 16
  // characters.
  EXPECT_EQ(pdf["size"], bytes.size());
  EXPECT_EQ(message["parts"][3]["filename"], "notes");
}

TEST(GmailMime, RecipientsAreReadOnceAndWrittenFromThatReading) {
  struct Case {
    std::string input;
    std::string shown;    // the card's form
    std::string written;  // the header's form
  };
  // One parse feeds both forms: the card shows names decoded, the header encodes those that are
  // not ASCII. Quotes stay only where the name needs them, as with the comma in "Doe, Jane". Empty
  // places between commas are dropped, and an empty input is a valid, empty list, not a refusal.
  const std::vector<Case> cases = {
      {"bo@example.com", "bo@example.com", "bo@example.com"},
      {"Bo <Bo@Example.com>", "Bo <Bo@Example.com>", "Bo <Bo@Example.com>"},
      {"Zoë <zoe@example.com>", "Zoë <zoe@example.com>", "=?UTF-8?b?Wm/Dqw==?= <zoe@example.com>"},
      {"\"Doe, Jane\" <jane@example.com>", "\"Doe, Jane\" <jane@example.com>", "\"Doe, Jane\" <jane@example.com>"},
      // A comment is no recipient and no name: nothing of it is written.
      {"me@example.com (, spy@outside.example)", "me@example.com", "me@example.com"},
      {"=?utf-8?q?J=C3=B6rg?= <j@example.com>", "Jörg <j@example.com>", "=?UTF-8?b?SsO2cmc=?= <j@example.com>"},
      {" a@example.com , ,Zoë <zoe@example.com>", "a@example.com, Zoë <zoe@example.com>",
       "a@example.com, =?UTF-8?b?Wm/Dqw==?= <zoe@example.com>"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse_recipients(c.input);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(display_list(*parsed), c.shown);
    EXPECT_EQ(header_value(*parsed), c.written);
    // What a mail program reads back is what the card showed.
    if (!parsed->empty()) {
      const json message = built({address_header("To", *parsed)}, "Hi", "");
      ASSERT_EQ(message["to"].size(), parsed->size());
      for (std::size_t i = 0; i < parsed->size(); ++i) {
        EXPECT_EQ(message["to"][i]["address"], (*parsed)[i].address);
        EXPECT_EQ(message["to"][i]["name"], (*parsed)[i].name);
      }
    }
  }
  for (const std::string refused : {"\"Doe, Jane <jane@example.com>", "me@x.com; other@y.com", "a@b.com, <<<c", "alice",
                                    "a@b.com c@d.com"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_recipients(refused).has_value());
  }
}

TEST(GmailMime, ReceivedHeadersAreReadAsMailProgramsReadThem) {
  struct Case {
    std::string header;
    std::vector<std::string> shown;
  };
  // Unlike typed recipients, a received header is never refused here: what holds no address gives
  // an empty list. A group is replaced by its members, and the encoded CR and LF each become a
  // space, hence the two spaces in "a  b".
  const std::vector<Case> cases = {
      {"\"Doe, Jane\" <jane@example.com>, bo@example.com", {"\"Doe, Jane\" <jane@example.com>", "bo@example.com"}},
      {"=?UTF-8?b?SsO2cmcgTcO8bGxlcg==?= <jorg@example.com>", {"Jörg Müller <jorg@example.com>"}},
      {"Team: a@example.com, b@example.com;", {"a@example.com", "b@example.com"}},
      {"undisclosed-recipients:;", {}},
      {"undisclosed-recipients", {}},
      // An encoded line break in a name cannot reach a card or a header.
      {"=?utf-8?q?a=0D=0Ab?= <x@example.com>", {"a  b <x@example.com>"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::string> shown;
    for (const auto& address : header_recipients(c.header)) shown.push_back(display_form(address));
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
}  // namespace corvane::connectors::gmail
