// Cancelling a tools/call on /mcp from the client's side: the requests in
// flight by session and id, so notifications/cancelled naming one finds it;
// the calls a streamed answer carries, so the client closing that stream
// cancels them; and the race that ends a call's work when either happens.
// A cancelled request gets no answer: its client has stopped waiting.
//
// Everything here lives on the web server's loop and takes no lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::web {

// One tools/call in flight; cancel() is its client's cancellation.
class InFlightCall {
 public:
  explicit InFlightCall(const boost::asio::any_io_executor& executor);

  void cancel();
  bool cancelled() const { return cancelled_; }
  // The daemon's stop: the call ends within a short grace, and its client
  // is told so, unless its work ended meanwhile with a change that may have
  // been made (OutcomeUnknownError), which is said instead.
  void stop();
  bool stopped() const { return stopped_; }

  // Completes when the call is cancelled; it never expires by itself.
  boost::asio::steady_timer& trigger() { return trigger_; }

 private:
  bool cancelled_ = false;
  bool stopped_ = false;
  boost::asio::steady_timer trigger_;
  boost::asio::steady_timer grace_;  // a stop's grace before the trigger
};

// The calls one streamed answer carries.
class StreamCalls {
 public:
  // A call added after the client left is cancelled at once.
  void add(const std::shared_ptr<InFlightCall>& call);
  // The client closed the stream.
  void cancel_all();

 private:
  bool gone_ = false;
  std::vector<std::weak_ptr<InFlightCall>> calls_;
};

// The calls in flight by (session id, request id).
class InFlightCalls {
  using Table = std::multimap<std::pair<std::string, std::string>, std::shared_ptr<InFlightCall>>;

 public:
  // Keeps one call in the table for as long as it lives.
  class Entry {
   public:
    Entry(InFlightCalls& calls, const std::string& session_id, const nlohmann::json& request_id,
          std::shared_ptr<InFlightCall> call);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    InFlightCalls& calls_;
    Table::iterator it_;
  };

  // Cancels the session's calls with that id (text or integer, compared as
  // JSON, so "7" and 7 differ); false when there is none.
  bool cancel(const std::string& session_id, const nlohmann::json& request_id);
  // Stops every call in flight.
  void stop_all();
  std::size_t size() const { return table_.size(); }

 private:
  Table table_;
};

// Runs `work` until it ends or `call` is cancelled, which cancels the work;
// none then. A stopped call cancels the work and throws StoppingError. A
// cancellation from above reaches the work too and is rethrown, as is any
// failure of the work.
boost::asio::awaitable<std::optional<nlohmann::ordered_json>> run_cancellable(
    boost::asio::awaitable<nlohmann::ordered_json> work, std::shared_ptr<InFlightCall> call);

}  // namespace corvane::web
