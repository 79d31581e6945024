// GmailClient's writes against the Gmail fake: reply targets, drafts as
// Gmail stores them, the attachment rules, labels (nested ones included),
// archiving, and filters with their delete-then-create replacement.
#include "corvane/connectors/google/gmail/gmail_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/call/service_client_error.hpp"
#include "fakes/gmail_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

// Path prefix of the mailbox calls. writes() uses it to tell them from other traffic on the same
// fake, and the tests append "/labels", "/drafts" or "/settings/filters" to pick out requests or
// to make them fail.
const std::string MAILBOX = "/gmail/v1/users/me";

// An address argument as the connector reads it.
gmail::MailAddresses addresses(const std::string& text) {
  // Text that does not parse fails the test without ending it: EXPECT_TRUE records the failure
  // with the text, and value_or lets the test go on with an empty list.
  auto parsed = gmail::parse_recipients(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(gmail::MailAddresses{});
}

// For tests that are not about recipients: one To argument, with Cc and Bcc left empty.
DraftRecipients to_only(const std::string& to) { return DraftRecipients{.to = addresses(to), .cc = {}, .bcc = {}}; }

// Runs the operation and returns the text of the GmailClientError it throws. An empty result means
// nothing was thrown, so comparing with an expected message also fails when the call succeeds.
// Exceptions of unrelated types are not caught here and fail the test by themselves.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const GmailClientError& e) {
    return e.what();
  }
  return "";
}

// Sets up a signed-in client on a mailbox with two messages. One RestFake records the requests,
// with the OAuth and Gmail fakes both built on it, so a test can look at the mailbox state and
// also at the exact calls that led to it. GoogleTest builds a new fixture for each test, so
// labels, drafts and filters do not carry over between tests, though they do between the cases of
// one table.
class GmailClientWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to know the same refresh token that the credentials below carry.
    oauth_.add_refresh_token("refresh-1");
    GoogleCredentials credentials;
    credentials.token = oauth_.issue_access_token();
    credentials.refresh_token = "refresh-1";
    credentials.token_uri = oauth_.token_uri();
    credentials.client_id = oauth_.client_id();
    credentials.client_secret = oauth_.client_secret();
    credentials.scopes = GMAIL_SCOPES;
    // An hour ahead, so the stored access token still counts as current while the test runs.
    credentials.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    // Written before the client is built, since the client is given only the path of this file.
    write_file(dir_ / "credentials/token.json", credentials.to_file_text());
    // m1 is the awkward message for replies: Cc repeats the person in other letter case, the
    // sender, and Bo from To; the subject already has a reply prefix in capitals; and References
    // names an earlier message.
    gmail_.add_message("m1", "t1",
                       {{"From", "Ann <ann@example.com>"},
                        {"To", "me@example.com, Bo <bo@example.com>"},
                        {"Cc", "ME@Example.com, ann@example.com, Cy <cy@outside.example>, bo@example.com"},
                        {"Subject", "RE: Budget"},
                        {"Message-ID", "<m1@mail.example>"},
                        {"References", "<m0@mail.example>"}},
                       "Numbers.", "");
    // m2 is the plain counterpart: no Cc, no References and no reply prefix, but a sender name
    // outside ASCII, which the encoding test needs.
    gmail_.add_message("m2", "t2",
                       {{"From", "Jörg Müller <jorg@example.com>"},
                        {"To", "me@example.com"},
                        {"Subject", "Budget"},
                        {"Message-ID", "<m2@mail.example>"}},
                       "Hallo.", "");
    client_ = std::make_unique<GmailClient>(json{{"installed", oauth_.google_section()}},
                                            dir_ / "credentials/token.json");
    // Attachment paths starting with "~/" resolve under this folder, so the tests do not depend on
    // the real home directory.
    client_->set_home_directory(dir_ / "home");
    fs::create_directories(dir_ / "home");
  }

  // The mailbox requests that are not GETs, in the order recorded. Lookups are left out, so an
  // empty result means that nothing was changed, not that nothing was asked.
  std::vector<fakes::RestRequest> writes() const {
    std::vector<fakes::RestRequest> out;
    for (auto& request : rest_.requests()) {
      if (request.method != "GET" && request.path.starts_with(MAILBOX)) out.push_back(std::move(request));
    }
    return out;
  }

  // Looks a label up by its exact name, letter case included, unlike the client's own matching. An
  // empty string means there is no such label, which some tests use to check absence.
  std::string label_id(const std::string& name) const {
    for (const auto& label : gmail_.labels()) {
      if (label["name"] == name) return label["id"];
    }
    return "";
  }

  // Order matters here: members are initialized in the order they are declared, and both fakes
  // below take rest_ in their initializers. client_ comes last and so is destroyed first, while
  // the fakes still exist.
  fakes::RestFake rest_;
  fakes::GoogleOAuthFake oauth_{rest_};
  // The Gmail fake asks the OAuth fake about each token it checks, so a token counts as valid here
  // only if the OAuth fake says so.
  fakes::GmailFake gmail_{rest_, [this](const std::string& token) { return oauth_.is_valid_access_token(token); }};
  TempDir dir_;
  std::unique_ptr<GmailClient> client_;
};

// --- Replies ----------------------------------------------------------------

TEST_F(GmailClientWritesTest, ReplyTargets) {
  struct Case {
    std::string name;
    std::string message_id;
    bool reply_all;
    std::string cc;
    std::string subject;
    std::vector<std::string> final_cc;
    std::string references;
  };
  // Traced for the first case: To gives the person, dropped, and Bo; Cc gives the person again,
  // the sender Ann, Cy and Bo again, of which only Cy is new; the argument adds dee, and BO is a
  // repeat in capitals. That leaves Bo, Cy, dee, in the order To, Cc, argument.
  const std::vector<Case> cases = {
      // The person (in any case, on To and Cc) and the sender are never
      // copied; a repeat is taken once, as first written.
      {"reply-all keeps RE: and copies To and Cc", "m1", true, "dee@example.com, BO@example.com", "RE: Budget",
       {"Bo <bo@example.com>", "Cy <cy@outside.example>", "dee@example.com"}, "<m0@mail.example> <m1@mail.example>"},
      {"reply copies only the cc argument", "m1", false, "dee@example.com, Ann <ANN@example.com>", "RE: Budget",
       {"dee@example.com"}, "<m0@mail.example> <m1@mail.example>"},
      {"a plain subject gets Re:", "m2", false, "", "Re: Budget", {}, "<m2@mail.example>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplyTarget target =
        client_->resolve_reply_target(c.message_id, c.reply_all, "me@example.com", addresses(c.cc));
    EXPECT_EQ(target.subject, c.subject);
    std::vector<std::string> copied;
    // Compared in display form, so the name and the letter case of the first mention count too,
    // not just the address.
    for (const auto& copy : target.final_cc) copied.push_back(gmail::display_form(copy));
    EXPECT_EQ(copied, c.final_cc);
    EXPECT_EQ(target.references, c.references);
    // The reply belongs to the thread of the message it answers.
    EXPECT_EQ(target.thread_id, c.message_id == "m1" ? "t1" : "t2");
  }
  // Two of the cases resolve m1, and each needs a single read in the metadata format, which
  // carries headers without the body.
  EXPECT_EQ(gmail_.message_gets("m1", "metadata"), 2);
  // The text names create_reply_draft although the check already happens while the target is being
  // resolved.
  EXPECT_EQ(error_of([&] { client_->resolve_reply_target("", true, "", {}); }),
            "create_reply_draft requires a non-empty message_id");
  // Gmail's own status and message are kept, behind the call and the id that failed.
  EXPECT_EQ(error_of([&] { client_->resolve_reply_target("nope", true, "", {}); }),
            "get_message(nope) failed: HTTP 404: Requested entity was not found.");
}

TEST_F(GmailClientWritesTest, ReplyDraftIsThreadedAndEncoded) {
  const ReplyTarget target =
      client_->resolve_reply_target("m2", false, "me@example.com", addresses("Zoë <zoe@example.com>"));
  const ReplyDraft draft = client_->create_reply_draft(target, {.body = "Danke"}, {}, false);
  // Converting to plain json sorts the keys, so this compares the content of the result and not
  // its key order.
  EXPECT_EQ(json(draft.to_json()), json({{"draft_id", "r-1"},
                                         {"thread_id", "t2"},
                                         {"to", "Jörg Müller <jorg@example.com>"},
                                         {"cc", "Zoë <zoe@example.com>"},
                                         {"subject", "Re: Budget"}}));
  const json stored = gmail_.drafts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["thread_id"], "t2");
  EXPECT_EQ(stored[0]["subject"], "Re: Budget");
  // The fake's decoded view gives the name back in full; the raw headers further down show how it
  // was actually sent.
  EXPECT_EQ(stored[0]["to"], json::parse(R"([{"name":"Jörg Müller","address":"jorg@example.com"}])"));
  // Each header is stored as a name and value pair. The map makes lookup simple, but a repeated
  // name would keep only its last value.
  std::map<std::string, std::string> headers;
  for (const auto& header : stored[0]["headers"]) headers[header[0]] = header[1];
  // The display name is an encoded word; the address stays plain ASCII.
  EXPECT_EQ(headers["To"], "=?UTF-8?b?SsO2cmcgTcO8bGxlcg==?= <jorg@example.com>");
  // The name alone is encoded: "Zoë" is four bytes in UTF-8, 5A 6F C3 AB, which gives Wm/Dqw== in
  // base64.
  EXPECT_EQ(headers["Cc"], "=?UTF-8?b?Wm/Dqw==?= <zoe@example.com>");
  EXPECT_EQ(headers["In-Reply-To"], "<m2@mail.example>");
  // m2 has no References of its own, so the chain starts with its Message-ID and equals
  // In-Reply-To. For m1 the chain would be its old References followed by its own id.
  EXPECT_EQ(headers["References"], "<m2@mail.example>");
  EXPECT_EQ(stored[0]["parts"][0]["text"], "Danke");
}

TEST_F(GmailClientWritesTest, ReplyHeadersFromTheMessageWithLineBreaksAreRefused) {
  // The Subject value holds a CRLF followed by text shaped like a header. Written out as it
  // stands, it would add a Bcc line to the reply.
  const json headers = json::array({{{"name", "From"}, {"value", "x@example.com"}},
                                    {{"name", "Subject"}, {"value", "Hi\r\nBcc: spy@example.net"}}});
  gmail_.add_message_resource(
      {{"id", "m3"}, {"threadId", "t3"}, {"payload", {{"mimeType", "text/plain"}, {"headers", headers}}}});
  // Resolving and creating run inside one lambda, so the test demands the refusal without fixing
  // which of the two steps raises it.
  EXPECT_EQ(error_of([&] {
              client_->create_reply_draft(client_->resolve_reply_target("m3", false, "", {}), {.body = "ok"}, {}, false);
            }),
            "email header Subject must not contain line breaks");
  EXPECT_TRUE(gmail_.drafts().empty());
}

// --- New drafts and attachments ------------------------------------------------

TEST_F(GmailClientWritesTest, NewDraftCarriesItsHeadersAndIsNeverSent) {
  const NewDraft draft = client_->create_draft(
      {.to = addresses("Bo <bo@example.com>"), .cc = addresses("cy@example.com"), .bcc = addresses("dee@example.com")},
      "Plan", {.body_markdown = "**Hi**"});
  // The result reports neither cc nor bcc; that they were kept is checked on the stored draft
  // below.
  EXPECT_EQ(json(draft.to_json()), json({{"draft_id", "r-1"}, {"to", "Bo <bo@example.com>"}, {"subject", "Plan"}}));
  const auto sent = writes();
  // One write in all, and it goes to the drafts collection, so no send request was made.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, MAILBOX + "/drafts");
  // Without a threadId the draft is not attached to an existing conversation, unlike a reply.
  EXPECT_FALSE(sent[0].json()["message"].contains("threadId"));
  const json stored = gmail_.drafts()[0];
  // A Markdown body is stored as alternatives of the same content rather than as a single text
  // part.
  EXPECT_EQ(stored["mime_type"], "multipart/alternative");
  EXPECT_EQ(stored["cc"][0]["address"], "cy@example.com");
  EXPECT_EQ(stored["bcc"][0]["address"], "dee@example.com");
}

TEST_F(GmailClientWritesTest, AttachmentRules) {
  const fs::path home = dir_ / "home";
  write_file(home / "docs/report.pdf", "%PDF-1.4");
  // Three files of 7,000,000 bytes come to 21,000,000, over the 18MB limit, while any two make
  // 14,000,000 and would fit. So the total is what trips the rule, not a single file.
  const std::string seven_mb(7'000'000, 'x');
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_file(home / name, seven_mb);
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string error;
  };
  // The messages quote the path as the caller wrote it, with "~" left in place, not the expanded
  // path.
  const std::vector<Case> cases = {
      {"a blank path", {"  "}, "attachments: empty file path"},
      {"a missing file", {"~/nothing.pdf"}, "attachments: no such file: '~/nothing.pdf'"},
      {"a folder", {"~/docs"}, "attachments: '~/docs' is a directory, not a regular file. Choose a regular file."},
      {"over the cap in total", {"~/a.bin", "~/b.bin", "~/c.bin"},
       "attachments: total size exceeds the 18MB limit this draft can carry (Gmail's own cap is ~25MB including "
       "base64 encoding overhead)"},
      {"none", {}, "create_draft_with_attachments requires at least one attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { client_->create_draft_with_attachments(to_only("a@example.com"), "s", {.body = "b"}, c.paths); }),
              c.error);
  }
  // No refused case left a draft behind, which also makes the draft created next the one at index
  // 0.
  EXPECT_TRUE(gmail_.drafts().empty());

  // Only the last component leaves the machine.
  client_->create_draft_with_attachments(to_only("a@example.com"), "s", {.body = "b"}, {" ~/docs/report.pdf "});
  // Part 0 is the body and part 1 the attachment. The path was passed with spaces around it, and
  // the file was still found.
  const json parts = gmail_.drafts()[0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["filename"], "report.pdf");
  EXPECT_EQ(parts[1]["mime_type"], "application/pdf");
  // The eight bytes of "%PDF-1.4" written above.
  EXPECT_EQ(parts[1]["size"], 8);
}

// --- Labels and archiving ---------------------------------------------------------

TEST_F(GmailClientWritesTest, CreateLabelMakesParentsFirst) {
  // Lower case on purpose: "Home/Garden" must accept this label as its parent and not make a
  // second "Home".
  gmail_.add_user_label("home");
  struct Case {
    std::string name;
    std::string label_name;
    std::vector<std::string> created;  // names, in request order
    std::string result_name;
  };
  // The cases run in order on one mailbox and their labels stay. For the third, splitting "
  // /Trips/ / Rome/ " at the slashes and trimming gives blank, Trips, blank, Rome, blank; dropping
  // the blanks leaves Trips/Rome.
  const std::vector<Case> cases = {
      {"both missing", "Work/Projects", {"Work", "Work/Projects"}, "Work/Projects"},
      {"parent in another case", "Home/Garden", {"Home/Garden"}, "Home/Garden"},
      {"blank pieces dropped", " /Trips/ / Rome/ ", {"Trips", "Trips/Rome"}, "Trips/Rome"},
      {"flat", "Receipts", {"Receipts"}, "Receipts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts only its own POSTs.
    rest_.clear_requests();
    const GmailLabel label = client_->create_label(c.label_name);
    std::vector<std::string> created;
    for (const auto& request : rest_.requests_to("POST", MAILBOX + "/labels")) created.push_back(request.json()["name"]);
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(label.name, c.result_name);
    // The label returned is the innermost one, not a parent made on the way.
    EXPECT_EQ(label.id, label_id(c.result_name));
    EXPECT_EQ(label.type, "user");
  }
  rest_.clear_requests();
  // Matches the "Work/Projects" of the first case regardless of letter case. The check comes
  // before any write, so no "WORK" parent is made either.
  EXPECT_EQ(error_of([&] { client_->create_label("WORK/projects"); }),
            "create_label('WORK/projects') failed: label already exists");
  // Only blank pieces remain after the split, so this counts as an empty name.
  EXPECT_EQ(error_of([&] { client_->create_label(" / "); }), "create_label requires a non-empty label_name");
  EXPECT_TRUE(writes().empty());
}

TEST_F(GmailClientWritesTest, LabelsOnMessages) {
  const std::string work = gmail_.add_user_label("Work");
  // An existing name in any case is reused; a new one is created flat.
  EXPECT_EQ(client_->add_label("m1", "work"), (nlohmann::ordered_json{{"message_id", "m1"}, {"label_added", "work"}}));
  // Unlike create_label, add_label makes no parents: the slash stays part of one name, and
  // "Travel" must not exist afterwards.
  client_->add_label("m1", "Travel/2024");
  const std::string travel = label_id("Travel/2024");
  EXPECT_FALSE(travel.empty());
  EXPECT_TRUE(label_id("Travel").empty());
  EXPECT_EQ(gmail_.message_labels("m1"), (std::vector<std::string>{"INBOX", work, travel}));

  rest_.clear_requests();
  // Removing an unknown label is not an error. The result carries a note instead, and no label is
  // created just to be taken off. ordered_json compares key order as well, so the order of the
  // fields is fixed here.
  EXPECT_EQ(client_->remove_label("m1", "Nowhere"),
            (nlohmann::ordered_json{{"message_id", "m1"}, {"label_removed", "Nowhere"}, {"note", "label not found"}}));
  EXPECT_TRUE(writes().empty());
  // Finds "Work" in spite of the letter case, as add_label does.
  client_->remove_label("m1", "WORK");
  EXPECT_EQ(client_->archive_message("m1"), (nlohmann::ordered_json{{"message_id", "m1"}, {"archived", true}}));
  // Archiving takes off INBOX and leaves the other labels alone, so only the travel label is left.
  EXPECT_EQ(gmail_.message_labels("m1"), (std::vector<std::string>{travel}));

  EXPECT_EQ(error_of([&] { client_->archive_message("gone"); }),
            "archive_message(gone) failed: HTTP 404: Requested entity was not found.");
  EXPECT_EQ(error_of([&] { client_->add_label("gone", "Work"); }),
            "add_label(gone, 'Work') failed: HTTP 404: Requested entity was not found.");
}

// A label write holds to what its card showed: the label it named, or that
// it makes one. A label gone since is not made again, and one made since
// is not taken for the card's; for a filter, before anything is written.
TEST_F(GmailClientWritesTest, LabelWritesHoldToTheLabelsTheirCardShowed) {
  const std::string work = gmail_.add_user_label("Work");
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string refusal;
  };
  // The last argument of add_label and remove_label is the label id the card showed; an empty one
  // means the card promised a new label. The lambdas are only stored here and run in the loop
  // below, after the mailbox has changed.
  const std::vector<Case> cases = {
      {"added, deleted since", [&] { client_->add_label("m1", "Work", work); },
       "Gmail label 'Work' was not added: it was deleted or renamed after the approval card was built."},
      {"made, made since", [&] { client_->add_label("m1", "Fresh", ""); },
       "Gmail label 'Fresh' was not added: a label of that name was made after the approval card was built."},
      {"removed, replaced since", [&] { client_->remove_label("m1", "Fresh", work); },
       "Gmail label 'Fresh' was not removed: it was replaced after the approval card was built."},
      {"filter, deleted since",
       [&] {
         // shown_labels is keyed by the name in lower case. "New" could rightly be created, but
         // "Work" is gone, so the call must stop before making "New"; otherwise a refused filter
         // would leave a stray label behind.
         client_->create_filter({.from_address = "a@example.com",
                                 .add_label_names = "Work, New",
                                 .shown_labels = std::map<std::string, std::string>{{"work", work}, {"new", ""}}});
       },
       "Gmail label 'Work' was not applied: it was deleted or renamed after the approval card was built."},
  };
  // These two lines are the change "since the card": Work disappears while its old id lives on in
  // the variable, and a Fresh appears that no card has shown.
  gmail_.delete_label(work);
  const std::string fresh = gmail_.add_user_label("Fresh");
  const std::size_t labels = gmail_.labels().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.clear_requests();
    try {
      c.write();
      ADD_FAILURE() << "written";
    } catch (const WriteNotCompletedError& error) {
      // Only the start of the message is compared, so the advice that follows it can be reworded
      // freely.
      EXPECT_EQ(std::string(error.what()).substr(0, c.refusal.size()), c.refusal);
    }
    EXPECT_TRUE(writes().empty());
  }
  // Taken over all cases together: no label made, no filter written, and the message still has
  // only INBOX.
  EXPECT_EQ(gmail_.labels().size(), labels);
  EXPECT_TRUE(gmail_.filters().empty());
  EXPECT_EQ(gmail_.message_labels("m1"), std::vector<std::string>{"INBOX"});

  // As shown, it goes ahead, making only the label its card said it makes.
  client_->add_label("m1", "Fresh", fresh);
  // No label has this name yet, so the empty id agrees with the mailbox and the label is made.
  // That accounts for the one extra label counted next.
  client_->add_label("m1", "Brand New", "");
  EXPECT_EQ(gmail_.labels().size(), labels + 1);
  EXPECT_EQ(gmail_.message_labels("m1"), (std::vector<std::string>{"INBOX", fresh, label_id("Brand New")}));
}

// --- Filters -------------------------------------------------------------------------

TEST_F(GmailClientWritesTest, CreateFilterSendsCriteriaAndActionsInOrder) {
  // B exists and A does not, so creating the filter also has to create A and use its new id.
  const std::string b = gmail_.add_user_label("B");
  const GmailFilter filter = client_->create_filter({.from_address = "boss@example.com",
                                                     .has_attachment = true,
                                                     .add_label_names = "A, B",
                                                     .archive = true,
                                                     .mark_as_read = true,
                                                     .star = true,
                                                     .forward_to = "me+boss@example.com"});
  const std::string a = label_id("A");
  const auto posted = rest_.requests_to("POST", MAILBOX + "/settings/filters");
  ASSERT_EQ(posted.size(), 1u);
  // Arrays are compared in order: STARRED comes first, then the labels as named, A before B,
  // although B is the older one. Archiving becomes the removal of INBOX, and marking as read the
  // removal of UNREAD. The real ids are spliced in between the raw string pieces.
  EXPECT_EQ(posted[0].json(), json::parse(R"({"criteria": {"from": "boss@example.com", "hasAttachment": true},
      "action": {"addLabelIds": ["STARRED", ")" + a + R"(", ")" + b + R"("], "removeLabelIds": ["INBOX", "UNREAD"],
                 "forward": "me+boss@example.com"}})"));
  EXPECT_EQ(filter.id, gmail_.filters()[0]["id"]);
  EXPECT_EQ(json(filter.action), posted[0].json()["action"]);
  ASSERT_EQ(client_->list_filters().size(), 1u);
}

TEST_F(GmailClientWritesTest, FilterRefusals) {
  const std::string old_id = gmail_.add_filter({{"from", "a@example.com"}}, {{"addLabelIds", {"STARRED"}}});
  struct Case {
    std::string name;
    std::string filter_id;
    FilterSettings settings;
    std::string error;
  };
  // Each case lacks one thing and has the rest, so the expected message can only come from that
  // gap. The text names the method that was called, create or update.
  const std::vector<Case> cases = {
      {"create without criteria", "", {.star = true},
       "create_filter requires at least one criteria field (from_address, to_address, subject, query, or "
       "has_attachment)"},
      {"create without action", "", {.query = "x"},
       "create_filter requires at least one action (add_label_names, archive, mark_as_read, star, or forward_to)"},
      {"update without criteria", old_id, {.star = true},
       "update_filter requires at least one criteria field (from_address, to_address, subject, query, or "
       "has_attachment)"},
      {"update without id", "", {.query = "x", .star = true}, "update_filter requires a non-empty filter_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.clear_requests();
    // The start of the case name decides which method runs, so a case for update_filter has to
    // keep a name beginning with "update".
    const bool update = c.name.starts_with("update");
    EXPECT_EQ(error_of([&] {
                if (update) {
                  client_->update_filter(c.filter_id, c.settings);
                } else {
                  client_->create_filter(c.settings);
                }
              }),
              c.error);
    EXPECT_TRUE(writes().empty());
  }
  // The refused updates came before the delete: the old filter is still there.
  EXPECT_EQ(gmail_.filters().size(), 1u);
}

TEST_F(GmailClientWritesTest, UpdateFilterDeletesThenCreates) {
  const std::string old_id = gmail_.add_filter({{"from", "a@example.com"}}, {{"addLabelIds", {"STARRED"}}});
  const auto replaced = client_->update_filter(old_id, {.subject = "Invoice", .archive = true});
  EXPECT_EQ(replaced["old_id"], old_id);
  EXPECT_NE(replaced["id"], old_id);
  // The whole list is compared, which shows that the update replaces and does not merge: the old
  // sender criterion and the star are gone, and only the new settings remain.
  EXPECT_EQ(gmail_.filters(), json::array({{{"id", replaced["id"]}, {"criteria", {{"subject", "Invoice"}}},
                                            {"action", {{"removeLabelIds", {"INBOX"}}}}}}));

  // A replacement Gmail refuses leaves the person without the old filter,
  // and the text says so in words that may reach the assistant; Gmail's
  // own go to the log.
  const std::string next_id = replaced["id"];
  // Only the creating POST is made to fail. The DELETE before it succeeds, which produces the
  // halfway state this part is about.
  rest_.fail_next("POST", MAILBOX + "/settings/filters", 500,
                  R"({"error":{"code":500,"message":"Backend Error","status":"INTERNAL"}})");
  // Has to exist before the call, so that it catches what the call logs.
  testing::LogCapture log;
  try {
    client_->update_filter(next_id, {.subject = "x", .star = true});
    ADD_FAILURE() << "no error";
  } catch (const WriteNotCompletedError& error) {
    EXPECT_EQ(std::string(error.what()), "Gmail filter '" + next_id +
                                             "' was deleted, but its replacement could not be created: the mailbox "
                                             "now has neither. The original filter is gone; recreate it.");
  }
  // The status and Gmail's wording appear here and not in the exception text above, which is
  // compared in full.
  EXPECT_TRUE(log.contains("deleted the old filter but failed to create its replacement: HTTP 500: Backend Error"));
  EXPECT_TRUE(gmail_.filters().empty());
  // Gone since it was read: nothing takes its place, and the refusal says so.
  rest_.clear_requests();
  try {
    client_->update_filter("nope", {.subject = "x", .star = true});
    ADD_FAILURE() << "replaced";
  } catch (const WriteNotCompletedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Gmail filter 'nope' was not replaced: it was deleted after the approval card was built. Nothing was "
              "written; read the filter list again and make the change on top of what it holds now.");
  }
  // With the old filter already gone, no replacement is posted, so the call cannot turn into a
  // plain create.
  EXPECT_TRUE(rest_.requests_to("POST", MAILBOX + "/settings/filters").empty());
  // A failed delete is a different matter from a filter that is gone: the 500 does not show that
  // the filter is missing, so the error reports the failed delete with Gmail's own text.
  rest_.fail_next("DELETE", MAILBOX + "/settings/filters", 500, R"({"error":{"code":500,"message":"Backend Error"}})");
  EXPECT_EQ(error_of([&] { client_->update_filter("nope", {.subject = "x", .star = true}); }),
            "update_filter(nope) failed to delete existing filter: HTTP 500: Backend Error");
}

}  // namespace
}  // namespace corvane::connectors
