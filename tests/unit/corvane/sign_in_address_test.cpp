/*
 * Checks the wording of a sign-in wait and the scoped, per-thread notice that receives the sign-in
 * address. tell_sign_in_address returns true when the calling thread has a notice installed and
 * false when nobody was told.
 */
#include "corvane/sign_in_address.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(SignInAddress, WaitTextInMinutesWhenWhole) {
  // Only whole minutes are worded as minutes, so 90s stays in seconds. A part of a second is
  // dropped: 1500ms reads as "1 second", in the singular.
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases = {
      {180s, "3 minutes"}, {300s, "5 minutes"}, {60s, "1 minute"},
      {90s, "90 seconds"}, {1s, "1 second"},    {1500ms, "1 second"},
  };
  for (const auto& [wait, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wait_text(wait), text);
  }
}

// The notice belongs to the thread that installed it and only while its
// scope lives; an inner scope hides the outer one until it ends.
TEST(SignInAddress, NoticeIsPerThreadAndScoped) {
  const SignInAddress address{"https://provider.example/authorize", 53682, 180s};
  EXPECT_FALSE(tell_sign_in_address(address));
  std::vector<std::string> told;
  {
    SignInAddressScope outer([&](const SignInAddress& a) { told.push_back("outer " + a.url); });
    {
      SignInAddressScope inner([&](const SignInAddress& a) { told.push_back("inner " + std::to_string(a.port)); });
      EXPECT_TRUE(tell_sign_in_address(address));
    }
    EXPECT_TRUE(tell_sign_in_address(address));
    // Starts as true so that the check below passes only if the other thread really stored false.
    bool elsewhere = true;
    std::thread([&] { elsewhere = tell_sign_in_address(address); }).join();
    EXPECT_FALSE(elsewhere) << "another thread saw this thread's notice";
  }
  EXPECT_FALSE(tell_sign_in_address(address));
  EXPECT_EQ(told, (std::vector<std::string>{"inner 53682", "outer https://provider.example/authorize"}));
}

}  // namespace
}  // namespace corvane
