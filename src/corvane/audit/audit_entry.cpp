// Byte forms of an audit record and the ISO week calendar. The line and the
// canonical text both come from canonical_json, so an entry hashed when it
// is recorded and the same entry parsed back from its line give identical
// bytes; any drift here would break every stored chain.
#include "corvane/audit/audit_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "corvane/text/canonical_json.hpp"
#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane {
namespace chr = std::chrono;

// The order matters: audit_entry_from_json requires the first AUDIT_REQUIRED_FIELD_COUNT names in
// a stored line, so moving a name across that boundary changes which lines can be read. A key
// missing from this list makes its whole line unreadable, so a field added to audit_entry_to_json
// must be added here too.
const std::vector<std::string_view> AUDIT_FIELD_NAMES = {
    "timestamp",         "week",          "request_id",  "connector",
    "tool",              "tool_name",     "summary",     "sender",
    "decision",          "auto_accept_rule", "latency_seconds", "pii_detected",
    "pii_categories",    "pii_match_details", "claude_reason", "decided_at",
    "delivery",          "decided_via",   "rule_id",     "batch_id",
    "schema_version",    "event_id",      "deployment_id", "security_config_hash",
    "prev_hash",         "entry_hash",
};

namespace {

// How many lines a reader goes between looks at its stop request.
constexpr std::size_t STOP_CHECK_LINES = 1024;

bool is_field_name(std::string_view key) {
  return std::find(AUDIT_FIELD_NAMES.begin(), AUDIT_FIELD_NAMES.end(), key) !=
         AUDIT_FIELD_NAMES.end();
}

// An empty line counts as blank, and so does the lone carriage return that a CRLF file leaves
// after getline.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Reads typed members out of a stored object; a present value of the wrong
// type marks the whole line unreadable rather than guessing a conversion.
class FieldReader {
 public:
  // Keeps a reference, so the JSON object must outlive the reader. An absent key leaves the output
  // as it was, which is how an optional field keeps its default.
  explicit FieldReader(const nlohmann::json& object) : object_(object) {}

  void text(const char* key, std::string& out) {
    if (const auto* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else ok_ = false;
    }
  }
  void number(const char* key, double& out) {
    if (const auto* v = find(key)) {
      // Integers pass as well, so a stored 3 reads as 3.0. The reverse does not hold: integer()
      // refuses 3.0.
      if (v->is_number()) out = v->get<double>();
      else ok_ = false;
    }
  }
  void integer(const char* key, std::int64_t& out) {
    if (const auto* v = find(key)) {
      if (v->is_number_integer()) out = v->get<std::int64_t>();
      else ok_ = false;
    }
  }
  void boolean(const char* key, bool& out) {
    if (const auto* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else ok_ = false;
    }
  }
  void text_list(const char* key, std::vector<std::string>& out) {
    const auto* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) {
      ok_ = false;
      return;
    }
    for (const auto& item : *v) {
      if (!item.is_string()) {
        ok_ = false;
        return;
      }
      // Items read before a bad one stay in the list; the caller must check ok() and drop the
      // entry.
      out.push_back(item.get<std::string>());
    }
  }
  // Once false it stays false, so one check after the last field covers the whole object.
  bool ok() const { return ok_; }

 private:
  // A key stored with null still yields a pointer, to a JSON null. It then fails the type check
  // instead of counting as absent.
  const nlohmann::json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  const nlohmann::json& object_;
  bool ok_ = true;
};

// A text as a JSON string in the line form; chain hashes are plain hex and
// skip the general writer.
std::string json_text(std::string_view text) {
  // Letters and digits need no escaping, so quoting them by hand is enough. An empty text passes
  // this test too and becomes a pair of quotes.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (plain) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
  }
  return dump_json(nlohmann::json(std::string(text)));
}

// January 4 lies in ISO week one of its year, so stepping back to its Monday gives the start of
// that week. In 2026 it is a Sunday (7), so six days go off and week one starts on 2025-12-29.
chr::sys_days monday_of_week_one(chr::year year) {
  const chr::sys_days jan4{year / chr::January / 4};
  return jan4 - chr::days{chr::weekday{jan4}.iso_encoding() - 1};
}

}  // namespace

// Changes the entry in place, so it has to run before the entry is hashed or an AuditChainForm is
// built from it; text cut later would no longer match the hashed bytes.
void cap_audit_free_text(AuditEntry& entry) {
  for (std::string* text : {&entry.summary, &entry.tool_name, &entry.sender, &entry.pii_match_details,
                            &entry.claude_reason}) {
    // size() counts bytes, and a text has no more characters than bytes, so one within the limit
    // by bytes skips the character count.
    if (text->size() > AUDIT_FREE_TEXT_LIMIT) *text = cap_characters(*text, AUDIT_FREE_TEXT_LIMIT);
  }
}

// Insertion order is the key order of the stored line. prev_hash and entry_hash must stay last,
// because AuditChainForm::line appends them after the other fields. Empty and default values are
// written too.
nlohmann::ordered_json audit_entry_to_json(const AuditEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = entry.timestamp;
  out["week"] = entry.week;
  out["request_id"] = entry.request_id;
  out["connector"] = entry.connector;
  out["tool"] = entry.tool;
  out["tool_name"] = entry.tool_name;
  out["summary"] = entry.summary;
  out["sender"] = entry.sender;
  out["decision"] = entry.decision;
  out["auto_accept_rule"] = entry.auto_accept_rule;
  out["latency_seconds"] = entry.latency_seconds;
  out["pii_detected"] = entry.pii_detected;
  out["pii_categories"] = entry.pii_categories;
  out["pii_match_details"] = entry.pii_match_details;
  out["claude_reason"] = entry.claude_reason;
  out["decided_at"] = entry.decided_at;
  out["delivery"] = entry.delivery;
  out["decided_via"] = entry.decided_via;
  out["rule_id"] = entry.rule_id;
  out["batch_id"] = entry.batch_id;
  out["schema_version"] = entry.schema_version;
  out["event_id"] = entry.event_id;
  out["deployment_id"] = entry.deployment_id;
  out["security_config_hash"] = entry.security_config_hash;
  out["prev_hash"] = entry.prev_hash;
  out["entry_hash"] = entry.entry_hash;
  return out;
}

std::string audit_entry_line(const AuditEntry& entry) {
  std::string line = dump_json(audit_entry_to_json(entry));
  line += '\n';
  return line;
}

// entry_hash is left out because a hash cannot cover itself. prev_hash stays in, which ties the
// entry to the one before it.
std::string audit_canonical_text(const AuditEntry& entry) {
  auto object = audit_entry_to_json(entry);
  object.erase("entry_hash");
  return dump_canonical(object);
}

// Works on the keys as stored, so a field absent from the line stays absent here instead of
// appearing with a default, which would change the bytes. The argument is a copy, so the caller's
// object keeps its entry_hash; it must be a JSON object, since erasing by key throws on other
// types.
std::string audit_canonical_text(nlohmann::json stored_object) {
  stored_object.erase("entry_hash");
  return dump_canonical(stored_object);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at` (the backslash), or -1.
int escape_unit(std::string_view text, std::size_t at) {
  // The length test comes first, so a position at or past the end gives -1.
  // with_lone_surrogates_shown relies on this when it looks for a second escape after the last
  // one.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The -1 of a failed escape_unit falls in neither range, so its result can be passed to either
// test directly.
bool is_high(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `line` with each lone surrogate escape's backslash doubled, so the JSON
// reader takes it as the six characters it is; none when it holds none.
std::optional<std::string> with_lone_surrogates_shown(std::string_view line) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Outside strings the text is copied untouched until a quotation mark opens one. Quotation
    // marks escaped inside a string are consumed by the last branch below and so do not end it.
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= line.size()) {
      out += c;
      continue;
    }
    const int unit = escape_unit(line, i);
    // A high unit followed directly by a low one is a valid pair. All twelve characters are copied
    // and skipped together, or the low half would be taken for a lone one on the next round; the
    // loop's own step adds the twelfth.
    if (unit >= 0 && is_high(unit) && is_low(escape_unit(line, i + 6))) {
      out.append(line.substr(i, 12));
      i += 11;
    } else if (unit >= 0 && (is_high(unit) || is_low(unit))) {
      out += "\\\\";
      out.append(line.substr(i + 1, 5));
      i += 5;
      changed = true;
    } else {
      // Any other escape passes whole, so an escaped backslash is not
      // taken for the start of one.
      out += c;
      out += line[++i];
    }
  }
  // Tells parse_audit_line that a second parse would see the same text and fail again.
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

// A variant of the canonical text with sorted keys and escape_del off. For an object whose text
// holds a DEL character the bytes can differ from audit_canonical_text, so a hash made from one
// form must be checked against that same form.
std::string audit_raw_del_canonical_text(nlohmann::json stored_object) {
  stored_object.erase("entry_hash");
  JsonStyle style;
  style.sort_keys = true;
  style.escape_del = false;
  return dump_json(stored_object, style);
}

// Renders the entry once and keeps the pieces around the two hashes, so chaining it later takes
// just string joins. The entry's own prev_hash and entry_hash are ignored; its other fields must
// already be final, since later changes do not reach the stored pieces.
AuditChainForm::AuditChainForm(const AuditEntry& entry) {
  auto object = audit_entry_to_json(entry);
  object.erase("entry_hash");
  object["prev_hash"] = "";
  // Inside a JSON string every quotation mark is escaped, so this text can
  // only be the key itself with its empty value.
  static constexpr std::string_view OPEN_PREV = "\"prev_hash\": \"\"";
  const std::string canonical = dump_canonical(object);
  // The search depends on dump_canonical writing a colon and one space after the key; a change to
  // that spacing must be made in OPEN_PREV as well.
  const auto at = canonical.find(OPEN_PREV);
  // OPEN_PREV is 15 characters long, so the value's opening quote is at `at` + 13. The head ends
  // just before it and the tail starts after both quotes, because json_text brings its own.
  const auto value_at = at + OPEN_PREV.size() - 2;
  canonical_head_ = canonical.substr(0, value_at);
  canonical_tail_ = canonical.substr(value_at + 2);

  // prev_hash and entry_hash are the last two fields of a line.
  object.erase("prev_hash");
  line_head_ = dump_json(object);
  line_head_.pop_back();  // the closing brace
  line_head_ += ", \"prev_hash\": ";
}

std::string AuditChainForm::canonical_text(std::string_view prev_hash) const {
  return canonical_head_ + json_text(prev_hash) + canonical_tail_;
}

// Needs the same prev_hash that was given to canonical_text for the hash; otherwise the stored
// line would not verify against its entry_hash.
std::string AuditChainForm::line(std::string_view prev_hash, std::string_view entry_hash) const {
  return line_head_ + json_text(prev_hash) + ", \"entry_hash\": " + json_text(entry_hash) + "}\n";
}

// Strict on purpose of the bytes: an unknown key, a missing required field or a value of the wrong
// type gives no entry at all, never a partly filled one.
std::optional<AuditEntry> audit_entry_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const auto& item : value.items()) {
    // AuditEntry has no place for an unknown key, so accepting one would lose it when the entry is
    // rendered again.
    if (!is_field_name(item.key())) return std::nullopt;
  }
  for (std::size_t i = 0; i < AUDIT_REQUIRED_FIELD_COUNT; ++i) {
    // Names past the required count may be missing; their members then keep the defaults of
    // AuditEntry.
    if (!value.contains(AUDIT_FIELD_NAMES[i])) return std::nullopt;
  }
  AuditEntry entry;
  FieldReader read(value);
  read.text("timestamp", entry.timestamp);
  read.text("week", entry.week);
  read.text("request_id", entry.request_id);
  read.text("connector", entry.connector);
  read.text("tool", entry.tool);
  read.text("tool_name", entry.tool_name);
  read.text("summary", entry.summary);
  read.text("sender", entry.sender);
  read.text("decision", entry.decision);
  read.text("auto_accept_rule", entry.auto_accept_rule);
  read.number("latency_seconds", entry.latency_seconds);
  read.boolean("pii_detected", entry.pii_detected);
  read.text_list("pii_categories", entry.pii_categories);
  read.text("pii_match_details", entry.pii_match_details);
  read.text("claude_reason", entry.claude_reason);
  read.text("decided_at", entry.decided_at);
  read.text("delivery", entry.delivery);
  read.text("decided_via", entry.decided_via);
  read.text("rule_id", entry.rule_id);
  read.text("batch_id", entry.batch_id);
  read.integer("schema_version", entry.schema_version);
  read.text("event_id", entry.event_id);
  read.text("deployment_id", entry.deployment_id);
  read.text("security_config_hash", entry.security_config_hash);
  read.text("prev_hash", entry.prev_hash);
  read.text("entry_hash", entry.entry_hash);
  if (!read.ok()) return std::nullopt;
  return entry;
}

std::optional<AuditEntry> parse_audit_line(std::string_view line) {
  if (is_blank(line)) return std::nullopt;
  // Without exceptions: a torn or hand-edited line is an ordinary case here.
  auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  // The JSON reader rejects a lone surrogate escape, so a failed line gets one more try with such
  // escapes turned into plain text. Lines that parse the first time never pay for the rewrite.
  if (value.is_discarded()) {
    const auto shown = with_lone_surrogates_shown(line);
    if (!shown) return std::nullopt;
    value = nlohmann::json::parse(*shown, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
  }
  return audit_entry_from_json(value);
}

// A file that cannot be opened gives an empty list, the same as an empty file. After a stop
// request the entries read so far are returned with no sign that they are partial, so a caller
// that passes a stop token must check it itself.
std::vector<AuditEntry> read_audit_entries(const std::filesystem::path& file, std::stop_token stop,
                                           std::vector<std::size_t>* unreadable) {
  std::vector<AuditEntry> entries;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  // Checked every so many lines: a long week takes seconds to read.
  for (std::size_t n = 1; std::getline(in, line); ++n) {
    if (n % STOP_CHECK_LINES == 0 && stop.stop_requested()) break;
    if (auto entry = parse_audit_line(line)) {
      entries.push_back(std::move(*entry));
    } else if (unreadable != nullptr && !is_blank(line)) {
      // Line numbers start at 1 and count blank lines, so they match the position in the file.
      // Blank lines themselves are not reported.
      unreadable->push_back(n);
    }
  }
  return entries;
}

std::vector<std::pair<std::string, std::filesystem::path>> list_audit_week_files(
    const std::filesystem::path& directory) {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  std::error_code ec;
  // With an error code instead of exceptions, a missing directory gives an empty list, and an
  // error midway ends the listing with the files found so far.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() == ".jsonl" && is_week_label(path.stem().string())) {
      files.emplace_back(path.stem().string(), path);
    }
  }
  // Labels sort like the weeks they name.
  std::sort(files.begin(), files.end());
  return files;
}

std::string iso_utc_timestamp(chr::system_clock::time_point time) {
  // Rounds down rather than toward zero, so times before 1970 work as well: 1.5 microseconds
  // before the epoch becomes -2, which gives 1969-12-31T23:59:59.999998.
  const auto micros = chr::floor<chr::microseconds>(time);
  const auto day = chr::floor<chr::days>(micros);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string iso_week_label(chr::sys_days day) {
  // The ISO year and week of a date are those of the Thursday of its week.
  const auto iso_weekday = static_cast<int>(chr::weekday{day}.iso_encoding());
  // For Friday 2021-01-01 the weekday is 5, so this is 2020-12-31. That is 365 days after January
  // 1, and 365 / 7 + 1 = 53, so the label is 2020-W53 although the date is in 2021.
  const chr::sys_days thursday = day + chr::days{4 - iso_weekday};
  const chr::year year = chr::year_month_day{thursday}.year();
  const auto week = (thursday - chr::sys_days{year / chr::January / 1}).count() / 7 + 1;
  return fmt::format("{:04}-W{:02}", static_cast<int>(year), week);
}

std::string iso_week_label(chr::system_clock::time_point time) {
  // The day is taken in UTC, so a new week starts on Monday at 00:00 UTC whatever the local time
  // zone.
  return iso_week_label(chr::floor<chr::days>(time));
}

std::string current_week() { return current_week(*system_clock()); }

std::string current_week(const Clock& clock) { return iso_week_label(clock.now()); }

bool is_week_label(std::string_view label) {
  const auto digit = [&](std::size_t i) { return label[i] >= '0' && label[i] <= '9'; };
  // The length must be checked before `digit` is used, as it indexes the label without a bounds
  // check.
  if (label.size() != 8 || label[4] != '-' || label[5] != 'W') return false;
  if (!digit(0) || !digit(1) || !digit(2) || !digit(3) || !digit(6) || !digit(7)) return false;
  const int week = (label[6] - '0') * 10 + (label[7] - '0');
  // Week 53 is accepted for every year, including those with 52 weeks; this checks the form of a
  // label, not the calendar.
  return week >= 1 && week <= 53;
}

// Goes through real dates because a year may have 52 or 53 weeks. For 2021-W01 the Monday is
// 2021-01-04; seven days earlier is 2020-12-28, whose label is 2020-W53. Throws InvalidValueError
// for a malformed label, so the number parsing below sees digits only.
std::string week_before(std::string_view label) {
  if (!is_week_label(label)) {
    throw InvalidValueError(fmt::format("'{}' is not an ISO week label (YYYY-WNN).", label));
  }
  const int year = std::stoi(std::string(label.substr(0, 4)));
  const int week = std::stoi(std::string(label.substr(6, 2)));
  const chr::sys_days monday = monday_of_week_one(chr::year{year}) + chr::days{7 * (week - 1)};
  return iso_week_label(monday - chr::days{7});
}

}  // namespace corvane
