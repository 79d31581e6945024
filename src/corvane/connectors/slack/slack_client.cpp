// SlackClient's core: construction, the token-bearing Web API call, the
// connection check, user and conversation names with their small caches,
// message parsing and the shared helpers.
#include "corvane/connectors/slack/slack_client.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include "corvane/connectors/slack/slack_client_internal.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/policy/review_context.hpp"

namespace corvane::connectors::slack {

using nlohmann::json;

namespace {

// Needs a "B" and at least one more character, all of them capitals or digits: "B012AB" matches,
// "B" and "Bob" do not.
bool is_bot_id(const std::string& id) {
  if (id.size() < 2 || id[0] != 'B') return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Chains safely through absent members: the shared empty object has static life, while any other
// result points into `object` and lives only as long as it does.
const json& member_object(const json& object, const char* key) {
  static const json empty = json::object();
  if (!object.is_object()) return empty;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

}  // namespace

std::shared_ptr<spdlog::logger> slack_logger() {
  static const auto instance = get_logger("corvane.slack_client");
  return instance;
}

std::string lower_case(const std::string& text) { return policy::lower_text(text); }

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Splits at commas and drops blank pieces: "ann, ,bob" gives "ann" and "bob", and "" gives
// nothing.
std::vector<std::string> participant_pieces(const std::string& participant) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= participant.size()) {
    // With no comma left, `find` gives npos and the minimum becomes the text's size. `start` then
    // moves one past the size, which ends the loop.
    const std::size_t end = std::min(participant.find(',', start), participant.size());
    std::string piece = trim(participant.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = end + 1;
  }
  return pieces;
}

// Checks the form of a whole listing before any of it is used: the list must be there, and each
// record must have a non-empty text under `id_key`. The result refers into `answer`, so keep that
// alive while reading it.
const json& slack_records(const json& answer, const char* key, const char* id_key) {
  const ServiceAnswer reader("Slack");
  const json& items = reader.list(answer, key, WhenAbsent::Refuse);
  reader.texts_in_each(items, id_key);
  return items;
}

std::vector<std::string> slack_ids(const json& answer, const char* key) {
  const ServiceAnswer reader("Slack");
  // The conditional yields a copy whose life the reference extends. A missing key becomes null and
  // is refused on the next line, so absence never reads as an empty list.
  const json& listed = reader.object(answer).contains(key) ? answer[key] : json();
  if (!listed.is_array()) reader.refuse(std::string("\"") + key + "\" is not a list");
  std::vector<std::string> ids;
  for (const auto& id : listed) {
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
      reader.refuse(std::string("an item of \"") + key + "\" is not an id");
    }
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// Gives "" when the metadata or the cursor is missing, which is also how Slack marks the last
// page.
std::string next_cursor(const json& answer) {
  return text_of(member_object(answer, "response_metadata"), "next_cursor");
}

// Takes a count in whichever JSON kind it came and forces it into `low` to `high`. Null, true or
// false, lists and objects use `fallback`, which is clamped too. `low` must not exceed `high`, as
// std::clamp requires.
int clamp_count(const json& value, int fallback, int low, int high) {
  long long number = fallback;
  if (value.is_number_integer()) {
    // An unsigned value above the signed maximum would turn negative in the cast and end at `low`;
    // capped first, it ends at `high`.
    number = value.is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(
                                              value.get<std::uint64_t>(), std::numeric_limits<long long>::max()))
                                        : value.get<long long>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // Cuts toward zero, so 7.9 counts as 7. The bounds of 1e18 keep the cast within range, as
    // converting a larger double would be undefined.
    number = std::isfinite(d) ? static_cast<long long>(std::clamp(std::trunc(d), -1e18, 1e18)) : fallback;
  } else if (value.is_string()) {
    // An integer text, surrounding blanks allowed; anything else falls back.
    const std::string text = trim(value.get<std::string>());
    std::size_t used = 0;
    try {
      const long long parsed = std::stoll(text, &used, 10);
      // The whole text must have been used: "25" counts, "25x" and "7.9" fall back. A number too
      // long for the type makes `stoll` throw and falls back as well, whereas the same size given
      // as a JSON number is clamped to `high`.
      if (used == text.size() && !text.empty()) number = parsed;
    } catch (const std::exception&) {
    }
  }
  return static_cast<int>(std::clamp<long long>(number, low, high));
}

// Gives the timestamp one microsecond before `ts`: "1700000000.000000" becomes
// "1699999999.999999". Blanks around the number, a sign, and a missing whole or fractional part
// are accepted, so "5" gives "4.999999"; a lone "." or trailing characters are refused.
std::string read_cursor_before(const std::string& ts) {
  // Integer microseconds: in floating point 1700000000.000000 - 0.000001
  // does not come out as ...999999.
  const auto refuse = [&ts] { return InvalidValueError("could not convert string to float: '" + ts + "'"); };
  const std::string text = trim(ts);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  const std::size_t int_start = pos;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  std::string whole = text.substr(int_start, pos - int_start);
  std::string fraction;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t frac_start = ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    fraction = text.substr(frac_start, pos - frac_start);
  }
  // Twelve whole digits times a million stay below 10^18, which fits a long long; a longer number
  // could overflow the multiplication below.
  if (pos != text.size() || (whole.empty() && fraction.empty()) || whole.size() > 12) throw refuse();
  // Digits after the sixth are cut, not rounded, and a short fraction is padded on the right: ".5"
  // becomes 500000 microseconds.
  fraction = fraction.substr(0, 6);
  fraction.append(6 - fraction.size(), '0');
  long long micros = (whole.empty() ? 0 : std::stoll(whole)) * 1'000'000 + std::stoll(fraction);
  if (negative) micros = -micros;
  micros -= 1;
  // The sign is written apart from the digits, since dividing first would lose it for values
  // between -1 and 0: "0" gives -1 microsecond and comes out as "-0.000001".
  const bool below_zero = micros < 0;
  const unsigned long long magnitude = below_zero ? static_cast<unsigned long long>(-micros) : micros;
  const std::string digits = std::to_string(magnitude % 1'000'000);
  // Zeros on the left restore the six places: 42 microseconds must read ".000042", not ".42".
  return (below_zero ? "-" : "") + std::to_string(magnitude / 1'000'000) + "." +
         std::string(6 - digits.size(), '0') + digits;
}

json SlackClient::Impl::call(const std::string& method, const Fields& fields) const {
  return call_web_api(options.api_root, method, fields, token);
}

SlackClient::SlackClient(std::string user_token, SlackClientOptions options) : impl_(std::make_unique<Impl>()) {
  // Refused here because call_web_api would take an empty token as a wish to send no Authorization
  // header at all.
  if (user_token.empty()) {
    throw SlackClientError("No Slack user token available. Use Authenticate\u2026 in the Corvane Settings to sign in.");
  }
  impl_->token = std::move(user_token);
  // The clock is read before `options` is moved from on the next line; the order must stay.
  impl_->clock = options.clock ? options.clock : system_clock();
  impl_->options = std::move(options);
}

std::shared_ptr<SlackClient> SlackClient::create(std::string user_token, SlackClientOptions options) {
  return std::shared_ptr<SlackClient>(new SlackClient(std::move(user_token), std::move(options)));
}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
SlackClient::~SlackClient() = default;

std::string SlackClient::check_connection() {
  json answer;
  try {
    answer = impl_->call("auth.test", {});
  } catch (const SlackApiError& e) {
    std::throw_with_nested(SlackClientError("Slack connection check failed: " + describe(e)));
  }
  std::string team = text_of(answer, "team");
  std::string user = text_of(answer, "user");
  if (team.empty()) team = "unknown workspace";
  if (user.empty()) user = "unknown bot";
  slack_logger()->info("Connected to Slack workspace '{}' as '{}'", team, user);
  return team;
}

// Answers from the cache if it can, then turns away ids not worth asking for, and only then calls
// users.info. The mutex is released before the call, so a slow answer does not block other
// lookups; two threads may thus ask for the same id, and the later result stays.
SlackUser SlackClient::get_user_info(const std::string& user_id) {
  if (user_id.empty()) throw SlackClientError("get_user_info requires a user_id");
  if (!impl_->options.user_cache_file.empty()) check_freshness(*this, Directory::users, false);
  {
    std::lock_guard lock(impl_->mutex);
    const auto cached = impl_->users.find(user_id);
    // The cache is asked before the bot test, so a bot id that is in the cache still gets its
    // entry.
    if (cached != impl_->users.end()) return cached->second;
    // Bots and recently failed ids never reach users.info: a history page
    // full of them would otherwise cost one call per message.
    if (is_bot_id(user_id)) throw SlackClientError("get_user_info(" + user_id + ") failed: not a user id (bot)");
    const auto failed = impl_->failed_lookups.find(user_id);
    if (failed != impl_->failed_lookups.end() && impl_->now() - failed->second < NEGATIVE_LOOKUP_TTL) {
      throw SlackClientError("get_user_info(" + user_id + ") failed: previously unresolvable");
    }
  }
  json answer;
  try {
    answer = impl_->call("users.info", {{"user", user_id}});
  } catch (const SlackApiError& e) {
    std::lock_guard lock(impl_->mutex);
    // Only an answer Slack refused marks the id as failed. Other errors, such as a broken
    // connection, pass by, so the next lookup tries again.
    impl_->failed_lookups[user_id] = impl_->now();
    std::throw_with_nested(SlackClientError("get_user_info(" + user_id + ") failed: " + describe(e)));
  }
  SlackUser user = parse_user(member_object(answer, "user"));
  if (user.id.empty()) user.id = user_id;
  std::lock_guard lock(impl_->mutex);
  // Stored under the id that was asked for, which is the key later lookups use even if the answer
  // names another. Clearing the failure mark belongs to the same locked step.
  impl_->users[user_id] = user;
  impl_->failed_lookups.erase(user_id);
  return user;
}

// For display, where a missing name must not fail the whole read: bots, recent failures and
// refusals all become "". Errors of other types still reach the caller.
std::string SlackClient::resolve_user_name(const std::string& user_id) {
  if (user_id.empty()) return {};
  try {
    return get_user_info(user_id).display_name();
  } catch (const SlackClientError& e) {
    slack_logger()->debug("Could not resolve user name for {}: {}", user_id, e.what());
    return {};
  }
}

// With a user cache file the name comes from the directory alone: an id missing there reads as ""
// instead of costing a users.info call for each message. Without one, resolve_user_name may call
// Slack.
std::string directory_user_name(SlackClient& client, const std::string& user_id) {
  if (user_id.empty()) return {};
  auto& state = client.state();
  if (state.options.user_cache_file.empty()) return client.resolve_user_name(user_id);
  check_freshness(client, Directory::users, false);
  std::lock_guard lock(state.mutex);
  const auto found = state.users.find(user_id);
  return found == state.users.end() ? std::string() : found->second.display_name();
}

std::string SlackClient::resolve_channel_name(const std::string& channel_id) {
  if (channel_id.empty()) return {};
  if (!impl_->options.channel_cache_file.empty()) check_freshness(*this, Directory::channels, false);
  {
    std::lock_guard lock(impl_->mutex);
    const auto cached = impl_->channel_names.find(channel_id);
    if (cached != impl_->channel_names.end()) return cached->second;
  }
  std::string name;
  try {
    name = text_of(member_object(impl_->call("conversations.info", {{"channel", channel_id}}), "channel"), "name");
  } catch (const SlackApiError& e) {
    slack_logger()->debug("Could not resolve channel name for {}: {}", channel_id, describe(e));
  }
  std::lock_guard lock(impl_->mutex);
  // An empty name after a refusal is stored too, so an unresolvable channel costs one call rather
  // than one per message.
  impl_->channel_names[channel_id] = name;
  return name;
}

bool SlackClient::resolve_is_group_dm(const std::string& channel_id) {
  if (channel_id.empty()) return false;
  if (!impl_->options.channel_cache_file.empty()) check_freshness(*this, Directory::channels, false);
  {
    std::lock_guard lock(impl_->mutex);
    const auto cached = impl_->channel_is_mpim.find(channel_id);
    if (cached != impl_->channel_is_mpim.end()) return cached->second;
  }
  bool is_mpim = false;
  try {
    const json answer = impl_->call("conversations.info", {{"channel", channel_id}});
    const json& channel = member_object(answer, "channel");
    const auto flag = channel.find("is_mpim");
    is_mpim = flag != channel.end() && flag->is_boolean() && flag->get<bool>();
  } catch (const SlackApiError& e) {
    slack_logger()->debug("Could not resolve channel type for {}: {}", channel_id, describe(e));
  }
  std::lock_guard lock(impl_->mutex);
  // As with names, a refused lookup is kept as false and not asked again while the entry stands.
  impl_->channel_is_mpim[channel_id] = is_mpim;
  return is_mpim;
}

// Only ids starting with "D" are looked up. "" means unknown, and neither a refusal nor an answer
// without a user is cached, so a later call asks again.
std::string SlackClient::dm_other_member(const std::string& channel_id) {
  if (channel_id.empty() || channel_id.front() != 'D') return {};
  {
    std::lock_guard lock(impl_->mutex);
    const auto cached = impl_->dm_members.find(channel_id);
    if (cached != impl_->dm_members.end()) return cached->second;
  }
  std::string user;
  try {
    const json answer = impl_->call("conversations.info", {{"channel", channel_id}});
    const json& channel = member_object(answer, "channel");
    const auto flag = channel.find("is_im");
    // The user is taken only when Slack confirms a direct conversation through `is_im`; the id's
    // first letter alone is not enough.
    if (flag != channel.end() && flag->is_boolean() && flag->get<bool>()) user = text_of(channel, "user");
  } catch (const SlackApiError& e) {
    // Unknown: the own-DM rules then do not match.
    slack_logger()->debug("Could not resolve the other member of {}: {}", channel_id, describe(e));
    return {};
  }
  std::lock_guard lock(impl_->mutex);
  if (!user.empty()) impl_->dm_members[channel_id] = user;
  return user;
}

// Reads a message leniently: missing or wrongly typed members leave the defaults, so one odd
// message does not spoil a page.
SlackMessage parse_message(SlackClient& client, const json& message, const std::string& channel_id,
                           const std::string& channel_name) {
  SlackMessage out;
  out.id = text_of(message, "ts");
  out.channel_id = channel_id;
  out.channel_name = channel_name;
  out.user_id = text_of(message, "user");
  // Messages posted by a bot may carry only `bot_id`. It takes the user's place, and is_bot_id
  // keeps such an id from reaching users.info.
  if (out.user_id.empty()) out.user_id = text_of(message, "bot_id");
  if (!out.user_id.empty()) out.user_name = directory_user_name(client, out.user_id);
  out.text = text_of(message, "text");
  out.thread_ts = text_of(message, "thread_ts");
  if (message.is_object()) {
    const auto replies = message.find("reply_count");
    if (replies != message.end() && replies->is_number()) out.reply_count = replies->get<std::int64_t>();
    const auto attachments = message.find("attachments");
    if (attachments != message.end() && attachments->is_array()) out.attachments = *attachments;
    const auto files = message.find("files");
    if (files != message.end() && files->is_array()) {
      for (const auto& file : *files) out.files.push_back(parse_file(file));
    }
  }
  // Derived from `ts`, which serves as both the message's id and its time.
  out.timestamp = time_of_ts(out.id);
  return out;
}

}  // namespace corvane::connectors::slack
