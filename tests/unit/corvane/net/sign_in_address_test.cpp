/*
 * Checks how a user is told where to sign in when no browser opens: the waiting time in words, the
 * notice callback and the full text. A SignInAddressScope installs a callback for its thread, and
 * tell_sign_in_address passes it the address or returns false when there is none. The text is
 * compared whole, so a change of wording has to be made here too.
 */
#include "corvane/net/sign_in_address.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(SignInAddress, WaitTextInMinutesWhenWhole) {
  // Whole minutes are given as minutes, everything else as seconds rounded down: 90s stays "90
  // seconds", and 1500ms becomes "1 second".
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
    bool elsewhere = true;
    // Starts out true, so only the other thread's own call can make it false; join comes before
    // the value is read.
    std::thread([&] { elsewhere = tell_sign_in_address(address); }).join();
    EXPECT_FALSE(elsewhere) << "another thread saw this thread's notice";
  }
  EXPECT_FALSE(tell_sign_in_address(address));
  EXPECT_EQ(told, (std::vector<std::string>{"inner 53682", "outer https://provider.example/authorize"}));
}

// The text names the host the redirect names: Salesforce's registered
// redirect goes to localhost, not to 127.0.0.1.
TEST(SignInAddress, TheTextNamesTheRedirectsOwnHost) {
  const struct {
    SignInAddress address;
    const char* back_to;
  } cases[] = {
      {{"https://slack.example/authorize", 53682, std::chrono::minutes(3)}, "127.0.0.1:53682"},
      {{"https://login.example/authorize", 53683, std::chrono::minutes(3), "localhost"}, "localhost:53683"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back_to);
    const std::string port = std::to_string(c.address.port);
    EXPECT_EQ(sign_in_address_text("Salesforce", c.address),
              "No browser could be opened on this machine. To finish the Salesforce sign-in, open this address in "
              "a browser within 3 minutes:\n" + c.address.url + "\nIt sends the browser back to " + c.back_to +
                  ", so use a browser on this machine, or from another computer forward that port first: ssh -L " +
                  port + ":127.0.0.1:" + port + " <this machine>\n");
  }
}

}  // namespace
}  // namespace corvane
