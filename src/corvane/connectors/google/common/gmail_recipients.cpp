// Draft recipients. Arguments go through the policy's strict address-list
// reader: GMime's own parser drops what it cannot read ("a@b; c@d" gives
// a@b alone) and takes a comment for a name, and a recipient that the card
// and the rules never saw must never reach a header. GMime decodes the
// headers of received mail, where leniency is what mail programs expect,
// and writes every header value.
#include "corvane/connectors/google/common/gmail_recipients.hpp"

#include "corvane/connectors/google/common/gmail_gmime.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/addresses.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors::gmail {

namespace {

using gmime::GPtr;
using gmime::take;

// A decoded name may hold control characters (an encoded line break); on a
// card row or in a header they could only mislead.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// A name written as RFC 2047 encoded words reads as its text.
std::string decoded_name(const std::string& name) {
  if (name.find("=?") == std::string::npos) return printable(name);
  gmime::ensure_initialized();
  return printable(take(g_mime_utils_header_decode_phrase(nullptr, name.c_str())));
}

void collect(InternetAddressList* list, MailAddresses& out) {
  for (int i = 0; list != nullptr && i < internet_address_list_length(list); ++i) {
    InternetAddress* entry = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(entry)) {
      collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry)), out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) continue;
    const char* address = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
    // A word without a domain ("undisclosed-recipients") reaches no one.
    if (address == nullptr || std::string_view(address).find('@') == std::string_view::npos) continue;
    const char* name = internet_address_get_name(entry);
    out.push_back(MailAddress{.name = printable(name == nullptr ? "" : name), .address = address});
  }
}

std::string written(const MailAddress& address, bool encode) {
  gmime::ensure_initialized();
  const GPtr<InternetAddress> mailbox(internet_address_mailbox_new(address.name.c_str(), address.address.c_str()));
  internet_address_set_charset(mailbox.get(), gmime::CHARSET);
  return gmime::unfolded(take(internet_address_to_string(mailbox.get(), gmime::format_options(), encode)));
}

std::string joined(const MailAddresses& addresses, bool encode) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out += ", ";
    out += written(address, encode);
  }
  return out;
}

}  // namespace

std::optional<MailAddresses> parse_recipients(std::string_view text) {
  const auto mailboxes = policy::parse_mailbox_list(text);
  if (!mailboxes) return std::nullopt;
  MailAddresses out;
  out.reserve(mailboxes->size());
  for (const auto& mailbox : *mailboxes) {
    out.push_back(MailAddress{.name = decoded_name(mailbox.display_name), .address = mailbox.address});
  }
  return out;
}

MailAddresses address_argument(std::string_view tool, std::string_view field, std::string_view given) {
  auto parsed = parse_recipients(given);
  if (!parsed) {
    throw InvalidValueError(std::string(tool) + ": " + std::string(field) + " is not a valid address list: " +
                            quote_text(given) +
                            ". Separate addresses with commas and put a display name holding a comma or other "
                            "punctuation in double quotes, e.g. \"Doe, Jane\" <jane@example.com>.");
  }
  return std::move(*parsed);
}

MailAddresses header_recipients(std::string_view header) {
  MailAddresses out;
  if (trim_unicode_space(header).empty()) return out;
  gmime::ensure_initialized();
  const std::string text(header);
  const GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
  collect(list.get(), out);
  return out;
}

std::string display_form(const MailAddress& address) { return written(address, false); }

std::string display_list(const MailAddresses& addresses) { return joined(addresses, false); }

std::string card_form(const MailAddress& address) {
  if (address.name.empty()) return address.address;
  // Quoted with its quotes and backslashes escaped, so no name can close
  // the parenthesis and pass for a further recipient.
  std::string out = address.address + " (\"";
  for (const char c : address.name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::string card_list(const MailAddresses& addresses) {
  std::string out;
  for (const auto& address : addresses) out += (out.empty() ? "" : ", ") + card_form(address);
  return out;
}

std::string header_value(const MailAddresses& addresses) { return joined(addresses, true); }

std::string address_key(std::string_view address) {
  std::string key(trim_unicode_space(address));
  for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

}  // namespace corvane::connectors::gmail
