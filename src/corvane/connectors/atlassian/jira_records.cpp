// Jira records from REST v3 resources, and ADF both ways. Jira sends null
// for every unset object (an unassigned issue's assignee), so each member is
// read defensively and a missing one gives the empty default.
#include "corvane/connectors/atlassian/jira_records.hpp"

#include <algorithm>

#include "corvane/connectors/service_answer.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors::jira {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The result points into `object` or at one shared static null, so nothing is copied and `object`
// must outlive it. Since a miss is itself a json null, calls can be chained: looking inside a
// missing member gives null again.
const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A number becomes its digits, so an id sent as 10001 reads the same as "10001". Strings are taken
// with get() because dump() would keep the JSON quotes. Booleans, lists and objects give "".
std::string text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return {};
}

std::string text_of(const json& object, const char* key) { return text(member(object, key)); }

// The `field` of a nested object ({"name": ...}, {"displayName": ...}).
std::string nested(const json& object, const char* key, const char* field) {
  return text_of(member(object, key), field);
}

}  // namespace

// Steps over whole UTF-8 sequences, so the cut never splits a valid character; a byte with
// sequence length 0 counts as one character, which keeps the loop moving. With limit 60, a text of
// 60 characters comes back unchanged, while one of 61 gives its first 60 plus the ellipsis, 61 in
// all.
std::string cut_text(const std::string& value, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit; ++count) {
    if (at >= value.size()) return value;
    const std::size_t length = utf8_sequence_length(value, at);
    at += length == 0 ? 1 : length;
  }
  return at >= value.size() ? value : value.substr(0, at) + "\u2026";
}

ordered_json JiraProject::to_json() const {
  return {{"key", key}, {"name", name}, {"project_type", project_type}, {"description", description}, {"lead", lead}};
}

std::string JiraProject::one_line() const { return "[" + key + "] " + name; }

// Each pair of braces becomes one key and its value, and ordered_json keeps them in the order
// written here. Unset members still appear, as "" or an empty list, so the set of keys is the same
// for every issue.
ordered_json JiraIssue::to_json() const {
  return {{"key", key},           {"summary", summary},   {"status", status},   {"issue_type", issue_type},
          {"priority", priority}, {"assignee", assignee}, {"reporter", reporter}, {"description", description},
          {"labels", labels},     {"created", created},   {"updated", updated}, {"url", url}};
}

std::string JiraIssue::one_line() const { return key + " (" + status + "): " + cut_text(summary, 60); }

ordered_json JiraComment::to_json() const {
  return {{"id", id}, {"author", author}, {"body", body}, {"created", created}, {"updated", updated}};
}

ordered_json JiraTransition::to_json() const { return {{"id", id}, {"name", name}, {"to_status", to_status}}; }

JiraIssue parse_issue(const json& resource, const std::string& base_url, bool with_description) {
  const json& fields = member(resource, "fields");
  JiraIssue issue;
  issue.key = text_of(resource, "key");
  // The summary and labels a card shows are read strictly: one of the
  // wrong kind is refused rather than shown blank.
  const ServiceAnswer reader("Jira");
  // A missing or null `fields` is swapped for an empty object, so the reader is given an object to
  // look in. The lenient lookups below need no such swap, as member() accepts any kind of value.
  issue.summary = reader.optional_text(fields.is_object() ? fields : json::object(), "summary");
  issue.status = nested(fields, "status", "name");
  issue.issue_type = nested(fields, "issuetype", "name");
  issue.priority = nested(fields, "priority", "name");
  issue.assignee = nested(fields, "assignee", "displayName");
  issue.reporter = nested(fields, "reporter", "displayName");
  if (const json& labels = member(fields, "labels"); !labels.is_null()) {
    // Only a missing or null list is skipped quietly. The loop does not test for a list again, so
    // it relies on refuse() not returning.
    if (!labels.is_array()) reader.refuse("\"labels\" is not a list");
    for (const auto& label : labels) {
      if (!label.is_string()) reader.refuse("a label is not text");
      issue.labels.push_back(label.get<std::string>());
    }
  }
  issue.created = text_of(fields, "created");
  issue.updated = text_of(fields, "updated");
  if (with_description) {
    const json& description = member(fields, "description");
    // A plain string is taken as it is and a document is flattened to text; a value of any other
    // kind leaves the description empty.
    if (description.is_string()) {
      issue.description = description.get<std::string>();
    } else if (description.is_object()) {
      issue.description = extract_adf_text(description);
    }
  }
  // The base is joined as given, so it must come without a trailing slash, or the result holds
  // "//browse/".
  if (!issue.key.empty()) issue.url = base_url + "/browse/" + issue.key;
  return issue;
}

JiraComment parse_comment(const json& resource) {
  JiraComment comment;
  comment.id = text_of(resource, "id");
  comment.author = nested(resource, "author", "displayName");
  const json& body = member(resource, "body");
  // Unlike an issue's description, a body of an unexpected kind is kept, as its JSON form; only
  // null or a missing body gives "".
  comment.body = body.is_object() ? extract_adf_text(body) : body.is_string() ? body.get<std::string>()
                                                           : body.is_null()   ? std::string()
                                                                              : body.dump();
  comment.created = text_of(resource, "created");
  comment.updated = text_of(resource, "updated");
  return comment;
}

JiraProject parse_project(const json& resource) {
  JiraProject project;
  project.key = text_of(resource, "key");
  project.name = text_of(resource, "name");
  project.project_type = text_of(resource, "projectTypeKey");
  project.description = text_of(resource, "description");
  project.lead = nested(resource, "lead", "displayName");
  return project;
}

JiraTransition parse_transition(const json& resource) {
  // Filled by position, so these three values must stay in the order in which JiraTransition
  // declares its fields.
  return {text_of(resource, "id"), text_of(resource, "name"), nested(resource, "to", "name")};
}

namespace {

const json& attrs_of(const json& node) { return member(node, "attrs"); }

// A text node with its link marks: "text (address)" unless they are one.
std::string text_node(const json& node) {
  std::string out = text_of(node, "text");
  const json& marks = member(node, "marks");
  if (!marks.is_array()) return out;
  for (const auto& mark : marks) {
    if (text_of(mark, "type") != "link") continue;
    const std::string href = text_of(attrs_of(mark), "href");
    // The text "docs" with a link to H becomes "docs (H)", while a text that is itself H stays
    // single. Marks of other types leave no trace in the result.
    if (!href.empty() && href != out) out += " (" + href + ")";
  }
  return out;
}

void append_adf(std::string& out, const json& node, const std::string& indent);

void append_children(std::string& out, const json& node, const std::string& indent) {
  const json& content = member(node, "content");
  if (!content.is_array()) return;
  for (const auto& child : content) append_adf(out, child, indent);
}

// Does nothing on an empty buffer or one already at a line start, so blocks can call it before and
// after themselves without making blank lines.
void end_line(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// Inline nodes that carry no text node of their own: each names what it is.
std::string inline_node(const std::string& type, const json& node) {
  // An empty result tells append_adf that the node is not inline or has nothing to show, and the
  // later branches then decide. An emoji with neither text nor short name thus ends up as
  // "[emoji]".
  const json& attrs = attrs_of(node);
  if (type == "mention") {
    const std::string name = text_of(attrs, "text");
    return name.empty() ? "@" + text_of(attrs, "id") : name;
  }
  if (type == "emoji") {
    const std::string shown = text_of(attrs, "text");
    return shown.empty() ? text_of(attrs, "shortName") : shown;
  }
  if (type == "inlineCard") return "[link card: " + text_of(attrs, "url") + "]";
  if (type == "date") return "[date: " + text_of(attrs, "timestamp") + "]";
  if (type == "status") return "[status: " + text_of(attrs, "text") + "]";
  if (type == "placeholder") return text_of(attrs, "text");
  if (type == "media" || type == "mediaInline") {
    const std::string alt = text_of(attrs, "alt");
    const std::string kind = text_of(attrs, "type") == "file" ? "file" : "image";
    return "[" + kind + ": " + (alt.empty() ? text_of(attrs, "id") : alt) + "]";
  }
  return {};
}

// Recurses through append_children, with `indent` as the prefix for lines started at this depth.
// Leaf and inline nodes are handled first and add to the open line; block nodes first close that
// line with end_line().
void append_adf(std::string& out, const json& node, const std::string& indent) {
  if (!node.is_object()) {
    out += node.is_string() ? node.get<std::string>() : node.is_null() ? std::string() : node.dump();
    return;
  }
  const std::string type = text_of(node, "type");
  if (type == "text") {
    out += text_node(node);
    return;
  }
  if (type == "hardBreak") {
    // The indent is repeated so that text after the break stays aligned with its list item.
    out += "\n" + indent;
    return;
  }
  if (const std::string named = inline_node(type, node); !named.empty()) {
    out += named;
    return;
  }
  if (type == "blockCard" || type == "embedCard") {
    end_line(out);
    out += indent + "[link card: " + text_of(attrs_of(node), "url") + "]\n";
    return;
  }
  if (type == "rule") {
    end_line(out);
    out += indent + "---\n";
    return;
  }
  if (type == "bulletList" || type == "orderedList" || type == "taskList" || type == "decisionList") {
    const json& items = member(node, "content");
    long number = 1;
    // Numbering starts at the list's own `order` when that is an integer: order 3 with two items
    // gives "3. " and "4. ". Otherwise it starts at 1.
    if (const json& order = member(attrs_of(node), "order"); order.is_number_integer()) number = order.get<long>();
    const std::string inner = indent + "  ";
    // A `content` that is not a list counts as empty. The conditional yields a temporary copy,
    // which the range-for keeps alive for the whole loop.
    for (const auto& item : items.is_array() ? items : json::array()) {
      end_line(out);
      const std::string marker = type == "orderedList" ? std::to_string(number++) + ". "
                                 : type == "taskList"  ? (text_of(attrs_of(item), "state") == "DONE" ? "[x] " : "[ ] ")
                                                       : "- ";
      // The item's first block goes on its marker's line.
      std::string body;
      if (text_of(item, "type") == "listItem" || text_of(item, "type") == "taskItem" ||
          text_of(item, "type") == "decisionItem") {
        append_children(body, item, inner);
      } else {
        append_adf(body, item, inner);
      }
      // Newlines go first because a leading hard break puts one before the indent. Then a single
      // level of indent goes, as the marker takes its place. For an outer item "a" holding a
      // nested item "b", the body "  a\n  - b\n" becomes "a\n  - b\n" and is written as "- a\n  -
      // b\n", so deeper lines keep their indent.
      body.erase(0, body.find_first_not_of('\n') == std::string::npos ? body.size() : body.find_first_not_of('\n'));
      if (body.starts_with(inner)) body.erase(0, inner.size());
      out += indent + marker + body;
      end_line(out);
    }
    return;
  }
  if (type == "heading") {
    end_line(out);
    const json& level = member(attrs_of(node), "level");
    // A missing or non-integer level counts as 1, and others are held to 1 through 6, so level 9
    // gives six "#".
    out += indent + std::string(level.is_number_integer() ? std::clamp(level.get<int>(), 1, 6) : 1, '#') + " ";
    append_children(out, node, indent);
    end_line(out);
    return;
  }
  if (type == "tableRow") {
    end_line(out);
    out += indent + "|";
    const json& cells = member(node, "content");
    for (const auto& cell : cells.is_array() ? cells : json::array()) {
      // Each cell is built in a buffer of its own with no indent, so its blocks cannot break the
      // row's line. Paragraphs "a" and "b" arrive as "a\nb\n", lose the last newline, and come out
      // as "| a b |" in a row of one cell.
      std::string text;
      append_children(text, cell, "");
      while (!text.empty() && text.back() == '\n') text.pop_back();
      for (char& c : text) c = c == '\n' ? ' ' : c;
      out += " " + text + " |";
    }
    out += "\n";
    return;
  }
  if (type == "paragraph" || type == "codeBlock" || type == "blockquote" || type == "panel" ||
      type == "mediaSingle" || type == "mediaGroup" || type == "expand" || type == "nestedExpand" ||
      type == "table" || type == "doc" || type == "listItem" || type == "taskItem" || type == "decisionItem") {
    // A document or item is only a container and writes no indent itself; that is left to the
    // blocks inside it.
    if (type != "doc" && type != "listItem" && type != "taskItem" && type != "decisionItem") {
      end_line(out);
      out += indent;
    }
    if (type == "blockquote") out += "> ";
    if (type == "expand" || type == "nestedExpand") {
      const std::string title = text_of(attrs_of(node), "title");
      if (!title.empty()) out += title + ":\n" + indent;
    }
    append_children(out, node, indent);
    // Item kinds leave their last line open for the caller to close; the other kinds end theirs,
    // so the next block starts on a fresh line.
    if (type != "listItem" && type != "taskItem" && type != "decisionItem") end_line(out);
    return;
  }
  // Nothing a document holds is dropped unseen: an unknown node with
  // content shows it, one without shows its kind.
  if (member(node, "content").is_array()) {
    append_children(out, node, indent);
  } else {
    out += "[" + (type.empty() ? std::string("node") : type) + "]";
  }
}

}  // namespace

// Blocks end with a newline, so the trailing ones are removed here, once, at the outermost call.
// Two paragraphs "a" and "b" give "a\nb", with no blank line between them.
std::string extract_adf_text(const json& node) {
  std::string out;
  append_adf(out, node, "");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Newlines in `value` stay inside the single text node and are not turned into paragraphs or hard
// breaks. json::array is spelled out so that each lone node is sure to be wrapped in a list, as
// `content` needs.
json text_to_adf(const std::string& value) {
  return {{"type", "doc"},
          {"version", 1},
          {"content", json::array({{{"type", "paragraph"},
                                    {"content", json::array({{{"type", "text"}, {"text", value}}})}}})}};
}

}  // namespace corvane::connectors::jira
