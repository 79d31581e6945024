// The entry of the test programs: runs the tests, then ends the process as
// corvane-app and corvane-companion end theirs, without static destructors
// or the libraries' exit handlers. Threads the code under test leaves
// detached on purpose (a file call on a mount that may never answer, the
// page banner's background read, an audit log's file thread) may still be
// ending then; the teardown would destroy the statics and the OpenSSL state
// they use, and crash a run whose tests all passed.
//
// Each test also runs under a deadline of its own: a fault that loops for
// ever ends the program with the test's name instead of holding a plain run
// of the binary for good (ctest's own time-out is only the last guard).
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Below ctest's 180 s per test, so the name and the cause come first.
constexpr int DEFAULT_DEADLINE_SECONDS = 150;

int deadline_seconds() {
  const char* set = std::getenv("CORVANE_TEST_DEADLINE_SECONDS");
  if (set == nullptr) return DEFAULT_DEADLINE_SECONDS;
  char* end = nullptr;
  const long value = std::strtol(set, &end, 10);
  return (end != set && *end == '\0' && value > 0 && value < 86'400) ? static_cast<int>(value)
                                                                     : DEFAULT_DEADLINE_SECONDS;
}

// Watches one test at a time from a thread of its own; a test that is still
// running when its deadline passes ends the program with status 1.
class TestDeadline : public testing::EmptyTestEventListener {
 public:
  explicit TestDeadline(std::chrono::seconds limit) : limit_(limit), watcher_([this] { watch(); }) {
    watcher_.detach();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    ends_at_ = std::chrono::steady_clock::now() + limit_;
    running_ = true;
    ++generation_;
    changed_.notify_all();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    running_ = false;
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return running_; });
      const auto generation = generation_;
      if (changed_.wait_until(lock, ends_at_, [&] { return !running_ || generation_ != generation; })) continue;
      std::fprintf(stderr, "\n%s did not end within its deadline of %lld s; the program stops here.\n",
                   name_.c_str(), static_cast<long long>(limit_.count()));
      std::fflush(nullptr);
      ::_exit(1);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::chrono::steady_clock::time_point ends_at_;
  bool running_ = false;
  unsigned long generation_ = 0;
  std::thread watcher_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Leaked on purpose: the watcher thread reads it until _exit.
  testing::UnitTest::GetInstance()->listeners().Append(
      new TestDeadline(std::chrono::seconds(deadline_seconds())));
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check would run at exit, which _exit skips.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}
