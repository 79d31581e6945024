// The short-lived HTTP listener that receives a browser's OAuth redirect on
// the loopback host its redirect names: 127.0.0.1 alone, or for "localhost"
// both loopbacks, so that no other program can take the one the browser
// resolves the name to. Shared by the Google sign-in and the loopback
// sign-in runner of the other services: each supplies what a callback
// means, this owns the sockets, the one listener thread and the two pages.
//
// A callback that carries a code is not answered at once: the browser's
// page would otherwise say "connected" before the code exchange has run,
// and a refused exchange would be reported as a success. Its connection is
// held until finish() says how the sign-in ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::connectors {

// Decoded query of a callback; of a repeated key the first value counts and
// a key given with an empty value is left out.
using CallbackQuery = std::map<std::string, std::string>;
CallbackQuery parse_callback_query(std::string_view query);

// The page the browser shows after the redirect: the success page without
// a failure, else the error page naming the failure on one line (escaped,
// cut short; the texts given here never carry a token).
std::string loopback_page(const std::optional<std::string>& failure);

class LoopbackListener {
 public:
  // Runs on the listener thread for each GET on the callback path. A
  // failure text is answered at once with the error page naming it; none
  // means the callback carries a code, and its connection is held for
  // finish().
  using Handler = std::function<std::optional<std::string>(const CallbackQuery& query)>;

  // Holds every address of `host` at `port` (0: the system picks one free
  // at all of them); an address another socket listens on fails it with
  // ListenError naming that address. Then serves on a thread named
  // `thread_name`.
  LoopbackListener(const std::string& host, int port, std::string path, Handler handler,
                   const char* thread_name = "oauth-loopback");
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

  // True once a callback request has been answered; false after `timeout`.
  bool wait_done(std::chrono::milliseconds timeout);

  // Ends the accept loop, joins the thread and closes the sockets; the port
  // is free again afterwards, while held callbacks stay open. Safe to call
  // twice.
  void stop();

  // After stop(): answers every held callback with the success page (no
  // failure) or the error page naming `failure`, and closes it. The
  // destructor answers those still held with a failure of its own.
  void finish(const std::optional<std::string>& failure);

 private:
  void run();
  // True when the connection is held for finish().
  bool serve(int connection);

  std::string path_;
  Handler handler_;
  std::vector<int> sockets_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::vector<int> held_;  // written on the listener thread until stop()
  std::thread thread_;
};

}  // namespace corvane::connectors
