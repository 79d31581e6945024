// GmailClient against the Gmail and OAuth fakes: the requests it sends, the
// records it returns, its error texts, and the attachment destination rules.
#include "corvane/connectors/google/gmail/gmail_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "corvane/connectors/save_file.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "fakes/gmail_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Common start of the mailbox paths, also used to tell mailbox requests from those to the token
// endpoint.
const std::string MAILBOX = "/gmail/v1/users/me";
// Appears in the client's errors as "HTTP 500: Backend Error": the status of the response followed
// by error.message.
const std::string BACKEND_ERROR = R"({"error":{"code":500,"message":"Backend Error","status":"INTERNAL"}})";

// The client's error text, or "" when nothing was thrown.
template <class F>
std::string error_of(F&& operation) {
  // Catches just the two error types the client is expected to raise. Anything else escapes and
  // fails the test, so an unwrapped lower-level exception cannot pass for a proper error text.
  try {
    operation();
  } catch (const GmailClientError& e) {
    return e.what();
  } catch (const SaveRefusedError& e) {
    return e.what();  // a save's own refusal, worded for the assistant
  }
  // Reached when nothing was thrown; a test expecting a message then fails on the comparison.
  return "";
}

// Seeds two threads: t1 holds m1 and its reply m2, t2 holds m3. The tests lean on the differences
// between them, such as the missing Date of m3 and the attachments of m1.
class GmailClientTest : public testing::GoogleClientTest<fakes::GmailFake> {
 protected:
  GmailClientTest() : GoogleClientTest(GMAIL_SCOPES, "credentials/token.json") {
    gmail_.set_email("me@example.com");
    // The three attachments cover a binary file, a name that tries to climb out of its folder, and
    // data with no attachment id. The PDF text is given a length of 11 because it contains a NUL,
    // at which a plain literal would end.
    gmail_.add_message("m1", "t1",
                       {{"From", "Ann <ann@example.com>"},
                        {"To", "me@example.com, Bo <bo@example.com>"},
                        {"Subject", "Budget"},
                        {"Date", "Mon, 1 Jan 2024 09:00:00 +0000"}},
                       "Numbers attached.", "<p>Numbers attached.</p>",
                       {{"report.pdf", "application/pdf", std::string("%PDF-1.4 \x00\xFF", 11), "att-pdf"},
                        {"../../.ssh/authorized_keys", "text/plain", "ssh-ed25519 AAAA", "att-keys"},
                        {"inline.txt", "text/plain", "inline", ""}},
                       {"INBOX", "UNREAD"});
    gmail_.add_message("m2", "t1",
                       {{"From", "me@example.com"}, {"Subject", "Re: Budget"}, {"Date", "Tue, 2 Jan 2024"}},
                       "Thanks!", "");
    // Has HTML but no plain text, and no Date header, so its summary must show an empty date.
    gmail_.add_message("m3", "t2", {{"From", "news@example.com"}, {"Subject", "Weekly"}}, "", "<h1>News</h1>");
    // Clears the request log so that the counts in the tests start from zero.
    rest_.clear_requests();
  }

  // Builds the client on first use, so a test can replace or delete the token file beforehand.
  // Later calls return the same client until client_ is reset.
  GmailClient& client() {
    if (!client_) {
      client_ = std::make_unique<GmailClient>(client_config(), token_path_);
      // Points "~" at a folder inside the temporary directory, which keeps the download tests out
      // of the real home folder.
      client_->set_home_directory(dir_ / "home");
    }
    return *client_;
  }

  // Every request to the mailbox, of any method.
  std::vector<fakes::RestRequest> gmail_requests() const {
    // Leaves out requests to the token endpoint, so a refresh does not disturb a count of mailbox
    // calls.
    std::vector<fakes::RestRequest> out;
    for (auto& request : rest_.requests()) {
      if (request.path.starts_with(MAILBOX)) out.push_back(std::move(request));
    }
    return out;
  }

  // Another name for the base fixture's fake. Base members are constructed first, so the reference
  // is bound to a live object.
  fakes::GmailFake& gmail_ = service_;
  // Null until client() is called. A test that changes the token midway resets it to make the next
  // call build a new client.
  std::unique_ptr<GmailClient> client_;
};

TEST_F(GmailClientTest, ChecksTheConnection) {
  LogCapture log;
  EXPECT_EQ(client().check_connection(), "me@example.com");
  EXPECT_TRUE(log.contains("Connected to Gmail as me@example.com"));
  ASSERT_EQ(gmail_requests().size(), 1U);
  EXPECT_EQ(gmail_requests()[0].path, MAILBOX + "/profile");

  // An empty address in the profile is not an error; the result falls back to "unknown".
  gmail_.set_email("");
  EXPECT_EQ(client().check_connection(), "unknown");

  // The canned answer serves one request and is then used up, which is why later calls in these
  // tests reach the fake's normal data again.
  rest_.fail_next("GET", MAILBOX + "/profile", 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().check_connection(); }), "Gmail connection check failed: HTTP 500: Backend Error");
}

// A message's parts nest; an answer nesting deeper than the reader's bound
// fails that call whole, also from the token endpoint, and the next call
// goes on as before.
TEST_F(GmailClientTest, AnAnswerNestingTooDeepFailsOnlyThatCall) {
  // The status is 200, so the refusal has to come from reading the body and not from HTTP error
  // handling.
  rest_.fail_next("GET", MAILBOX + "/messages/m1", 200,
                  R"({"id": "m1", "payload": {"parts": )" + testing::nested_json_text(40'000) + "}}");
  const std::string refused = error_of([&] { client().get_message("m1"); });
  EXPECT_NE(refused.find("HTTP 200: the answer could not be read: the JSON nests more than 128 levels deep"),
            std::string::npos)
      << refused;
  // The same client and the same path work again: the refused answer left no lasting state.
  EXPECT_EQ(client().get_message("m1").subject, "Budget");

  // Drops the client before the token file is rewritten, so the next one starts from the expired
  // token and must ask the token endpoint first.
  client_.reset();
  write_token({}, std::chrono::system_clock::now() - std::chrono::hours(1));
  rest_.fail_next("POST", fakes::GoogleOAuthFake::TOKEN_PATH, 200, testing::nested_json_text(1'000));
  const std::string refresh_refused = error_of([&] { client().check_connection(); });
  EXPECT_NE(refresh_refused.find("the token endpoint's answer could not be read: the JSON nests more than 128 levels"),
            std::string::npos)
      << refresh_refused;
  // The assistant is told why, as on every other path.
  rest_.fail_next("POST", fakes::GoogleOAuthFake::TOKEN_PATH, 200, testing::nested_json_text(1'000));
  // The refresh is still outstanding because the previous one failed, so this call meets the
  // second canned answer. It checks the public wording, where the checks above look at the
  // client's own text.
  EXPECT_EQ(testing::public_error_of([&] { return client().check_connection().size(); }), TOO_DEEP_ANSWER_MESSAGE);
  // With the canned answers used up, the refresh succeeds and the connection check completes.
  EXPECT_EQ(client().check_connection(), "me@example.com");
}

TEST_F(GmailClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingGmail) {
  // One good entry beside one with a null id. The whole listing is to be refused, not shortened to
  // m1.
  const std::string list = R"({"messages": [{"id": "m1"}, {"id": null}], "resultSizeEstimate": 2})";
  // Pairs a call with answers that are valid JSON but have a wrong type or lack an id. The
  // metadata rows differ from an HTTP failure: a 500 for one message makes list_messages skip it,
  // while a malformed answer for that message is an error of the whole call. The lambdas return a
  // number so that calls with different result types fit one table.
  testing::expect_wrong_shapes_refused(
      rest_, "Gmail",
      {{"list_messages", "GET", MAILBOX + "/messages", [&] { return client().list_messages("", 10).size(); }, true,
        {list, R"({"messages": {"id": "m1"}})", R"({"messages": ["m1"]})"}},
       {"list_messages, one message's metadata", "GET", MAILBOX + "/messages/m1",
        [&] { return client().list_messages("", 10).size(); }, false,
        {R"({"id": "m1", "payload": "x"})", R"({"id": "m1", "payload": {"headers": {"Subject": "x"}}})"}},
       {"list_threads", "GET", MAILBOX + "/threads", [&] { return client().list_threads("", 10).size(); }, true,
        {R"({"threads": [{"snippet": "no id"}]})"}},
       {"get_message", "GET", MAILBOX + "/messages/m1", [&] { return client().get_message("m1").id.size(); }, false,
        {R"({"id": "", "threadId": "t1"})", R"({"id": 7})", R"({"id": "m1", "payload": "text/plain"})",
         R"({"id": "m1", "payload": {"headers": "Subject: x"}})",
         R"({"id": "m1", "payload": {"headers": [{"name": 7, "value": "x"}]}})"}},
       {"get_thread", "GET", MAILBOX + "/threads/t1", [&] { return client().get_thread("t1").messages.size(); },
        false, {R"({"id": "t1", "messages": [{"threadId": "t1"}]})"}},
       {"list_labels", "GET", MAILBOX + "/labels", [&] { return client().list_labels().size(); }, false,
        {R"({"labels": [{"id": "INBOX"}]})"}}});
}

TEST_F(GmailClientTest, SignInFailuresPassThroughUnchanged) {
  // Done before the first client() call, so the client starts without a stored sign-in.
  fs::remove(token_path_);
  const std::string text = error_of([&] { client().check_connection(); });
  // The daemon reports "not authenticated" from this phrase.
  EXPECT_NE(text.find("Use Authenticate\u2026"), std::string::npos) << text;
  // Other failures get the operation's prefix; this one must keep its own wording.
  EXPECT_EQ(text.find("connection check failed"), std::string::npos) << text;
  // The missing sign-in is noticed before anything is sent to the mailbox.
  EXPECT_TRUE(gmail_requests().empty());
}

TEST_F(GmailClientTest, RefreshesAnExpiredTokenBeforeTheFirstRequest) {
  // The past expiry is what triggers the refresh; the client need not wait for a 401.
  write_token("expired-token", std::chrono::system_clock::now() - std::chrono::hours(1));
  EXPECT_EQ(client().list_messages("", 10).size(), 3U);
  // A single refresh covers all the requests of the call, which are one listing and three metadata
  // reads.
  EXPECT_EQ(oauth_.refreshes(), 1);
}

TEST_F(GmailClientTest, RejectedTokenIsAnApiError) {
  // By its expiry this token looks usable, so the client sends it and the service answers 401.
  // Unlike a missing sign-in, that is reported with the operation's prefix.
  write_token("never-issued", std::chrono::system_clock::now() + std::chrono::hours(1));
  const std::string text = error_of([&] { client().list_threads("", 10); });
  EXPECT_TRUE(text.starts_with("list_threads failed: HTTP 401: ")) << text;
}

TEST_F(GmailClientTest, ListsMessageSummariesFromMetadataOnly) {
  LogCapture log;
  const auto summaries = client().list_messages("", 10);
  // The order is that of the listing, with the message added last at the top.
  const std::vector<MessageSummary> expected = {
      {"m3", "t2", "Weekly", "news@example.com", ""},
      {"m2", "t1", "Re: Budget", "me@example.com", "Tue, 2 Jan 2024"},
      {"m1", "t1", "Budget", "Ann <ann@example.com>", "Mon, 1 Jan 2024 09:00:00 +0000"},
  };
  EXPECT_EQ(summaries, expected);
  // A summary costs one metadata read per message and must not download the full message.
  for (const char* id : {"m1", "m2", "m3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(gmail_.message_gets(id, "metadata"), 1);
    EXPECT_EQ(gmail_.message_gets(id, "full"), 0);
  }
  // The path is matched by its start, which is enough to single out the reads of m1 here.
  const auto metadata = rest_.requests_to("GET", MAILBOX + "/messages/m1");
  ASSERT_EQ(metadata.size(), 1U);
  const std::vector<std::pair<std::string, std::string>> query = {
      {"format", "metadata"}, {"metadataHeaders", "Subject"}, {"metadataHeaders", "From"}, {"metadataHeaders", "Date"}};
  // Compares the ordered list of pairs because metadataHeaders is sent three times; a map from
  // name to value would keep just one of them.
  EXPECT_EQ(metadata[0].query_all, query);
  EXPECT_TRUE(log.contains("list_messages query='' returned 3 summaries"));
}

// The query "budget" matches m1 and m2, so a count of 1 lists one message and larger counts list
// two. The table checks both the value sent and the number of messages returned.
TEST_F(GmailClientTest, ClampsTheRequestedCount) {
  const struct {
    const char* name;
    json max_results;
    std::string sent;
    std::size_t listed;
  } cases[] = {
      {"zero", 0, "1", 1},   {"negative", -5, "1", 1},       {"above cap", 500, "100", 2},
      {"text", "1", "1", 1}, {"non-numeric", "lots", "10", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, listing[0] would still be the request of the first case.
    rest_.clear_requests();
    EXPECT_EQ(client().list_messages("budget", c.max_results).size(), c.listed);
    const auto listing = rest_.requests_to("GET", MAILBOX + "/messages");
    ASSERT_FALSE(listing.empty());
    // requests_to also returns the metadata reads under /messages/, so the exact path confirms
    // that the first entry is the listing itself.
    EXPECT_EQ(listing[0].path, MAILBOX + "/messages");
    EXPECT_EQ(listing[0].query.at("maxResults"), c.sent);
    EXPECT_EQ(listing[0].query.at("q"), "budget");
  }
}

// A listing answered with far more ids than it asked for keeps what it
// asked for and fetches each of those only.
TEST_F(GmailClientTest, AListingLongerThanAskedKeepsAndFetchesOnlyWhatItAskedFor) {
  // The three real messages are each inserted at the front, so the list begins m3, m2, m1 and then
  // x0. Asking for two should keep m3 and m2, which the fake can serve.
  json stubs = json::array();
  for (int i = 0; i < 5000; ++i) stubs.push_back({{"id", "x" + std::to_string(i)}, {"threadId", "t"}});
  for (const char* id : {"m1", "m2", "m3"}) stubs.insert(stubs.begin(), json{{"id", id}, {"threadId", "t"}});
  // A canned answer with status 200 replaces the fake's own listing, which would respect
  // maxResults and so could not be too long.
  rest_.fail_next("GET", MAILBOX + "/messages", 200, json{{"messages", stubs}}.dump());
  rest_.clear_requests();
  EXPECT_EQ(client().list_messages("", 2).size(), 2U);
  // The listing and one metadata read for each message kept.
  EXPECT_EQ(rest_.requests_to("GET", MAILBOX + "/messages").size(), 3U);
}

TEST_F(GmailClientTest, SkipsAMessageWhoseMetadataFails) {
  LogCapture log;
  // The failure is served once and m2 still goes missing, so this call does not retry a 500.
  rest_.fail_next("GET", MAILBOX + "/messages/m2", 500, BACKEND_ERROR);
  const auto summaries = client().list_messages("", 10);
  // Stops here on a wrong size, since the lines below index into the list.
  ASSERT_EQ(summaries.size(), 2U);
  EXPECT_EQ(summaries[0].id, "m3");
  EXPECT_EQ(summaries[1].id, "m1");
  EXPECT_TRUE(log.contains("Skipping message m2: HTTP 500: Backend Error"));
}

// No match is a normal result: an empty list and no exception.
TEST_F(GmailClientTest, EmptyListingsGiveEmptyLists) {
  EXPECT_TRUE(client().list_messages("nothing-matches-this", 10).empty());
  EXPECT_TRUE(client().list_threads("nothing-matches-this", 10).empty());
}

TEST_F(GmailClientTest, ListsThreadsInOneRequest) {
  gmail_.set_thread_snippet("t1", "Thanks!");
  LogCapture log;
  const auto threads = client().list_threads("", 5);
  EXPECT_EQ(threads, (std::vector<ThreadSummary>{{"t2", ""}, {"t1", "Thanks!"}}));
  // Unlike list_messages, no further read is made per entry, because the id and snippet come with
  // the listing itself.
  ASSERT_EQ(gmail_requests().size(), 1U);
  EXPECT_EQ(gmail_requests()[0].query.at("maxResults"), "5");
  EXPECT_TRUE(log.contains("list_threads query='' returned 2 summaries"));
}

TEST_F(GmailClientTest, ReadsAWholeMessage) {
  LogCapture log;
  const GmailMessage message = client().get_message("m1");
  EXPECT_EQ(message.id, "m1");
  EXPECT_EQ(message.thread_id, "t1");
  EXPECT_EQ(message.subject, "Budget");
  EXPECT_EQ(message.sender, "Ann <ann@example.com>");
  EXPECT_EQ(message.recipients, (std::vector<std::string>{"me@example.com", "Bo <bo@example.com>"}));
  EXPECT_EQ(message.date, "Mon, 1 Jan 2024 09:00:00 +0000");
  EXPECT_EQ(message.body_text, "Numbers attached.");
  EXPECT_EQ(message.body_html, "<p>Numbers attached.</p>");
  // Names are reported as received, climbing path included; they are reduced to a bare file name
  // when a destination is resolved. The sizes are the byte counts of the seeded contents, 11, 16
  // and 6, and the inline file has an empty id.
  const std::vector<Attachment> attachments = {
      {"report.pdf", "application/pdf", 11, "att-pdf"},
      {"../../.ssh/authorized_keys", "text/plain", 16, "att-keys"},
      {"inline.txt", "text/plain", 6, ""},
  };
  EXPECT_EQ(message.attachments, attachments);
  EXPECT_EQ(message.labels, (std::vector<std::string>{"INBOX", "UNREAD"}));
  EXPECT_EQ(gmail_.message_gets("m1", "full"), 1);
  // Reading a message lists its attachments without downloading them.
  EXPECT_EQ(gmail_.attachment_gets("m1"), 0);
  EXPECT_TRUE(log.contains("get_message m1: Budget - from Ann <ann@example.com>"));

  // A message with HTML alone leaves body_text empty; no text is derived from the HTML.
  const GmailMessage html_only = client().get_message("m3");
  EXPECT_EQ(html_only.body_text, "");
  EXPECT_EQ(html_only.body_html, "<h1>News</h1>");
}

TEST_F(GmailClientTest, FetchesABodyPartStoredApart) {
  // Both parts lack a filename, so their attachmentId marks a body kept elsewhere and not an
  // attachment to list.
  gmail_.add_message_resource(
      {{"id", "big"},
       {"threadId", "t9"},
       {"payload",
        {{"mimeType", "multipart/alternative"},
         {"headers", json::array({{{"name", "Subject"}, {"value", "Long"}}})},
         {"parts", json::array({{{"mimeType", "text/plain"}, {"body", {{"size", 9}, {"attachmentId", "body-1"}}}},
                                {{"mimeType", "text/html"}, {"body", {{"size", 9}, {"attachmentId", "gone"}}}}})}}}});
  // Data is stored for body-1 alone, so the fetch of "gone" fails.
  gmail_.add_stored_data("big", "body-1", "long text");
  const GmailMessage message = client().get_message("big");
  EXPECT_EQ(message.body_text, "long text");
  EXPECT_EQ(message.body_html, "");  // its fetch failed: left out, message kept
  EXPECT_TRUE(message.attachments.empty());
  // Two requests were made: the one that succeeded and the one that failed.
  EXPECT_EQ(gmail_.attachment_gets("big"), 2);
}

TEST_F(GmailClientTest, ReadsAThreadInOrder) {
  LogCapture log;
  const GmailThread thread = client().get_thread("t1");
  EXPECT_EQ(thread.id, "t1");
  // The subject is that of the first message; the reply's is "Re: Budget".
  EXPECT_EQ(thread.subject, "Budget");
  ASSERT_EQ(thread.messages.size(), 2U);
  EXPECT_EQ(thread.messages[0].id, "m1");
  EXPECT_EQ(thread.messages[0].attachments.size(), 3U);
  EXPECT_EQ(thread.messages[1].body_text, "Thanks!");
  // One request brings the whole thread with its bodies, so the messages are not read singly.
  ASSERT_EQ(gmail_requests().size(), 1U);
  EXPECT_EQ(gmail_requests()[0].query.at("format"), "full");
  EXPECT_TRUE(log.contains("get_thread t1: Budget (2 messages)"));
}

TEST_F(GmailClientTest, ApiErrorsNameTheOperationAndIds) {
  // The fake's own answer for an unknown id, so these cases need no injected failure.
  const std::string not_found = "HTTP 404: Requested entity was not found.";
  const struct {
    const char* name;
    std::function<void(GmailClient&)> call;
    std::string expected;
  } cases[] = {
      {"get_message", [](GmailClient& c) { c.get_message("nope"); }, "get_message(nope) failed: " + not_found},
      {"get_thread", [](GmailClient& c) { c.get_thread("nope"); }, "get_thread(nope) failed: " + not_found},
      {"fetch_attachment_bytes", [](GmailClient& c) { c.fetch_attachment_bytes("m1", "missing"); },
       "fetch_attachment_bytes(m1, missing) failed: " + not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { c.call(client()); }), c.expected);
  }

  // The listing calls take no id that could be unknown, so their failures are injected. Their
  // texts name the operation without parentheses, while get_thread also shows its id.
  const struct {
    const char* name;
    std::string path;
    std::function<void(GmailClient&)> call;
    std::string expected;
  } injected[] = {
      {"list_messages", MAILBOX + "/messages", [](GmailClient& c) { c.list_messages("", 10); },
       "list_messages failed: HTTP 500: Backend Error"},
      {"list_threads", MAILBOX + "/threads", [](GmailClient& c) { c.list_threads("", 10); },
       "list_threads failed: HTTP 500: Backend Error"},
      {"get_thread", MAILBOX + "/threads/t1", [](GmailClient& c) { c.get_thread("t1"); },
       "get_thread(t1) failed: HTTP 500: Backend Error"},
  };
  for (const auto& c : injected) {
    SCOPED_TRACE(c.name);
    // Set again for each row, since an injected failure is spent on one request.
    rest_.fail_next("GET", c.path, 500, BACKEND_ERROR);
    EXPECT_EQ(error_of([&] { c.call(client()); }), c.expected);
  }
}

// An empty id is the caller's mistake, so the text says what is required and carries no HTTP
// status. Attachments need both ids and give the same text whichever one is empty.
TEST_F(GmailClientTest, EmptyIdsFailBeforeAnyRequest) {
  const struct {
    const char* name;
    std::function<void(GmailClient&)> call;
    std::string expected;
  } cases[] = {
      {"message", [](GmailClient& c) { c.get_message(""); }, "get_message requires a non-empty message_id"},
      {"thread", [](GmailClient& c) { c.get_thread(""); }, "get_thread requires a non-empty thread_id"},
      {"attachment message", [](GmailClient& c) { c.fetch_attachment_bytes("", "a"); },
       "fetch_attachment_bytes requires a non-empty message_id and attachment_id"},
      {"attachment id", [](GmailClient& c) { c.fetch_attachment_bytes("m1", ""); },
       "fetch_attachment_bytes requires a non-empty message_id and attachment_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { c.call(client()); }), c.expected);
  }
  // Covers all the rows together: not one of them reached the mailbox.
  EXPECT_TRUE(gmail_requests().empty());
}

TEST_F(GmailClientTest, FetchesAttachmentBytes) {
  // The NUL and the 0xFF byte must come back untouched. Message bodies have invalid UTF-8
  // replaced, which would corrupt a file.
  EXPECT_EQ(client().fetch_attachment_bytes("m1", "att-pdf"), std::string("%PDF-1.4 \x00\xFF", 11));
  EXPECT_EQ(gmail_.attachment_gets("m1"), 1);
}

TEST_F(GmailClientTest, UndecodableAttachmentDataIsAnError) {
  // The path stops before the attachment id, since a canned answer is matched by the start of the
  // path.
  rest_.fail_next("GET", MAILBOX + "/messages/m1/attachments/", 200, R"({"size": 3, "data": "%%%"})");
  // A body part with broken base64 is left out with a warning, but here the data is the whole
  // result, so the call fails.
  EXPECT_EQ(error_of([&] { client().fetch_attachment_bytes("m1", "att-pdf"); }),
            "fetch_attachment_bytes(m1, att-pdf) failed: the attachment data is not valid base64");
}

// The file name is cut to its last component, and a name with no usable one becomes "attachment".
// The folder is trimmed, "~" leads to the home folder, and other relative paths are placed under
// it as well. In "~//etc" the extra slash must be removed before joining, because std::filesystem
// lets an absolute right-hand path replace the left one.
TEST_F(GmailClientTest, ResolvesAttachmentDestinations) {
  const fs::path home = dir_ / "home";
  const struct {
    const char* name;
    std::string file_name;
    std::string directory;
    fs::path expected;
  } cases[] = {
      {"plain", "a.pdf", "/data/in", "/data/in/a.pdf"},
      {"traversal reduced to the last component", "../../.ssh/authorized_keys", "/data/in", "/data/in/authorized_keys"},
      {"home folder", "a.pdf", "~/Downloads", home / "Downloads/a.pdf"},
      {"bare tilde", "a.pdf", "~", home / "a.pdf"},
      {"doubled slash after the tilde stays in the home folder", "a.pdf", "~//etc", home / "etc/a.pdf"},
      {"tilde with a trailing slash", "a.pdf", "~/", home / "a.pdf"},
      {"blanks trimmed", "a.pdf", "  /data/in \t", "/data/in/a.pdf"},
      {"another person's tilde is a folder in the home, like any relative path", "a.pdf", "~other/x",
       home / "~other/x/a.pdf"},
      {"empty name", "", "/data/in", "/data/in/attachment"},
      {"name ending in a slash", "folder/", "/data/in", "/data/in/attachment"},
      {"dot-dot name", "..", "/data/in", "/data/in/attachment"},
      {"dot name", "x/.", "/data/in", "/data/in/attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client().resolve_attachment_destination(c.file_name, c.directory), c.expected);
  }
  const std::string no_default =
      "download_attachment requires a non-empty destination_dir -- there is no default. Pass ~/Downloads (or another "
      "location the user asked for) if this attachment is a deliverable the user should find afterward, or your own "
      "working/scratch directory if you're only downloading it to read or process it yourself.";
  // Blank means empty after trimming, so tabs and line breaks count too.
  for (const std::string blank : {"", "   ", "\t\n"}) {
    SCOPED_TRACE("blank '" + blank + "'");
    EXPECT_EQ(error_of([&] { client().resolve_attachment_destination("a.pdf", blank); }), no_default);
  }
  // Resolving a destination only computes a path; no folder has been created by any of the cases.
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(GmailClientTest, DownloadsIntoTheChosenFolderOnly) {
  const fs::path folder = dir_ / "out";
  const SavedAttachment saved =
      client().download_attachment("m1", "att-keys", "../../.ssh/authorized_keys", folder.string());
  // The returned path and name are those actually used, not the name that was passed in.
  EXPECT_EQ(saved.path, folder / "authorized_keys");
  EXPECT_EQ(saved.name, "authorized_keys");
  EXPECT_EQ(saved.size_bytes, 16);
  EXPECT_EQ(read_file(folder / "authorized_keys"), "ssh-ed25519 AAAA");
  // These are the places one and two levels above the target folder. The unreduced name, followed
  // from "out", would lead to the second.
  EXPECT_FALSE(fs::exists(dir_ / ".ssh"));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / ".ssh/authorized_keys"));
}

TEST_F(GmailClientTest, DownloadsIntoTheHomeFolderReplacingAFile) {
  const fs::path target = dir_ / "home/Downloads/report.pdf";
  // The old content is longer than the new, so a save that wrote over it without shortening the
  // file would leave a tail and fail the exact comparison.
  write_file(target, "an older, longer file of the same name");
  const SavedAttachment saved = client().download_attachment("m1", "att-pdf", "report.pdf", "~/Downloads");
  EXPECT_EQ(saved.path, target);
  EXPECT_EQ(read_file(target), std::string("%PDF-1.4 \x00\xFF", 11));

  // Without a name the attachment id names the file.
  const SavedAttachment unnamed = client().download_attachment("m1", "att-keys", "", "~/Downloads");
  // The id takes over before the destination is resolved; resolve_attachment_destination given an
  // empty name would answer "attachment".
  EXPECT_EQ(unnamed.path, dir_ / "home/Downloads/att-keys");
  EXPECT_TRUE(fs::exists(unnamed.path));
}

TEST_F(GmailClientTest, CreatesMissingFoldersAndReportsWriteFailures) {
  // None of a, b or c exists yet, so the save has to create the whole chain.
  const SavedAttachment nested = client().save_attachment_bytes("x", "n.txt", (dir_ / "a/b/c").string());
  EXPECT_EQ(read_file(nested.path), "x");

  write_file(dir_ / "plain-file", "not a folder");
  // A regular file stands where a parent folder is needed, so the folder cannot be created. The
  // error names that file as well as the full destination.
  const fs::path blocked = dir_ / "plain-file/sub";
  EXPECT_EQ(error_of([&] { client().save_attachment_bytes("x", "n.txt", blocked.string()); }),
            "Could not save to '" + (blocked / "n.txt").string() + "': '" + (dir_ / "plain-file").string() +
                "' is not a folder. Nothing was saved; choose a different destination_dir.");
  EXPECT_FALSE(fs::exists(blocked));

  // A link planted at the attachment's name is refused, not followed.
  write_file(dir_ / "victim", "keep me");
  // The link sits in a folder that exists and can be written to, as the save above showed, so the
  // link is the only reason to refuse.
  fs::create_symlink(dir_ / "victim", dir_ / "a/b/c/planted.txt");
  EXPECT_EQ(error_of([&] { client().save_attachment_bytes("x", "planted.txt", (dir_ / "a/b/c").string()); }),
            "Could not save to '" + (dir_ / "a/b/c/planted.txt").string() +
                "': a symbolic link has that name, and a save never follows one. Nothing was saved; choose a "
                "different destination_dir.");
  // Shows that the refusal came before any write reached the link's target.
  EXPECT_EQ(read_file(dir_ / "victim"), "keep me");
}

// The whole-daemon tests seed the fake server from a JSON fixture.
TEST_F(GmailClientTest, ReadsAMailboxSeededFromAFixture) {
  gmail_.load_fixture(json::parse(R"({
    "email": "fixture@example.com",
    "messages": [{"id": "f1", "thread_id": "ft", "headers": [["Subject", "Scan"], ["From", "x@example.com"]],
                  "text": "see scan", "labels": ["INBOX"],
                  "attachments": [{"name": "scan.png", "mime_type": "image/png", "base64": "iVBORw0K",
                                   "attachment_id": "png-1"}]}],
    "threads": {"ft": "see scan"}
  })"));
  EXPECT_EQ(client().check_connection(), "fixture@example.com");
  const GmailMessage message = client().get_message("f1");
  EXPECT_EQ(message.subject, "Scan");
  EXPECT_EQ(message.body_text, "see scan");
  // The eight base64 characters in the fixture decode to six bytes, and that decoded count is the
  // reported size.
  EXPECT_EQ(message.attachments, (std::vector<Attachment>{{"scan.png", "image/png", 6, "png-1"}}));
  EXPECT_EQ(client().fetch_attachment_bytes("f1", "png-1"), "\x89PNG\r\n");
  EXPECT_EQ(client().list_threads("scan", 10), (std::vector<ThreadSummary>{{"ft", "see scan"}}));
}

// Every read of the client is held to the one retry policy.
TEST_F(GmailClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  // Covers a listing and the read of a single message, both through the fixture's one client. The
  // lambdas reduce the results to a number so both fit the same table.
  testing::expect_retry_policy(
      rest_, "Gmail",
      {{"list_messages", "GET", MAILBOX + "/messages", [&] { return client().list_messages("", 10).size(); }},
       {"get_message", "GET", MAILBOX + "/messages/m1", [&] { return client().get_message("m1").id.size(); }}});
}

}  // namespace
}  // namespace corvane::connectors
