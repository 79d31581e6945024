// A test that never ends, for the check that the test programs' own
// deadline stops it with its name.
#include <gtest/gtest.h>

#include <future>

TEST(TestDeadline, NeverEnds) {
  std::promise<void> never;
  never.get_future().wait();
}
