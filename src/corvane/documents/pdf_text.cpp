// PDF to flat text through poppler: each page's text in page order, reading
// stopped once enough characters for the scan have been found. The reading
// runs in a bounded child (bounded_child.hpp): poppler interprets every
// operator of a page's content, off-page text included, and cannot be
// stopped part-way, so a document that needs more than its share of
// processor time fails as a whole, like a damaged one.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "corvane/documents/bounded_child.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/errors.hpp"

namespace corvane::documents {
namespace {

// poppler reports every syntax problem of a damaged file on stderr; a
// damaged file is an expected input here, and its failure is logged once by
// extract_text, so the chatter is dropped.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Runs in the child: the page texts, cut to what extract_text keeps, so the
// answer through the pipe stays small.
std::string read_pages(std::string_view bytes) {
  quiet_poppler();
  // poppler reads the caller's buffer in place; it outlives the document.
  const std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) throw RuntimeError("The file is not a readable PDF document.");
  if (document->is_locked()) throw RuntimeError("The PDF document is protected by a password.");

  std::string text;
  std::size_t chars = 0;
  const int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    std::string page_text;
    if (const std::unique_ptr<poppler::page> page(document->create_page(i)); page) {
      // Reading order without the spaces that mimic the physical layout,
      // which would spend the character budget on padding.
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      page_text.assign(utf8.begin(), utf8.end());
      // poppler ends each page with line feeds and a form feed; they are
      // layout, not text, and would make a blank page look non-empty.
      while (!page_text.empty() && std::string_view(" \t\r\n\f").find(page_text.back()) != std::string_view::npos) {
        page_text.pop_back();
      }
    }
    if (i > 0) text += '\n';
    text += page_text;
    chars += count_chars(page_text);
    if (chars >= MAX_SCAN_CHARS) break;
  }
  return std::string(first_chars(text, MAX_SCAN_CHARS));
}

}  // namespace

std::string pdf_text(std::string_view bytes, const ChildLimits& limits) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw RuntimeError("The PDF is too large to read.");
  return run_in_bounded_child([bytes] { return read_pages(bytes); }, limits);
}

std::string pdf_text(std::string_view bytes) { return pdf_text(bytes, PDF_LIMITS); }

}  // namespace corvane::documents
