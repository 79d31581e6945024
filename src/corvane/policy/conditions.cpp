// The ten rule conditions and their lookup.
//
// The date conditions read attributes of a fetched record only: a write's
// card mapping is built from the assistant's own arguments, and a start or
// end time found there would let the assistant pick a date that releases
// its call.
//
// Presence tests ("no conferencing link", "not private", ...) read what a
// write would set as well as what the record holds: a write's card mapping
// and its policy inputs carry the new values (`visibility`,
// `add_google_meet`, `attendees`), and a condition that only looked at the
// current item would hold vacuously for a write that introduces the very
// thing it excludes.
#include "corvane/policy/conditions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "corvane/policy/addresses.hpp"
#include "corvane/policy/registry.hpp"

namespace corvane::policy {
namespace {

using json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::int64_t SECONDS_PER_DAY = 86400;

// The condition's day count: a whole number, or a decimal text of one.
// Absent, zero, negative, fractional and unreadable values give none, so the
// condition does not hold (a negative count would hold for everything).
// A number such as 30.0 is whole.
std::optional<std::int64_t> whole_days(const json& value) {
  std::int64_t days = 0;
  if (value.is_number_integer()) {
    days = value.get<std::int64_t>();
  } else if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    days = static_cast<std::int64_t>(u);
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    if (!(d >= 1 && d <= INT32_MAX) || d != static_cast<double>(static_cast<std::int64_t>(d))) {
      return std::nullopt;
    }
    days = static_cast<std::int64_t>(d);
  } else if (value.is_string()) {
    std::string text = trim_text(value.get_ref<const std::string&>());
    std::size_t pos = 0;
    if (!text.empty() && text[0] == '+') pos = 1;
    if (pos >= text.size() || text.size() - pos > 9) return std::nullopt;
    for (; pos < text.size(); ++pos) {
      if (text[pos] < '0' || text[pos] > '9') return std::nullopt;
      days = days * 10 + (text[pos] - '0');
    }
  } else {
    return std::nullopt;
  }
  if (days <= 0 || days > INT32_MAX) return std::nullopt;
  return days;
}

// Whole days from `from` to `to`, rounded down (towards the past).
std::int64_t floor_days(TimePoint from, TimePoint to) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  auto days = seconds / SECONDS_PER_DAY;
  if (seconds % SECONDS_PER_DAY != 0 && seconds < 0) --days;
  return days;
}

std::optional<TimePoint> iso_attribute(const ReviewContext& ctx, std::string_view name) {
  const json& field = ctx.record_attribute(name);
  if (!field.is_string() || field.get_ref<const std::string&>().empty()) return std::nullopt;
  return parse_iso8601(field.get_ref<const std::string&>());
}

// ---- date conditions -------------------------------------------------------

bool older_than_days(const json& value, const ReviewContext& ctx, const Clock& clock) {
  auto days = whole_days(value);
  if (!days) return false;
  const json& date = ctx.record_attribute("date");
  if (!date.is_string() || date.get_ref<const std::string&>().empty()) return false;
  auto sent = parse_rfc5322_date(date.get_ref<const std::string&>());
  if (!sent) return false;
  return floor_days(*sent, clock.now()) >= *days;
}

bool within_days(const json& value, const ReviewContext& ctx, const Clock& clock) {
  auto days = whole_days(value);
  if (!days) return false;
  auto start = iso_attribute(ctx, "start_time");
  if (!start) return false;
  auto ahead = floor_days(clock.now(), *start);
  return ahead >= 0 && ahead <= *days;
}

bool past_only(const json&, const ReviewContext& ctx, const Clock& clock) {
  auto end = iso_attribute(ctx, "end_time");
  return end && *end < clock.now();
}

// ---- presence conditions ---------------------------------------------------

// A presence test holds on an absent record (nothing fetched), but not on a
// record it cannot read at all: a number or text where a record belongs.
bool record_like(const json& item) { return item.is_object() || item.is_null(); }

bool no_attachments(const json&, const ReviewContext& ctx, const Clock&) {
  std::string_view field;
  if (ctx.connector() == "gmail") {
    field = "attachments";
  } else if (ctx.connector() == "slack") {
    field = "files";
  } else if (ctx.connector() == "telegram") {
    field = "media_type";
  } else {
    return false;
  }
  for (const json* item : items_of(ctx.raw_data())) {
    if (!record_like(*item) || is_non_empty(field_of(*item, field))) return false;
  }
  return true;
}

bool attendee_inside(const json& attendee, const std::string& domain) {
  return domain_within(domain_of(attendee_email(attendee)), domain);
}

// Attendees given as a list of records or addresses, or as the
// comma-separated text a create call hands over.
bool attendees_inside(const json& attendees, const std::string& domain) {
  if (attendees.is_null()) return true;
  if (attendees.is_array()) {
    for (const auto& attendee : attendees) {
      if (!attendee_inside(attendee, domain)) return false;
    }
    return true;
  }
  if (!attendees.is_string()) return false;
  for (const auto& part : split_comma_list(attendees.get_ref<const std::string&>())) {
    if (!attendee_inside(json(part), domain)) return false;
  }
  return true;
}

bool no_external_attendees(const json&, const ReviewContext& ctx, const Clock&) {
  std::string domain = lower_text(ctx.my_domain());
  if (domain.empty()) return false;
  for (const json* item : items_of(ctx.raw_data())) {
    if (!record_like(*item) || !attendees_inside(field_of(*item, "attendees"), domain)) {
      return false;
    }
  }
  return attendees_inside(ctx.arg("attendees"), domain);
}

bool adds_or_has_link(const json& record) {
  return is_non_empty(field_of(record, "conference_link")) ||
         is_non_empty(field_of(record, "hangout_link")) ||
         is_non_empty(field_of(record, "add_google_meet"));
}

bool no_conferencing_link(const json&, const ReviewContext& ctx, const Clock&) {
  for (const json* item : items_of(ctx.raw_data())) {
    if (!record_like(*item) || adds_or_has_link(*item)) return false;
  }
  return !adds_or_has_link(ctx.args());
}

// A visibility that keeps the event from others. Google documents
// "confidential" as a legacy spelling of "private", so both count.
bool is_private_visibility(const json& visibility) {
  if (visibility.is_null()) return false;
  if (!visibility.is_string()) return true;  // unreadable: assume the worst
  std::string word = lower_text(trim_text(visibility.get_ref<const std::string&>()));
  return word == "private" || word == "confidential";
}

bool not_private(const json&, const ReviewContext& ctx, const Clock&) {
  for (const json* item : items_of(ctx.raw_data())) {
    if (!record_like(*item) || is_private_visibility(field_of(*item, "visibility"))) return false;
  }
  return !is_private_visibility(ctx.arg("visibility"));
}

bool not_shared_drive(const json&, const ReviewContext& ctx, const Clock&) {
  for (const json* item : items_of(ctx.raw_data())) {
    if (!record_like(*item)) return false;
    // A "file" entry that is not a file record cannot say it is unshared.
    const json& file = file_from(*item);
    if (!record_like(file) || (file.is_null() && !item->is_null())) return false;
    if (is_non_empty(field_of(file, "shared"))) return false;
  }
  return true;
}

bool no_contact_info_change(const json&, const ReviewContext& ctx, const Clock&) {
  return !is_non_empty(ctx.arg("emails")) && !is_non_empty(ctx.arg("phones"));
}

bool in_existing_thread(const json&, const ReviewContext& ctx, const Clock&) {
  // Thread timestamps are texts; anything else names no thread.
  const json& ts = ctx.arg("thread_ts");
  return ts.is_string() && !ts.get_ref<const std::string&>().empty();
}

// ---- table -------------------------------------------------------------------

constexpr std::array<std::string_view, 1> R_AGE{"age_threshold_days"};
constexpr std::array<std::string_view, 1> R_WINDOW{"time_window_days"};
constexpr std::array<std::string_view, 1> R_PAST{"past_event"};
constexpr std::array<std::string_view, 3> R_ATTACH{"no_attachments", "no_file_attachments",
                                                   "no_media_attachments"};
constexpr std::array<std::string_view, 1> R_ATTENDEES{"no_external_attendees"};
constexpr std::array<std::string_view, 1> R_CONF{"no_conferencing_link"};
constexpr std::array<std::string_view, 1> R_PRIVATE{"non_private_event"};
constexpr std::array<std::string_view, 1> R_SHARED{"shared_drive_exclusion"};
constexpr std::array<std::string_view, 1> R_CONTACT{"no_contact_info_change"};
constexpr std::array<std::string_view, 1> R_THREAD{"reply_in_existing_thread"};

// Where each test reads something a call of the key carries, so that it can
// both hold and fail there. On any other key it passes every call ("no
// contact info change" on a Slack send) or none (a message date on a
// calendar delete, a thread on a Jira issue): either way it says nothing
// about the call. A download's message always has an attachment, and a
// thread record carries its messages' attachments one level down, where
// the test does not look.
constexpr std::array<std::string_view, 5> C_MAIL_DATE{"gmail.read_message", "gmail.download_attachment",
                                                      "gmail.add_label", "gmail.remove_label",
                                                      "gmail.archive_message"};
constexpr std::array<std::string_view, 1> C_EVENT_TIME{"calendar.read_event_details"};
constexpr std::array<std::string_view, 7> C_ATTACH{
    "gmail.read_message", "gmail.create_draft",  "gmail.add_label",           "gmail.remove_label",
    "gmail.archive_message", "slack.read_messages", "telegram.read_chat_messages"};
constexpr std::array<std::string_view, 5> C_ATTENDEES{"calendar.read_event_details", "calendar.create_modify_event",
                                                      "calendar.delete_event", "calendar.set_visibility",
                                                      "calendar.set_color"};
constexpr std::array<std::string_view, 2> C_CONF{"calendar.read_event_details", "calendar.create_modify_event"};
constexpr std::array<std::string_view, 2> C_PRIVATE{"calendar.read_event_details", "calendar.set_visibility"};
constexpr std::array<std::string_view, 15> C_SHARED{
    "drive.read_file_contents", "drive.download_file",    "drive.write_file",         "drive.write_doc",
    "drive.move_file",          "drive.comment_file",     "sheets.read_values",       "sheets.write_range",
    "sheets.add_sheet",         "sheets.rename_sheet",    "sheets.format_range",      "sheets.insert_dimensions",
    "sheets.delete_dimensions", "docs.edit_content",      "docs.format_content"};
constexpr std::array<std::string_view, 2> C_CONTACT{"contacts.edit", "contacts.create"};
// A thread reply is read and sent with a thread; a channel's history and a
// top-level message without.
constexpr std::array<std::string_view, 2> C_THREAD{"slack.read_messages", "slack.send_message"};

constexpr auto ARGS = ResolvesFrom::Args;
constexpr auto FETCHED = ResolvesFrom::Fetched;

constexpr std::array<ConditionSelector, 10> CONDITIONS{{
    {"older_than_days", FETCHED, older_than_days, R_AGE, C_MAIL_DATE},
    {"within_days", FETCHED, within_days, R_WINDOW, C_EVENT_TIME},
    {"past_only", FETCHED, past_only, R_PAST, C_EVENT_TIME},
    {"no_attachments", FETCHED, no_attachments, R_ATTACH, C_ATTACH},
    {"no_external_attendees", FETCHED, no_external_attendees, R_ATTENDEES, C_ATTENDEES},
    {"no_conferencing_link", FETCHED, no_conferencing_link, R_CONF, C_CONF},
    {"not_private", FETCHED, not_private, R_PRIVATE, C_PRIVATE},
    {"not_shared_drive", FETCHED, not_shared_drive, R_SHARED, C_SHARED},
    {"no_contact_info_change", ARGS, no_contact_info_change, R_CONTACT, C_CONTACT},
    {"in_existing_thread", ARGS, in_existing_thread, R_THREAD, C_THREAD},
}};

}  // namespace

CheckResult ConditionSelector::check(const json& value, const ReviewContext& ctx,
                                     const Clock& clock) const noexcept {
  if (holds == nullptr) return {CheckStatus::Fails, {}};
  return guarded_check([&] { return holds(value, ctx, clock); });
}

namespace {
// The process clock, or none if it cannot be made (only on allocation
// failure, which a noexcept check must not let escape).
std::shared_ptr<const Clock> process_clock() noexcept {
  try {
    return system_clock();
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

CheckResult ConditionSelector::check(const json& value, const ReviewContext& ctx) const noexcept {
  auto clock = process_clock();
  if (!clock) return {CheckStatus::Error, {}};
  return check(value, ctx, *clock);
}

std::span<const ConditionSelector> CONDITION_SELECTORS() { return CONDITIONS; }

const ConditionSelector* find_condition(std::string_view name) {
  for (const auto& condition : CONDITIONS) {
    if (condition.name == name) return &condition;
  }
  return nullptr;
}

const ConditionSelector* condition_for_predicate(std::string_view old_name) {
  for (const auto& condition : CONDITIONS) {
    for (auto replaced : condition.replaces) {
      if (replaced == old_name) return &condition;
    }
  }
  return nullptr;
}

bool condition_narrows(std::string_view name, std::string_view operation) noexcept {
  const auto* condition = find_condition(name);
  if (condition == nullptr) return true;
  const auto& keys = condition->carried_by;
  return std::find(keys.begin(), keys.end(), operation) != keys.end();
}

bool condition_passes_unread(std::string_view name, std::string_view operation) noexcept {
  const auto* condition = find_condition(name);
  if (condition == nullptr) return false;
  try {
    // A call of the key that carries nothing the test reads, with an own
    // address so that "no external attendees" is not failed for want of one.
    const ReviewContext unread(std::string(connector_of_operation(operation)), {}, json::object(), nullptr,
                               "me@unread.invalid");
    return condition->check(json(), unread).holds();
  } catch (...) {
    return false;
  }
}

CheckResult check_condition(std::string_view name, const json& value, const ReviewContext& ctx,
                            const Clock& clock) noexcept {
  const auto* condition = find_condition(name);
  if (condition == nullptr) return {CheckStatus::Unknown, {}};
  return condition->check(value, ctx, clock);
}

CheckResult check_condition(std::string_view name, const json& value,
                            const ReviewContext& ctx) noexcept {
  const auto* condition = find_condition(name);
  if (condition == nullptr) return {CheckStatus::Unknown, {}};
  return condition->check(value, ctx);
}

bool condition_holds(std::string_view name, const json& value, const ReviewContext& ctx,
                     const Clock& clock) noexcept {
  return check_condition(name, value, ctx, clock).holds();
}

bool condition_holds(std::string_view name, const json& value,
                     const ReviewContext& ctx) noexcept {
  return check_condition(name, value, ctx).holds();
}

}  // namespace corvane::policy
