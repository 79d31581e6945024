// The multipart/form-data reader: well-formed browser bodies read back
// exactly (binary content, lines that look like boundaries, preambles and
// epilogues), and every malformed or oversize body refused with its own
// sentence and the right error type.
#include "corvane/web/http/multipart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::web {
namespace {

using ::testing::HasSubstr;

// Every hand-written body below is delimited with XyZ from this header, so changing the boundary
// here means changing those literals too.
constexpr std::string_view TYPE = "multipart/form-data; boundary=XyZ";

// Builds one part without a filename. The trailing CRLF belongs to the delimiter that follows, not
// to the value, so calls can be concatenated but the result must be followed by another part,
// CLOSE or a bare "--XyZ--". The value goes in raw: one holding CRLF and "--XyZ" would end the
// part early.
std::string field(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
         "\r\n";
}

// Works like field() with a filename and a Content-Type added. The type is application/json
// whatever the data is, which is why the binary case expects that type as well.
std::string file_part(std::string_view name, std::string_view filename, std::string_view data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/json\r\n\r\n" + std::string(data) + "\r\n";
}

// The closing delimiter without its leading CRLF, because field() and file_part() already end with
// one.
constexpr std::string_view CLOSE = "--XyZ--\r\n";

// Each body is parsed and compared part by part, in body order. In the empty file case three CRLFs
// stand in a row before the next "--XyZ": two end the headers and the third leads the delimiter,
// which leaves zero bytes of data.
TEST(Multipart, ReadsBrowserFormsExactly) {
  // Boundary text that is not a CRLF-led delimiter is content.
  constexpr char RAW[] = "{\"a\":1}\0\r\nx--XyZ\r\n-- XyZ\r\n-XyZ--\r\n\r\n";
  // The length is passed explicitly because the text holds a NUL: built from the pointer alone,
  // the string would stop after the seven characters of {"a":1}. The subtraction drops the
  // literal's own terminator. The text also ends in two CRLFs, which must survive next to the one
  // file_part() adds for the delimiter.
  const std::string binary(RAW, sizeof(RAW) - 1);
  struct Part {
    std::string name;
    // A part with no filename parameter must give nullopt, while filename="" must give a present
    // but empty string. That is how a file input left empty differs from a plain field.
    std::optional<std::string> filename;
    // Empty when the part has no Content-Type header; no default type is filled in.
    std::string content_type;
    std::string data;
  };
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    std::vector<Part> expected;
  } cases[] = {
      {"a field and a file", std::string(TYPE),
       field("csrf", "tok") + file_part("file", "org.json", "{\"version\": 1}") + std::string(CLOSE),
       {{"csrf", std::nullopt, "", "tok"}, {"file", "org.json", "application/json", "{\"version\": 1}"}}},
      {"binary content with boundary-like lines", std::string(TYPE),
       file_part("file", "b.bin", binary) + std::string(CLOSE), {{"file", "b.bin", "application/json", binary}}},
      {"empty file and empty field", std::string(TYPE), file_part("file", "", "") + field("x", "") + "--XyZ--",
       {{"file", "", "application/json", ""}, {"x", std::nullopt, "", ""}}},
      {"preamble, padding and epilogue", std::string(TYPE),
       "ignored preamble\r\n--XyZ  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\nepilogue",
       {{"a", std::nullopt, "", "1"}}},
      {"quoted boundary, media type in any case", "Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"",
       field("a", "1") + std::string(CLOSE), {{"a", std::nullopt, "", "1"}}},
      {"header names in any case, unquoted name, a ';' inside a quoted filename", std::string(TYPE),
       "--XyZ\r\ncontent-disposition: FORM-DATA; name=a; filename=\"x;y.json\"\r\nX-Other: 1\r\n\r\nz\r\n--XyZ--",
       {{"a", "x;y.json", "", "z"}}},
      {"no parts at all", std::string(TYPE), "--XyZ--\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = parse_multipart_form(c.content_type, c.body);
    // A fatal check, since the loop below indexes both lists with the same i and would read past
    // the shorter one.
    ASSERT_EQ(parts.size(), c.expected.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].name, c.expected[i].name);
      EXPECT_EQ(parts[i].filename, c.expected[i].filename);
      EXPECT_EQ(parts[i].content_type, c.expected[i].content_type);
      EXPECT_EQ(parts[i].data, c.expected[i].data);
    }
  }
}

TEST(Multipart, RefusesMalformedBodiesWithAReason) {
  // Bodies here are mostly broken in one place, so the expected sentence shows which rule refused
  // them. The subtle one is the header block that runs into the next part: a blank line does exist
  // further on, but only after another "--XyZ", so a search for the next blank line that ignores
  // delimiters would wrongly take it. With bare line feeds, the text after "--XyZ" is not a CRLF,
  // so the refusal comes at the boundary and the headers are never the reason.
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    // A fragment of the expected sentence, matched as a substring, so the wording around it can
    // change without breaking the case.
    std::string message;
  } cases[] = {
      {"another media type", "application/json", "{}", "not a multipart form"},
      {"no boundary", "multipart/form-data", field("a", "1") + std::string(CLOSE), "names no boundary"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "--\r\n", "names no boundary"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), "", "longer than 70"},
      {"unterminated quoted parameter", "multipart/form-data; boundary=\"XyZ", "", "Content-Type header is malformed"},
      {"no opening boundary", std::string(TYPE), "just text", "no opening boundary"},
      {"no closing delimiter", std::string(TYPE), "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1",
       "without its closing boundary"},
      {"ends right after a boundary", std::string(TYPE), field("a", "1") + "--XyZ", "without its closing boundary"},
      {"text after a boundary", std::string(TYPE), "--XyZjunk\r\n" + field("a", "1") + std::string(CLOSE),
       "followed by unexpected text"},
      {"headers without a blank line", std::string(TYPE),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n--XyZ--\r\n", "not followed by a blank line"},
      {"headers run into the next part's blank line", std::string(TYPE),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n--XyZ\r\nX: 1\r\n\r\nv\r\n--XyZ--",
       "not followed by a blank line"},
      {"missing name", std::string(TYPE),
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a.json\"\r\n\r\n1\r\n--XyZ--", "no field name"},
      {"empty name", std::string(TYPE), "--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n1\r\n--XyZ--",
       "no field name"},
      {"no disposition", std::string(TYPE), "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n--XyZ--", "no field name"},
      {"no headers at all", std::string(TYPE), "--XyZ\r\n\r\n1\r\n--XyZ--", "no field name"},
      {"not form-data", std::string(TYPE), "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--XyZ--",
       "not marked as form-data"},
      {"two dispositions", std::string(TYPE),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n1"
       "\r\n--XyZ--",
       "more than one Content-Disposition"},
      {"header without colon", std::string(TYPE),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nbroken\r\n\r\n1\r\n--XyZ--", "without a name and colon"},
      {"folded header line", std::string(TYPE),
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\n1\r\n--XyZ--", "malformed header line"},
      {"unterminated quoted name", std::string(TYPE),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--XyZ--", "Content-Disposition header is malformed"},
      {"parameter without a value", std::string(TYPE),
       "--XyZ\r\nContent-Disposition: form-data; name\r\n\r\n1\r\n--XyZ--", "Content-Disposition header is malformed"},
      {"bare line feeds", std::string(TYPE), "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n1\n--XyZ--",
       "followed by unexpected text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The too-large handler comes first so that a malformed body refused with that type is
    // reported as a failure, even if the type can also be caught as MultipartError.
    try {
      parse_multipart_form(c.content_type, c.body);
      // Reached only when the parser returned normally, which is a failure for every case in this
      // table.
      ADD_FAILURE() << "accepted";
    } catch (const MultipartTooLargeError& error) {
      ADD_FAILURE() << "refused as too large: " << error.what();
    } catch (const MultipartError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
}

// Sets small limits and tries the body size and part count both at the limit and just past it.
// Values equal to a limit are accepted, and going over must raise MultipartTooLargeError.
TEST(Multipart, StopsAtItsLimits) {
  MultipartLimits limits;
  // field("a", "") takes 53 bytes and "--XyZ--" takes 7, so a value of 140 bytes gives a body of
  // exactly 200. The next case subtracts 6 instead of 7, which gives 141 bytes of value and a body
  // of 201.
  limits.max_body_bytes = 200;
  // Three one-character fields and the closing delimiter come to 169 bytes, below the body limit,
  // so only the part count can refuse them.
  limits.max_parts = 2;
  limits.max_header_bytes = 80;
  // The two header lines take 40 and 47 bytes, 89 with the CRLF between them, so they pass the
  // limit of 80. The whole body is 110 bytes, which keeps the body limit out of this case.
  const std::string long_header = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " +
                                  std::string(40, 'p') + "\r\n\r\n1\r\n--XyZ--";
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> message;  // none: accepted
  } cases[] = {
      {"a body at the limit", field("a", std::string(200 - field("a", "").size() - 7, 'x')) + "--XyZ--",
       std::nullopt},
      {"one byte over", field("a", std::string(200 - field("a", "").size() - 6, 'x')) + "--XyZ--",
       "larger than 200 bytes"},
      {"parts at the limit", field("a", "1") + field("b", "2") + "--XyZ--", std::nullopt},
      {"one part too many", field("a", "1") + field("b", "2") + field("c", "3") + "--XyZ--", "more than 2 parts"},
      {"a header block over the limit", long_header, "headers are longer than 80 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.message) {
      EXPECT_NO_THROW(parse_multipart_form(TYPE, c.body, limits));
      continue;
    }
    // No other exception type is caught here, so a plain MultipartError would escape and fail the
    // test.
    try {
      parse_multipart_form(TYPE, c.body, limits);
      ADD_FAILURE() << "accepted";
    } catch (const MultipartTooLargeError& error) {
      EXPECT_THAT(error.what(), HasSubstr(*c.message));
    }
  }
}

TEST(Multipart, FindsTheFirstPartOfAName) {
  // The parser keeps both parts named "a" instead of refusing the repeat; choosing between them is
  // left to the lookup, which returns the earliest.
  const auto parts =
      parse_multipart_form(TYPE, field("a", "first") + field("b", "other") + field("a", "second") + "--XyZ--");
  // Fatal, because the next line dereferences the pointer. An absent name gives a null pointer,
  // not an exception, so callers have to check.
  ASSERT_NE(find_form_part(parts, "a"), nullptr);
  EXPECT_EQ(find_form_part(parts, "a")->data, "first");
  EXPECT_EQ(find_form_part(parts, "missing"), nullptr);
}

}  // namespace
}  // namespace corvane::web
