// The code is read as text, not parsed: Apps Script itself picks a
// project's services from the names in its text (comments included), so a
// name found anywhere is a name the code may use, and a lexer that a
// hostile script confuses (a regular expression holding a quote) could hide
// a call that a plain search still finds. What a name is called with is
// shown as its whole line. Names built at run time (eval, Function, global
// lookups) are named as such: nothing static can follow them.
//
// JavaScript spells an identifier with escapes as well ("\u0055rlFetchApp"
// is UrlFetchApp), so names are read after them. A member named in
// brackets counts as reaching outside unless its name is a literal the
// reader can read whole; the global object and the constructors reach
// every service by a name no text holds. What the reader cannot read (a
// manifest that is not strict JSON) is named on the card as unread.
#include "corvane/connectors/google/apps_script/apps_script_reach.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "corvane/connectors/browser_addresses.hpp"
#include "corvane/connectors/google/apps_script/apps_script_names.hpp"
#include "corvane/connectors/outward_links.hpp"
#include "corvane/content/html_tokenizer.hpp"

namespace corvane::connectors::apps_script {
namespace {

using nlohmann::json;

constexpr std::size_t LINE_CHARS = 160;

constexpr std::array<std::string_view, 9> LABEL_ORDER = {"Not read",   "Web app", "API access",     "Triggers",       "Reaches",
                                                         "Sends mail", "Shares",  "Runs code from", "Runs built code"};

constexpr std::array<std::string_view, 7> SIMPLE_TRIGGERS = {"onOpen",        "onEdit",  "onInstall", "onSelectionChange",
                                                             "onFormSubmit",  "doGet",   "doPost"};


std::string text_field(const json& file, const char* key) {
  const auto it = file.find(key);
  if (it == file.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first `count` characters of UTF-8 text, never splitting one.
std::string capped(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) {
      return std::string(text.substr(0, i)) + "\u2026";
    }
  }
  return std::string(text);
}

std::string trimmed_text(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Words after which "[" opens an array literal, not a member.
bool opens_expression(std::string_view word) {
  static const std::set<std::string_view> keywords = {"return", "typeof", "case",  "in",   "of",         "yield",
                                                      "await",  "void",   "delete", "new", "else",       "do",
                                                      "throw",  "instanceof"};
  return keywords.contains(word);
}

// One file's text with its line starts, for "<file> line <n>: <line>".
class SourceFile {
 public:
  // `written` is the file as given; it is read with its name escapes read,
  // which never adds or removes a line.
  SourceFile(std::string name, std::string_view written)
      : name_(std::move(name)), source_(with_name_escapes_read(written)) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < source_.size(); ++i) {
      if (source_[i] == '\n') starts_.push_back(i + 1);
    }
    std::size_t start = 0;
    for (std::size_t line = 1; line <= starts_.size(); ++line) {
      const std::size_t end = std::min(written.find('\n', start), written.size());
      if (written.substr(start, end - start) != line_text(line)) escaped_lines_.insert(line);
      start = end + 1;
    }
  }

  const std::string& text() const { return source_; }

  // Line `line` (from 1) as read.
  std::string_view line_text(std::size_t line) const {
    const std::size_t start = starts_[line - 1];
    const std::size_t end = std::min(source_.find('\n', start), source_.size());
    return std::string_view(source_).substr(start, end - start);
  }

  std::string where(std::size_t offset) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const std::size_t line = static_cast<std::size_t>(after - starts_.begin());
    // The card shows the names as the engine reads them; the reviewer
    // comparing with the code is told why the text differs.
    return name_ + " line " + std::to_string(line) + ": " +
           capped(trimmed_text(line_text(line)), LINE_CHARS) +
           (escaped_lines_.contains(line) ? " (names written with escapes)" : "");
  }

  // Every place `word` stands as a whole name.
  std::vector<std::size_t> find_word(std::string_view word) const {
    std::vector<std::size_t> at;
    for (std::size_t i = source_.find(word); i != std::string::npos; i = source_.find(word, i + 1)) {
      const bool starts = i == 0 || !is_name_char(source_[i - 1]);
      const bool ends = i + word.size() == source_.size() || !is_name_char(source_[i + word.size()]);
      if (starts && ends) at.push_back(i);
    }
    return at;
  }

  // The first character after `offset` that is not white space; '\0' at
  // the end.
  char next_char(std::size_t offset) const {
    while (offset < source_.size() && (source_[offset] == ' ' || source_[offset] == '\t' || source_[offset] == '\n' ||
                                       source_[offset] == '\r')) {
      ++offset;
    }
    return offset < source_.size() ? source_[offset] : '\0';
  }

  // The last character before `offset` that is not white space.
  char previous_char(std::size_t offset) const {
    while (offset > 0 && (source_[offset - 1] == ' ' || source_[offset - 1] == '\t' || source_[offset - 1] == '\n' ||
                          source_[offset - 1] == '\r')) {
      --offset;
    }
    return offset > 0 ? source_[offset - 1] : '\0';
  }

  // The word before `offset`, across white space ("return" before "[").
  std::string_view previous_word(std::size_t offset) const {
    while (offset > 0 && !is_name_char(source_[offset - 1])) {
      if (std::string_view(" \t\r\n").find(source_[offset - 1]) == std::string_view::npos) return {};
      --offset;
    }
    std::size_t start = offset;
    while (start > 0 && is_name_char(source_[start - 1])) --start;
    return std::string_view(source_).substr(start, offset - start);
  }

  // The name before the "." that precedes `offset` ("Object" in
  // Object.values).
  std::string_view word_before_dot(std::size_t offset) const {
    while (offset > 0 && source_[offset - 1] != '.') --offset;
    return offset > 0 ? previous_word(offset - 1) : std::string_view();
  }

  // Every "[" that names a member (not one that opens an array): a member
  // reached, or a computed key ({[k]: v}, which in a pattern takes a member
  // out); with the text up to its closing "]", to the end when it has none.
  std::vector<std::pair<std::size_t, std::string_view>> bracket_members() const {
    // Matched by one pass that ignores strings: a bracket inside a string
    // at worst gives a key that is no literal, which counts as computed.
    std::vector<std::size_t> open;
    std::map<std::size_t, std::size_t> close_of;
    for (std::size_t i = 0; i < source_.size(); ++i) {
      if (source_[i] == '[') {
        open.push_back(i);
      } else if (source_[i] == ']' && !open.empty()) {
        close_of[open.back()] = i;
        open.pop_back();
      }
    }
    std::vector<std::pair<std::size_t, std::string_view>> out;
    for (std::size_t i = source_.find('['); i != std::string::npos; i = source_.find('[', i + 1)) {
      const char before = previous_char(i);
      const bool member = before == ')' || before == ']' || before == '}' || before == '\'' || before == '"' ||
                          before == '`' || before == '.' ||
                          (is_name_char(before) && !opens_expression(previous_word(i)));
      const auto close = close_of.find(i);
      const std::size_t end = close == close_of.end() ? source_.size() : close->second;
      const bool key = before == '{' || (end < source_.size() && next_char(end + 1) == ':');
      if (!member && !key) continue;
      out.emplace_back(i, std::string_view(source_).substr(i + 1, end - i - 1));
    }
    return out;
  }

  // The hosts of every http or https address in the text.
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (std::string_view scheme : {"http://", "https://"}) {
      for (std::size_t i = source_.find(scheme); i != std::string::npos; i = source_.find(scheme, i + 1)) {
        std::size_t end = i;
        while (end < source_.size() && std::string_view(" \t\r\n'\"`()<>").find(source_[end]) == std::string_view::npos) {
          ++end;
        }
        const std::string host = address_host(std::string_view(source_).substr(i, end - i));
        if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
      }
    }
    return out;
  }

 private:
  std::string name_;
  std::string source_;
  std::vector<std::size_t> starts_;
  std::set<std::size_t> escaped_lines_;
};

class Findings {
 public:
  void add(std::string_view label, std::string entry) {
    auto& entries = by_label_[std::string(label)];
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  }

  std::vector<policy::OutwardEffect> effects() const {
    std::vector<policy::OutwardEffect> out;
    for (std::string_view label : LABEL_ORDER) {
      const auto it = by_label_.find(std::string(label));
      if (it == by_label_.end()) continue;
      std::string value;
      for (const auto& entry : it->second) value += (value.empty() ? "" : "; ") + entry;
      out.push_back({policy::CallEffect::ScriptRuns, std::string(label), std::move(value)});
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<std::string>> by_label_;
};

std::string access_phrase(const std::string& access) {
  if (access == "DOMAIN") return "everyone in your domain";
  if (access == "ANYONE") return "anyone signed in to a Google account";
  if (access == "ANYONE_ANONYMOUS") return "anyone, without signing in";
  return access;
}

std::string joined_texts(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The manifest read as the service reads it, strict JSON with each key
// once; otherwise why it was not read.
std::variant<json, std::string> strict_manifest(const std::string& source) {
  std::vector<std::set<std::string>> keys;
  std::string repeated;
  const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end && !keys.empty()) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty() && parsed.is_string()) {
      if (!keys.back().insert(parsed.get<std::string>()).second && repeated.empty()) repeated = parsed.get<std::string>();
    }
    return true;
  };
  json manifest;
  try {
    manifest = json::parse(source, check);
  } catch (const json::parse_error& error) {
    const std::size_t at = std::min<std::size_t>(error.byte > 0 ? error.byte - 1 : 0, source.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at; ++i) {
      column = source[i] == '\n' ? 1 : column + 1;
      if (source[i] == '\n') ++line;
    }
    return "is not strict JSON (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
  }
  if (!repeated.empty()) return "names \"" + capped(repeated, 40) + "\" more than once";
  if (!manifest.is_object()) return std::string("is not a JSON object");
  return manifest;
}

// "the add-on runs onHome (addOns.common.homepageTrigger)" for every
// function the add-on section runs when Gmail, Drive or an editor opens it.
void add_on_functions(const json& node, const std::string& path, int depth, std::vector<std::string>& out) {
  if (depth > 16) {
    out.push_back("the add-on section is nested too deep to read (" + path + ")");
    return;
  }
  if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) add_on_functions(node[i], path + "[" + std::to_string(i) + "]", depth + 1, out);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& [key, value] : node.items()) {
    if (key == "runFunction") {
      out.push_back("the add-on runs " + text_field(node, "runFunction") + " (" + path + ")");
    } else {
      add_on_functions(value, path + "." + key, depth + 1, out);
    }
  }
}

void read_manifest(const std::string& name, const std::string& source, Findings& findings, std::string& scopes) {
  const auto read = strict_manifest(source);
  if (const auto* why = std::get_if<std::string>(&read)) {
    findings.add("Not read", name + ": the manifest " + *why +
                                 ", so who can reach the project and what runs on its own is unknown");
    return;
  }
  const json& manifest = std::get<json>(read);
  const auto access_of = [](const json& section) {
    return section.is_object() && section.contains("access") && section["access"].is_string()
               ? section["access"].get<std::string>()
               : std::string();
  };
  if (const auto it = manifest.find("webapp"); it != manifest.end()) {
    const std::string access = access_of(*it);
    if (access != "MYSELF") {
      std::string entry = "reachable by " + (access.empty() ? std::string("whoever it is deployed for") : access_phrase(access));
      if (!access.empty()) entry += " (" + access + ")";
      const std::string runs_as = it->is_object() && it->contains("executeAs") && (*it)["executeAs"].is_string()
                                      ? (*it)["executeAs"].get<std::string>()
                                      : std::string();
      if (runs_as == "USER_DEPLOYING") entry += ", runs as you";
      if (runs_as == "USER_ACCESSING") entry += ", runs as whoever opens it";
      findings.add("Web app", std::move(entry));
    }
  }
  if (const auto it = manifest.find("executionApi"); it != manifest.end()) {
    const std::string access = access_of(*it);
    if (access != "MYSELF") {
      findings.add("API access", "its functions can be called by " +
                                     (access.empty() ? std::string("whoever it is deployed for")
                                                     : access_phrase(access) + " (" + access + ")"));
    }
  }
  if (const auto it = manifest.find("addOns"); it != manifest.end()) {
    std::vector<std::string> runs;
    add_on_functions(*it, "addOns", 0, runs);
    if (runs.empty()) runs.push_back("the manifest declares an add-on (addOns)");
    for (auto& run : runs) findings.add("Triggers", std::move(run));
  }
  if (const auto it = manifest.find("urlFetchWhitelist"); it != manifest.end() && it->is_array()) {
    std::vector<std::string> prefixes;
    for (const json& prefix : *it) {
      if (prefix.is_string()) prefixes.push_back(prefix.get<std::string>());
    }
    if (!prefixes.empty()) findings.add("Reaches", "the manifest allows " + joined_texts(prefixes));
  }
  if (const auto it = manifest.find("dependencies"); it != manifest.end() && it->is_object()) {
    const auto libraries = it->find("libraries");
    if (libraries != it->end() && libraries->is_array()) {
      for (const json& library : *libraries) {
        if (!library.is_object()) continue;
        findings.add("Runs code from", "library " + library.value("userSymbol", std::string("(unnamed)")) +
                                           " (project " + library.value("libraryId", std::string("?")) + ")");
      }
    }
  }
  if (const auto it = manifest.find("oauthScopes"); it != manifest.end() && it->is_array()) {
    std::vector<std::string> names;
    for (const json& scope : *it) {
      if (scope.is_string()) names.push_back(scope.get<std::string>());
    }
    scopes = joined_texts(names);
  }
}

constexpr std::array<std::string_view, 8> SHARING = {"setSharing",   "addEditor",     "addEditors", "addViewer",
                                                     "addViewers",   "addCommenter",  "addCommenters", "Permissions"};

// Names that reach everything by a name no text holds: the global object,
// the constructors behind every function, code built from text.
constexpr std::array<std::string_view, 5> BUILDERS = {"eval", "Function", "globalThis", "Reflect", "constructor"};

// What hands out an object's members without their names: a member taken
// from such a list is called by a name the text never holds.
constexpr std::array<std::string_view, 5> MEMBER_LISTS = {"getOwnPropertyNames", "getOwnPropertyDescriptor",
                                                          "getOwnPropertyDescriptors", "getPrototypeOf", "__proto__"};

// The row a service, member or global of this name puts on the card.
std::optional<std::string_view> label_of_name(std::string_view name) {
  const auto among = [name](const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (name == "UrlFetchApp") return "Reaches";
  if (name == "MailApp" || name == "GmailApp" || name == "Gmail") return "Sends mail";
  if (name == "ScriptApp" || among(SIMPLE_TRIGGERS)) return "Triggers";
  if (among(SHARING)) return "Shares";
  if (among(BUILDERS) || among(MEMBER_LISTS)) return "Runs built code";
  return std::nullopt;
}

// Members named in brackets: a literal name is read as the name it
// spells, any other counts as reaching outside. True when one names
// UrlFetchApp.
bool read_bracket_members(const SourceFile& file, Findings& findings) {
  bool fetches = false;
  for (const auto& [at, key] : file.bracket_members()) {
    const auto name = literal_key(key);
    if (!name) {
      findings.add("Runs built code", file.where(at) + " (a member named at run time)");
    } else if (const auto label = label_of_name(*name)) {
      findings.add(*label, file.where(at));
      fetches = fetches || *label == "Reaches";
    }
  }
  return fetches;
}

void read_code(const SourceFile& file, Findings& findings) {
  bool fetches = read_bracket_members(file, findings);
  for (std::size_t at : file.find_word("UrlFetchApp")) {
    findings.add("Reaches", file.where(at));
    fetches = true;
  }
  // The addresses the code names, where it can reach any: a fetch's
  // address is often a variable set elsewhere.
  if (fetches) {
    if (const auto hosts = file.hosts(); !hosts.empty()) findings.add("Reaches", "hosts named: " + joined_texts(hosts));
  }
  for (std::string_view service : {"MailApp", "GmailApp"}) {
    for (std::size_t at : file.find_word(service)) findings.add("Sends mail", file.where(at));
  }
  // The Gmail advanced service sends through Gmail.Users.Messages.send;
  // the word followed by another word is prose.
  for (std::size_t at : file.find_word("Gmail")) {
    if (!is_name_char(file.next_char(at + 5))) findings.add("Sends mail", file.where(at));
  }
  for (std::size_t at : file.find_word("ScriptApp")) findings.add("Triggers", file.where(at));
  // A simple trigger runs by its name alone, however its declaration is
  // spelt (across comments and line breaks, as a variable, as a member of
  // the global object), so every use of the name counts.
  for (std::string_view name : SIMPLE_TRIGGERS) {
    for (std::size_t at : file.find_word(name)) findings.add("Triggers", file.where(at));
  }
  // Also taken apart from their object ({setSharing} = file) or reached
  // through `with`.
  for (std::string_view sharing : SHARING) {
    for (std::size_t at : file.find_word(sharing)) findings.add("Shares", file.where(at));
  }
  for (std::string_view dynamic : {"eval", "globalThis", "Reflect"}) {
    for (std::size_t at : file.find_word(dynamic)) findings.add("Runs built code", file.where(at));
  }
  // Followed by a word it is prose ("Function to add").
  for (std::size_t at : file.find_word("Function")) {
    if (!is_name_char(file.next_char(at + 8))) findings.add("Runs built code", file.where(at));
  }
  // `this` outside a method is the global object: a value of it, not one
  // of its members named, reaches every service.
  for (std::size_t at : file.find_word("this")) {
    const char next = file.next_char(at + 4);
    if (next != '.' && !is_name_char(next)) findings.add("Runs built code", file.where(at));
  }
  // Every object's constructor leads to Function; a class's own
  // constructor(...) { } and prose ("the constructor sets") do not.
  for (std::size_t at : file.find_word("constructor")) {
    const char before = file.previous_char(at);
    const char next = file.next_char(at + 11);
    const bool member = before == '.' || before == '\'' || before == '"' || before == '`' || before == '[';
    const bool own = !member && (next == '(' || is_name_char(next));
    if (!own) findings.add("Runs built code", file.where(at));
  }
  for (std::string_view lister : MEMBER_LISTS) {
    for (std::size_t at : file.find_word(lister)) findings.add("Runs built code", file.where(at) + " (members taken unnamed)");
  }
  for (std::string_view lister : {"values", "entries"}) {
    for (std::size_t at : file.find_word(lister)) {
      if (file.previous_char(at) == '.' && file.word_before_dot(at) == "Object") {
        findings.add("Runs built code", file.where(at) + " (members taken unnamed)");
      }
    }
  }
  for (std::size_t at : file.find_word("with")) {
    if (file.next_char(at + 4) == '(') findings.add("Runs built code", file.where(at) + " (names read from an object)");
  }
}

// A page: what it loads in the browser of whoever opens it, and the
// scripts it runs from elsewhere, read as the browser reads its tags.
void read_page(const SourceFile& file, std::string_view name, Findings& findings) {
  const std::string page = std::string(name) + " (a page)";
  tokenize_html(file.text(), [&](const HtmlToken& token) {
    if (token.kind != HtmlToken::Kind::StartTag) return;
    if (token.data == "script" || token.data == "base") {
      for (const auto& [attribute, value] : token.attributes) {
        if (attribute == "src" || (token.data == "base" && attribute == "href")) {
          findings.add("Runs code from", page + " loads " + token.data + " " + trimmed_text(value));
        }
      }
    }
    for (const auto& [phrase, address] : loaded_addresses(token.data, token.attributes)) {
      findings.add("Reaches", page + " loads " + phrase + " " + address);
    }
  });
  if (const auto hosts = file.hosts(); !hosts.empty()) findings.add("Reaches", page + " names " + joined_texts(hosts));
  read_code(file, findings);
}

}  // namespace

ScriptReach script_reach(const json& files) {
  ScriptReach reach;
  Findings findings;
  if (!files.is_array()) return reach;
  for (const json& entry : files) {
    if (!entry.is_object()) continue;
    // Name and type as the client writes them: trimmed, the type in
    // capitals ("json" is written as the manifest).
    const std::string name = trimmed_text(text_field(entry, "name"));
    const std::string type = ascii_lower(trimmed_text(text_field(entry, "type")));
    const std::string source = text_field(entry, "source");
    if (type == "json") {
      // A project's one JSON file is its manifest, whatever its name.
      read_manifest(name, source, findings, reach.scopes);
      continue;
    }
    SourceFile file(name, source);
    if (type == "html") {
      read_page(file, name, findings);
    } else {
      read_code(file, findings);
    }
  }
  reach.effects = findings.effects();
  return reach;
}

}  // namespace corvane::connectors::apps_script
