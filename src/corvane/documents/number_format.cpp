// Number formats: codes split into sections and tokens, numbers placed into
// digit placeholders, dates and times, fractions and scientific notation.
#include "corvane/documents/number_format.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "corvane/text/unicode_text.hpp"

namespace corvane::documents {
namespace {

// A date token is a run of y, m, d, h or s, while elapsed is the bracketed form such as [h]. A
// point token serves numbers and dates alike: render_number splits at it, and render_date reads it
// as the start of fractional seconds.
enum class Kind { literal, digit, point, comma, percent, exponent, slash, text, general, date, ampm, elapsed };

struct Token {
  Kind kind;
  std::string text;  // a literal's text, a date code ("yyyy", "mm"), a placeholder or an exponent sign
};

// Test written in brackets before a section, so "[>=100]" is stored as op ">=" with bound 100.
struct Condition {
  std::string op;
  double bound = 0;
  bool holds(double value) const {
    if (op == "<") return value < bound;
    if (op == ">") return value > bound;
    if (op == "=") return value == bound;
    if (op == "<=") return value <= bound;
    if (op == ">=") return value >= bound;
    // "<>" has no branch of its own: an operator not matched above ends up here as inequality.
    return value != bound;
  }
};

struct Section {
  std::vector<Token> tokens;
  std::optional<Condition> condition;
  // Turns false when the parser meets something the rendering cannot reproduce. Rendering still
  // goes ahead, and the flag travels to the caller in FormattedValue.
  bool complete = true;

  bool has(Kind kind) const {
    return std::any_of(tokens.begin(), tokens.end(), [kind](const Token& t) { return t.kind == kind; });
  }
  // One such token anywhere sends the whole section to render_date, where digit placeholders no
  // longer receive the number's digits.
  bool is_date() const { return has(Kind::date) || has(Kind::ampm) || has(Kind::elapsed); }
};

// Folds ASCII only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `prefix` must already be in lower case or it can never match.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The sections of a code, split at semicolons outside quotes, escapes and
// brackets.
std::vector<std::string_view> split_sections(std::string_view code) {
  // The results are views into `code`, which must outlive them. There is always at least one, and
  // empty sections are kept: "0;;" gives "0" and two empty ones, because position decides what a
  // section is for.
  std::vector<std::string_view> sections;
  std::size_t start = 0;
  bool quoted = false;
  bool bracket = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      quoted = c != '"';
    } else if (bracket) {
      bracket = c != ']';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      bracket = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Steps over the character that belongs to the escape, padding or fill, so the semicolon in
      // "\;" does not end the section.
      ++i;
    } else if (c == ';') {
      sections.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  sections.push_back(code.substr(start));
  return sections;
}

// Interprets what stands between "[" and "]". The tests run from currency through colours and
// conditions to elapsed time, and whatever matches none of them marks the section incomplete.
void bracket(std::string_view content, Section& section) {
  static constexpr std::string_view COLOURS[] = {"black", "blue", "cyan", "green", "magenta", "red", "white", "yellow"};
  if (content.starts_with('$')) {
    // A currency or locale: the symbol before any "-" shows.
    const std::string_view symbol = content.substr(1, content.find('-') == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : content.find('-') - 1);
    // "$€-407" leaves "€", while "$-409" has its hyphen at index 1, giving a length of 0 and no
    // token.
    if (!symbol.empty()) section.tokens.push_back({Kind::literal, std::string(symbol)});
    return;
  }
  for (const std::string_view colour : COLOURS) {
    // Colours leave no token and do not make the section incomplete. The size check demands the
    // whole word, whereas the "color" test below accepts any tail, as in "Color10".
    if (content.size() == colour.size() && starts_with_nocase(content, colour)) return;
  }
  if (starts_with_nocase(content, "color")) return;
  if (!content.empty() && (content[0] == '<' || content[0] == '>' || content[0] == '=')) {
    std::size_t op = 1;
    if (content.size() > 1 && (content[1] == '=' || content[1] == '>')) op = 2;
    char* end = nullptr;
    // strtod needs a terminated string, which a view into the middle of the code does not provide.
    const std::string bound(content.substr(op));
    const double value = std::strtod(bound.c_str(), &end);
    // If strtod consumed nothing, there is no bound to compare with, and control falls through to
    // the incomplete mark at the end.
    if (end != bound.c_str()) {
      section.condition = Condition{std::string(content.substr(0, op)), value};
      return;
    }
  }
  // Accepts a run of one repeated letter, so "[hh]" and "[h]" both become the elapsed token "h".
  // The run length is dropped, and elapsed values are therefore written without padding.
  if (!content.empty() && std::all_of(content.begin(), content.end(), [&](char c) { return lower(c) == lower(content[0]); }) &&
      (lower(content[0]) == 'h' || lower(content[0]) == 'm' || lower(content[0]) == 's')) {
    section.tokens.push_back({Kind::elapsed, std::string(1, lower(content[0]))});
    return;
  }
  section.complete = false;
}

// Turns one section into tokens, left to right. Branch order matters: the words "general", "am/pm"
// and "a/p" must be tried before the single-letter date codes and the literal fallback, which
// would otherwise take them apart.
Section parse_section(std::string_view code) {
  Section section;
  const auto literal = [&section](std::string text) {
    if (!section.tokens.empty() && section.tokens.back().kind == Kind::literal) {
      section.tokens.back().text += text;
    } else {
      section.tokens.push_back({Kind::literal, std::move(text)});
    }
  };
  std::size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    const std::string_view rest = code.substr(i);
    if (c == '"') {
      // An unclosed quote takes the rest of the section, in line with split_sections, which finds
      // no more semicolons in that case.
      const std::size_t close = code.find('"', i + 1);
      literal(std::string(code.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1)));
      i = close == std::string_view::npos ? code.size() : close + 1;
    } else if (c == '\\') {
      // Takes the whole UTF-8 sequence after the backslash so that a character is never cut. A
      // backslash at the very end has length 0 and adds an empty literal.
      const std::size_t length = i + 1 < code.size() ? std::max<std::size_t>(1, utf8_sequence_length(code, i + 1)) : 0;
      literal(std::string(code.substr(i + 1, length)));
      i += 1 + length;
    } else if (c == '_') {
      // The padding is as wide as the following character, which plain text cannot express, so a
      // single space stands for it. The index may pass the end here; the loop condition allows for
      // that.
      literal(" ");
      i += 2;
    } else if (c == '*') {
      // A fill repeats its character across the cell: as many as fit.
      if (i + 1 < code.size() && (is_ascii_letter(code[i + 1]) || (code[i + 1] >= '0' && code[i + 1] <= '9') ||
                                  code[i + 1] == '-')) {
        // The fill itself is left out of the result. With a letter, digit or hyphen the cell would
        // show characters that the text lacks, hence the mark.
        section.complete = false;
      }
      i += 2;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i);
      bracket(code.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1), section);
      i = close == std::string_view::npos ? code.size() : close + 1;
    } else if (c == '0' || c == '#' || c == '?') {
      section.tokens.push_back({Kind::digit, std::string(1, c)});
      ++i;
    } else if (c == '.') {
      section.tokens.push_back({Kind::point, "."});
      ++i;
    } else if (c == ',') {
      section.tokens.push_back({Kind::comma, ","});
      ++i;
    } else if (c == '%') {
      section.tokens.push_back({Kind::percent, "%"});
      ++i;
    } else if (c == '/') {
      section.tokens.push_back({Kind::slash, "/"});
      ++i;
    } else if (c == '@') {
      section.tokens.push_back({Kind::text, "@"});
      ++i;
    } else if (starts_with_nocase(rest, "general")) {
      section.tokens.push_back({Kind::general, ""});
      i += 7;
    } else if (starts_with_nocase(rest, "am/pm")) {
      // The code's own spelling is kept, because render_date takes the case from the first letter
      // and the short or long form from the length.
      section.tokens.push_back({Kind::ampm, std::string(rest.substr(0, 5))});
      i += 5;
    } else if (starts_with_nocase(rest, "a/p")) {
      section.tokens.push_back({Kind::ampm, std::string(rest.substr(0, 3))});
      i += 3;
    } else if ((c == 'E' || c == 'e') && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
      // Only the sign is stored: "+" asks for a sign on positive powers too, "-" for one on
      // negative powers only. An "E" without a sign is not an exponent and reaches the fallback
      // below.
      section.tokens.push_back({Kind::exponent, std::string(1, code[i + 1])});
      i += 2;
    } else if (std::string_view("ymdhsYMDHS").find(c) != std::string_view::npos) {
      // The whole run becomes one token because its length selects the form, as "mmm" against
      // "mm". Whether "m" means month or minute is left open until render_date can see the
      // neighbours.
      std::size_t run = 1;
      while (i + run < code.size() && lower(code[i + run]) == lower(c)) ++run;
      section.tokens.push_back({Kind::date, std::string(run, lower(c))});
      i += run;
    } else {
      // The lower bound of 1 keeps the loop moving even if the sequence length comes back as 0.
      const std::size_t length = std::max<std::size_t>(1, utf8_sequence_length(code, i));
      // A bare letter is no code this reader knows (eras, calendars).
      if (is_ascii_letter(c)) section.complete = false;
      literal(std::string(code.substr(i, length)));
      i += length;
    }
  }
  return section;
}

// The value's digits as "%.*f" gives them: integer digits without leading
// zeros (empty for zero) and exactly `decimals` fraction digits.
std::pair<std::string, std::string> fixed_digits(double value, std::size_t decimals) {
  // The largest double has 309 integer digits; with a point, 30 decimals and the terminator it
  // still fits the 400 bytes. Placeholders beyond the thirtieth get zeros from place_fraction.
  decimals = std::min<std::size_t>(decimals, 30);
  std::array<char, 400> buffer{};
  // Rounding happens here, and a carry reaches the integer digits: 0.996 with two decimals prints
  // "1.00", so the result is "1" and "00".
  std::snprintf(buffer.data(), buffer.size(), "%.*f", static_cast<int>(decimals), std::fabs(value));
  const std::string text(buffer.data());
  const std::size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  // For "0" the search finds nothing and min() turns npos into the full size, leaving an empty
  // string. That is how "#" shows nothing for zero while "0" supplies its own digit.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  return {whole, point == std::string::npos ? std::string() : text.substr(point + 1)};
}

// Places `digits` (an integer, most significant first) into the digit
// placeholders of `tokens`, right to left, the leftmost taking any excess;
// literals stay where they stand. With `grouped`, a comma every three
// digits.
std::string place_integer(const std::vector<Token>& tokens, const std::string& digits, bool grouped) {
  // Working from the right lines up the units first. For "#,##0" and 1234567 the last three
  // placeholders take 7, 6 and 5, the first takes 4 and then the excess 3, 2 and 1, giving
  // "1,234,567". With "000-0000", 5551234 becomes "555-1234".
  std::string out;  // built backwards
  std::size_t next = digits.size();
  std::size_t shown = 0;
  const auto emit_digit = [&](char d) {
    // Because the text grows backwards, the separator goes in before the fourth, seventh and later
    // digits. Padding zeros count as well; the blanks of "?" do not.
    if (grouped && shown > 0 && shown % 3 == 0) out += ',';
    out += d;
    ++shown;
  };
  // The size serves as "no placeholder": no index equals it, so the digits are then not written at
  // all.
  std::size_t leftmost = tokens.size();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == Kind::digit) {
      leftmost = i;
      break;
    }
  }
  for (std::size_t i = tokens.size(); i-- > 0;) {
    const Token& token = tokens[i];
    if (token.kind == Kind::digit) {
      if (next > 0) {
        emit_digit(digits[--next]);
      } else if (token.text == "0") {
        emit_digit('0');
      } else if (token.text == "?") {
        out += ' ';
      }
      // The leftmost placeholder takes all remaining digits, since a number must not lose its high
      // digits to a short format.
      if (i == leftmost) {
        while (next > 0) emit_digit(digits[--next]);
      }
    } else if (token.kind == Kind::literal) {
      out.append(token.text.rbegin(), token.text.rend());
    }
  }
  // Literals were appended reversed byte by byte: reverse back whole.
  std::reverse(out.begin(), out.end());
  return out;
}

// Fraction digits into the placeholders after the point, left to right;
// trailing zeros vanish under "#" and become blanks under "?".
std::string place_fraction(const std::vector<Token>& tokens, const std::string& digits) {
  const std::size_t significant = digits.find_last_not_of('0') == std::string::npos ? 0 : digits.find_last_not_of('0') + 1;
  std::string out;
  std::size_t next = 0;
  for (const Token& token : tokens) {
    if (token.kind == Kind::digit) {
      const char d = next < digits.size() ? digits[next] : '0';
      if (next < significant || token.text == "0") {
        out += d;
      } else if (token.text == "?") {
        out += ' ';
      }
      ++next;
    } else if (token.kind == Kind::literal) {
      out += token.text;
    }
  }
  return out;
}

std::size_t count_digits(const std::vector<Token>& tokens) {
  return static_cast<std::size_t>(
      std::count_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Kind::digit; }));
}

// Whole numbers below 1e11 are written in full; others get at most ten significant digits without
// trailing zeros. 1234567.891234 becomes "1234567.891", and 1e11 becomes "1E+11".
std::string general(double value) {
  if (std::fabs(value) < 1e11 && value == std::floor(value)) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.0f", value);
    return buffer.data();
  }
  std::array<char, 48> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.10G", value);
  return buffer.data();
}

// The best fraction of `value` (0 <= value < 1) with a denominator at most
// `limit`, by continued fractions.
std::pair<long long, long long> best_fraction(double value, long long limit) {
  // p1/q1 is the latest convergent and p0/q0 the one before it. The start values 0/1 and 1/0 make
  // the recurrence below work from the first step.
  long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double x = value;
  for (int step = 0; step < 64; ++step) {
    const double whole = std::floor(x);
    // A quotient this large comes from a remainder of practically nothing, so the fraction found
    // so far stands. The test must precede the conversion to an integer.
    if (whole > 1e15) break;
    const auto a = static_cast<long long>(whole);
    const long long q2 = a * q1 + q0;
    if (q2 > limit) {
      // The next convergent would exceed the limit, so the largest multiple that still fits is
      // tried against the last one. For 0.14159265 and limit 99, 1/7 would be followed by 15/106;
      // k = (99 - 1) / 7 = 14 gives 14/99, which is nearer than 1/7. A limit of at least 1 lets
      // the first step through, so q1 is not zero here.
      const long long k = q1 == 0 ? 0 : (limit - q0) / q1;
      const long long p = p0 + k * p1;
      const long long q = q0 + k * q1;
      if (q1 == 0 || (q > 0 && std::fabs(value - static_cast<double>(p) / static_cast<double>(q)) <
                                   std::fabs(value - static_cast<double>(p1) / static_cast<double>(q1)))) {
        return {p, q};
      }
      return {p1, q1};
    }
    const long long p2 = a * p1 + p0;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    // The value is met exactly; going on would divide by zero in the next line.
    if (x == whole) break;
    x = 1 / (x - whole);
  }
  return q1 == 0 ? std::pair<long long, long long>{0, 1} : std::pair<long long, long long>{p1, q1};
}

// Splits the tokens around the slash into integer part, numerator and denominator and fills each
// separately. "# ?/?" with 2.75 gives whole 2 and rest 0.75, hence "2 3/4". The caller must make
// sure a slash token exists, because the code steps past it unchecked.
std::string render_fraction(const Section& section, double value) {
  const auto& tokens = section.tokens;
  const auto slash = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Kind::slash; });
  // Numerator placeholders run back from the slash; before them, past a
  // literal, the integer part's.
  auto numerator_start = slash;
  while (numerator_start != tokens.begin() && std::prev(numerator_start)->kind == Kind::digit) --numerator_start;
  const std::vector<Token> before(tokens.begin(), numerator_start);
  const std::vector<Token> numerator(numerator_start, slash);
  const std::vector<Token> after(std::next(slash), tokens.end());
  std::string denominator_digits;
  std::size_t denominator_places = 0;
  for (const Token& token : after) {
    if (token.kind == Kind::digit) ++denominator_places;
    if (token.kind == Kind::literal && denominator_places == 0 && token.text.find_first_not_of("0123456789") == std::string::npos) {
      denominator_digits = token.text;
    }
  }
  const bool whole_part = count_digits(before) > 0;
  const double magnitude = std::fabs(value);
  const double whole = whole_part ? std::floor(magnitude) : 0;
  const double rest = magnitude - whole;
  long long num = 0;
  long long den = 1;
  if (!denominator_digits.empty()) {
    // Nine digits keep stoll within range, and the minimum of 1 prevents a zero denominator.
    den = std::max(1LL, std::stoll(denominator_digits.substr(0, 9)));
    num = std::llround(rest * static_cast<double>(den));
  } else {
    // The number of placeholders bounds the denominator: two places give 100 and thus a limit of
    // 99. Nine places are the most that count.
    long long limit = 1;
    for (std::size_t i = 0; i < std::min<std::size_t>(denominator_places, 9); ++i) limit *= 10;
    std::tie(num, den) = best_fraction(rest - std::floor(rest), std::max(1LL, limit - 1));
    // best_fraction takes values below 1 only, so the integer part is removed for the call and
    // added back here. It is non-zero when the format has no integer placeholders: 2.75 under
    // "?/?" is 3/4 plus 2 * 4 quarters, "11/4".
    num += static_cast<long long>(std::floor(rest)) * den;
  }
  std::string out = whole_part ? place_integer(before, fixed_digits(whole, 0).first, false) : std::string();
  out += place_integer(numerator, std::to_string(num), false);
  out += '/';
  // With a fixed denominator the digits are already in a literal, and place_fraction is used just
  // to copy literals through.
  out += denominator_digits.empty() ? place_integer(after, std::to_string(den), false) : place_fraction(after, "");
  return out;
}

// Scales the magnitude by percent signs and commas, then by the power of ten, and only then rounds
// it to the decimal places. Rounding any earlier would lose digits that scaling brings into view.
// The tokens are copied because commas and percent signs are rewritten on the way.
std::string render_number(const Section& section, double value) {
  std::vector<Token> tokens = section.tokens;
  if (section.has(Kind::general)) {
    std::string out;
    for (const Token& token : tokens) out += token.kind == Kind::general ? general(value) : token.text;
    return out;
  }
  const bool fraction = section.has(Kind::slash) && count_digits(tokens) > 0;
  if (fraction) return render_fraction(section, value);

  double scaled = std::fabs(value);
  for (const Token& token : tokens) {
    // Each percent sign multiplies again, so 0.256 under "0%" is shown as "26%".
    if (token.kind == Kind::percent) scaled *= 100;
  }
  // Commas right after the last integer placeholder divide by a thousand;
  // a comma between placeholders groups thousands.
  const auto point = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Kind::point || t.kind == Kind::exponent; });
  bool grouped = false;
  std::size_t last_digit = 0;
  bool any_digit = false;
  for (auto it = tokens.begin(); it != point; ++it) {
    if (it->kind == Kind::digit) {
      last_digit = static_cast<std::size_t>(it - tokens.begin());
      any_digit = true;
    }
  }
  // In "#,##0,," the first comma lies before the last placeholder and groups, while the two after
  // it divide by a million: 1234567890 becomes 1234.56789 and is shown as "1,235".
  for (auto it = tokens.begin(); it != point; ++it) {
    if (it->kind != Kind::comma) continue;
    const auto index = static_cast<std::size_t>(it - tokens.begin());
    if (any_digit && index > last_digit) {
      scaled /= 1000;
    } else {
      grouped = true;
    }
    // The comma becomes an empty literal instead of being erased, so that `point` and the saved
    // index stay valid.
    it->kind = Kind::literal;
    it->text.clear();
  }
  // The commas still present stand after the point or exponent and are shown as they are. Percent
  // signs can turn into literals now that they have been counted.
  for (Token& token : tokens) {
    if (token.kind == Kind::percent) token = {Kind::literal, "%"};
    if (token.kind == Kind::comma) token = {Kind::literal, ","};
  }

  const auto exponent = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Kind::exponent; });
  const auto point_at = std::find_if(tokens.begin(), exponent, [](const Token& t) { return t.kind == Kind::point; });
  std::vector<Token> integer(tokens.begin(), point_at);
  // ".00" has no integer placeholder; the added "#" lets 12.5 read "12.50" and 0.5 read ".50".
  if (count_digits(integer) == 0) integer.push_back({Kind::digit, "#"});
  const std::vector<Token> decimals = point_at == exponent ? std::vector<Token>() : std::vector<Token>(std::next(point_at), exponent);
  const std::size_t places = count_digits(decimals);

  std::string exponent_text;
  if (exponent != tokens.end()) {
    const std::size_t integer_places = std::max<std::size_t>(1, count_digits(integer));
    int power = 0;
    // log10 of zero is minus infinity, so zero keeps the power 0.
    if (scaled != 0) {
      const int magnitude = static_cast<int>(std::floor(std::log10(scaled)));
      // Several integer places with a "#" among them restrict the power to multiples of their
      // count. "##0.0E+0" shows 12345 as "12.3E+3". The division is floored in floating point so
      // that negative powers go down too: 0.00012 has magnitude -4 and power -6, giving
      // "120.0E-6".
      const bool engineering = integer_places > 1 && std::any_of(integer.begin(), integer.end(), [](const Token& t) {
                                 return t.kind == Kind::digit && t.text == "#";
                               });
      power = engineering ? static_cast<int>(std::floor(static_cast<double>(magnitude) / static_cast<double>(integer_places))) *
                                static_cast<int>(integer_places)
                          : magnitude - static_cast<int>(integer_places) + 1;
    }
    scaled /= std::pow(10.0, power);
    const std::vector<Token> exponent_places(std::next(exponent), tokens.end());
    std::string sign = power < 0 ? "-" : exponent->text == "+" ? "+" : "";
    exponent_text = "E" + sign + place_integer(exponent_places, std::to_string(std::abs(power)), false);
  }

  const auto [whole, fraction_digits] = fixed_digits(scaled, places);
  std::string out = place_integer(integer, whole, grouped);
  // The point appears even if no decimals follow it: 5 under "0.##" reads "5.".
  if (point_at != exponent) out += '.' + place_fraction(decimals, fraction_digits);
  return out + exponent_text;
}

// The calendar date and time of day from to_date, with weekday 0 as Sunday. total_seconds counts
// from day 0 instead of midnight and feeds the elapsed codes.
struct DateTime {
  int year = 1900, month = 1, day = 0, weekday = 0;
  long long hours = 0;  // elapsed
  int hour = 0, minute = 0, second = 0;
  double total_seconds = 0;
  int millis = 0;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long days, int& year, int& month, int& day) {
  // Moves the origin so that years begin in March, which puts the leap day at the end of a year.
  // As a check, 0 becomes 719468, lands in era 4, year 369, day 306, and comes out as 1970-01-01.
  days += 719468;
  // Integer division truncates towards zero; the correction makes it round down, so the day within
  // the 400-year era is never negative.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March as 0. January and February are 10 and 11 and belong to the next
  // civil year, which the last line adds.
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

DateTime to_date(double serial, bool date1904) {
  DateTime date;
  // Rounds to whole milliseconds before day and time are separated, so a time a hair before
  // midnight moves to the next day as a whole.
  const double rounded = std::round(serial * 86400000.0) / 86400000.0;
  const auto days = static_cast<long long>(std::floor(rounded));
  const double seconds = (rounded - static_cast<double>(days)) * 86400.0;
  const auto whole_seconds = static_cast<long long>(std::floor(seconds + 1e-9));
  date.millis = static_cast<int>(std::llround((seconds - static_cast<double>(whole_seconds)) * 1000)) % 1000;
  date.hour = static_cast<int>(whole_seconds / 3600);
  date.minute = static_cast<int>(whole_seconds / 60 % 60);
  date.second = static_cast<int>(whole_seconds % 60);
  // Keeps the full days: 1.5 is 129600 seconds, which "[h]" shows as 36.
  date.total_seconds = serial * 86400.0;
  if (date1904) {
    civil_from_days(days - 24107, date.year, date.month, date.day);  // 1904-01-01 is day 0
    // Day 0 yields 5, a Friday.
    date.weekday = static_cast<int>(((days + 5) % 7 + 7) % 7);
  } else if (days == 0) {
    date.year = 1900, date.month = 1, date.day = 0;
  } else if (days == 60) {
    // The day Lotus counted and Excel keeps: 1900-02-29.
    date.year = 1900, date.month = 2, date.day = 29;
  } else {
    // Days before 60 need one more because the non-existent 29 February has not been counted yet.
    // Day 1 gives -25567, which is 1900-01-01, and day 61 gives -25508, which is 1900-03-01.
    civil_from_days(days - 25569 + (days < 60 ? 1 : 0), date.year, date.month, date.day);
  }
  // The extra day 60 makes weekdays from day 61 on agree with the real calendar, while days 1 to
  // 59 come out one weekday early. Adding 7 covers day 0, which becomes Saturday.
  if (!date1904) date.weekday = static_cast<int>(((days - 1) % 7 + 7) % 7);  // day 1 was a Sunday
  return date;
}

std::string two(long long value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string render_date(const Section& section, double value, bool date1904) {
  static constexpr std::string_view MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
  static constexpr std::string_view DAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // Day 2958465 is 9999-12-31 in the 1900 system. The fraction stops almost a second short of
  // midnight, so rounding in to_date cannot reach the next day. Refusing negative values keeps the
  // day count at 0 or more.
  if (value < 0 || value > 2958465.99999) return "#";
  const DateTime date = to_date(value, date1904);
  // The marker usually follows the hour, so the whole section is searched before any hour is
  // written.
  const bool twelve = section.has(Kind::ampm);
  const auto& tokens = section.tokens;
  // "m" is minutes after an hour or before a second, months otherwise.
  const auto is_minute = [&](std::size_t at) {
    // Only the nearest date or elapsed token on each side decides; literals such as ":" are passed
    // over. In "m/d/yyyy h:mm" the first "m" has "d" after it and is a month, while "mm" follows
    // "h" and is minutes.
    for (std::size_t i = at; i-- > 0;) {
      if (tokens[i].kind == Kind::date || tokens[i].kind == Kind::elapsed) {
        if (tokens[i].text[0] == 'h') return true;
        break;
      }
    }
    for (std::size_t i = at + 1; i < tokens.size(); ++i) {
      if (tokens[i].kind == Kind::date || tokens[i].kind == Kind::elapsed) return tokens[i].text[0] == 's';
    }
    return false;
  };
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    const std::size_t n = token.text.size();
    switch (token.kind) {
      case Kind::date:
        switch (token.text[0]) {
          case 'y':
            out += n <= 2 ? two(date.year % 100) : std::to_string(date.year);
            break;
          case 'm':
            // Only one or two letters can mean minutes; from three on it is a month name, whatever
            // surrounds it.
            if (n <= 2 && is_minute(i)) {
              out += n == 1 ? std::to_string(date.minute) : two(date.minute);
            } else if (n <= 2) {
              out += n == 1 ? std::to_string(date.month) : two(date.month);
            } else {
              const std::string_view name = MONTHS[date.month - 1];
              out += n == 3 ? name.substr(0, 3) : n == 5 ? name.substr(0, 1) : name;
            }
            break;
          case 'd':
            if (n <= 2) {
              out += n == 1 ? std::to_string(date.day) : two(date.day);
            } else {
              out += n == 3 ? DAYS[date.weekday].substr(0, 3) : DAYS[date.weekday];
            }
            break;
          case 'h': {
            // On the twelve-hour clock 0 and 12 both read 12, and 13 reads 1.
            const int hour = twelve ? (date.hour % 12 == 0 ? 12 : date.hour % 12) : date.hour;
            out += n == 1 ? std::to_string(hour) : two(hour);
            break;
          }
          case 's':
            out += n == 1 ? std::to_string(date.second) : two(date.second);
            break;
        }
        break;
      case Kind::elapsed: {
        // The small addition makes up for a product that lands just below a whole second, which
        // floor would otherwise turn into the previous one.
        const auto total = static_cast<long long>(std::floor(date.total_seconds + 1e-6));
        out += std::to_string(token.text[0] == 'h' ? total / 3600 : token.text[0] == 'm' ? total / 60 : total);
        break;
      }
      case Kind::ampm: {
        const bool pm = date.hour >= 12;
        const bool upper = token.text[0] == 'A' || token.text[0] == 'P';
        // The three-character code "a/p" gives a single letter, the five-character "am/pm" gives
        // two.
        std::string mark = token.text.size() == 3 ? std::string(1, pm ? 'P' : 'A') : std::string(pm ? "PM" : "AM");
        if (!upper) std::transform(mark.begin(), mark.end(), mark.begin(), lower);
        out += mark;
        break;
      }
      case Kind::point: {
        // Fractions of a second: as many digits as zeros follow.
        std::size_t zeros = 0;
        // Advances the outer index past the placeholders, which would otherwise be printed as
        // literal zeros. If none follow, only the point is written, so "d.m.yyyy" works as a date.
        while (i + 1 < tokens.size() && tokens[i + 1].kind == Kind::digit) {
          ++zeros;
          ++i;
        }
        // Adding 1000 and dropping the first character pads to three digits: 50 becomes "050".
        // Further digits are cut off, so one zero shows ".0".
        const std::string millis = std::to_string(1000 + date.millis).substr(1);
        out += '.' + millis.substr(0, std::min<std::size_t>(zeros, 3));
        break;
      }
      default:
        // Slashes, commas and literals print their own text, which gives "m/d/yyyy" its
        // separators.
        out += token.text;
        break;
    }
  }
  return out;
}

std::string render(const Section& section, double value, bool date1904) {
  return section.is_date() ? render_date(section, value, date1904) : render_number(section, value);
}

}  // namespace

// The parsed form of a code, built once in the constructor and only read by number() and text().
// Unless `general` is set, `sections` holds at least one entry.
struct NumberFormat::Compiled {
  bool general = false;
  std::vector<Section> sections;  // for numbers: at most three
  std::optional<Section> text;    // for text, when the format has one
  bool conditional = false;
  bool complete = true;
};

NumberFormat::NumberFormat(std::string_view code) {
  auto compiled = std::make_shared<Compiled>();
  compiled->general = code.empty();
  if (!compiled->general) {
    const std::vector<std::string_view> texts = split_sections(code);
    for (const std::string_view text : texts) compiled->sections.push_back(parse_section(text));
    // A fourth section is for text; so is a lone one that holds "@".
    if (texts.size() >= 4) {
      // Must be copied before the list is cut to three below.
      compiled->text = compiled->sections[3];
    } else if (texts.size() == 1 && compiled->sections[0].has(Kind::text)) {
      compiled->text = compiled->sections[0];
    }
    if (compiled->sections.size() > 3) compiled->sections.resize(3);
    std::size_t numeric = compiled->sections.size();
    // Trailing sections with "@" and no digit placeholder take no numbers: "0;@" then counts as a
    // one-section format. The first section always stays, so number() has one to fall back on.
    while (numeric > 1 && compiled->sections[numeric - 1].has(Kind::text) &&
           !compiled->sections[numeric - 1].has(Kind::digit)) {
      --numeric;
    }
    compiled->sections.resize(numeric);
    for (const Section& section : compiled->sections) {
      compiled->conditional = compiled->conditional || section.condition.has_value();
      compiled->complete = compiled->complete && section.complete;
    }
  }
  compiled_ = std::move(compiled);
}

FormattedValue NumberFormat::number(double value, bool date1904) const {
  FormattedValue result;
  // Infinity and NaN produce no view at all.
  if (!std::isfinite(value)) return result;
  if (compiled_->general) {
    result.views.push_back(general(value));
    return result;
  }
  const std::vector<Section>& sections = compiled_->sections;
  result.complete = compiled_->complete;
  std::size_t chosen = 0;
  bool signed_display = false;
  if (compiled_->conditional) {
    // The first section whose condition holds, or that has none, is used; if no section qualifies,
    // the last one is. "[>=100]0;0.0" sends 50 to the second.
    chosen = sections.size() - 1;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (!sections[i].condition || sections[i].condition->holds(value)) {
        chosen = i;
        break;
      }
    }
    signed_display = value < 0 && !sections[chosen].condition;
  } else if (sections.size() == 1) {
    signed_display = value < 0;
  } else if (value < 0) {
    // The second section brings its own marking for negative values: "0;(0)" shows -5 as "(5)".
    // With only two sections, zero uses the first.
    chosen = 1;
  } else if (value == 0 && sections.size() == 3) {
    chosen = 2;
  }
  const auto shown = [&](const Section& section, bool with_sign) {
    std::string text = render(section, value, date1904);
    if (with_sign && !section.is_date()) text = "-" + text;
    return text;
  };
  result.views.push_back(shown(sections[chosen], signed_display));
  // How Excel weighs conditions against signs has corners: with conditions,
  // every section is read.
  if (!compiled_->conditional) return result;
  // The chosen section's view comes first, and the other readings follow without repeats.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i == chosen) continue;
    std::string view = shown(sections[i], false);
    if (std::find(result.views.begin(), result.views.end(), view) == result.views.end()) result.views.push_back(std::move(view));
  }
  return result;
}

FormattedValue NumberFormat::text(std::string_view text) const {
  FormattedValue result;
  if (!compiled_->text) {
    // Without a text section the text is passed on unchanged.
    result.views.emplace_back(text);
    return result;
  }
  result.complete = compiled_->text->complete;
  std::string out;
  // Each "@" inserts the whole text, and apart from literals nothing else is written, so a text
  // section with neither hides the text.
  for (const Token& token : compiled_->text->tokens) {
    if (token.kind == Kind::text) {
      out += text;
    } else if (token.kind == Kind::literal) {
      out += token.text;
    }
  }
  result.views.push_back(std::move(out));
  return result;
}

// Parses the code on every call; for many values with one code, keep a NumberFormat and call
// number() on it.
FormattedValue format_number(double value, std::string_view code, bool date1904) {
  return NumberFormat(code).number(value, date1904);
}

FormattedValue format_text(std::string_view text, std::string_view code) { return NumberFormat(code).text(text); }

// The views refer to string literals and stay valid for the whole run. Id 0 and ids not listed
// give an empty code, which NumberFormat treats as general.
std::string_view builtin_number_format(unsigned id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"$\"#,##0_);\\(\"$\"#,##0\\)";
    case 6: return "\"$\"#,##0_);[Red]\\(\"$\"#,##0\\)";
    case 7: return "\"$\"#,##0.00_);\\(\"$\"#,##0.00\\)";
    case 8: return "\"$\"#,##0.00_);[Red]\\(\"$\"#,##0.00\\)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";
    case 14: return "m/d/yyyy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yyyy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    // Zero takes the third section and reads " - ", because its integer digits are empty. The text
    // "abc" takes the fourth and reads " abc ".
    case 41: return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42: return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
    // For zero, the two "?" after the hyphen turn into blanks, which keeps the hyphen clear of the
    // decimal columns.
    case 43: return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)";
    case 44: return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "";
  }
}

}  // namespace corvane::documents
