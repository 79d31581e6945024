// Small document files built by the tests themselves: ZIP packages through
// libzip (archives, DOCX, PPTX, whole Office packages with every kind of
// part), workbooks through libxlsxwriter, PDFs with exact cross-reference
// offsets, and a counter of extraction warnings.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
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

// The archive with its first `count` occurrences of the member name `from`
// renamed to `to` (of the same length): a second member of a name libzip
// would not write twice, or a local header naming another member.
inline std::string with_renamed_member(std::string zip_bytes, std::string_view from, std::string_view to,
                                       std::size_t count = SIZE_MAX) {
  for (std::size_t at = zip_bytes.find(from); at != std::string::npos && count > 0; at = zip_bytes.find(from, at), --count) {
    zip_bytes.replace(at, from.size(), to);
  }
  return zip_bytes;
}

// The archive with `comment` (under 256 bytes) as its comment.
inline std::string with_archive_comment(std::string zip_bytes, const std::string& comment) {
  zip_bytes[zip_bytes.size() - 2] = static_cast<char>(comment.size());
  return zip_bytes + comment;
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
constexpr std::string_view SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A Word paragraph; `properties` goes into its pPr.
inline std::string word_paragraph(const std::string& runs, const std::string& properties = "") {
  return "<w:p>" + (properties.empty() ? "" : "<w:pPr>" + properties + "</w:pPr>") + runs + "</w:p>";
}

inline std::string word_run(const std::string& text, const std::string& properties = "") {
  return "<w:r>" + (properties.empty() ? "" : "<w:rPr>" + properties + "</w:rPr>") +
         "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

inline std::string word_style(const std::string& style) { return "<w:pStyle w:val=\"" + style + "\"/>"; }

// A complex field of `instruction` whose last result was `result`.
inline std::string word_field(const std::string& instruction, const std::string& result) {
  return "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> " + instruction +
         " </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + word_run(result) +
         "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
}

inline const std::string WORD_LIST_ITEM = "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>";

inline std::string word_document_xml(const std::string& body) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="{}"><w:body>{}</w:body></w:document>)",
                     WORD_NS, body);
}

inline std::string make_docx(const std::string& body) {
  return make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", word_document_xml(body)}});
}

// A Word document whose text holds `text` split across two runs, so that
// only a reading of its package finds it whole.
inline std::string docx_with_split_text(const std::string& text) {
  const std::size_t half = text.size() / 2;
  return make_docx(word_paragraph(word_run(text.substr(0, half)) + word_run(text.substr(half))));
}

// A slide whose one text body holds `paragraphs` (a:p elements).
inline std::string slide_xml(const std::string& paragraphs) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<p:sld xmlns:a="{}" xmlns:p="{}"><p:cSld><p:spTree><p:sp><p:txBody><a:bodyPr/>{}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>)",
                     DRAWING_NS, PRESENTATION_NS, paragraphs);
}

// The PDF file of numbered `objects` (object 1 the catalog), with exact
// cross-reference offsets and `trailer` added to the trailer dictionary.
inline std::string pdf_file(const std::string& version, const std::vector<std::string>& objects,
                            const std::string& trailer = "") {
  std::string pdf = "%PDF-" + version + "\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R {}>>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                     trailer.empty() ? "" : trailer + " ", xref);
  return pdf;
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
  return pdf_file("1.4", objects);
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

// `members` with each of `changes` put in: replacing the member of its name,
// or added after them.
inline std::vector<ZipMember> with_members(std::vector<ZipMember> members, const std::vector<ZipMember>& changes) {
  for (const ZipMember& change : changes) {
    const auto found = std::find_if(members.begin(), members.end(),
                                    [&](const ZipMember& member) { return member.name == change.name; });
    if (found == members.end()) {
      members.push_back(change);
    } else {
      found->content = change.content;
    }
  }
  return members;
}

// A whole PNG image of one pixel: signature, header, data and end chunks.
inline constexpr std::string_view PNG_BYTES(
    "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
    "\x00\x00\x00\x1F\x15\xC4\x89\x00\x00\x00\x0B\x49\x44\x41\x54\x78\x9C\x63\x60\x00\x02\x00\x00\x05\x00"
    "\x01\x7A\x5E\xAB\x3F\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
    68);

// A JPEG image: its start, a JFIF header, `xmp` as an XMP packet when not
// empty, and its end (no picture data: nothing here reads one).
inline std::string jpeg_bytes(const std::string& xmp = "") {
  const auto segment = [](char marker, const std::string& payload) {
    const std::size_t length = payload.size() + 2;
    return std::string("\xFF", 1) + marker + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + payload;
  };
  std::string jpeg("\xFF\xD8", 2);
  jpeg += segment('\xE0', std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  if (!xmp.empty()) jpeg += segment('\xE1', std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
  return jpeg + "\xFF\xD9";
}

// An enhanced metafile whose one text record (EMR_EXTTEXTOUTW) draws
// `text` (ASCII): a header, the record and the end-of-file record.
inline std::string emf_with_text(const std::string& text) {
  const auto le = [](std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  std::string utf16;
  for (const char c : text) utf16 += std::string{c, '\0'};
  while (utf16.size() % 4 != 0) utf16 += '\0';
  const auto chars = static_cast<std::uint32_t>(text.size());
  const std::uint32_t text_size = 76 + static_cast<std::uint32_t>(utf16.size()) + 4 * chars;
  std::string record = le(84) + le(text_size) + std::string(16, '\0') + le(1) + le(0) + le(0) + le(0) + le(0) + le(chars) +
                       le(76) + le(0) + std::string(16, '\0') + le(76 + static_cast<std::uint32_t>(utf16.size())) + utf16;
  for (std::uint32_t i = 0; i < chars; ++i) record += le(10);
  const std::string end = le(14) + le(20) + le(0) + le(16) + le(20);
  const auto total = static_cast<std::uint32_t>(88 + record.size() + end.size());
  std::string header = le(1) + le(88) + std::string(32, '\0') + " EMF" + le(0x10000) + le(total) + le(3) +
                       std::string(4, '\0') + le(0) + le(0) + le(0) + std::string(16, '\0');
  return header + record + end;
}

// An OpenType font's table directory and tables (their content blank), as
// embedded fonts are stored: with `obfuscated`, its first 32 bytes XORed
// with a key as Word does.
inline std::string font_bytes(bool obfuscated) {
  const std::vector<std::string> tags = {"OS/2", "cmap", "glyf", "head", "hhea", "hmtx"};
  const auto be = [](std::uint32_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  std::string font = be(0x00010000, 4) + be(static_cast<std::uint32_t>(tags.size()), 2) + be(64, 2) + be(2, 2) + be(32, 2);
  const std::uint32_t tables = static_cast<std::uint32_t>(12 + 16 * tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    font += tags[i] + be(0, 4) + be(tables + 16 * static_cast<std::uint32_t>(i), 4) + be(16, 4);
  }
  font += std::string(16 * tags.size(), '\x01');
  if (obfuscated) {
    for (std::size_t i = 0; i < 32; ++i) font[i] = static_cast<char>(font[i] ^ static_cast<char>(0x5A + i % 16));
  }
  return font;
}

// A printer's settings as Windows stores them (DEVMODEW, 220 bytes, and
// `driver_data` after them), naming `device` and the form "A4".
inline std::string printer_settings_bytes(const std::string& device, const std::string& driver_data = "") {
  std::string bytes(220, '\0');
  const auto put_name = [&](std::size_t at, const std::string& name) {
    for (std::size_t i = 0; i < name.size() && i < 31; ++i) bytes[at + 2 * i] = name[i];
  };
  put_name(0, device);
  bytes[64] = 0x01;  // specification version 0x0401
  bytes[65] = 0x04;
  bytes[68] = static_cast<char>(220);
  bytes[70] = static_cast<char>(driver_data.size() & 0xFF);
  bytes[71] = static_cast<char>(driver_data.size() >> 8);
  put_name(102, "A4");
  return bytes + driver_data;
}

inline std::string word_part(const std::string& root, const std::string& paragraphs) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:{0} xmlns:w="{1}">{2}</w:{0}>)",
                     root, WORD_NS, paragraphs);
}

inline std::string core_properties(const std::string& title, const std::string& creator) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>)" +
         title + "</dc:title><dc:creator>" + creator + "</dc:creator></cp:coreProperties>";
}

inline std::string app_properties(const std::string& company) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>Microsoft Office Word</Application><Company>)" +
         company + "</Company></Properties>";
}

// The package's relationships: its main part, its properties and, as
// office applications save one, a thumbnail no reader of the document shows.
inline std::string package_relationships(const std::string& main_part) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target=")" +
         main_part + R"("/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail" Target="docProps/thumbnail.jpeg"/></Relationships>)";
}

// A Word package as Word writes one: a body with a heading, a header, a
// footer, footnotes, endnotes, the document properties and thumbnail, a
// theme and a font. `changes` replaces or adds members.
inline std::string make_word_package(const std::vector<ZipMember>& changes = {}) {
  const auto paragraph = [](const std::string& text) { return word_paragraph(word_run(text)); };
  return make_zip(with_members(
      {{"[Content_Types].xml",
        R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>)"},
       {"_rels/.rels", package_relationships("word/document.xml")},
       {"word/document.xml",
        word_document_xml(word_paragraph(word_run("Quarterly report"), word_style("Heading1")) +
                          word_paragraph(word_run("Revenue grew in every region.") +
                                         "<w:r><w:footnoteReference w:id=\"1\"/></w:r>") +
                          paragraph("Costs held steady.") +
                          "<w:p w14:paraId=\"1A2B3C4D\" w14:textId=\"123456CD\" w:rsidR=\"004512EF\" "
                          "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\">" +
                          word_run("Steps:") + "</w:p>" + word_paragraph(word_run("Close the books"), WORD_LIST_ITEM))},
       {"word/_rels/document.xml.rels",
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" Target="header1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" Target="numbering.xml"/></Relationships>)"},
       {"word/header1.xml", word_part("hdr", paragraph("Finance team"))},
       {"word/footer1.xml", word_part("ftr", "<w:p>" + word_run("Page ") + word_field("PAGE", "1") + word_run(" of ") +
                                                word_field("NUMPAGES", "1") + "</w:p>")},
       {"word/footnotes.xml", word_part("footnotes", "<w:footnote w:id=\"1\">" + paragraph("Unaudited.") + "</w:footnote>")},
       {"word/endnotes.xml", word_part("endnotes", "<w:endnote w:id=\"1\">" + paragraph("See the annex.") + "</w:endnote>")},
       {"word/theme/theme1.xml", R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office Theme"/>)"},
       // Identifiers in hexadecimal everywhere, as Word writes them.
       {"word/settings.xml",
        word_part("settings", "<w:rsids><w:rsidRoot w:val=\"001234AB\"/><w:rsid w:val=\"004512EF\"/></w:rsids>"
                              "<w:docVars><w:docVar w:name=\"Status\" w:val=\"Final\"/></w:docVars>")},
       {"word/fontTable.xml",
        word_part("fonts", "<w:font w:name=\"Calibri\"><w:panose1 w:val=\"020F0502020204030204\"/>"
                           "<w:sig w:usb0=\"E4002EFF\" w:usb1=\"C000247B\" w:usb2=\"00000009\" w:usb3=\"00000000\" "
                           "w:csb0=\"000001FF\" w:csb1=\"00000000\"/></w:font>")},
       {"word/numbering.xml",
        word_part("numbering", "<w:abstractNum w:abstractNumId=\"0\"><w:nsid w:val=\"123456AB\"/><w:tmpl w:val=\"004512EF\"/>"
                               "<w:lvl w:ilvl=\"0\" w:tplc=\"0409000F\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/>"
                               "<w:lvlText w:val=\"%1.\"/></w:lvl></w:abstractNum>"
                               "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>")},
       {"word/fonts/font1.odttf", font_bytes(true)},
       {"docProps/thumbnail.jpeg", jpeg_bytes()},
       {"docProps/core.xml", core_properties("Quarterly report", "Finance team")},
       {"docProps/app.xml", app_properties("Example Ltd")}},
      changes));
}

// A slide's text body of one paragraph, as a notes slide, layout or master
// holds it too (`root` names the part's root element).
inline std::string presentation_part(const std::string& root, const std::string& text) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<p:{0} xmlns:a="{1}" xmlns:p="{2}"><p:cSld><p:spTree><p:sp><p:txBody><a:bodyPr/><a:p><a:r><a:t>{3}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:{0}>)",
                     root, DRAWING_NS, PRESENTATION_NS, text);
}

// A presentation of two slides with speaker notes, a layout, a master, the
// document properties and a thumbnail. `changes` replaces or adds members.
inline std::string make_presentation_package(const std::vector<ZipMember>& changes = {}) {
  return make_zip(with_members(
      {{"[Content_Types].xml", R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
       {"_rels/.rels", package_relationships("ppt/presentation.xml")},
       {"ppt/presentation.xml", fmt::format(R"(<p:presentation xmlns:p="{}"/>)", PRESENTATION_NS)},
       {"ppt/slides/slide1.xml", presentation_part("sld", "Quarterly report")},
       {"ppt/slides/slide2.xml", presentation_part("sld", "Revenue grew")},
       {"ppt/notesSlides/notesSlide1.xml", presentation_part("notes", "Thank the team")},
       {"ppt/slideLayouts/slideLayout1.xml", presentation_part("sldLayout", "Click to add title")},
       {"ppt/slideMasters/slideMaster1.xml", presentation_part("sldMaster", "Click to edit the master")},
       {"docProps/thumbnail.jpeg", jpeg_bytes()},
       {"docProps/core.xml", core_properties("Quarterly report", "Finance team")}},
      changes));
}

// The bytes of a workbook that `fill` writes with libxlsxwriter.
inline std::string make_xlsx(const std::function<void(lxw_workbook*)>& fill) {
  corvane::testing::TempDir dir;
  const std::string path = (dir / "book.xlsx").string();
  lxw_workbook* workbook = workbook_new(path.c_str());
  fill(workbook);
  if (workbook_close(workbook) != LXW_NO_ERROR) throw std::runtime_error("workbook_close failed");
  return corvane::testing::read_file(path);
}

// A workbook of three sheets with a header row each, written by
// libxlsxwriter; `more` adds to it.
inline std::string make_clean_workbook(const std::function<void(lxw_workbook*, lxw_worksheet*)>& more = {}) {
  return make_xlsx([&](lxw_workbook* workbook) {
    lxw_worksheet* first = nullptr;
    for (const char* name : {"Revenue", "Costs", "Staff"}) {
      lxw_worksheet* sheet = workbook_add_worksheet(workbook, name);
      if (first == nullptr) first = sheet;
      worksheet_write_string(sheet, 0, 0, "Region", nullptr);
      worksheet_write_string(sheet, 0, 1, "Amount", nullptr);
      worksheet_write_string(sheet, 1, 0, "North", nullptr);
      worksheet_write_number(sheet, 1, 1, 42, nullptr);
      worksheet_write_formula_num(sheet, 2, 1, "=B2*2", nullptr, 84);
    }
    if (more) more(workbook, first);
  });
}

// A clean workbook with `value` in a cell far down its first sheet, shown
// through the number format `code`.
inline std::string formatted_workbook(const char* code, double value) {
  return make_clean_workbook([=](lxw_workbook* workbook, lxw_worksheet* first) {
    lxw_format* format = workbook_add_format(workbook);
    format_set_num_format(format, code);
    worksheet_write_number(first, 400, 2, value, format);
  });
}

// A hand-made workbook of one sheet whose worksheet part is `sheet_data`
// (the children of <worksheet>), with `more` members.
inline std::string make_sheet_package(const std::string& sheet_data, const std::vector<ZipMember>& more = {}) {
  constexpr std::string_view REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return make_zip(with_members(
      {{"[Content_Types].xml", R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
       {"_rels/.rels", package_relationships("xl/workbook.xml")},
       {"xl/workbook.xml", fmt::format(R"(<workbook xmlns="{}" xmlns:r="{}"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)",
                                       SHEET_NS, REL_NS)},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
       {"xl/worksheets/sheet1.xml", fmt::format(R"(<worksheet xmlns="{}">{}</worksheet>)", SHEET_NS, sheet_data)}},
      more));
}

// What a one-page PDF holds beyond its page text, as PDF syntax: entries of
// the catalog, the page and the trailer, and objects numbered from 6 on
// (1 to 5 are the catalog, page tree, font, page and content).
struct PdfExtras {
  std::string catalog = "";
  std::string page = "";
  std::string trailer = "";
  std::vector<std::string> objects = {};
  std::string font = "";     // entries of the font's dictionary
  std::string content = "";  // the page's content stream, instead of one line
  std::string fonts = "";      // more entries of the page's fonts (/F2 6 0 R)
  std::string resources = "";  // more entries of the page's resources
};

// A one-page PDF showing `line`, with `extras`; cross-reference offsets exact.
inline std::string make_pdf_with(const std::string& line, const PdfExtras& extras) {
  const std::string stream = extras.content.empty() ? "BT /F1 10 Tf 50 750 Td (" + line + ") Tj ET" : extras.content;
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R " + extras.catalog + " >>",
      "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica " + extras.font + " >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R " + extras.fonts + " >> " +
          extras.resources + " >> /Contents 5 0 R " + extras.page + " >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream)};
  objects.insert(objects.end(), extras.objects.begin(), extras.objects.end());
  return pdf_file("1.7", objects, extras.trailer);
}

// A ToUnicode map that gives the digit codes 0 to 9 the letters A to J: a
// copy of the text reads letters where the page draws digits.
inline const std::string DIGITS_AS_LETTERS_CMAP =
    "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Letters def /CMapType 2 def\n"
    "1 begincodespacerange <00> <FF> endcodespacerange\n1 beginbfrange <30> <39> <0041> endbfrange\n"
    "endcmap CMapName currentdict /CMap defineresource pop end end";

// A content stream that draws `label`, then each character of `number` on
// its own, right to left in the stream, `spacing` font sizes apart (past
// the glyph's own width) from x = 150.
inline std::string glyph_by_glyph_stream(const std::string& label, const std::string& number, double spacing) {
  std::string stream = "BT /F1 10 Tf 50 750 Td (" + label + ") Tj ET\n";
  for (std::size_t i = number.size(); i-- > 0;) {
    stream += fmt::format("BT /F1 10 Tf 1 0 0 1 {:.2f} 750 Tm ({}) Tj ET\n", 150 + i * (5.56 + 10 * spacing), number[i]);
  }
  return stream;
}

// A stream object holding `content`.
inline std::string pdf_stream(const std::string& dictionary, const std::string& content) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dictionary, content.size(), content);
}

// `pdf` saved again as an incremental update that replaces object `number`
// with `object`: the earlier revision stays in the file, under a new
// cross-reference section that points back to it.
inline std::string with_incremental_update(const std::string& pdf, int number, const std::string& object) {
  const std::size_t startxref = pdf.rfind("startxref\n");
  const std::string previous = pdf.substr(startxref + 10, pdf.find('\n', startxref + 10) - startxref - 10);
  std::string updated = pdf;
  const std::size_t offset = updated.size();
  updated += fmt::format("{} 0 obj\n{}\nendobj\n", number, object);
  const std::size_t xref = updated.size();
  const std::size_t size = std::stoul(pdf.substr(pdf.rfind("/Size ") + 6));
  updated += fmt::format("xref\n{} 1\n{:010} 00000 n \ntrailer\n<< /Size {} /Root 1 0 R /Prev {} >>\nstartxref\n{}\n%%EOF\n",
                         number, offset, size, previous, xref);
  return updated;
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
