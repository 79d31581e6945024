// What the approval card and the dialog documents share: the embedded
// stylesheet, the document frame with its one nonce-carrying style and script
// element, the page rules for a one-viewport column, the button controls and
// the in-page script that turns a press into the page-to-host message.
// Internal to corvane_web; callers use approval_card.hpp and
// approval_dialogs.hpp.
#pragma once

#include <string>
#include <string_view>

namespace corvane::web::detail {

inline constexpr std::string_view PRODUCT_NAME = "Corvane";

// Appends `text` as the approval pages show every value: shown_text, then
// escaped for HTML text and attributes.
void append_shown(std::string& out, std::string_view text);

// The approval window stylesheet, read once. Throws RuntimeError when the
// resource is missing from the build.
std::string_view approval_stylesheet();

// A given nonce checked against the characters extract_csp_nonce accepts
// (InvalidValueError otherwise), or a fresh one when none or empty is given.
std::string nonce_or_fresh(std::string_view given);

// Body rules every approval document uses: `width_px` wide or the viewport,
// whichever is smaller, centred, one viewport high, a vertical column with
// `padding`; below 700 px of viewport an ordinary scrolling page.
std::string frame_rules(int width_px, std::string_view padding);

// The product name as the document's level-1 heading, styled as the small
// kicker line above the title.
void append_product_heading(std::string& out, std::string_view inner_html = {});

// One control: a plain element with role "button", its label as accessible
// name, disabled until the in-page script enables it. `extra_attributes`
// (starting with a space) is markup we write ourselves, never outside text.
struct Control {
  std::string_view label;
  std::string_view action;
  std::string_view classes;
  std::string_view extra_attributes;
};
void append_control(std::string& out, const Control& control);

// The approving control (marked data-cv-primary): it answers only to a click,
// so it says so, as its accessible description and as a hint shown while it
// has the keyboard focus.
void append_click_only_control(std::string& out, const Control& control, std::string_view hint);

// The complete document: doctype, head with `title`, one <style nonce>
// holding the stylesheet then `page_rules`, the body with `body_html` as its
// main landmark, and last one <script nonce> whose Escape key resolves the
// control with action `escape_action`.
std::string render_document(std::string_view nonce, std::string_view title, std::string_view page_rules,
                            std::string_view body_html, std::string_view escape_action);

}  // namespace corvane::web::detail
