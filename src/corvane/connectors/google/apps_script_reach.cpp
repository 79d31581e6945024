// The code is read as text, not parsed: Apps Script itself picks a
// project's services from the names in its text (comments included), so a
// name found anywhere is a name the code may use, and a lexer that a
// hostile script confuses (a regular expression holding a quote) could hide
// a call that a plain search still finds. What a name is called with is
// shown as its whole line. Names built at run time (eval, Function, global
// lookups) are named as such: nothing static can follow them.
#include "corvane/connectors/google/apps_script_reach.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "corvane/connectors/outward_links.hpp"

namespace corvane::connectors::apps_script {
namespace {

using nlohmann::json;

// Counted in characters, not bytes; the ellipsis that marks a cut comes on top.
constexpr std::size_t LINE_CHARS = 160;

// Findings::effects walks this list, so a label passed to Findings::add must be spelled exactly as
// here, or its entries are collected and never shown.
constexpr std::array<std::string_view, 8> LABEL_ORDER = {"Web app",  "API access", "Triggers",       "Reaches",
                                                         "Sends mail", "Shares",   "Runs code from", "Runs built code"};

constexpr std::array<std::string_view, 7> SIMPLE_TRIGGERS = {"onOpen",        "onEdit",  "onInstall", "onSelectionChange",
                                                             "onFormSubmit",  "doGet",   "doPost"};

// JavaScript names may hold "$" and letters beyond ASCII, so each byte of a multi-byte UTF-8
// character counts as part of a name. The cast is needed because plain char may be signed, and
// such bytes would then compare as negative.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A missing or null field reads as empty, and any other value that is not a string as its JSON
// text, so a malformed entry is still read instead of stopping the report.
std::string text_field(const json& file, const char* key) {
  const auto it = file.find(key);
  if (it == file.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first `count` characters of UTF-8 text, never splitting one.
std::string capped(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. With count
    // 3, "abc" comes back whole, while in "abcd" the fourth character finds chars at 3 and the
    // text is cut before it, giving "abc…".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) {
      return std::string(text.substr(0, i)) + "\u2026";
    }
  }
  return std::string(text);
}

// Lines are cut at '\n' alone, so in a file with CRLF endings this is also what drops the '\r'
// left at the end.
std::string trimmed_text(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// One file's text with its line starts, for "<file> line <n>: <line>".
class SourceFile {
 public:
  SourceFile(std::string name, std::string source) : name_(std::move(name)), source_(std::move(source)) {
    // The first line starts at 0 even in an empty text, which gives `where` a line to fall back on
    // for any offset.
    starts_.push_back(0);
    for (std::size_t i = 0; i < source_.size(); ++i) {
      if (source_[i] == '\n') starts_.push_back(i + 1);
    }
  }

  const std::string& text() const { return source_; }

  std::string where(std::size_t offset) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const std::size_t line = static_cast<std::size_t>(after - starts_.begin());
    const std::size_t start = starts_[line - 1];
    // The last line may have no line break; find then returns npos, and min turns that into the
    // end of the text.
    const std::size_t end = std::min(source_.find('\n', start), source_.size());
    return name_ + " line " + std::to_string(line) + ": " +
           capped(trimmed_text(std::string_view(source_).substr(start, end - start)), LINE_CHARS);
  }

  // Every place `word` stands as a whole name.
  std::vector<std::size_t> find_word(std::string_view word) const {
    std::vector<std::size_t> at;
    for (std::size_t i = source_.find(word); i != std::string::npos; i = source_.find(word, i + 1)) {
      // Both neighbours must be outside a name, so "Gmail" is not found in "GmailApp", nor
      // "addEditor" in "addEditors". That is why callers list each such name separately.
      const bool starts = i == 0 || !is_word_char(source_[i - 1]);
      const bool ends = i + word.size() == source_.size() || !is_word_char(source_[i + word.size()]);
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

  // The word before `offset`, across white space ("function" before a name).
  std::string_view previous_word(std::size_t offset) const {
    while (offset > 0 && !is_word_char(source_[offset - 1])) {
      // Only spaces and tabs may lie between the two words. Any other character ends the search
      // with an empty result, so in "(onOpen" nothing counts as the word before. The view returned
      // points into source_ and must not outlive this object.
      if (source_[offset - 1] != ' ' && source_[offset - 1] != '\t') return {};
      --offset;
    }
    std::size_t start = offset;
    while (start > 0 && is_word_char(source_[start - 1])) --start;
    return std::string_view(source_).substr(start, offset - start);
  }

  // The hosts of every http or https address in the text.
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (std::string_view scheme : {"http://", "https://"}) {
      for (std::size_t i = source_.find(scheme); i != std::string::npos; i = source_.find(scheme, i + 1)) {
        std::size_t end = i;
        // An address runs up to white space, a quote, a backtick, a parenthesis or an angle
        // bracket, which are what usually close it in code and markup.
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
  // Offsets in ascending order, as the binary search in `where` requires.
  std::vector<std::size_t> starts_;
};

class Findings {
 public:
  void add(std::string_view label, std::string entry) {
    auto& entries = by_label_[std::string(label)];
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  }

  std::vector<policy::OutwardEffect> effects() const {
    std::vector<policy::OutwardEffect> out;
    // The map sorts its labels alphabetically, so the order shown has to come from LABEL_ORDER.
    // Labels without entries are left out, and the entries of one label become a single effect,
    // joined by "; ".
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

// A value not known here is passed through as written, so a new access level still shows up.
// Callers leave out "MYSELF" before asking.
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

void read_manifest(const std::string& source, Findings& findings, std::string& scopes) {
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object, so
  // such a manifest adds no finding and leaves `scopes` as it was.
  const json manifest = json::parse(source, nullptr, false);
  if (!manifest.is_object()) return;
  const auto access_of = [](const json& section) {
    // The contains check has to come first: on a const json, operator[] with a missing key is
    // undefined behaviour.
    return section.is_object() && section.contains("access") && section["access"].is_string()
               ? section["access"].get<std::string>()
               : std::string();
  };
  if (const auto it = manifest.find("webapp"); it != manifest.end()) {
    const std::string access = access_of(*it);
    // Only an explicit "MYSELF" keeps the web app out of the findings; a missing access value is
    // still reported. Access "ANYONE" with executeAs "USER_DEPLOYING" gives "reachable by anyone
    // signed in to a Google account (ANYONE), runs as you".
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
        // value() throws on anything but an object, so other entries are passed over. An object
        // with neither key is still reported, as "library (unnamed) (project ?)".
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
    // Assigned, not appended: if the list held two manifests, the scopes of the later one would
    // stand.
    scopes = joined_texts(names);
  }
}

// Adds one entry per line that holds a telling name. Some names count wherever they stand; others,
// which are also ordinary words or method names, count only with the right character or word
// beside them.
void read_code(const SourceFile& file, Findings& findings) {
  bool fetches = false;
  for (std::size_t at : file.find_word("UrlFetchApp")) {
    findings.add("Reaches", file.where(at));
    fetches = true;
  }
  // The addresses the code names, where it can reach any: a fetch's
  // address is often a variable set elsewhere.
  if (fetches) {
    if (const auto hosts = file.hosts(); !hosts.empty()) findings.add("Reaches", "hosts named: " + joined_texts(hosts));
  }
  // Any mention counts, whichever method is called on the service, because the service may be held
  // in a variable and used elsewhere.
  for (std::string_view service : {"MailApp", "GmailApp"}) {
    for (std::size_t at : file.find_word(service)) findings.add("Sends mail", file.where(at));
  }
  // The Gmail advanced service sends through Gmail.Users.Messages.send.
  for (std::size_t at : file.find_word("Gmail")) {
    // 5 is the length of "Gmail". The dot may follow after white space or on the next line, while
    // the bare word in a text or comment is passed over.
    if (file.next_char(at + 5) == '.') findings.add("Sends mail", file.where(at));
  }
  for (std::size_t at : file.find_word("ScriptApp")) findings.add("Triggers", file.where(at));
  for (std::string_view name : SIMPLE_TRIGGERS) {
    for (std::size_t at : file.find_word(name)) {
      // Counts only where the name is being defined: "function doGet(e)" by the word before it,
      // "onEdit = ..." and "onEdit: ..." by the character after it. A plain call such as
      // "onOpen()" meets none of the three.
      const bool declared = file.previous_word(at) == "function" || file.next_char(at + name.size()) == '=' ||
                            file.next_char(at + name.size()) == ':';
      if (declared) findings.add("Triggers", file.where(at));
    }
  }
  for (std::string_view sharing : {"setSharing", "addEditor", "addEditors", "addViewer", "addViewers", "addCommenter",
                                   "addCommenters", "Permissions"}) {
    for (std::size_t at : file.find_word(sharing)) {
      // The dot before the name separates a call on some object, as in "file.addEditor(", from a
      // script's own function of the same name. White space between them is skipped, so chained
      // calls broken over lines are found too.
      if (file.previous_char(at) == '.') findings.add("Shares", file.where(at));
    }
  }
  for (std::string_view dynamic : {"eval", "globalThis", "Reflect"}) {
    for (std::size_t at : file.find_word(dynamic)) findings.add("Runs built code", file.where(at));
  }
  for (std::size_t at : file.find_word("Function")) {
    // The search respects case, so the keyword "function" never gets here; the parenthesis keeps
    // "new Function(" and leaves out "Function.prototype".
    if (file.next_char(at + 8) == '(') findings.add("Runs built code", file.where(at));
  }
  for (std::size_t at : file.find_word("this")) {
    // "this[" looks a member up by a computed name, while "this.name" can be read as it stands and
    // is not reported.
    if (file.next_char(at + 4) == '[') findings.add("Runs built code", file.where(at));
  }
}

}  // namespace

ScriptReach script_reach(const json& files) {
  ScriptReach reach;
  Findings findings;
  // Anything but an array gives an empty result: no effects and no scopes.
  if (!files.is_array()) return reach;
  for (const json& entry : files) {
    if (!entry.is_object()) continue;
    const std::string name = text_field(entry, "name");
    const std::string type = text_field(entry, "type");
    SourceFile file(name, text_field(entry, "source"));
    if (type == "JSON") {
      // Of the JSON files only the one named "appsscript" is read as the manifest; others add
      // nothing.
      if (name == "appsscript") read_manifest(file.text(), findings, reach.scopes);
    } else if (type == "HTML") {
      // A page loads what it names in the browser of whoever opens it.
      if (const auto hosts = file.hosts(); !hosts.empty()) findings.add("Reaches", name + " (a page) names " + joined_texts(hosts));
      // A page can also carry server code in template scriptlets, so it goes through the same
      // search as a script.
      read_code(file, findings);
    } else {
      // Any type other than JSON and HTML, even a missing or misspelt one, is read as code, so a
      // wrong type cannot keep a file out of the report.
      read_code(file, findings);
    }
  }
  // Built only after the last file, since one label gathers entries from all of them.
  reach.effects = findings.effects();
  return reach;
}

}  // namespace corvane::connectors::apps_script
