// A page that shows the step-up banner has its facts read again on a thread
// of its own, in the test's home and with the paths the process's end
// tears down: a test that shows one waits for that read before its home
// and environment go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "corvane/web/step_up/step_up_checks.hpp"

namespace corvane::testing {

inline void expect_banner_read_ended() {
  EXPECT_TRUE(web::step_up_banner_read_ended_within(std::chrono::seconds(30)))
      << "the step-up banner's read of the passkey files never ended";
}

}  // namespace corvane::testing
