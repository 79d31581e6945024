// File calls on one place that may stop answering as a whole (the data
// directory, the settings file), each under the local file stall limit. A
// call that gives nothing for the limit is given up on, and while the kernel
// still holds it every later call is refused at once, naming the file it
// waits on: the files of one place stop answering together, so one speaks
// for the rest, no more than one thread waits in the kernel for them, and no
// two writes of a file interleave. Calls start again once the held one ends.
// A caller may ask to hear when a call it gave up on still ends well, since
// what that call wrote is then in effect after all.
// Thread-safe; copies share the calls they hold.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "corvane/files/file_io_thread.hpp"

namespace corvane {

// A file call refused without starting, since an earlier one given up on
// still waits on held_path(). what() is the stall limit in whole seconds,
// as for the FileStalledError that earlier call threw.
class FileCallHeldError : public FileStalledError {
 public:
  FileCallHeldError(std::string held_path, std::chrono::milliseconds limit);
  const std::string& held_path() const { return held_path_; }

 private:
  std::string held_path_;
};

class HeldFileCalls {
 public:
  HeldFileCalls();

  // Runs `call` (system calls on `path`; it owns what it touches, since
  // after a stall it runs on without the caller) under the stall limit and
  // returns its value. Throws FileCallHeldError at once while an earlier
  // call is held; FileStalledError once it gave nothing for the limit (it
  // is held from then on until it ends); otherwise what within_stall_limit
  // or `call` throws. `landed_late`, when given, runs should a call given up
  // on still end well: on the file's thread, or on the caller's when it
  // ended just as the limit passed. What it throws is logged.
  template <class Call>
  auto run(const std::string& path, Call call, std::function<void()> landed_late = {}) const
      -> decltype(call()) {
    using Result = decltype(call());
    auto ticket = start(path, std::move(landed_late));
    try {
      return within_stall_limit(path, [ticket, call = std::move(call)]() mutable -> Result {
        Ending ending{ticket};
        if constexpr (std::is_void_v<Result>) {
          call();
          ending.well = true;
        } else {
          Result result = call();
          ending.well = true;
          return result;
        }
      });
    } catch (const FileStalledError&) {
      gave_up(ticket);
      throw;
    }
  }

 private:
  struct State;
  struct Ticket;
  // Marks the call ended when the job leaves, well or by an exception.
  struct Ending {
    std::shared_ptr<Ticket> ticket;
    bool well = false;
    ~Ending();
  };
  std::shared_ptr<Ticket> start(const std::string& path, std::function<void()> landed_late) const;
  void gave_up(const std::shared_ptr<Ticket>& ticket) const;

  std::shared_ptr<State> state_;
};

}  // namespace corvane
