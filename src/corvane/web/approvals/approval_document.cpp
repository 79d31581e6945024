// The frame, stylesheet, controls, nonce rule and in-page script shared by
// the approval card and the dialog documents. Both are served under a
// content-security policy that admits only the nonce-carrying style and
// script elements, so everything a document needs is written inline here and
// nothing refers to the network.
#include "corvane/web/approvals/approval_document.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>

#include "corvane/embedded_resources.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/shown_text.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/http/csp_nonce.hpp"

namespace corvane::web {

namespace {

// Assembles a whole approval page as one string and supplies the pieces its callers build the body
// from. Callers append headings and controls to a body string, then render_document wraps it with
// the stylesheet, the page's own rules and the script, writing one nonce on both the style and the
// script element. extract_csp_nonce reads that nonce back out of a finished document, so the
// character set tested here has to cover each nonce that goes in. The markup and the script are
// tied together by the data-cv attributes: a control is inert until the script clears its
// aria-disabled mark.
bool is_nonce_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The explicit empty test is needed because all_of accepts an empty range.
bool is_nonce(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_nonce_char);
}

// render_document writes this exact text and extract_csp_nonce searches for it, so a change to the
// tag's form keeps both in step only while they share this constant.
constexpr std::string_view SCRIPT_TAG_OPEN = "<script nonce=\"";

// Controls start disabled in the markup and are enabled only once the whole
// document has loaded, so a press during loading never answers. Approving
// (data-cv-primary) answers only to a click: a reflexive Enter or Space can
// never approve, while Escape always gives the safe answer.
constexpr std::string_view SCRIPT_BODY = R"JS(
  var CONTROLS = "[data-cv-action]";
  function enable() {
    var controls = document.querySelectorAll(CONTROLS);
    for (var i = 0; i < controls.length; i++) {
      controls[i].removeAttribute("aria-disabled");
      controls[i].tabIndex = 0;
    }
  }
  function post(message) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var cv = handlers && handlers.cv;
    if (cv && typeof cv.postMessage === "function") cv.postMessage(message);
  }
  function resolve(control) {
    if (!control || control.getAttribute("aria-disabled") === "true") return;
    var action = control.getAttribute("data-cv-action");
    if (!action) return;
    var message = { action: "resolve", result: action };
    var index = control.getAttribute("data-cv-index");
    if (index !== null) message.result = parseInt(index, 10);
    var choice = control.getAttribute("data-cv-choice");
    if (choice !== null) message.choice = parseInt(choice, 10);
    post(message);
  }
  // A clamped value that does not fit shows its "Show all", which opens it
  // whole; nothing that was cut stays unmarked.
  function markCuts() {
    var values = document.querySelectorAll("[data-cv-clamp]");
    for (var i = 0; i < values.length; i++) {
      var cut = values[i].scrollHeight > values[i].clientHeight + 1;
      values[i].parentNode.classList.toggle("cv-cut", cut);
      var more = values[i].parentNode.querySelector(".cv-more");
      if (more) more.hidden = !cut;
    }
  }
  function openCut(more) {
    var row = more.parentNode;
    var value = row.querySelector("[data-cv-clamp]");
    if (value) {
      value.removeAttribute("data-cv-clamp");
      value.removeAttribute("style");
    }
    row.classList.remove("cv-cut");
    more.hidden = true;
  }
  window.__cvEnableButtons = enable;
  document.addEventListener("DOMContentLoaded", enable);
  document.addEventListener("DOMContentLoaded", markCuts);
  window.addEventListener("load", markCuts);
  window.addEventListener("resize", markCuts);
  document.body.addEventListener("click", function (event) {
    var target = event.target;
    var more = target && target.closest ? target.closest(".cv-more") : null;
    if (more) {
      openCut(more);
      return;
    }
    resolve(target && target.closest ? target.closest(CONTROLS) : null);
  });
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape") {
      event.preventDefault();
      resolve(document.querySelector('[data-cv-action="' + ESCAPE_ACTION + '"]'));
      return;
    }
    if (event.key !== "Enter" && event.key !== " ") return;
    var focused = document.activeElement;
    if (!focused || !focused.matches || !focused.matches(CONTROLS)) return;
    if (focused.hasAttribute("data-cv-primary")) return;
    event.preventDefault();
    resolve(focused);
  });
})();
)JS";

}  // namespace

// The same nonce the security-headers layer mints for every other page.
std::string new_csp_nonce() { return new_nonce(); }

// Returns the nonce of the first script tag that has a well-formed one, or nullopt when there is
// none. A match that fails the check does not end the search: a tag with an empty nonce leaves
// value_end equal to value_begin, and the loop looks on from the next character.
std::optional<std::string> extract_csp_nonce(std::string_view document) {
  for (auto start = document.find(SCRIPT_TAG_OPEN); start != std::string_view::npos;
       start = document.find(SCRIPT_TAG_OPEN, start + 1)) {
    const std::size_t value_begin = start + SCRIPT_TAG_OPEN.size();
    std::size_t value_end = value_begin;
    while (value_end < document.size() && is_nonce_char(document[value_end])) ++value_end;
    // The value must be closed directly by a quote and ">", so a nonce broken by a foreign
    // character is rejected whole, not cut short. value_end is at most document.size(), so substr
    // cannot throw; at the end of the text it gives a shorter view that fails the comparison.
    if (value_end > value_begin && document.substr(value_end, 2) == "\">") {
      return std::string(document.substr(value_begin, value_end - value_begin));
    }
  }
  return std::nullopt;
}

namespace detail {

void append_shown(std::string& out, std::string_view text) { append_html_escaped(out, shown_text(text)); }

std::string_view approval_stylesheet() {
  // The lookup runs on the first call only and its outcome is kept, a failed one included, so
  // after a miss each later call throws as well.
  static const std::optional<std::string_view> stylesheet = find_resource("approval_window/styles.css");
  if (!stylesheet) throw RuntimeError("The approval window stylesheet is missing from the program's resources.");
  return *stylesheet;
}

std::string nonce_or_fresh(std::string_view given) {
  if (given.empty()) return new_csp_nonce();
  // The nonce goes into attributes and the response's policy header, and the
  // card route recovers it with extract_csp_nonce: anything else would break
  // the document or the header.
  if (!is_nonce(given)) {
    throw InvalidValueError("A content-security nonce may contain only letters, digits, \"_\" and \"-\".");
  }
  return std::string(given);
}

// The padding is counted inside the width because of border-box: 440 gives a column of
// min(440px,100%) in total. The body hides its overflow, so on wide viewports long content needs a
// scrolling region of its own. The media block has to follow the body rule, since at equal
// specificity the later rule wins.
std::string frame_rules(int width_px, std::string_view padding) {
  std::string rules = "html{height:100%}body{box-sizing:border-box;width:min(";
  rules += std::to_string(width_px);
  rules += "px,100%);height:100vh;margin:0 auto;display:flex;flex-direction:column;padding:";
  rules += padding;
  rules +=
      ";overflow:hidden}"
      "@media (max-width:699.98px){body{height:auto;min-height:100vh;overflow:visible}}";
  return rules;
}

// inner_html is written as markup without escaping and lands before the product name.
void append_product_heading(std::string& out, std::string_view inner_html) {
  out += "<h1 class=\"cv-kicker\">";
  out += inner_html;
  out += PRODUCT_NAME;
  out += "</h1>";
}

// Only the label is escaped, once as the accessible name and once as the visible text. Action,
// classes and extra attributes are written as they are, so they must be fixed markup.
void append_control(std::string& out, const Control& control) {
  out += "<div class=\"";
  out += control.classes;
  out += "\" role=\"button\" aria-label=\"";
  append_shown(out, control.label);
  // While this attribute is "true" the script's resolve ignores the control; enable removes it
  // once the document is parsed.
  out += "\" aria-disabled=\"true\" data-cv-action=\"";
  out += control.action;
  out += '"';
  out += control.extra_attributes;
  out += '>';
  append_shown(out, control.label);
  out += "</div>";
}

// The key handler returns early on data-cv-primary, which is what keeps Enter and Space from
// confirming. The hint's id is fixed, so a document can hold only one such control.
void append_click_only_control(std::string& out, const Control& control, std::string_view hint) {
  // Control holds views, so the joined attributes need a string of their own that outlives the
  // append_control call.
  std::string attributes(control.extra_attributes);
  attributes += " data-cv-primary aria-describedby=\"cv-click-hint\"";
  out += "<span class=\"cv-click-only\">";
  append_control(out, {control.label, control.action, control.classes, attributes});
  out += "<span class=\"cv-click-hint\" id=\"cv-click-hint\">";
  append_html_escaped(out, hint);
  out += "</span></span>";
}

std::string render_document(std::string_view nonce, std::string_view title, std::string_view page_rules,
                            std::string_view body_html, std::string_view escape_action) {
  // The action lands inside a script string literal: only our own plain
  // identifiers belong there.
  assert(std::all_of(escape_action.begin(), escape_action.end(), is_nonce_char));
  const std::string_view stylesheet = approval_stylesheet();
  std::string out;
  // This is an estimate to spare reallocations, not a limit: escaping can lengthen the title and
  // the string still grows.
  out.reserve(stylesheet.size() + page_rules.size() + body_html.size() + SCRIPT_BODY.size() + title.size() + 512);
  out +=
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
  append_shown(out, title);
  out += "</title>\n<style nonce=\"";
  out += nonce;
  out += "\">\n";
  out += stylesheet;
  out += '\n';
  // The page rules follow the shared stylesheet so that they win where both set the same property
  // at equal specificity.
  out += page_rules;
  out += "\n</style>\n</head>\n<body>\n<main class=\"cv-main\">\n";
  out += body_html;
  out += "\n</main>\n";
  // The script comes after the main element, inside the body, because it attaches a listener to
  // document.body as soon as it runs.
  out += SCRIPT_TAG_OPEN;
  out += nonce;
  // The function opened here is closed by the last line of SCRIPT_BODY. ESCAPE_ACTION is declared
  // between the two, in the scope where the key handler reads it.
  out += "\">\n(function () {\n  \"use strict\";\n  var ESCAPE_ACTION = \"";
  out += escape_action;
  out += "\";";
  out += SCRIPT_BODY;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace detail

}  // namespace corvane::web
