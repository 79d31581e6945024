// Contents that test what a file's scan reads, shared by every connector
// that moves a file: each with the name and type a sender might label it
// with, and whether an always-allow rule may pass it alone: only content
// scanned whole and found free of personal data.
#pragma once

#include <string>
#include <vector>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/documents/document_fixtures.hpp"
#include "corvane/policy/gate_fixture.hpp"

namespace corvane::connectors::scan_testing {

struct ScanCase {
  std::string name;
  std::string bytes;
  std::string label;       // the file name a sender gives
  std::string label_type;  // the type a sender declares
  bool rule_accepts;
  // The card's scan line when not scanned whole; empty when scanned.
  std::string unscanned;
};

// The card's scan line, "" when it has none.
inline std::string scan_line(const PreviewFields& preview) {
  for (const auto& [label, value] : preview) {
    if (label == "Personal-data scan") return value;
  }
  return {};
}

inline std::string utf16le_with_mark(const std::string& ascii) {
  std::string out("\xFF\xFE", 2);
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

inline std::vector<ScanCase> scan_cases() {
  const std::string pii = policy::gate_testing::PII_TEXT;
  const std::string past_100k = std::string(150'000, 'a') + "\n" + pii;
  // The compound-file header of a pre-2007 Word document, then its text.
  const std::string binary_doc = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0') + pii;
  const std::string archive_note = "Not scanned: an archive, whose files are not read";
  return {
      {"plain text", "quarterly figures: 42", "notes.txt", "text/plain", true, ""},
      {"zip holding personal data", documents::testing::make_zip({{"notes.txt", pii}}), "notes.zip",
       "application/zip", false, archive_note},
      {"zip of harmless text", documents::testing::make_zip({{"notes.txt", "figures"}}), "notes.zip",
       "application/zip", false, archive_note},
      {"UTF-16 with a byte-order mark holding personal data", utf16le_with_mark(pii), "notes.txt", "text/plain",
       false, ""},
      {"harmless UTF-16 with a byte-order mark", utf16le_with_mark("figures"), "notes.txt", "text/plain", true, ""},
      {"binary .doc", binary_doc, "notes.doc", "application/msword", false,
       "Not scanned: a binary Office document, whose text is not read"},
      {"text declared as a binary type", pii, "data.csv", "application/octet-stream", false, ""},
      {"text declared as an image", pii, "photo.png", "image/png", false, ""},
      {"harmless text declared as a binary type", "figures", "data.bin", "application/octet-stream", true, ""},
      {"personal data past 100 KB", past_100k, "long.txt", "text/plain", false, ""},
      {"harmless text past 100 KB", std::string(150'000, 'a'), "long.txt", "text/plain", true, ""},
      {"HTML with hidden text", "<html><body><p>Hello</p><!-- " + pii + " --></body></html>", "page.html",
       "text/html", false, ""},
      {"HTML with text hidden by style",
       "<html><body><p>Hello</p><div style=\"display:none\">" + pii + "</div></body></html>", "page.html",
       "text/html", false, ""},
      {"unknown binary", std::string("\x01\x02\0\x03", 4), "blob.bin", "application/octet-stream", false,
       "Not scanned: the type of the content is not recognised"},
      {"content too large to scan", std::string(5'000'001, 'a'), "big.txt", "text/plain", false,
       "Not scanned: the content is over 5,000,000 bytes, more than a scan reads"},
  };
}

}  // namespace corvane::connectors::scan_testing
