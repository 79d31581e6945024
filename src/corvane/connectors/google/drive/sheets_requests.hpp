// The pure pieces of the Sheets operations: A1 ranges and column letters to
// grid ranges, "#rrggbb" colours to the service's fractions and back, a
// cell's format read back as a summary, and the one batch of requests a
// range format becomes. None of them calls the service; each refusal is a
// DriveClientError with the sentence the caller shows.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::connectors::sheets {

// 0-based, start inclusive, end exclusive.
struct GridRange {
  std::int64_t sheet_id = 0;
  std::int64_t start_row = 0;
  std::int64_t end_row = 0;
  std::int64_t start_column = 0;
  std::int64_t end_column = 0;
  nlohmann::ordered_json to_json() const;
  bool operator==(const GridRange&) const = default;
};

// "A" is 0, "Z" 25, "AA" 26; either case. Letters only; a column past the
// service's integer range is refused.
std::int64_t col_letters_to_index(std::string_view letters);

// Exactly "<letters><digits>:<letters><digits>" after trimming, corners in
// either order. Anything else (a sheet prefix, whole rows or columns, one
// cell, open ends) is refused with the range message.
GridRange parse_a1_range(std::string_view range, std::int64_t sheet_id);

// The column's letters: 0 is "A", 26 is "AA".
std::string column_letters(std::int64_t index);

// A tab title as the sheet part of an A1 range: 'Q1 ''24'!
std::string sheet_prefix(std::string_view title);

// The cells a write of `values` at `range_a1` fills: the service writes
// from the range's top-left cell (A1 when the range names none, as
// "Data" or "Data!B:C") as many rows and columns as the values hold,
// whatever the range's own size. Returned with the range's sheet part;
// the range as given when the values fill no cell.
std::string filled_range(std::string_view range_a1, const nlohmann::json& values);

// "#rrggbb" or "rrggbb" (leading "#"s dropped) as {red, green, blue}
// fractions of 255.
nlohmann::ordered_json hex_to_rgb_dict(std::string_view hex);
// A service colour as "#rrggbb"; a missing channel is 0, other keys ignored.
std::string rgb_dict_to_hex(const nlohmann::json& color);

// The set aspects of one cell's userEnteredFormat (absent or null: none).
nlohmann::ordered_json cell_format_summary(const nlohmann::json& user_entered_format);

// The render option as the service names it: empty is FORMATTED_VALUE,
// otherwise trimmed and upper-cased, and one of the three.
std::string normalise_render_option(std::string_view option);

// The twelve aspects a range format may set; each unset value leaves that
// aspect of the range as it is.
struct SheetFormat {
  std::string bold{};
  std::string italic{};
  std::string background_color{};
  std::string text_color{};
  std::string number_format{};
  std::string horizontal_alignment{};
  std::string vertical_alignment{};
  std::string wrap_strategy{};
  std::int64_t freeze_rows = -1;
  std::int64_t freeze_cols = -1;
  std::int64_t column_width = -1;
  std::string merge_type = "KEEP";
};

// The batchUpdate requests of a range format, in the service's order of
// application: repeatCell, updateDimensionProperties,
// updateSheetProperties, then the merge. Every check (range, colours, merge
// type) runs before this returns, so nothing is sent for a refused format.
nlohmann::json format_range_requests(std::string_view range_a1, std::int64_t sheet_id, const SheetFormat& format);

}  // namespace corvane::connectors::sheets
