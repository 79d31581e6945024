// Declared encodings: found the way a browser's pre-scan and an XML
// parser find them, decoded through ICU with every invalid byte an error.
#include "corvane/documents/declared_charset.hpp"

#include <unicode/ucnv.h>

#include <memory>
#include <vector>

namespace corvane::documents {
namespace {

// A browser looks for the declaration in the first 1,024 bytes.
constexpr std::size_t PRESCAN_BYTES = 1024;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The value after `key` in `text` (quoted or up to a space, quote, ";" or
// ">"), or nullopt.
std::optional<std::string> value_after(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + key.size();
  while (start < text.size() && is_space(text[start])) ++start;
  if (start < text.size() && (text[start] == '"' || text[start] == '\'')) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'' && text[end] != ';' &&
         text[end] != '>' && text[end] != '/' && text[end] != '?') {
    ++end;
  }
  if (end == start) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

// The charset a <meta> tag in `head` declares, by either spelling.
std::optional<std::string> meta_charset(const std::string& head) {
  std::size_t at = 0;
  while ((at = head.find("<meta", at)) != std::string::npos) {
    const std::size_t end = head.find('>', at);
    const std::string_view tag = std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at);
    // <meta charset="…"> and <meta http-equiv="Content-Type" content="…; charset=…">.
    if (auto label = value_after(tag, "charset=")) return label;
    at += 5;
  }
  return std::nullopt;
}

}  // namespace

std::string shown_label(std::string_view label) {
  std::string shown(label.substr(0, 40));
  for (char& c : shown) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == ':')) {
      c = '?';
    }
  }
  return shown;
}

bool reads_as_utf8(std::string_view label) {
  const std::string name = lower_ascii(label);
  return name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8" || name == "us-ascii" || name == "ascii";
}

std::optional<std::string> declared_markup_charset(std::string_view bytes) {
  const std::string head = lower_ascii(bytes.substr(0, PRESCAN_BYTES));
  std::optional<std::string> label;
  if (head.starts_with("<?xml")) {
    const std::size_t end = head.find("?>");
    label = value_after(std::string_view(head).substr(0, end), "encoding=");
  }
  if (!label) label = meta_charset(head);
  if (!label || reads_as_utf8(*label)) return std::nullopt;
  label = shown_label(*label);
  // Browsers read a page labelled UTF-16 without a byte-order mark as UTF-8.
  if (label->starts_with("utf-16")) return std::nullopt;
  return label;
}

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label) {
  struct Close {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
  };
  const std::string name(label);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, Close> converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // To UTF-16, then UTF-8: each input byte makes at most two UTF-16 units.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  status = U_ZERO_ERROR;
  const int32_t count = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status) || count < 0) return std::nullopt;
  std::unique_ptr<UConverter, Close> utf8(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status) || !utf8) return std::nullopt;
  std::string out(static_cast<std::size_t>(count) * 3 + 1, '\0');
  const int32_t written =
      ucnv_fromUChars(utf8.get(), out.data(), static_cast<int32_t>(out.size()), units.data(), count, &status);
  if (U_FAILURE(status) || written < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace corvane::documents
