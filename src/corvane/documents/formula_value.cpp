// A small recursive-descent calculator of spreadsheet formulas. It knows
// only what it can calculate exactly as a spreadsheet does; every other
// construct (comparisons, other sheets, most functions, errors) ends the
// calculation with no value.
#include "corvane/documents/formula_value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace corvane::documents {
namespace {

// A hostile formula may nest deeply or name huge ranges.
constexpr int MAX_DEPTH = 64;
constexpr std::size_t MAX_RANGE_CELLS = 10'000;

bool is_formula_digit(char c) { return c >= '0' && c <= '9'; }
bool is_formula_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper_letter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

struct CellName {
  unsigned column = 0;  // from 1
  unsigned row = 0;     // from 1
};

std::string column_letters(unsigned column) {
  std::string letters;
  for (; column > 0; column = (column - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
  return letters;
}

class Calculator {
 public:
  Calculator(std::string_view formula, const CellLookup& cell) : text_(formula), cell_(cell) {}

  std::optional<FormulaValue> run() {
    skip_blank();
    if (at_ < text_.size() && text_[at_] == '=') ++at_;
    std::optional<FormulaValue> value = join(0);
    skip_blank();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_blank() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) ++at_;
  }

  bool take(char c) {
    skip_blank();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  static std::optional<double> number(const std::optional<FormulaValue>& value) {
    if (!value) return std::nullopt;
    if (const double* n = std::get_if<double>(&*value)) return *n;
    // Text that is a number counts as one in arithmetic; other text is an
    // error, which has no value here.
    const std::string& text = std::get<std::string>(*value);
    if (text.empty()) return 0.0;
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return n;
  }

  static std::string text(const FormulaValue& value) {
    if (const double* n = std::get_if<double>(&value)) return general_number(*n);
    return std::get<std::string>(value);
  }

  std::optional<FormulaValue> join(int depth) {
    if (depth > MAX_DEPTH) return std::nullopt;
    std::optional<FormulaValue> left = sum(depth);
    while (left && take('&')) {
      const std::optional<FormulaValue> right = sum(depth);
      if (!right) return std::nullopt;
      left = text(*left) + text(*right);
    }
    return left;
  }

  std::optional<FormulaValue> sum(int depth) {
    std::optional<FormulaValue> left = product(depth);
    for (;;) {
      if (!left) return std::nullopt;
      const bool plus = take('+');
      if (!plus && !take('-')) return left;
      const std::optional<double> a = number(left);
      const std::optional<double> b = number(product(depth));
      if (!a || !b) return std::nullopt;
      left = plus ? *a + *b : *a - *b;
    }
  }

  std::optional<FormulaValue> product(int depth) {
    std::optional<FormulaValue> left = power(depth);
    for (;;) {
      if (!left) return std::nullopt;
      const bool times = take('*');
      if (!times && !take('/')) return left;
      const std::optional<double> a = number(left);
      const std::optional<double> b = number(power(depth));
      if (!a || !b || (!times && *b == 0)) return std::nullopt;
      left = times ? *a * *b : *a / *b;
    }
  }

  std::optional<FormulaValue> power(int depth) {
    std::optional<FormulaValue> left = unary(depth);
    while (left && take('^')) {
      const std::optional<double> a = number(left);
      const std::optional<double> b = number(unary(depth));
      if (!a || !b) return std::nullopt;
      const double result = std::pow(*a, *b);
      if (!std::isfinite(result)) return std::nullopt;
      left = result;
    }
    return left;
  }

  std::optional<FormulaValue> unary(int depth) {
    if (take('-')) {
      const std::optional<double> n = number(unary(depth + 1));
      if (!n) return std::nullopt;
      return -*n;
    }
    if (take('+')) return unary(depth + 1);
    return primary(depth);
  }

  std::optional<FormulaValue> primary(int depth) {
    skip_blank();
    if (at_ >= text_.size()) return std::nullopt;
    const char c = text_[at_];
    if (c == '(') {
      ++at_;
      std::optional<FormulaValue> inner = join(depth + 1);
      if (!take(')')) return std::nullopt;
      return inner;
    }
    if (c == '"') return string_literal();
    if (is_formula_digit(c) || c == '.') return number_literal();
    if (is_formula_letter(c) || c == '$') return name(depth);
    return std::nullopt;
  }

  std::optional<FormulaValue> string_literal() {
    std::string out;
    for (++at_; at_ < text_.size(); ++at_) {
      if (text_[at_] != '"') {
        out += text_[at_];
      } else if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
        out += '"';
        ++at_;
      } else {
        ++at_;
        return out;
      }
    }
    return std::nullopt;
  }

  std::optional<FormulaValue> number_literal() {
    const std::string rest(text_.substr(at_));
    char* end = nullptr;
    const double n = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return std::nullopt;
    at_ += static_cast<std::size_t>(end - rest.c_str());
    return n;
  }

  // A cell reference ("$B$2"), or none with the position unchanged.
  std::optional<CellName> reference() {
    const std::size_t start = at_;
    CellName cell;
    if (at_ < text_.size() && text_[at_] == '$') ++at_;
    std::size_t letters = 0;
    while (at_ < text_.size() && is_formula_letter(text_[at_]) && letters < 3) {
      cell.column = cell.column * 26 + static_cast<unsigned>(upper_letter(text_[at_]) - 'A' + 1);
      ++at_;
      ++letters;
    }
    if (at_ < text_.size() && text_[at_] == '$') ++at_;
    std::size_t digits = 0;
    while (at_ < text_.size() && is_formula_digit(text_[at_]) && digits < 7) {
      cell.row = cell.row * 10 + static_cast<unsigned>(text_[at_] - '0');
      ++at_;
      ++digits;
    }
    const bool ends = at_ >= text_.size() || !(is_formula_letter(text_[at_]) || is_formula_digit(text_[at_]) || text_[at_] == '_' ||
                                                text_[at_] == '(' || text_[at_] == '!' || text_[at_] == '.');
    if (letters == 0 || digits == 0 || cell.row == 0 || !ends) {
      at_ = start;
      return std::nullopt;
    }
    return cell;
  }

  std::optional<FormulaValue> cell_value(const CellName& cell) {
    return cell_(column_letters(cell.column) + std::to_string(cell.row));
  }

  // A reference, a range (inside a function's arguments) or a function.
  std::optional<FormulaValue> name(int depth) {
    if (const std::optional<CellName> cell = reference()) return cell_value(*cell);
    std::string function;
    while (at_ < text_.size() && (is_formula_letter(text_[at_]) || is_formula_digit(text_[at_]) || text_[at_] == '.')) function += upper_letter(text_[at_++]);
    if (!take('(')) return std::nullopt;
    std::vector<FormulaValue> arguments;
    if (!take(')')) {
      do {
        if (!argument(depth, arguments)) return std::nullopt;
      } while (take(','));
      if (!take(')')) return std::nullopt;
    }
    if (function == "SUM") {
      double total = 0;
      for (const FormulaValue& value : arguments) {
        const std::optional<double> n = number(value);
        if (!n) return std::nullopt;
        total += *n;
      }
      return total;
    }
    if (function == "CONCATENATE" || function == "CONCAT") {
      std::string out;
      for (const FormulaValue& value : arguments) out += text(value);
      return out;
    }
    return std::nullopt;
  }

  // One argument: a range's every cell, or a value.
  bool argument(int depth, std::vector<FormulaValue>& out) {
    skip_blank();
    const std::size_t start = at_;
    if (const std::optional<CellName> first = reference()) {
      if (take(':')) {
        skip_blank();
        const std::optional<CellName> last = reference();
        if (!last || last->column < first->column || last->row < first->row) return false;
        const std::size_t cells = static_cast<std::size_t>(last->column - first->column + 1) * (last->row - first->row + 1);
        if (cells > MAX_RANGE_CELLS) return false;
        for (unsigned column = first->column; column <= last->column; ++column) {
          for (unsigned row = first->row; row <= last->row; ++row) {
            std::optional<FormulaValue> value = cell_value({column, row});
            if (!value) return false;
            // Empty cells and text in a range add nothing to a sum.
            if (const std::string* s = std::get_if<std::string>(&*value); s && s->empty()) continue;
            out.push_back(std::move(*value));
          }
        }
        return true;
      }
      at_ = start;
    }
    std::optional<FormulaValue> value = join(depth + 1);
    if (!value) return false;
    out.push_back(std::move(*value));
    return true;
  }

  std::string_view text_;
  const CellLookup& cell_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<FormulaValue> formula_value(std::string_view formula, const CellLookup& cell) {
  return Calculator(formula, cell).run();
}

std::string general_number(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{:.0f}", value);
  std::string out = fmt::format("{:.15g}", value);
  return out;
}

}  // namespace corvane::documents
