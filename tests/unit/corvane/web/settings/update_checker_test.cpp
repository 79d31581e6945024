// Version ranking, the release fetch against a loopback release API, and the
// daily check cache with an injected clock.
#include "corvane/web/settings/update_checker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "corvane/errors.hpp"
#include "corvane/loopback_http_server.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
using corvane::testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Request = LoopbackHttpServer::Request;
using std::chrono::hours;
using std::chrono::seconds;

// Targets are compared whole, query string included, so a changed path or parameter in the checker
// lands on the fixture's 404. GitHub's latest endpoint leaves out prereleases and answers one
// object.
constexpr std::string_view STABLE_TARGET = "/repos/corvane/corvane/releases/latest";
// The beta channel asks for the list, cut to one entry, so its answer is an array even when it
// holds a single release.
constexpr std::string_view BETA_TARGET = "/repos/corvane/corvane/releases?per_page=1";

// The expected keys hold the three release numbers, then the stage (1 for a, 2 for b, 3 for rc, 4
// for a final release), the stage's own number, and the dev number or NOT_DEV_BUILD. So
// "2.2.0rc2.dev1" becomes {2, 2, 0, 3, 2, 1}.
TEST(UpdateVersions, ParseVersion) {
  constexpr auto N = NOT_DEV_BUILD;
  struct Case {
    std::string text;
    std::optional<VersionKey> expected;
  };
  // Accepted forms allow surrounding whitespace, one lower-case v and whatever text follows a plus
  // sign, which leaves no trace in the key. A hyphenated suffix, a stage or dev marker without its
  // number, and a count of release numbers other than three give nullopt. So do numbers out of
  // range: the first has 20 digits and passes 64 bits, and a dev number equal to the largest
  // unsigned 64-bit value is refused as well.
  const std::vector<Case> cases = {
      {"1.2.3", VersionKey{1, 2, 3, 4, 0, N}},
      {"v1.2.3", VersionKey{1, 2, 3, 4, 0, N}},
      {" \tv1.2.3\n", VersionKey{1, 2, 3, 4, 0, N}},
      {"1.3.0a2", VersionKey{1, 3, 0, 1, 2, N}},
      {"v1.3.0b1", VersionKey{1, 3, 0, 2, 1, N}},
      {"1.3.0rc10", VersionKey{1, 3, 0, 3, 10, N}},
      {"1.3.0.dev4", VersionKey{1, 3, 0, 4, 0, 4}},
      {"2.2.0rc2.dev1", VersionKey{2, 2, 0, 3, 2, 1}},
      {"1.2.3+build.7", VersionKey{1, 2, 3, 4, 0, N}},
      {"1.2.3rc1+anything at all", VersionKey{1, 2, 3, 3, 1, N}},
      {"10.20.30", VersionKey{10, 20, 30, 4, 0, N}},
      {"1.3.0-a1", std::nullopt},
      {"1.3.0-beta", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.2.3rc", std::nullopt},
      {"1.2.3c1", std::nullopt},
      {"1.2.3.dev", std::nullopt},
      {"1.2.3 4", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"1.2.3.dev18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.expected);
  }
}

// The first argument is the candidate and the second the running version; swapping them would
// offer downgrades.
TEST(UpdateVersions, IsNewer) {
  struct Case {
    std::string remote;
    std::string local;
    bool expected;
  };
  // Numbers compare as numbers, so 1.10.0 beats 1.9.0. A dev build ranks just below the release it
  // leads to: 2.2.0rc2.dev1 is above 2.2.0rc1 but below 2.2.0rc2. Text after a plus makes no
  // difference, and if either side fails to parse the answer is false, so a malformed tag is never
  // offered.
  const std::vector<Case> cases = {
      {"v1.2.1", "1.2.0", true},
      {"v1.2.0", "1.2.0", false},
      {"v1.3.0b1", "1.2.0", true},
      {"1.2.0", "1.2.1", false},
      {"v1.3.0", "1.3.0.dev4", true},
      {"v1.2.9", "1.3.0.dev4", false},
      {"1.3.0.dev5", "1.3.0.dev4", true},
      {"2.2.0rc1", "2.2.0b1", true},
      {"2.2.0", "2.2.0rc1", true},
      {"2.2.0rc2.dev1", "2.2.0rc1", true},
      {"2.2.0rc2", "2.2.0rc2.dev1", true},
      {"2.2.0a9", "2.2.0b1", false},
      {"1.10.0", "1.9.0", true},
      {"1.2.1+local", "1.2.1", false},
      {"v1.3.0-a1", "1.2.0", false},
      {"v9.9.9", "not a version", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " vs " + c.local);
    EXPECT_EQ(is_newer(c.remote, c.local), c.expected);
  }
}

TEST(UpdateTimestamps, FormatAndParse) {
  using namespace std::chrono;
  // A microsecond part with six significant digits shows a loss of precision in either direction
  // of the round trip.
  const auto moment = sys_days(year(2024) / 5 / 1) + hours(12) + minutes(34) + seconds(56) + microseconds(123456);
  EXPECT_EQ(format_utc_timestamp(moment), "2024-05-01T12:34:56.123456+00:00");
  EXPECT_EQ(parse_utc_timestamp(format_utc_timestamp(moment)), moment);

  const auto noon = sys_days(year(2024) / 5 / 1) + hours(12);
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> expected;
  };
  // A missing offset is read as UTC, and offsets are subtracted: 14:00 at +02:00 and 07:30 at
  // -0430 are both 12:00 UTC. Dates are checked against the calendar, so 30 February is refused,
  // as is hour 24. Leftover text or an unfinished fraction or offset gives nullopt instead of a
  // partly read time.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01T12:00:00", noon},
      {"2024-05-01 12:00:00+00:00", noon},
      {"2024-05-01T14:00:00+02:00", noon},
      {"2024-05-01T07:30:00-0430", noon},
      {"2024-05-01T12:00:00.5+00:00", noon + milliseconds(500)},
      {"2024-13-01T12:00:00", std::nullopt},
      {"2024-02-30T12:00:00", std::nullopt},
      {"2024-05-01T24:00:00", std::nullopt},
      {"2024-05-01T12:00:00.", std::nullopt},
      {"2024-05-01T12:00:00+2", std::nullopt},
      {"2024-05-01T12:00:00 trailing", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_timestamp(c.text), c.expected);
  }
}

// A checker over a temporary cache file and a loopback release API whose
// two endpoints answer what the test sets.
class UpdateCheckerTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so server_ already exists. Tests that set no answers of
  // their own get v1.2.1 on stable and v1.3.0b1 on beta, both newer than the default running
  // version 1.2.0.
  UpdateCheckerTest() { serve(release("v1.2.1"), json::array({release("v1.3.0b1", true)})); }

  // The release URL is derived from the tag, which lets tests work out the expected address from
  // the tag alone.
  static json release(const std::string& tag, bool prerelease = false) {
    return {{"tag_name", tag}, {"html_url", "https://example.test/releases/" + tag}, {"prerelease", prerelease}};
  }

  void serve(const json& stable, const json& beta) { serve_raw(Reply{200, {}, stable.dump()}, Reply{200, {}, beta.dump()}); }

  // Replaces the handler for later requests and does not clear the request log, so counts keep
  // growing across calls. The replies are captured by value because the handler outlives this
  // call's parameters.
  void serve_raw(Reply stable, Reply beta) {
    server_.set_handler([stable, beta](const Request& r) {
      if (r.target == STABLE_TARGET) return stable;
      if (r.target == BETA_TARGET) return beta;
      return Reply{404, {}, R"({"message":"Not Found"})"};
    });
  }

  // Builds a new checker on the same cache file and clock, so a later one sees what an earlier one
  // saved. The path is read at the time of the call, so a test that changes cache_file_ must do so
  // before calling this. An empty base means the loopback server.
  UpdateChecker checker(std::string running = "1.2.0", std::string base = "") const {
    UpdateCheckerOptions options;
    options.cache_file = cache_file_;
    options.api_base_url = base.empty() ? server_.base_url() : base;
    options.clock = clock_;
    options.running_version = std::move(running);
    return UpdateChecker(options);
  }

  json cache_on_disk() const { return json::parse(testing::read_file(cache_file_)); }
  void write_cache(const json& cache) const { testing::write_file(cache_file_, cache.dump()); }
  std::size_t request_count() const { return server_.requests().size(); }

  // The server is destroyed on return, leaving an address on this machine where nothing listens,
  // so a connection fails without using an outside network.
  static std::string unreachable_base() {
    LoopbackHttpServer closed([](const Request&) { return Reply{}; });
    return closed.base_url();
  }

  testing::ScopedNoProxy no_proxy_;
  testing::TempDir dir_;
  // Declared after dir_ because its initializer uses it; members are initialized in declaration
  // order. The file itself does not exist until a test or a checker writes it.
  std::filesystem::path cache_file_ = dir_ / "update_check_cache.json";
  // Shared with the checkers, so advancing it here also ages the cache for those already built. It
  // starts at 08:00 UTC on 10 March 2025.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      1000.0, std::chrono::sys_days(std::chrono::year(2025) / 3 / 10) + std::chrono::hours(8));
  // The 500 handler is a placeholder that the constructor body replaces through serve().
  LoopbackHttpServer server_{[](const Request&) { return Reply{500}; }};
};

TEST_F(UpdateCheckerTest, FetchUsesTheChannelsEndpointAndAcceptHeader) {
  const auto stable = checker().fetch_latest_release(false);
  EXPECT_EQ(stable.tag_name, "v1.2.1");
  EXPECT_EQ(stable.html_url, "https://example.test/releases/v1.2.1");
  EXPECT_FALSE(stable.prerelease);
  const auto beta = checker().fetch_latest_release(true);
  EXPECT_EQ(beta.tag_name, "v1.3.0b1");
  EXPECT_TRUE(beta.prerelease);

  const auto requests = server_.requests();
  // A fatal assertion, since the next lines index the first two entries. The fetches run one after
  // the other, so the log order is stable, then beta.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, STABLE_TARGET);
  EXPECT_EQ(requests[1].target, BETA_TARGET);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    // The recorded header is looked up under its lower-case name, and at() throws if the checker
    // did not send it.
    EXPECT_EQ(r.headers.at("accept"), "application/vnd.github+json");
  }
}

TEST_F(UpdateCheckerTest, FetchFillsMissingFields) {
  // The stable answer lacks both the address and the prerelease flag; the beta answer has an empty
  // address and a numeric flag. An empty address gets the fallback just as a missing one does, and
  // 1 counts as true.
  serve({{"tag_name", "v2.0.0"}}, json::array({{{"tag_name", "v2.1.0"}, {"html_url", ""}, {"prerelease", 1}}}));
  const auto stable = checker().fetch_latest_release(false);
  EXPECT_EQ(stable.html_url, REPO_RELEASES_URL_FALLBACK);
  EXPECT_FALSE(stable.prerelease);
  const auto beta = checker().fetch_latest_release(true);
  EXPECT_EQ(beta.html_url, REPO_RELEASES_URL_FALLBACK);
  EXPECT_TRUE(beta.prerelease);
}

TEST_F(UpdateCheckerTest, FetchFailures) {
  struct Case {
    std::string name;
    bool beta;
    Reply reply;
    std::string expected_prefix;
  };
  // The flag picks the reading path: stable expects an object, beta a list whose first item is an
  // object. A beta answer of the wrong shape therefore reads as an empty list, while a list on
  // stable reads as having no tag. The long tag has 4007 bytes against a limit of 128; it needs a
  // limit of its own because parse_version accepts text of any length after a plus.
  const std::vector<Case> cases = {
      {"server error", false, {500, {}, "{}"}, "Could not reach GitHub Releases: "},
      {"rate limited", true, {403, {}, R"({"message":"API rate limit exceeded"})"}, "Could not reach GitHub Releases: "},
      {"not json", false, {200, {}, "<html>oops</html>"}, "Malformed response from GitHub Releases: "},
      {"truncated json", true, {200, {}, R"([{"tag_name": "v1)"}, "Malformed response from GitHub Releases: "},
      {"empty list", true, {200, {}, "[]"}, "GitHub Releases list was empty"},
      {"object on beta", true, {200, {}, R"({"tag_name":"v9.0.0"})"}, "GitHub Releases list was empty"},
      {"no tag", false, {200, {}, R"({"name":"Release"})"}, "GitHub Releases response had no tag_name"},
      {"empty tag", false, {200, {}, R"({"tag_name":""})"}, "GitHub Releases response had no tag_name"},
      {"numeric tag", false, {200, {}, R"({"tag_name":5})"}, "GitHub Releases response had no tag_name"},
      {"list on stable", false, {200, {}, R"([{"tag_name":"v9.0.0"}])"}, "GitHub Releases response had no tag_name"},
      {"beta item not object", true, {200, {}, R"(["v9.0.0"])"}, "GitHub Releases response had no tag_name"},
      {"list nested past the reader's bound", true, {200, {}, testing::nested_json_text(200'000)},
       "Malformed response from GitHub Releases: the JSON nests more than 128 levels deep"},
      {"tag of any length after +", false, {200, {}, json{{"tag_name", "v9.0.0+" + std::string(4000, 'x')}}.dump()},
       "GitHub Releases response had a tag_name longer than 128 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both endpoints get the same reply, so the case's flag alone decides how it is read.
    serve_raw(c.reply, c.reply);
    try {
      checker().fetch_latest_release(c.beta);
      ADD_FAILURE() << "no UpdateCheckerError";
    } catch (const UpdateCheckerError& e) {
      EXPECT_THAT(e.what(), StartsWith(c.expected_prefix));
    }
  }
  EXPECT_THROW(checker("1.2.0", unreachable_base()).fetch_latest_release(), UpdateCheckerError);
}

TEST_F(UpdateCheckerTest, ADeepAnswerIsAWarningAndTheNextCheckWorks) {
  testing::LogCapture logs;
  // The arguments of check_for_update are force, then beta. With no cache file to fall back on,
  // the failed check has nothing to answer and gives nullopt, with the reason in the log.
  serve_raw(Reply{200, {}, "{}"}, Reply{200, {}, testing::nested_json_text(2'000'000)});
  EXPECT_EQ(checker().check_for_update(true, true), std::nullopt);
  EXPECT_TRUE(logs.contains("Update check failed: Malformed response from GitHub Releases: the JSON nests more than"));
  serve(release("v1.2.1"), json::array({release("v1.3.0b1", true)}));
  EXPECT_EQ(checker().check_for_update(true, true)->latest_version, "v1.3.0b1");
}

TEST_F(UpdateCheckerTest, RedirectsStayOnTheConfiguredHostAndScheme) {
  // Answers a tag found nowhere else in this test, so a redirect followed to this server shows up
  // both as a wrong tag and in its request log.
  LoopbackHttpServer other([](const Request&) { return Reply{200, {}, json{{"tag_name", "v6.6.6"}}.dump()}; });
  const std::string other_host = "http://localhost:" + std::to_string(other.port());
  struct Case {
    std::string name;
    std::string location;
    std::string expected;  // the tag, or the error's start
  };
  const std::vector<Case> cases = {
      {"same host, relative", "/moved/latest", "v1.2.1"},
      {"same host, absolute", server_.base_url() + "/moved/latest", "v1.2.1"},
      {"another host", other_host + "/moved/latest",
       "Could not reach GitHub Releases: the server redirected away from http://127.0.0.1:"},
      {"same host over https", "https://127.0.0.1:" + std::to_string(server_.port()) + "/moved/latest",
       "Could not reach GitHub Releases: the server redirected away from "},
      {"to itself without end", std::string(STABLE_TARGET),
       "Could not reach GitHub Releases: the server redirected too many times."},
      {"without an address", "",
       "Could not reach GitHub Releases: the server answered a redirect without a usable address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string location = c.location;
    // Every target but the moved one is redirected to the case's location. A location naming the
    // stable endpoint therefore comes back here until the checker's redirect limit ends it, and an
    // empty location sends a 302 with no Location header.
    server_.set_handler([location](const Request& r) {
      if (r.target == "/moved/latest") return Reply{200, {}, json{{"tag_name", "v1.2.1"}}.dump()};
      if (location.empty()) return Reply{302, {}, ""};
      return Reply{302, {{"Location", location}}, ""};
    });
    try {
      // A returned tag must equal the expected text and a thrown error must start with it. A
      // refusal where a tag was due, or the reverse, fails either way, so no separate flag is
      // needed.
      EXPECT_EQ(checker().fetch_latest_release().tag_name, c.expected);
    } catch (const UpdateCheckerError& e) {
      EXPECT_THAT(e.what(), StartsWith(c.expected));
    }
  }
  // The refusal must come before the other host is contacted, not after its answer is read.
  EXPECT_TRUE(other.requests().empty());

  // Plain http only to this machine.
  try {
    // The loopback server is also plain http and is accepted in the cases above, so this refusal
    // depends on the host as well as the scheme.
    checker("1.2.0", "http://example.com").fetch_latest_release();
    ADD_FAILURE() << "no UpdateCheckerError";
  } catch (const UpdateCheckerError& e) {
    EXPECT_STREQ(e.what(), "Could not reach GitHub Releases: the release API address is not an https address.");
  }
}

TEST_F(UpdateCheckerTest, ACachedTagOfAnyLengthReadsAsNone) {
  // The entry is on the right channel and checked just now, so it is fresh and no fetch replaces
  // it; a fetch would have answered v1.2.1.
  write_cache({{"channel", "stable"},
               {"last_checked", format_utc_timestamp(clock_->now())},
               {"latest_seen_version", "v9.0.0+" + std::string(4000, 'x')}});
  const auto result = checker().check_for_update();
  ASSERT_TRUE(result.has_value());
  // The overlong tag is dropped, not cut short. Cut down it would still parse as 9.0.0 and be
  // offered over 1.2.0.
  EXPECT_EQ(result->latest_version, "");
  EXPECT_FALSE(result->is_update_available);
}

TEST_F(UpdateCheckerTest, AvailabilityAgainstTheRunningVersion) {
  struct Case {
    std::string running;
    bool beta;
    std::string tag;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"1.2.0", false, "v1.2.1", true},
      {"1.2.0", false, "v1.2.0", false},
      {"1.2.0", true, "v1.3.0b1", true},
      {"1.2.0", true, "v1.3.0-a1", false},
      {"1.3.0.dev4", false, "v1.3.0", true},
      {"1.3.0.dev4", false, "v1.2.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running + " / " + c.tag);
    // Without this, the fresh cache from the previous case would answer for the same channel and
    // the new tag would never be fetched. Removing a file that is not there is no error, which
    // covers the first case.
    std::filesystem::remove(cache_file_);
    serve(release(c.tag), json::array({release(c.tag, c.beta)}));
    const auto result = checker(c.running).check_for_update(false, c.beta);
    ASSERT_TRUE(result.has_value());
    // Even when no update is available, the result carries the tag and address that were found.
    // v1.3.0-a1 does not parse, so it is reported but not offered.
    EXPECT_EQ(*result, (UpdateCheckResult{c.tag, "https://example.test/releases/" + c.tag, c.beta, c.expected}));
  }
}

TEST_F(UpdateCheckerTest, SuccessfulCheckWritesTheCacheKeepingOtherKeys) {
  // Pins the mode checked at the end whatever umask the tests run under: 0666 without the bits of
  // 022 is 0644.
  testing::ScopedUmask umask(022);
  // With no last_checked the cache is not fresh, so the check goes to the server, while the two
  // personal choices must survive the write that follows.
  write_cache({{"skipped_version", "v1.1.0"}, {"remind_after", "2020-01-01T00:00:00+00:00"}});
  ASSERT_TRUE(checker().check_for_update().has_value());
  const json expected = {{"channel", "stable"},
                         {"is_beta", false},
                         {"last_checked", format_utc_timestamp(clock_->now())},
                         {"latest_seen_version", "v1.2.1"},
                         {"release_url", "https://example.test/releases/v1.2.1"},
                         {"remind_after", "2020-01-01T00:00:00+00:00"},
                         {"skipped_version", "v1.1.0"}};
  // Compares the whole object, so a lost key and an unexpected extra one both fail.
  EXPECT_EQ(cache_on_disk(), expected);
  // Sorted keys, two-space indentation, readable beyond the owner.
  EXPECT_THAT(testing::read_file(cache_file_), StartsWith("{\n  \"channel\": \"stable\",\n  \"is_beta\": false,\n"));
  EXPECT_EQ(testing::mode_of(cache_file_), 0644u);
}

TEST_F(UpdateCheckerTest, ACacheIsFreshForOneDayPerChannel) {
  const auto c = checker();
  ASSERT_TRUE(c.check_for_update().has_value());
  EXPECT_EQ(request_count(), 1u);

  clock_->advance(23 * 3600);
  // The server now offers v1.2.5, so the v1.2.1 below can have come only from the cache, which is
  // 23 hours old.
  serve(release("v1.2.5"), json::array({release("v1.3.0b1", true)}));
  EXPECT_EQ(c.check_for_update()->latest_version, "v1.2.1");
  EXPECT_EQ(request_count(), 1u);

  // Another channel makes the cache stale at once.
  EXPECT_EQ(c.check_for_update(false, true)->latest_version, "v1.3.0b1");
  EXPECT_EQ(request_count(), 2u);
  // The beta check replaced the single cached entry, so going back to stable fetches again
  // although stable was fetched within the day.
  EXPECT_EQ(c.check_for_update(false, false)->latest_version, "v1.2.5");
  EXPECT_EQ(request_count(), 3u);

  // Forced, and after a full day.
  c.check_for_update(true, false);
  EXPECT_EQ(request_count(), 4u);
  // The clock has not moved since the last fetches, so the age is now one second short of the
  // interval and still fresh. One second more makes it equal to the interval, which already counts
  // as stale.
  clock_->advance(CHECK_INTERVAL_SECONDS - 1);
  c.check_for_update();
  EXPECT_EQ(request_count(), 4u);
  clock_->advance(1);
  c.check_for_update();
  EXPECT_EQ(request_count(), 5u);
}

// A time that cannot be parsed gives no age to compare. One 48 hours ahead gives a negative age,
// which would pass a plain "less than a day" test and hold back checks until the clock caught up.
TEST_F(UpdateCheckerTest, UnusableCheckTimesAreStale) {
  for (const std::string& last_checked :
       std::vector<std::string>{"not a time", format_utc_timestamp(clock_->now() + hours(48))}) {
    SCOPED_TRACE(last_checked);
    write_cache({{"channel", "stable"}, {"last_checked", last_checked}, {"latest_seen_version", "v1.0.0"}});
    // The request log runs on across both cases, so the count is taken relative to this point.
    const auto before = request_count();
    EXPECT_EQ(checker().check_for_update()->latest_version, "v1.2.1");
    EXPECT_EQ(request_count(), before + 1);
  }
}

TEST_F(UpdateCheckerTest, SkippedVersionStaysSkippedUntilANewerRelease) {
  const auto c = checker();
  EXPECT_TRUE(c.check_for_update()->is_update_available);
  c.mark_skipped("v1.2.1");
  EXPECT_EQ(cache_on_disk()["skipped_version"], "v1.2.1");
  // This answer comes from the cache written by the first check; the forced one below fetches the
  // same tag again and must not clear the skip.
  EXPECT_FALSE(c.check_for_update()->is_update_available);
  EXPECT_FALSE(c.check_for_update(true)->is_update_available);

  // The beta list can be empty because the forced check that follows asks for stable.
  serve(release("v1.2.2"), json::array());
  const auto later = c.check_for_update(true);
  EXPECT_EQ(later->latest_version, "v1.2.2");
  EXPECT_TRUE(later->is_update_available);
}

TEST_F(UpdateCheckerTest, FailedChecksAnswerTheSameChannelsCacheOrNothing) {
  testing::LogCapture logs;
  const auto offline = checker("1.2.0", unreachable_base());
  EXPECT_EQ(offline.check_for_update(), std::nullopt);
  EXPECT_TRUE(logs.contains("Update check failed: Could not reach GitHub Releases: "));

  // Thirty hours old, so a fetch is tried first and the entry serves only after it fails. It has
  // no release_url and a numeric is_beta, so the answer below uses the fallback address and reads
  // 0 as false.
  const json stale = {{"channel", "stable"},
                      {"last_checked", format_utc_timestamp(clock_->now() - hours(30))},
                      {"latest_seen_version", "v1.2.1"},
                      {"is_beta", 0}};
  write_cache(stale);
  EXPECT_EQ(offline.check_for_update(),
            (UpdateCheckResult{"v1.2.1", std::string(REPO_RELEASES_URL_FALLBACK), false, true}));
  // The saved entry belongs to stable; offering it to someone asking for beta would present the
  // wrong channel's release.
  EXPECT_EQ(offline.check_for_update(false, true), std::nullopt);

  // The server can be reached here, so this covers failures in reading the answer, where the lines
  // above cover failures to connect. The entry is still stale, so a fetch is tried again.
  serve_raw(Reply{200, {}, "not json"}, Reply{200, {}, "[]"});
  EXPECT_EQ(checker().check_for_update()->latest_version, "v1.2.1");
  EXPECT_TRUE(logs.contains("Update check failed: Malformed response from GitHub Releases: "));
  EXPECT_EQ(checker().check_for_update(false, true), std::nullopt);
  EXPECT_TRUE(logs.contains("Update check failed: GitHub Releases list was empty"));
  // A failure leaves the cache as it was.
  EXPECT_EQ(cache_on_disk(), stale);
}

TEST_F(UpdateCheckerTest, UnreadableOrForeignCacheFilesReadAsEmpty) {
  struct Case {
    std::string name;
    std::string content;
    bool warns;
  };
  // Text that is not JSON is logged as a load failure. Valid JSON that is not an object is quietly
  // treated as empty, so no keys are looked up in it.
  const std::vector<Case> cases = {
      {"garbage", "{not json", true},
      {"list", R"(["v1.0.0"])", false},
      {"text", R"("stable")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(cache_file_, c.content);
    // A new capture for each case, so the warning from the garbage file cannot count for the ones
    // after it.
    testing::LogCapture logs;
    // Reads the cache file; with no usable reminder time in it, notifying is allowed.
    EXPECT_TRUE(checker().should_notify_now());
    EXPECT_EQ(logs.contains("Could not load update check cache: "), c.warns);
    EXPECT_EQ(checker().check_for_update()->latest_version, "v1.2.1");
    // The next successful check replaces the unusable file with a proper one.
    EXPECT_EQ(cache_on_disk()["latest_seen_version"], "v1.2.1");
  }
}

// A check's answer stands without its cache; a person's choice that could
// not be recorded is said, naming the file, so the page can show it.
TEST_F(UpdateCheckerTest, ACheckSurvivesAFailedSaveButAChoiceSaysIt) {
  // The parent directory does not exist, so saving fails with the system's "No such file or
  // directory". The path must change before checker() copies it into its options.
  cache_file_ = dir_ / "missing-dir" / "update_check_cache.json";
  testing::LogCapture logs;
  const auto result = checker().check_for_update();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->latest_version, "v1.2.1");
  EXPECT_TRUE(logs.contains("Could not save update check cache: "));
  const std::string failure = "Could not save " + cache_file_.string() + ": No such file or directory.";
  // Each choice builds its own checker, so both meet the failed save independently.
  for (const auto& choice : std::vector<std::function<void()>>{[&] { checker().mark_skipped("v1.2.1"); },
                                                               [&] { checker().mark_remind_later(); }}) {
    try {
      choice();
      ADD_FAILURE() << "the choice was not refused";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), failure);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(cache_file_));
}

TEST_F(UpdateCheckerTest, RemindLaterHoldsNotificationsForFourHours) {
  const auto c = checker();
  EXPECT_TRUE(c.should_notify_now());
  c.mark_remind_later();
  // The reminder is stored as a point in time, not a duration, so it holds for a checker built
  // later from the same file.
  EXPECT_EQ(cache_on_disk()["remind_after"], format_utc_timestamp(clock_->now() + seconds(REMIND_LATER_SECONDS)));
  EXPECT_FALSE(c.should_notify_now());
  clock_->advance(REMIND_LATER_SECONDS - 1);
  EXPECT_FALSE(c.should_notify_now());
  // Notifications resume at exactly the stored time, not one second after it.
  clock_->advance(1);
  EXPECT_TRUE(c.should_notify_now());

  // A given cache is used instead of the file.
  const json later = {{"remind_after", format_utc_timestamp(clock_->now() + hours(1))}};
  // The reminder in the file has just run out, so reading the file would answer true; false shows
  // that the passed cache was used.
  EXPECT_FALSE(c.should_notify_now(&later));
  const json broken = {{"remind_after", "soon"}};
  // A reminder time that cannot be parsed counts as none, so a damaged value does not silence
  // notifications for good.
  EXPECT_TRUE(c.should_notify_now(&broken));
}

}  // namespace
}  // namespace corvane
