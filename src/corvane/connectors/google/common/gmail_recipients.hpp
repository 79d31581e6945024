// The recipients of a draft, read once: the card shows them, the rules read
// them and the headers are written from them, so none of the three can see
// a recipient list the others do not. An address argument is read strictly
// (a part that does not parse refuses the whole argument); a header of a
// received message is read as mail programs read it. Nothing here touches
// the network or the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::connectors::gmail {

struct MailAddress {
  std::string name;     // display name, decoded; empty for a bare address
  std::string address;  // as written
};
using MailAddresses = std::vector<MailAddress>;

// An address argument as an RFC 5322 address list (display names, quoted
// names with commas, comments and groups allowed); none when any part of it
// does not parse. A blank text gives no address.
std::optional<MailAddresses> parse_recipients(std::string_view text);

// An address argument of a tool call (a draft's recipients, an event's
// attendees): the one list that the card shows, the rules read and the
// request carries. Refused with InvalidValueError naming the tool and the
// field when any part of it is not an address; a blank text gives none.
MailAddresses address_argument(std::string_view tool, std::string_view field, std::string_view given);

// A From, To or Cc header of a received message: encoded words decoded,
// group members listed, entries without an "@" dropped.
MailAddresses header_recipients(std::string_view header);

// "Name <address>" with the name quoted as needed, for reading (never
// encoded); the address alone when there is no name.
std::string display_form(const MailAddress& address);
// display_form of each, joined with ", ".
std::string display_list(const MailAddresses& addresses);

// For a card: the address the mail goes to first, then the name in double
// quotes and parentheses (`spy@evil.example ("bob@corp.example")`), so a
// name that looks like an address cannot lead; the address alone when there
// is no name. Joined with ", " for a list.
std::string card_form(const MailAddress& address);
std::string card_list(const MailAddresses& addresses);

// The header value: each name quoted as needed and written as an RFC 2047
// encoded word when it is not ASCII, each address plain, joined with ", ".
std::string header_value(const MailAddresses& addresses);

// The address lower-cased: how two recipients are compared.
std::string address_key(std::string_view address);

}  // namespace corvane::connectors::gmail
