// Parsing of mail addresses and dates for the policy: RFC 5322 mailboxes and
// address lists, RFC 5322 date-times (mail Date headers) and ISO 8601 dates.
// Every function answers none on text it cannot read fully; none throws.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::policy {

// The address of the one mailbox the text holds ("a@b", "Name <a@b>",
// "\"Quoted, Name\" <a@b>"), as written (case kept, trimmed). None when the
// text holds no mailbox, more than one, a group, or anything unparsable.
std::optional<std::string> parse_mailbox(std::string_view text);

// Every mailbox address of an RFC 5322 address list, group members included,
// in order and as written. An empty or blank text gives an empty list; none
// when any part of the text does not parse, so that a recipient the parser
// could not read is never silently dropped.
std::optional<std::vector<std::string>> parse_address_list(std::string_view text);

// One mailbox of an address list. The display name is the phrase before the
// angle brackets with quoted strings unquoted, comments dropped and words
// joined by one blank; empty for a bare address. A comment after a bare
// address is never a name. The address is as written.
struct Mailbox {
  std::string display_name;
  std::string address;
};

// parse_address_list with the display names: the same mailboxes, in order.
std::optional<std::vector<Mailbox>> parse_mailbox_list(std::string_view text);

// An RFC 5322 date-time ("Tue, 1 Jul 2025 10:00:00 +0200"), read strictly:
// of the obsolete forms only the zone names ("GMT", "PDT", military letters)
// are taken. A date-time without a zone is taken as UTC. None when any part
// does not parse or is out of range, or a stated weekday is not the date's.
std::optional<std::chrono::system_clock::time_point> parse_rfc5322_date(std::string_view text);

// An ISO 8601 date ("2025-07-01", midnight) or date-time ("2025-07-01T10:00",
// "...:00.5Z", "... 10:00:00+02:00"); without a zone it is taken as UTC.
// None when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);

}  // namespace corvane::policy
