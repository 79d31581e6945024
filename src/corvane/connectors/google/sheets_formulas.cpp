// A small tokenizer of Sheets formulas: texts in double quotes (a doubled
// quote inside), sheet names in single quotes, names and references,
// parentheses and argument separators (the comma, or the semicolon some
// locales use). That is all it takes to find a call, its address argument
// and every cell its arguments take in; operators and literals are passed
// over, so nothing in a formula can hide a call from it.
#include "corvane/connectors/google/sheets_formulas.hpp"

#include <algorithm>
#include <array>

#include "corvane/connectors/google/sheets_requests.hpp"
#include "corvane/connectors/outward_links.hpp"

namespace corvane::connectors::sheets {
namespace {

using nlohmann::json;

// Finds the calls in written cells that reach outside the sheet and describes them for display.
// formula_effects walks the rows and hands each string cell to formula_reaches, which tokenizes it
// and looks for a known function name directly followed by an opening parenthesis; reach_of then
// reads that call's arguments and entry_of words the result. Tokens keep their offsets into the
// formula without its leading sign, so an address can be quoted exactly as written. Helpers pass
// token indexes around, where `open` is the call's opening parenthesis and an end index is one
// past the last token.
struct FormulaToken {
  enum class Kind { Text, Name, Open, Close, Separator, Other };
  Kind kind = Kind::Other;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;  // a Text's content, a Name as written
};

// Entries must be upper case, because names are upper-cased before the comparison. The array
// length has to grow with the list.
constexpr std::array<std::string_view, 6> FETCHING_FUNCTIONS = {"IMPORTXML",  "IMPORTHTML",  "IMPORTDATA",
                                                                "IMPORTFEED", "IMPORTRANGE", "IMAGE"};
// Kept apart from the list above because reach_of marks any other function as fetching.
constexpr std::string_view LINKING_FUNCTION = "HYPERLINK";

// The reference characters '$', '!' and ':' count as part of a name, so "Data!$A$2:B3" is one
// token. Bytes from 0x80 up keep non-ASCII names whole. Numbers such as "12.5" become names as
// well and are sorted out by takes_in_data.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || c == '!' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// From an opening quote at `at`, the index past its closing one (a doubled
// quote stays inside); the end of the text when it is never closed.
std::size_t past_quoted(std::string_view formula, std::size_t at, char quote, std::string* content) {
  std::size_t i = at + 1;
  while (i < formula.size()) {
    if (formula[i] == quote) {
      // The doubled quote has to be tested before the closing one: "a""b" with its outer quotes
      // yields the content a"b and index 6. Content may be null when the caller needs just the
      // end.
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

// IMAGE("x"&A2) becomes Name, Open, Text, Other, Name, Close. Each pass moves `at` forward by at
// least one character, so unbalanced or unclosed input still ends.
std::vector<FormulaToken> tokenize_formula(std::string_view formula) {
  using Kind = FormulaToken::Kind;
  std::vector<FormulaToken> tokens;
  std::size_t at = 0;
  while (at < formula.size()) {
    const char c = formula[at];
    FormulaToken token;
    token.begin = at;
    // Blanks leave no token, so "IMAGE (" still has its name right before the parenthesis, as the
    // call search expects.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++at;
      continue;
    }
    if (c == '"') {
      token.kind = Kind::Text;
      at = past_quoted(formula, at, '"', &token.text);
    } else if (c == '\'' || is_name_char(c)) {
      // A quoted sheet name runs on into its reference: 'Q1 data'!A2.
      token.kind = Kind::Name;
      if (c == '\'') at = past_quoted(formula, at, '\'', nullptr);
      // Quotes may come up again within one reference, as in 'Q1'!A2:'Q2'!B3, so the loop steps
      // over further quoted parts instead of stopping at them.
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

// A name that stands for data: a cell, a range or a named range, not a
// number or a truth value.
bool takes_in_data(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') || name[0] == '.') return false;
  // Upper-cased for the comparison, so "true" is recognised too; the caller still records the name
  // as it was written.
  const std::string upper = upper_ascii_text(name);
  return upper != "TRUE" && upper != "FALSE";
}

// `open` must index an Open token, which brings the depth to 1. For IMAGE(CONCAT(A1)) with open =
// 1 the inner close at 5 leaves depth 1 and the result is 6. An unclosed call returns
// tokens.size(), so everything after it counts as its arguments.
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
  // Depth starts at 0 inside the call, so separators of nested calls are skipped: in
  // IMPORTXML(CONCAT("a",B1),"//p") the comma at token 5 is passed over and the one at 8 ends the
  // argument.
  int depth = 0;
  for (std::size_t i = open + 1; i < close; ++i) {
    const auto kind = tokens[i].kind;
    if (kind == FormulaToken::Kind::Open) ++depth;
    if (kind == FormulaToken::Kind::Close) --depth;
    if (kind == FormulaToken::Kind::Separator && depth == 0) return i;
  }
  return close;
}

FormulaReach reach_of(std::string_view formula, const std::vector<FormulaToken>& tokens, std::size_t open,
                      std::string function) {
  FormulaReach reach;
  // Must come before the next line, which moves function away.
  reach.fetched = function != LINKING_FUNCTION;
  reach.function = std::move(function);
  const std::size_t close = matching_close(tokens, open);
  const std::size_t first_end = first_argument_end(tokens, open, close);
  // False for a call without a first argument, such as IMAGE(); address and host then stay empty.
  if (first_end > open + 1) {
    const FormulaToken& first = tokens[open + 1];
    // Ends at the last token, not at the separator, so blanks before the separator are left out
    // while those inside the argument are kept.
    const std::size_t end = tokens[first_end - 1].end;
    reach.address = std::string(formula.substr(first.begin, end - first.begin));
    if (first.kind == FormulaToken::Kind::Text) {
      reach.host = address_host(first.text);
      // The host can continue just when something follows the leading text within the argument,
      // hence more than one token, and the text stops while still inside the host.
      reach.host_continues = !reach.host.empty() && first_end > open + 2 && ends_in_host(first.text);
    }
  }
  // Covers all arguments, nested calls included, not just the address.
  for (std::size_t i = open + 1; i < close; ++i) {
    const FormulaToken& token = tokens[i];
    if (token.kind != FormulaToken::Kind::Name || !takes_in_data(token.text)) continue;
    // The bound is tokens.size(), not close, because close equals tokens.size() for an unclosed
    // call and i + 1 may then lie past the end.
    if (i + 1 < tokens.size() && tokens[i + 1].kind == FormulaToken::Kind::Open) continue;  // a function
    if (std::find(reach.carried.begin(), reach.carried.end(), token.text) == reach.carried.end()) {
      reach.carried.push_back(token.text);
    }
  }
  return reach;
}

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

// The first cell of a filled range ("Data!C3:D4" gives column 2, row 2).
bool top_left_of(std::string_view filled, std::int64_t& column, std::int64_t& row) {
  // The last '!' is used because a quoted sheet name may hold one itself: 'a!b'!C3 gives C3.
  const std::size_t bang = filled.rfind('!');
  std::string_view cells = bang == std::string_view::npos ? filled : filled.substr(bang + 1);
  cells = cells.substr(0, cells.find(':'));
  std::size_t letters = 0;
  while (letters < cells.size() && ((cells[letters] >= 'A' && cells[letters] <= 'Z') ||
                                    (cells[letters] >= 'a' && cells[letters] <= 'z'))) {
    ++letters;
  }
  // Rejects a range without a column or without a row ("C:C" has letters alone), as well as more
  // than three letters. The caller then falls back to counted positions.
  if (letters == 0 || letters > 3 || letters == cells.size()) return false;
  std::int64_t number = 0;
  for (std::size_t i = letters; i < cells.size(); ++i) {
    // Testing before the multiplication keeps number at 100,000,009 or less, so a long run of
    // digits cannot overflow.
    if (cells[i] < '0' || cells[i] > '9' || number > 10'000'000) return false;
    number = number * 10 + (cells[i] - '0');
  }
  if (number == 0) return false;
  // Written on success alone. The column counts from 0 and the row from 1, as the caller's
  // arithmetic expects.
  column = col_letters_to_index(cells.substr(0, letters));
  row = number;
  return true;
}

std::string entry_of(const std::string& cell, const FormulaReach& reach) {
  std::string out = cell + ": " + reach.function + (reach.fetched ? " fetches " : " links to ") +
                    (reach.address.empty() ? std::string("(no address)") : reach.address);
  if (!reach.host.empty()) {
    out += " at " + reach.host + (reach.host_continues ? "\u2026 (the host goes on with what follows)" : "");
  } else if (!reach.address.empty()) {
    out += " at an address the formula builds";
  }
  if (!reach.carried.empty()) out += ", carrying " + join_texts(reach.carried, ", ");
  return out;
}

}  // namespace

std::vector<FormulaReach> formula_reaches(std::string_view value) {
  std::size_t start = 0;
  while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
  // The test for an all-blank value comes first, as it guards the read of value[start].
  if (start == value.size() || std::string_view("=+-").find(value[start]) == std::string_view::npos) return {};
  const std::string_view formula = value.substr(start + 1);
  const auto tokens = tokenize_formula(formula);
  std::vector<FormulaReach> reaches;
  // Written as i + 1 < size so that an empty list does not underflow. The scan does not jump past
  // a call it has found, so in HYPERLINK("x",IMAGE("y")) both are reported.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != FormulaToken::Kind::Name || tokens[i + 1].kind != FormulaToken::Kind::Open) continue;
    std::string name = upper_ascii_text(tokens[i].text);
    // Sheets also reads the names Excel files carry ("_xlfn.IMAGE").
    if (name.starts_with("_XLFN.")) name.erase(0, 6);
    const bool fetching = std::find(FETCHING_FUNCTIONS.begin(), FETCHING_FUNCTIONS.end(), name) !=
                          FETCHING_FUNCTIONS.end();
    if (fetching || name == LINKING_FUNCTION) reaches.push_back(reach_of(formula, tokens, i + 1, std::move(name)));
  }
  return reaches;
}

std::vector<policy::OutwardEffect> formula_effects(const json& values, std::string_view filled_range) {
  std::int64_t column = 0;
  std::int64_t row = 0;
  // When the range cannot be read, column and row are not used and cells are named by their
  // position in values instead.
  const bool placed = top_left_of(filled_range, column, row);
  std::vector<std::string> fetches;
  std::vector<std::string> links;
  if (!values.is_array()) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const json& cells = values[i];
    if (!cells.is_array()) continue;
    for (std::size_t j = 0; j < cells.size(); ++j) {
      // Numbers, truth values and nulls are written as such and cannot be formulas.
      if (!cells[j].is_string()) continue;
      const auto reaches = formula_reaches(cells[j].get_ref<const std::string&>());
      if (reaches.empty()) continue;
      // Skipped cells still advance i and j, so positions stay true. With "Data!C3:D4",
      // values[1][1] has column 2 + 1 and row 3 + 1, giving "D4".
      const std::string cell =
          placed ? column_letters(column + static_cast<std::int64_t>(j)) + std::to_string(row + static_cast<std::int64_t>(i))
                 : "row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1);
      // The conditional picks one of the two lists by reference, so the entry lands in the list
      // itself; entries keep row order, then column order.
      for (const auto& reach : reaches) (reach.fetched ? fetches : links).push_back(entry_of(cell, reach));
    }
  }
  // At most two effects come out, fetches before links, and an empty list adds none.
  std::vector<policy::OutwardEffect> effects;
  if (!fetches.empty()) effects.push_back({policy::CallEffect::Fetch, "Fetches", join_texts(fetches, "; ")});
  if (!links.empty()) effects.push_back({policy::CallEffect::Link, "Links", join_texts(links, "; ")});
  return effects;
}

}  // namespace corvane::connectors::sheets
