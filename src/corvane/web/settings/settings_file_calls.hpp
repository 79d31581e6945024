// The settings thread's system calls on files, each under the local file
// stall limit. The settings thread is one thread: a read held by a disk or
// network share that stopped answering would hold every later action queued
// behind it, for good. Here a call gives the thread back once its file gave
// nothing for the stall limit, and while a call given up on is still held,
// every later call is refused at once, naming the file it waits on: the
// files the settings read live in the one data directory, so one that
// stopped answering speaks for the rest, and no more than one thread waits
// in the kernel for them. Calls start again once the held one ends.
// Thread-safe: the status tool reads the settings file on the MCP workers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/files/file_io_thread.hpp"

namespace corvane::web {

// A settings file call given up on at the stall limit, or refused while
// one given up on is still held. what() names the file.
class FileNotAnsweringError : public RefusalError {
 public:
  FileNotAnsweringError(std::filesystem::path file, bool still_held, std::chrono::milliseconds limit);
  const std::filesystem::path& file() const { return file_; }
  // Why `path` could not be read or written, a clause: "it did not answer
  // within 30 seconds (…)", or the held file named when it is another.
  std::string reason_for(const std::filesystem::path& path) const;
  // Whether the call was refused without starting, an earlier one being
  // held: then it changed nothing.
  bool still_held() const { return still_held_; }

 private:
  std::filesystem::path file_;
  bool still_held_;
  std::chrono::milliseconds limit_;
};

// For a file call that did not answer (FileNotAnsweringError or
// StalledFilesLimitError) on `path`, the page's sentence: "Could not <verb>
// <path>: <why>, so <outcome>; try again once it answers."; none for any
// other failure.
std::optional<std::string> not_answered_text(const std::exception& error, std::string_view verb,
                                             const std::filesystem::path& path,
                                             std::string_view outcome = "nothing was changed");

class SettingsFileCalls {
 public:
  SettingsFileCalls();

  // Runs `call` (system calls on `path`; it owns what it touches, since
  // after a stall it runs on without the caller) under the stall limit and
  // returns its value. Throws FileNotAnsweringError once it gave nothing
  // for the limit, or at once while an earlier call is held;
  // StalledFilesLimitError past the bound of held file calls; rethrows
  // what `call` throws. `landed_late`, when given, runs on the file's
  // thread should a call given up on still end well.
  template <class Call>
  auto run(const std::filesystem::path& path, Call call, std::function<void()> landed_late = {}) const
      -> decltype(call()) {
    using Result = decltype(call());
    auto ticket = start(path, std::move(landed_late));
    try {
      return within_stall_limit(path.string(), [ticket, call = std::move(call)]() mutable -> Result {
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
  std::shared_ptr<Ticket> start(const std::filesystem::path& path, std::function<void()> landed_late) const;
  [[noreturn]] void gave_up(const std::shared_ptr<Ticket>& ticket) const;

  std::shared_ptr<State> state_;
};

}  // namespace corvane::web
