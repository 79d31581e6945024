// The short-lived HTTP listener that receives a browser's OAuth redirect on
// 127.0.0.1. Shared by the Google sign-in and the loopback sign-in runner of
// the other services: each supplies what a callback means, this owns the
// socket, the one listener thread and the two fixed pages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::connectors {

// Decoded query of a callback; of a repeated key the first value counts and
// a key given with an empty value is left out.
using CallbackQuery = std::map<std::string, std::string>;
CallbackQuery parse_callback_query(std::string_view query);

// Minimal pages shown in the browser after the redirect; never the error.
extern const char* const LOOPBACK_SUCCESS_PAGE;
extern const char* const LOOPBACK_ERROR_PAGE;

class LoopbackListener {
 public:
  // Runs on the listener thread for each GET on the callback path; true
  // shows the success page, false the error page.
  using Handler = std::function<bool(const CallbackQuery& query)>;

  // Binds 127.0.0.1:`port` (0: the system picks); a port another socket
  // listens on fails the bind; throws std::system_error
  // carrying the errno. Then serves on a thread named `thread_name`.
  LoopbackListener(int port, std::string path, Handler handler, const char* thread_name = "oauth-loopback");
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

  // True once a callback request has been answered; false after `timeout`.
  bool wait_done(std::chrono::milliseconds timeout);

  // Ends the accept loop, joins the thread and closes the socket; the port
  // is free again afterwards. Safe to call twice.
  void stop();

 private:
  void run();
  void serve(int connection);

  std::string path_;
  Handler handler_;
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace corvane::connectors
