// TelegramCorvaneClient: connecting, the chat list, history, search, sends,
// and the mapping of bare chat ids onto TDLib's.
#include "corvane/connectors/telegram/telegram_client.hpp"

#include <algorithm>

#include "corvane/call/cancel_token.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::connectors::telegram {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view READY = "authorizationStateReady";
// Rounds of loadChats before a listing gives up on more; each loads up to
// a hundred chats, and TDLib answers 404 once the list is complete.
constexpr int MAX_LOAD_ROUNDS = 1000;
constexpr std::int64_t LOAD_BATCH = 100;
// History and search pages are short; a page that adds nothing ends the walk.
constexpr int MAX_PAGES = 400;
constexpr std::chrono::milliseconds SEND_CONFIRMATION{60'000};

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.telegram"); }

// Brings a caller's limit into 1…high: with high 200, both 0 and -5 become 1, and 500 becomes 200.
// high must be at least 1, or std::clamp is undefined.
std::int64_t clamp(std::int64_t value, std::int64_t high) { return std::clamp<std::int64_t>(value, 1, high); }

// TDLib takes at most 100 per page; one more than still wanted, since a
// page may repeat the message it started from.
std::int64_t page_limit(std::int64_t remaining) { return std::min<std::int64_t>(remaining + 1, 100); }

// A missing field, a null and a value of another type all read as 0, so a caller can't tell them
// from a real 0.
std::int64_t integer(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Like integer: a missing or non-string field reads as an empty string, which callers use to pick
// a fallback.
std::string text(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string ambiguous_id_text(std::int64_t chat_id) {
  return "The Telegram chat id " + std::to_string(chat_id) +
         " is ambiguous: it names more than one chat (a user, a group or a channel).";
}

// Runs `op`; a TDLib or client error becomes TelegramClientError with `what`.
template <class Op>
auto wrapped(const std::string& what, Op op) {
  try {
    return op();
  } catch (const TelegramClientError& e) {
    // The original is nested, but the outer type is plain TelegramClientError. Code that must tell
    // a narrower type apart has to catch it inside op, as send_message does with TdError.
    // Exceptions of other kinds pass through unchanged.
    std::throw_with_nested(TelegramClientError(what + " failed: " + e.what()));
  }
}

}  // namespace

// The client must be owned by a shared_ptr, because open_instance calls weak_from_this for its
// takeover callback. make_shared can't reach the private constructor, hence the plain new.
std::shared_ptr<TelegramCorvaneClient> TelegramCorvaneClient::create(AppCredentials app, fs::path session_file,
                                                                     fs::path chat_cache_file,
                                                                     std::shared_ptr<const Clock> clock) {
  return std::shared_ptr<TelegramCorvaneClient>(new TelegramCorvaneClient(
      std::move(app), std::move(session_file), std::move(chat_cache_file), std::move(clock)));
}

TelegramCorvaneClient::TelegramCorvaneClient(AppCredentials app, fs::path session_file, fs::path chat_cache_file,
                                             std::shared_ptr<const Clock> clock)
    : app_(std::move(app)),
      session_file_(std::move(session_file)),
      chat_cache_file_(std::move(chat_cache_file)),
      clock_(std::move(clock)) {}

// Closing may throw, and an exception leaving a destructor would end the process, so it is logged
// instead. The takeover callback can't run on a half-destroyed client: its weak pointer no longer
// locks by now.
TelegramCorvaneClient::~TelegramCorvaneClient() {
  SessionHolders::release(session_file_, this);
  if (instance_) {
    try {
      instance_->close();
    } catch (const std::exception& e) {
      logger()->warn("Closing the Telegram client failed: {}", e.what());
    }
  }
}

// Also false while a first connection is still being opened, since instance_ is set only when
// open_instance has succeeded.
bool TelegramCorvaneClient::connected() const {
  std::lock_guard lock(mutex_);
  return instance_ && !instance_->closed();
}

void TelegramCorvaneClient::connect() { instance(); }

void TelegramCorvaneClient::close() {
  std::shared_ptr<TdInstance> closing;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and closed after it, so other callers don't wait on mutex_ while
    // TDLib shuts down. A second close finds a null pointer and skips that step.
    closing = std::move(instance_);
  }
  SessionHolders::release(session_file_, this);
  if (closing) closing->close();
}

// Gives each operation its live TDLib instance. The first caller to find none publishes a future
// in connecting_ and opens the instance without holding mutex_; callers arriving meanwhile wait on
// that future and get the same instance or the same exception.
std::shared_ptr<TdInstance> TelegramCorvaneClient::instance() {
  std::promise<std::shared_ptr<TdInstance>> attempt;
  {
    std::unique_lock lock(mutex_);
    // An instance that has closed counts as none, so the next operation opens a new one.
    if (instance_ && !instance_->closed()) return instance_;
    if (connecting_) {
      // Copied because the opening thread resets connecting_ when it finishes. The lock must go
      // before get(), since that thread needs mutex_ to finish at all.
      auto shared = *connecting_;
      lock.unlock();
      return shared.get();
    }
    connecting_ = attempt.get_future().share();
  }
  try {
    auto opened = open_instance();
    {
      std::lock_guard lock(mutex_);
      // Stored and connecting_ cleared under one lock. Between two separate locks a caller could
      // find neither and start a second opening on the same session directory.
      instance_ = opened;
      connecting_.reset();
    }
    attempt.set_value(opened);
    return opened;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      // Cleared on failure too, so the next operation makes a fresh attempt instead of receiving
      // this old exception.
      connecting_.reset();
    }
    attempt.set_exception(std::current_exception());
    throw;
  }
}

// Called by instance() without mutex_, which it takes itself for short stretches. It claims the
// session directory before opening TDLib on it, and every failure after the claim gives the claim
// back.
std::shared_ptr<TdInstance> TelegramCorvaneClient::open_instance() {
  const std::string not_authorized =
      "Telegram session is not authorized. Run '" + daemon_command() +
      " --telegram-setup' to authorize interactively. "
      "Session file: " +
      session_file_.string();
  // Opening would create the directory, which then counts as a sign-in.
  std::error_code missing;
  if (!fs::exists(session_file_, missing)) throw TelegramClientError(not_authorized);
  bool evict;
  {
    std::lock_guard lock(mutex_);
    // A client that was pushed off the directory doesn't push back. If B takes over from A, A's
    // next operation passes evict as false; otherwise two clients in use would close each other in
    // turn. A later successful opening clears the flag.
    evict = !taken_over_;
  }
  // The callback is handed to SessionHolders, so it holds only a weak pointer; a shared one would
  // keep the client alive and its destructor from running.
  std::weak_ptr<TelegramCorvaneClient> weak = weak_from_this();
  SessionHolders::take(
      session_file_, this,
      [weak] {
        if (auto client = weak.lock()) client->on_taken_over();
      },
      evict);
  std::shared_ptr<TdInstance> opened;
  try {
    opened = TdInstance::open(tdjson(), TdParameters{app_.api_id, app_.api_hash, session_file_});
  } catch (const TelegramClientError& e) {
    // No instance came of it, so the claim on the directory is given up before the error goes on.
    SessionHolders::release(session_file_, this);
    std::throw_with_nested(TelegramClientError(std::string("Failed to connect to Telegram: ") + e.what()));
  }
  try {
    if (opened->state() != READY) throw TelegramClientError(not_authorized);
    const json me = opened->request({{"@type", "getMe"}});
    std::lock_guard lock(mutex_);
    // me_ is what to_chat compares with to set is_self. Storing the same answer in users_ saves a
    // getUser for the account's own chat and messages.
    me_ = integer(me, "id");
    users_[me_] = me;
    taken_over_ = false;
  } catch (...) {
    SessionHolders::release(session_file_, this);
    // This instance isn't in instance_ yet, so no other code would close it.
    opened->close();
    throw;
  }
  logger()->info("Telegram client connected (session: {})", session_file_.string());
  return opened;
}

// Runs when another holder takes the session directory. Operations under way keep their own
// shared_ptr, so the object outlives this call, but their further requests go to a closed
// instance. The flag is set together with the removal, so the next open_instance sees that it must
// not evict.
void TelegramCorvaneClient::on_taken_over() {
  std::shared_ptr<TdInstance> closing;
  {
    std::lock_guard lock(mutex_);
    closing = std::move(instance_);
    taken_over_ = true;
  }
  if (closing) closing->close();
}

std::string TelegramCorvaneClient::check_connection() {
  auto td = instance();
  json me;
  try {
    // Asks TDLib again although open_instance stored an answer, so the check shows that the
    // session responds now.
    me = td->request({{"@type", "getMe"}});
  } catch (const TelegramClientError& e) {
    std::throw_with_nested(TelegramClientError(std::string("get_me() failed: ") + e.what()));
  }
  const std::string name = display_with_username(me);
  logger()->info("Telegram: connected as {}", name);
  return name;
}

// --- Chats -----------------------------------------------------------------------

std::vector<std::int64_t> TelegramCorvaneClient::chat_ids(std::int64_t limit, TdInstance& td) {
  std::vector<std::int64_t> out;
  // getChats without a list is the main list only; archived chats follow it.
  for (const json& list : {json(nullptr), json{{"@type", "chatListArchive"}}}) {
    // The archive gets only what the main list left over: with a limit of 50 and 30 chats in the
    // main list, it is asked for 20. Once the main list fills the limit, the archive isn't asked.
    const std::int64_t wanted = limit - static_cast<std::int64_t>(out.size());
    if (wanted <= 0) break;
    const json get = {{"@type", "getChats"}, {"chat_list", list}, {"limit", wanted}};
    json ids;
    for (int round = 0; round < MAX_LOAD_ROUNDS; ++round) {
      // getChats returns what TDLib has loaded so far. While that is short of wanted, loadChats
      // brings in more and the next round reads the list again from its start, so ids is replaced
      // and not appended to.
      ids = td.request(get)["chat_ids"];
      if (static_cast<std::int64_t>(ids.size()) >= wanted) break;
      try {
        td.request({{"@type", "loadChats"}, {"chat_list", list}, {"limit", std::min(wanted, LOAD_BATCH)}});
      } catch (const TdError& e) {
        if (e.code() != 404) throw;  // 404: every chat of this list is loaded
        // Read once more, because the list may have grown since the read at the top of this round.
        ids = td.request(get)["chat_ids"];
        break;
      }
    }
    for (const auto& id : ids) {
      if (id.is_number_integer()) out.push_back(id.get<std::int64_t>());
    }
  }
  return out;
}

// A user is asked for once and then answered from users_ for the life of the client, so a changed
// name or username isn't noticed, except for the own account, which each reconnect stores anew.
// The request runs without the lock: two threads may both ask, and the later answer stays.
// Failures aren't stored.
json TelegramCorvaneClient::user(std::int64_t user_id, TdInstance& td) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = users_.find(user_id); found != users_.end()) return found->second;
  }
  json found = td.request({{"@type", "getUser"}, {"user_id", user_id}});
  std::lock_guard lock(mutex_);
  users_[user_id] = found;
  return found;
}

TelegramChat TelegramCorvaneClient::to_chat(const json& chat, TdInstance& td) {
  const json type = chat.value("type", json::object());
  const std::string kind = text(type, "@type");
  TelegramChat out;
  out.id = bare_chat_id(integer(chat, "id"));
  out.name = text(chat, "title");
  // An untitled chat is named by its number: bare id 42 becomes "42".
  if (out.name.empty()) out.name = std::to_string(out.id);
  out.unread_count = integer(chat, "unread_count");
  // Stays for private chats with people and for any kind not handled below.
  out.chat_type = "user";
  if (kind == "chatTypePrivate") {
    const json person = user(integer(type, "user_id"), td);
    out.username = username_of(person);
    out.chat_type = text(person.value("type", json::object()), "@type") == "userTypeBot" ? "bot" : "user";
    // me_ is rewritten by a reconnect on another thread, so it is read under the lock.
    std::lock_guard lock(mutex_);
    out.is_self = integer(type, "user_id") == me_;
  } else if (kind == "chatTypeBasicGroup") {
    out.chat_type = "group";
  } else if (kind == "chatTypeSupergroup") {
    out.chat_type = type.value("is_channel", false) ? "channel" : "group";
    // Unlike users, supergroups aren't cached: each one converted costs another request, also in a
    // listing.
    out.username = username_of(td.request({{"@type", "getSupergroup"}, {"supergroup_id", integer(type, "supergroup_id")}}));
  }
  return out;
}

TelegramChat TelegramCorvaneClient::get_chat(std::int64_t chat_id) {
  auto td = instance();
  // Resolved outside wrapped, so that TelegramNoSuchChatError reaches the caller with its own type
  // and text and not as a failed get_chat.
  const std::int64_t td_chat = resolve_peer(chat_id, *td);
  return wrapped("get_chat(chat_id=" + std::to_string(chat_id) + ")", [&] {
    const json chat = td->request({{"@type", "getChat"}, {"chat_id", td_chat}});
    TelegramChat out = to_chat(chat, *td);
    out.id = chat_id;
    // The name as it is now replaces whatever the directory remembered.
    if (!text(chat, "title").empty()) {
      std::lock_guard lock(mutex_);
      // Takes the raw title and not out.name, which may be the number to_chat fills in. An
      // untitled chat thus leaves the remembered name alone.
      names_[chat_id] = text(chat, "title");
    }
    return out;
  });
}

std::vector<TelegramChat> TelegramCorvaneClient::list_chats(std::int64_t limit) {
  auto td = instance();
  const std::int64_t wanted = clamp(limit, MAX_CHATS_PER_LISTING);
  std::vector<TelegramChat> chats = wrapped("get_dialogs()", [&] {
    std::vector<TelegramChat> found;
    for (const std::int64_t id : chat_ids(wanted, *td)) {
      const json chat = td->request({{"@type", "getChat"}, {"chat_id", id}});
      // Secret chats are not dialogs of the account.
      if (text(chat.value("type", json::object()), "@type") == "chatTypeSecret") continue;
      found.push_back(to_chat(chat, *td));
      remember_form(id, text(chat, "title"));
      if (static_cast<std::int64_t>(found.size()) == wanted) break;
    }
    return found;
  });
  {
    std::lock_guard lock(mutex_);
    // Done only once the whole listing has succeeded. The entries are merged into the directory,
    // so chats outside this listing keep their names.
    for (const auto& chat : chats) names_[chat.id] = chat.name;
  }
  logger()->info("list_chats: returned {} dialogs", chats.size());
  return chats;
}

// --- Ids -------------------------------------------------------------------------

void TelegramCorvaneClient::remember_form(std::int64_t td_chat_id, const std::string& title) {
  std::lock_guard lock(mutex_);
  // A set per bare id: two entries under one number are what makes resolve_peer call the id
  // ambiguous. The id isn't marked as probed here, because seeing one form says nothing about the
  // others.
  forms_[bare_chat_id(td_chat_id)].insert(td_chat_id);
  if (!title.empty()) titles_[td_chat_id] = title;
}

std::string TelegramCorvaneClient::name_of(std::int64_t td_chat_id) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = titles_.find(td_chat_id); found != titles_.end()) return found->second;
  }
  const std::int64_t bare = bare_chat_id(td_chat_id);
  // cached_name locks mutex_ itself, so the lock above has to have ended by here.
  std::string name = cached_name(bare);
  return name.empty() ? std::to_string(bare) : name;
}

// Returns a copy made under the lock, since a refresh may replace the whole map right after. An
// unknown id gives an empty string.
std::string TelegramCorvaneClient::cached_name(std::int64_t chat_id) {
  std::lock_guard lock(mutex_);
  const auto found = names_.find(chat_id);
  return found != names_.end() ? found->second : std::string();
}

std::set<std::int64_t> TelegramCorvaneClient::forms_of(std::int64_t chat_id, TdInstance& td) {
  {
    std::lock_guard lock(mutex_);
    // Finding an entry in forms_ isn't enough to answer. If a listing has shown user 42,
    // forms_[42] holds one id, and stopping there would miss a channel 42 that is in no list.
    if (probed_.contains(chat_id)) return forms_[chat_id];
  }
  // Every kind of chat the number may name is asked for once: a listing
  // shows only the chats in the lists, and a user and a channel may share it.
  const auto candidates = td_chat_id_forms(chat_id);
  // The order must match that of candidates, as lookup i is checked against candidate i. Despite
  // their names, these requests have TDLib return the chat that belongs to the id; they send
  // nothing to anyone.
  const std::array<json, 3> lookups = {
      json{{"@type", "createPrivateChat"}, {"user_id", chat_id}, {"force", false}},
      json{{"@type", "createBasicGroupChat"}, {"basic_group_id", chat_id}, {"force", false}},
      json{{"@type", "createSupergroupChat"}, {"supergroup_id", chat_id}, {"force", false}}};
  std::set<std::int64_t> found;
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    try {
      const json chat = td.request(lookups[i]);
      // A form counts only when TDLib answers with the very id computed for that kind.
      if (integer(chat, "id") == candidates[i]) found.insert(candidates[i]);
    } catch (const TdError&) {
      // No such chat of this kind.
    }
  }
  std::lock_guard lock(mutex_);
  // Added to the forms that listings and searches noted, not put in their place, because another
  // thread may have added one during the lookups.
  forms_[chat_id].insert(found.begin(), found.end());
  // Reached only when all three lookups have ended in an answer or a TdError. Any other exception
  // leaves the id unmarked, and the next call asks again.
  probed_.insert(chat_id);
  return forms_[chat_id];
}

// Turns a bare id into the one chat it names, or refuses. If 42 is both a user and a channel, the
// set holds 42 and -1000000000042; taking the first without the size check would silently pick the
// channel.
std::int64_t TelegramCorvaneClient::resolve_peer(std::int64_t chat_id, TdInstance& td) {
  const std::set<std::int64_t> forms = forms_of(chat_id, td);
  if (forms.empty()) throw TelegramNoSuchChatError("No Telegram chat has the id " + std::to_string(chat_id) + ".");
  if (forms.size() > 1) throw TelegramNoSuchChatError(ambiguous_id_text(chat_id));
  return *forms.begin();
}

// --- Messages --------------------------------------------------------------------

TelegramMessage TelegramCorvaneClient::to_message(const json& message, std::int64_t chat_id,
                                                   const std::string& chat_name, TdInstance& td) {
  TelegramMessage out;
  out.id = integer(message, "id");
  out.chat_id = chat_id;
  out.chat_name = chat_name;
  const json sender = message.value("sender_id", json::object());
  const std::string sender_kind = text(sender, "@type");
  // The sender's name falls back from username to full name to the id as text, so a lookup TDLib
  // refuses costs the name and not the message. For a channel post, or a message sent as the chat
  // itself, neither branch runs and the sender fields keep their defaults.
  if (sender_kind == "messageSenderUser") {
    out.sender_id = integer(sender, "user_id");
    try {
      const json person = user(out.sender_id, td);
      out.sender_name = username_of(person);
      if (out.sender_name.empty()) out.sender_name = full_name(person);
    } catch (const TdError& e) {
      logger()->debug("Could not look up Telegram user {}: {}", out.sender_id, e.what());
    }
    if (out.sender_name.empty()) out.sender_name = std::to_string(out.sender_id);
  } else if (sender_kind == "messageSenderChat" && !message.value("is_channel_post", false) &&
             integer(sender, "chat_id") != integer(message, "chat_id")) {
    // Posted on behalf of another chat (an anonymous admin, a linked channel).
    out.sender_id = bare_chat_id(integer(sender, "chat_id"));
    // Looked up in memory only; an unknown chat is shown by its number without a further request.
    out.sender_name = cached_name(out.sender_id);
    if (out.sender_name.empty()) out.sender_name = std::to_string(out.sender_id);
  }
  const json content = message.value("content", json::object());
  out.text = message_text(content);
  out.date = iso_date(integer(message, "date"));
  out.is_outgoing = message.value("is_outgoing", false);
  const MediaInfo media = classify_media(content);
  out.media_type = media.type;
  out.media_filename = media.file_name;
  return out;
}

std::vector<TelegramMessage> TelegramCorvaneClient::get_messages(std::int64_t chat_id, std::int64_t limit) {
  auto td = instance();
  const std::int64_t wanted = clamp(limit, MAX_MESSAGES_PER_READ);
  // Declared outside the lambda because name_of needs the TDLib id after the paging is done.
  std::int64_t peer = 0;
  const json raw = wrapped("get_messages(chat_id=" + std::to_string(chat_id) + ")", [&] {
    peer = resolve_peer(chat_id, *td);
    json collected = json::array();
    std::set<std::int64_t> seen;
    // Zero makes TDLib start at the newest message. Each later page starts from the last message
    // collected, which is why seen has to filter repeats.
    std::int64_t from = 0;
    for (int page = 0; page < MAX_PAGES && static_cast<std::int64_t>(collected.size()) < wanted; ++page) {
      // With 50 wanted, the first page asks for 51. If it brings 20 new messages, the next asks
      // for 31, one of which may be the repeated starting message. With 200 wanted, the first page
      // stops at the cap of 100.
      const json answer = td->request({{"@type", "getChatHistory"},
                                       {"chat_id", peer},
                                       {"from_message_id", from},
                                       {"offset", 0},
                                       {"limit", page_limit(wanted - static_cast<std::int64_t>(collected.size()))},
                                       {"only_local", false}});
      std::size_t added = 0;
      for (const auto& message : answer.value("messages", json::array())) {
        const std::int64_t id = integer(message, "id");
        if (!seen.insert(id).second) continue;  // a message a page repeats
        collected.push_back(message);
        from = id;
        ++added;
        if (static_cast<std::int64_t>(collected.size()) == wanted) break;
      }
      // A page of nothing but repeats leaves from unchanged, so the same request would go out
      // until MAX_PAGES.
      if (added == 0) break;
    }
    return collected;
  });
  // Called once the messages are in, so a history that can't be read fails without waiting for a
  // walk of all chats.
  ensure_chat_directory();
  const std::string name = name_of(peer);
  std::vector<TelegramMessage> messages;
  for (const auto& message : raw) messages.push_back(to_message(message, chat_id, name, *td));
  logger()->info("get_messages chat_id={}: returned {} messages", chat_id, messages.size());
  return messages;
}

std::vector<TelegramMessage> TelegramCorvaneClient::search_messages(const std::string& query, std::int64_t limit) {
  auto td = instance();
  const std::int64_t wanted = clamp(limit, MAX_SEARCH_RESULTS);
  const json raw = wrapped("search_messages('" + query + "')", [&] {
    json collected = json::array();
    std::string offset;
    for (int page = 0; page < MAX_PAGES && static_cast<std::int64_t>(collected.size()) < wanted; ++page) {
      const json answer = td->request({{"@type", "searchMessages"},
                                       {"chat_list", nullptr},
                                       {"query", query},
                                       {"offset", offset},
                                       {"limit", page_limit(wanted - static_cast<std::int64_t>(collected.size()))},
                                       {"filter", nullptr},
                                       {"min_date", 0},
                                       {"max_date", 0}});
      const json messages = answer.value("messages", json::array());
      for (const auto& message : messages) {
        collected.push_back(message);
        if (static_cast<std::int64_t>(collected.size()) == wanted) break;
      }
      // Search pages are linked by the offset string TDLib returns, not by message id, so this
      // loop keeps no set of seen ids. An empty offset means there is no further page.
      offset = text(answer, "next_offset");
      if (messages.empty() || offset.empty()) break;
    }
    return collected;
  });
  ensure_chat_directory();
  std::vector<TelegramMessage> messages;
  for (const auto& message : raw) {
    const std::int64_t td_chat = integer(message, "chat_id");
    // Noted before the check below, so the chat the message came from counts as a form of its
    // number. No title is passed, so one already in titles_ stays.
    remember_form(td_chat);
    // Results carry bare ids, which rules compare with allowed chats: a
    // number that names two chats would let one stand for the other.
    if (wrapped("search_messages('" + query + "')", [&] { return forms_of(bare_chat_id(td_chat), *td); }).size() > 1) {
      // One ambiguous hit fails the whole search, and no partial result is returned. The three
      // lookups behind the check run once per bare id; later messages of the same chat are
      // answered from memory.
      throw TelegramClientError("search_messages('" + query + "') failed: " + ambiguous_id_text(bare_chat_id(td_chat)));
    }
    messages.push_back(to_message(message, bare_chat_id(td_chat), name_of(td_chat), *td));
  }
  logger()->info("search_messages query={}: returned {} messages", json(query).dump(), messages.size());
  return messages;
}

nlohmann::ordered_json TelegramCorvaneClient::send_message(std::int64_t chat_id, const std::string& body) {
  auto td = instance();
  if (body.empty()) throw TelegramClientError("send_message requires non-empty text");
  const json sent = wrapped("send_message(chat_id=" + std::to_string(chat_id) + ")", [&] {
    // Stays outside the inner try: nothing has been handed to TDLib yet, so a failure here must
    // not be reported as a message that may have been sent.
    const std::int64_t peer = resolve_peer(chat_id, *td);
    try {
      json message = td->request(
          {{"@type", "sendMessage"},
           {"chat_id", peer},
           {"input_message_content",
            {{"@type", "inputMessageText"}, {"text", {{"@type", "formattedText"}, {"text", body}}}}}});
      // TDLib answers with a temporary id; the real one comes with the confirmation.
      if (message.contains("sending_state") && !message["sending_state"].is_null()) {
        // The confirmed message replaces the first answer, so the id returned below is the final
        // one. The wait is limited to 60 seconds; an exception from it that isn't a TdError goes
        // to the handler for unconfirmed sends.
        message = td->wait_send_result(integer(message, "id"), SEND_CONFIRMATION);
      }
      return message;
    } catch (const TdError&) {
      throw;  // TDLib refused the message or reported it failed: it was not sent
    } catch (const std::exception& unconfirmed) {
      // Handed to TDLib, which may send it yet: a retry could send it twice.
      logger()->warn("send_message: chat_id={} not confirmed: {}", chat_id, unconfirmed.what());
      throw OutcomeUnknownError(
          "Telegram took the message for chat " + std::to_string(chat_id) +
          " but did not confirm that it was sent, so it may have been sent. Look in the chat before sending it "
          "again.");
    }
  });
  json msg_id = sent.contains("id") ? sent["id"] : json();
  logger()->info("send_message: chat_id={} msg_id={}", chat_id, msg_id.dump());
  // Uses only the names in memory and doesn't call ensure_chat_directory, so a message already
  // sent isn't held up by a walk of all chats.
  const std::string name = name_of(integer(sent, "chat_id"));
  return {{"chat_id", chat_id}, {"chat_name", name}, {"msg_id", nlohmann::ordered_json(msg_id)}, {"text", body}};
}

}  // namespace corvane::connectors::telegram
