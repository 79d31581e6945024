// The sign-in steps against the fake libtdjson: code, two-step password,
// names without a last name, the library's refusals, the instance kept
// between steps and closed when done or abandoned, and the terminal run.
#include "corvane/connectors/telegram/telegram_auth.hpp"

#include <gtest/gtest.h>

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
}

TEST_F(TelegramAuthTest, SignInClosesTheConnectorsInstanceFirst) {
  corvane::testing::write_fake_session(session());
  auto client = TelegramCorvaneClient::create(APP, session());
  client->connect();
  ASSERT_EQ(corvane::testing::fake_open_instances(), 1);

  const std::string token = send_code("+15550003", session(), APP);
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(corvane::testing::fake_open_instances(), 1);
  EXPECT_EQ(sign_in("+15550003", "12345", token, session(), APP), "Grace");
  // The directory is free again, so the old client may come back.
  EXPECT_EQ(client->check_connection(), "Grace");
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
}

}  // namespace
}  // namespace corvane::connectors::telegram
