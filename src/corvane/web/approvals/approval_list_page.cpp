// The approval list's first paint: rows, groups, heading, toolbar and empty
// state as markup, plus the style and script elements around them. The
// script (resources/approval_list/list.js) renders live events with the same
// grouping and row markup, so the two must stay in step; it also owns every
// request the page sends. Every row value is escaped here before it meets
// markup, and the values handed to the script are JSON with "<" escaped so
// none of them can close the script element.
#include "corvane/web/approvals/approval_list_page.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/web/approvals/approval_document.hpp"  // the nonce check shared with the cards
#include "corvane/web/http/approval_icons.hpp"
#include "corvane/web/approvals/document_text.hpp"

namespace corvane::web {

namespace {

// Turns a JSON array of approval rows into a page fragment made of a style element, heading,
// toolbar, list and script element. build_list_html reads each JSON value into a Row and works out
// which connectors have an icon; append_rows then groups the rows and append_row writes the markup
// of one. Paint carries the icon set and a single clock reading to the rows, so it must be filled
// before the first row is written. Row fields stay raw until the moment they are appended, which
// is where escaping happens. Row ages come from parse_iso by way of approval_age_text, which gives
// an empty text for a time it cannot read.
constexpr std::string_view SEP = " \xC2\xB7 ";  // " · "

// One row as the page reads it; wrong-typed fields read as empty.
struct Row {
  std::string id, kind, connector, tool, tool_name, gate_kind, operation_key, summary, destinations, created_at,
      blocked_reason;
  bool batchable = false;
};

std::string text_of(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Row read_row(const nlohmann::json& row) {
  Row r;
  // A value that is not an object still yields a row, with empty fields and not batchable, so the
  // heading's count matches the length of the array.
  if (!row.is_object()) return r;
  r.id = text_of(row, "id");
  r.kind = text_of(row, "kind");
  r.connector = text_of(row, "connector");
  r.tool = text_of(row, "tool");
  r.tool_name = text_of(row, "tool_name");
  r.gate_kind = text_of(row, "gate_kind");
  r.operation_key = text_of(row, "operation_key");
  r.summary = text_of(row, "summary");
  r.destinations = text_of(row, "destinations");
  r.created_at = text_of(row, "created_at");
  r.blocked_reason = text_of(row, "blocked_reason");
  auto it = row.find("batchable");
  // Only a JSON true counts; the number 1 or the string "true" leaves the row out of batch
  // selection.
  r.batchable = it != row.end() && it->is_boolean() && it->get<bool>();
  return r;
}

// Length of the UTF-8 sequence led by `lead`, so a first letter is never cut
// in half; only ASCII letters change case.
std::size_t sequence_length(unsigned char lead) {
  // The lead byte's top bits give the length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
  // continuation byte matches no pattern and is taken as one byte.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::string first_letter_upper(std::string_view text) {
  if (text.empty()) return {};
  // The min guards against a text that ends inside a sequence, such as a three-byte lead followed
  // by a single byte.
  std::string letter(text.substr(0, std::min(text.size(), sequence_length(static_cast<unsigned char>(text[0])))));
  if (letter.size() == 1) letter[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
  return letter;
}

// "notes" becomes "Notes"; a text led by a multi-byte letter comes back unchanged. The rest is
// taken from first.size(), so no byte is lost or doubled.
std::string capitalized(std::string_view text) {
  std::string first = first_letter_upper(text);
  return first.empty() ? first : first + std::string(text.substr(first.size()));
}

// The connector's icon slug: its name in lower case when that is made of
// a-z, 0-9, "_" and "-" only; the slug becomes a class name.
std::string icon_slug(std::string_view connector) {
  std::string slug;
  for (char c : connector) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '-') return {};
    // isalnum depends on the locale and may accept bytes above ASCII, so those are turned away
    // separately.
    if (u >= 0x80) return {};
    slug += static_cast<char>(std::tolower(u));
  }
  return slug;
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Empty parts are dropped together with their separator, so callers can pass optional values
// without testing them first.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

// Three rows, two gated by "review" and one by "popup", read "3 approvals pending · 2 reads · 1
// write". A row with another gate kind counts in the total only, so the parts need not add up to
// it. No rows give an empty heading.
std::string heading_text(const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  std::size_t reads = 0, writes = 0;
  for (const Row& r : rows) {
    reads += r.gate_kind == "review";
    writes += r.gate_kind == "popup";
  }
  std::vector<std::string> parts{counted(rows.size(), "approval pending", "approvals pending")};
  if (reads) parts.push_back(counted(reads, "read", "reads"));
  if (writes) parts.push_back(counted(writes, "write", "writes"));
  return join(parts, SEP);
}

// The text after the first dot of the operation key becomes the verb: connector "notes" with key
// "notes.send_page" and three rows gives "Notes · send page · 3". A key without a dot is used
// whole, and an empty one drops out in join.
std::string group_label(const Row& first, std::size_t count) {
  std::string verb = first.operation_key;
  if (auto dot = verb.find('.'); dot != std::string::npos) verb = verb.substr(dot + 1);
  std::replace(verb.begin(), verb.end(), '_', ' ');
  const std::string connector = first.connector.empty() ? "Unknown" : capitalized(first.connector);
  return join({connector, verb, std::to_string(count)}, SEP);
}

// Path segments are percent-encoded apart from unreserved characters, as the
// script's encodeURIComponent does, so an odd id cannot reshape the link.
std::string path_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The unsigned value is needed for the table lookup below: a negative char shifted right would
    // index outside HEX. A slash, 0x2F, becomes "%2F", and each byte of a multi-byte letter is
    // encoded by itself.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
      out += c;
    } else if (c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '*' || c == '\'' || c == '(' ||
               c == ')') {
      out += c;
    } else {
      out += '%';
      out += HEX[u >> 4];
      out += HEX[u & 0xF];
    }
  }
  return out;
}

// Writes its own leading space, so calls can follow one another directly inside an open tag. Only
// the value is escaped; the name must be fixed text.
void attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_html_escaped(out, value);
  out += '"';
}

// What the rows of one rendering share, so that they agree on the time and on which icons exist.
struct Paint {
  std::set<std::string> icon_slugs;  // connectors with an icon rule
  std::chrono::system_clock::time_point now;
};

// Writes one row, whether it stands alone or inside a group. The data attributes repeat the row's
// raw facts for the script, and the id appears again on each control that acts on the row.
void append_row(std::string& out, const Row& r, const Paint& paint) {
  out += "<div class=\"cv-row\"";
  attr(out, "data-approval-id", r.id);
  attr(out, "data-tool", r.tool);
  attr(out, "data-batchable", r.batchable ? "1" : "0");
  attr(out, "data-connector", r.connector);
  attr(out, "data-operation-key", r.operation_key);
  attr(out, "data-gate-kind", r.gate_kind);
  out += "><div class=\"cv-row-main\">";
  if (r.batchable) {
    out += "<label class=\"cv-check-label\"><input type=\"checkbox\" class=\"cv-row-box\"";
    attr(out, "data-select", r.id);
    out += " aria-label=\"Select this approval\"></label>";
  }
  const std::string slug = icon_slug(r.connector);
  // The icon class is used only if build_list_html wrote a rule for it; otherwise the mark would
  // be an empty box. Connectors without an icon or with an unusable name get a badge with their
  // first letter.
  if (!slug.empty() && paint.icon_slugs.count(slug)) {
    // The slug can be joined into the markup without escaping because icon_slug lets through only
    // letters, digits, "_" and "-".
    out += "<span class=\"cv-mark cv-ico cv-ico-" + slug + "\" aria-hidden=\"true\"></span>";
  } else {
    out += "<span class=\"cv-mark cv-badge\" aria-hidden=\"true\">";
    append_html_escaped(out, first_letter_upper(r.connector));
    out += "</span>";
  }
  out += "<div class=\"cv-row-text\"><div class=\"cv-meta\">";
  if (r.gate_kind == "review") out += "<span class=\"cv-pill cv-pill-read\">Read</span>";
  if (r.gate_kind == "popup") out += "<span class=\"cv-pill cv-pill-write\">Write</span>";
  out += "<span class=\"cv-kicker\">";
  // An unreadable creation time gives an empty age, which join leaves out along with its
  // separator.
  append_html_escaped(
      out, join({r.tool_name, capitalized(r.connector), approval_age_text(r.created_at, paint.now)}, SEP));
  out += "</span></div><div class=\"cv-title\">";
  // The title falls back from summary to tool name to a fixed word by kind. It is kept raw because
  // it is used four times below, and each use escapes it on output.
  const std::string title = !r.summary.empty()     ? r.summary
                            : !r.tool_name.empty() ? r.tool_name
                            : r.kind == "card"     ? "Approval"
                                                   : "Confirmation";
  append_html_escaped(out, title);
  out += "</div>";
  // Where the data goes is never clamped with the title.
  if (!r.destinations.empty()) {
    out += "<p class=\"cv-destinations\">";
    append_html_escaped(out, r.destinations);
    out += "</p>";
  }
  if (!r.batchable && !r.blocked_reason.empty()) {
    out += "<p class=\"cv-reason\"><em>";
    append_html_escaped(out, r.blocked_reason);
    out += "</em></p>";
  }
  // Deny sits farthest from Review, so a slip lands on the harmless control.
  // Each control's name carries the row's title, so a screen reader tells
  // which approval a Deny applies to.
  out += "</div></div><div class=\"cv-actions\"><button type=\"button\" class=\"cv-btn cv-btn-quiet\"";
  attr(out, "data-details", r.id);
  out += " aria-expanded=\"false\"";
  attr(out, "aria-label", "Details: " + title);
  out += ">Details</button><a class=\"cv-btn cv-btn-review\"";
  // Two encodings are at work: path_segment keeps the id a single path segment, and attr then
  // escapes the result for the attribute.
  attr(out, "href", "/approvals/" + path_segment(r.id));
  attr(out, "aria-label", "Review: " + title);
  out += ">Review \xE2\x86\x92</a><button type=\"button\" class=\"cv-btn cv-btn-deny\"";
  attr(out, "data-deny", r.id);
  attr(out, "aria-label", "Deny: " + title);
  out += ">Deny</button></div><div class=\"cv-details\" hidden></div></div>";
}

// Batchable rows of one (connector, operation key) share a group placed at
// the pair's first appearance; every other row stands alone.
void append_rows(std::string& out, const std::vector<Row>& rows, const Paint& paint) {
  // The entries point into rows, so rows must not be changed or moved until the output is written.
  std::vector<std::vector<const Row*>> entries;
  std::map<std::pair<std::string, std::string>, std::size_t> group_of;
  for (const Row& r : rows) {
    if (!r.batchable) {
      entries.push_back({&r});
      continue;
    }
    // entries.size() is the index the new group would get, and try_emplace stores it only if the
    // pair is new. With batchable rows A and C of one pair and a single row B between them, A
    // opens entry 0, B takes entry 1, and C joins A in entry 0. An index is stored, not a
    // reference, because entries reallocates as it grows.
    auto [it, fresh] = group_of.try_emplace({r.connector, r.operation_key}, entries.size());
    if (fresh) entries.emplace_back();
    entries[it->second].push_back(&r);
  }
  for (const auto& entry : entries) {
    // A batchable row with no partner is drawn without a group frame; it still has its own
    // checkbox.
    if (entry.size() == 1) {
      append_row(out, *entry.front(), paint);
      continue;
    }
    const Row& first = *entry.front();
    // The same pair of attributes goes on the group and on its checkbox, so it is built once,
    // already escaped.
    std::string pair_attrs;
    attr(pair_attrs, "data-connector", first.connector);
    attr(pair_attrs, "data-operation-key", first.operation_key);
    out += "<div class=\"cv-group\"" + pair_attrs + "><div class=\"cv-group-head\"><label class=\"cv-check-label\">";
    out += "<input type=\"checkbox\" class=\"cv-group-box\" aria-label=\"Select all in this group\"" + pair_attrs + ">";
    out += "<span class=\"cv-group-label\">";
    append_html_escaped(out, group_label(first, entry.size()));
    out += "</span></label></div>";
    for (const Row* r : entry) append_row(out, *r, paint);
    out += "</div>";
  }
}

std::string empty_state_html(bool any_authed) {
  if (any_authed) {
    return "<div class=\"cv-empty\"><p class=\"cv-empty-title\">Nothing is waiting.</p>"
           "<p class=\"cv-empty-text\">Corvane is watching.</p></div>";
  }
  return "<div class=\"cv-empty\"><p class=\"cv-empty-title\">Nothing is governed yet.</p>"
         "<p class=\"cv-empty-text\">Corvane sits between Claude and your real accounts. Until a connector is "
         "authenticated, there is nothing for it to hold back.</p>"
         "<a class=\"cv-btn cv-btn-review\" href=\"/settings/connectors\">Authenticate a connector</a></div>";
}

// Select all is disabled when no row is batchable, since there would be nothing to tick. The
// approve and deny buttons start disabled in either case, as nothing is selected on first paint.
std::string toolbar_html(const std::vector<Row>& rows) {
  const bool any_batchable = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.batchable; });
  std::string out = "<div class=\"cv-toolbar\" id=\"cv-toolbar\"><label class=\"cv-check-label cv-selall\">";
  out += "<input type=\"checkbox\" id=\"cv-select-all\" aria-label=\"Select all batchable approvals\"";
  if (!any_batchable) out += " disabled";
  out += "> Select all</label><span class=\"cv-count\" id=\"cv-selected-count\" aria-live=\"polite\"></span>";
  // Approve selected is outlined, quieter than the filled Review links:
  // approving from summaries is the least informed act on the page.
  out += "<button type=\"button\" class=\"cv-btn cv-btn-outline\" id=\"cv-approve-selected\" disabled>"
         "Approve selected</button>"
         "<button type=\"button\" class=\"cv-btn cv-btn-deny\" id=\"cv-deny-selected\" disabled>Deny selected</button>"
         "</div>";
  return out;
}

std::string_view resource(std::string_view path) { return required_resource("approval list", path); }

// Reads exactly width decimal digits. A text that is too short, a sign or a space gives nullopt,
// so a caller that gets a value also knows those positions exist.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]"; no offset reads as UTC.
std::optional<std::chrono::system_clock::time_point> parse_iso(std::string_view text) {
  using namespace std::chrono;
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The digit tests come first on purpose: a valid second proves the text has at least 19
  // characters, so the separator lookups after them stay in range.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() turns away days the month does not have, such as 30 February. A leap second written
  // as 60 is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t at = 19;
  // Microseconds: a row 59 min 59.5 s old is still "59m ago".
  microseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    const std::size_t start = ++at;
    // The first digit is worth 100000 microseconds and each further one a tenth of that, so ".5"
    // adds 500000. From the seventh digit on the scale is 0: the digits are accepted but add
    // nothing.
    long long scale = 100000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += microseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    // A dot with no digit after it makes the whole text invalid.
    if (at == start) return std::nullopt;
  }
  seconds offset{0};
  if (at < text.size()) {
    if (text[at] == 'Z' || text[at] == 'z') {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      auto oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
      // When om has a value the text reaches at least to at + 6, so reading the colon at at + 3 is
      // in range.
      if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
      offset = hours(*oh) + minutes(*om);
      if (text[at] == '-') offset = -offset;
      at += 6;
    }
  }
  // Anything left after the offset rejects the text.
  if (at != text.size()) return std::nullopt;
  // Local time minus offset gives UTC: 10:00 at +02:00 is 08:00, and 10:00 at -02:00 is 12:00.
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction - offset;
}

}  // namespace

nlohmann::json row_from_approval(const PendingApproval& approval) { return approval.to_summary_dict(); }

std::string approval_age_text(std::string_view created_at, std::chrono::system_clock::time_point now) {
  const auto created = parse_iso(created_at);
  if (!created) return {};
  // A creation time ahead of the clock is clamped to 0 and reads "just now". Rounding goes down
  // throughout: 3599.5 s becomes 3599 and then "59m ago", 3600 is "1h ago", and 90000 is "1d ago".
  const long long secs = std::max<long long>(0, std::chrono::floor<std::chrono::seconds>(now - *created).count());
  if (secs < 60) return "just now";
  if (secs < 3600) return std::to_string(secs / 60) + "m ago";
  if (secs < 86400) return std::to_string(secs / 3600) + "h ago";
  return std::to_string(secs / 86400) + "d ago";
}

// Input that is not an array throws before any output is built, while odd values inside the array
// become empty rows. The icon rules are settled before the markup, because the rows need to know
// which slugs have one.
std::string build_list_html(const nlohmann::json& rows_json, const ListPageOptions& options) {
  if (!rows_json.is_array()) throw InvalidValueError("The approval list rows must be a JSON array.");
  const std::string nonce = detail::nonce_or_fresh(options.nonce);
  std::vector<Row> rows;
  rows.reserve(rows_json.size());
  for (const auto& row : rows_json) rows.push_back(read_row(row));

  Paint paint;
  // The clock is read once, so rows of the same age cannot show different texts within one page.
  paint.now = (options.clock ? options.clock : system_clock())->now();
  // One rule per connector, in slug order: image data appears once per
  // document however many rows share the connector.
  std::string icon_rules;
  std::set<std::string> slugs;
  for (const Row& r : rows) slugs.insert(icon_slug(r.connector));
  // icon_slug gives an empty slug for a missing or unusable connector name, and that must not
  // reach the icon lookup or become a class.
  slugs.erase(std::string());
  for (const std::string& slug : slugs) {
    const std::string uri = icon_data_uri(connector_icon_path(slug));
    // A connector without an image gets no rule and stays out of icon_slugs, which is what sends
    // its rows to the letter badge.
    if (uri.empty()) continue;
    icon_rules += ".cv-ico-" + slug + "{background-image:url(\"" + uri + "\")}";
    paint.icon_slugs.insert(slug);
  }
  icon_rules += ".cv-ico{background-size:contain;background-repeat:no-repeat;background-position:center}";

  // Built even when there are rows, because the script receives it as EMPTY_HTML; the same text
  // serves as the list's content when there are none.
  const std::string empty_html = empty_state_html(options.any_authed);
  std::string out = "<style nonce=\"" + nonce + "\">";
  out += resource("approval_list/list.css");
  out += icon_rules;
  out += "</style>\n<div class=\"cv-list-page\"><h1 class=\"cv-list-heading\" id=\"cv-list-heading\">";
  append_html_escaped(out, heading_text(rows));
  out += "</h1>";
  if (!rows.empty()) out += toolbar_html(rows);
  out += "<div class=\"cv-list\" id=\"cv-list\">";
  if (rows.empty()) {
    out += empty_html;
  } else {
    append_rows(out, rows, paint);
  }
  // The three variables are declared ahead of list.js inside one function, so the script can read
  // them without their becoming globals of the page.
  out += "</div></div>\n<script nonce=\"" + nonce + "\">(function () {\n\"use strict\";\nvar EMPTY_HTML = ";
  out += script_json(nlohmann::json(empty_html));
  out += ";\nvar CSRF = ";
  out += script_json(nlohmann::json(options.csrf));
  out += ";\nvar ICON_SLUGS = ";
  // Only slugs that have a rule in this document are listed, so the script can make the same
  // choice between icon and badge as append_row.
  out += script_json(nlohmann::json(std::vector<std::string>(paint.icon_slugs.begin(), paint.icon_slugs.end())));
  out += ";\n";
  out += resource("approval_list/list.js");
  out += "\n})();</script>\n";
  return out;
}

}  // namespace corvane::web
