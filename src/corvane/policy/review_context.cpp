// ReviewContext and the record helpers every scope and condition reads
// through. Every reader here is type-checked so that an odd record (a number
// where a text was expected, a list where an object was) reads as empty and
// never throws.
#include "corvane/policy/review_context.hpp"

#include <glib.h>

#include "corvane/errors.hpp"
#include "corvane/policy/addresses.hpp"

namespace corvane::policy {
namespace {

const nlohmann::json& null_json() {
  static const nlohmann::json value;
  return value;
}

std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string glib_case(std::string_view text, bool upper) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return ascii_case(text, upper);
  }
  gchar* converted = upper ? g_utf8_strup(text.data(), static_cast<gssize>(text.size()))
                           : g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  if (converted == nullptr) return ascii_case(text, upper);
  std::string out(converted);
  g_free(converted);
  return out;
}

// Characters that make a text more than a bare address or domain, so that it
// must be read as a mailbox to find its real address.
bool needs_mailbox_parse(std::string_view text) {
  for (char c : text) {
    if (std::string_view("<>()\",;:\\[] \t\r\n").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// The part of an address after its "@" (all of it without one). An address
// with more than one "@" has no single domain: "x@evil.com@trusted.com" is
// not mail of trusted.com, so it gives none and matches no domain rule.
std::string domain_part(std::string_view address) {
  auto at = address.find('@');
  if (at == std::string_view::npos) return std::string(address);
  if (address.find('@', at + 1) != std::string_view::npos) return {};
  return std::string(address.substr(at + 1));
}

}  // namespace

ReviewContext::ReviewContext(std::string connector, std::string tool, nlohmann::json args,
                             nlohmann::json raw_data, std::string my_email,
                             std::set<std::string> session_created_ids, RawDataForm raw_form,
                             std::vector<CallEffect> outward)
    : connector_(std::move(connector)),
      tool_(std::move(tool)),
      args_(args.is_object() ? std::move(args) : nlohmann::json::object()),
      raw_data_(std::move(raw_data)),
      my_email_(std::move(my_email)),
      session_created_ids_(std::move(session_created_ids)),
      raw_form_(raw_form),
      outward_(std::move(outward)) {
  auto at = my_email_.find('@');
  if (at != std::string::npos) my_domain_ = my_email_.substr(at + 1);
}

const nlohmann::json& ReviewContext::arg(std::string_view name) const {
  return field_of(args_, name);
}

std::string ReviewContext::arg_text(std::string_view name) const {
  return text_of(arg(name));
}

std::string ReviewContext::arg_text_checked(std::string_view name) const {
  const nlohmann::json& value = arg(name);
  if (value.is_null()) return {};
  if (!value.is_string()) {
    throw WrongTypeError("The argument '" + std::string(name) + "' is " + value.type_name() +
                         ", not a text.");
  }
  return value.get<std::string>();
}

const nlohmann::json& ReviewContext::record_attribute(std::string_view name) const {
  return raw_form_ == RawDataForm::Records ? field_of(raw_data_, name) : null_json();
}

const nlohmann::json& field_of(const nlohmann::json& record, std::string_view name) {
  if (!record.is_object()) return null_json();
  auto it = record.find(name);
  return it == record.end() ? null_json() : *it;
}

std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return {};
}

bool is_non_empty(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      return !value.empty();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    default:
      return false;
  }
}

std::vector<const nlohmann::json*> items_of(const nlohmann::json& raw_data) {
  std::vector<const nlohmann::json*> items;
  if (raw_data.is_array()) {
    items.reserve(raw_data.size());
    for (const auto& item : raw_data) items.push_back(&item);
  } else {
    items.push_back(&raw_data);
  }
  return items;
}

const nlohmann::json& file_from(const nlohmann::json& record) {
  if (!record.is_object()) return record;
  auto it = record.find("file");
  if (it == record.end()) return record;
  // A "file" entry that is not a file record names nothing; falling back to
  // the wrapper would let its other keys pose as file fields.
  return it->is_object() ? *it : null_json();
}

std::string lower_text(std::string_view text) { return glib_case(text, false); }
std::string upper_text(std::string_view text) { return glib_case(text, true); }

std::string trim_text(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    auto length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    std::string part = trim_text(text.substr(start, length));
    if (!part.empty()) parts.push_back(std::move(part));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

std::string address_of(std::string_view text) {
  auto mailbox = parse_mailbox(text);
  if (!mailbox) return {};
  return lower_text(trim_text(*mailbox));
}

std::string address_of(const nlohmann::json& value) {
  return value.is_string() ? address_of(std::string_view(value.get_ref<const std::string&>()))
                           : std::string();
}

std::string domain_of(std::string_view text) {
  std::string trimmed = trim_text(text);
  if (trimmed.empty()) return {};
  if (!needs_mailbox_parse(trimmed)) return lower_text(trim_text(domain_part(trimmed)));
  // Anything with brackets, quotes or comments is read as a mailbox, so the
  // domain is that of the address the mail actually goes to or came from.
  auto mailbox = parse_mailbox(trimmed);
  if (!mailbox) return {};
  return lower_text(trim_text(domain_part(*mailbox)));
}

std::string domain_of(const nlohmann::json& value) {
  return value.is_string() ? domain_of(std::string_view(value.get_ref<const std::string&>()))
                           : std::string();
}

std::string attendee_email(const nlohmann::json& attendee) {
  if (attendee.is_string()) return attendee.get<std::string>();
  const auto& email = field_of(attendee, "email");
  return email.is_string() ? email.get<std::string>() : std::string();
}

bool domain_within(std::string_view domain, std::string_view base) {
  if (base.empty() || domain.empty()) return false;
  if (domain == base) return true;
  return domain.size() > base.size() + 1 && domain.ends_with(base) &&
         domain[domain.size() - base.size() - 1] == '.';
}

}  // namespace corvane::policy
