// The text a PDF draws, read glyph by glyph through poppler's own
// output-device interface, for what page text leaves out or reads
// differently from what a person sees:
// - characters drawn outside the page box, which poppler's text extraction
//   (both its C++ and GLib interfaces) drops, though a reader that ignores
//   the box shows them;
// - the characters the glyphs themselves stand for by their names in the
//   font's encoding, where a ToUnicode map says otherwise (copied text
//   differs from the drawn text);
// - lines rebuilt from the glyphs' positions, where digits drawn one at a
//   time, spaced or out of order read as separate words or in stream order
//   to page text, though they stand together on the page;
// - text inside tiling patterns, which poppler's text extraction skips;
// - text in optional-content layers a reader can switch on or off, read
//   with every layer on and again with every layer off.
// Also what no text reading holds: pictures a page draws, glyphs that
// stand for no character, Type3 glyphs whose procedures draw text or
// pictures of their own, and whether the document carries scripts a
// reader runs. Runs inside the bounded child of pdf_text.cpp, like the rest
// of a PDF's reading.
#include <poppler/Catalog.h>
#include <poppler/GfxFont.h>
#include <poppler/GfxState.h>
#include <poppler/Gfx.h>
#include <poppler/GlobalParams.h>
#include <poppler/OptionalContent.h>
#include <poppler/OutputDev.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <memory>
#include <optional>

#include "corvane/documents/extractors.hpp"
#include "corvane/documents/pdf_objects.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::documents {

namespace {

// One drawn glyph, its characters kept in the page's pool: a page may draw
// millions.
struct Glyph {
  float x = 0;
  float y = 0;
  float size = 0;   // the font size on the page
  float width = 0;  // the advance on the page
  std::uint32_t first = 0;  // its characters from the ToUnicode map or encoding
  std::uint32_t count = 0;
  char32_t drawn = 0;  // the character its name stands for, when it differs
};

// The character a glyph name stands for: a standard name, "uniXXXX" or
// "uXXXX[XX]"; 0 when it names none.
char32_t glyph_name_character(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  if (globalParams) {
    if (const Unicode cp = globalParams->mapNameToUnicodeText(name); cp != 0) return static_cast<char32_t>(cp);
  }
  const std::string_view text(name);
  std::size_t digits = 0;
  if (text.starts_with("uni") && text.size() == 7) digits = 3;
  if (text.starts_with("u") && !text.starts_with("uni") && text.size() >= 5 && text.size() <= 7) digits = 1;
  if (digits == 0) return 0;
  char32_t cp = 0;
  for (const char c : text.substr(digits)) {
    const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (value < 0) return 0;
    cp = cp * 16 + static_cast<char32_t>(value);
  }
  return cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : cp;
}

bool is_numeral(char32_t c) {
  // The dashes of Unicode's Dash property that sit in General Punctuation,
  // and the minus sign.
  return (c >= U'0' && c <= U'9') || c == U'-' || (c >= 0x2010 && c <= 0x2014) || c == 0x2212;
}

// Patterns drawn inside patterns are read this deep.
constexpr int MAX_PATTERN_DEPTH = 4;

// Whether a glyph stands for a known character. poppler guesses one where
// it knows none: a CID font whose codes are glyph numbers (Identity) with
// no ToUnicode map reads as the numbers, a Type3 glyph whose name is no
// character's as its code.
bool has_reading(GfxFont& font, CharCode code) {
  if (font.hasToUnicodeCMap()) return true;
  if (font.isCIDFont()) {
    const GooString* collection = static_cast<const GfxCIDFont&>(font).getCollection();
    return collection != nullptr && !collection->toStr().ends_with("-Identity");
  }
  if (font.getType() != fontType3) return true;
  const char* name = static_cast<Gfx8BitFont&>(font).getEncoding()[code & 0xFF];
  if (glyph_name_character(name) != 0) return true;
  return globalParams && name != nullptr && globalParams->mapNameToUnicodeAll(name) != 0;
}

// Whether a content stream shows text (Tj, TJ, ', ") or draws an object
// or an inline image (Do, BI): its operators, outside strings, arrays'
// strings, dictionaries and comments.
bool shows_text_or_pictures(std::string_view content) {
  const auto is_delimiter = [](char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
  };
  const auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
  };
  for (std::size_t at = 0; at < content.size();) {
    const char c = content[at];
    if (is_blank(c)) {
      ++at;
    } else if (c == '%') {
      at = content.find_first_of("\r\n", at);
    } else if (c == '(') {
      int depth = 0;
      for (; at < content.size(); ++at) {
        if (content[at] == '\\') {
          ++at;
        } else if (content[at] == '(') {
          ++depth;
        } else if (content[at] == ')' && --depth == 0) {
          ++at;
          break;
        }
      }
    } else if (c == '<' && content.substr(at, 2) == "<<") {
      at += 2;
    } else if (c == '<') {
      at = content.find('>', at);
      if (at != std::string_view::npos) ++at;
    } else if (is_delimiter(c)) {
      ++at;
      // A name runs to the next delimiter or blank.
      if (c == '/') {
        while (at < content.size() && !is_blank(content[at]) && !is_delimiter(content[at])) ++at;
      }
    } else {
      const std::size_t start = at;
      while (at < content.size() && !is_blank(content[at]) && !is_delimiter(content[at])) ++at;
      const std::string_view word = content.substr(start, at - start);
      if (word == "Tj" || word == "TJ" || word == "'" || word == "\"" || word == "Do" || word == "BI") return true;
    }
  }
  return false;
}

class GlyphText final : public OutputDev {
 public:
  GlyphText(PDFDoc& document, std::size_t limit) : document_(document), limit_(limit) {}

  bool upsideDown() override { return true; }
  bool useDrawChar() override { return true; }
  bool interpretType3Chars() override { return false; }
  // Pictures and patterns are drawn only for a device that wants more
  // than text.
  bool needNonText() override { return true; }
  // Shadings are filled here, that is not at all: they hold no text.
  bool useShadedFills(int) override { return true; }
  bool functionShadedFill(GfxState*, GfxFunctionShading*) override { return true; }
  bool axialShadedFill(GfxState*, GfxAxialShading*, double, double) override { return true; }
  bool radialShadedFill(GfxState*, GfxRadialShading*, double, double) override { return true; }
  bool gouraudTriangleShadedFill(GfxState*, GfxGouraudTriangleShading*) override { return true; }
  bool patchMeshShadedFill(GfxState*, GfxPatchMeshShading*) override { return true; }

  // The base class skips an inline image's data, which the content
  // stream's parser must not read as operators.
  void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert, bool interpolate,
                     bool inline_image) override {
    pictures_ = true;
    OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inline_image);
  }
  void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* color_map,
                 bool interpolate, const int* mask_colors, bool inline_image) override {
    pictures_ = true;
    OutputDev::drawImage(state, ref, str, width, height, color_map, interpolate, mask_colors, inline_image);
  }
  void drawMaskedImage(GfxState*, Object*, Stream*, int, int, GfxImageColorMap*, bool, Stream*, int, int, bool,
                       bool) override {
    pictures_ = true;
  }
  void drawSoftMaskedImage(GfxState*, Object*, Stream*, int, int, GfxImageColorMap*, bool, Stream*, int, int,
                           GfxImageColorMap*, bool) override {
    pictures_ = true;
  }

  // A tiling pattern's cell is read once, as text of its own: its tiles
  // repeat it.
  bool useTilingPatternFill() override { return true; }
  bool tilingPatternFill(GfxState*, Gfx*, Catalog*, GfxTilingPattern* pattern, const double*, int, int, int, int, double,
                         double) override {
    if (pattern_depth_ >= MAX_PATTERN_DEPTH) {
      patterns_cut_ = true;
      return true;
    }
    const double* bbox = pattern->getBBox();
    const PDFRectangle box(bbox[0], bbox[1], bbox[2], bbox[3]);
    ++pattern_depth_;
    if (!patterns_.empty() && patterns_.back() != '\n') patterns_ += '\n';
    {
      Gfx cell(&document_, this, pattern->getResDict(), &box, nullptr);
      cell.display(pattern->getContentStream());
    }
    --pattern_depth_;
    return true;
  }

  void startPage(int, GfxState* state, XRef*) override {
    width_ = state ? state->getPageWidth() : 0;
    height_ = state ? state->getPageHeight() : 0;
    glyphs_.clear();
    if (!off_page_.empty() && off_page_.back() != '\n') off_page_ += '\n';
  }

  void endPage() override { lines(); }

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double, double, CharCode code, int,
                const Unicode* u, int u_len) override {
    if (gathered_ >= limit_) return;
    if (u_len <= 0 || (state->getFont() && !has_reading(*state->getFont(), code))) no_reading_ = true;
    if (state->getFont() && state->getFont()->getType() == fontType3) check_procedures(*state->getFont());
    if (pattern_depth_ > 0) {
      for (int i = 0; i < u_len; ++i) append_utf8(patterns_, static_cast<char32_t>(u[i]));
      gathered_ += static_cast<std::size_t>(std::max(u_len, 0)) + 1;
      return;
    }
    Glyph glyph;
    double device_x = 0;
    double device_y = 0;
    state->transform(x, y, &device_x, &device_y);
    double end_x = 0;
    double end_y = 0;
    state->transform(x + dx, y + dy, &end_x, &end_y);
    glyph.x = static_cast<float>(device_x);
    glyph.y = static_cast<float>(device_y);
    glyph.width = static_cast<float>(std::hypot(end_x - device_x, end_y - device_y));
    glyph.size = static_cast<float>(std::max(state->getTransformedFontSize(), 1.0));
    glyph.first = static_cast<std::uint32_t>(chars_.size());
    glyph.count = static_cast<std::uint32_t>(std::max(u_len, 0));
    for (int i = 0; i < u_len; ++i) chars_.push_back(static_cast<char32_t>(u[i]));
    gathered_ += glyph.count + 1;
    glyph.drawn = drawn_character(state, code);
    if (glyph.count == 1 && glyph.drawn == chars_.back()) glyph.drawn = 0;
    const bool inside = device_x >= 0 && device_x <= width_ && device_y >= 0 && device_y <= height_;
    if (!inside) {
      // A jump back to the page, or far along it, starts a new word.
      if (!off_page_.empty() && off_page_.back() != '\n' && std::abs(device_y - last_y_) > 1) off_page_ += '\n';
      last_y_ = device_y;
      for (int i = 0; i < u_len; ++i) append_utf8(off_page_, static_cast<char32_t>(u[i]));
    }
    glyphs_.push_back(glyph);
  }

  std::string off_page() { return std::move(off_page_); }
  std::string lines_text() { return std::move(lines_); }
  std::string patterns() { return std::move(patterns_); }
  bool pictures() const { return pictures_; }
  bool no_reading() const { return no_reading_; }
  bool patterns_cut() const { return patterns_cut_; }
  bool procedures_draw() const { return procedures_draw_; }

 private:
  // Type3 glyphs are drawn as their characters, their procedures not run:
  // a procedure that shows text or a picture draws what the character does
  // not say. Each font used is looked at once.
  void check_procedures(GfxFont& font) {
    if (procedures_draw_) return;
    const Ref* id = font.getID();
    const std::pair<int, int> key = id ? std::pair(id->num, id->gen) : std::pair(-1, -1);
    if (std::find(procedure_fonts_.begin(), procedure_fonts_.end(), key) != procedure_fonts_.end()) return;
    procedure_fonts_.push_back(key);
    Dict* procedures = static_cast<Gfx8BitFont&>(font).getCharProcs();
    if (procedures == nullptr) return;
    for (int i = 0; i < procedures->getLength() && !procedures_draw_; ++i) {
      const Object procedure = procedures->getVal(i);
      if (procedure.isStream() && shows_text_or_pictures(stream_bytes(procedure, limit_))) procedures_draw_ = true;
    }
  }

  // The character a simple font's glyph stands for by its name, where a
  // ToUnicode map may say otherwise; 0 when none is known. Looked up once
  // per font and code.
  char32_t drawn_character(GfxState* state, CharCode code) {
    const std::shared_ptr<GfxFont>& font = state->getFont();
    if (!font || font->isCIDFont() || !font->hasToUnicodeCMap()) return 0;
    if (font != names_font_) {
      names_font_ = font;
      char** encoding = static_cast<Gfx8BitFont*>(font.get())->getEncoding();
      for (std::size_t i = 0; i < names_.size(); ++i) names_[i] = glyph_name_character(encoding[i]);
    }
    return names_[code & 0xFF];
  }

  // The page's glyphs as lines: grouped by baseline, ordered by position. A
  // gap wider than a seventh of the font size is a space, except between
  // numerals, which stand together up to a gap of the font size: spacing
  // does not part the digits of one number to a reader. A line is given
  // twice where glyph names read other characters than the map.
  void lines() {
    std::stable_sort(glyphs_.begin(), glyphs_.end(), [](const Glyph& a, const Glyph& b) { return a.y < b.y; });
    std::size_t start = 0;
    while (start < glyphs_.size()) {
      std::size_t end = start + 1;
      while (end < glyphs_.size() && glyphs_[end].y - glyphs_[start].y <= 0.5F * glyphs_[start].size) ++end;
      const auto from = glyphs_.begin() + static_cast<std::ptrdiff_t>(start);
      const auto to = glyphs_.begin() + static_cast<std::ptrdiff_t>(end);
      std::stable_sort(from, to, [](const Glyph& a, const Glyph& b) { return a.x < b.x; });
      std::string shown;
      std::string drawn;
      bool differs = false;
      for (std::size_t i = start; i < end; ++i) {
        const Glyph& glyph = glyphs_[i];
        if (i > start) {
          const Glyph& previous = glyphs_[i - 1];
          const float gap = glyph.x - (previous.x + previous.width);
          const float size = std::max(previous.size, glyph.size);
          const bool numerals = is_numeral(character_of(previous)) && is_numeral(character_of(glyph));
          if (gap > (numerals ? 1.0F : 0.15F) * size) {
            shown += ' ';
            drawn += ' ';
          }
        }
        for (std::uint32_t c = 0; c < glyph.count; ++c) append_utf8(shown, chars_[glyph.first + c]);
        if (glyph.drawn != 0) {
          append_utf8(drawn, glyph.drawn);
          differs = true;
        } else {
          for (std::uint32_t c = 0; c < glyph.count; ++c) append_utf8(drawn, chars_[glyph.first + c]);
        }
      }
      lines_ += shown + '\n';
      if (differs) lines_ += drawn + '\n';
      start = end;
    }
    glyphs_.clear();
    chars_.clear();
  }

  // What a glyph reads as for spacing: its name's character, else its first.
  char32_t character_of(const Glyph& glyph) const {
    if (glyph.drawn != 0) return glyph.drawn;
    return glyph.count > 0 ? chars_[glyph.first] : 0;
  }

  PDFDoc& document_;
  std::size_t limit_;
  int pattern_depth_ = 0;
  std::string patterns_;
  bool pictures_ = false;
  bool no_reading_ = false;
  bool patterns_cut_ = false;
  bool procedures_draw_ = false;
  std::vector<std::pair<int, int>> procedure_fonts_;  // Type3 fonts looked at
  double width_ = 0;
  double height_ = 0;
  double last_y_ = 0;
  std::vector<Glyph> glyphs_;
  std::vector<char32_t> chars_;  // the page's characters
  std::size_t gathered_ = 0;     // characters gathered, all pages
  std::shared_ptr<GfxFont> names_font_;  // held, so its address names no other
  std::array<char32_t, 256> names_{};
  std::string off_page_;
  std::string lines_;
};

// The source of a JavaScript action, at most `limit` bytes of it; none for
// any other action. Read from the action's dictionary, whose script is a
// string or a stream.
std::optional<std::string> javascript_of(const Object& action, std::size_t limit) {
  if (!action.isDict()) return std::nullopt;
  if (!action.dictLookup("S").isName("JavaScript")) return std::nullopt;
  Object source = action.dictLookup("JS");
  if (source.isString()) return source.getString()->toStr().substr(0, limit);
  return stream_bytes(source, limit);
}

}  // namespace

PdfGlyphs pdf_glyph_text(std::string_view bytes, std::size_t limit) {
  const std::unique_ptr<PDFDoc> owned = open_pdf_document(bytes);
  PDFDoc& document = *owned;
  GlyphText device(document, limit);
  const auto display = [&] {
    for (int page = 1; page <= document.getNumPages(); ++page) {
      document.displayPage(&device, page, 72, 72, 0, true, false, false);
    }
  };
  display();
  // Layers as a reader may switch them: every one on, then every one off
  // (content shown only while a layer is off).
  if (OCGs* layers = document.getOptContentConfig(); layers != nullptr && layers->hasOCGs()) {
    for (const auto state : {OptionalContentGroup::On, OptionalContentGroup::Off}) {
      for (const auto& [ref, group] : layers->getOCGs()) group->setState(state);
      display();
    }
  }
  PdfGlyphs result;
  result.off_page = device.off_page();
  result.lines = device.lines_text();
  result.patterns = device.patterns();
  result.pictures = device.pictures();
  result.no_reading = device.no_reading();
  result.patterns_cut = device.patterns_cut();
  result.procedures_draw = device.procedures_draw();
  // Scripts the document runs: named in its catalog, run when it opens, or
  // when it closes, is saved or printed.
  const auto add_script = [&result](const std::string& script) {
    result.has_scripts = true;
    result.scripts += script + '\n';
  };
  if (Catalog* catalog = document.getCatalog(); catalog != nullptr && catalog->isOk()) {
    const int scripts = catalog->numJS();
    for (int i = 0; i < scripts; ++i) {
      const std::unique_ptr<GooString> script(catalog->getJS(i));
      add_script(script ? script->toStr() : std::string());
    }
  }
  Object root = document.getXRef()->getCatalog();
  if (root.isDict()) {
    Object open = root.dictLookup("OpenAction");
    if (std::optional<std::string> script = javascript_of(open, limit)) add_script(*script);
    // Run when the document closes, is saved or printed.
    Object additional = root.dictLookup("AA");
    if (additional.isDict()) {
      for (const char* trigger : {"WC", "WS", "DS", "WP", "DP"}) {
        Object action = additional.dictLookup(trigger);
        if (std::optional<std::string> script = javascript_of(action, limit)) add_script(*script);
      }
    }
  }
  return result;
}

}  // namespace corvane::documents
