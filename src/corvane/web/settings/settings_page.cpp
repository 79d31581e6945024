// The settings page document: title, styles, the empty "app" container, the
// snapshot as data and the page script (resources/settings/), each style and
// script element carrying the response's nonce. Values reach the page only
// as JSON inside a script element, with "<" escaped, and the script escapes
// each one before it meets markup.
#include "corvane/web/settings/settings_page.hpp"

#include "corvane/content/markdown_render.hpp"
#include "corvane/web/approvals/approval_document.hpp"  // nonce_or_fresh
#include "corvane/web/approvals/document_text.hpp"

namespace corvane::web {

namespace {

std::string_view resource(std::string_view path) { return required_resource("settings page", path); }

void open_element(std::string& out, std::string_view tag, std::string_view nonce) {
  out += '<';
  out += tag;
  out += " nonce=\"";
  out += nonce;  // checked by nonce_or_fresh: letters, digits, "_" and "-"
  out += "\">";
}

}  // namespace

nlohmann::ordered_json settings_snapshot_for_page(const nlohmann::ordered_json& snapshot) {
  nlohmann::ordered_json out = snapshot;
  if (!out.is_object()) return out;
  auto general = out.find("general");
  if (general == out.end() || !general->is_object()) return out;
  auto url = general->find("update_release_url");
  if (url == general->end()) return out;
  // A release address comes from the network; only a web or mail address
  // may become the "Download" link.
  if (!url->is_string() || !is_safe_url(url->get<std::string>())) *url = "";
  return out;
}

std::string settings_page_document(const nlohmann::ordered_json& snapshot, std::string_view nonce,
                                   std::string_view initial_section) {
  const std::string n = detail::nonce_or_fresh(nonce);
  std::string out = "<title>";
  out += SETTINGS_PAGE_TITLE;
  out += "</title>\n";
  open_element(out, "style", n);
  out += resource("web_shell/tokens.css");
  out += '\n';
  out += resource("settings/settings.css");
  out += "</style>\n<div id=\"app\"></div>\n";
  open_element(out, "script", n);
  out += "window.__cvInitialState = ";
  out += script_json(settings_snapshot_for_page(snapshot));
  out += ";</script>\n";
  if (!initial_section.empty()) {
    open_element(out, "script", n);
    out += "window.__cvInitialSection = ";
    out += script_json(nlohmann::ordered_json(std::string(initial_section)));
    out += ";</script>\n";
  }
  open_element(out, "script", n);
  out += resource("settings/settings.js");
  out += "</script>\n";
  return out;
}

}  // namespace corvane::web
