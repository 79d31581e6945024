// What a PDF reader renders from markup a PDF carries, which neither of
// poppler's text interfaces reads: the rich text of a free-text note or a
// form field (/RC, /RV), shown in place of its plain /Contents or value;
// and an XFA form, whose template and data a reader that supports it draws
// instead of the page. Each is read as its text nodes, one a line, and as
// the page it renders, so a number split across spans reads whole. Runs
// inside the bounded child of pdf_text.cpp.
#include <poppler/Catalog.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/UTF.h>
#include <poppler/goo/gmem.h>

#include "corvane/content/html_convert.hpp"
#include "corvane/content/html_tokenizer.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/documents/pdf_objects.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::documents {
namespace {

// A PDF text string (UTF-16 after its mark, else PDFDocEncoding) as UTF-8.
std::string text_string(const std::string& bytes) {
  Unicode* characters = nullptr;
  const int length = TextStringToUCS4(bytes, &characters);
  std::string out;
  for (int i = 0; i < length; ++i) append_utf8(out, static_cast<char32_t>(characters[i]));
  gfree(characters);
  return out;
}

// A string's text, or a stream's bytes, at most `limit` bytes.
std::string string_or_stream(const Object& value, std::size_t limit) {
  if (value.isString()) return text_string(value.getString()->toStr().substr(0, limit));
  return stream_bytes(value, limit);
}

std::string_view local_tag(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether a start tag holds a picture as its content: an XFA image, or
// data whose content type is an image.
bool holds_picture(const HtmlToken& tag) {
  if (local_tag(tag.data) == "image") return true;
  for (const auto& [name, value] : tag.attributes) {
    if (local_tag(name) == "contenttype" && value.starts_with("image/")) return true;
  }
  return false;
}

class RichText {
 public:
  explicit RichText(std::size_t limit) : limit_(limit) {}

  // Markup read as its text nodes and as the page it renders.
  void markup(std::string_view xml) {
    if (is_blank(xml)) return;
    bool picture = false;
    tokenize_html(xml, [&](const HtmlToken& token) {
      if (token.kind == HtmlToken::Kind::StartTag) {
        picture = holds_picture(token);
        return;
      }
      if (token.kind == HtmlToken::Kind::Text || token.kind == HtmlToken::Kind::CData) {
        if (picture && !is_blank(token.data)) result_.pictures = true;
        add(token.data);
      }
      picture = false;
    });
    add(html_to_text(xml));
  }

  void annotations(PDFDoc& document) {
    for (int i = 1; i <= document.getNumPages() && result_.text.size() < limit_; ++i) {
      Page* page = document.getPage(i);
      if (page == nullptr) continue;
      const Object annotations = page->getAnnotsObject();
      if (!annotations.isArray()) continue;
      for (int j = 0; j < annotations.arrayGetLength() && result_.text.size() < limit_; ++j) {
        const Object annotation = annotations.arrayGet(j);
        if (!annotation.isDict()) continue;
        for (const char* key : {"RC", "RV"}) markup(string_or_stream(annotation.dictLookup(key), limit_));
      }
    }
  }

  // The XFA form: one stream, or its packets as names and streams, which
  // together make one document.
  void xfa(PDFDoc& document) {
    Catalog* catalog = document.getCatalog();
    if (catalog == nullptr || !catalog->isOk() || !catalog->getAcroForm()->isDict()) return;
    const Object form = catalog->getAcroForm()->dictLookup("XFA");
    std::string xml;
    if (form.isArray()) {
      for (int i = 0; i < form.arrayGetLength() && xml.size() < limit_; ++i) {
        const Object packet = form.arrayGet(i);
        if (packet.isStream()) xml += string_or_stream(packet, limit_ - xml.size());
      }
    } else {
      xml = string_or_stream(form, limit_);
    }
    markup(xml);
  }

  PdfRichText take() { return std::move(result_); }

 private:
  void add(std::string_view text) {
    if (is_blank(text) || result_.text.size() >= limit_) return;
    result_.text += '\n';
    result_.text += text;
  }

  std::size_t limit_;
  PdfRichText result_;
};

}  // namespace

PdfRichText pdf_rich_text(std::string_view bytes, std::size_t limit) {
  const std::unique_ptr<PDFDoc> document = open_pdf_document(bytes);
  RichText reading(limit);
  reading.annotations(*document);
  reading.xfa(*document);
  return reading.take();
}

}  // namespace corvane::documents
