// The authorized-user file form: what other writers leave is read back
// unchanged, times in the forms they write, and token answers laid over
// stored credentials.
#include "corvane/connectors/google/common/google_auth_credentials.hpp"

#include <gtest/gtest.h>

#include "corvane/errors.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

// Checks the stored credential form, the time format and the merging of token answers as plain
// computations, without a server or a file on disk. This helper builds UTC time points from
// calendar fields, which serve as expected values and as a fixed "now". Passing the time in lets
// the expiry margin be probed to the second. Credentials go from JSON to the struct and back, and
// a token answer is then laid over such a struct to give a new one.
system_clock::time_point at(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  return std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

TEST(GoogleCredentials, FileOfAnotherWriterReadBackUnchanged) {
  // As Google's own library writes it, with a key this code does not know.
  const json written = {{"token", "ya29.a"},
                        {"refresh_token", "1//r"},
                        {"token_uri", "https://oauth2.googleapis.com/token"},
                        {"client_id", "id.apps.googleusercontent.com"},
                        {"client_secret", "s"},
                        {"scopes", {"https://www.googleapis.com/auth/drive"}},
                        {"universe_domain", "googleapis.com"},
                        {"account", ""},
                        {"expiry", "2030-01-02T03:04:05Z"},
                        {"quota_project_id", "p"}};
  const GoogleCredentials credentials = GoogleCredentials::from_json(written);
  EXPECT_EQ(credentials.expiry, at(2030, 1, 2, 3, 4, 5));
  // The comparison covers the whole object, so the unknown quota_project_id and the empty account
  // must both survive. Dropping either would damage a file that another program also reads.
  EXPECT_EQ(credentials.to_json(), written);
  EXPECT_EQ(GoogleCredentials::from_file_text(credentials.to_file_text()).to_json(), written);
}

TEST(GoogleCredentials, MinimalFileGetsDefaults) {
  // Scopes may be one text with blanks between them instead of a list, and a null expiry counts as
  // no expiry.
  const GoogleCredentials credentials =
      GoogleCredentials::from_json({{"token", "t"}, {"scopes", "a b"}, {"expiry", nullptr}});
  EXPECT_EQ(credentials.token_uri, GOOGLE_TOKEN_URI);
  EXPECT_EQ(credentials.scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(credentials.expiry.has_value());
  // Without an expiry there is nothing to measure against, so a non-empty token is taken as
  // usable.
  EXPECT_TRUE(credentials.valid(system_clock::now()));
  const json out = credentials.to_json();
  // Values that are absent are left out on writing, not stored as null or an empty text.
  EXPECT_FALSE(out.contains("refresh_token"));
  EXPECT_FALSE(out.contains("expiry"));
}

TEST(GoogleCredentials, ExpiryMargin) {
  GoogleCredentials credentials;
  credentials.token = "t";
  const auto now = at(2025, 6, 1, 12, 0, 0);
  struct Case {
    std::string name;
    std::chrono::seconds left;
    bool valid;
  };
  // The middle rows are built from the margin constant itself, one second to either side, so they
  // keep testing the edge if the constant changes.
  const std::vector<Case> cases = {{"an hour left", std::chrono::seconds(3600), true},
                                   {"just past the margin", TOKEN_EXPIRY_MARGIN + std::chrono::seconds(1), true},
                                   {"within the margin", TOKEN_EXPIRY_MARGIN - std::chrono::seconds(1), false},
                                   {"gone", -std::chrono::seconds(10), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credentials.expiry = now + c.left;
    EXPECT_EQ(credentials.valid(now), c.valid);
  }
  credentials.token.clear();
  // Removing the expiry as well leaves the empty token as the only possible reason for the
  // refusal.
  credentials.expiry.reset();
  EXPECT_FALSE(credentials.valid(now));
}

TEST(Rfc3339, ParseTable) {
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> expected;
  };
  const auto base = at(2024, 5, 1, 12, 0, 0);
  // Offsets are taken off to reach UTC: 14:00 at +02:00 and 10:30 at -01:30 both give 12:00.
  // Fractions are cut to microseconds, so .123456789 becomes 123456 of them. Impossible dates and
  // hours, a dot without digits and trailing text yield no value instead of a partly read time.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00Z", base},
      {"2024-05-01T12:00:00.250Z", base + std::chrono::milliseconds(250)},
      {"2024-05-01T12:00:00.123456789Z", base + std::chrono::microseconds(123456)},
      {"2024-05-01T14:00:00+02:00", base},
      {"2024-05-01T10:30:00-01:30", base},
      {"2024-05-01T12:00:00", base},  // naive UTC, as Python writes it
      {"2024-05-01t12:00:00z", base},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2024-05-01T25:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00Z junk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.expected);
  }
  // Writing drops the fraction and does not round: 900 milliseconds past the second still gives
  // :00. Only whole seconds therefore survive a round trip.
  EXPECT_EQ(format_rfc3339_utc(base + std::chrono::milliseconds(900)), "2024-05-01T12:00:00Z");
  EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(base)), base);
}

TEST(TokenResponse, LaidOverStoredCredentials) {
  GoogleCredentials base;
  base.token = "old";
  base.refresh_token = "1//keep";
  base.scopes = {"a"};
  const auto now = at(2025, 1, 1, 0, 0, 0);

  // A refresh answer usually names neither a refresh token nor scopes. The stored ones must be
  // kept, or the next refresh would have nothing to present.
  const auto refreshed = apply_token_response(base, {{"access_token", "new"}, {"expires_in", 3599}}, now);
  EXPECT_EQ(refreshed.token, "new");
  EXPECT_EQ(refreshed.refresh_token, "1//keep");
  EXPECT_EQ(refreshed.scopes, base.scopes);
  EXPECT_EQ(refreshed.expiry, now + std::chrono::seconds(3599));

  // Here the answer brings its own refresh token and scopes, which replace the stored ones. The
  // lifetime is also accepted as the text "60".
  const auto granted = apply_token_response(
      base, {{"access_token", "n2"}, {"refresh_token", "1//new"}, {"scope", "x y"}, {"expires_in", "60"}}, now);
  EXPECT_EQ(granted.refresh_token, "1//new");
  EXPECT_EQ(granted.scopes, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(granted.expiry, now + std::chrono::seconds(60));

  // An access token that is missing, empty or not a text, or an answer that is not an object, must
  // throw so that no unusable credentials replace the stored ones.
  for (const json& bad : {json::object(), json{{"access_token", ""}}, json{{"access_token", 5}}, json("x")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(apply_token_response(base, bad, now), InvalidValueError);
  }
}

}  // namespace
}  // namespace corvane::connectors
