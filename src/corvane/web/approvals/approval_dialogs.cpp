// The confirmation and choice documents: fixed shapes inside the shared
// document frame, with the card's stylesheet, nonce rule and script. Every
// text is shown as the card shows values (shown_text) and escaped; option
// texts are shown, never interpreted.
#include "corvane/web/approvals/approval_dialogs.hpp"

#include <algorithm>
#include <string_view>

#include "corvane/content/html_escape.hpp"
#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/approvals/approval_document.hpp"

namespace corvane::web {

namespace {

// Builds two complete HTML documents, a confirmation and a choice, and the label and value pairs
// that sum each of them up. Each builder fills a body string in reading order, heading first and
// button row last, then passes it to dialog_document, which adds the layout rules and a fresh
// nonce. Escape is bound there to the action "cancel", so each body has to contain a control with
// that action or the key finds nothing to resolve. Nothing is kept between calls.
constexpr std::string_view DIALOG_PADDING = "24px 28px";
constexpr std::string_view DIALOG_RULES =
    "h2{font-size:19px;margin:0 0 12px}"
    ".cv-choice-list{display:flex;flex-direction:column;gap:6px}";

// An empty line counts as blank too, because all_of is true for an empty range.
bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

constexpr std::string_view CONFIRM_HINT =
    "Click to confirm. Keys never confirm here: Enter and Space do nothing, Escape cancels.";

void append_heading(std::string& out, std::string_view title) {
  detail::append_product_heading(out);
  out += "\n<h2>";
  detail::append_shown(out, title);
  out += "</h2>\n";
}

// The title is passed on raw because render_document escapes it. The body goes in as it stands, so
// callers must have escaped every text in it already.
std::string dialog_document(int width, std::string_view title, std::string_view body) {
  std::string rules = detail::frame_rules(width, DIALOG_PADDING);
  rules += DIALOG_RULES;
  return detail::render_document(new_csp_nonce(), title, rules, body, "cancel");
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    // Skipping comes before the separator test, so "a", "", "b" gives "a\nb" with no gap.
    if (is_blank(line)) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

PreviewFields dialog_preview(const ConfirmationText& text) {
  return {{"Dialog", text.title}, {"Message", joined_lines(text.message_lines)}};
}

PreviewFields dialog_preview(const ChoiceText& text) {
  return {{"Dialog", text.title}, {"Question", text.prompt}, {"Options", joined_lines(text.options)}};
}

std::string build_confirmation_html(const ConfirmationText& text) {
  std::string body;
  append_heading(body, text.title);
  body += "<div class=\"cv-scroll-region cv-scroll\">";
  for (const std::string& line : text.message_lines) {
    if (is_blank(line)) continue;  // an empty line would only be an empty paragraph
    body += "<p>";
    detail::append_shown(body, line);
    body += "</p>";
  }
  body += "</div>\n<div class=\"cv-btn-row\"><div class=\"cv-btn-row-left\">";
  detail::append_control(body, {text.cancel_label, "cancel", "cv-btn cv-btn-deny", ""});
  body += "</div>";
  detail::append_click_only_control(body, {text.confirm_label, "confirm", "cv-btn cv-btn-primary", ""}, CONFIRM_HINT);
  body += "</div>";
  return dialog_document(CONFIRM_WIDTH, text.title, body);
}

std::string build_choice_html(const ChoiceText& text) {
  std::string body;
  append_heading(body, text.title);
  body += "<p>";
  detail::append_shown(body, text.prompt);
  body += "</p>\n<div class=\"cv-scroll-region cv-scroll cv-choice-list\">";
  // The index sent back is the position in text.options, so no option may be skipped here, not
  // even a blank one. The third option carries data-cv-index="2", and the script then posts the
  // number 2 as the result in place of the word "choice".
  for (std::size_t i = 0; i < text.options.size(); ++i) {
    const std::string index = " data-cv-index=\"" + std::to_string(i) + "\"";
    detail::append_control(body, {text.options[i], "choice", "cv-choice-row", index});
  }
  body += "</div>\n<div class=\"cv-btn-row\"><div class=\"cv-btn-row-left\">";
  detail::append_control(body, {text.cancel_label, "cancel", "cv-btn cv-btn-deny", ""});
  body += "</div></div>";
  return dialog_document(PICKER_WIDTH, text.title, body);
}

}  // namespace corvane::web
