// Injectable clocks: code that measures idle time or stamps entries takes a
// Clock so tests can move time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <memory>

namespace corvane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic clock; only differences are meaningful.
  virtual double monotonic() const = 0;
  // Wall-clock time in UTC.
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  double monotonic() const override;
  std::chrono::system_clock::time_point now() const override;
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double monotonic_start = 1000.0,
                       std::chrono::system_clock::time_point wall_start = {})
      : monotonic_(monotonic_start), wall_(wall_start) {}
  double monotonic() const override { return monotonic_; }
  std::chrono::system_clock::time_point now() const override { return wall_; }
  void advance(double seconds) {
    monotonic_ += seconds;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
  }

 private:
  double monotonic_;
  std::chrono::system_clock::time_point wall_;
};

// The process-wide real clock.
std::shared_ptr<const Clock> system_clock();

}  // namespace corvane
