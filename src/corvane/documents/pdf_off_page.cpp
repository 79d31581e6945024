// Text a PDF draws outside its pages. poppler's text extraction (both its
// C++ and GLib interfaces) drops every character placed beyond the page
// box, yet the characters are in the file and a reader that ignores the box
// shows them, so the scan reads them here: the pages are interpreted once
// more through poppler's own output-device interface, which hands over each
// drawn character with its position. Runs inside the bounded child of
// pdf_text.cpp, like the rest of a PDF's reading.
#include <poppler/GfxState.h>
#include <poppler/OutputDev.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>

#include <cmath>
#include <memory>

#include "corvane/documents/extractors.hpp"
#include "corvane/errors.hpp"
#include "corvane/unicode_text.hpp"

namespace corvane::documents {

namespace {

class OffPageText final : public OutputDev {
 public:
  explicit OffPageText(std::size_t limit) : limit_(limit) {}

  bool upsideDown() override { return true; }
  bool useDrawChar() override { return true; }
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return false; }

  void startPage(int, GfxState* state, XRef*) override {
    width_ = state ? state->getPageWidth() : 0;
    height_ = state ? state->getPageHeight() : 0;
    if (!text_.empty() && text_.back() != '\n') text_ += '\n';
  }

  void drawChar(GfxState* state, double x, double y, double, double, double, double, CharCode, int,
                const Unicode* u, int u_len) override {
    double device_x = 0;
    double device_y = 0;
    state->transform(x, y, &device_x, &device_y);
    const bool inside = device_x >= 0 && device_x <= width_ && device_y >= 0 && device_y <= height_;
    if (inside || text_.size() >= limit_) return;
    // A jump back to the page, or far along it, starts a new word.
    if (!text_.empty() && text_.back() != '\n' && std::abs(device_y - last_y_) > 1) text_ += '\n';
    last_y_ = device_y;
    for (int i = 0; i < u_len; ++i) append_utf8(text_, static_cast<char32_t>(u[i]));
  }

  std::string take() { return std::move(text_); }

 private:
  std::size_t limit_;
  double width_ = 0;
  double height_ = 0;
  double last_y_ = 0;
  std::string text_;
};

}  // namespace

std::string pdf_off_page_text(std::string_view bytes, std::size_t limit) {
  // The stream only borrows the bytes; the document owns the stream.
  auto* stream = new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
  PDFDoc document(stream);
  if (!document.isOk()) throw RuntimeError("The file is not a readable PDF document.");
  OffPageText device(limit);
  for (int page = 1; page <= document.getNumPages(); ++page) {
    document.displayPage(&device, page, 72, 72, 0, true, false, false);
  }
  return device.take();
}

}  // namespace corvane::documents
