// The settings thread's system calls on files, and the page's sentence for
// one that did not answer. The settings thread is one thread: a read held by
// a disk or network share that stopped answering would hold every later
// action queued behind it, for good. Here a call gives the thread back once
// its file gave nothing for the stall limit, and while it is still held
// every later call is refused at once (HeldFileCalls): the files the
// settings read live in the one data directory, so one that stopped
// answering speaks for the rest.
// Thread-safe: the status tool reads the settings file on the MCP workers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/errors.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/held_file_calls.hpp"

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
    const auto limit = local_file_stall_limit();
    try {
      return calls_.run(path.string(), std::move(call), std::move(landed_late));
    } catch (const FileCallHeldError& held) {
      throw FileNotAnsweringError(held.held_path(), true, limit);
    } catch (const FileStalledError&) {
      throw FileNotAnsweringError(path, false, limit);
    }
  }

 private:
  HeldFileCalls calls_;
};

}  // namespace corvane::web
