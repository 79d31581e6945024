// Tests of the one-time download link route over a real staging store: the
// session and origin checks, single use, ownership, the token forms, the
// exact response headers and the audit entry of a served file.
#include "corvane/web/org/routes_downloads.hpp"

#include <gtest/gtest.h>

#include "corvane/audit/audit_log.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {
namespace {

const Principal ANN{"ann-1", "ann@example.com", "Ann", false};
const Principal BOB{"bob-1", "bob@example.com", "Bob", false};
// The length is given because the literal has a NUL after its eighth character, where construction
// from a plain C string would stop. Eight characters, the NUL, "binary" and the last byte make 16,
// the size that the audit summary is expected to name.
const std::string CONTENT("%PDF-1.7\0binary\xff", 16);

class DownloadRoutesTest : public corvane::testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    reset_audit_loggers();
    staging_ = std::make_shared<DownloadStagingStore>();
    DownloadRouteOptions options;
    options.sessions = sessions_;
    options.workers = workers_;
    // The fixture keeps its own pointer to the store, so a test stages a file directly and the
    // routes then claim it from the same place.
    options.staging = staging_;
    routes_.add_all(download_routes(std::move(options)));
    ann_ = sessions_->create(ANN);
    bob_ = sessions_->create(BOB);
  }
  void TearDown() override {
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  // An empty session sends no Cookie header and an absent origin sends no Origin header, so
  // leaving out an argument tests a missing header, not an empty one. The target is parsed last,
  // once it is complete.
  HttpResponse get(const std::string& segment, const std::string& session,
                   std::optional<std::string> origin = std::nullopt) {
    HttpRequest request;
    request.method = "GET";
    request.target = "/downloads/" + segment;
    request.headers.set("Host", "corvane.example.com");
    if (!session.empty()) request.headers.set("Cookie", std::string(SESSION_COOKIE) + "=" + session);
    if (origin) request.headers.set("Origin", *origin);
    parse_request_target(request);
    return corvane::testing::serve(routes_.as_handler(), request);
  }

  // The link's segment for a file staged for `owner`: padded base64url.
  std::string stage(const Principal& owner, const std::string& name = "report.pdf") {
    const std::string link = download_link("https://corvane.example.com", staging_->stage(owner, CONTENT, name, "application/pdf"));
    // The segment is cut from the finished link, so the tests request what a person would click.
    // Base64url has no slash in its alphabet, so the last slash is where the token begins.
    return link.substr(link.rfind('/') + 1);
  }

  // The logger is fetched inside the person's scope, which makes this a read of that person's
  // entries and not of everyone's. The tests expect one entry at most, well below the limit of 10.
  std::vector<AuditEntry> entries_of(const Principal& principal) {
    principal_scope scope(principal);
    return get_audit_logger()->recent_entries(10);
  }

  std::shared_ptr<OrgSessionStore> sessions_ = std::make_shared<OrgSessionStore>();
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("download-test", 2);
  std::shared_ptr<DownloadStagingStore> staging_;
  RouteTable routes_;
  std::string ann_;
  std::string bob_;
};

// One helper covers a spent link, another person's link and a malformed or unknown token: all must
// give the same answer, so the reply doesn't tell which of them it was.
void expect_not_found(const HttpResponse& response) {
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "Not found.");
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
}

TEST_F(DownloadRoutesTest, TheOwnersFirstClaimGetsTheFileOnce) {
  const std::string segment = stage(ANN);
  const HttpResponse served = get(segment, ann_);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, CONTENT);
  EXPECT_EQ(served.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(served.headers.get("Content-Disposition"),
            "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf");
  EXPECT_EQ(served.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(served.headers.get("X-Content-Type-Options"), "nosniff");

  const auto entries = entries_of(ANN);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].decision, STAGED_DOWNLOAD_SERVED);
  EXPECT_EQ(entries[0].summary, "Staged download claimed: 'report.pdf' (16 bytes)");
  EXPECT_EQ(entries[0].sender, "ann-1");
  EXPECT_EQ(entries[0].connector, "");
  EXPECT_EQ(entries[0].tool, "");
  EXPECT_EQ(entries[0].request_id, "");
  EXPECT_EQ(entries[0].week, current_week());

  // The first claim used up the link, so the same owner now gets the plain 404, and the failed
  // claim adds no second audit entry.
  expect_not_found(get(segment, ann_));
  EXPECT_EQ(entries_of(ANN).size(), 1u);
}

TEST_F(DownloadRoutesTest, WithoutASessionTheBrowserSignsInFirst) {
  const std::string segment = stage(ANN);
  // The empty string sends no cookie at all, while "forged" sends one that names no session. Both
  // must lead to the sign-in page.
  for (const std::string& cookie : {std::string(), std::string("forged")}) {
    SCOPED_TRACE(cookie);
    const HttpResponse redirected = get(segment, cookie);
    EXPECT_EQ(redirected.status, 302);
    EXPECT_EQ(redirected.headers.get("Location"), "/login");
    EXPECT_EQ(redirected.headers.get("Cache-Control"), "no-store");
  }
  // The two redirects must not have claimed the file, or a person who signs in after clicking
  // would find the link spent.
  EXPECT_EQ(get(segment, ann_).status, 200);
}

TEST_F(DownloadRoutesTest, AnotherPersonGetsNothingAndTheOwnerStillCan) {
  const std::string segment = stage(ANN);
  // Bob asks first on purpose: a store that removed the file before comparing owners would pass
  // this line and fail the owner's claim below.
  expect_not_found(get(segment, bob_));
  EXPECT_TRUE(entries_of(BOB).empty());
  EXPECT_EQ(get(segment, ann_).status, 200);
}

TEST_F(DownloadRoutesTest, AForeignOriginIsRefusedAndTheLinkStaysClaimable) {
  const std::string segment = stage(ANN);
  // These are another host, the opaque origin "null", and the right host with a port that the Host
  // header doesn't have.
  for (const std::string& origin : std::vector<std::string>{"https://evil.example", "null", "https://corvane.example.com:8443"}) {
    SCOPED_TRACE(origin);
    const HttpResponse refused = get(segment, ann_, origin);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Cross-origin request rejected.");
    EXPECT_EQ(refused.headers.get("Cache-Control"), "no-store");
  }
  // An http origin with the same host is accepted, and the 200 also shows that the three refusals
  // left the file in place.
  EXPECT_EQ(get(segment, ann_, "http://corvane.example.com").status, 200);
}

TEST_F(DownloadRoutesTest, TokenForms) {
  const std::string padded = stage(ANN);
  // A 32-byte token encodes to 43 characters and one "=", 44 in all. Without this check the bare
  // form below could equal the padded one and prove nothing.
  ASSERT_EQ(padded.back(), '=');
  std::string bare = padded;
  while (!bare.empty() && bare.back() == '=') bare.pop_back();
  EXPECT_EQ(get(bare, ann_).status, 200);

  const std::string other = stage(ANN);
  // The near misses are cut from a token that is really staged, so a lookup that ignored the
  // length or matched a prefix would find the file.
  const std::string raw = *base64url_decode(other);
  struct Case {
    const char* name;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"31 bytes", base64url_encode(raw.substr(0, 31))},
      {"33 bytes", base64url_encode(raw + "x")},
      {"not base64url", "not+base64url!"},
      {"an unknown token", base64url_encode(random_bytes(32))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_not_found(get(c.segment, ann_));
  }
  // None of the four wrong tokens may have used up the real one they resemble.
  EXPECT_EQ(get(other, ann_).status, 200);
}

TEST(ContentDisposition, FallbackAndExtendedNames) {
  struct Case {
    const char* name;
    std::string file_name;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"plain", "report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"quote, backslash and line break", "a\"b\\c\nd.txt",
       "attachment; filename=\"a\\\"b\\\\c?d.txt\"; filename*=UTF-8''a%22b%5Cc%0Ad.txt"},
      {"non-Latin script", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
       "attachment; filename=\"??.txt\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt"},
      {"space, semicolon and percent", "a b;c%.txt",
       "attachment; filename=\"a b;c%.txt\"; filename*=UTF-8''a%20b%3Bc%25.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_disposition(c.file_name), c.header);
  }
}

// Single quotes are the default and double quotes are used when the name itself has a single one.
// Backslashes are doubled and a line break is written as two characters, so a file name can't
// break the entry into two lines.
TEST(StagedDownloadSummary, QuotesTheNameAsALiteral) {
  EXPECT_EQ(staged_download_summary("it's.txt", 3), "Staged download claimed: \"it's.txt\" (3 bytes)");
  EXPECT_EQ(staged_download_summary("a\\b\n.txt", 0), "Staged download claimed: 'a\\\\b\\n.txt' (0 bytes)");
}

}  // namespace
}  // namespace corvane::web::org
