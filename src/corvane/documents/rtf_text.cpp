// RTF to the text its reader shows, for the scan: no library of the stack
// reads RTF, and a raw scan misses what escapes spell ("\'31\'32\'33",
// "\u49?"). Groups are flattened and every destination kept (a comment or
// field instruction is text of the file too); control words add nothing
// but the breaks they stand for. Escaped bytes are decoded in the code page
// the document names, Windows-1252 by default; bytes a font of another
// character set draws are not decoded, so the scan is partial. Linear in
// its input.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "corvane/documents/extractors.hpp"

namespace corvane::documents {
namespace {

constexpr std::size_t MAX_CONTROL_WORD = 32;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string convert(std::string_view bytes, const std::string& charset) {
  gsize written = 0;
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> converted(
      g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset.c_str(), nullptr, &written, &error),
      &g_free);
  if (error != nullptr) g_error_free(error);
  if (!converted) return {};
  return std::string(converted.get(), written);
}

// The Windows code page of an RTF font character set; 0 for the ANSI,
// default and symbol sets, which follow the document's code page.
std::int64_t code_page_of_font_charset(std::int64_t charset) {
  switch (charset) {
    case 0: case 1: case 2: return 0;
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    default: return -1;
  }
}

void append_code_point(std::string& out, std::uint32_t cp) {
  char buffer[6];
  const gint length = g_unichar_to_utf8(static_cast<gunichar>(cp), buffer);
  out.append(buffer, static_cast<std::size_t>(length));
}

class RtfReader {
 public:
  explicit RtfReader(std::string_view rtf) : rtf_(rtf) {}

  DocumentText read() {
    while (pos_ < rtf_.size()) {
      const char c = rtf_[pos_];
      if (c == '\\') {
        control();
      } else if (c == '{' || c == '}') {
        flush();
        skip_ = 0;
        group(c == '{');
        ++pos_;
      } else if (c == '\r' || c == '\n') {
        ++pos_;  // line breaks of the file are not text
      } else {
        if (skip_ > 0) {
          --skip_;
        } else {
          byte(c);
        }
        ++pos_;
      }
    }
    flush();
    if (other_character_set_) result_.unread.push_back("text in a font's character set, which is not decoded");
    if (pictures_) result_.unread.push_back("pictures, whose text is not read");
    if (binary_) result_.unread.push_back("binary data, which is not read");
    if (objects_) result_.unread.push_back("embedded objects, which are not read");
    return std::move(result_);
  }

 private:
  // Bytes of the document's code page wait here so a multi-byte character
  // spelt as several escapes decodes whole.
  void flush() {
    if (pending_.empty()) return;
    std::string text = convert(pending_, charset_);
    if (text.empty()) text = convert(pending_, "ISO-8859-1");  // never fails
    result_.text += text;
    pending_.clear();
  }

  // A byte of text. Bytes are read in the document's code page; a byte
  // beyond ASCII drawn in a font of another character set stands for that
  // set's character, which is not followed. Font names in the font table
  // are no text shown.
  void byte(char c) {
    pending_ += c;
    if (static_cast<unsigned char>(c) < 0x80 || table_depth_ != 0) return;
    const auto font = font_code_pages_.find(font_);
    if (font != font_code_pages_.end() && font->second != 0 && font->second != code_page_) other_character_set_ = true;
  }

  // A group opens or closes: the font in use is the group's.
  void group(bool opens) {
    if (opens) {
      fonts_.push_back(font_);
      return;
    }
    if (fonts_.empty()) return;
    if (fonts_.size() == table_depth_) table_depth_ = 0;
    font_ = fonts_.back();
    fonts_.pop_back();
  }

  void emit(std::string_view text) {
    flush();
    result_.text += text;
  }

  void control() {
    ++pos_;
    if (pos_ >= rtf_.size()) return;
    const char c = rtf_[pos_];
    if (c == '\'') {
      const int high = pos_ + 1 < rtf_.size() ? hex_value(rtf_[pos_ + 1]) : -1;
      const int low = pos_ + 2 < rtf_.size() ? hex_value(rtf_[pos_ + 2]) : -1;
      if (high < 0 || low < 0) {
        ++pos_;
        return;
      }
      pos_ += 3;
      if (skip_ > 0) {
        --skip_;
        return;
      }
      byte(static_cast<char>(high * 16 + low));
      return;
    }
    if (!is_letter(c)) {
      ++pos_;
      skip_ = 0;
      if (c == '\\' || c == '{' || c == '}') {
        pending_ += c;
      } else if (c == '~') {
        emit(" ");
      } else if (c == '_') {
        emit("-");
      } else if (c == '\r' || c == '\n') {
        emit("\n");
      } else if (c == '\t') {
        emit("\t");
      }
      return;
    }
    const std::size_t start = pos_;
    while (pos_ < rtf_.size() && is_letter(rtf_[pos_]) && pos_ - start < MAX_CONTROL_WORD) ++pos_;
    const std::string_view word = rtf_.substr(start, pos_ - start);
    bool negative = false;
    bool has_number = false;
    std::int64_t number = 0;
    if (pos_ < rtf_.size() && rtf_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    while (pos_ < rtf_.size() && is_digit(rtf_[pos_])) {
      has_number = true;
      if (number < 100'000'000) number = number * 10 + (rtf_[pos_] - '0');
      ++pos_;
    }
    if (negative) number = -number;
    if (pos_ < rtf_.size() && rtf_[pos_] == ' ') ++pos_;
    control_word(word, has_number, number);
  }

  void control_word(std::string_view word, bool has_number, std::int64_t number) {
    skip_ = 0;
    if (word == "u" && has_number) {
      unicode(number);
      skip_ = fallback_;
    } else if (word == "uc" && has_number) {
      fallback_ = number < 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(number, 8));
    } else if (word == "ansicpg" && has_number && number > 0) {
      flush();
      charset_ = "CP" + std::to_string(number);
      code_page_ = number;
    } else if ((word == "f" || word == "deff") && has_number) {
      font_ = number;
    } else if (word == "fonttbl") {
      table_depth_ = fonts_.size();
    } else if (word == "fcharset" && has_number) {
      font_code_pages_[font_] = code_page_of_font_charset(number);
    } else if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row" ||
               word == "cell") {
      emit("\n");
    } else if (word == "tab") {
      emit("\t");
    } else if (word == "bin" && has_number) {
      // Raw bytes of an object; skipped so they are not read as text.
      binary_ = true;
      flush();
      pos_ = number <= 0 ? pos_ : std::min(rtf_.size(), pos_ + static_cast<std::size_t>(number));
    } else if (word == "objdata" || word == "datastore") {
      objects_ = true;
    } else if (word == "pict") {
      // Shown as drawn; its hexadecimal data is read but says nothing.
      pictures_ = true;
    }
  }

  void unicode(std::int64_t number) {
    flush();
    const auto unit = static_cast<std::uint32_t>(number < 0 ? number + 65536 : number) & 0xFFFF;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && high_surrogate_ != 0) {
      append_code_point(result_.text, 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      high_surrogate_ = 0;
      return;
    }
    high_surrogate_ = 0;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      result_.text += "\xEF\xBF\xBD";
      return;
    }
    append_code_point(result_.text, unit);
  }

  std::string_view rtf_;
  std::size_t pos_ = 0;
  DocumentText result_;
  std::string pending_;
  std::string charset_ = "WINDOWS-1252";
  std::int64_t code_page_ = 1252;
  // The code page of each font's \fcharset, by font number; 0 for those
  // that follow the document's (ANSI, default, symbol).
  std::map<std::int64_t, std::int64_t> font_code_pages_;
  std::int64_t font_ = -1;             // the font in use
  std::vector<std::int64_t> fonts_;    // the font of each enclosing group
  std::size_t table_depth_ = 0;        // the groups open around the font table; 0 outside it
  bool other_character_set_ = false;
  std::size_t fallback_ = 1;  // characters after \uN that stand in for it
  std::size_t skip_ = 0;
  std::uint32_t high_surrogate_ = 0;
  bool binary_ = false;
  bool objects_ = false;
  bool pictures_ = false;
};

}  // namespace

DocumentText rtf_text(std::string_view rtf) { return RtfReader(rtf).read(); }

}  // namespace corvane::documents
