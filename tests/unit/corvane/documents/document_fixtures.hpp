// Small document files built by the tests themselves: ZIP packages through
// libzip (archives, DOCX, PPTX), text PDFs with exact cross-reference
// offsets, and a counter of extraction warnings.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace corvane::documents::testing {

struct ZipMember {
  std::string name;  // a name ending in "/" is a directory
  std::string content;
};

// The archive's bytes. Members are stored with deflate, so large runs of
// one byte make small archives that inflate far.
inline std::string make_zip(const std::vector<ZipMember>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("zip_source_buffer_create failed");
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  for (const ZipMember& member : members) {
    if (member.name.ends_with('/')) {
      if (zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_dir_add failed");
      continue;
    }
    zip_source_t* data = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
    if (data == nullptr || zip_file_add(archive, member.name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error("zip_file_add failed: " + member.name);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  zip_stat_t st;
  zip_source_stat(buffer, &st);
  std::string bytes(st.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

// Rewrites every uncompressed size the archive declares (local headers and
// central directory) to `size`: a member that lies about how far it inflates.
inline std::string with_declared_sizes(std::string zip_bytes, std::uint32_t size) {
  const auto patch = [&](std::string_view signature, std::size_t offset) {
    for (std::size_t at = zip_bytes.find(signature); at != std::string::npos;
         at = zip_bytes.find(signature, at + 1)) {
      for (int i = 0; i < 4; ++i) zip_bytes[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
  };
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  return zip_bytes;
}

constexpr std::string_view WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view DRAWING_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view PRESENTATION_NS = "http://schemas.openxmlformats.org/presentationml/2006/main";

// A Word paragraph; `properties` goes into its pPr.
inline std::string word_paragraph(const std::string& runs, const std::string& properties = "") {
  return "<w:p>" + (properties.empty() ? "" : "<w:pPr>" + properties + "</w:pPr>") + runs + "</w:p>";
}

inline std::string word_run(const std::string& text, const std::string& properties = "") {
  return "<w:r>" + (properties.empty() ? "" : "<w:rPr>" + properties + "</w:rPr>") +
         "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

inline std::string word_style(const std::string& style) { return "<w:pStyle w:val=\"" + style + "\"/>"; }

inline const std::string WORD_LIST_ITEM = "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>";

inline std::string word_document_xml(const std::string& body) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="{}"><w:body>{}</w:body></w:document>)",
                     WORD_NS, body);
}

inline std::string make_docx(const std::string& body) {
  return make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", word_document_xml(body)}});
}

// A slide whose one text body holds `paragraphs` (a:p elements).
inline std::string slide_xml(const std::string& paragraphs) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<p:sld xmlns:a="{}" xmlns:p="{}"><p:cSld><p:spTree><p:sp><p:txBody><a:bodyPr/>{}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>)",
                     DRAWING_NS, PRESENTATION_NS, paragraphs);
}

// The PDF whose page i draws the content stream streams[i], with the
// Helvetica font as /F1 and a letter-size page.
inline std::string make_pdf_from_streams(const std::vector<std::string>& streams) {
  std::vector<std::string> objects;
  const std::size_t first_page = 4;
  std::string kids;
  for (std::size_t i = 0; i < streams.size(); ++i) kids += fmt::format("{} 0 R ", first_page + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, streams.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const std::string& stream = streams[i];
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        first_page + 2 * i + 1));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// The text PDF whose page i shows the lines pages[i] (printable ASCII).
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> streams;
  for (const auto& lines : pages) {
    std::string stream;
    if (!lines.empty()) {
      stream = "BT /F1 10 Tf 14 TL 50 750 Td\n";
      for (const std::string& line : lines) {
        std::string escaped;
        for (char c : line) {
          if (c == '(' || c == ')' || c == '\\') escaped += '\\';
          escaped += c;
        }
        stream += "(" + escaped + ") Tj T*\n";
      }
      stream += "ET";
    }
    streams.push_back(std::move(stream));
  }
  return make_pdf_from_streams(streams);
}

// One page that shows `visible` and then draws `operators` more text
// operators below the page, where they add no text at all.
inline std::string make_off_page_pdf(const std::string& visible, std::size_t operators) {
  std::string stream = "BT /F1 10 Tf 50 750 Td (" + visible + ") Tj 0 -100000 Td\n";
  stream.reserve(stream.size() + 6 * operators + 2);
  for (std::size_t i = 0; i < operators; ++i) stream += "(x)Tj\n";
  stream += "ET";
  return make_pdf_from_streams({stream});
}

// The extraction warnings logged while `capture` lived.
inline std::vector<std::string> extraction_warnings(const corvane::testing::LogCapture& capture) {
  std::vector<std::string> warnings;
  for (const std::string& line : capture.lines()) {
    if (line.find("extract_text: failed to parse") != std::string::npos) warnings.push_back(line);
  }
  return warnings;
}

}  // namespace corvane::documents::testing
