// The Slack Web API fake. Slack answers a refused call with HTTP 200 and
// {"ok": false, "error": "<code>"}, pages with response_metadata.next_cursor
// (opaque; here "c<offset>"), and a rate limit with HTTP 429 and
// Retry-After. Methods are form POSTs to /api/<method>.
#include "fakes/slack_fake.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace corvane::fakes {

using nlohmann::json;

namespace {

// `needed` goes into the body only when non-empty, so a plain refusal carries just `ok` and
// `error`, while one with a value, as fail_method can queue, also carries `needed`.
RestReply slack_error(const std::string& code, const std::string& needed = {}) {
  json body = {{"ok", false}, {"error", code}};
  if (!needed.empty()) body["needed"] = needed;
  return RestReply::json(body);
}

// Takes the body by value and sets `ok` on the copy, so handlers pass just their payload;
// conversations.mark passes an empty object and still answers {"ok": true}.
RestReply ok(json body) {
  body["ok"] = true;
  return RestReply::json(body);
}

// A missing field and an empty one both come back as "", so handlers test for emptiness and cannot
// tell the two apart.
std::string field(const std::map<std::string, std::string>& form, const char* key) {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// Empty, non-numeric and out-of-range text all give `fallback`. Zero and negative numbers pass
// through unchanged, which is why the callers clamp the result to at least 1.
int int_field(const std::map<std::string, std::string>& form, const char* key, int fallback) {
  const std::string text = field(form, key);
  try {
    return text.empty() ? fallback : std::stoi(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Timestamps are compared as numbers, not as text. Near 1.7e9 a double steps by about 0.00000024,
// so stamps a microsecond apart still differ. A missing, non-string or unparsable `ts` counts as 0
// and therefore sorts as the oldest.
double ts_value(const json& message) {
  try {
    return std::stod(message.value("ts", std::string("0")));
  } catch (const std::exception&) {
    return 0;
  }
}

// Splits at commas and drops empty pieces: "im,,mpim" gives {im, mpim}, and "" gives an empty set.
// Spaces are kept as part of a piece.
std::set<std::string> split_set(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The last piece has no comma after it, so npos is cut down to the text's length; `start` then
    // becomes size + 1 and ends the loop.
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) out.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Slack's pages: `limit` items from the cursor's offset, and the cursor of
// the next page when more remain.
template <class T>
json page_of(const std::vector<T>& items, const std::map<std::string, std::string>& form, const char* key,
             int default_limit) {
  // With 250 items and a limit of 100, no cursor serves items 0 to 99 and returns "c100"; "c100"
  // leads to "c200"; "c200" serves the last 50 and returns "", which tells the client to stop. A
  // cursor that doesn't start with "c", or is just "c", starts from the beginning.
  const std::string cursor = field(form, "cursor");
  std::size_t offset = 0;
  if (cursor.size() > 1 && cursor[0] == 'c') offset = std::stoul(cursor.substr(1));
  // At least 1, because a limit of 0 would return the same cursor again and a client following it
  // would loop forever.
  const std::size_t limit = static_cast<std::size_t>(std::max(1, int_field(form, "limit", default_limit)));
  json list = json::array();
  for (std::size_t i = offset; i < items.size() && i < offset + limit; ++i) list.push_back(items[i]);
  const bool more = offset + limit < items.size();
  return {{key, list}, {"response_metadata", {{"next_cursor", more ? "c" + std::to_string(offset + limit) : ""}}}};
}

}  // namespace

// Everything the handlers read and change, guarded by `mutex`. The routes hold a shared_ptr to it,
// and the public methods take the same lock, so a test can seed or inspect the workspace while
// requests are being served.
struct SlackFake::State {
  struct Conversation {
    json channel;
    std::vector<std::string> members;
    std::vector<json> messages;  // newest first
    std::map<std::string, std::vector<json>> replies;
  };
  // One queued order for a method: the next `remaining` calls get this answer. Status 429 selects
  // the rate-limit reply with `retry_after`; with any other status the reply is built from `error`
  // and `needed`.
  struct Injection {
    std::string error;
    std::string needed;
    int status = 200;
    int retry_after = 0;
    int remaining = 0;
  };

  std::mutex mutex;
  std::vector<json> users;
  std::vector<Conversation> conversations;
  std::map<std::string, std::vector<Injection>> injections;
  std::vector<json> posted;
  std::vector<json> marks;
  std::string me = "U0FAKE1";
  std::string team_id = "T0FAKE1";
  std::string team_name = "Fake Workspace";
  long long next_ts = 1700005000000000;  // microseconds

  // Call with `mutex` held. The pointer goes into the vector, so it must not be used after a
  // conversation is added, which may move the elements.
  Conversation* find(const std::string& id) {
    for (auto& c : conversations) {
      if (c.channel.value("id", "") == id) return &c;
    }
    return nullptr;
  }

  // An empty set of types lets everything through. is_im and is_mpim are tested before is_private
  // because conversations.open marks its DMs private too; tested the other way round, they would
  // be listed as private channels.
  static bool has_type(const json& channel, const std::set<std::string>& types) {
    if (types.empty()) return true;
    const bool im = channel.value("is_im", false);
    const bool mpim = channel.value("is_mpim", false);
    const bool priv = channel.value("is_private", false);
    if (im) return types.count("im") != 0;
    if (mpim) return types.count("mpim") != 0;
    return types.count(priv ? "private_channel" : "public_channel") != 0;
  }

  // Formats the microsecond counter as seconds, a dot and six digits, then moves it on by 100 so
  // that each post gets its own stamp. The fraction is padded with zeros: 1700005000000100 leaves
  // "100", which becomes "1700005000.000100".
  std::string new_ts() {
    const long long value = next_ts;
    next_ts += 100;
    std::string fraction = std::to_string(value % 1000000);
    return std::to_string(value / 1000000) + "." + std::string(6 - fraction.size(), '0') + fraction;
  }
};

SlackFake::SlackFake(RestFake& rest) : rest_(rest), state_(std::make_shared<State>()) {
  // Registers one Web API method behind the steps they all share: take the lock, use up a queued
  // injection, check the bearer token, run the handler. Handlers thus run with the mutex held and
  // must not call a SlackFake method that locks it again, since std::mutex is not recursive.
  const auto method = [this](const std::string& name, std::function<RestReply(State&, const std::map<std::string, std::string>&)> handler) {
    rest_.route("POST", "/api/" + name, [this, name, handler, state = state_](const RestRequest& request) {
      std::lock_guard lock(state->mutex);
      auto& queue = state->injections[name];
      // Injections come before the token check, so they are used up even by a call without a valid
      // token. They are served in the order queued: fail_method for 2 calls and then rate_limit
      // for 1 gives two errors, one 429, then normal answers.
      if (!queue.empty()) {
        // A copy, because the next line may erase the queue's front while its fields are still
        // needed for the reply.
        State::Injection injection = queue.front();
        if (--queue.front().remaining <= 0) queue.erase(queue.begin());
        if (injection.status == 429) {
          RestReply reply = RestReply::json({{"ok", false}, {"error", "ratelimited"}}, 429);
          reply.headers.emplace_back("Retry-After", std::to_string(injection.retry_after));
          return reply;
        }
        return slack_error(injection.error, injection.needed);
      }
      // `oauth_` is read when a request arrives, not when the route is added; the constructor
      // creates it only after these routes.
      if (request.header("authorization") != "Bearer " + oauth_->access_token()) return slack_error("not_authed");
      return handler(*state, request.form());
    });
  };

  method("auth.test", [](State& s, const auto&) {
    return ok({{"team", s.team_name}, {"team_id", s.team_id}, {"user", "me"}, {"user_id", s.me}});
  });
  method("users.list", [](State& s, const auto& form) { return ok(page_of(s.users, form, "members", 200)); });
  method("users.info", [](State& s, const auto& form) {
    const std::string id = field(form, "user");
    for (const auto& user : s.users) {
      if (user.value("id", "") == id) return ok({{"user", user}});
    }
    return slack_error("user_not_found");
  });
  method("conversations.list", [](State& s, const auto& form) {
    // Without `types` just public channels are listed. users.conversations below has no such
    // default, so there an absent `types` means all kinds.
    const auto types = split_set(field(form, "types").empty() ? "public_channel" : field(form, "types"));
    const bool exclude_archived = field(form, "exclude_archived") == "true";
    std::vector<json> matching;
    for (const auto& c : s.conversations) {
      if (!State::has_type(c.channel, types)) continue;
      if (exclude_archived && c.channel.value("is_archived", false)) continue;
      matching.push_back(c.channel);
    }
    return ok(page_of(matching, form, "channels", 100));
  });
  method("conversations.info", [](State& s, const auto& form) {
    auto* c = s.find(field(form, "channel"));
    if (c == nullptr) return slack_error("channel_not_found");
    return ok({{"channel", c->channel}});
  });
  method("conversations.members", [](State& s, const auto& form) {
    auto* c = s.find(field(form, "channel"));
    if (c == nullptr) return slack_error("channel_not_found");
    return ok(page_of(c->members, form, "members", 100));
  });
  method("users.conversations", [](State& s, const auto& form) {
    const std::string user = field(form, "user");
    const auto types = split_set(field(form, "types"));
    std::vector<json> matching;
    for (const auto& c : s.conversations) {
      if (!State::has_type(c.channel, types)) continue;
      if (std::find(c.members.begin(), c.members.end(), user) == c.members.end()) continue;
      // Just the id is returned here, so a client that wants a name or flags has to look the
      // conversation up with another method.
      matching.push_back({{"id", c.channel.value("id", "")}});
    }
    return ok(page_of(matching, form, "channels", 100));
  });
  // Walks the messages newest first, so `limit` keeps the newest ones inside the bounds. No cursor
  // is served; a client pages back by passing the last ts it got as `latest`. With stamps 5, 4, 3
  // and a limit of 2 it gets 5 and 4 with has_more true, then with `latest` 4 it gets 3 with
  // has_more false.
  method("conversations.history", [](State& s, const auto& form) {
    auto* c = s.find(field(form, "channel"));
    if (c == nullptr) return slack_error("channel_not_found");
    const bool inclusive = field(form, "inclusive") == "true";
    const std::string oldest = field(form, "oldest");
    const std::string latest = field(form, "latest");
    const std::size_t limit = static_cast<std::size_t>(std::max(1, int_field(form, "limit", 100)));
    json messages = json::array();
    bool more = false;
    for (const auto& message : c->messages) {
      const double ts = ts_value(message);
      // Both bounds are exclusive unless `inclusive` is "true": a message stamped exactly `oldest`
      // or `latest` is then left out.
      if (!oldest.empty() && (inclusive ? ts < std::stod(oldest) : ts <= std::stod(oldest))) continue;
      if (!latest.empty() && (inclusive ? ts > std::stod(latest) : ts >= std::stod(latest))) continue;
      // Tested after the bounds, so has_more turns true only when one more matching message
      // exists; exactly `limit` matches leave it false.
      if (messages.size() == limit) {
        more = true;
        break;
      }
      messages.push_back(message);
    }
    return ok({{"messages", messages}, {"has_more", more}});
  });
  method("conversations.replies", [](State& s, const auto& form) {
    auto* c = s.find(field(form, "channel"));
    if (c == nullptr) return slack_error("channel_not_found");
    const std::string ts = field(form, "ts");
    json messages = json::array();
    // The root must be in the history with exactly this ts text. It comes first in the answer,
    // followed by the replies in stored order; a ts without a root is refused, even if replies are
    // stored under it.
    for (const auto& message : c->messages) {
      if (message.value("ts", "") == ts) messages.push_back(message);
    }
    if (messages.empty()) return slack_error("thread_not_found");
    for (const auto& reply : c->replies[ts]) messages.push_back(reply);
    return ok({{"messages", messages}, {"has_more", false}});
  });
  method("conversations.open", [](State& s, const auto& form) {
    std::set<std::string> wanted = split_set(field(form, "users"));
    if (wanted.empty()) return slack_error("users_list_not_supplied");
    // The caller is always a member, and the set absorbs the duplicate if the request names them
    // as well.
    wanted.insert(s.me);
    for (const auto& c : s.conversations) {
      // Compared as sets, so the order of the members doesn't matter and opening the same people
      // again returns the existing id.
      if (std::set<std::string>(c.members.begin(), c.members.end()) == wanted) {
        return ok({{"channel", {{"id", c.channel.value("id", "")}}}});
      }
    }
    // The count includes the caller: one other person makes a "D" conversation, two or more a "G".
    // The number is 900 plus the conversations so far, so with three present a 1:1 gets "D903".
    const bool group = wanted.size() > 2;
    const std::string id = (group ? "G" : "D") + std::to_string(900 + s.conversations.size());
    json channel = {{"id", id}, {"is_im", !group}, {"is_mpim", group}, {"is_private", true}};
    if (group) channel["name"] = "mpdm-" + id;
    s.conversations.push_back({channel, {wanted.begin(), wanted.end()}, {}, {}});
    return ok({{"channel", {{"id", id}}}});
  });
  method("conversations.mark", [](State& s, const auto& form) {
    if (s.find(field(form, "channel")) == nullptr) return slack_error("channel_not_found");
    s.marks.push_back({{"channel", field(form, "channel")}, {"ts", field(form, "ts")}});
    return ok(json::object());
  });
  method("chat.postMessage", [](State& s, const auto& form) {
    auto* c = s.find(field(form, "channel"));
    if (c == nullptr) return slack_error("channel_not_found");
    const std::string text = field(form, "text");
    if (text.empty()) return slack_error("no_text");
    const std::string ts = s.new_ts();
    json message = {{"type", "message"}, {"user", s.me}, {"text", text}, {"ts", ts}};
    const std::string thread_ts = field(form, "thread_ts");
    // A threaded message goes to the end of its thread and stays out of the history; a top-level
    // one goes to the front, where the newest belongs. Both are recorded in `posted`, the latter
    // with an empty thread_ts.
    if (!thread_ts.empty()) {
      message["thread_ts"] = thread_ts;
      c->replies[thread_ts].push_back(message);
    } else {
      c->messages.insert(c->messages.begin(), message);
    }
    s.posted.push_back({{"channel", field(form, "channel")}, {"text", text}, {"thread_ts", thread_ts}, {"ts", ts}});
    return ok({{"channel", field(form, "channel")}, {"ts", ts}, {"message", message}});
  });
  method("search.messages", [](State& s, const auto& form) {
    // The query's words without Slack's modifiers; every word must appear.
    std::vector<std::string> words;
    std::string query = field(form, "query");
    std::size_t start = 0;
    while (start < query.size()) {
      std::size_t end = query.find(' ', start);
      if (end == std::string::npos) end = query.size();
      std::string word = query.substr(start, end - start);
      // Words containing a colon are dropped as modifiers and have no effect on the result:
      // "Deploy from:bob" searches for "deploy" alone. If no words remain, every history message
      // matches.
      if (!word.empty() && word.find(':') == std::string::npos) {
        std::transform(word.begin(), word.end(), word.begin(), ::tolower);
        words.push_back(word);
      }
      start = end + 1;
    }
    const std::size_t count = static_cast<std::size_t>(std::max(1, int_field(form, "count", 20)));
    json matches = json::array();
    for (const auto& c : s.conversations) {
      for (const auto& message : c.messages) {
        std::string text = message.value("text", "");
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        if (!std::all_of(words.begin(), words.end(), [&](const std::string& w) { return text.find(w) != std::string::npos; })) {
          continue;
        }
        // This leaves the inner loop only, but later conversations meet the same test at their
        // first matching message, so the list never grows past `count`. Thread replies are not
        // searched.
        if (matches.size() == count) break;
        json match = message;
        match["channel"] = {{"id", c.channel.value("id", "")}, {"name", c.channel.value("name", "")}};
        matches.push_back(std::move(match));
      }
    }
    return ok({{"messages", {{"matches", matches}, {"total", matches.size()}}}});
  });

  // Last, so the workspace's users.info above answers first.
  oauth_ = std::make_unique<SlackOAuthFake>(rest_);
}

SlackFake::~SlackFake() = default;

// An empty real name is left out of the object altogether, whereas the email is stored even when
// empty.
void SlackFake::add_user(const std::string& id, const std::string& name, const std::string& real_name,
                         const std::string& email, bool is_bot) {
  std::lock_guard lock(state_->mutex);
  json user = {{"id", id}, {"name", name}, {"is_bot", is_bot}, {"profile", {{"email", email}}}};
  if (!real_name.empty()) user["real_name"] = real_name;
  state_->users.push_back(std::move(user));
}

void SlackFake::add_conversation(json channel, std::vector<std::string> members, std::vector<json> messages,
                                 std::map<std::string, std::vector<json>> replies) {
  // History and search walk the messages in stored order, so newest first is settled here. The
  // sort is stable: messages with equal stamps keep the order they were given in.
  std::stable_sort(messages.begin(), messages.end(), [](const json& a, const json& b) { return ts_value(a) > ts_value(b); });
  // A count already in `channel` wins. This has to come before `members` is moved from below.
  if (!channel.contains("num_members")) channel["num_members"] = members.size();
  std::lock_guard lock(state_->mutex);
  state_->conversations.push_back({std::move(channel), std::move(members), std::move(messages), std::move(replies)});
}

void SlackFake::load_fixture(const json& fixture) {
  for (const auto& user : fixture.value("users", json::array())) {
    // Locked for each user rather than for the whole method, because add_conversation and set_me
    // below take the same mutex themselves.
    std::lock_guard lock(state_->mutex);
    state_->users.push_back(user);
  }
  for (const auto& c : fixture.value("conversations", json::array())) {
    std::map<std::string, std::vector<json>> replies;
    // Kept in a named variable because items() refers to the object it iterates over, and a
    // temporary from value() would be gone before the loop body ran.
    const json threads = c.value("replies", json::object());
    for (const auto& [ts, list] : threads.items()) {
      replies[ts] = list.get<std::vector<json>>();
    }
    add_conversation(c.at("channel"), c.value("members", std::vector<std::string>{}),
                     c.value("messages", std::vector<json>{}), std::move(replies));
  }
  // `team` is read only when `me` is present; without `me` the built-in identity stays as it is.
  if (fixture.contains("me")) {
    const json team = fixture.value("team", json::object());
    set_me(fixture.at("me").get<std::string>(), team.value("id", "T0FAKE1"), team.value("name", "Fake Workspace"));
  }
}

// The identity lives in two places: auth.test answers from the state, the token exchange from the
// OAuth fake. Setting both here keeps them in agreement. The inner block releases the state's lock
// before the OAuth fake takes its own.
void SlackFake::set_me(const std::string& user_id, const std::string& team_id, const std::string& team_name) {
  {
    std::lock_guard lock(state_->mutex);
    state_->me = user_id;
    state_->team_id = team_id;
    state_->team_name = team_name;
  }
  oauth_->set_identity(user_id, team_id, team_name);
}

// Queued behind whatever is already waiting for this method, so successive orders play out one
// after the other.
void SlackFake::fail_method(const std::string& method, const std::string& error, int times, const std::string& needed) {
  std::lock_guard lock(state_->mutex);
  state_->injections[method].push_back({error, needed, 200, 0, times});
}

void SlackFake::rate_limit(const std::string& method, int times, int retry_after_seconds) {
  std::lock_guard lock(state_->mutex);
  state_->injections[method].push_back({"ratelimited", "", 429, retry_after_seconds, times});
}

std::vector<RestRequest> SlackFake::calls(const std::string& method) const {
  std::vector<RestRequest> out;
  for (auto& request : rest_.requests_to("POST", "/api/" + method)) {
    // Only the exact path counts, so a request to a longer path that starts with this method's
    // name is left out.
    if (request.path == "/api/" + method) out.push_back(std::move(request));
  }
  return out;
}

std::vector<json> SlackFake::posted() const {
  std::lock_guard lock(state_->mutex);
  return state_->posted;
}

std::vector<json> SlackFake::marks() const {
  std::lock_guard lock(state_->mutex);
  return state_->marks;
}

}  // namespace corvane::fakes
