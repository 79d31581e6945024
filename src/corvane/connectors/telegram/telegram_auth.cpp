// The sign-in steps over TDLib's authorization states, the table of
// sign-ins kept open between steps with its idle reaper, and the terminal
// sign-in.
#include "corvane/connectors/telegram/telegram_auth.hpp"

#include <pthread.h>

#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "corvane/connectors/telegram/td_instance.hpp"
#include "corvane/connectors/telegram/telegram_records.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"

namespace corvane::connectors::telegram {

using nlohmann::json;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view WAIT_PHONE = "authorizationStateWaitPhoneNumber";
constexpr std::string_view WAIT_CODE = "authorizationStateWaitCode";
constexpr std::string_view WAIT_PASSWORD = "authorizationStateWaitPassword";
constexpr std::string_view READY = "authorizationStateReady";
// How long send_code and continue_after wait for TDLib to leave a state once it has accepted the
// request of that step. It bounds the change of state, not the request itself.
constexpr std::chrono::milliseconds STATE_WAIT{30'000};
// Counted separately for the code and the password: refusals 1 and 2 ask again, and refusal 3 is
// rethrown to the caller.
constexpr int TERMINAL_TRIES = 3;
constexpr std::string_view SIGN_IN_CLOSED =
    "This Telegram sign-in is no longer open: it closes after an hour without activity. Start again with your "
    "phone number.";

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.telegram"); }

std::mutex& path_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Empty until set_tdjson_path is called, and tdjson_path reads empty as "use the default". Touch
// it only with path_mutex held.
fs::path& configured_path() {
  static fs::path path;
  return path;
}

// One sign-in between its steps, on its own database directory.
struct KeptSignIn {
  std::filesystem::path directory;
  // Null while send_code is still opening it, so discard and the callback given to SessionHolders
  // test it first.
  std::shared_ptr<TdInstance> instance;
  std::string token;
  // Written by keep and find under the mutex of SignIns, because the reaper reads it from its own
  // thread.
  SteadyClock::time_point deadline;
};

fs::path sign_in_directory(const fs::path& session_file) {
  // Appended to the whole path, so "/a/session" gives "/a/session.sign-in". Being a sibling, the
  // directory can later take the session's place by a plain rename.
  return fs::path(session_file.string() + std::string(SIGN_IN_SUFFIX));
}

// Closes a sign-in that did not complete and removes its directory: it
// holds no authorisation, only a login in progress.
void discard(const std::shared_ptr<KeptSignIn>& entry) {
  SessionHolders::release(entry->directory, entry.get());
  try {
    // Closed before the directory is removed, since the instance has its database there. A failing
    // close is only logged, so the removal below still happens.
    if (entry->instance) entry->instance->close();
  } catch (const std::exception& e) {
    logger()->warn("Closing an unfinished Telegram sign-in failed: {}", e.what());
  }
  std::error_code ignored;
  fs::remove_all(entry->directory, ignored);
}

class SignIns {
 public:
  static SignIns& get() {
    static SignIns* sign_ins = new SignIns();  // never destroyed: its reaper may outlive main
    return *sign_ins;
  }

  void keep(const fs::path& session, std::shared_ptr<KeptSignIn> entry) {
    std::lock_guard lock(mutex_);
    // The deadline is set here and not in send_code, so the time spent opening the instance and
    // requesting the code does not count as idle.
    entry->deadline = SteadyClock::now() + idle_limit_;
    kept_[key(session)] = std::move(entry);
    if (!reaping_) {
      // A reaper that cleared reaping_ did so as its last act under the lock and never takes it
      // again, so this join cannot deadlock. It is needed because assigning to a thread that is
      // still joinable terminates the process.
      if (reaper_.joinable()) reaper_.join();
      reaping_ = true;
      reaper_ = std::thread([this] { reap(); });
    }
    // The new deadline may be earlier than the one the reaper sleeps towards, for example after a
    // shorter idle limit was set, so it has to work out its wait again.
    wake_.notify_all();
  }

  std::shared_ptr<KeptSignIn> find(const fs::path& session) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(key(session));
    if (found == kept_.end()) return nullptr;
    // Looking a sign-in up counts as activity and restarts its idle time. The reaper needs no
    // wake-up for a later deadline: it wakes at the old one, finds nothing due and waits again.
    found->second->deadline = SteadyClock::now() + idle_limit_;
    return found->second;
  }

  // Forgets the entry when it is still the one kept.
  void forget(const fs::path& session, const std::shared_ptr<KeptSignIn>& entry) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(key(session));
    // Compares the entry and not just the key: a newer sign-in may have taken the slot of this
    // session, and a late caller holding the old entry must not drop it.
    if (found != kept_.end() && found->second == entry) kept_.erase(found);
  }

  // Forgets the entry and discards the sign-in.
  void finish(const fs::path& session, const std::shared_ptr<KeptSignIn>& entry) {
    // Out of the table first, so that no other step can find a sign-in that is being closed.
    // discard then runs without the lock, because closing an instance can take a while.
    forget(session, entry);
    discard(entry);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    // An entry the reaper is closing has left the map but still has a directory. With one entry
    // kept and one being reaped this answers 2.
    return kept_.size() + closing_;
  }

  void set_idle_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    // Deadlines already set stay as they are; the new limit applies from the next keep or find.
    idle_limit_ = limit;
  }

 private:
  // Different spellings of one path share an entry: "x/../session" and "session" give the same key
  // from the same working directory. Symbolic links are not resolved.
  static fs::path key(const fs::path& session) { return fs::absolute(session).lexically_normal(); }

  void reap() {
    pthread_setname_np(pthread_self(), "tg-sign-in-idle");
    std::unique_lock lock(mutex_);
    // The thread ends once nothing is kept, and the next keep starts another one. The lock is held
    // throughout, except while waiting and while discarding.
    while (!kept_.empty()) {
      auto earliest = SteadyClock::time_point::max();
      for (const auto& [path, entry] : kept_) earliest = std::min(earliest, entry->deadline);
      // Anything but a time-out means that the table may have changed, or that the wake-up was
      // spurious, so the earliest deadline is computed afresh.
      if (wake_.wait_until(lock, earliest) == std::cv_status::no_timeout) continue;
      const auto now = SteadyClock::now();
      for (auto it = kept_.begin(); it != kept_.end();) {
        // Still checked after a time-out, as find may have moved this deadline while the thread
        // slept.
        if (it->second->deadline > now) {
          ++it;
          continue;
        }
        // The entry and its path are copied because erase destroys the map's own, and both are
        // used after it.
        auto entry = it->second;
        const fs::path session = it->first;
        it = kept_.erase(it);
        ++closing_;  // still open until its directory is gone
        // Closing may block, and other sign-ins must be able to go on meanwhile.
        lock.unlock();
        logger()->info("Telegram sign-in for {} left idle; closing it", session.string());
        discard(entry);
        lock.lock();
        --closing_;
        // While the lock was free another thread may have erased the element the iterator pointed
        // to, so the sweep starts over. It still ends, since each round removes an expired entry
        // and now stays fixed.
        it = kept_.begin();
      }
    }
    // Cleared under the same lock that saw the table empty, so a keep coming right after sees it
    // and starts a new reaper.
    reaping_ = false;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<fs::path, std::shared_ptr<KeptSignIn>> kept_;
  std::chrono::milliseconds idle_limit_ = SIGN_IN_IDLE_LIMIT;
  std::size_t closing_ = 0;
  bool reaping_ = false;
  std::thread reaper_;
};

TdParameters parameters_of(const AppCredentials& app, const fs::path& session_file) {
  return TdParameters{app.api_id, app.api_hash, session_file};
}

// The display name of the signed-in account.
std::string own_name(TdInstance& instance) { return full_name(instance.request({{"@type", "getMe"}})); }

// Runs a step against Telegram; a step it does not answer in time means
// Telegram cannot be reached, which is what the person needs to read.
template <typename Step>
auto reaching(Step step) {
  try {
    // Only a time-out is reworded. A TdError, such as a refused code, passes through unchanged,
    // and authorize_interactive relies on that to ask again.
    return step();
  } catch (const TdTimeout&) {
    throw TelegramClientError(std::string(TELEGRAM_UNREACHABLE));
  }
}

// An instance on a fresh sign-in directory, waiting for a phone number.
std::shared_ptr<TdInstance> open_for_sign_in(const AppCredentials& app, const fs::path& directory) {
  std::error_code ignored;
  fs::remove_all(directory, ignored);  // left by an earlier run that stopped half-way
  auto instance = reaching([&] { return TdInstance::open(tdjson(), parameters_of(app, directory)); });
  if (instance->state() != WAIT_PHONE) {
    const std::string state = instance->state();
    // Closed here because the caller has not received the instance yet: its entry still holds
    // null, so discard would have nothing to close.
    instance->close();
    throw TelegramClientError("Telegram cannot start a sign-in now (" + state + ").");
  }
  return instance;
}

// Ends the account's authorisation held in a session directory that a
// newer sign-in replaced, then removes it. Best effort: the person can end
// it in Telegram too.
void sign_out_replaced(const AppCredentials& app, const fs::path& directory) {
  try {
    auto old = TdInstance::open(tdjson(), parameters_of(app, directory));
    // Only a session that is signed in has an authorisation to end; in any other state the
    // instance is just closed.
    if (old->state() == READY) old->request({{"@type", "logOut"}});
    old->close();
  } catch (const std::exception& e) {
    logger()->warn("The replaced Telegram session could not be signed out ({}); end it under Settings > Devices in "
                   "Telegram.",
                   e.what());
  }
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

// Moves a completed sign-in's directory into the session's place. The
// instance using the session (a connector's client) is closed first; it
// opens the new session at its next call.
void install_session(const AppCredentials& app, const fs::path& session_file, const fs::path& signed_in) {
  // Only the address matters: it identifies this call as the holder, and the same address must be
  // given to release.
  const int owner = 0;
  SessionHolders::take(session_file, &owner, [] {}, true);
  fs::path replaced;
  try {
    // symlink_status does not follow links, so even a dangling link at the session's place counts
    // as present and is moved aside.
    if (fs::exists(fs::symlink_status(session_file))) {
      replaced = session_file.string() + ".replaced-" + random_hex(4);
      fs::rename(session_file, replaced);
    }
    fs::rename(signed_in, session_file);
  } catch (const fs::filesystem_error& e) {
    std::error_code ignored;
    // Puts the old session back when the second rename failed. If the first one failed, replaced
    // is already set but the session is still in its place, so nothing is moved.
    if (!replaced.empty() && !fs::exists(session_file, ignored)) fs::rename(replaced, session_file, ignored);
    SessionHolders::release(session_file, &owner);
    throw TelegramClientError("Could not put the new Telegram session in place at " + session_file.string() + ": " +
                              e.code().message());
  }
  // Released before the old session is signed out, so the connector need not wait for that
  // exchange with Telegram to use the new one.
  SessionHolders::release(session_file, &owner);
  if (!replaced.empty()) sign_out_replaced(app, replaced);
}

std::shared_ptr<KeptSignIn> kept_for(const fs::path& session_file, std::string_view expected_state) {
  auto entry = SignIns::get().find(session_file);
  // A step called out of order gets the same error as a closed sign-in: a code sent while the
  // password is awaited is refused here, and the entry stays kept.
  if (!entry || entry->instance->closed() || entry->instance->state() != expected_state) {
    throw SignInClosedError(std::string(SIGN_IN_CLOSED));
  }
  return entry;
}

// After an accepted code or password: the next state decides. A completed
// sign-in replaces the session; any other end discards it.
std::string continue_after(const fs::path& session_file, const AppCredentials& app,
                           const std::shared_ptr<KeptSignIn>& entry, std::string_view from) {
  const std::string state = entry->instance->wait_state_change(std::string(from), STATE_WAIT);
  if (state == WAIT_PASSWORD) return std::string(NEEDS_2FA);
  if (state == from) {
    // Still waiting: keep the sign-in for another try.
    throw TelegramClientError(std::string(TELEGRAM_UNREACHABLE));
  }
  if (state != READY) {
    SignIns::get().finish(session_file, entry);
    throw TelegramClientError("Telegram sign-in did not complete (" + state + ").");
  }
  std::string name;
  try {
    // The name has to be asked for while the instance is open. The instance is then closed and its
    // hold released before install_session renames the directory under it.
    name = reaching([&] { return own_name(*entry->instance); });
    entry->instance->close();
    SessionHolders::release(entry->directory, entry.get());
    install_session(app, session_file, entry->directory);
  } catch (...) {
    SignIns::get().finish(session_file, entry);
    throw;
  }
  // Only forgotten, not finished: the directory is now the session itself and the instance is
  // already closed.
  SignIns::get().forget(session_file, entry);
  return name;
}

std::string ask(std::istream& in, std::ostream& out, const char* prompt) {
  out << prompt << std::flush;
  std::string answer;
  // Not a TdError, so the retry loops do not catch it and the end of input stops the sign-in at
  // once.
  if (!std::getline(in, answer)) throw TelegramClientError("Telegram sign-in cancelled: no more input.");
  const auto begin = answer.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  // For "  42 " begin is 2 and the last kept character is at 3, so the length is 3 - 2 + 1 = 2. A
  // blank line has already returned an empty string.
  return answer.substr(begin, answer.find_last_not_of(" \t\r") - begin + 1);
}

}  // namespace

fs::path default_tdjson_path() { return source_root() / "node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so"; }

void set_tdjson_path(fs::path path) {
  std::lock_guard lock(path_mutex());
  configured_path() = std::move(path);
}

fs::path tdjson_path() {
  std::lock_guard lock(path_mutex());
  return configured_path().empty() ? default_tdjson_path() : configured_path();
}

std::shared_ptr<TdLibrary> tdjson() { return TdLibrary::load(tdjson_path()); }

std::string send_code(const std::string& phone, const fs::path& session_file, const AppCredentials& app) {
  // A sign-in begun earlier on this session starts over.
  if (auto earlier = SignIns::get().find(session_file)) SignIns::get().finish(session_file, earlier);
  auto entry = std::make_shared<KeptSignIn>();
  entry->directory = sign_in_directory(session_file);
  // Held weakly, so the callback does not itself keep alive the sign-in it is there to close.
  std::weak_ptr<KeptSignIn> weak = entry;
  SessionHolders::take(
      entry->directory, entry.get(),
      [weak, session_file] {
        if (auto taken = weak.lock(); taken && taken->instance) SignIns::get().finish(session_file, taken);
      },
      true);
  try {
    entry->instance = open_for_sign_in(app, entry->directory);
    reaching([&] { return entry->instance->request({{"@type", "setAuthenticationPhoneNumber"}, {"phone_number", phone}}); });
    const std::string state = entry->instance->wait_state_change(std::string(WAIT_PHONE), STATE_WAIT);
    if (state == WAIT_PHONE) throw TelegramClientError(std::string(TELEGRAM_UNREACHABLE));
    if (state != WAIT_CODE) throw TelegramClientError("Telegram did not send a login code (" + state + ").");
  } catch (...) {
    // discard and not finish, since the entry enters the table only through keep below.
    discard(entry);
    throw;
  }
  entry->token = random_hex(16);
  SignIns::get().keep(session_file, entry);
  return entry->token;
}

std::string sign_in(const std::string& phone, const std::string& code, const std::string& token,
                    const fs::path& session_file, const AppCredentials& app) {
  (void)phone;
  auto entry = kept_for(session_file, WAIT_CODE);
  // The token differs when a later send_code has started over on this session. That newer sign-in
  // stays open for whoever holds its token.
  if (entry->token != token) throw SignInClosedError(std::string(SIGN_IN_CLOSED));
  // A refused code throws here, before continue_after, so the entry stays kept in the same state
  // and the code can be entered again.
  reaching([&] { return entry->instance->request({{"@type", "checkAuthenticationCode"}, {"code", code}}); });
  return continue_after(session_file, app, entry, WAIT_CODE);
}

std::string sign_in_2fa(const std::string& password, const fs::path& session_file, const AppCredentials& app) {
  auto entry = kept_for(session_file, WAIT_PASSWORD);
  reaching([&] { return entry->instance->request({{"@type", "checkAuthenticationPassword"}, {"password", password}}); });
  return continue_after(session_file, app, entry, WAIT_PASSWORD);
}

void authorize_interactive(const AppCredentials& app, const fs::path& session_file, std::istream& in,
                           std::ostream& out) {
  const std::string phone = ask(in, out, "Telegram phone number (with country code): ");
  const std::string token = send_code(phone, session_file, app);
  // A run that stops half-way closes its sign-in instead of leaving it for the reaper.
  struct Abandon {
    const fs::path& session;
    ~Abandon() {
      try {
        // After a completed sign-in the entry is already forgotten, so this finds nothing.
        // Exceptions are caught because one leaving a destructor would terminate the process.
        if (auto entry = SignIns::get().find(session)) SignIns::get().finish(session, entry);
      } catch (const std::exception& e) {
        logger()->warn("Closing the Telegram sign-in failed: {}", e.what());
      }
    }
  } abandon{session_file};
  std::string result;
  for (int attempt = 1;; ++attempt) {
    try {
      result = sign_in(phone, ask(in, out, "Please enter the code you received: "), token, session_file, app);
      break;
    } catch (const TdError& e) {
      if (attempt == TERMINAL_TRIES) throw;
      out << "Telegram refused the code: " << e.what() << "\n";
    }
  }
  // Skipped when sign_in already answered a display name; otherwise it runs until the password
  // step answers one or throws.
  for (int attempt = 1; result == NEEDS_2FA; ++attempt) {
    try {
      result = sign_in_2fa(ask(in, out, "Please enter your password: "), session_file, app);
    } catch (const TdError& e) {
      if (attempt == TERMINAL_TRIES) throw;
      out << "Telegram refused the password: " << e.what() << "\n";
    }
  }
  logger()->info("Telegram authorized as {}", result);
}

std::size_t open_sign_ins() { return SignIns::get().size(); }

void set_sign_in_idle_limit(std::chrono::milliseconds limit) { SignIns::get().set_idle_limit(limit); }

}  // namespace corvane::connectors::telegram
