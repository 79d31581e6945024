// The Salesforce sign-in and client against the Salesforce fake over TLS:
// the authorize URL, the code exchange and its refusals, the token file,
// the one refresh of an expired session with rotated refresh tokens, and
// the checks that fail before any request.
#include "corvane/connectors/salesforce/salesforce_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include "corvane/connectors/browser_threads.hpp"
#include "corvane/connectors/salesforce/salesforce_auth.hpp"
#include "fakes/rest_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"
#include "fakes/salesforce_fake.hpp"
#include "fakes/test_certificate.hpp"
#include "test_support.hpp"
#include "writes_refused.hpp"

namespace corvane::connectors::salesforce {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using corvane::testing::LogCapture;
using corvane::testing::TempDir;
using corvane::testing::WritesRefused;

// Fifteen characters, one of the two lengths an ID may have; the checks below append one more to
// get a length that is refused.
const std::string ACCOUNT = "001A0000012AbCd";

// Binding to port 0 lets the system pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the sign-in's own listener can bind the port.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A missing or empty file makes the parse throw, which fails the calling test.
json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Starts every test signed in: the fake has issued a token pair and `config_` carries it, while
// the token file does not exist yet. A test that finds the file afterwards knows that a sign-in, a
// refresh or its own setup wrote it.
class SalesforceClientTest : public ::testing::Test {
 protected:
  // The certificate has to be written before any client connects, since `http_` names that file as
  // the extra CA for the fake's TLS identity. The null Phone and FolderName are there to show that
  // nulls survive the reading.
  SalesforceClientTest() {
    fakes::write_certificate_pem(identity_, ca_file_);
    http_.extra_ca_file = ca_file_;
    fake_.load_fixture({{"org_name", "Acme Corp"},
                        {"records", {{"Account/" + ACCOUNT,
                                      {{"attributes", {{"type", "Account"}}}, {"Id", ACCOUNT}, {"Name", "Acme"},
                                       {"Phone", nullptr}}}}},
                        {"search_records", json::array({{{"attributes", {{"type", "Contact"}}},
                                                         {"Id", "003A0000012AbCd"},
                                                         {"Name", "Ada"}}})},
                        {"reports", json::array({{{"attributes", {{"type", "Report"}}},
                                                  {"Id", "00O000000000001"},
                                                  {"Name", "Pipeline"},
                                                  {"DeveloperName", "Pipeline_Q1"},
                                                  {"FolderName", nullptr}}})}});
    const auto [access, refresh_token] = fake_.issue_tokens();
    refresh_token_ = refresh_token;
    config_ = fake_.salesforce_section();
    // The fake's section is laid down first and the session over it, with the instance URL
    // pointing at the local server, so that data requests go there.
    config_.update({{"access_token", access}, {"refresh_token", refresh_token}, {"instance_url", rest_.base_url()}});
  }

  // Built from `config_` as it stands at the call, so a test edits `config_` first and then asks
  // for a new client.
  SalesforceClient client() { return SalesforceClient(config_, token_file_, http_); }

  // Follows the authorize URL and its redirect back to the loopback
  // listener, as the person's browser would after consenting.
  UrlOpener browser() {
    // Keeps the URL for the test to inspect, then hands the visit to `browser_`. The inner lambda
    // holds its own copy of the HTTP options and does not touch the fixture; the outer one does,
    // so it must not outlive the fixture. Redirects are followed because the code reaches the
    // loopback listener only through the redirect.
    return [this](const std::string& url) {
      opened_ = url;
      return browser_.opener([http = http_](const std::string& u) {
        HttpRequest request;
        request.url = u;
        request.follow_redirects = true;
        request.timeout = 60s;
        HttpClient(http).send(request);
      })(url);
    };
  }

  // Picks a new port on each call, so sign-ins repeated within one test do not share a listener
  // address. The port is also part of the redirect URI.
  InteractiveOptions interactive() {
    InteractiveOptions options;
    options.port = free_port();
    options.timeout = 60s;
    options.open_browser = browser();
    options.http = http_;
    return options;
  }

  // Only SalesforceClientError is turned into text; another exception type passes through and
  // fails the test. A call that does not throw yields a text that matches no expected message, so
  // the comparison shows it.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const SalesforceClientError& e) {
      return e.what();
    }
    return "(no error)";
  }

  // Token requests go to /services/oauth2/ and are not counted here.
  std::size_t data_requests() const { return rest_.requests_to("GET", "/services/data/").size() +
                                             rest_.requests_to("POST", "/services/data/").size(); }

  // Declaration order matters from here on: the server is built from the identity, the fake from
  // the server, and both file paths from the directory, each in its initializer.
  fakes::RestFakeTls identity_ = fakes::make_test_tls_identity();
  fakes::RestFake rest_{identity_};
  fakes::SalesforceFake fake_{rest_};
  TempDir dir_;
  std::filesystem::path ca_file_ = dir_ / "ca.pem";
  std::filesystem::path token_file_ = dir_ / "salesforce_token.json";
  HttpClientOptions http_;
  json config_;
  std::string refresh_token_;
  std::string opened_;
  corvane::testing::BrowserThreads browser_;  // last: its visits end before the fake goes
};

TEST(SalesforceAuthorizeUrl, HasOneSlashAndTheScopes) {
  // Two trailing slashes on the login address have to collapse into one before the path. The space
  // between the two scopes is written as `+`, while the redirect URI is percent-encoded.
  const std::string url = build_authorize_url("key", "http://localhost:53683/callback", "st", "ch",
                                              "https://login.example.com//");
  EXPECT_EQ(url,
            "https://login.example.com/services/oauth2/authorize?response_type=code&client_id=key&redirect_uri="
            "http%3A%2F%2Flocalhost%3A53683%2Fcallback&state=st&scope=api+refresh_token&code_challenge=ch&"
            "code_challenge_method=S256");
  // An empty login address falls back to the public Salesforce one.
  EXPECT_TRUE(build_authorize_url("k", "r", "s", "c", "").starts_with("https://login.salesforce.com/services/oauth2/"));
}

TEST_F(SalesforceClientTest, InteractiveSignInSavesTheRecord) {
  const auto options = interactive();
  // The login address is passed with a trailing slash, so the later search for `//services` shows
  // that it was trimmed on the way to the browser too.
  const auto record = authorize_interactive("fake-sf-key", "fake-sf-secret", token_file_, rest_.base_url() + "/", options);
  // The port given in the options has to appear in the redirect URI, or the browser would return
  // to an address where nobody listens.
  EXPECT_TRUE(opened_.find("redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(options.port) + "%2Fcallback") !=
              std::string::npos)
      << opened_;
  EXPECT_EQ(opened_.find("//services"), std::string::npos);
  const json saved = read_json(token_file_);
  // The file holds exactly the returned record, with no field more or less.
  EXPECT_EQ(saved, json(record));
  EXPECT_EQ(saved["instance_url"], rest_.base_url());
  struct stat info {};
  ASSERT_EQ(::stat(token_file_.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone, as
  // the file holds tokens.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto exchange = rest_.requests_to("POST", "/services/oauth2/token")[0].form();
  EXPECT_EQ(exchange.at("grant_type"), "authorization_code");
  EXPECT_FALSE(exchange.at("code_verifier").empty());
}

TEST_F(SalesforceClientTest, ExchangeWithoutAnInstanceSavesNothing) {
  // Two ways a successful answer can be unusable: a token with no instance URL to send it to, and
  // an instance URL with an empty token. Both must give the same error and leave no file.
  for (const json& answer : {json{{"access_token", "t"}}, json{{"access_token", ""}, {"instance_url", "https://x"}}}) {
    SCOPED_TRACE(answer.dump());
    fake_.set_exchange_answer(answer);
    EXPECT_EQ(error_of([&] { authorize_interactive("fake-sf-key", "fake-sf-secret", token_file_, rest_.base_url(), interactive()); }),
              "Salesforce OAuth did not return a usable token");
    EXPECT_FALSE(std::filesystem::exists(token_file_));
  }
  // Removes the canned answer, so the fake judges the client secret itself and can refuse the
  // wrong one.
  fake_.set_exchange_answer(std::nullopt);
  const std::string refused = error_of(
      [&] { authorize_interactive("fake-sf-key", "wrong-secret", token_file_, rest_.base_url(), interactive()); });
  EXPECT_EQ(refused, "Salesforce OAuth exchange failed: HTTP 400: invalid client credentials");
  EXPECT_FALSE(std::filesystem::exists(token_file_));
}

TEST_F(SalesforceClientTest, ReadsRecordsReportsAndSearches) {
  SalesforceClient sf = client();
  EXPECT_EQ(sf.check_connection(), "Acme Corp");
  // The spaces around the ID are trimmed before it is checked and sent; untrimmed it would be 17
  // characters long. In the result the `attributes` entry is gone from the fields, its type being
  // the object type, and the null Phone stays.
  const SalesforceRecord record = sf.get_record("Account", " " + ACCOUNT + " ");
  EXPECT_EQ(json(record.to_json()),
            json({{"object_type", "Account"}, {"id", ACCOUNT}, {"fields", {{"Id", ACCOUNT}, {"Name", "Acme"}, {"Phone", nullptr}}}}));
  const auto reports = sf.list_reports();
  ASSERT_EQ(reports.size(), 1u);
  // DeveloperName arrives as the report type. A null folder stays null, whereas the description,
  // which the fixture does not have, becomes an empty string.
  EXPECT_EQ(json(reports[0].to_json()), json({{"id", "00O000000000001"}, {"name", "Pipeline"},
                                              {"report_type", "Pipeline_Q1"}, {"folder_name", nullptr},
                                              {"description", ""}}));
  // The text holds braces, quotes, a colon and one backslash, each of which must reach the query
  // behind a backslash of its own, so that only the outer braces delimit the search term. The 1000
  // asked for is cut to a limit of 200, and the account becomes a WHERE clause inside the Contact
  // part.
  const auto hits = sf.search("{Ada} \"Lovelace\": a\\b", "Contact", ACCOUNT, 1000);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].object_type, "Contact");
  EXPECT_EQ(hits[0].fields, json({{"Id", "003A0000012AbCd"}, {"Name", "Ada"}}));
  EXPECT_EQ(rest_.requests_to("GET", "/services/data/v59.0/search")[0].query.at("q"),
            R"(FIND {\{Ada\} \"Lovelace\"\: a\\b} IN ALL FIELDS RETURNING Contact(Id, Name WHERE AccountId = ')" +
                ACCOUNT + "' LIMIT 200)");
}

TEST_F(SalesforceClientTest, ChecksFailBeforeAnyRequest) {
  SalesforceClient sf = client();
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string error;
  };
  // The slash and dots rows for the record ID are 15 characters long, so a length check alone
  // would let them through: the characters have to be checked as well. In the search row the comma
  // separates two types, and the error names only the second, which shows that each name is
  // checked on its own.
  const std::vector<Case> cases = {
      {"type with a semicolon", [&] { sf.get_record("A;B", ACCOUNT); }, "Invalid Salesforce object type name: 'A;B'"},
      {"type with a slash", [&] { sf.get_record("Account/x", ACCOUNT); },
       "Invalid Salesforce object type name: 'Account/x'"},
      {"id with a slash", [&] { sf.get_record("Account", "001A0000012A/Cd"); },
       "record_id must be a 15- or 18-character Salesforce ID, got '001A0000012A/Cd'"},
      {"id with dots", [&] { sf.get_record("Account", "001A000..12AbCd"); },
       "record_id must be a 15- or 18-character Salesforce ID, got '001A000..12AbCd'"},
      {"empty record", [&] { sf.get_record("", ACCOUNT); }, "get_record requires object_type and record_id"},
      {"report id", [&] { sf.run_report("../00O0000000001"); },
       "report_id must be a 15- or 18-character Salesforce ID, got '../00O0000000001'"},
      {"no report", [&] { sf.run_report(""); }, "run_report requires a report_id"},
      {"search type", [&] { sf.search("Acme", "Opportunity,A;B"); }, "Invalid Salesforce object type name: 'A;B'"},
      {"16-character account", [&] { sf.search("Acme", "Contact", ACCOUNT + "X"); },
       "account_id must be a 15- or 18-character Salesforce ID, got '" + ACCOUNT + "X'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.call), c.error);
  }
  // One count after all cases: a single check made too late, after its request went out, would
  // show here.
  EXPECT_EQ(data_requests(), 0u);

  // Needs a new client, as the one above was built while the token was still there.
  config_.erase("access_token");
  EXPECT_EQ(error_of([&] { client().check_connection(); }),
            "Salesforce is not authenticated. Use Authenticate\u2026 in the Corvane Settings to sign in.");
}

TEST_F(SalesforceClientTest, ExpiredSessionIsRefreshedOnceAndTheFileRewritten) {
  // The order matters: the keeping pass compares the saved refresh token with the one from the
  // start, which would no longer match once a rotating pass had replaced it.
  for (const bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotating" : "keeping");
    fake_.set_rotate_refresh_tokens(rotate);
    fake_.expire_access_tokens();
    // Makes the counts below belong to this pass alone.
    rest_.clear_requests();
    SalesforceClient sf = client();
    EXPECT_EQ(sf.check_connection(), "Acme Corp");
    // Two queries and one token request: the first query is refused for the expired session, the
    // refresh follows, and the query is sent again.
    EXPECT_EQ(rest_.requests_to("GET", "/services/data/v59.0/query").size(), 2u);
    EXPECT_EQ(rest_.requests_to("POST", "/services/oauth2/token").size(), 1u);
    const json saved = read_json(token_file_);
    // `config_` keeps the access token from the start throughout both passes, so a new one in the
    // file proves the refresh was saved.
    EXPECT_NE(saved["access_token"], config_["access_token"]);
    EXPECT_EQ(saved["instance_url"], rest_.base_url());
    if (rotate) {
      EXPECT_NE(saved["refresh_token"], refresh_token_);
    } else {
      EXPECT_EQ(saved["refresh_token"], refresh_token_);
    }
    struct stat info {};
    ASSERT_EQ(::stat(token_file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The next call uses the new session without another refresh.
    sf.list_reports();
    EXPECT_EQ(rest_.requests_to("POST", "/services/oauth2/token").size(), 1u);
    // Carries the valid refresh token into the next pass, since the next client is built from
    // `config_` again.
    config_["refresh_token"] = saved["refresh_token"];
  }
}

// Reports and records nest; an answer nesting deeper than the reader's
// bound fails that call whole, also from the token endpoint, and the next
// call goes on as before.
TEST_F(SalesforceClientTest, AnAnswerNestingTooDeepFailsOnlyThatCall) {
  SalesforceClient sf = client();
  // Sent with status 200, so the failure can come only from reading the body. The 40,000 levels
  // are far beyond the bound of 128, and as the injected answer is served once, the same client's
  // next call succeeds.
  rest_.fail_next("GET", "/services/data/v59.0/query", 200,
                  R"({"records": )" + testing::nested_json_text(40'000) + "}");
  EXPECT_EQ(error_of([&] { sf.list_reports(); }),
            "HTTP 200: the answer could not be read: the JSON nests more than 128 levels deep");
  EXPECT_EQ(sf.list_reports().size(), 1u);

  fake_.expire_access_tokens();
  // Here the query is refused for the expired session first, and it is the refresh that receives
  // the nested answer.
  rest_.fail_next("POST", "/services/oauth2/token", 200, testing::nested_json_text(1'000));
  EXPECT_EQ(testing::public_error_of([&] { return sf.list_reports().size(); }), TOO_DEEP_ANSWER_MESSAGE);
  EXPECT_EQ(sf.list_reports().size(), 1u);
  // The unreadable answer brought no new session, so the following call had to refresh again: one
  // token request for each of the two calls.
  EXPECT_EQ(rest_.requests_to("POST", "/services/oauth2/token").size(), 2u);
}

TEST_F(SalesforceClientTest, ASecondExpiryFailsTheCall) {
  fake_.expire_access_tokens();
  // Makes the refresh itself succeed but hand out a token that is already expired. The client must
  // then give up: two queries and one refresh, not a loop of refreshes.
  fake_.issue_expired_tokens(true);
  const std::string error = error_of([&] { client().list_reports(); });
  EXPECT_TRUE(error.find("INVALID_SESSION_ID") != std::string::npos) << error;
  EXPECT_EQ(rest_.requests_to("POST", "/services/oauth2/token").size(), 1u);
  EXPECT_EQ(rest_.requests_to("GET", "/services/data/v59.0/query").size(), 2u);

  // Without a refresh token, in the configuration or in the token file the
  // client reads the newest one from, the expired session's text stands.
  config_.erase("refresh_token");
  std::filesystem::remove(token_file_);
  // Clears the refresh made above, so an empty log means that no refresh was tried without a
  // token.
  rest_.clear_requests();
  EXPECT_TRUE(error_of([&] { client().list_reports(); }).find("Session expired") != std::string::npos);
  EXPECT_TRUE(rest_.requests_to("POST", "/services/oauth2/token").empty());
}

TEST_F(SalesforceClientTest, ARefusedWriteKeepsTheRotatedTokenInUseAndSavesItLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "refusing root's writes to a directory needs root";
  LogCapture logs;
  fake_.set_rotate_refresh_tokens(true);
  // A folder of its own, so that refusing writes to it leaves the CA file and the rest of the
  // directory alone.
  const std::filesystem::path folder = dir_ / "credentials";
  const std::filesystem::path file = folder / "salesforce_token.json";
  save_token_file(file, {{"access_token", config_["access_token"].get<std::string>()},
                         {"refresh_token", refresh_token_},
                         {"instance_url", rest_.base_url()}});
  // The exact text before the refusal, compared later to prove that the file was not touched.
  const std::string signed_in = corvane::testing::read_file(file);
  // As connector building forms it: the section with the file's record over it.
  const auto built = [&] {
    json config = fake_.salesforce_section();
    config.update(load_token_file(file));
    return SalesforceClient(config, file, http_);
  };
  SalesforceClient first = built();
  std::string rotated;
  {
    // The refusal lasts until the end of this block; the refresh after it must be able to write.
    WritesRefused refused(folder);
    // Without a refusal in force the save would succeed and the rest of the block would test
    // nothing.
    ASSERT_TRUE(refused.active());
    fake_.expire_access_tokens();
    // The call has to succeed although the save fails: the old refresh token is spent by the
    // rotation, so the new one must stay in use.
    EXPECT_EQ(first.check_connection(), "Acme Corp");
    EXPECT_TRUE(logs.contains("Could not save the refreshed Salesforce token to " + file.string()));
    EXPECT_EQ(corvane::testing::read_file(file), signed_in) << "the write went through";
    // A connector rebuilt meanwhile reads the kept record, not the spent one
    // the file still holds, and needs no refresh.
    const json current = load_token_file(file);
    // The file still holds the old text, so a different token here can come only from the record
    // kept in memory.
    EXPECT_NE(current["refresh_token"], refresh_token_);
    SalesforceClient rebuilt = built();
    rebuilt.list_reports();
    // Still the one refresh made by `first`: the rebuilt client worked with the session that was
    // kept.
    EXPECT_EQ(rest_.requests_to("POST", "/services/oauth2/token").size(), 1u);
    rotated = current["refresh_token"].get<std::string>();
  }
  // The next refresh presents the kept token and writes the file at last.
  fake_.expire_access_tokens();
  SalesforceClient later = built();
  EXPECT_NO_THROW(later.list_reports());
  const auto presented = fake_.presented_refresh_tokens();
  // The original token was presented once, then the kept one. Had the client gone back to the
  // file, the spent original would show up twice. The count is asserted first because both entries
  // are indexed.
  ASSERT_EQ(presented.size(), 2u);
  EXPECT_EQ(presented[0], refresh_token_);
  EXPECT_EQ(presented[1], rotated);
  // Read straight from disk, since load_token_file may answer with a kept record. The token
  // differs from both earlier ones because the second refresh rotated it again, and the comparison
  // at the end shows that file and loader agree once more.
  const json saved = read_json(file);
  EXPECT_NE(saved["refresh_token"], rotated);
  EXPECT_NE(saved["refresh_token"], refresh_token_);
  EXPECT_EQ(load_token_file(file), saved);
}

TEST_F(SalesforceClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingSalesforce) {
  SalesforceClient sf = client();
  const std::string data = "/services/data/v59.0";
  // The extra bodies are valid JSON that lacks something a result needs: a null Id or no
  // attributes for a search hit, and no Id for a report.
  testing::expect_wrong_shapes_refused(
      rest_, "Salesforce",
      {{"search", "GET", data + "/search", [&] { return sf.search("Ada", "Contact", "", 10).size(); }, false,
        {R"({"searchRecords": [{"attributes": {"type": "Contact"}, "Id": null}]})",
         R"({"searchRecords": [{"Id": "003A"}]})"}},
       {"list_reports", "GET", data + "/query", [&] { return sf.list_reports().size(); }, false,
        {R"({"records": [{"Name": "no id"}]})"}},
       {"get_record", "GET", data + "/sobjects/Account/" + ACCOUNT,
        [&] { return sf.get_record("Account", ACCOUNT).fields.size(); }}});
}

// Each list read keeps at most what it asked for.
TEST_F(SalesforceClientTest, AListReadKeepsOnlyTheRecordsItAskedFor) {
  SalesforceClient sf = client();
  // The lambda passes the requested number on as the search limit and returns how many hits were
  // kept, so an answer with more records than asked for shows up as a larger size.
  testing::expect_lists_keep_what_they_asked(
      rest_, {{"salesforce_search", "GET", "/services/data/v59.0/search",
               [&](std::int64_t asked) { return sf.search("Ada", "Contact", "", asked).size(); }, "searchRecords",
               [](std::size_t i) {
                 // Each record carries the type and a non-null Id, without which the search would
                 // refuse the answer before any trimming could be seen; the index keeps the Ids
                 // distinct.
                 return nlohmann::json{{"attributes", {{"type", "Contact"}}}, {"Id", "003A0000000000" + std::to_string(i)}};
               }}});
}

// Every read of the client is held to the one retry policy.
TEST_F(SalesforceClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  // The lambda builds a new client for each call, so nothing a client holds carries over from one
  // attempt to the next.
  testing::expect_retry_policy(
      rest_, "Salesforce",
      {{"search", "GET", "/services/data/v59.0/search",
        [&] { return client().search("Ada", "Contact", "", 10).size(); }}});
}

}  // namespace
}  // namespace corvane::connectors::salesforce
