// A1 ranges, colours, format summaries and the request batch of a range
// format, for DriveClient's Sheets operations.
#include "corvane/connectors/google/drive/sheets_requests.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#include "corvane/connectors/google/drive/drive_client.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors::sheets {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The service's grid indices are 32-bit; anything past them cannot name a
// cell, and the arithmetic below must never overflow.
constexpr std::int64_t MAX_INDEX = std::numeric_limits<std::int32_t>::max();

// Plain byte ranges, so the locale has no say and a byte of a UTF-8 sequence counts as neither
// letter nor digit.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes only ASCII a to z; other bytes pass through as they are, so the length stays the same.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Quotes the range as the caller gave it, before trimming. It never returns, so code after a call
// can rely on the corners having been read.
[[noreturn]] void refuse_range(std::string_view range) {
  throw DriveClientError("Unsupported range syntax '" + std::string(range) +
                         "'; use a fully-bounded range like 'A1:C10' (no sheet-name prefix, no open-ended "
                         "rows/columns).");
}

// Both indices count from zero, unlike A1 text: "C3" is row 2, column 2.
struct Corner {
  std::int64_t row = 0;
  std::int64_t column = 0;
};

// "<letters><digits>" from `text` at `at`, which moves past it.
bool read_corner(std::string_view text, std::size_t& at, Corner& corner) {
  // `at` moves even when the read fails, so a caller that goes on after false has to scan again
  // with an index of its own, as filled_range does.
  const std::size_t letters_start = at;
  while (at < text.size() && is_letter(text[at])) ++at;
  if (at == letters_start) return false;
  const std::string_view letters = text.substr(letters_start, at - letters_start);
  const std::size_t digits_start = at;
  std::int64_t number = 0;
  while (at < text.size() && is_digit(text[at])) {
    number = number * 10 + (text[at] - '0');
    // Tested after each digit: the number is at most MAX_INDEX before the next multiplication, so
    // a digit run of any length stays within 64 bits.
    if (number > MAX_INDEX) return false;
    ++at;
  }
  if (at == digits_start) return false;
  // A column too far for the service reads as no range at all.
  if (letters.size() > 7) return false;
  corner.column = col_letters_to_index(letters);
  if (corner.column > MAX_INDEX) return false;
  corner.row = number - 1;
  return true;
}

// Gives -1 for a character that is no hex digit; callers must test for it before doing arithmetic
// with the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A fraction of 255 as its nearest channel value, halves to even.
int channel_value(const json& color, const char* key) {
  const auto it = color.find(key);
  // A channel that is missing or not a number counts as 0, so {"red": 1} alone reads as pure red.
  if (it == color.end() || !it->is_number()) return 0;
  const double scaled = it->get<double>() * 255.0;
  // nearbyint follows the thread's current rounding mode, so the mode is set for this one call and
  // then put back. For 0.5 the scaled value is 127.5, which goes to the even 128.
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(scaled);
  std::fesetround(saved);
  // Written as a negation so that NaN, which fails every comparison, gives 0 along with negatives
  // and zero. The cast below then only sees values from 1 to 255.
  if (!(rounded > 0)) return 0;
  return rounded > 255 ? 255 : static_cast<int>(rounded);
}

// Treats a null member like an absent one, and a value that is no object as having no members. The
// pointer refers into `object`, so it must not outlive it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

// Start indices are included and end indices are not, all counted from zero: "A1:C10" gives rows 0
// to 10 and columns 0 to 3.
ordered_json GridRange::to_json() const {
  return {{"sheetId", sheet_id},
          {"startRowIndex", start_row},
          {"endRowIndex", end_row},
          {"startColumnIndex", start_column},
          {"endColumnIndex", end_column}};
}

// Reads the letters as base 26 with digits 1 to 26 and no zero, then subtracts one. "AB" goes 1,
// then 1 * 26 + 2 = 28, and returns 27. Case does not matter, and an empty text returns -1.
// column_letters is the inverse.
std::int64_t col_letters_to_index(std::string_view letters) {
  std::int64_t index = 0;
  for (const char c : upper(letters)) {
    if (c < 'A' || c > 'Z') throw DriveClientError("Invalid column letters '" + std::string(letters) + "'");
    index = index * 26 + (c - 'A' + 1);
    // Checked inside the loop, so the index is bounded before each multiplication and a long run
    // of letters throws instead of overflowing.
    if (index > MAX_INDEX + 1) throw DriveClientError("Invalid column letters '" + std::string(letters) + "'");
  }
  return index - 1;
}

GridRange parse_a1_range(std::string_view range, std::int64_t sheet_id) {
  const std::string_view text = trim_unicode_space(range);
  std::size_t at = 0;
  Corner first;
  Corner second;
  // The bounds test comes before text[at], since a lone "A1" ends right after its corner. Such a
  // single cell is refused: the colon is required.
  if (!read_corner(text, at, first) || at >= text.size() || text[at] != ':') refuse_range(range);
  ++at;
  if (!read_corner(text, at, second) || at != text.size()) refuse_range(range);
  // The corners may come in either order: "C10:A1" gives the same grid as "A1:C10". The + 1 turns
  // the last row and column into exclusive ends.
  return GridRange{.sheet_id = sheet_id,
                   .start_row = std::min(first.row, second.row),
                   .end_row = std::max(first.row, second.row) + 1,
                   .start_column = std::min(first.column, second.column),
                   .end_column = std::max(first.column, second.column) + 1};
}

std::string column_letters(std::int64_t index) {
  std::string letters;
  // There is no zero digit, hence the n - 1 in both places. Index 27 starts as n = 28: 27 % 26
  // gives "B", n becomes 1, which puts "A" in front, so "AB". A negative index gives an empty
  // text.
  for (std::int64_t n = index + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

// A quote within the title is doubled, so that it doesn't end the quoted name: Bob's becomes
// 'Bob''s'!.
std::string sheet_prefix(std::string_view title) {
  std::string out = "'";
  for (const char c : title) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'!";
}

// Keeps only the starting cell of `range_a1` and takes the size from `values`: "Data!C3" with two
// rows, the longest of two cells, gives "Data!C3:D4". formula_effects reads the top-left cell back
// out of such a text to name the cells it reports.
std::string filled_range(std::string_view range_a1, const json& values) {
  std::size_t rows = 0;
  std::size_t columns = 0;
  if (values.is_array()) {
    rows = values.size();
    // The widest row sets the width, as rows may differ in length. A row that is not an array
    // counts as one column.
    for (const json& row : values) columns = std::max(columns, row.is_array() ? row.size() : std::size_t{1});
  }
  if (rows == 0 || columns == 0) return std::string(range_a1);
  // The sheet part ends at the last "!"; a name in quotes may hold one.
  const std::size_t bang = range_a1.rfind('!');
  std::string_view cells = bang == std::string_view::npos ? range_a1 : range_a1.substr(bang + 1);
  std::string prefix = bang == std::string_view::npos ? std::string() : std::string(range_a1.substr(0, bang + 1));
  // A bare word with no cell reference names a whole tab.
  Corner corner;
  std::size_t at = 0;
  const std::string_view first = cells.substr(0, cells.find(':'));
  std::int64_t column = 0;
  std::int64_t row = 0;
  if (read_corner(first, at, corner) && at == first.size()) {
    column = corner.column;
    // "A0" reads as row -1; the clamp makes it start at the first row.
    row = std::max<std::int64_t>(corner.row, 0);
  } else {
    std::size_t letters = 0;
    while (letters < first.size() && is_letter(first[letters])) ++letters;
    std::size_t digits = letters;
    while (digits < first.size() && is_digit(first[digits])) ++digits;
    // For "B:D", `first` is "B" and the fill starts at B1; for "3:5" it is "3" and the fill starts
    // at A3. A word of more than three letters is not taken as a column and goes on to the tab
    // case below. The limit of seven digits keeps std::stoll within range.
    const bool column_only = letters > 0 && digits == letters && digits == first.size() && letters <= 3;
    const bool row_only = letters == 0 && digits > 0 && digits == first.size() && digits <= 7;
    if (column_only) {
      column = col_letters_to_index(first);
    } else if (row_only) {
      row = std::max<std::int64_t>(std::stoll(std::string(first)) - 1, 0);
    } else if (bang == std::string_view::npos) {
      // "Data": the tab itself.
      prefix = sheet_prefix(cells);
    }
  }
  return prefix + column_letters(column) + std::to_string(row + 1) + ":" +
         column_letters(column + static_cast<std::int64_t>(columns) - 1) +
         std::to_string(row + static_cast<std::int64_t>(rows));
}

// Each pair of digits becomes a fraction of 255: "#ff8000" gives red 1.0, green 128 / 255 (about
// 0.502) and blue 0. Leading "#" signs are optional, but the short three-digit form is refused.
ordered_json hex_to_rgb_dict(std::string_view hex) {
  std::string_view digits = trim_unicode_space(hex);
  while (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  if (digits.size() != 6) throw DriveClientError("Invalid hex color '" + std::string(hex) + "'; expected '#rrggbb'");
  const char* names[] = {"red", "green", "blue"};
  ordered_json color = ordered_json::object();
  for (int i = 0; i < 3; ++i) {
    const int high = hex_digit(digits[2 * i]);
    const int low = hex_digit(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      throw DriveClientError("Invalid hex color '" + std::string(hex) + "': '" +
                             std::string(digits.substr(2 * i, 2)) + "' is not a hexadecimal number");
    }
    color[names[i]] = (high * 16 + low) / 255.0;
  }
  return color;
}

// The reverse of hex_to_rgb_dict; rounding to the nearest channel value brings back the same
// digits. Anything but an object reads as black.
std::string rgb_dict_to_hex(const json& color) {
  if (!color.is_object()) return "#000000";
  return fmt::format("#{:02x}{:02x}{:02x}", channel_value(color, "red"), channel_value(color, "green"),
                     channel_value(color, "blue"));
}

// Lists only what is set: bold and italic appear when true and are left out when false, absent or
// not a boolean.
ordered_json cell_format_summary(const json& format) {
  ordered_json summary = ordered_json::object();
  if (!format.is_object()) return summary;
  const json* text_format = member(format, "textFormat");
  const auto flag = [&](const char* key) {
    const json* value = text_format != nullptr ? member(*text_format, key) : nullptr;
    return value != nullptr && value->is_boolean() && value->get<bool>();
  };
  if (flag("bold")) summary["bold"] = true;
  if (flag("italic")) summary["italic"] = true;
  if (const json* color = text_format != nullptr ? member(*text_format, "foregroundColor") : nullptr) {
    summary["text_color"] = rgb_dict_to_hex(*color);
  }
  if (const json* color = member(format, "backgroundColor")) summary["background_color"] = rgb_dict_to_hex(*color);
  if (const json* number = member(format, "numberFormat")) {
    const json* pattern = member(*number, "pattern");
    // A number format without a text pattern still shows up, with an empty string, so it can be
    // told from a cell with no number format.
    summary["number_format"] = pattern != nullptr && pattern->is_string() ? pattern->get<std::string>() : "";
  }
  for (const auto& [key, name] : {std::pair{"horizontalAlignment", "horizontal_alignment"},
                                  std::pair{"verticalAlignment", "vertical_alignment"},
                                  std::pair{"wrapStrategy", "wrap_strategy"}}) {
    if (const json* value = member(format, key)) summary[name] = *value;
  }
  return summary;
}

std::string normalise_render_option(std::string_view option) {
  // Only a truly empty option takes the default; other input is trimmed and upper-cased first, so
  // " formula " is accepted as FORMULA.
  if (option.empty()) return "FORMATTED_VALUE";
  const std::string normal = upper(trim_unicode_space(option));
  if (normal == "FORMATTED_VALUE" || normal == "UNFORMATTED_VALUE" || normal == "FORMULA") return normal;
  throw DriveClientError("Invalid value_render_option '" + std::string(option) +
                         "'; use FORMATTED_VALUE, UNFORMATTED_VALUE, or FORMULA");
}

// Builds up to four requests: cell format, column width, frozen rows and columns, and merging.
// Empty texts and negative numbers mean "leave as is", so the array may come back empty. Bad input
// throws before anything is returned, so a caller never gets half a batch.
json format_range_requests(std::string_view range_a1, std::int64_t sheet_id, const SheetFormat& format) {
  const GridRange grid = parse_a1_range(range_a1, sheet_id);
  const ordered_json range = grid.to_json();

  ordered_json text_style = ordered_json::object();
  std::vector<std::string> text_fields;
  // Three states: empty leaves the style alone, "true" in any case turns it on, and any other
  // text, "yes" included, writes false. The key goes into text_fields even for false, since the
  // mask has to name it for the style to be turned off.
  const auto flag = [&](const std::string& value, const char* key) {
    if (value.empty()) return;
    text_style[key] = lower(trim_unicode_space(value)) == "true";
    text_fields.emplace_back(key);
  };
  flag(format.bold, "bold");
  flag(format.italic, "italic");
  if (!format.text_color.empty()) {
    text_style["foregroundColor"] = hex_to_rgb_dict(format.text_color);
    text_fields.emplace_back("foregroundColor");
  }

  ordered_json cell = ordered_json::object();
  // repeatCell changes the fields its mask names and no others, so each value put in `cell` needs
  // its entry here. Naming a field without giving its value would clear it. Bold with a text
  // colour gives "userEnteredFormat.textFormat(bold,foregroundColor)", which leaves italic and
  // font size alone.
  std::vector<std::string> mask;
  if (!text_fields.empty()) {
    cell["textFormat"] = text_style;
    mask.push_back("userEnteredFormat.textFormat(" + join(text_fields, ",") + ")");
  }
  if (!format.background_color.empty()) {
    cell["backgroundColor"] = hex_to_rgb_dict(format.background_color);
    mask.emplace_back("userEnteredFormat.backgroundColor");
  }
  if (!format.number_format.empty()) {
    cell["numberFormat"] = {{"type", "NUMBER"}, {"pattern", format.number_format}};
    mask.emplace_back("userEnteredFormat.numberFormat");
  }
  for (const auto& [value, key] : {std::pair{&format.horizontal_alignment, "horizontalAlignment"},
                                   std::pair{&format.vertical_alignment, "verticalAlignment"},
                                   std::pair{&format.wrap_strategy, "wrapStrategy"}}) {
    if (value->empty()) continue;
    cell[key] = upper(*value);
    mask.push_back(std::string("userEnteredFormat.") + key);
  }

  json requests = json::array();
  if (!mask.empty()) {
    requests.push_back(
        {{"repeatCell", {{"range", range}, {"cell", {{"userEnteredFormat", cell}}}, {"fields", join(mask, ",")}}}});
  }
  // Zero is passed on as a width; only a negative number means no change. The width applies to
  // whole columns, so the rows of the range play no part.
  if (format.column_width >= 0) {
    requests.push_back({{"updateDimensionProperties",
                         {{"range",
                           {{"sheetId", sheet_id},
                            {"dimension", "COLUMNS"},
                            {"startIndex", grid.start_column},
                            {"endIndex", grid.end_column}}},
                          {"properties", {{"pixelSize", format.column_width}}},
                          {"fields", "pixelSize"}}}});
  }
  // Freezing belongs to the sheet, not to the range. A count of 0 is sent and unfreezes, and each
  // count enters the mask by itself, so setting the rows leaves frozen columns as they are.
  if (format.freeze_rows >= 0 || format.freeze_cols >= 0) {
    ordered_json grid_properties = ordered_json::object();
    std::vector<std::string> fields;
    if (format.freeze_rows >= 0) {
      grid_properties["frozenRowCount"] = format.freeze_rows;
      fields.emplace_back("gridProperties.frozenRowCount");
    }
    if (format.freeze_cols >= 0) {
      grid_properties["frozenColumnCount"] = format.freeze_cols;
      fields.emplace_back("gridProperties.frozenColumnCount");
    }
    requests.push_back({{"updateSheetProperties",
                         {{"properties", {{"sheetId", sheet_id}, {"gridProperties", grid_properties}}},
                          {"fields", join(fields, ",")}}}});
  }
  const std::string merge = upper(format.merge_type);
  if (merge == "NONE") {
    requests.push_back({{"unmergeCells", {{"range", range}}}});
  } else if (merge == "MERGE_ALL" || merge == "MERGE_COLUMNS" || merge == "MERGE_ROWS") {
    // KEEP adds no request and matches none of the branches. An empty merge_type is not the same
    // as KEEP: it ends in the error below.
    requests.push_back({{"mergeCells", {{"range", range}, {"mergeType", merge}}}});
  } else if (merge != "KEEP") {
    throw DriveClientError("format_sheet_range: invalid merge_type '" + merge +
                           "'; use KEEP, NONE, MERGE_ALL, MERGE_COLUMNS, or MERGE_ROWS");
  }
  return requests;
}

}  // namespace corvane::connectors::sheets
