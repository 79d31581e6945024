// Storage markup is read twice: as XML (pugixml, fragments allowed, no
// DOCTYPE, no entity ever expanded), which is how Confluence stores it, and
// with our HTML tokenizer, which is how a browser would meet what survives;
// a mention hidden from one reading (in a <script> or a CDATA section) is
// found by the other. Both feed one reader of start tags, end tags and text.
#include "corvane/connectors/atlassian/confluence_storage_reach.hpp"

#include <pugixml.hpp>

#include <algorithm>

#include "corvane/connectors/browser_addresses.hpp"
#include "corvane/connectors/outward_links.hpp"
#include "corvane/content/html_tokenizer.hpp"

namespace corvane::connectors::confluence {
namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

const std::string* attribute_of(const Attributes& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

void add_once(std::vector<std::string>& items, std::string item) {
  if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

// An address read from markup as the reader's browser, or Confluence
// itself, reads it: spaces, backslashes and "//host" included; the
// address as it resolves, or the text itself where it resolves to the
// page's own site.
std::string resolved(const std::string& address) { return outside_address(address).value_or(address); }

// A macro's address parameter: the widget and RSS macros take a host
// without a scheme ("evil.example/x") as a web address.
bool is_address_parameter(std::string_view name) { return name == "url" || name == "src"; }

// The html macro shows its body to readers as raw HTML, which may hold
// another such body only as text; the bound is for hostile nesting.
constexpr int MAX_HTML_DEPTH = 4;

bool is_html_macro(std::string_view name) { return ascii_lower(name) == "html"; }

// Script in the html macro's body builds whatever address it likes when
// the page is read: no address can be read from it.
constexpr std::string_view SCRIPT_REACH = "the html macro runs script, which may load any address";

class ReachReader {
 public:
  // `html_depth` above zero: reading the body of an html macro, as a
  // browser meets it.
  explicit ReachReader(StorageReach& reach, int html_depth = 0) : reach_(reach), html_depth_(html_depth) {}

  void start(const std::string& name, const Attributes& attributes) {
    for (const auto& [phrase, address] : loaded_addresses(name, attributes)) add_once(reach_.loaded, phrase + " " + address);
    if (html_depth_ > 0) note_script(name, attributes);
    if (name == "ac:plain-text-body") {
      in_body_ = true;
      body_text_.clear();
    }
    if (name == "style") ++style_depth_;
    if (name == "ac:link") {
      ++link_depth_;
      link_target_.clear();
      link_body_.clear();
    } else if (name == "ri:user") {
      // Older pages name people by user key or user name.
      for (const char* key : {"ri:account-id", "ri:userkey", "ri:username"}) {
        const std::string* id = attribute_of(attributes, key);
        if (id != nullptr && !id->empty() && link_depth_ > 0) {
          add_once(reach_.mentioned, *id);
          break;
        }
      }
    } else if (name == "ri:url") {
      const std::string* value = attribute_of(attributes, "ri:value");
      if (value == nullptr || value->empty()) return;
      if (link_depth_ > 0) {
        link_target_ = *value;
      } else if (image_depth_ > 0) {
        add_once(reach_.loaded, "image " + resolved(*value));
      } else {
        add_once(reach_.loaded, macro_phrase() + resolved(*value));
      }
    } else if (name == "ac:image") {
      ++image_depth_;
    } else if (name == "ac:structured-macro" || name == "ac:macro") {
      const std::string* macro = attribute_of(attributes, "ac:name");
      macros_.push_back(macro == nullptr ? std::string() : *macro);
    } else if (name == "ac:parameter") {
      const std::string* parameter = attribute_of(attributes, "ac:name");
      in_parameter_ = true;
      parameter_name_ = parameter == nullptr ? std::string() : ascii_lower(*parameter);
      parameter_text_.clear();
    } else if (name == "a") {
      const std::string* href = attribute_of(attributes, "href");
      in_anchor_ = true;
      anchor_href_ = href == nullptr ? std::string() : *href;
      anchor_card_ = attribute_of(attributes, "data-card-appearance") != nullptr;
      anchor_text_.clear();
    }
  }

  void end(const std::string& name) {
    if (name == "style" && style_depth_ > 0) --style_depth_;
    if (name == "ac:plain-text-body" && in_body_) {
      in_body_ = false;
      if (!macros_.empty() && is_html_macro(macros_.back())) read_html_body(body_text_);
    }
    if (name == "ac:link" && link_depth_ > 0) {
      --link_depth_;
      const std::string body = trimmed(link_body_);
      if (!link_target_.empty() && !body.empty() && body != link_target_) {
        add_once(reach_.links, link_line(body, link_target_));
      }
      link_target_.clear();
    } else if (name == "ac:image" && image_depth_ > 0) {
      --image_depth_;
    } else if ((name == "ac:structured-macro" || name == "ac:macro") && !macros_.empty()) {
      macros_.pop_back();
    } else if (name == "ac:parameter" && in_parameter_) {
      in_parameter_ = false;
      const std::string value = trimmed(parameter_text_);
      if (const auto address = outside_address(value)) {
        add_once(reach_.loaded, macro_phrase() + *address);
      } else if (is_address_parameter(parameter_name_) && !value.empty() &&
                 std::string_view("/#?").find(value.front()) == std::string_view::npos) {
        add_once(reach_.loaded, macro_phrase() + value);
      }
    } else if (name == "a" && in_anchor_) {
      in_anchor_ = false;
      const auto target = outside_address(anchor_href_);
      if (!target) return;
      const std::string text = trimmed(anchor_text_);
      if (anchor_card_) {
        add_once(reach_.links, *target + " (shown as a card Confluence fetches)");
      } else if (!text.empty() && text != anchor_href_ && text != *target) {
        add_once(reach_.links, link_line(text, *target));
      }
    }
  }

  void text(std::string_view text) {
    if (style_depth_ > 0) {
      for (const auto& address : css_addresses(text)) add_once(reach_.loaded, "style sheet " + address);
    }
    if (in_anchor_) anchor_text_ += text;
    if (link_depth_ > 0) link_body_ += text;
    if (in_parameter_) parameter_text_ += text;
    if (in_body_) body_text_ += text;
  }

 private:
  // A script element, an event handler or a javascript: address (which a
  // browser reads with its tabs and line breaks dropped); a frame's inline
  // document is read as a body of its own.
  void note_script(const std::string& name, const Attributes& attributes) {
    bool script = name == "script";
    for (const auto& [key, value] : attributes) {
      if (key.size() > 2 && key.starts_with("on")) script = true;
      std::string plain = ascii_lower(trimmed(value));
      std::erase_if(plain, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
      if ((key == "href" || key == "src" || key == "action" || key == "formaction") &&
          plain.starts_with("javascript:")) {
        script = true;
      }
      if (name == "iframe" && key == "srcdoc") read_html_body(value);
    }
    if (script) add_once(reach_.loaded, std::string(SCRIPT_REACH));
  }

  void read_html_body(const std::string& html);

  std::string macro_phrase() const {
    if (macros_.empty() || macros_.back().empty()) return "the page loads ";
    return "the " + macros_.back() + " macro loads ";
  }

  StorageReach& reach_;
  int link_depth_ = 0;
  std::string link_target_;
  std::string link_body_;
  int image_depth_ = 0;
  std::vector<std::string> macros_;
  bool in_parameter_ = false;
  std::string parameter_name_;
  std::string parameter_text_;
  int style_depth_ = 0;
  bool in_anchor_ = false;
  std::string anchor_href_;
  bool anchor_card_ = false;
  std::string anchor_text_;
  int html_depth_ = 0;
  bool in_body_ = false;
  std::string body_text_;
};

void ReachReader::read_html_body(const std::string& html) {
  if (html_depth_ >= MAX_HTML_DEPTH) {
    add_once(reach_.loaded, "the html macro holds markup nested too deep to read, which may load any address");
    return;
  }
  ReachReader inner(reach_, html_depth_ + 1);
  tokenize_html(html, [&](const HtmlToken& token) {
    switch (token.kind) {
      case HtmlToken::Kind::StartTag:
        inner.start(token.data, token.attributes);
        break;
      case HtmlToken::Kind::EndTag:
        inner.end(token.data);
        break;
      case HtmlToken::Kind::Text:
        inner.text(token.data);
        break;
      default:
        break;
    }
  });
}

void read_as_tags(std::string_view body, ReachReader& reader) {
  tokenize_html(body, [&](const HtmlToken& token) {
    switch (token.kind) {
      case HtmlToken::Kind::StartTag:
        reader.start(token.data, token.attributes);
        break;
      case HtmlToken::Kind::EndTag:
        reader.end(token.data);
        break;
      case HtmlToken::Kind::Text:
        reader.text(token.data);
        break;
      default:
        break;
    }
  });
}

// False when the body is not well-formed XML or declares a DOCTYPE.
bool read_as_xml(std::string_view body, ReachReader& reader) {
  pugi::xml_document document;
  const unsigned options = pugi::parse_default | pugi::parse_fragment | pugi::parse_doctype;
  if (!document.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8)) return false;
  const pugi::xml_node root = document;
  pugi::xml_node node = root.first_child();
  // Iterative, so a deeply nested hostile body cannot exhaust the stack.
  while (node) {
    bool descend = false;
    switch (node.type()) {
      case pugi::node_doctype:
        return false;
      case pugi::node_element: {
        Attributes attributes;
        for (const pugi::xml_attribute& attribute : node.attributes()) {
          attributes.emplace_back(ascii_lower(attribute.name()), attribute.value());
        }
        reader.start(ascii_lower(node.name()), attributes);
        descend = true;
        break;
      }
      case pugi::node_pcdata:
      case pugi::node_cdata:
        reader.text(node.value());
        break;
      default:
        break;
    }
    if (descend && node.first_child()) {
      node = node.first_child();
      continue;
    }
    if (descend) reader.end(ascii_lower(node.name()));
    while (node != root && !node.next_sibling()) {
      node = node.parent();
      if (node != root) reader.end(ascii_lower(node.name()));
    }
    if (node == root) break;
    node = node.next_sibling();
  }
  return true;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

}  // namespace

StorageReach storage_reach(std::string_view body) {
  StorageReach reach;
  {
    ReachReader as_xml(reach);
    read_as_xml(body, as_xml);
  }
  ReachReader as_tags(reach);
  read_as_tags(body, as_tags);
  return reach;
}

std::vector<policy::OutwardEffect> storage_effects(std::string_view body) {
  const StorageReach reach = storage_reach(body);
  std::vector<policy::OutwardEffect> effects;
  if (!reach.mentioned.empty()) {
    std::vector<std::string> people;
    for (const auto& id : reach.mentioned) people.push_back("the person with account " + id);
    effects.push_back({policy::CallEffect::Mention, "Notifies", joined(people, ", ") + " (mentioned)"});
  }
  if (!reach.loaded.empty()) effects.push_back({policy::CallEffect::Fetch, "Loads", joined(reach.loaded, "; ")});
  if (!reach.links.empty()) effects.push_back({policy::CallEffect::Link, "Links", joined(reach.links, "; ")});
  return effects;
}

}  // namespace corvane::connectors::confluence
