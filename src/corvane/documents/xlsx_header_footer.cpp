// Page header and footer codes of a spreadsheet, rendered.
#include "corvane/documents/xlsx_header_footer.hpp"

#include <array>
#include <cstddef>

namespace corvane::documents {
namespace {

// How many digits a font size takes: all of them, or exactly one, two or
// three when the producer let the text run into the size.
constexpr std::array<std::size_t, 4> SIZE_DIGITS = {0, 1, 2, 3};

bool is_code_digit(char c) { return c >= '0' && c <= '9'; }

// Text that a value printed in place could join into one token with.
bool joins(char c) {
  return is_code_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '/' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

struct Rendering {
  std::array<std::string, 3> sections;  // left, centre, right
  bool complete = true;
};

Rendering render(std::string_view codes, std::size_t size_digits) {
  Rendering out;
  std::size_t section = 1;  // text before any section code is centred
  // A printed value stood last in its section, and what follows it must not
  // join it.
  std::array<bool, 3> value_last{};
  const auto add_text = [&](char c) {
    if (value_last[section] && joins(c)) out.complete = false;
    value_last[section] = false;
    out.sections[section] += c;
  };
  const auto add_value = [&] {
    const std::string& text = out.sections[section];
    if (!text.empty() && joins(text.back())) out.complete = false;
    value_last[section] = true;
  };
  std::size_t i = 0;
  while (i < codes.size()) {
    const char c = codes[i++];
    if (c != '&') {
      add_text(c);
      continue;
    }
    if (i >= codes.size()) {
      out.complete = false;
      break;
    }
    const char code = codes[i++];
    if (is_code_digit(code)) {
      std::size_t taken = 1;
      while (i < codes.size() && is_code_digit(codes[i]) && (size_digits == 0 || taken < size_digits)) {
        ++i;
        ++taken;
      }
      continue;
    }
    switch (code) {
      case '&':
        add_text('&');
        break;
      case 'L':
        section = 0;
        break;
      case 'C':
        section = 1;
        break;
      case 'R':
        section = 2;
        break;
      case '"': {
        const std::size_t close = codes.find('"', i);
        if (close == std::string_view::npos) {
          out.complete = false;
          i = codes.size();
        } else {
          i = close + 1;
        }
        break;
      }
      case 'K':
        // A colour: six hexadecimal digits, or a theme colour and a tint.
        i += std::min<std::size_t>(6, codes.size() - i);
        break;
      case 'B':
      case 'I':
      case 'U':
      case 'E':
      case 'S':
      case 'X':
      case 'Y':
      case 'O':
      case 'H':
      case 'G':
        break;
      case 'P':
      case 'N':
      case 'D':
      case 'T':
      case 'F':
      case 'A':
      case 'Z':
        add_value();
        break;
      default:
        out.complete = false;
        break;
    }
  }
  return out;
}

}  // namespace

HeaderFooterText render_header_footer(std::string_view codes) {
  HeaderFooterText result;
  for (const std::size_t digits : SIZE_DIGITS) {
    const Rendering rendering = render(codes, digits);
    // Producers write a size's digits whole; the other splits are only
    // read, lest text that follows a size be missed.
    if (digits == 0) result.complete = rendering.complete;
    std::string view;
    for (const std::string& section : rendering.sections) {
      if (section.empty()) continue;
      if (!view.empty()) view += '\n';
      view += section;
    }
    bool seen = false;
    for (const std::string& earlier : result.views) seen = seen || earlier == view;
    if (!seen) result.views.push_back(std::move(view));
  }
  return result;
}

}  // namespace corvane::documents
