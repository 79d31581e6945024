// Slack listings: channels, 1:1 DMs and group DMs, optionally only those a
// participant (user id, handle or name; several, comma-separated, must all
// be members) belongs to. A participant is answered from the user
// directory and one users.conversations walk per person (the fast path);
// only when a name cannot be pinned to one person are channel member lists
// checked one by one.
#include <set>

#include "corvane/connectors/slack/slack_client_internal.hpp"

namespace corvane::connectors::slack {

using nlohmann::json;

namespace {

constexpr int MAX_RESULTS_DEFAULT = 100;
constexpr int MAX_RESULTS_CAP = 1000;
constexpr int PAGE_SIZE = 200;
// Bounds one person's walk: 100 pages of 200 ask for at most 20,000 conversations, so a cursor
// that never runs out cannot loop forever.
constexpr int USERS_CONVERSATIONS_PAGE_BUDGET = 100;
constexpr int CONVERSATIONS_MEMBERS_PAGE_SIZE = 1000;
constexpr int CONVERSATIONS_MEMBERS_PAGE_BUDGET = 1000;
// Used both for the users.conversations walk and for conversations.list, so the ids allowed for a
// participant cover the same kinds as the channels being listed.
constexpr const char* CHANNEL_TYPES = "public_channel,private_channel";

// Checks the shape only, not whether the user exists. Case matters: "U012AB" passes, while
// "u012ab" and a lone "U" do not and are treated as names.
bool is_user_id(const std::string& text) {
  if (text.size() < 2 || (text[0] != 'U' && text[0] != 'W')) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// One piece against a conversation's members: equal to a member id, or
// inside a member's display name, ignoring case. An empty piece matches.
bool piece_matches(const std::string& piece, const std::vector<std::string>& ids,
                   const std::vector<std::string>& names) {
  const std::string wanted = lower_case(trim(piece));
  if (wanted.empty()) return true;
  for (const auto& id : ids) {
    // Both sides are lowered, so a typed "u012ab" still matches the member id "U012AB". Ids must
    // match whole; only names match in part.
    if (lower_case(id) == wanted) return true;
  }
  for (const auto& name : names) {
    if (lower_case(name).find(wanted) != std::string::npos) return true;
  }
  return false;
}

// The one user id a piece names, or none when it names nobody or several.
std::optional<std::string> resolve_piece(const std::string& piece, const std::map<std::string, std::string>& index) {
  if (is_user_id(piece)) return piece;  // possibly not in the directory yet
  const std::string key = lower_case(piece);
  // An exact key wins before any partial match is tried, so "ann" picks the person keyed "ann"
  // even when "joanna" is also in the index.
  if (const auto exact = index.find(key); exact != index.end()) return exact->second;
  // A set of ids, because one person can be indexed under name, real name and email. Three hits on
  // the same person still count as one candidate.
  std::set<std::string> candidates;
  for (const auto& [text, id] : index) {
    if (text.find(key) != std::string::npos) candidates.insert(id);
  }
  if (candidates.size() == 1) return *candidates.begin();
  return std::nullopt;
}

// The conversation ids the participant's people all belong to; none when
// the participant cannot be resolved or Slack cannot say (the caller then
// checks members itself). An empty set is a real "no match".
std::optional<std::set<std::string>> allowed_conversations(SlackClient& client, const std::string& participant,
                                                           const std::string& types) {
  auto& s = client.state();
  const std::vector<std::string> pieces = participant_pieces(participant);
  if (pieces.empty()) return std::nullopt;
  // Runs before the lock below is taken. Without `block`, a stale snapshot that can still be
  // served is used as it is while a background thread renews it.
  if (!s.options.user_cache_file.empty()) check_freshness(client, Directory::users, false);
  std::map<std::string, std::string> index;
  {
    // The names are copied into a local index under the lock, so matching and the network walks
    // that follow run without holding it.
    std::lock_guard lock(s.mutex);
    for (const auto& [id, user] : s.users) {
      for (const std::string* key : {&user.name, &user.real_name, &user.email}) {
        if (!key->empty()) index.try_emplace(lower_case(*key), id);
      }
    }
  }
  std::vector<std::string> user_ids;
  for (const auto& piece : pieces) {
    auto id = resolve_piece(piece, index);
    // One unresolved piece gives up the whole fast path, before any users.conversations call is
    // spent on the others.
    if (!id) return std::nullopt;
    user_ids.push_back(std::move(*id));
  }
  // Unset means no person has been walked yet, which differs from an empty set. The first person's
  // ids are taken whole and later ones intersect: {C1, C2} then {C2, C3} leaves {C2}.
  std::optional<std::set<std::string>> allowed;
  for (const auto& user_id : user_ids) {
    std::set<std::string> ids;
    try {
      std::string cursor;
      int pages = 0;
      do {
        Fields fields = {{"user", user_id}, {"types", types}, {"limit", std::to_string(PAGE_SIZE)}};
        if (!cursor.empty()) fields.emplace_back("cursor", cursor);
        const json answer = s.call("users.conversations", fields);
        for (const auto& channel : slack_records(answer, "channels", "id")) {
          const std::string id = text_of(channel, "id");
          if (!id.empty()) ids.insert(id);
        }
        cursor = next_cursor(answer);
      } while (!cursor.empty() && ++pages < USERS_CONVERSATIONS_PAGE_BUDGET);
    } catch (const std::exception& e) {
      slack_logger()->debug("users.conversations({}) failed, falling back: {}", user_id, e.what());
      return std::nullopt;
    }
    if (!allowed) {
      allowed = std::move(ids);
    } else {
      std::set<std::string> both;
      for (const auto& id : *allowed) {
        if (ids.count(id) != 0) both.insert(id);
      }
      allowed = std::move(both);
    }
  }
  return allowed;
}

// Whether every piece of the participant is a member of the conversation;
// names are looked up only when the ids alone do not settle it.
bool channel_has_participant(SlackClient& client, const std::string& channel_id, const std::string& participant) {
  const std::vector<std::string> pieces = participant_pieces(participant);
  // Reached for text such as ",", which is not blank but holds no pieces. It names nobody, so it
  // excludes nothing.
  if (pieces.empty()) return true;
  const std::vector<std::string> ids = member_ids_of(client, channel_id);
  const auto all_match = [&](const std::vector<std::string>& names) {
    return std::all_of(pieces.begin(), pieces.end(),
                       [&](const std::string& piece) { return piece_matches(piece, ids, names); });
  };
  // Tried with no names first, because the lookups below can cost one live call per member. A
  // participant given purely as member ids is settled here.
  if (all_match({})) return true;
  std::vector<std::string> names;
  names.reserve(ids.size());
  // A refused lookup gives an empty name, which can never contain a piece, so that member simply
  // does not match by name. The ids are still compared in the second pass, so "U012AB, ann" can
  // mix both forms.
  for (const auto& id : ids) names.push_back(client.resolve_user_name(id));
  return all_match(names);
}

}  // namespace

std::vector<std::string> member_ids_of(SlackClient& client, const std::string& conversation_id) {
  auto& s = client.state();
  {
    std::lock_guard lock(s.mutex);
    const auto cached = s.members.find(conversation_id);
    // An entry exactly ten minutes old already counts as expired. The lock ends with this block,
    // before the walk begins.
    if (cached != s.members.end() && s.now() - cached->second.second < MEMBERSHIP_CACHE_TTL) {
      return cached->second.first;
    }
  }
  std::vector<std::string> ids;
  try {
    std::string cursor;
    int pages = 0;
    do {
      Fields fields = {{"channel", conversation_id}, {"limit", std::to_string(CONVERSATIONS_MEMBERS_PAGE_SIZE)}};
      if (!cursor.empty()) fields.emplace_back("cursor", cursor);
      const json answer = s.call("conversations.members", fields);
      for (auto& id : slack_ids(answer, "members")) ids.push_back(std::move(id));
      cursor = next_cursor(answer);
    } while (!cursor.empty() && ++pages < CONVERSATIONS_MEMBERS_PAGE_BUDGET);
  } catch (const SlackApiError& e) {
    slack_logger()->debug("Could not resolve members for {}: {}", conversation_id, describe(e));
    return {};
  }
  std::lock_guard lock(s.mutex);
  // Stamped after the walk, so the ten minutes run from its end. Two threads that miss together
  // both walk, and the later one overwrites the entry. An empty answer that Slack gave without
  // refusing is cached too.
  s.members[conversation_id] = {ids, s.now()};
  return ids;
}

std::vector<std::string> SlackClient::conversation_member_ids(const std::string& channel_id) {
  return member_ids_of(*this, channel_id);
}

std::vector<SlackChannel> SlackClient::list_channels(bool exclude_archived, const json& max_results,
                                                     const std::string& participant) {
  // 0 becomes 1, 5000 becomes 1000, and a value that is no number gives 100.
  const int wanted = clamp_count(max_results, MAX_RESULTS_DEFAULT, 1, MAX_RESULTS_CAP);
  const bool filtered = !trim(participant).empty();
  std::optional<std::set<std::string>> allowed;
  if (filtered) allowed = allowed_conversations(*this, participant, CHANNEL_TYPES);
  std::vector<SlackChannel> out;
  std::string cursor;
  try {
    // The filter works page by page, so a participant's channel that sorts
    // after the first `wanted` channels is still found.
    while (static_cast<int>(out.size()) < wanted) {
      // Unfiltered, only the remainder is requested: 450 wanted asks for 200, 200, then 50.
      // Filtered, full pages are read, because most of a page may be dropped.
      const int page_size = filtered ? PAGE_SIZE : std::min(PAGE_SIZE, wanted - static_cast<int>(out.size()));
      Fields fields = {{"types", CHANNEL_TYPES},
                       {"exclude_archived", exclude_archived ? "true" : "false"},
                       {"limit", std::to_string(page_size)}};
      if (!cursor.empty()) fields.emplace_back("cursor", cursor);
      const json answer = impl_->call("conversations.list", fields);
      std::vector<SlackChannel> page;
      for (const auto& raw : slack_records(answer, "channels", "id")) page.push_back(parse_channel(raw));
      {
        // Must be released before the member checks below: they lock the same non-recursive mutex
        // from pool threads, and this thread waits for them.
        std::lock_guard lock(impl_->mutex);
        for (const auto& channel : page) {
          if (!channel.id.empty()) impl_->channel_names[channel.id] = channel.name;
        }
      }
      // Three cases: no filter keeps the page, a resolved participant is a set lookup per channel,
      // and an unresolved one costs member calls per channel. An empty `allowed` set belongs to
      // the second case and keeps nothing.
      if (!filtered) {
        out.insert(out.end(), page.begin(), page.end());
      } else if (allowed) {
        for (auto& channel : page) {
          if (allowed->count(channel.id) != 0) out.push_back(std::move(channel));
        }
      } else {
        const std::function<bool(const SlackChannel&)> check = [this, &participant](const SlackChannel& channel) {
          return channel_has_participant(*this, channel.id, participant);
        };
        // Results keep the input order, so keep[i] belongs to page[i].
        const std::vector<bool> keep = map_concurrent(page, check);
        for (std::size_t i = 0; i < page.size(); ++i) {
          if (keep[i]) out.push_back(std::move(page[i]));
        }
      }
      cursor = next_cursor(answer);
      if (cursor.empty()) break;
    }
  } catch (const SlackApiError& e) {
    // The Slack error stays nested inside the new one, so its details remain reachable. The catch
    // covers the member checks as well as the listing calls.
    std::throw_with_nested(SlackClientError("list_channels failed: " + describe(e)));
  }
  // A filtered page can overshoot: with 100 wanted, one page of 200 may hold 150 matches.
  if (static_cast<int>(out.size()) > wanted) out.resize(wanted);
  slack_logger()->info("list_channels returned {} channel(s)", out.size());
  return out;
}

std::vector<SlackDirectMessage> SlackClient::list_dms(const json& max_results, const std::string& participant) {
  const int wanted = clamp_count(max_results, MAX_RESULTS_DEFAULT, 1, MAX_RESULTS_CAP);
  std::vector<SlackDirectMessage> out;
  std::string cursor;
  try {
    while (static_cast<int>(out.size()) < wanted) {
      Fields fields = {{"types", "im"}, {"limit", std::to_string(std::min(PAGE_SIZE, wanted - static_cast<int>(out.size())))}};
      if (!cursor.empty()) fields.emplace_back("cursor", cursor);
      const json answer = impl_->call("conversations.list", fields);
      for (const auto& raw : slack_records(answer, "channels", "id")) {
        SlackDirectMessage dm{.id = text_of(raw, "id"), .user_id = text_of(raw, "user"), .user_name = {}};
        // Uses the directory rather than a live lookup when a user file is configured, so a long
        // list does not cost one call per DM. An unknown person leaves the name empty.
        dm.user_name = directory_user_name(*this, dm.user_id);
        out.push_back(std::move(dm));
      }
      cursor = next_cursor(answer);
      if (cursor.empty()) break;
    }
  } catch (const SlackApiError& e) {
    std::throw_with_nested(SlackClientError("list_dms failed: " + describe(e)));
  }
  if (!trim(participant).empty()) {
    std::erase_if(out, [&](const SlackDirectMessage& dm) {
      return !piece_matches(participant, {dm.user_id}, {dm.user_name});
    });
  }
  if (static_cast<int>(out.size()) > wanted) out.resize(wanted);
  slack_logger()->info("list_dms returned {} DM(s)", out.size());
  return out;
}

std::vector<SlackGroupChat> SlackClient::list_group_chats(const json& max_results, const std::string& participant) {
  const int wanted = clamp_count(max_results, MAX_RESULTS_DEFAULT, 1, MAX_RESULTS_CAP);
  // Kept as raw records so that member lists, at least one call per uncached chat, are fetched
  // only once the list has been cut down.
  std::vector<json> raw_chats;
  std::string cursor;
  try {
    while (static_cast<int>(raw_chats.size()) < wanted) {
      Fields fields = {{"types", "mpim"},
                       {"limit", std::to_string(std::min(PAGE_SIZE, wanted - static_cast<int>(raw_chats.size())))}};
      if (!cursor.empty()) fields.emplace_back("cursor", cursor);
      const json answer = impl_->call("conversations.list", fields);
      for (const auto& raw : slack_records(answer, "channels", "id")) raw_chats.push_back(raw);
      cursor = next_cursor(answer);
      if (cursor.empty()) break;
    }
  } catch (const SlackApiError& e) {
    std::throw_with_nested(SlackClientError("list_group_chats failed: " + describe(e)));
  }
  if (static_cast<int>(raw_chats.size()) > wanted) raw_chats.resize(wanted);

  const bool filtered = !trim(participant).empty();
  std::optional<std::set<std::string>> allowed;
  if (filtered) {
    allowed = allowed_conversations(*this, participant, "mpim");
    if (allowed) {
      // Dropping chats here, before `build` runs, saves their member walks. An empty set removes
      // every chat.
      std::erase_if(raw_chats, [&](const json& raw) { return allowed->count(text_of(raw, "id")) == 0; });
    }
  }
  const std::function<SlackGroupChat(const json&)> build = [this](const json& raw) {
    SlackGroupChat chat{.id = text_of(raw, "id"), .name = text_of(raw, "name"), .member_ids = {}, .member_names = {}};
    // Runs on pool threads, so no lock may be held by the caller. If Slack refuses, the chat is
    // still returned, with no members.
    chat.member_ids = member_ids_of(*this, chat.id);
    for (const auto& id : chat.member_ids) chat.member_names.push_back(directory_user_name(*this, id));
    return chat;
  };
  std::vector<SlackGroupChat> chats = map_concurrent(raw_chats, build);
  // The fallback reuses the members and names just fetched, so it makes no further calls.
  // Different pieces may be met by different members, but each needs a match; a chat whose members
  // were refused matches none and is dropped.
  if (filtered && !allowed) {
    const std::vector<std::string> pieces = participant_pieces(participant);
    std::erase_if(chats, [&](const SlackGroupChat& chat) {
      return !std::all_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
        return piece_matches(piece, chat.member_ids, chat.member_names);
      });
    });
  }
  slack_logger()->info("list_group_chats returned {} group chat(s)", chats.size());
  return chats;
}

}  // namespace corvane::connectors::slack
