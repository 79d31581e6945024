// A small tokenizer of Sheets formulas: texts in double quotes (a doubled
// quote inside), sheet names in single quotes, names and references,
// parentheses and argument separators (the comma, or the semicolon some
// locales use). That is all it takes to find a call, its address argument
// and every cell its arguments take in; operators and literals are passed
// over, so nothing in a formula can hide a call from it.
//
// Names are ASCII. A run of other characters outside quotes (a no-break or
// zero-width space, a letter of another script) is a token of its own, and
// a call whose name holds or touches one is a name this reader cannot read
// as Sheets does: it counts as a call that may fetch anything.
#include "corvane/connectors/google/drive/sheets_formulas.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "corvane/connectors/google/drive/sheets_requests.hpp"
#include "corvane/connectors/outward_links.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors::sheets {
namespace {

using nlohmann::json;

struct FormulaToken {
  // Foreign: a run of bytes >= 0x80 outside quotes.
  enum class Kind { Text, Name, Foreign, Open, Close, Separator, Other };
  Kind kind = Kind::Other;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;  // a Text's content, a Name as written
};

constexpr std::array<std::string_view, 6> FETCHING_FUNCTIONS = {"IMPORTXML",  "IMPORTHTML",  "IMPORTDATA",
                                                                "IMPORTFEED", "IMPORTRANGE", "IMAGE"};
constexpr std::string_view LINKING_FUNCTION = "HYPERLINK";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || c == '!' || c == ':';
}

bool is_foreign(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Calls that build a reference from text or an offset: what they read
// cannot be known from the formula.
constexpr std::array<std::string_view, 3> COMPUTED_REFERENCES = {"INDIRECT", "OFFSET", "IMPORTRANGE"};

// From an opening quote at `at`, the index past its closing one (a doubled
// quote stays inside); the end of the text when it is never closed.
std::size_t past_quoted(std::string_view formula, std::size_t at, char quote, std::string* content) {
  std::size_t i = at + 1;
  while (i < formula.size()) {
    if (formula[i] == quote) {
      if (i + 1 < formula.size() && formula[i + 1] == quote) {
        if (content != nullptr) content->push_back(quote);
        i += 2;
        continue;
      }
      return i + 1;
    }
    if (content != nullptr) content->push_back(formula[i]);
    ++i;
  }
  return i;
}

std::vector<FormulaToken> tokenize_formula(std::string_view formula) {
  using Kind = FormulaToken::Kind;
  std::vector<FormulaToken> tokens;
  std::size_t at = 0;
  while (at < formula.size()) {
    const char c = formula[at];
    FormulaToken token;
    token.begin = at;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++at;
      continue;
    }
    if (c == '"') {
      token.kind = Kind::Text;
      at = past_quoted(formula, at, '"', &token.text);
    } else if (is_foreign(c)) {
      token.kind = Kind::Foreign;
      while (at < formula.size() && is_foreign(formula[at])) ++at;
      token.text = std::string(formula.substr(token.begin, at - token.begin));
    } else if (c == '\'' || is_name_char(c)) {
      // A quoted sheet name runs on into its reference: 'Q1 data'!A2.
      token.kind = Kind::Name;
      if (c == '\'') at = past_quoted(formula, at, '\'', nullptr);
      while (at < formula.size() && (is_name_char(formula[at]) || formula[at] == '\'')) {
        at = formula[at] == '\'' ? past_quoted(formula, at, '\'', nullptr) : at + 1;
      }
      token.text = std::string(formula.substr(token.begin, at - token.begin));
    } else {
      token.kind = c == '(' ? Kind::Open : c == ')' ? Kind::Close : (c == ',' || c == ';') ? Kind::Separator : Kind::Other;
      ++at;
    }
    token.end = at;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::string upper_ascii_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A name that stands for data: a cell, a range (rows "1:3" too) or a named
// range, not a number or a truth value.
bool takes_in_data(const std::string& name) {
  if (name.empty()) return false;
  const bool numeric_start = (name[0] >= '0' && name[0] <= '9') || name[0] == '.';
  if (numeric_start) return name.find_first_of(":!") != std::string::npos;
  const std::string upper = upper_ascii_text(name);
  return upper != "TRUE" && upper != "FALSE";
}

bool in_word(FormulaToken::Kind kind) { return kind == FormulaToken::Kind::Name || kind == FormulaToken::Kind::Foreign; }

// Past the word starting at tokens[at]: names and foreign runs with nothing
// between them ("IMPORTDATA" and a no-break space after it) read as one.
std::size_t word_end(const std::vector<FormulaToken>& tokens, std::size_t at) {
  std::size_t end = at + 1;
  while (end < tokens.size() && in_word(tokens[end].kind) && tokens[end].begin == tokens[end - 1].end) ++end;
  return end;
}

bool has_foreign(const std::vector<FormulaToken>& tokens, std::size_t begin, std::size_t end) {
  return std::any_of(tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                     tokens.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const FormulaToken& token) { return token.kind == FormulaToken::Kind::Foreign; });
}

std::string word_text(std::string_view formula, const std::vector<FormulaToken>& tokens, std::size_t begin,
                      std::size_t end) {
  return std::string(formula.substr(tokens[begin].begin, tokens[end - 1].end - tokens[begin].begin));
}

std::size_t matching_close(const std::vector<FormulaToken>& tokens, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    if (tokens[i].kind == FormulaToken::Kind::Open) ++depth;
    if (tokens[i].kind == FormulaToken::Kind::Close && --depth == 0) return i;
  }
  return tokens.size();
}

// The tokens of the call's first argument: [open + 1, end).
std::size_t first_argument_end(const std::vector<FormulaToken>& tokens, std::size_t open, std::size_t close) {
  int depth = 0;
  for (std::size_t i = open + 1; i < close; ++i) {
    const auto kind = tokens[i].kind;
    if (kind == FormulaToken::Kind::Open) ++depth;
    if (kind == FormulaToken::Kind::Close) --depth;
    if (kind == FormulaToken::Kind::Separator && depth == 0) return i;
  }
  return close;
}

// The names tokens [begin, end) take in, each once, and whether a call among
// them builds a reference this reader cannot resolve.
void take_in(std::string_view formula, const std::vector<FormulaToken>& tokens, std::size_t begin, std::size_t end,
             std::vector<std::string>& names, bool& computed) {
  for (std::size_t i = begin; i < end;) {
    if (!in_word(tokens[i].kind)) {
      ++i;
      continue;
    }
    const std::size_t stop = word_end(tokens, i);
    const std::string text = word_text(formula, tokens, i, stop);
    if (stop < tokens.size() && tokens[stop].kind == FormulaToken::Kind::Open) {
      const std::string name = upper_ascii_text(text);
      const bool builds = std::find(COMPUTED_REFERENCES.begin(), COMPUTED_REFERENCES.end(), name) !=
                          COMPUTED_REFERENCES.end();
      if (builds || has_foreign(tokens, i, stop)) computed = true;
    } else if (takes_in_data(text) && std::find(names.begin(), names.end(), text) == names.end()) {
      names.push_back(text);
    }
    i = stop;
  }
}

FormulaReach reach_of(std::string_view formula, const std::vector<FormulaToken>& tokens, std::size_t open,
                      std::string function, bool unread) {
  FormulaReach reach;
  reach.fetched = unread || function != LINKING_FUNCTION;
  reach.unread = unread;
  reach.function = std::move(function);
  const std::size_t close = matching_close(tokens, open);
  const std::size_t first_end = first_argument_end(tokens, open, close);
  if (first_end > open + 1) {
    const FormulaToken& first = tokens[open + 1];
    const std::size_t end = tokens[first_end - 1].end;
    reach.address = std::string(formula.substr(first.begin, end - first.begin));
    if (!unread && first.kind == FormulaToken::Kind::Text) {
      reach.host = address_host(first.text);
      reach.host_continues = !reach.host.empty() && first_end > open + 2 && ends_in_host(first.text);
    }
  }
  take_in(formula, tokens, open + 1, close, reach.carried, reach.computed);
  reach.computed = reach.computed || unread;
  return reach;
}

// The formula of a cell value, as Sheets reads a USER_ENTERED value: what
// follows a leading "=", "+" or "-" after blanks; none for plain text.
std::optional<std::string_view> formula_of(std::string_view value) {
  std::size_t start = 0;
  while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
  if (start == value.size() || std::string_view("=+-").find(value[start]) == std::string_view::npos) {
    return std::nullopt;
  }
  return value.substr(start + 1);
}

// Each character of `text` past ASCII as "U+00A0", once, joined by ", ".
std::string foreign_code_points(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_foreign(text[i])) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, i);
    char32_t code = static_cast<unsigned char>(text[i]);
    if (length > 1) {
      code &= 0x7Fu >> length;
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    char mark[16];
    std::snprintf(mark, sizeof mark, "U+%04X", static_cast<unsigned>(code));
    if (out.find(mark) == std::string::npos) out += (out.empty() ? "" : ", ") + std::string(mark);
    i += length == 0 ? 1 : length;
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

// The first cell of a filled range ("Data!C3:D4" gives column 2, row 2).
bool top_left_of(std::string_view filled, std::int64_t& column, std::int64_t& row) {
  const std::size_t bang = filled.rfind('!');
  std::string_view cells = bang == std::string_view::npos ? filled : filled.substr(bang + 1);
  cells = cells.substr(0, cells.find(':'));
  std::size_t letters = 0;
  while (letters < cells.size() && ((cells[letters] >= 'A' && cells[letters] <= 'Z') ||
                                    (cells[letters] >= 'a' && cells[letters] <= 'z'))) {
    ++letters;
  }
  if (letters == 0 || letters > 3 || letters == cells.size()) return false;
  std::int64_t number = 0;
  for (std::size_t i = letters; i < cells.size(); ++i) {
    if (cells[i] < '0' || cells[i] > '9' || number > 10'000'000) return false;
    number = number * 10 + (cells[i] - '0');
  }
  if (number == 0) return false;
  column = col_letters_to_index(cells.substr(0, letters));
  row = number;
  return true;
}

}  // namespace

std::string reach_text(const std::string& cell, const FormulaReach& reach) {
  std::string out;
  if (reach.unread) {
    out = cell + ": a call of \"" + reach.function + "\", a name holding " + foreign_code_points(reach.function) +
          ", which Sheets may read as a function that fetches" +
          (reach.address.empty() ? std::string() : " " + reach.address);
  } else {
    out = cell + ": " + reach.function + (reach.fetched ? " fetches " : " links to ") +
          (reach.address.empty() ? std::string("(no address)") : reach.address);
    if (!reach.host.empty()) {
      out += " at " + reach.host + (reach.host_continues ? "\u2026 (the host goes on with what follows)" : "");
    } else if (!reach.address.empty()) {
      out += " at an address the formula builds";
    }
  }
  if (!reach.carried.empty()) out += ", carrying " + join_texts(reach.carried, ", ");
  return out;
}

std::vector<FormulaReach> formula_reaches(std::string_view value) {
  const auto formula = formula_of(value);
  if (!formula) return {};
  const auto tokens = tokenize_formula(*formula);
  std::vector<FormulaReach> reaches;
  for (std::size_t i = 0; i < tokens.size();) {
    if (!in_word(tokens[i].kind)) {
      ++i;
      continue;
    }
    const std::size_t end = word_end(tokens, i);
    if (end < tokens.size() && tokens[end].kind == FormulaToken::Kind::Open) {
      const std::string written = word_text(*formula, tokens, i, end);
      if (has_foreign(tokens, i, end)) {
        reaches.push_back(reach_of(*formula, tokens, end, written, true));
      } else {
        std::string name = upper_ascii_text(written);
        // Sheets also reads the names Excel files carry ("_xlfn.IMAGE").
        if (name.starts_with("_XLFN.")) name.erase(0, 6);
        const bool fetching = std::find(FETCHING_FUNCTIONS.begin(), FETCHING_FUNCTIONS.end(), name) !=
                              FETCHING_FUNCTIONS.end();
        if (fetching || name == LINKING_FUNCTION) {
          reaches.push_back(reach_of(*formula, tokens, end, std::move(name), false));
        }
      }
    }
    i = end;
  }
  return reaches;
}

FormulaInputs formula_inputs(std::string_view value) {
  FormulaInputs inputs;
  const auto formula = formula_of(value);
  if (!formula) return inputs;
  const auto tokens = tokenize_formula(*formula);
  take_in(*formula, tokens, 0, tokens.size(), inputs.names, inputs.computed);
  return inputs;
}

std::vector<policy::OutwardEffect> formula_effects(const json& values, std::string_view filled_range) {
  std::int64_t column = 0;
  std::int64_t row = 0;
  const bool placed = top_left_of(filled_range, column, row);
  std::vector<std::string> fetches;
  std::vector<std::string> links;
  if (!values.is_array()) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const json& cells = values[i];
    if (!cells.is_array()) continue;
    for (std::size_t j = 0; j < cells.size(); ++j) {
      if (!cells[j].is_string()) continue;
      const auto reaches = formula_reaches(cells[j].get_ref<const std::string&>());
      if (reaches.empty()) continue;
      const std::string cell =
          placed ? column_letters(column + static_cast<std::int64_t>(j)) + std::to_string(row + static_cast<std::int64_t>(i))
                 : "row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1);
      for (const auto& reach : reaches) (reach.fetched ? fetches : links).push_back(reach_text(cell, reach));
    }
  }
  std::vector<policy::OutwardEffect> effects;
  if (!fetches.empty()) effects.push_back({policy::CallEffect::Fetch, "Fetches", join_texts(fetches, "; ")});
  if (!links.empty()) effects.push_back({policy::CallEffect::Link, "Links", join_texts(links, "; ")});
  return effects;
}

}  // namespace corvane::connectors::sheets
