// Lays out one approval card: header, the stacked sections of the left
// column, the optional preview pane, the grace caption and the button row,
// inside the shared document frame. Every text value is escaped here; only
// the icon data URIs and the already safe preview fragment go in as given.
#include "corvane/web/approvals/approval_card.hpp"

#include <array>

#include "corvane/errors.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/web/approvals/approval_document.hpp"

namespace corvane::web {

namespace {

constexpr int NARROW_WIDTH = 610;
constexpr int WIDE_WIDTH = 980;

struct ClampRule {
  std::string_view label;
  int lines;
};
constexpr std::array<ClampRule, 4> CLAMP_RULES = {{
    {"Attendees", 3},
    {"Participants", 3},
    {"Effect", 3},
    {"Description", 4},
}};

// Background, border, ink and tag background of one risk card variant.
struct RiskStyle {
  std::string_view message;
  std::string_view background;
  std::string_view border;
  std::string_view ink;
  std::string_view tag_background;
};
constexpr RiskStyle RISK_REVIEW = {"Review carefully before approving", "--color-accent-2-100",
                                   "--color-accent-2-300", "--color-accent-2-800", "--color-accent-2-200"};
constexpr RiskStyle RISK_WRITE = {"This message appears to contain", "--pii-w-bg", "--pii-w-border", "--pii-w-ink",
                                  "--pii-w-tagbg"};

constexpr std::string_view DETAILS_KICKER = "Details";

constexpr std::string_view ALLOW_HINT =
    "Click to allow. Keys never approve here: Enter and Space do nothing, Escape denies.";

int layout_width(std::string_view layout) {
  if (layout == NARROW) return NARROW_WIDTH;
  if (layout == WIDE) return WIDE_WIDTH;
  throw InvalidValueError("Unknown approval card layout \"" + std::string(layout) +
                          "\"; expected \"narrow\" or \"wide\".");
}

void append_header(std::string& out, const CardStackInputs& in) {
  out += "<div class=\"cv-head\"><div>";
  std::string icon;
  if (!in.connector_icon_data_uri.empty()) {
    icon += "<img src=\"";
    append_html_escaped(icon, in.connector_icon_data_uri);
    icon += "\" width=\"20\" height=\"20\" alt=\"\">";
  }
  detail::append_product_heading(out, icon);
  if (!in.seen_count_text.empty()) {
    out += "<div class=\"card-meta\">";
    append_html_escaped(out, in.seen_count_text);
    out += "</div>";
  }
  out += "<div class=\"cv-head-title\"><h2>";
  detail::append_shown(out, in.title);
  out += in.is_read
             ? "</h2><span class=\"cv-pill\" style=\"background:var(--color-accent-100);"
               "color:var(--color-accent-700)\">Read</span>"
             : "</h2><span class=\"cv-pill\" style=\"background:var(--color-accent-2-100);"
               "color:var(--color-accent-2-700)\">Write</span>";
  out += "</div></div>";
  if (!in.shield_icon_data_uri.empty()) {
    out += "<img class=\"cv-head-shield\" src=\"";
    append_html_escaped(out, in.shield_icon_data_uri);
    out += "\" alt=\"\">";
  }
  out += "</div>\n";
}

// A section's opening with its kicker; a write card's kickers take the write
// accent so the two kinds of card are told apart at a glance.
void open_section(std::string& out, std::string_view kicker, bool write_accent) {
  out += write_accent ? "<section class=\"card\"><div class=\"card-kicker\" style=\"color:var(--color-accent-2-700)\">"
                      : "<section class=\"card\"><div class=\"card-kicker\">";
  append_html_escaped(out, kicker);
  out += "</div>";
}

// A value is clamped so a card's height follows from its row count, never
// from the length of a value. A clamped value that does not fit is marked
// as cut and its "Show all" opens it whole (the in-page script measures it).
// A row that says where data goes or who is told leads, in its own style,
// and is cut only at DESTINATION_LINE_CLAMP lines: eighty recipients would
// otherwise push the subject and the effect below the fold. Its label says
// how many it names (counted_label).
void append_row(std::string& out, const std::string& label, const std::string& value, bool destination) {
  out += destination ? "<div class=\"cv-kv cv-dest\"><span>" : "<div class=\"cv-kv\"><span>";
  detail::append_shown(out, label);
  out += "</span><span class=\"cv-value\" title=\"";
  detail::append_shown(out, value);
  out += "\" data-cv-clamp";
  if (const int lines = destination ? DESTINATION_LINE_CLAMP : line_clamp_for(label); lines != DEFAULT_LINE_CLAMP) {
    out += " style=\"-webkit-line-clamp:";
    out += std::to_string(lines);
    out += '"';
  }
  out += '>';
  detail::append_shown(out, value);
  out += "</span><button type=\"button\" class=\"cv-more\" hidden>Show all</button></div>";
}

void append_rows_section(std::string& out, std::string_view kicker, bool write_accent, const LabelledRows& rows,
                         const LabelledRows& destinations = {}) {
  open_section(out, kicker, write_accent);
  for (const auto& [label, value] : destinations) append_row(out, label, value, true);
  for (const auto& [label, value] : rows) append_row(out, label, value, false);
  out += "</section>\n";
}

// The body text of a narrow write card: without it the details that
// connectors word for such cards (what a calendar write or a filter update
// does) would reach no one. Kept whole, line breaks and all.
void append_details_section(std::string& out, const CardStackInputs& in) {
  open_section(out, DETAILS_KICKER, true);
  out += "<div class=\"cv-details\">";
  detail::append_shown(out, in.details_text);
  out += "</div></section>\n";
}

void append_reason_section(std::string& out, const CardStackInputs& in) {
  open_section(out, in.is_read ? "Why Claude needs more data" : "Why Claude is doing this", !in.is_read);
  out += "<p class=\"cv-quote\" title=\"";
  detail::append_shown(out, in.claude_reason);
  out += "\">\u201c";
  detail::append_shown(out, in.claude_reason);
  out += "\u201d</p><div class=\"card-meta\">Claude\u2019s stated reason \u00b7 unverified</div></section>\n";
}

void append_risk_card(std::string& out, const CardStackInputs& in) {
  const std::vector<std::string>* tags = &in.pii_categories;
  const RiskStyle* style = &RISK_REVIEW;
  if (in.pii_categories.empty()) {
    if (in.write_content_flags.empty()) return;
    tags = &in.write_content_flags;
    if (!in.upload_forced) style = &RISK_WRITE;
  }
  out += "<section class=\"card\" style=\"background:var(";
  out += style->background;
  out += ");border-color:var(";
  out += style->border;
  out += ");color:var(";
  out += style->ink;
  out += ")\"><div class=\"card-kicker\" style=\"color:var(";
  out += style->ink;
  out += ")\">Possible PII detected</div><div>\u26a0\ufe0f ";
  out += style->message;
  out += "</div><div>";
  for (const std::string& tag : *tags) {
    out += "<span class=\"tag\" style=\"background:var(";
    out += style->tag_background;
    out += ")\">";
    append_html_escaped(out, tag);
    out += "</span>";
  }
  out += "</div></section>\n";
}

std::string left_column(const CardStackInputs& in) {
  std::string out;
  append_header(out, in);
  if (!in.preview.empty() || !in.destinations.empty()) {
    append_rows_section(out, in.is_read ? "What Claude already knows" : "Action to perform", !in.is_read, in.preview,
                        in.destinations);
  }
  if (in.layout == NARROW && !in.is_read && !in.details_text.empty()) append_details_section(out, in);
  if (!in.claude_reason.empty()) append_reason_section(out, in);
  append_risk_card(out, in);
  if (in.is_read && !in.disclosure_rows.empty()) {
    append_rows_section(out, "What will be provided to Claude", false, in.disclosure_rows);
  }
  return out;
}

void append_always_allow(std::string& out, const std::vector<std::string>& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string choice = " data-cv-choice=\"" + std::to_string(i) + "\"";
    detail::append_control(out, {labels[i], "accept_all", "cv-btn-link", choice});
  }
}

void append_buttons(std::string& out, const std::vector<std::string>& accept_all_labels) {
  // Several Always allow choices get a row of their own above the decision.
  if (accept_all_labels.size() >= 2) {
    out += "<div class=\"cv-btn-row cv-btn-row-candidates\">";
    append_always_allow(out, accept_all_labels);
    out += "</div>\n";
  }
  out += "<div class=\"cv-btn-row\"><div class=\"cv-btn-row-left\">";
  detail::append_control(out, {"Deny", "deny", "cv-btn cv-btn-deny", ""});
  if (accept_all_labels.size() == 1) append_always_allow(out, accept_all_labels);
  out += "</div>";
  detail::append_click_only_control(out, {"Allow once", "accept", "cv-btn cv-btn-primary", ""}, ALLOW_HINT);
  out += "</div>";
}

}  // namespace

int line_clamp_for(std::string_view label) {
  for (const ClampRule& rule : CLAMP_RULES) {
    if (rule.label == label) return rule.lines;
  }
  return DEFAULT_LINE_CLAMP;
}

std::string build_card_stack_html(const CardStackInputs& in) {
  const std::string nonce = detail::nonce_or_fresh(in.nonce.value_or(""));
  const int width = layout_width(in.layout);

  std::string body;
  if (in.layout == WIDE) {
    body += "<div class=\"cv-wide-row cv-scroll-region\"><div class=\"cv-wide-left cv-scroll\">\n";
    body += left_column(in);
    body += "</div><div class=\"cv-wide-right cv-scroll\">";
    if (!in.preview_kicker.empty()) {
      body += "<div class=\"card-kicker\">";
      append_html_escaped(body, in.preview_kicker);
      body += "</div>";
    }
    body += in.preview_body_html;
    body += "</div></div>\n";
  } else {
    body += "<div class=\"cv-scroll-region cv-scroll\">\n";
    body += left_column(in);
    body += "</div>\n";
  }
  if (!in.temp_accept_text.empty()) {
    body += "<p class=\"card-meta\" style=\"margin:10px 0 0\">";
    append_html_escaped(body, in.temp_accept_text);
    body += "</p>\n";
  }
  append_buttons(body, in.accept_all_labels);

  std::string rules = detail::frame_rules(width, "26px 30px 24px 24px");
  rules += in.is_read ? "body{box-shadow:inset 6px 0 0 var(--color-accent-500)}"
                      : "body{box-shadow:inset 6px 0 0 var(--color-accent-2-500)}";
  return detail::render_document(nonce, in.title + " \u2014 Corvane", rules, body, "deny");
}

}  // namespace corvane::web
