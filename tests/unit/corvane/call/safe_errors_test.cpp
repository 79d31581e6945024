// Tests of public_message (what error text may reach a client) and
// redact_secrets (scrubbing of token-shaped secrets).
#include "corvane/call/safe_errors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane {
namespace {

const std::string GENERIC(GENERIC_PUBLIC_MESSAGE);

std::exception_ptr capture(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(SafeErrors, PublicMessageShowsOnlyTrustedKinds) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"invalid value", std::make_exception_ptr(InvalidValueError("The limit must be positive.")),
       "The limit must be positive."},
      {"configuration (invalid-value subtype)",
       std::make_exception_ptr(ConfigurationError("The settings file is broken.")),
       "The settings file is broken."},
      {"lookup failure", std::make_exception_ptr(LookupFailureError("'query'")), "'query'"},
      {"wrong type", std::make_exception_ptr(WrongTypeError("Expected a list.")), "Expected a list."},
      {"named refusal", std::make_exception_ptr(GateDeniedError("Request denied by user")),
       "Request denied by user"},
      {"other named refusal",
       std::make_exception_ptr(TooManyPendingApprovalsError("Too many pending approvals.")),
       "Too many pending approvals."},
      {"shown text is still redacted",
       std::make_exception_ptr(InvalidValueError("Rejected access_token=abcdefgh12345678.")),
       "Rejected access_token=[REDACTED]"},
      {"plain runtime error", std::make_exception_ptr(RuntimeError("Request denied by user")), GENERIC},
      {"std::runtime_error", std::make_exception_ptr(std::runtime_error("upstream said: token xyz")),
       GENERIC},
      {"std::out_of_range", std::make_exception_ptr(std::out_of_range("key 'a' not found")), GENERIC},
      {"file not found",
       capture([] { [[maybe_unused]] auto size = std::filesystem::file_size("/nonexistent/corvane/x"); }), GENERIC},
      {"nlohmann parse error", capture([] { [[maybe_unused]] auto parsed = nlohmann::json::parse("{not json"); }), GENERIC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(public_message(c.error), c.expected);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(public_message(e), c.expected);
    }
  }
}

// A service answer refused for its depth or its form is named as such
// however many wrappers carry it; other wrapped errors stay behind the
// generic sentence.
TEST(SafeErrors, AnAnswerTooDeepIsNamedThroughItsWrappers) {
  const auto wrapped = [](std::exception_ptr inner, auto outer) {
    return capture([&] {
      try {
        std::rethrow_exception(inner);
      } catch (...) {
        std::throw_with_nested(outer);
      }
    });
  };
  const auto too_deep = std::make_exception_ptr(JsonTooDeepError("the JSON nests more than 128 levels deep"));
  const auto once = wrapped(too_deep, RuntimeError("HTTP 200: the answer could not be read"));
  const auto twice = wrapped(once, RuntimeError("get_issue('A-1') failed"));
  const std::string deep(TOO_DEEP_ANSWER_MESSAGE);
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wrapped once", once, deep},
      {"wrapped twice", twice, deep},
      {"a tool argument's own, unwrapped", too_deep, "the JSON nests more than 128 levels deep"},
      {"another wrapped error",
       wrapped(std::make_exception_ptr(std::runtime_error("secret reply")), RuntimeError("call failed")), GENERIC},
      {"wrapped nothing", capture([] { std::throw_with_nested(RuntimeError("outside any handler")); }), GENERIC},
      {"an answer of the wrong form, wrapped twice",
       wrapped(wrapped(std::make_exception_ptr(UnreadableAnswerError("Jira answered in a form Corvane does not understand.")),
                       RuntimeError("get_issue('A-1') failed")),
               RuntimeError("Jira fetch failed")),
       "Jira answered in a form Corvane does not understand."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(public_message(c.error), c.expected);
  }
}

TEST(SafeErrors, PublicMessageOfPointerWithoutStdException) {
  EXPECT_EQ(public_message(std::exception_ptr()), GENERIC);
  EXPECT_EQ(public_message(std::make_exception_ptr(42)), GENERIC);
}

TEST(Redact, KeyAndValueRule) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"authorization header, bearer word left to the keyless rule",
       "Authorization: Bearer abcdefghijklmnop", "Authorization: [REDACTED]"},
      {"quoted value, separator kept", "password = \"abcdefghijkl\"", "password = [REDACTED]"},
      {"upper-case key, exactly 8 characters", "PASSWORD:abcdefgh", "PASSWORD:[REDACTED]"},
      {"fewer than 8 characters", "access_token=abc123", "access_token=abc123"},
      {"key inside a longer word (before)", "my_password=abcdefghijkl", "my_password=abcdefghijkl"},
      {"key inside a longer word (after)", "secretive=abcdefghijkl", "secretive=abcdefghijkl"},
      {"key after a non-ASCII letter", "\xc3\xa9password=abcdefghijkl",
       "\xc3\xa9password=abcdefghijkl"},
      {"api_key", "api_key=abcdefgh1", "api_key=[REDACTED]"},
      {"API-KEY", "API-KEY: abcdefgh1", "API-KEY: [REDACTED]"},
      {"apikey", "apikey=abcdefgh1", "apikey=[REDACTED]"},
      {"api with two underscores is no key", "api__key=abcdefgh1", "api__key=abcdefgh1"},
      {"whitespace and tab kept exactly", "refresh_token \t=  abcdefgh12",
       "refresh_token \t=  [REDACTED]"},
      {"up to two padding characters go with the value", "client_secret=abcdefgh== rest",
       "client_secret=[REDACTED] rest"},
      {"a third padding character stays", "secret=abcdefgh===", "secret=[REDACTED]="},
      {"token characters", "id_token=a-b_c.d~e+f/g", "id_token=[REDACTED]"},
      {"several in one line", "session_id=aaaaaaaa1 x session_token: bbbbbbbb2",
       "session_id=[REDACTED] x session_token: [REDACTED]"},
      {"sign-in link",
       "Sign in at http://127.0.0.1:8765/login?bootstrap=Xk3v9Qz_Lm2Np8Rt5Wy1Ab4Cd7Ef0Gh3Ij6Kl9Mn2Op",
       "Sign in at http://127.0.0.1:8765/login?bootstrap=[REDACTED]"},
      {"value running on past '!' is taken whole",
       "access_token=00D5g000004XYZ!AQ0AQKjw8Rz.xyz end", "access_token=[REDACTED] end"},
      {"a lone '!' after the value stays", "password=abcdefghij! ok", "password=[REDACTED]! ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.input), c.expected);
  }
}

TEST(Redact, KeylessShapes) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bearer in any case, with padding", "sent bEaReR  abcdefgh12345678== now",
       "sent [REDACTED] now"},
      {"bearer value too short", "Bearer abc1234", "Bearer abc1234"},
      {"Salesforce session id after Bearer, '!' tail included",
       "Authorization: Bearer 00D5g000004XYZ!AQ0AQKjw8Rz.xyz", "Authorization: [REDACTED]"},
      {"JSON Web Token shape",
       "id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fwpM end",
       "id [REDACTED] end"},
      {"dotted runs too short", "files.googleapis.com and abcdefgh.abcdefgh.abcdefg",
       "files.googleapis.com and abcdefgh.abcdefgh.abcdefg"},
      {"JSON Web Token shape followed by a letter", "xabcdefgh.abcdefgh.abcdefghé",
       "xabcdefgh.abcdefgh.abcdefghé"},
      {"Google access token", "token ya29.a0AfH6SMC-x_y9 used", "token [REDACTED] used"},
      {"Google access token inside a word", "xya29.a0AfH6SMC", "xya29.a0AfH6SMC"},
      {"Google refresh token", "refresh with 1//0gAbCdEf-_9", "refresh with [REDACTED]"},
      {"Slack token", "slack xoxb-1234-5678-abcDEF ok", "slack [REDACTED] ok"},
      {"Slack token with an unknown kind", "xoxz-1234-5678", "xoxz-1234-5678"},
      {"GitHub token", "gh ghp_abcdefghij0123456789XYZ.", "gh [REDACTED]."},
      {"GitHub server-to-server token", "ghs_ABCDEFGHIJ0123456789", "[REDACTED]"},
      {"GitHub token too short", "ghp_abcdefghij012345678", "ghp_abcdefghij012345678"},
      {"nothing secret, non-ASCII kept", "Grüße aus 東京 🎉, 12 items",
       "Grüße aus 東京 🎉, 12 items"},
      {"invalid UTF-8 is kept and does not stop the scrub",
       "bad \xff\xfe bytes ghp_abcdefghij0123456789", "bad \xff\xfe bytes [REDACTED]"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.input), c.expected);
  }
}

// Log lines can be long and hostile; a secret at the end of a megabyte must
// still be found, and quickly (a run of "-" once took minutes).
TEST(Redact, LongInputsStayLinear) {
  const std::vector<std::string> units = {"-", "a-", "password ", "aaaaaaaa.", "1//"};
  for (const auto& unit : units) {
    SCOPED_TRACE(unit);
    std::string text;
    while (text.size() < 1'000'000) text += unit;
    const auto started = std::chrono::steady_clock::now();
    const std::string redacted = redact_secrets(text + " xoxp-1234-abcd");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(redacted.substr(redacted.size() - 11), " [REDACTED]");
  }
}

}  // namespace
}  // namespace corvane
