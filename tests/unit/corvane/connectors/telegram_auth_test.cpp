// The sign-in steps against the fake libtdjson: code, two-step password,
// names without a last name, the library's refusals, the instance kept
// between steps and closed when done or abandoned, and the terminal run.
#include "corvane/connectors/telegram/telegram_auth.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "corvane/connectors/telegram/telegram_client.hpp"
#include "telegram_test_paths.hpp"
#include "test_support.hpp"

namespace corvane::connectors::telegram {
namespace {

const AppCredentials APP{12345678, "0123456789abcdef0123456789abcdef"};

// Polls a condition the code under test changes on its own thread, with a
// generous deadline.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class TelegramAuthTest : public ::testing::Test {
 protected:
  TelegramAuthTest() { set_tdjson_path(corvane::testing::fake_tdjson_path()); }
  ~TelegramAuthTest() override {
    set_sign_in_idle_limit(SIGN_IN_IDLE_LIMIT);
    set_tdjson_path({});
  }
  std::filesystem::path session() const { return dir_.path() / "credentials" / "telegram.session"; }

  corvane::testing::TempDir dir_;
};

TEST_F(TelegramAuthTest, CodeThenDisplayNameAndTheSessionIsSignedIn) {
  const std::string token = send_code("+15550001", session(), APP);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(open_sign_ins(), 1u);
  EXPECT_EQ(sign_in("+15550001", "12345", token, session(), APP), "Ada Lovelace");
  EXPECT_EQ(open_sign_ins(), 0u);
  EXPECT_EQ(corvane::testing::fake_open_instances(), 0);

  auto client = TelegramCorvaneClient::create(APP, session());
  EXPECT_EQ(client->check_connection(), "Ada Lovelace (@ada)");
}

TEST_F(TelegramAuthTest, WrongCodeKeepsTheSignInAtTheCodeStep) {
  const std::string token = send_code("+15550001", session(), APP);
  try {
    sign_in("+15550001", "99999", token, session(), APP);
    FAIL() << "a wrong code was accepted";
  } catch (const TdError& e) {
    EXPECT_STREQ(e.what(), "PHONE_CODE_INVALID");
  }
  EXPECT_EQ(open_sign_ins(), 1u);
  EXPECT_EQ(sign_in("+15550001", "12345", token, session(), APP), "Ada Lovelace");
}

TEST_F(TelegramAuthTest, TwoStepVerificationAsksForThePassword) {
  const std::string token = send_code("+15550002", session(), APP);
  EXPECT_EQ(sign_in("+15550002", "12345", token, session(), APP), NEEDS_2FA);
  EXPECT_THROW(sign_in_2fa("wrong", session(), APP), TdError);
  EXPECT_EQ(sign_in_2fa("swordfish", session(), APP), "Ada Lovelace");
  EXPECT_EQ(corvane::testing::fake_open_instances(), 0);
}

TEST_F(TelegramAuthTest, AccountWithoutLastNameHasNoTrailingBlank) {
  const std::string token = send_code("+15550003", session(), APP);
  EXPECT_EQ(sign_in("+15550003", "12345", token, session(), APP), "Grace");
}

TEST_F(TelegramAuthTest, RefusedCodeRequestKeepsNothingOpen) {
  struct Case {
    std::string phone;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"+15550009", "Too Many Requests: retry after 42"},
                                         {"+1", "PHONE_NUMBER_INVALID"}}) {
    SCOPED_TRACE(c.phone);
    try {
      send_code(c.phone, session(), APP);
      FAIL() << "the code request was accepted";
    } catch (const TdError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    EXPECT_EQ(open_sign_ins(), 0u);
    EXPECT_EQ(corvane::testing::fake_open_instances(), 0);
  }
}

TEST_F(TelegramAuthTest, StaleOrForeignTokenIsRefused) {
  EXPECT_THROW(sign_in("+15550001", "12345", "nothing-sent", session(), APP), TelegramClientError);
  const std::string token = send_code("+15550001", session(), APP);
  EXPECT_THROW(sign_in("+15550001", "12345", "another-token", session(), APP), TelegramClientError);
  EXPECT_THROW(sign_in_2fa("swordfish", session(), APP), TelegramClientError);
  // A new request starts over and closes the earlier instance.
  const std::string again = send_code("+15550001", session(), APP);
  EXPECT_EQ(corvane::testing::fake_open_instances(), 1);
  EXPECT_THROW(sign_in("+15550001", "12345", token, session(), APP), TelegramClientError);
  EXPECT_EQ(sign_in("+15550001", "12345", again, session(), APP), "Ada Lovelace");
}

TEST_F(TelegramAuthTest, AbandonedSignInIsClosed) {
  set_sign_in_idle_limit(std::chrono::milliseconds(50));
  send_code("+15550001", session(), APP);
  EXPECT_TRUE(eventually([] { return open_sign_ins() == 0; }));
  EXPECT_TRUE(eventually([] { return corvane::testing::fake_open_instances() == 0; }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(session().string() + std::string(SIGN_IN_SUFFIX)); }));
  EXPECT_FALSE(std::filesystem::exists(session()));
}

// A new sign-in runs beside the working session: the connector's client
// keeps working meanwhile, and only a completed sign-in takes the session's
// place, after which the replaced one is signed out.
TEST_F(TelegramAuthTest, ACompletedSignInReplacesTheWorkingSession) {
  corvane::testing::write_fake_session(session());
  auto client = TelegramCorvaneClient::create(APP, session());
  client->connect();
  corvane::testing::reset_fake_requests();

  const std::string token = send_code("+15550003", session(), APP);
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(client->list_chats(1).size(), 1u) << "the connector works while the sign-in waits";
  EXPECT_EQ(corvane::testing::fake_open_instances(), 2);
  EXPECT_EQ(sign_in("+15550003", "12345", token, session(), APP), "Grace");
  EXPECT_EQ(corvane::testing::fake_request_count("logOut"), 1u) << "the replaced session is signed out";
  EXPECT_EQ(client->check_connection(), "Grace");
  // Nothing left beside the session: neither the sign-in's directory nor the replaced one.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(session().parent_path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"telegram.session"});
}

// Whatever stops a sign-in half-way leaves the working session signed in
// and in use, and nothing that counts as a session behind it.
TEST_F(TelegramAuthTest, AnUnfinishedSignInLeavesTheWorkingSessionAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> run;
  };
  const std::vector<Case> cases = {
      {"mistyped phone number",
       [](const std::filesystem::path& s) { EXPECT_THROW(send_code("+1", s, APP), TdError); }},
      {"wrong code, then left idle",
       [](const std::filesystem::path& s) {
         set_sign_in_idle_limit(std::chrono::milliseconds(50));
         const std::string token = send_code("+15550003", s, APP);
         EXPECT_THROW(sign_in("+15550003", "99999", token, s, APP), TdError);
         EXPECT_TRUE(eventually([] { return open_sign_ins() == 0; }));
         // The dialog's next step finds it closed and says to start again.
         EXPECT_THROW(sign_in("+15550003", "12345", token, s, APP), SignInClosedError);
         set_sign_in_idle_limit(SIGN_IN_IDLE_LIMIT);
       }},
      {"password never given", [](const std::filesystem::path& s) {
         const std::string token = send_code("+15550002", s, APP);
         EXPECT_EQ(sign_in("+15550002", "12345", token, s, APP), NEEDS_2FA);
         std::istringstream in("+15550002\n");  // the terminal run: input ends at the code prompt
         std::ostringstream out;
         EXPECT_THROW(authorize_interactive(APP, s, in, out), TelegramClientError);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::write_fake_session(session());
    auto client = TelegramCorvaneClient::create(APP, session());
    client->connect();
    corvane::testing::reset_fake_requests();
    c.run(session());
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->check_connection(), "Ada Lovelace (@ada)");
    EXPECT_EQ(corvane::testing::fake_request_count("logOut"), 0u);
    EXPECT_EQ(open_sign_ins(), 0u);
    EXPECT_FALSE(std::filesystem::exists(session().string() + std::string(SIGN_IN_SUFFIX)));
  }
}

TEST_F(TelegramAuthTest, TerminalSignInAsksAgainAfterAWrongCode) {
  std::istringstream in("+15550002\n00000\n12345\nswordfish\n");
  std::ostringstream out;
  authorize_interactive(APP, session(), in, out);
  const std::string said = out.str();
  EXPECT_NE(said.find("Telegram phone number (with country code): "), std::string::npos);
  EXPECT_NE(said.find("Telegram refused the code: PHONE_CODE_INVALID"), std::string::npos);
  EXPECT_NE(said.find("Please enter your password: "), std::string::npos);
  EXPECT_EQ(open_sign_ins(), 0u);
  EXPECT_EQ(TelegramCorvaneClient::create(APP, session())->check_connection(), "Ada Lovelace (@ada)");
}

TEST_F(TelegramAuthTest, TerminalSignInThatRunsOutOfInputClosesItsInstance) {
  std::istringstream in("+15550001\n");
  std::ostringstream out;
  EXPECT_THROW(authorize_interactive(APP, session(), in, out), TelegramClientError);
  EXPECT_EQ(open_sign_ins(), 0u);
  EXPECT_EQ(corvane::testing::fake_open_instances(), 0);
  // Nothing that would count as signed in is left behind.
  EXPECT_FALSE(std::filesystem::exists(session()));
  EXPECT_FALSE(std::filesystem::exists(session().string() + std::string(SIGN_IN_SUFFIX)));
}

}  // namespace
}  // namespace corvane::connectors::telegram
