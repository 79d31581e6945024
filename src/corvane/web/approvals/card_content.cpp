// Card content: turns what a gated call says about itself into the card
// document's inputs. Owns the preview pane (PDF, image, typed blocks, or text
// with personal-data marks and tables) and the card's computed texts. Every
// value from outside is escaped here; only markdown_to_html's output, which
// escapes its own literal text, goes into the pane as it comes.
#include "corvane/web/approvals/card_content.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include "corvane/crypto_util.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/content/markdown_render.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/privacy/pii_prefilter.hpp"
#include "corvane/text/shown_text.hpp"
#include "corvane/policy/outward_effects.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/policy/write_effects.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/web/approvals/approval_document.hpp"
#include "corvane/web/http/approval_icons.hpp"

namespace corvane::web {
namespace {

using Json = nlohmann::json;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
using detail::append_shown;

// ---- text measures ----------------------------------------------------------

std::size_t word_count(std::string_view text) {
  // Counts entries into words, not characters: a run of spaces, of whatever kinds
  // unicode_space_length knows, only clears in_word, and the first byte after it adds one. So "a
  // b" gives 2, and empty or all-space text gives 0.
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t space = unicode_space_length(text, i)) {
      in_word = false;
      i += space;
      continue;
    }
    if (!in_word) ++words;
    in_word = true;
    ++i;
  }
  return words;
}

// Byte offset of each code-point offset in `sorted` (ascending), in one pass.
std::vector<std::size_t> byte_offsets(std::string_view text, const std::vector<std::size_t>& sorted) {
  // The cursor never moves back, which is why the targets must ascend: a smaller one after a
  // larger one would get the larger one's byte. For "aéb" the targets 1 and 2 give bytes 1 and 3,
  // because é takes two bytes. A target past the end stops where the text does.
  std::vector<std::size_t> bytes;
  bytes.reserve(sorted.size());
  std::size_t byte = 0;
  std::size_t code_point = 0;
  for (const std::size_t target : sorted) {
    while (code_point < target && byte < text.size()) {
      const auto* data = reinterpret_cast<const unsigned char*>(text.data());
      // At least one byte is taken per step, so a sequence length of 0 cannot hold the byte cursor
      // in place while the code-point count runs on.
      byte += std::max<std::size_t>(utf8_sequence_length(data + byte, text.size() - byte), 1);
      ++code_point;
    }
    bytes.push_back(byte);
  }
  return bytes;
}

// ---- JSON values from connectors ---------------------------------------------

// Strings as they stand, numbers and booleans as their JSON text, null as
// nothing. Invalid UTF-8 inside a nested value must not make dump() throw.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null()) return {};
  // Arrays and objects come out here too, as compact JSON on one line, so an unexpected nested
  // value in a cell still shows its content.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A missing key, or a holder that is not a mapping, reads as empty text.
std::string key_text(const Json& holder, const char* key) {
  if (!holder.is_object()) return {};
  const auto it = holder.find(key);
  return it == holder.end() ? std::string() : text_of(*it);
}

// Borrows from `holder`: the pointer is good only while that JSON value lives unchanged. A missing
// key and a value of another type both give null, so callers need a single check.
const Json* key_list(const Json& holder, const char* key) {
  if (!holder.is_object()) return nullptr;
  const auto it = holder.find(key);
  return it != holder.end() && it->is_array() ? &*it : nullptr;
}

bool is_non_empty_list(const Json* value) { return value != nullptr && value->is_array() && !value->empty(); }

// ---- pane fragments -----------------------------------------------------------

// Escapes `text` stretch by stretch so that a mark's offsets, taken on the raw
// text, never shift with the escaping.
void append_marked(std::string& out, std::string_view text, const Highlighter& highlight) {
  // An empty Highlighter must not be called, since std::function would throw; it stands for "no
  // marks" and the whole text goes out as one stretch by the last line.
  Ranges ranges = highlight ? highlight(text) : Ranges{};
  // Ranges come from a callback, so they are cut to the text first. Without this a start past the
  // end would make substr throw.
  for (auto& [start, end] : ranges) {
    start = std::min(start, text.size());
    end = std::min(end, text.size());
  }
  // After the clamping, a range lying wholly past the end has become empty; it goes here together
  // with reversed ones, so every remaining length is positive.
  std::erase_if(ranges, [](const auto& range) { return range.first >= range.second; });
  std::sort(ranges.begin(), ranges.end());
  // Sorted ranges are joined when they overlap or touch, so no mark nests in another and no text
  // is written twice. [2,5), [4,9) and [9,12) become the single range [2,12). The max keeps a long
  // range from being shortened by one that lies inside it.
  Ranges merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  // `done` is the end of what has been written. For "call 555 now" with the range [5,8), the loop
  // writes "call ", then the marked "555", and the tail call writes " now". Merging guarantees
  // start >= done, so the subtraction cannot wrap around.
  std::size_t done = 0;
  for (const auto& [start, end] : merged) {
    append_shown(out, text.substr(done, start - done));
    out += "<mark class=\"cv-pii-hit\">";
    append_shown(out, text.substr(start, end - start));
    out += "</mark>";
    done = end;
  }
  append_shown(out, text.substr(done));
}

// Line breaks and runs of spaces survive through pre-wrap, so the text needs no conversion to HTML
// breaks; overflow-wrap lets long unbroken strings wrap inside the pane.
void append_text_fragment(std::string& out, std::string_view text, const Highlighter& highlight) {
  out += "<div style=\"white-space:pre-wrap;overflow-wrap:anywhere;font-size:13px;line-height:1.6\">";
  append_marked(out, text, highlight);
  out += "</div>";
}

// Serves both the entries of a table list and blocks of type "table", which carry the same keys.
// Caption and footer are written only when they have text, and an entry that is not an object adds
// nothing.
void append_table(std::string& out, const Json& table) {
  if (!table.is_object()) return;
  const std::string caption = key_text(table, "caption");
  if (!caption.empty()) {
    out += "<div class=\"cv-table-caption\">";
    append_shown(out, caption);
    out += "</div>";
  }
  out += "<table class=\"cv-table\">";
  if (const Json* headers = key_list(table, "headers"); headers != nullptr && !headers->empty()) {
    out += "<thead><tr>";
    for (const auto& header : *headers) {
      out += "<th>";
      append_shown(out, text_of(header));
      out += "</th>";
    }
    out += "</tr></thead>";
  }
  out += "<tbody>";
  if (const Json* rows = key_list(table, "rows")) {
    for (const auto& row : *rows) {
      out += "<tr>";
      // A row that is not a list still yields an empty table row, so the number of rows shown
      // matches the data. In the same way a null cell becomes an empty cell and the columns after
      // it keep their place.
      if (row.is_array()) {
        for (const auto& cell : row) {
          out += "<td>";
          append_shown(out, text_of(cell));
          out += "</td>";
        }
      }
      out += "</tr>";
    }
  }
  out += "</tbody></table>";
  const std::string footer = key_text(table, "footer");
  if (!footer.empty()) {
    out += "<div class=\"cv-table-footer\">";
    append_shown(out, footer);
    out += "</div>";
  }
}

// The "type" key picks the markup, and key_text makes missing keys read as empty. A block with an
// absent or unknown type therefore writes nothing, and a field without a label still shows its
// value after the colon.
void append_block(std::string& out, const Json& block, const Highlighter& highlight) {
  const std::string type = key_text(block, "type");
  if (type == "text") {
    out += "<p class=\"cv-preview-paragraph\">";
    append_marked(out, key_text(block, "text"), highlight);
    out += "</p>";
  } else if (type == "field") {
    out += "<div class=\"cv-preview-field\"><span class=\"cv-preview-label\">";
    append_shown(out, key_text(block, "label"));
    out += ":</span> <span class=\"cv-preview-field-value\">";
    append_shown(out, key_text(block, "value"));
    out += "</span></div>";
  } else if (type == "heading") {
    out += "<div class=\"cv-preview-label\" style=\"margin-bottom:6px\">";
    append_shown(out, key_text(block, "label"));
    out += "</div>";
  } else if (type == "table") {
    // The block itself is the table object: its caption, headers, rows and footer sit beside
    // "type".
    append_table(out, block);
  } else if (type == "markdown") {
    // Marked before rendering: a mark is plain text to Markdown.
    out += "<div class=\"cv-md\">";
    out += markdown_to_html(shown_text(key_text(block, "text")));
    out += "</div>";
  }
}

// The MIME type goes in as given, so the result is not yet fit for an attribute;
// build_preview_body_html escapes the whole URI when it writes src.
std::string data_uri(std::string_view mime_type, std::string_view bytes) {
  std::string uri = "data:";
  uri.append(mime_type).append(";base64,").append(base64_encode(bytes));
  return uri;
}

// Callers pass values that are already rounded, so the cast drops no fraction. std::to_string on
// the double itself would add six decimals, as in "30.000000".
std::string to_decimal(double whole) { return std::to_string(static_cast<long long>(whole)); }

}  // namespace

// ---- public ---------------------------------------------------------------------

std::string reading_time_label(std::string_view text) {
  // Ties go to the even neighbour: nearbyint under the default rounding mode.
  const double seconds = std::max(1.0, std::nearbyint(static_cast<double>(word_count(text)) * 60.0 / 200.0));
  // The unit is chosen after rounding to whole seconds: 100 words give 30 and "~30 sec read",
  // while 199 words give 59.7, which rounds to 60 and so reads "~1 min read". Minutes are rounded
  // from those seconds: 300 words are 90 seconds, a tie at 1.5 that goes to 2.
  if (seconds < 60.0) return "~" + to_decimal(seconds) + " sec read";
  return "~" + to_decimal(std::nearbyint(seconds / 60.0)) + " min read";
}

std::string seen_count_text(int seen_count) {
  // Zero and negative counts both read as a first sighting, so the plural choice below only has to
  // single out 1.
  if (seen_count <= 0) return "First time this week";
  return "Seen " + std::to_string(seen_count) + (seen_count == 1 ? " time" : " times") + " this week";
}

LabelledRows disclosure_rows_from_visibility(const LabelledRows& visibility) {
  LabelledRows rows;
  rows.reserve(visibility.size());
  for (const auto& [label, policy] : visibility) {
    std::string sentence;
    if (policy == "allow") {
      std::string lowered = label;
      // Lowers only an ASCII first letter, by the fixed distance of 32 between the cases, so that
      // the label reads on inside the sentence: "Email body" becomes "Full email body". A label
      // starting with a digit or a multi-byte character stays as it is.
      if (!lowered.empty() && lowered[0] >= 'A' && lowered[0] <= 'Z') lowered[0] = static_cast<char>(lowered[0] + 32);
      sentence = "Full " + lowered;
    } else if (policy == "redact") {
      sentence = label + ", with some fields redacted";
    } else {
      sentence = "None \u2014 not disclosed to Claude";
    }
    rows.emplace_back(label, std::move(sentence));
  }
  return rows;
}

Highlighter personal_data_highlighter(std::vector<std::string> categories) {
  // The empty function returned here is what append_marked tests for, so the detector is never run
  // when there is nothing to look for.
  if (categories.empty()) return {};
  // The categories are moved into the closure, so the highlighter stays usable after the caller's
  // list is gone.
  return [categories = std::move(categories)](std::string_view text) {
    Ranges code_points;
    for (const PIIMatch& match : scan_text(text)) {
      if (std::find(categories.begin(), categories.end(), match.category) != categories.end()) {
        code_points.emplace_back(match.start, match.end);
      }
    }
    if (code_points.empty()) return Ranges{};
    // The detector counts code points; the renderer cuts bytes.
    std::vector<std::size_t> offsets;
    for (const auto& [start, end] : code_points) {
      offsets.push_back(start);
      offsets.push_back(end);
    }
    // byte_offsets needs ascending input, while starts and ends were collected in match order.
    // Sorting and removing duplicates lets one pass over the text serve all matches, however they
    // overlap.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    const std::vector<std::size_t> bytes = byte_offsets(text, offsets);
    // Each code point looked up was put into `offsets` above, so lower_bound finds an exact hit
    // and its index is valid in `bytes`, which runs parallel. In "é 12" a match on code points
    // [2,4) becomes the bytes [3,5).
    const auto to_byte = [&](std::size_t code_point) {
      return bytes[static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), code_point) -
                                            offsets.begin())];
    };
    Ranges ranges;
    ranges.reserve(code_points.size());
    for (const auto& [start, end] : code_points) ranges.emplace_back(to_byte(start), to_byte(end));
    return ranges;
  };
}

// The sources are tried in a fixed order and the first three return at once, so a PDF, image or
// block list stands alone in the pane. Text and tables are the one pair that can appear together,
// text first.
std::string build_preview_body_html(const PreviewBody& body) {
  std::string out;
  if (!body.pdf_data_uri.empty()) {
    out += "<embed type=\"application/pdf\" src=\"";
    append_html_escaped(out, body.pdf_data_uri);
    out += "\" style=\"display:block;width:100%;height:100%;min-height:400px;border:0\">";
    return out;
  }
  if (!body.image_data_uri.empty()) {
    out += "<img src=\"";
    append_html_escaped(out, body.image_data_uri);
    out += "\" alt=\"\" style=\"display:block;max-width:100%\">";
    return out;
  }
  if (is_non_empty_list(body.blocks)) {
    for (const auto& block : *body.blocks) append_block(out, block, body.highlight);
    return out;
  }
  if (!body.details_text.empty()) append_text_fragment(out, body.details_text, body.highlight);
  if (body.tables != nullptr && body.tables->is_array()) {
    for (const auto& table : *body.tables) append_table(out, table);
  }
  // Tests the output rather than the inputs, so a table list whose entries all wrote nothing also
  // gets the placeholder. The empty highlighter keeps the placeholder itself unmarked.
  if (out.empty()) append_text_fragment(out, EMPTY_PANE_TEXT, {});
  return out;
}

// Builds the pane first, then the card's rows and captions. `content` must still have its borrowed
// tables and blocks alive during the call; the returned inputs hold the finished HTML instead of
// those pointers.
CardStackInputs card_stack_inputs(const CardContent& content) {
  const bool has_blocks = is_non_empty_list(content.preview_blocks);
  const bool has_tables = is_non_empty_list(content.preview_tables);

  PreviewBody body;
  // These strings own the bytes that the views in `body` point to, so they are declared outside
  // the branches and must live until build_preview_body_html has returned.
  std::string pdf_uri;
  std::string image_uri;
  if (!content.pdf_bytes.empty()) {
    pdf_uri = data_uri("application/pdf", content.pdf_bytes);
  } else if (!content.preview_bytes.empty() && content.preview_mime_type.starts_with("image/")) {
    image_uri = data_uri(content.preview_mime_type, content.preview_bytes);
  }
  body.pdf_data_uri = pdf_uri;
  body.image_data_uri = image_uri;
  // Text is held back only if there are tables to show in its place. With table_only set but an
  // empty table list, the details text still appears.
  body.details_text = content.table_only && has_tables && !has_blocks ? std::string_view() : content.details_text;
  body.tables = content.preview_tables;
  body.blocks = content.preview_blocks;
  // Without a category list the highlighter stays empty and nothing is marked; a list that is
  // present but empty ends the same way.
  if (content.pii_categories) body.highlight = personal_data_highlighter(*content.pii_categories);

  CardStackInputs inputs;
  inputs.layout = content.layout;
  inputs.title = content.title;
  inputs.is_read = content.is_read;
  inputs.preview_body_html = build_preview_body_html(body);
  if (content.accept_all_choices) {
    // Labels keep the order of the choices, one for each, so a label's position identifies its
    // choice. Only the hint is shown; the value stays out of the label.
    for (const auto& [value, hint] : *content.accept_all_choices) {
      inputs.accept_all_labels.push_back(hint.empty() ? "Always allow" : "Always allow \u2014 " + hint);
    }
  }

  inputs.destinations = content.destinations;
  inputs.preview = content.preview;
  // For a write, the effect that policy holds for the tool takes precedence over what the prompt
  // says: the first row labelled EFFECT_LABEL is overwritten in place, and a row is added at the
  // end if there is none. When policy has no text, the prompt's rows stand as they came.
  if (!content.is_read) {
    const std::string_view effect = policy::effect_for(content.tool);
    if (!effect.empty()) {
      const auto row = std::find_if(inputs.preview.begin(), inputs.preview.end(),
                                    [](const auto& pair) { return pair.first == EFFECT_LABEL; });
      if (row != inputs.preview.end()) {
        row->second = std::string(effect);
      } else {
        inputs.preview.emplace_back(std::string(EFFECT_LABEL), std::string(effect));
      }
    }
  }

  inputs.connector_icon_data_uri = icon_data_uri(connector_icon_path(content.connector));
  inputs.shield_icon_data_uri = icon_data_uri(shield_icon_path());
  inputs.seen_count_text = seen_count_text(content.seen_count);

  if (content.is_read) {
    // Rows for new information come first and the visibility sentences follow, so the order of
    // assigning and then appending matters: the assignment replaces the whole list.
    if (content.new_info) inputs.disclosure_rows = *content.new_info;
    if (content.visibility) {
      for (auto& row : disclosure_rows_from_visibility(*content.visibility)) {
        inputs.disclosure_rows.push_back(std::move(row));
      }
    }
  }

  if (content.temp_accept_eligible) {
    // The caption names what the window admits: this operation, this file.
    const auto& operations = policy::TOOL_TO_OPERATION();
    // An unknown tool and an operation without a caption both leave the view empty, and the
    // general TEMP_ACCEPT_DISCLOSURE_TEXT is used. An eligible card thus always explains what
    // approving it also allows.
    const auto op = operations.find(content.tool);
    const std::string_view caption =
        op == operations.end() ? std::string_view{} : policy::grace_window_caption(op->second);
    inputs.temp_accept_text = std::string(caption.empty() ? TEMP_ACCEPT_DISCLOSURE_TEXT : caption);
  }
  inputs.details_text = content.details_text;
  // Measured on the full details text, even when the pane shows something else, such as a PDF or
  // only the tables.
  inputs.preview_kicker = "Preview (" + reading_time_label(content.details_text) + ")";
  inputs.claude_reason = content.claude_reason;
  if (content.pii_categories) inputs.pii_categories = *content.pii_categories;
  if (content.write_content_flags) inputs.write_content_flags = *content.write_content_flags;
  inputs.upload_forced = content.upload_forced;
  // Drawn anew on each call, so two documents built from the same content differ in their nonce.
  inputs.nonce = new_csp_nonce();
  return inputs;
}

std::string build_card_html(const CardContent& content) { return build_card_stack_html(card_stack_inputs(content)); }

namespace {

// Copies the fields that both prompt kinds share; the card_content_from overloads add their own.
// Fields that neither step sets keep the defaults of CardContent, and card_stack_inputs relies on
// those to skip the parts that do not apply.
CardContent common_content(const CardPromptBase& prompt, bool is_read) {
  CardContent content;
  content.title = prompt.title;
  content.destinations = prompt.destinations;
  content.preview = prompt.preview;
  content.details_text = prompt.details_text;
  content.is_read = is_read;
  content.layout = prompt.layout;
  content.accept_all_choices = prompt.accept_all_choices;
  content.claude_reason = prompt.claude_reason;
  content.seen_count = prompt.seen_count;
  content.connector = prompt.connector;
  content.preview_bytes = prompt.preview_bytes;
  content.preview_mime_type = prompt.preview_mime_type;
  // The address of the value inside the optional, not a copy, with null for an absent one.
  // Resetting or reassigning the prompt's optional while the content is in use would leave this
  // pointer dangling.
  content.preview_tables = prompt.preview_tables ? &*prompt.preview_tables : nullptr;
  content.preview_blocks = prompt.preview_blocks ? &*prompt.preview_blocks : nullptr;
  content.table_only = prompt.table_only;
  return content;
}

}  // namespace

// Leaves pii_categories and pdf_bytes unset, so a write card's pane has no personal-data marks and
// no PDF. `tool` is needed for the effect row and the grace caption.
CardContent card_content_from(const WriteCardPrompt& prompt) {
  CardContent content = common_content(prompt, false);
  content.write_content_flags = prompt.write_content_flags;
  content.upload_forced = prompt.upload_forced;
  content.temp_accept_eligible = prompt.temp_accept_eligible;
  content.tool = prompt.tool;
  return content;
}

// Leaves `tool` empty and temp_accept_eligible false, which is consistent with is_read: the effect
// row is skipped and no temporary-accept text is produced.
CardContent card_content_from(const ReadCardPrompt& prompt) {
  CardContent content = common_content(prompt, true);
  content.pii_categories = prompt.pii_categories;
  content.visibility = prompt.visibility;
  content.pdf_bytes = prompt.pdf_bytes;
  content.new_info = prompt.new_info;
  return content;
}

}  // namespace corvane::web
