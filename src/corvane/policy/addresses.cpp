// Address and date parsing for the policy rules.
//
// Address lists use a strict parser of our own rather than GMime's: GMime
// drops what it cannot read ("me@x.com; other@y.com" gives only me@x.com,
// "a@b, <<<c" gives a@b) and accepts "alice" as an address, and a rule such
// as "every recipient is me" must never pass because a recipient vanished in
// parsing. Mail dates are read strictly here too: GMime's Date-header
// decoder guesses at anything ("1/2/2020", "foo 1 Jan 2020 bar", zone
// "+9999"), and an age rule must not release mail whose date it guessed.
// Only the obsolete zone names are taken beyond the current form. ISO 8601
// is small enough to read here with exact range checks (GLib's reader
// refuses a bare date and a blank separator, and takes second 60).
#include "corvane/policy/addresses.hpp"

#include <array>

namespace corvane::policy {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// ---- RFC 5322 address lists ------------------------------------------------

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in names and addresses (RFC 6532)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~";
  return specials.find(static_cast<char>(c)) != std::string_view::npos;
}

// A recursive-descent reader over one header text. Each parse_* either
// consumes what it read and returns true, or leaves the position unspecified
// and returns false; callers that try alternatives save and restore `pos_`.
class AddressReader {
 public:
  explicit AddressReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }

  // Skips white space and (nested) comments. False on an unclosed comment.
  bool skip_cfws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '(') {
        if (!skip_comment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  // address-list, allowing empty elements between commas.
  bool parse_list(std::vector<Mailbox>& out) {
    for (;;) {
      if (!skip_cfws()) return false;
      if (at_end()) return true;
      if (take(',')) continue;
      if (!parse_address(out, /*in_group=*/false)) return false;
      if (!skip_cfws()) return false;
      if (at_end()) return true;
      if (!take(',')) return false;
    }
  }

  // One mailbox (not a group), with nothing else around it.
  bool parse_single(Mailbox& out) {
    if (!skip_cfws() || at_end()) return false;
    if (!parse_mailbox(out)) return false;
    return skip_cfws() && at_end();
  }

 private:
  bool skip_comment() {
    int depth = 0;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size()) return false;
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  bool parse_atom(std::string& out) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_atext(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ == start) return false;
    out.append(text_.substr(start, pos_ - start));
    return true;
  }

  // A quoted string, kept as written (quotes and escapes included).
  bool parse_quoted(std::string& out) {
    if (!peek('"')) return false;
    std::size_t start = pos_++;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size()) return false;
        ++pos_;
      } else if (c == '"') {
        out.append(text_.substr(start, pos_ - start));
        return true;
      }
    }
    return false;
  }

  bool parse_word(std::string& out) {
    if (!skip_cfws()) return false;
    if (peek('"')) return parse_quoted(out);
    return parse_atom(out);
  }

  // A quoted string's content: without its quotes, escapes resolved.
  bool parse_quoted_content(std::string& out) {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size()) return false;
        out += text_[pos_++];
      } else if (c == '"') {
        return true;
      } else {
        out += c;
      }
    }
    return false;
  }

  // local-part "@" domain, surrounding CFWS allowed (obsolete forms).
  bool parse_addr_spec(std::string& out) {
    std::string addr;
    if (!parse_word(addr)) return false;
    for (;;) {
      if (!skip_cfws()) return false;
      if (!take('.')) break;
      addr += '.';
      if (!parse_word(addr)) return false;
    }
    if (!take('@')) return false;
    addr += '@';
    if (!skip_cfws()) return false;
    if (peek('[')) {
      std::size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] != ']') {
        if (text_[pos_] == '[' && pos_ != start) return false;
        if (text_[pos_] == '\\') return false;
        ++pos_;
      }
      if (!take(']')) return false;
      addr.append(text_.substr(start, pos_ - start));
    } else {
      if (!parse_atom(addr)) return false;
      for (;;) {
        std::size_t save = pos_;
        if (!skip_cfws()) return false;
        if (!take('.')) {
          pos_ = save;
          break;
        }
        addr += '.';
        if (!skip_cfws() || !parse_atom(addr)) return false;
      }
    }
    out = std::move(addr);
    return true;
  }

  // display-name: one or more words, "." allowed between them (obs-phrase).
  // Returns the number of words read; zero leaves the position unchanged.
  // `name` gets the words unquoted, one blank where white space or a comment
  // stood between them.
  int parse_phrase(std::string* name = nullptr) {
    int words = 0;
    std::string text;
    for (;;) {
      std::size_t save = pos_;
      std::string word;
      if (skip_cfws()) {
        const bool spaced = pos_ > save;
        if (peek('"') ? parse_quoted_content(word) : parse_atom(word)) {
          if (spaced && !text.empty()) text += ' ';
          text += word;
          ++words;
          continue;
        }
      }
      pos_ = save;
      if (words > 0 && skip_cfws() && take('.')) {
        text += '.';
        continue;
      }
      pos_ = save;
      if (name != nullptr) *name = std::move(text);
      return words;
    }
  }

  bool parse_angle_addr(std::string& out) {
    if (!skip_cfws() || !take('<')) return false;
    if (!skip_cfws()) return false;
    if (!parse_addr_spec(out)) return false;
    return skip_cfws() && take('>');
  }

  bool parse_mailbox(Mailbox& out) {
    std::size_t start = pos_;
    std::string addr;
    if (parse_addr_spec(addr)) {
      // A bare addr-spec must end the mailbox: "a@b <c@d>" is not one.
      std::size_t save = pos_;
      if (skip_cfws() && (at_end() || peek(',') || peek(';'))) {
        pos_ = save;
        out = Mailbox{.display_name = {}, .address = std::move(addr)};
        return true;
      }
    }
    pos_ = start;
    std::string name;
    parse_phrase(&name);
    if (!parse_angle_addr(addr)) return false;
    out = Mailbox{.display_name = std::move(name), .address = std::move(addr)};
    return true;
  }

  bool parse_address(std::vector<Mailbox>& out, bool in_group) {
    std::size_t start = pos_;
    Mailbox mailbox;
    if (parse_mailbox(mailbox)) {
      out.push_back(std::move(mailbox));
      return true;
    }
    if (in_group) return false;
    // group: display-name ":" [mailbox-list] ";"
    pos_ = start;
    if (parse_phrase() == 0) return false;
    if (!skip_cfws() || !take(':')) return false;
    for (;;) {
      if (!skip_cfws()) return false;
      if (take(';')) return true;
      if (take(',')) continue;
      if (!parse_address(out, /*in_group=*/true)) return false;
      if (!skip_cfws()) return false;
      if (take(';')) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- dates ---------------------------------------------------------------

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  out = value;
  return true;
}

constexpr std::array<std::string_view, 7> DAY_NAMES = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The obsolete zone names and their offsets in hours.
struct NamedZone {
  std::string_view name;
  int hours;
};
constexpr std::array<NamedZone, 10> NAMED_ZONES = {{{"UT", 0}, {"GMT", 0}, {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                                    {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}}};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// An RFC 5322 date-time: [day-of-week ","] day month year hour ":" minute
// [":" second] zone, then only comments and white space. Every field is
// range-checked, a day of the week must be the date's own, and the zone is
// "+hhmm"/"-hhmm" or an obsolete name (military letters count as "-0000",
// as the RFC advises); a missing zone reads as UTC.
class MailDateReader {
 public:
  explicit MailDateReader(std::string_view text) : s_(text) {}

  std::optional<TimePoint> read() {
    using namespace std::chrono;
    skip_fws();
    std::optional<weekday> stated_day;
    if (pos_ < s_.size() && is_letter(s_[pos_])) {
      auto index = read_name(DAY_NAMES);
      if (!index || !take(',')) return std::nullopt;
      stated_day = weekday{static_cast<unsigned>(*index)};
      skip_fws();
    }
    int d = 0, y = 0;
    if (!read_number(1, 2, d) || !skip_fws()) return std::nullopt;
    auto month_index = read_name(MONTH_NAMES);
    if (!month_index || !skip_fws()) return std::nullopt;
    if (!read_number(4, 4, y) || y < 1900 || !skip_fws()) return std::nullopt;
    year_month_day date{year{y}, month{static_cast<unsigned>(*month_index + 1)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    if (stated_day && weekday{sys_days{date}} != *stated_day) return std::nullopt;

    int hh = 0, mm = 0, ss = 0;
    if (!read_digits(s_, pos_, 2, hh) || hh > 23 || !take(':') || !read_digits(s_, pos_, 2, mm) || mm > 59) {
      return std::nullopt;
    }
    if (take(':') && (!read_digits(s_, pos_, 2, ss) || ss > 60)) return std::nullopt;
    sys_seconds at = sys_days{date} + hours{hh} + minutes{mm} + seconds{ss};

    const std::size_t before_zone = pos_;
    if (skip_fws()) {
      if (auto offset = read_zone()) {
        at -= *offset;
      } else {
        pos_ = before_zone;
      }
    }
    // What is left may only be comments and white space.
    AddressReader rest(s_.substr(pos_));
    if (!rest.skip_cfws() || !rest.at_end()) return std::nullopt;
    return TimePoint(at);
  }

 private:
  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  bool take(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Folding white space: blanks, and line ends only when a blank follows.
  // True when any was skipped.
  bool skip_fws() {
    const std::size_t start = pos_;
    for (;;) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
      if (s_.substr(pos_, 2) == "\r\n" && pos_ + 2 < s_.size() && (s_[pos_ + 2] == ' ' || s_[pos_ + 2] == '\t')) {
        pos_ += 2;
        continue;
      }
      return pos_ > start;
    }
  }

  bool read_number(std::size_t min_digits, std::size_t max_digits, int& out) {
    std::size_t n = 0;
    while (pos_ + n < s_.size() && n <= max_digits && s_[pos_ + n] >= '0' && s_[pos_ + n] <= '9') ++n;
    if (n < min_digits || n > max_digits) return false;
    return read_digits(s_, pos_, n, out);
  }

  // A whole word of letters that is one of `names` (case ignored): its index.
  template <std::size_t N>
  std::optional<std::size_t> read_name(const std::array<std::string_view, N>& names) {
    std::size_t end = pos_;
    while (end < s_.size() && is_letter(s_[end])) ++end;
    const std::string_view word = s_.substr(pos_, end - pos_);
    for (std::size_t i = 0; i < N; ++i) {
      if (equals_ignoring_case(word, names[i])) {
        pos_ = end;
        return i;
      }
    }
    return std::nullopt;
  }

  std::optional<std::chrono::seconds> read_zone() {
    using namespace std::chrono;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      const bool east = s_[pos_++] == '+';
      int zh = 0, zm = 0;
      if (!read_digits(s_, pos_, 2, zh) || zh > 23 || !read_digits(s_, pos_, 2, zm) || zm > 59) return std::nullopt;
      const seconds offset = hours{zh} + minutes{zm};
      return east ? offset : -offset;
    }
    std::size_t end = pos_;
    while (end < s_.size() && is_letter(s_[end])) ++end;
    const std::string_view word = s_.substr(pos_, end - pos_);
    for (const auto& zone : NAMED_ZONES) {
      if (equals_ignoring_case(word, zone.name)) {
        pos_ = end;
        return hours{zone.hours};
      }
    }
    if (word.size() == 1 && word[0] != 'J' && word[0] != 'j') {
      pos_ = end;
      return seconds{0};
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> parse_mailbox(std::string_view text) {
  Mailbox out;
  AddressReader reader(text);
  if (!reader.parse_single(out)) return std::nullopt;
  return std::move(out.address);
}

std::optional<std::vector<Mailbox>> parse_mailbox_list(std::string_view text) {
  std::vector<Mailbox> out;
  AddressReader reader(text);
  if (!reader.parse_list(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> parse_address_list(std::string_view text) {
  auto mailboxes = parse_mailbox_list(text);
  if (!mailboxes) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(mailboxes->size());
  for (auto& mailbox : *mailboxes) out.push_back(std::move(mailbox.address));
  return out;
}

std::optional<TimePoint> parse_rfc5322_date(std::string_view text) {
  return MailDateReader(text).read();
}

std::optional<TimePoint> parse_iso8601(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!read_digits(s, pos, 4, y) || !(pos < s.size() && s[pos++] == '-') ||
      !read_digits(s, pos, 2, mo) || !(pos < s.size() && s[pos++] == '-') ||
      !read_digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  sys_seconds at = sys_days{date};
  if (pos == s.size()) return TimePoint(at);

  char sep = s[pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  if (!read_digits(s, pos, 2, hh) || hh > 23) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!read_digits(s, pos, 2, mm) || mm > 59) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, ss) || ss > 59) return std::nullopt;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;  // fractions only shift within the second
      }
    }
  }
  at += hours{hh} + minutes{mm} + seconds{ss};
  if (pos == s.size()) return TimePoint(at);

  char zone = s[pos++];
  if (zone == 'Z' || zone == 'z') {
    if (pos != s.size()) return std::nullopt;
    return TimePoint(at);
  }
  if (zone != '+' && zone != '-') return std::nullopt;
  int zh = 0, zm = 0, zs = 0;
  if (!read_digits(s, pos, 2, zh) || zh > 23) return std::nullopt;
  if (pos < s.size()) {
    bool colon = s[pos] == ':';
    if (colon) ++pos;
    if (!read_digits(s, pos, 2, zm) || zm > 59) return std::nullopt;
    if (colon && pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, zs) || zs > 59) return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  seconds offset = hours{zh} + minutes{zm} + seconds{zs};
  // Local time minus its offset from UTC gives UTC.
  at += zone == '+' ? -offset : offset;
  return TimePoint(at);
}

}  // namespace corvane::policy
