// The bounded child: its answer comes back whole, and every way it can fail
// (the work throws, passes the processor-time ceiling, stalls past the
// deadline, answers too much, crashes) is a RuntimeError naming why.
#include "corvane/documents/bounded_child.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane::documents {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Spins until the processor-time ceiling ends the child.
std::string spin() {
  volatile std::uint64_t n = 0;
  for (;;) n = n + 1;
}

// Waits without computing: only the deadline ends it.
std::string stall() {
  for (;;) ::pause();
}

// Aborts as a crashing reader would, without leaving a core file behind.
std::string crash() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::abort();
}

TEST(BoundedChild, AnswersComeBackWhole) {
  const ChildLimits limits{5s, 5min, 1 << 20};
  EXPECT_EQ(run_in_bounded_child([] { return std::string("page text"); }, limits), "page text");
  EXPECT_EQ(run_in_bounded_child([] { return std::string(); }, limits), "");
  // More than one pipe's worth, up to the limit exactly.
  const std::string large(1 << 20, 'x');
  EXPECT_EQ(run_in_bounded_child([&large] { return large; }, limits), large);
}

TEST(BoundedChild, EveryFailureNamesWhy) {
  struct Case {
    std::string name;
    std::function<std::string()> work;
    ChildLimits limits;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the work throws", [] () -> std::string { throw RuntimeError("The file is not a readable PDF document."); },
       {5s, 5min, 100}, "The file is not a readable PDF document."},
      {"processor time", spin, {50ms, 5min, 100},
       "The document could not be read in full: reading it needs more than 0.05 s of processor time."},
      {"stalled", stall, {5s, 200ms, 100},
       "The document could not be read in full: reading it did not finish within 0.2 s."},
      {"too much text", [] { return std::string(101, 'x'); }, {5s, 5min, 100}, "more text than allowed"},
      {"crashed", crash, {5s, 5min, 100}, "ended on signal 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_in_bounded_child(c.work, c.limits);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.expected));
    }
  }
}

// A worker thread that blocks the processor-time signals does not shield the
// child it forks from them.
TEST(BoundedChild, CallersSignalMaskDoesNotShieldTheChild) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPROF);
  sigaddset(&blocked, SIGXCPU);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  try {
    run_in_bounded_child(spin, {50ms, 5min, 100});
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_THAT(error.what(), HasSubstr("processor time"));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
}  // namespace corvane::documents
