// Loading libtdjson with dlopen and the one receive thread of the process.
// The thread runs while a request waits or a client listens for updates,
// and ends by itself when neither is left, so a test process or a daemon
// without Telegram keeps no idle thread in td_receive.
#include "corvane/connectors/telegram/td_library.hpp"

#include "corvane/call/call_budget.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>

#include "corvane/logging/logging.hpp"
#include "corvane/text/json_input.hpp"

namespace corvane::connectors::telegram {

using nlohmann::json;

namespace {

// Seconds td_receive waits before the thread checks whether it is still needed.
constexpr double RECEIVE_WAIT_SECONDS = 0.5;

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.telegram"); }

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

struct LoadedLibraries {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<TdLibrary>> libraries;
};

// Never destroyed, like the libraries themselves: a receive thread may
// still run when the process exits.
LoadedLibraries& loaded_libraries() {
  static auto& loaded = *new LoadedLibraries();
  return loaded;
}

void stop_receiving_at_exit() {
  auto& loaded = loaded_libraries();
  std::lock_guard lock(loaded.mutex);
  for (auto& [path, library] : loaded.libraries) library->stop_receiving();
}


}  // namespace

json read_td_answer(const char* raw) {
  json parsed = parse_input_json(raw);
  if (!parsed.is_discarded()) return parsed;
  const json outline = json::parse(
      raw,
      [](int depth, json::parse_event_t event, json&) {
        return depth == 0 || (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start);
      },
      /*allow_exceptions=*/false);
  if (!outline.is_object()) return parsed;
  const auto type = outline.find("@type");
  logger()->warn("Telegram sent a {} that nests more than {} levels deep; it is not read",
                 type != outline.end() && type->is_string() ? type->get<std::string>() : "message",
                 MAX_INPUT_JSON_DEPTH);
  json error{{"@type", "error"},
             {"code", 400},
             {"message", "Telegram's answer nests more than " + std::to_string(MAX_INPUT_JSON_DEPTH) +
                             " levels deep, so Corvane did not read it."}};
  for (const char* key : {"@extra", "@client_id"}) {
    if (const auto it = outline.find(key); it != outline.end()) error[key] = *it;
  }
  return error.contains("@extra") ? error : json(json::value_t::discarded);
}

struct TdLibrary::Functions {
  int (*create_client_id)() = nullptr;
  void (*send)(int, const char*) = nullptr;
  const char* (*receive)(double) = nullptr;
  const char* (*execute)(const char*) = nullptr;
};

std::shared_ptr<TdLibrary> TdLibrary::load(const std::filesystem::path& path) {
  auto& registry = loaded_libraries();
  std::lock_guard lock(registry.mutex);
  auto& loaded = registry.libraries;
  if (const auto found = loaded.find(path); found != loaded.end()) return found->second;

  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    throw TelegramClientError("Could not load the Telegram library " + path.string() + ": " +
                              (reason ? reason : "unknown error"));
  }
  auto functions = std::make_unique<Functions>();
  const auto symbol = [&](const char* name) {
    void* found = dlsym(handle, name);
    if (!found) {
      throw TelegramClientError("The Telegram library " + path.string() + " has no function " + name + ".");
    }
    return found;
  };
  functions->create_client_id = reinterpret_cast<int (*)()>(symbol("td_create_client_id"));
  functions->send = reinterpret_cast<void (*)(int, const char*)>(symbol("td_send"));
  functions->receive = reinterpret_cast<const char* (*)(double)>(symbol("td_receive"));
  functions->execute = reinterpret_cast<const char* (*)(const char*)>(symbol("td_execute"));

  // Leaked on purpose: TDLib's own threads outlive any owner we could give it.
  std::shared_ptr<TdLibrary> library(new TdLibrary(path, std::move(functions)));
  library->execute({{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", 0}});
  loaded.emplace(path, library);
  return library;
}

// Exit handlers run in reverse order of registration, and each library
// registers the destructor of its client manager when that is first used:
// registered after that, the stop runs before the manager is destroyed.
void TdLibrary::stop_receiving_at_exit_once() {
  std::call_once(exit_stop_registered_, [] { std::atexit(stop_receiving_at_exit); });
}

void TdLibrary::stop_receiving() {
  std::thread receiver;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The thread itself (a handler ending the process) cannot wait for itself.
    if (std::this_thread::get_id() == receiver_.get_id()) return;
    receiver = std::move(receiver_);
  }
  if (receiver.joinable()) receiver.join();
}

TdLibrary::TdLibrary(std::filesystem::path path, std::unique_ptr<Functions> functions)
    : path_(std::move(path)), functions_(std::move(functions)) {}

int TdLibrary::create_client_id() {
  const int client_id = functions_->create_client_id();
  stop_receiving_at_exit_once();
  return client_id;
}

json TdLibrary::execute(const json& query) {
  const char* answer = functions_->execute(dump(query).c_str());
  if (!answer) return json();
  return read_td_answer(answer);
}

json TdLibrary::request(int client_id, json query, std::chrono::milliseconds timeout) {
  const std::string type = query.value("@type", "");
  auto pending = std::make_shared<Pending>();
  std::string extra;
  {
    std::lock_guard lock(mutex_);
    extra = "cv-" + std::to_string(next_extra_++);
    pending_.emplace(extra, pending);
    ensure_receiving_locked();
  }
  query["@extra"] = extra;
  functions_->send(client_id, dump(query).c_str());

  // The call's budget bounds the wait as it bounds a service's answer, and
  // the call's cancellation or the daemon's stop ends it.
  const auto left = call_time_left();
  const bool capped = left && *left < timeout;
  const auto deadline = std::chrono::steady_clock::now() + (capped ? std::max(*left, std::chrono::milliseconds(0)) : timeout);
  std::unique_lock lock(mutex_);
  bool answered = false;
  try {
    answered = wait_interruptibly(lock, answered_, deadline, [&] { return pending->answer.has_value(); });
  } catch (...) {
    pending_.erase(extra);
    throw;
  }
  pending_.erase(extra);
  if (!answered && capped) throw CallOutOfTimeError(out_of_time_text("Telegram", call_budget_time(), false));
  if (!answered) throw TdTimeout("Telegram did not answer " + type + " in time.");
  json answer = std::move(*pending->answer);
  lock.unlock();
  if (answer.value("@type", "") == "error") {
    throw TdError(answer.value("code", 0), answer.value("message", std::string("unknown error")));
  }
  return answer;
}

void TdLibrary::subscribe(int client_id, UpdateHandler handler) {
  std::lock_guard lock(mutex_);
  subscribers_[client_id] = std::make_shared<UpdateHandler>(std::move(handler));
  ensure_receiving_locked();
}

void TdLibrary::unsubscribe(int client_id) {
  std::unique_lock lock(mutex_);
  subscribers_.erase(client_id);
  // Once this returns the handler's owner may be gone; a handler that
  // unsubscribes itself is not waited for.
  if (std::this_thread::get_id() == receiver_.get_id()) return;
  handled_.wait(lock, [&] { return handling_ != client_id; });
}

void TdLibrary::ensure_receiving_locked() {
  if (receiving_ || stopped_) return;
  // A thread that decided to stop no longer takes the lock, so joining it
  // here cannot wait on us.
  if (receiver_.joinable()) receiver_.join();
  receiving_ = true;
  receiver_ = std::thread([this] { receive_loop(); });
}

void TdLibrary::receive_loop() {
  pthread_setname_np(pthread_self(), "tdjson-receive");
  while (!stopped_) {
    const char* raw = functions_->receive(RECEIVE_WAIT_SECONDS);
    stop_receiving_at_exit_once();
    if (raw) {
      // Parsed before the next td_receive, which reuses the buffer.
      json message = read_td_answer(raw);
      if (!message.is_discarded()) dispatch(std::move(message));
      continue;
    }
    std::lock_guard lock(mutex_);
    if (pending_.empty() && subscribers_.empty()) {
      receiving_ = false;
      return;
    }
  }
  std::lock_guard lock(mutex_);
  receiving_ = false;
}

void TdLibrary::dispatch(json message) {
  std::shared_ptr<UpdateHandler> handler;
  {
    std::lock_guard lock(mutex_);
    if (const auto extra = message.find("@extra"); extra != message.end() && extra->is_string()) {
      if (const auto waiting = pending_.find(extra->get<std::string>()); waiting != pending_.end()) {
        waiting->second->answer = std::move(message);
        answered_.notify_all();
      }
      return;
    }
    const auto client = message.find("@client_id");
    if (client == message.end() || !client->is_number_integer()) return;
    const auto found = subscribers_.find(client->get<int>());
    if (found == subscribers_.end()) return;
    handler = found->second;
    handling_ = found->first;
  }
  try {
    (*handler)(message);
  } catch (const std::exception& e) {
    logger()->warn("Telegram update handler failed: {}", e.what());
  }
  std::lock_guard lock(mutex_);
  handling_ = 0;
  handled_.notify_all();
}

}  // namespace corvane::connectors::telegram
