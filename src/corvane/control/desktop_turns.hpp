// Turns at the desktop: requests that would put a dialog in front of the
// person wait for one another, in the order they came, each for a bounded
// time. A second dialog over the first could take the answer meant for it,
// and a request refused outright whenever another one waits would let any
// program that keeps one waiting shut everyone else out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvane::web {

class DesktopTurns {
 public:
  // Waits for this caller's turn; false, holding nothing, when it did not
  // come within `wait`.
  bool take(std::chrono::milliseconds wait);
  // Ends the turn taken; the next caller in line goes.
  void give_back();

 private:
  void skip_given_up();

  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  bool busy_ = false;
  std::vector<std::uint64_t> given_up_;  // tickets that left the line
};

// A turn held for a scope.
class DesktopTurn {
 public:
  DesktopTurn(DesktopTurns& turns, std::chrono::milliseconds wait) : turns_(turns), held_(turns.take(wait)) {}
  ~DesktopTurn() {
    if (held_) turns_.give_back();
  }
  DesktopTurn(const DesktopTurn&) = delete;
  DesktopTurn& operator=(const DesktopTurn&) = delete;
  bool held() const { return held_; }

 private:
  DesktopTurns& turns_;
  bool held_;
};

}  // namespace corvane::web
