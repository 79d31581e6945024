// Turns the vocabulary a gated call describes itself in (preview rows,
// details text, tables, typed blocks, files, personal-data categories) into
// the inputs of the card document: the right-hand preview pane and the
// card's computed texts (reading time, seen line, disclosure sentences,
// Always allow labels, effect row, grace caption).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/web/approvals/approval_card.hpp"

namespace corvane::web {

inline constexpr std::string_view TEMP_ACCEPT_DISCLOSURE_TEXT =
    "Approving this also allows further calls like this to the same file for a few minutes without asking again.";
inline constexpr std::string_view EFFECT_LABEL = "Effect";
inline constexpr std::string_view EMPTY_PANE_TEXT = "(no details)";

// Everything a card prompt hands over; see WriteCardPrompt/ReadCardPrompt.
struct CardContent {
  std::string title;
  LabelledRows destinations;
  LabelledRows preview;
  std::string details_text;
  bool is_read = false;
  std::string layout = std::string(NARROW);
  std::optional<AcceptAllChoices> accept_all_choices;
  std::optional<std::vector<std::string>> pii_categories;
  std::optional<LabelledRows> visibility;
  std::string claude_reason;
  std::optional<std::vector<std::string>> write_content_flags;
  int seen_count = 0;
  std::string pdf_bytes;
  std::string connector;
  std::string preview_bytes;
  std::string preview_mime_type;
  std::optional<LabelledRows> new_info;
  const nlohmann::json* preview_tables = nullptr;  // a list of tables, or null
  const nlohmann::json* preview_blocks = nullptr;  // a list of blocks, or null
  bool table_only = false;
  bool upload_forced = false;
  bool temp_accept_eligible = false;
  std::string tool;
};

// The card document (build_card_stack_html with a fresh nonce). Throws
// InvalidValueError for an unknown layout.
std::string build_card_html(const CardContent& content);

// What build_card_html hands to build_card_stack_html, nonce included.
CardStackInputs card_stack_inputs(const CardContent& content);

// A card's content as the prompts receive it. The result points into the
// prompt's tables and blocks, so it must not outlive the prompt.
CardContent card_content_from(const WriteCardPrompt& prompt);
CardContent card_content_from(const ReadCardPrompt& prompt);

// Byte ranges [start, end) of `text` to mark as personal data.
using Highlighter = std::function<std::vector<std::pair<std::size_t, std::size_t>>(std::string_view text)>;

// Marks the detector's matches of the given categories; an empty list marks
// nothing and scans nothing.
Highlighter personal_data_highlighter(std::vector<std::string> categories);

struct PreviewBody {
  std::string_view details_text;
  std::string_view image_data_uri;
  std::string_view pdf_data_uri;
  const nlohmann::json* tables = nullptr;
  const nlohmann::json* blocks = nullptr;
  Highlighter highlight;  // empty: nothing is marked
};

// The preview pane's inner HTML: a PDF, else an image, else the blocks, else
// the text and tables, else "(no details)".
std::string build_preview_body_html(const PreviewBody& body);

// (label, sentence) per visibility entry, in order: "allow" discloses fully,
// "redact" with some fields redacted, anything else not at all.
LabelledRows disclosure_rows_from_visibility(const LabelledRows& visibility);

// "~{n} sec read" / "~{n} min read" at 200 words a minute, at least 1 second.
std::string reading_time_label(std::string_view text);

// "First time this week" or "Seen {n} time(s) this week".
std::string seen_count_text(int seen_count);

}  // namespace corvane::web
