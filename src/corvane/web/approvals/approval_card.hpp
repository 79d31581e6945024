// The approval card document: one complete, self-contained HTML page on which
// a person reviews one gated call and decides it. Built once per approval,
// stored on it and served unchanged while it is pending, so its
// content-security nonce is fixed here. Nothing in it is loaded from the
// network: the stylesheet and icons are embedded.
//
// Keyboard rules are part of the safety design: Escape always gives the safe
// answer, and Allow once answers only to a click, never to a key press.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::web {

inline constexpr std::string_view NARROW = "narrow";
inline constexpr std::string_view WIDE = "wide";
inline constexpr int DEFAULT_LINE_CLAMP = 2;
// The lines a row that says where data goes shows before its "Show all".
inline constexpr int DESTINATION_LINE_CLAMP = 3;

using LabelledRows = std::vector<std::pair<std::string, std::string>>;

// Everything the card lays out. Values are plain text (escaped here); only
// the icon data URIs and preview_body_html go in as given.
struct CardStackInputs {
  std::string layout = std::string(NARROW);
  std::string title;
  std::string connector_icon_data_uri;
  std::string shield_icon_data_uri;
  bool is_read = false;
  std::string seen_count_text;
  // Section 1: first the rows that say where data goes or who is told,
  // never clamped, then the other rows.
  LabelledRows destinations;
  LabelledRows preview;
  std::string claude_reason;  // section 2
  LabelledRows disclosure_rows;  // section 3, read cards only
  std::vector<std::string> pii_categories;
  std::vector<std::string> write_content_flags;
  bool upload_forced = false;
  std::string temp_accept_text;
  // The call's details text. A wide card shows it in its preview pane; a
  // narrow write card, which has no pane, shows it as a details block under
  // section 1. A narrow read card shows it nowhere.
  std::string details_text;
  std::string preview_kicker;
  std::string preview_body_html;  // an already safe fragment
  std::vector<std::string> accept_all_labels;
  std::optional<std::string> nonce;  // a fresh one when none
};

// The card document. Throws InvalidValueError for a layout other than
// NARROW or WIDE.
std::string build_card_stack_html(const CardStackInputs& inputs);

// The nonce of the first `<script nonce="...">` tag written exactly so (the
// value made of A-Z, a-z, 0-9, "_" and "-"), or none.
std::optional<std::string> extract_csp_nonce(std::string_view document);

// How many lines a section row's value takes before it is marked as cut.
int line_clamp_for(std::string_view label);

// 18 random bytes in URL-safe Base64 without padding: 24 characters.
std::string new_csp_nonce();

}  // namespace corvane::web
