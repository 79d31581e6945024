// What an upload is scanned as: the type its bytes show, whatever it is
// called, and all of its text, with a flag when extraction stopped short.
#include "corvane/documents/upload_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/document_text.hpp"

namespace corvane::documents {
namespace {

using testing::make_docx;
using testing::make_pdf;
using testing::make_zip;
using testing::word_paragraph;
using testing::word_run;

TEST(UploadScan, DetectsTheTypeFromTheBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"PDF", make_pdf({{"Hello"}}), std::string(PDF_MIME_TYPE)},
      {"DOCX", make_docx(word_paragraph(word_run("Hi"))), std::string(DOCX_MIME_TYPE)},
      {"XLSX", make_zip({{"xl/workbook.xml", "<workbook/>"}}), std::string(XLSX_MIME_TYPE)},
      {"PPTX", make_zip({{"ppt/presentation.xml", "<p/>"}}), std::string(PPTX_MIME_TYPE)},
      {"other archive", make_zip({{"notes.txt", "x"}}), std::string(ZIP_MIME_TYPE)},
      {"PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"JPEG", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "image/jpeg"},
      {"GIF", "GIF89a\x01\0\x01\0", "image/gif"},
      {"WebP", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"HTML after a byte-order mark and blanks", "\xEF\xBB\xBF\n  <!DOCTYPE html><p>x</p>", "text/html"},
      {"plain text", "Customer SSN 123-45-6789", "text/plain"},
      {"Latin-1 text", "caf\xE9 123-45-6789", "text/plain"},
      {"binary with a NUL byte", std::string("\x01\x02\0\x03", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_mime_type(c.bytes), c.expected);
  }
}

TEST(UploadScan, ScansAllTextAndFlagsAnExtractionCutShort) {
  const std::string ssn = "SSN 123-45-6789";
  const std::string long_text = std::string(30'000, 'a') + " " + ssn;
  std::string long_docx_runs;
  for (int i = 0; i < 3'000; ++i) long_docx_runs += word_paragraph(word_run("paragraph number " + std::to_string(i)));
  struct Case {
    std::string name;
    std::string bytes;
    std::string type;
    bool finds_ssn;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"text past the preview cap", long_text, "text/plain", true, true},
      {"HTML", "<html><body><p>" + ssn + "</p></body></html>", "text/html", true, true},
      {"a short document", make_docx(word_paragraph(word_run(ssn))), std::string(DOCX_MIME_TYPE), true, true},
      {"a document longer than extraction reads", make_docx(long_docx_runs), std::string(DOCX_MIME_TYPE), false,
       false},
      {"an image", std::string("\x89PNG\r\n\x1a\n", 8), "image/png", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanText scan = extract_scan_text(c.bytes, c.type);
    EXPECT_EQ(scan.text.find("123-45-6789") != std::string::npos, c.finds_ssn);
    EXPECT_EQ(scan.complete, c.complete);
  }
}

}  // namespace
}  // namespace corvane::documents
