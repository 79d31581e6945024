// Every write tool of the tool registry, through its real connector and
// client against the project's fakes: while its card waits, another client
// changes what the write acts on; the card is then allowed. A write that
// changes or deletes something must stop with a sentence naming what
// changed and write nothing; a write that only adds must leave what exists
// as the other client left it. The guard each tool declares in its table
// decides which of the two the walk expects.
//
// A second walk lands the other client's change later: after the write's
// last read, just before it writes. A write sent with the service's
// precondition is refused by the service all the same, with the same
// sentence, and the request it sent holds the version its card was built
// from; a write declared "read before write" must have read after its card
// (the service offers it nothing more), and is shown not to undo a change
// made elsewhere meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/tasks/tasks_client.hpp"
#include "corvane/connectors/write_guard_world.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/call/safe_errors.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// One write of the walk.
struct GuardCase {
  // The table fills a case by position: args, change, refusal, check. Keep that order; the members
  // after them have default initialisers so that cases() can leave them out.
  json args;
  // Another client's change to what the write acts on, made while its card
  // waits.
  std::function<void()> change;
  // For a write that changes what exists: a part of the refusal, naming
  // what changed. Empty for a write that only adds.
  std::string refusal;
  // After the call: what the other client made is still there, and
  // (for an add) the new item too.
  std::function<void()> check;

  // The late walk: the change landing after the last read, its refusal
  // (empty: the write goes ahead) and the check after. A write that only
  // adds takes `change` and `check` when these are unset. `late_args`
  // (null: `args`) when the late walk needs another target.
  std::function<void()> late_change{};
  // An empty text has a meaning of its own here: the late walk then expects the write to succeed
  // beside the other client's change, not to be refused.
  std::string late_refusal{};
  std::function<void()> late_check{};
  // Default construction gives a JSON null, which is what the late walk tests for. An empty object
  // would count as a target and be sent as the arguments.
  json late_args{};
  // For a write with a precondition: the target's version as the service
  // holds it, read when the card is shown.
  std::function<std::string()> version{};
};

// GoogleTest builds a new fixture for each test, so each test starts from the seeded world. Inside
// one walk, though, all tools share that world and run in registry order, and what one case leaves
// behind is there for the next. Several expected counts below rest on this.
class WriteGuardsTest : public connector_testing::WriteGuardWorld {
 protected:
  WriteGuardsTest() {
    // The home directory lies inside the temporary directory, so the "~/notes.txt" of the
    // attachment cases resolves to the file written here. The protected directory set below is its
    // sibling "data", so the attachment is not inside it.
    home_ = credentials_.path() / "home";
    std::filesystem::create_directories(home_);
    testing::write_file(home_ / "notes.txt", "notes");
    gmail_client_->set_home_directory(home_);
    // The cast holds because this tool is in GmailConnector's table; connector_for() itself
    // returns just the common frame.
    static_cast<GmailConnector*>(connector_for("gmail_create_draft"))
        ->set_protected_directory(credentials_.path() / "data");
    // Seeding needs the clients the base constructor has built, since one contact is labelled
    // through its client. The UI is installed without holding approvals; tests of the repeated
    // call install it again with holding turned on.
    seed();
    ui_ = install(false);
  }

  void seed();
  std::map<std::string, GuardCase> cases();
  void add_late_changes(std::map<std::string, GuardCase>& table);
  // For the repeated call: where the walk's change shows on the card, one
  // in a field the card does not show instead.
  void use_unseen_changes(std::map<std::string, GuardCase>& table);

  // The call as an assistant makes it with approvals held: the first
  // answer is the pending result, a person allows the card, the identical
  // call is made again. `while_waiting` runs after the card is shown and
  // before it is allowed. "(written)", the pending result's status, or the
  // refusal's public text.
  std::string call_allow_repeat(ConnectorFrame& connector, const std::string& tool, const json& args,
                                const std::function<void()>& while_waiting);

  // Approvals held, every write of the registry through call_allow_repeat
  // with its case's arguments: `while_waiting` runs while the tool's card
  // waits, and `then` is handed the tool's case, guard and outcome.
  void repeat_every_write(
      std::map<std::string, GuardCase>& table, const std::function<void(const std::string& tool, GuardCase&)>& while_waiting,
      const std::function<void(const std::string& tool, GuardCase&, WriteGuard, const std::string& outcome)>& then);

  // A metadata update of a Drive file by another client (rename, trash).
  void patch_drive_file(const std::string& id, const json& body) {
    // Goes straight to the REST path with a token of its own instead of through drive_client_. The
    // request still reaches google_.rest and is logged there, so a test that counts requests takes
    // its mark with this in mind.
    GoogleApi(google_.rest.base_url(), google_.oauth.issue_access_token())
        .patch("/drive/v3/files/" + GoogleApi::path_segment(id), body);
  }

  // Another client's deletion of a spreadsheet's tab.
  void delete_tab(const std::string& spreadsheet_id, std::int64_t sheet_id) {
    // Names the tab by its numeric id, so it removes the intended tab even when another one has
    // taken over its title.
    GoogleApi(google_.rest.base_url(), google_.oauth.issue_access_token())
        .post("/v4/spreadsheets/" + GoogleApi::path_segment(spreadsheet_id) + ":batchUpdate",
              {{"requests", json::array({{{"deleteSheet", {{"sheetId", sheet_id}}}}})}});
  }

  // The label ids a message carries now.
  std::vector<std::string> labels_of(const std::string& message_id) const {
    return gmail_.message_labels(message_id);
  }

  std::filesystem::path home_;
  std::shared_ptr<testing::FakeApprovalUI> ui_;
  // Id of the seeded filter, copied into the arguments by cases(); the project label's id below
  // serves where checks compare label ids instead of names.
  std::string filter_id_;
  std::string project_label_;
  // The drafts there were when the other client's change was made.
  std::size_t drafts_before_ = 0;
};

// Entries of `extra` replace the defaults, as update() overwrites equal keys: passing {{"status",
// "completed"}} turns the standard "needsAction" into a finished task.
json task(const std::string& id, const std::string& title, json extra = json::object()) {
  json out{{"id", id}, {"title", title}, {"status", "needsAction"}};
  out.update(extra);
  return out;
}

// The etag includes the quotes that HTTP entity tags carry, and is built from the id, so no two
// seeded events share one. The attendee is the address the connectors hold as the user's own.
json calendar_event(const std::string& id, const std::string& title) {
  return {{"id", id},
          {"summary", title},
          {"etag", "\"seeded-" + id + "\""},
          {"start", {{"dateTime", "2026-07-20T09:00:00+02:00"}}},
          {"end", {{"dateTime", "2026-07-20T10:00:00+02:00"}}},
          {"status", "confirmed"},
          {"attendees", json::array({{{"email", "me@example.com"}}})}};
}

// Most writes that change something get an item of their own, so the change made for one case does
// not upset the next. Where an item serves two cases, as "ev-update" and "plan" do, one of the two
// adds something and leaves the item alone.
void WriteGuardsTest::seed() {
  // Gmail: a message per write, and a filter to replace.
  for (const std::string id : {"gm-draft", "gm-add", "gm-remove", "gm-archive"}) {
    gmail_.add_message(id, "thread-" + id,
                       {{"From", "Ann <ann@example.com>"},
                        {"To", "me@example.com"},
                        {"Subject", "Budget " + id},
                        {"Message-ID", "<" + id + "@mail.example>"}},
                       "Numbers.", "", {}, {"INBOX"});
  }
  // The label has to exist first, because its id is put on the message that the remove case takes
  // it from.
  project_label_ = gmail_.add_user_label("Project");
  gmail_.add_message("gm-remove2", "thread-gm-remove2", {{"From", "Ann <ann@example.com>"}, {"Subject", "Tagged"}},
                     "Tagged.", "", {}, {"INBOX", project_label_});
  // One filter exists from the start; the create case counts on it, and the update case names it
  // by this id.
  filter_id_ = gmail_.add_filter({{"from", "old@example.com"}}, {{"addLabelIds", json::array({"STARRED"})}});

  // Drive, Docs and Sheets.
  drive_.add_file({.id = "plan", .name = "plan.txt", .content = "first", .parents = {"folder-a"},
                   .owners = {"me@example.com"}});
  drive_.add_file({.id = "moved", .name = "moved.txt", .content = "m", .parents = {"folder-a"},
                   .owners = {"me@example.com"}});
  // Three folders are needed: the file starts in A, the tool asks for B and the other client moves
  // it to C. The final parent then tells which of the moves took effect.
  drive_.add_file({.id = "folder-a", .name = "A", .mime_type = "application/vnd.google-apps.folder"});
  drive_.add_file({.id = "folder-b", .name = "B", .mime_type = "application/vnd.google-apps.folder"});
  drive_.add_file({.id = "folder-c", .name = "C", .mime_type = "application/vnd.google-apps.folder"});
  for (const std::string id : {"doc-write", "doc-edit", "doc-format"}) {
    drive_.add_file({.id = id, .name = id + " notes", .mime_type = "application/vnd.google-apps.document",
                     .owners = {"me@example.com"}});
    drive_.add_document(id, json{{"title", id}});
    // A Google Doc's body starts at index 1, so this becomes its first text. A later insertion at
    // the same index lands in front of it and gives "Theirs. alpha beta".
    drive_.edit_document(id, json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "alpha beta\n"}}}}}));
  }
  for (const std::string id : {"sheet-write", "sheet-add", "sheet-rename", "sheet-format", "sheet-insert",
                               "sheet-delete"}) {
    sheets_.add_spreadsheet(id, id, {"Data"});
    // Three distinct rows let a check tell an inserted, deleted or shifted row from one left in
    // place.
    sheets_.set_values(id, "Data", json::array({{"a1", "b1"}, {"a2", "b2"}, {"a3", "b3"}}));
  }

  // Calendar.
  for (const std::string id : {"ev-update", "ev-delete", "ev-visibility", "ev-color"}) {
    calendar_.add_event("primary", calendar_event(id, "Plan " + id));
  }
  // An all-day event whose end date is exclusive, so it covers July 25 alone. The late walk needs
  // a day that already has a working location with an etag; the first walk uses July 24, which is
  // seeded without one.
  calendar_.add_event("primary", {{"id", "wl-home"},
                                  {"etag", "\"seeded-wl-home\""},
                                  {"eventType", "workingLocation"},
                                  {"start", {{"date", "2026-07-25"}}},
                                  {"end", {{"date", "2026-07-26"}}},
                                  {"workingLocationProperties", {{"type", "homeOffice"}}}});

  // Contacts.
  for (const std::string id : {"people/c-update", "people/c-add", "people/c-remove"}) {
    people_.add_person({{"resourceName", id},
                        {"names", json::array({{{"displayName", "Gil Sand"}, {"givenName", "Gil"},
                                                {"familyName", "Sand"}}})},
                        {"metadata", {{"sources", json::array({{{"type", "CONTACT"}}})}}}});
  }
  people_.add_group("contactGroups/team", "Team");
  // The group must exist before this, and the contact must be a member beforehand, or the remove
  // case would have nothing to take away. Checks of the group's members therefore start from this
  // one entry.
  contacts_client_->add_label("people/c-remove", "Team");

  // Tasks.
  tasks_.add_list("list-a", "Home");
  tasks_.add_list("list-b", "Work");
  // The order counts: the checks for completing and reopening read list-a by position,
  // "t-complete" at index 1 and "t-uncomplete" at index 2. Insert new seeded tasks after these.
  tasks_.add_task("list-a", task("t-update", "Call Ann"));
  tasks_.add_task("list-a", task("t-complete", "Pay rent"));
  tasks_.add_task("list-a", task("t-uncomplete", "File taxes", {{"status", "completed"}}));
  tasks_.add_task("list-a", task("t-move", "Pack"));

  // Apps Script.
  script_.add_project({.id = "script-1",
                       .title = "Mailer",
                       .files = json::array({{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "function a() {}"}}})});

  // Slack.
  slack_.add_conversation({{"id", "C1"}, {"name", "general"}, {"is_channel", true}}, {"U1", "U9"});

  // Jira and Confluence.
  atlassian_.add_project({{"key", "PROJ"}, {"name", "Project"}});
  // PROJ-1 is the bystander of the create case, PROJ-2 takes the comment, PROJ-3 the update and
  // PROJ-4 the transition.
  for (const std::string key : {"PROJ-1", "PROJ-2", "PROJ-3", "PROJ-4"}) {
    atlassian_.add_issue({{"key", key},
                          {"fields",
                           {{"summary", "Fix " + key},
                            {"status", {{"name", "To Do"}}},
                            {"issuetype", {{"name", "Task"}}},
                            {"priority", {{"name", "Medium"}}},
                            {"comment", {{"comments", json::array()}}}}}});
  }
  // The transition tool is called with the name "Done", so the issue must offer a transition of
  // that name.
  atlassian_.set_transitions("PROJ-4", json::array({{{"id", "31"}, {"name", "Done"}, {"to", {{"name", "Done"}}}}}));
  atlassian_.add_space({{"id", "100"}, {"key", "ENG"}, {"name", "Engineering"}, {"type", "global"}});
  atlassian_.add_page({{"id", "10"},
                       {"title", "Runbook"},
                       {"spaceId", "100"},
                       {"version", {{"number", 1}, {"createdAt", "2026-01-01T00:00:00Z"}}},
                       {"body", {{"storage", {{"value", "<p>Restart</p>"}}}}}});
}

// Call this after seed(), since the filter case copies filter_id_ into its arguments. The closures
// capture `this` and act when the walk runs them, so building the table changes nothing in the
// fakes.
std::map<std::string, GuardCase> WriteGuardsTest::cases() {
  std::map<std::string, GuardCase> out;
  // --- Gmail ------------------------------------------------------------
  // Drafts only add: the colleague's label on the message stays.
  const auto draft_case = [&](json args) {
    // Six draft tools share this case. The number of drafts is taken after the other client's
    // change and compared with one more, so drafts left by earlier cases do not matter. Starring
    // the same message again still leaves INBOX and STARRED, which keeps the label check the same
    // for all six.
    return GuardCase{std::move(args),
                     [this] {
                       gmail_client_->add_label("gm-draft", "STARRED");
                       drafts_before_ = gmail_.drafts().size();
                     },
                     "",
                     [this] {
                       EXPECT_EQ(gmail_.drafts().size(), drafts_before_ + 1);
                       EXPECT_EQ(labels_of("gm-draft"), (std::vector<std::string>{"INBOX", "STARRED"}));
                     }};
  };
  out["gmail_create_draft"] = draft_case({{"to", "bo@example.com"}, {"subject", "Hi"}, {"body", "Hello"}});
  out["gmail_reply_draft"] = draft_case({{"message_id", "gm-draft"}, {"body", "Thanks"}});
  out["gmail_reply_all_draft"] = draft_case({{"message_id", "gm-draft"}, {"body", "Thanks all"}});
  // Attachments are passed as one string holding a JSON array, hence the escaped quotes.
  out["gmail_create_draft_with_attachments"] = draft_case(
      {{"to", "bo@example.com"}, {"subject", "Notes"}, {"body", "See file"}, {"attachments", "[\"~/notes.txt\"]"}});
  out["gmail_reply_draft_with_attachments"] =
      draft_case({{"message_id", "gm-draft"}, {"body", "File"}, {"attachments", "[\"~/notes.txt\"]"}});
  out["gmail_reply_all_draft_with_attachments"] =
      draft_case({{"message_id", "gm-draft"}, {"body", "Files"}, {"attachments", "[\"~/notes.txt\"]"}});
  // Archiving takes INBOX away, the one label this message had. After the refusal the list must be
  // empty: a label id in it would mean that the tool had written after all.
  out["gmail_add_label"] = {{{"message_id", "gm-add"}, {"label_name", "Project"}},
                            [this] { gmail_client_->archive_message("gm-add"); },
                            "was not labelled: its labels changed ('INBOX' removed) after the approval card was built",
                            [this] { EXPECT_EQ(labels_of("gm-add"), std::vector<std::string>{}); }};
  // Three labels must remain: INBOX, the project label and the other client's STARRED. Two would
  // mean that the refused removal went through.
  out["gmail_remove_label"] = {{{"message_id", "gm-remove2"}, {"label_name", "Project"}},
                               [this] { gmail_client_->add_label("gm-remove2", "STARRED"); },
                               "was not unlabelled: its labels changed ('STARRED' added) after the approval card was built",
                               [this] { EXPECT_EQ(labels_of("gm-remove2").size(), 3u); }};
  // INBOX and IMPORTANT must both be there; had the archive gone ahead, INBOX would be missing.
  out["gmail_archive_message"] = {{{"message_id", "gm-archive"}},
                                  [this] { gmail_client_->add_label("gm-archive", "IMPORTANT"); },
                                  "was not archived: its labels changed ('IMPORTANT' added) after the approval card was built",
                                  [this] { EXPECT_EQ(labels_of("gm-archive").size(), 2u); }};
  // Three filters are the seeded one, the other client's and the new one.
  out["gmail_create_filter"] = {{{"from_address", "new@example.com"}, {"star", true}},
                                [this] { gmail_.add_filter({{"from", "other@example.com"}}, {{"addLabelIds", json::array({"STARRED"})}}); },
                                "",
                                [this] { EXPECT_EQ(gmail_.filters().size(), 3u); }};
  out["gmail_update_filter"] = {{{"filter_id", filter_id_}, {"from_address", "newer@example.com"}, {"star", true}},
                                [this] {
                                  // Gmail filters cannot be edited: a colleague replaces it.
                                  gmail_client_->update_filter(filter_id_, {.from_address = "theirs@example.com", .star = true});
                                },
                                "was not replaced: it was deleted after the approval card was built",
                                [this] {
                                  EXPECT_THAT(gmail_.filters().dump(), HasSubstr("theirs@example.com"));
                                  EXPECT_THAT(gmail_.filters().dump(), ::testing::Not(HasSubstr("newer@example.com")));
                                }};
  // Compared as a superset, so further labels in the mailbox do not matter, but the other
  // client's, the new one and the seeded one must all be there.
  out["gmail_create_label"] = {{{"label_name", "Fresh"}},
                               [this] { gmail_client_->create_label("Theirs"); },
                               "",
                               [this] {
                                 std::vector<std::string> names;
                                 for (const json& label : gmail_.labels()) names.push_back(label["name"]);
                                 EXPECT_THAT(names, ::testing::IsSupersetOf({"Theirs", "Fresh", "Project"}));
                               }};

  // --- Drive, Docs and Sheets ---------------------------------------------
  out["drive_write_file_content"] = {{{"file_id", "plan"}, {"content", "ours"}},
                                     [this] { drive_client_->write_file_content("plan", "theirs"); },
                                     "was not written: it was changed after the approval card was built",
                                     [this] { EXPECT_EQ(drive_.file("plan").content, "theirs"); }};
  out["drive_upload_file"] = {{{"content_base64", "b3Vycw=="}, {"name", "ours.txt"}, {"parent_folder_id", "folder-a"}},
                              [this] { drive_client_->write_file_content("moved", "theirs"); },
                              "",
                              [this] { EXPECT_EQ(drive_.file("moved").content, "theirs"); }};
  // The other client picks folder-c, which is neither the start nor the tool's destination, so the
  // check can tell a refusal from both a completed move and no change at all.
  out["drive_move_file"] = {{{"file_id", "moved"}, {"destination_folder_id", "folder-b"}},
                            [this] { drive_client_->move_file("moved", "folder-c"); },
                            "was not moved: its folders changed after the approval card was built",
                            [this] { EXPECT_EQ(drive_.file("moved").parents, std::vector<std::string>{"folder-c"}); }};
  // Two comments, the other client's and the tool's own; a comment is an addition, so neither may
  // replace the other.
  out["drive_add_comment"] = {{{"file_id", "plan"}, {"comment", "Ours"}},
                              [this] { drive_client_->add_comment("plan", "Theirs"); },
                              "",
                              [this] { EXPECT_EQ(drive_.comments().size(), 2u); }};
  // Helpers of this shape return a closure that holds the id by value. It runs long after the
  // helper has returned, when a captured reference to the parameter would be dangling.
  const auto doc_change = [this](const std::string& id) {
    return [this, id] {
      drive_.edit_document(id, json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "Theirs. "}}}}}));
    };
  };
  // The other client's text must sit directly before the seeded text. Overwriting the document, or
  // replacing "beta" with "gamma", would break up this run of characters.
  const auto doc_kept = [this](const std::string& id) {
    return [this, id] { EXPECT_THAT(drive_.document(id).dump(), HasSubstr("Theirs. alpha beta")); };
  };
  out["drive_write_doc_content"] = {{{"file_id", "doc-write"}, {"markdown", "# Ours"}}, doc_change("doc-write"),
                                    "Google Doc \"doc-write notes\" (doc-write) was not written: it was changed "
                                    "after the approval card was built",
                                    doc_kept("doc-write")};
  out["drive_docs_edit_content"] = {{{"file_id", "doc-edit"}, {"find_text", "beta"}, {"replace_markdown", "gamma"}},
                                    doc_change("doc-edit"),
                                    "Google Doc \"doc-edit notes\" (doc-edit) was not edited: it was changed after "
                                    "the approval card was built",
                                    doc_kept("doc-edit")};
  out["drive_docs_format_content"] = {{{"file_id", "doc-format"}, {"find_text", "beta"}, {"bold", "true"}},
                                      doc_change("doc-format"),
                                      "Google Doc \"doc-format notes\" (doc-format) was not formatted: it was "
                                      "changed after the approval card was built",
                                      doc_kept("doc-format")};
  // One row goes in before index 0 of tab 0, so all the cells move down by one. The `shifted`
  // value below is that state: an empty row, then the three seeded rows.
  const auto row_above = [this](const std::string& id) {
    return [this, id] { drive_client_->insert_dimensions(id, 0, "ROWS", 0, 1, false); };
  };
  const auto rows_of = [this](const std::string& id) { return sheets_.values(id, "Data"); };
  const json shifted = json::array({json::array(), {"a1", "b1"}, {"a2", "b2"}, {"a3", "b3"}});
  // Two rows of two values from A1 cover A1:B2, and the other client writes B2, inside that range.
  // The check expects "theirs" in B2 and the seeded values around it, so not even part of the
  // tool's block may have landed.
  out["drive_sheets_write_range"] = {
      {{"spreadsheet_id", "sheet-write"}, {"range_a1", "Data!A1"}, {"values", R"([["x", "y"], ["z", "w"]])"}},
      [this] { drive_client_->write_sheet_values("sheet-write", "Data!B2", json::array({{"theirs"}})); },
      "was not written: its cells changed after the approval card was built",
      [rows_of] { EXPECT_EQ(rows_of("sheet-write"), json::array({{"a1", "b1"}, {"a2", "theirs"}, {"a3", "b3"}})); }};
  // An added tab touches no existing cell: the other client's A1 stays, and the spreadsheet ends
  // with two tabs.
  out["drive_sheets_add_sheet"] = {{{"spreadsheet_id", "sheet-add"}, {"title", "Ours"}},
                                   [this] { drive_client_->write_sheet_values("sheet-add", "Data!A1", json::array({{"theirs"}})); },
                                   "",
                                   [this, rows_of] {
                                     EXPECT_EQ(rows_of("sheet-add")[0][0], "theirs");
                                     EXPECT_EQ(sheets_.spreadsheet("sheet-add").tabs.size(), 2u);
                                   }};
  out["drive_sheets_rename_sheet"] = {{{"spreadsheet_id", "sheet-rename"}, {"sheet_id", 0}, {"new_title", "Ours"}},
                                      [this] { drive_client_->rename_sheet("sheet-rename", 0, "Theirs"); },
                                      "was not renamed: the tab's title changed (\"Data\" then, \"Theirs\" now) after the approval card was built",
                                      [this] { EXPECT_EQ(sheets_.spreadsheet("sheet-rename").tabs[0].title, "Theirs"); }};
  // After the inserted row, A1:B2 holds other cells than the card showed. The tab must end without
  // any format.
  out["drive_sheets_format_range"] = {{{"spreadsheet_id", "sheet-format"}, {"sheet_id", 0}, {"range_a1", "A1:B2"}, {"bold", "true"}},
                                      row_above("sheet-format"),
                                      "was not formatted: the cells changed after the approval card was built",
                                      [this] { EXPECT_TRUE(sheets_.spreadsheet("sheet-format").tabs[0].formats.empty()); }};
  // The refusal gives the size before and after: one row added to 1000 rows makes 1001. The cells
  // must equal `shifted`, which has the other client's blank row but not a second one.
  out["drive_sheets_insert_dimensions"] = {
      {{"spreadsheet_id", "sheet-insert"}, {"sheet_id", 0}, {"dimension", "ROWS"}, {"start_index", 1}, {"count", 1}},
      row_above("sheet-insert"), "was not changed: the tab's size changed (1000 rows and 26 columns then, 1001 rows and 26 columns now)",
      [rows_of, shifted] { EXPECT_EQ(rows_of("sheet-insert"), shifted); }};
  // This shows what the guard prevents. Index 1 held "a2" when the card was built; after the other
  // client's row above, it holds "a1", so going on would delete a row the person never approved.
  out["drive_sheets_delete_dimensions"] = {
      {{"spreadsheet_id", "sheet-delete"}, {"sheet_id", 0}, {"dimension", "ROWS"}, {"start_index", 1}, {"count", 1}},
      row_above("sheet-delete"), "was not changed: the cells changed after the approval card was built",
      [rows_of, shifted] { EXPECT_EQ(rows_of("sheet-delete"), shifted); }};

  // --- Calendar -----------------------------------------------------------
  const auto retitle = [this](const std::string& id) {
    return [this, id] { calendar_client_->update_event("primary", id, {.title = "Theirs"}, "this", ""); };
  };
  const auto still_theirs = [this](const std::string& id) {
    return [this, id] { EXPECT_EQ(calendar_.event("primary", id)["summary"], "Theirs"); };
  };
  // Six events are the five seeded ones, four plain and one working location, plus the new one.
  // The count holds while no earlier case in the walk has added an event to this calendar.
  out["calendar_create_event"] = {{{"calendar_id", "primary"},
                                   {"title", "Ours"},
                                   {"start_time", "2026-07-21T09:00:00+02:00"},
                                   {"end_time", "2026-07-21T10:00:00+02:00"}},
                                  retitle("ev-update"), "",
                                  [this] {
                                    EXPECT_EQ(calendar_.events("primary").size(), 6u);
                                    EXPECT_EQ(calendar_.event("primary", "ev-update")["summary"], "Theirs");
                                  }};
  out["calendar_update_event"] = {{{"calendar_id", "primary"}, {"event_id", "ev-update"}, {"description", "Agenda"}},
                                  retitle("ev-update"),
                                  "was not updated: it was changed after the approval card was built",
                                  still_theirs("ev-update")};
  // The other client moves the meeting by two hours. The event must still exist afterwards, since
  // deletion was approved for the old time.
  out["calendar_delete_event"] = {{{"calendar_id", "primary"}, {"event_id", "ev-delete"}},
                                  [this] {
                                    calendar_client_->update_event("primary", "ev-delete",
                                                                   {.start_time = "2026-07-20T11:00:00+02:00",
                                                                    .end_time = "2026-07-20T12:00:00+02:00"},
                                                                   "this", "");
                                  },
                                  "was not deleted: it was changed after the approval card was built",
                                  [this] { EXPECT_TRUE(calendar_.has_event("primary", "ev-delete")); }};
  out["calendar_create_out_of_office"] = {{{"title", "Away"},
                                           {"start_time", "2026-07-22T00:00:00+02:00"},
                                           {"end_time", "2026-07-23T00:00:00+02:00"}},
                                          retitle("ev-visibility"), "", still_theirs("ev-visibility")};
  // July 24 has no working location when the card is built, so here the change is that one
  // appears. The tool asks for home and the other client sets an office; a single office left on
  // the calendar shows that theirs was kept.
  out["calendar_set_working_location"] = {{{"date", "2026-07-24"}, {"location", "home"}},
                                          [this] { calendar_client_->set_working_location("2026-07-24", "office", "", "HQ"); },
                                          "was not set: it was changed after the approval card was built",
                                          [this] {
                                            std::size_t offices = 0;
                                            for (const json& event : calendar_.events("primary")) {
                                              // The event type is tested first so that the
                                              // properties are read just on events that have them.
                                              // The comparison gives a bool, which adds 0 or 1;
                                              // the seeded home location adds 0.
                                              offices += event.value("eventType", "") == "workingLocation" &&
                                                         event["workingLocationProperties"]["type"] == "officeLocation";
                                            }
                                            EXPECT_EQ(offices, 1u);
                                          }};
  // The seeded event has no "visibility" field, so its absence proves that the refused write did
  // not happen. The colour case below uses "colorId" in the same way.
  out["calendar_set_event_visibility"] = {{{"calendar_id", "primary"}, {"event_id", "ev-visibility"}, {"visibility", "private"}},
                                          retitle("ev-visibility"),
                                          "was not changed: it was changed after the approval card was built",
                                          [this] { EXPECT_FALSE(calendar_.event("primary", "ev-visibility").contains("visibility")); }};
  out["calendar_set_event_color"] = {{{"calendar_id", "primary"}, {"event_id", "ev-color"}, {"color", "Sage"}},
                                     retitle("ev-color"),
                                     "was not changed: it was changed after the approval card was built",
                                     [this] { EXPECT_FALSE(calendar_.event("primary", "ev-color").contains("colorId")); }};

  // --- Contacts -----------------------------------------------------------
  const auto rename = [this](const std::string& id) {
    return [this, id] { contacts_client_->update_contact(id, {.display_name = "Gil Theirs"}); };
  };
  const auto members = [this] { return people_.members("contactGroups/team"); };
  // The refusal says "Gil Sand" although the contact is "Gil Theirs" by then: it names the item as
  // the card showed it. The tool's notes would be stored under "biographies", so that field must
  // be missing.
  out["contacts_update"] = {{{"resource_name", "people/c-update"}, {"notes", "Ours"}}, rename("people/c-update"),
                            "Contact \"Gil Sand\" (people/c-update) was not updated: it was changed after the "
                            "approval card was built",
                            [this] {
                              const json person = people_.person("people/c-update");
                              EXPECT_FALSE(person.contains("biographies"));
                            }};
  out["contacts_create"] = {{{"display_name", "New Person"}}, rename("people/c-update"), "",
                            [this] { EXPECT_THAT(people_.state().dump(), HasSubstr("New Person")); }};
  // The seeded member must be alone in the group; "people/c-add" in the list would mean the label
  // was added after the rename.
  out["contacts_add_label"] = {{{"resource_name", "people/c-add"}, {"label_name", "Team"}}, rename("people/c-add"),
                               "Contact \"Gil Sand\" (people/c-add) was not labelled: it was changed after the "
                               "approval card was built",
                               [members] { EXPECT_EQ(members(), std::vector<std::string>{"people/c-remove"}); }};
  out["contacts_remove_label"] = {{{"resource_name", "people/c-remove"}, {"label_name", "Team"}},
                                  rename("people/c-remove"),
                                  "Contact \"Gil Sand\" (people/c-remove) was not unlabelled: it was changed after "
                                  "the approval card was built",
                                  [members] { EXPECT_EQ(members(), std::vector<std::string>{"people/c-remove"}); }};

  // --- Tasks --------------------------------------------------------------
  const auto renotes = [this](const std::string& id, const std::string& notes = "Theirs") {
    return [this, id, notes] { tasks_client_->update_task("list-a", id, std::nullopt, notes, std::nullopt); };
  };
  // A missing task gives "(gone)" and a task without notes gives "". The move case relies on the
  // difference: an empty text proves that the task is still in list-a.
  const auto notes_of = [this](const std::string& id) {
    for (const json& entry : tasks_.tasks("list-a")) {
      if (entry["id"] == id) return entry.value("notes", "");
    }
    return std::string("(gone)");
  };
  // Writes "Earlier" and not the default, because the update case sets the same task's notes to
  // "Theirs". With equal texts the second change might change nothing.
  out["tasks_create_task"] = {{{"task_list_id", "list-a"}, {"title", "Ours"}}, renotes("t-update", "Earlier"), "",
                              [notes_of, this] {
                                EXPECT_EQ(notes_of("t-update"), "Earlier");
                                EXPECT_EQ(tasks_.tasks("list-a").back().value("title", ""), "Ours");
                              }};
  out["tasks_update_task"] = {{{"task_list_id", "list-a"}, {"task_id", "t-update"}, {"title", "Ours"}},
                              renotes("t-update"),
                              "was not updated: it was changed after the approval card was built",
                              [notes_of] { EXPECT_EQ(notes_of("t-update"), "Theirs"); }};
  // The task must still be open: the other client changed its notes, and completing it was
  // approved for the task without them.
  out["tasks_complete_task"] = {{{"task_list_id", "list-a"}, {"task_id", "t-complete"}}, renotes("t-complete"),
                                "was not completed: it was changed after the approval card was built",
                                [this] { EXPECT_EQ(tasks_.tasks("list-a")[1].value("status", ""), "needsAction"); }};
  out["tasks_uncomplete_task"] = {{{"task_list_id", "list-a"}, {"task_id", "t-uncomplete"}}, renotes("t-uncomplete"),
                                  "was not reopened: it was changed after the approval card was built",
                                  [this] { EXPECT_EQ(tasks_.tasks("list-a")[2].value("status", ""), "completed"); }};
  // The other client adds a subtask, which the task's own fields do not show. The task must stay
  // in list-a with empty notes, and list-b must stay empty.
  out["tasks_move_task"] = {{{"source_list_id", "list-a"}, {"task_id", "t-move"}, {"destination_list_id", "list-b"}},
                            [this] { tasks_.add_task("list-a", task("t-sub", "Tape", {{"parent", "t-move"}})); },
                            "was not moved: a subtask was added to it after the approval card was built",
                            [notes_of, this] {
                              EXPECT_EQ(notes_of("t-move"), "");
                              EXPECT_TRUE(tasks_.tasks("list-b").empty());
                            }};

  // --- Apps Script --------------------------------------------------------
  out["apps_script_write_content"] = {
      {{"script_id", "script-1"},
       {"files", R"([{"name": "Code", "type": "SERVER_JS", "source": "function ours() {}"}])"}},
      [this] {
        // "Code" is sent back exactly as it was and "Billing" is new, so the refusal names Billing
        // alone. Writing the tool's single file would have removed it, hence the count of two.
        script_client_->write_content("script-1", json::array({{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "function a() {}"}},
                                                               {{"name", "Billing"}, {"type", "SERVER_JS"}, {"source", "function bill() {}"}}}));
      },
      "was not written: its files changed (Billing (SERVER_JS) added) after the approval card was built",
      [this] { EXPECT_EQ(script_.project("script-1").files.size(), 2u); }};

  // --- Slack and Telegram -------------------------------------------------
  out["slack_send_message"] = {{{"channel_id", "C1"}, {"text", "Ours"}},
                               [this] { slack_client_->send_message("C1", "Theirs"); }, "",
                               [this] { EXPECT_EQ(slack_.posted().size(), 3u); }};
  // This case expects one posted message, the other client's, as opening a group chat posts
  // nothing. The send case above expects three: this one, then "Theirs" and "Ours". Both counts
  // hold when the group chat tool comes first in the walk.
  out["slack_create_group_chat"] = {{{"participants", "U1,U2"}},
                                    [this] { slack_client_->send_message("C1", "Theirs too"); }, "",
                                    [this] {
                                      EXPECT_EQ(slack_.posted().size(), 1u);
                                      EXPECT_EQ(slack_.call_count("conversations.open"), 1);
                                    }};
  // Messages come newest first, so the tool's own is at index 0 and the one sent while the card
  // waited at index 1.
  out["telegram_send_message"] = {{{"chat_id", 1001}, {"text", "Ours"}},
                                  [this] { telegram_client_->send_message(1001, "Theirs"); }, "",
                                  [this] {
                                    const auto messages = telegram_client_->get_messages(1001, 2);
                                    ASSERT_EQ(messages.size(), 2u);
                                    EXPECT_EQ(messages[0].text, "Ours");
                                    EXPECT_EQ(messages[1].text, "Theirs");
                                  }};

  // --- Jira and Confluence ------------------------------------------------
  const auto resummarise = [this](const std::string& key) {
    // Changes the issue inside the fake itself, without an HTTP request, so this change does not
    // appear in the request log.
    return [this, key] { atlassian_.set_issue_field(key, "summary", "Theirs"); };
  };
  const auto summary_of = [this](const std::string& key) {
    return atlassian_.issue(key)["fields"].value("summary", "");
  };
  out["jira_create_issue"] = {{{"project_key", "PROJ"}, {"summary", "Ours"}, {"issue_type", "Task"}},
                              resummarise("PROJ-1"), "",
                              [summary_of] { EXPECT_EQ(summary_of("PROJ-1"), "Theirs"); }};
  // A comment is an addition, so it goes through beside the new summary, and the issue must hold
  // both.
  out["jira_add_comment"] = {{{"issue_key", "PROJ-2"}, {"body", "Ours"}}, resummarise("PROJ-2"), "",
                             [this, summary_of] {
                               EXPECT_EQ(summary_of("PROJ-2"), "Theirs");
                               EXPECT_EQ(atlassian_.issue("PROJ-2")["fields"]["comment"]["comments"].size(), 1u);
                             }};
  // The tool and the other client set the same field, and the refusal names it.
  out["jira_update_issue"] = {{{"issue_key", "PROJ-3"}, {"summary", "Ours"}}, resummarise("PROJ-3"),
                              "was not updated: Summary changed after the approval card was built",
                              [summary_of] { EXPECT_EQ(summary_of("PROJ-3"), "Theirs"); }};
  // The transition was approved from "To Do". The check expects "In Review", the other client's
  // status, and not the "Done" the tool asked for.
  out["jira_transition_issue"] = {{{"issue_key", "PROJ-4"}, {"transition_name", "Done"}},
                                  [this] { atlassian_.set_issue_field("PROJ-4", "status", {{"name", "In Review"}}); },
                                  "was not transitioned: its status changed (To Do then, In Review now) after the approval card was built",
                                  [this] {
                                    EXPECT_EQ(atlassian_.issue("PROJ-4")["fields"]["status"]["name"], "In Review");
                                  }};
  // The page starts at version 1, so one edit by the other client makes it 2. Creating another
  // page must not raise the number further.
  out["confluence_create_page"] = {{{"space_key", "ENG"}, {"title", "Ours"}, {"body", "<p>Ours</p>"}},
                                   [this] { atlassian_.edit_page("10", "<p>Theirs</p>"); }, "",
                                   [this] { EXPECT_EQ(atlassian_.page("10")["version"]["number"], 2); }};
  out["confluence_update_page"] = {{{"page_id", "10"}, {"title", "Runbook"}, {"body", "<p>Ours</p>"}},
                                   [this] { atlassian_.edit_page("10", "<p>Theirs again</p>"); },
                                   "was not updated: it was edited after the approval card was built",
                                   [this] {
                                     EXPECT_EQ(atlassian_.page("10")["body"]["storage"]["value"], "<p>Theirs again</p>");
                                   }};
  return out;
}

// Needs a table from cases() and changes it in place. Tools that are not mentioned keep empty late
// members, which the walk fills from the ordinary change for writes that only add, and reports for
// any other.
void WriteGuardsTest::add_late_changes(std::map<std::string, GuardCase>& out) {
  // An unknown tool name makes at() throw, so a misspelt entry does not go unnoticed. A version
  // reader is passed for the tools sent with a precondition and left out for the rest; the walk
  // asserts that this agrees with the guard each tool declares.
  const auto late = [&](const std::string& tool, std::function<void()> change, std::string refusal,
                        std::function<void()> check, std::function<std::string()> version = {}) {
    GuardCase& c = out.at(tool);
    c.late_change = std::move(change);
    c.late_refusal = std::move(refusal);
    c.late_check = std::move(check);
    c.version = std::move(version);
  };
  // --- Gmail: labels change by difference, so another's change stays ------
  late("gmail_add_label", [this] { gmail_client_->archive_message("gm-add"); }, "",
       [this] { EXPECT_EQ(labels_of("gm-add"), std::vector<std::string>{project_label_}); });
  // Starting from INBOX and the project label, the other client adds STARRED and the tool removes
  // the project label, leaving INBOX and STARRED. A write that sent back the whole list it had
  // read would lose the star.
  late("gmail_remove_label", [this] { gmail_client_->add_label("gm-remove2", "STARRED"); }, "",
       [this] { EXPECT_EQ(labels_of("gm-remove2"), (std::vector<std::string>{"INBOX", "STARRED"})); });
  late("gmail_archive_message", [this] { gmail_client_->add_label("gm-archive", "IMPORTANT"); }, "",
       [this] { EXPECT_EQ(labels_of("gm-archive"), std::vector<std::string>{"IMPORTANT"}); });
  // The filter it would delete is gone: nothing takes its place.
  GuardCase& filter = out.at("gmail_update_filter");
  // The ordinary change and check serve again here. The helper takes them by value, so they are
  // copied before it stores them into the very same case.
  late("gmail_update_filter", filter.change, "was not replaced: it was deleted after the approval card was built",
       filter.check);

  // --- Drive and Sheets: no precondition; the write changes only itself ----
  late("drive_write_file_content", [this] { patch_drive_file("plan", {{"name", "theirs.txt"}}); }, "",
       [this] {
         // Both writes must be visible: the tool's content and the other client's name. A content
         // write that also sent the old name would undo the rename.
         EXPECT_EQ(drive_.file("plan").content, "ours");
         EXPECT_EQ(drive_.file("plan").name, "theirs.txt");
       });
  late("drive_move_file", [this] { patch_drive_file("moved", {{"name", "theirs.txt"}}); }, "",
       [this] {
         // The file is in the folder asked for and keeps its new name, so the move must send no
         // more than the change of folder.
         EXPECT_EQ(drive_.file("moved").parents, std::vector<std::string>{"folder-b"});
         EXPECT_EQ(drive_.file("moved").name, "theirs.txt");
       });
  // A new tab changes the spreadsheet but not the tab being written, so the four writes that use
  // it are expected to go ahead.
  const auto add_tab = [this](const std::string& id) {
    return [this, id] { drive_client_->add_sheet(id, "Theirs"); };
  };
  const auto rows_of = [this](const std::string& id) { return sheets_.values(id, "Data"); };
  const auto two_tabs = [this](const std::string& id) { EXPECT_EQ(sheets_.spreadsheet(id).tabs.size(), 2u); };
  // The four values replace the first two rows and the third stays as seeded, beside the other
  // client's new tab.
  late("drive_sheets_write_range", add_tab("sheet-write"), "", [=] {
    two_tabs("sheet-write");
    EXPECT_EQ(rows_of("sheet-write"), json::array({{"x", "y"}, {"z", "w"}, {"a3", "b3"}}));
  });
  // The cell is read back under the title "Ours", as the rename has taken effect by then; finding
  // "theirs" there shows that the tab kept its contents.
  late("drive_sheets_rename_sheet",
       [this] { drive_client_->write_sheet_values("sheet-rename", "Data!A1", json::array({{"theirs"}})); }, "",
       [this] {
         EXPECT_EQ(sheets_.spreadsheet("sheet-rename").tabs[0].title, "Ours");
         EXPECT_EQ(sheets_.values("sheet-rename", "Ours")[0][0], "theirs");
       });
  late("drive_sheets_format_range", add_tab("sheet-format"), "", [=, this] {
    two_tabs("sheet-format");
    EXPECT_FALSE(sheets_.spreadsheet("sheet-format").tabs[0].formats.empty());
  });
  // Inserting at index 1 puts the blank row between "a1" and "a2". In the first walk the blank row
  // was the other client's and came first.
  late("drive_sheets_insert_dimensions", add_tab("sheet-insert"), "", [=] {
    two_tabs("sheet-insert");
    EXPECT_EQ(rows_of("sheet-insert"), json::array({{"a1", "b1"}, json::array(), {"a2", "b2"}, {"a3", "b3"}}));
  });
  // Index 1 is the "a2" row here, the one the card showed, because nothing has moved the rows in
  // between.
  late("drive_sheets_delete_dimensions", add_tab("sheet-delete"), "", [=] {
    two_tabs("sheet-delete");
    EXPECT_EQ(rows_of("sheet-delete"), json::array({{"a1", "b1"}, {"a3", "b3"}}));
  });

  // --- Docs: the revision the card read goes with the write ----------------
  for (const std::string tool : {"drive_write_doc_content", "drive_docs_edit_content", "drive_docs_format_content"}) {
    // The change, the refusal and the check of the first walk are used again: the person reads the
    // same sentence whether the tool notices the change itself or the service turns the write
    // down.
    GuardCase& doc = out.at(tool);
    const std::string id = doc.args["file_id"];
    late(tool, doc.change, doc.refusal, doc.check,
         [this, id] { return drive_.document(id).value("revisionId", ""); });
  }

  // --- Calendar: the etag the card read goes as If-Match -------------------
  const auto etag_of = [this](const std::string& id) {
    return [this, id] { return calendar_.event("primary", id).value("etag", ""); };
  };
  for (const std::string tool :
       {"calendar_update_event", "calendar_delete_event", "calendar_set_event_visibility", "calendar_set_event_color"}) {
    GuardCase& event = out.at(tool);
    late(tool, event.change, event.refusal, event.check, etag_of(event.args["event_id"]));
  }
  GuardCase& location = out.at("calendar_set_working_location");
  // A precondition needs an existing event to refer to. July 25 has the seeded working location,
  // while the ordinary arguments name a day without one. The late change below must use the same
  // date.
  location.late_args = {{"date", "2026-07-25"}, {"location", "office"}, {"label", "Ours"}};
  late("calendar_set_working_location",
       [this] { calendar_client_->set_working_location("2026-07-25", "office", "", "Theirs"); },
       "The working location of 2026-07-25 was not set: it was changed after the approval card was built",
       [this] {
         // The office label tells the two writers apart, since both set an office on that day.
         EXPECT_EQ(calendar_.event("primary", "wl-home")["workingLocationProperties"]["officeLocation"]["label"],
                   "Theirs");
       },
       etag_of("wl-home"));

  // --- Contacts: the person's etag goes in the update's body ---------------
  GuardCase& update = out.at("contacts_update");
  late("contacts_update", update.change, update.refusal, update.check,
       [this] { return people_.person("people/c-update").value("etag", ""); });
  const auto rename = [this](const std::string& id) {
    return [this, id] { contacts_client_->update_contact(id, {.display_name = "Gil Theirs"}); };
  };
  const auto renamed = [this](const std::string& id) {
    EXPECT_EQ(people_.person(id)["names"][0]["displayName"], "Gil Theirs");
  };
  // Membership belongs to the group and not to the contact's own fields, so the rename does not
  // stop it. The expected order has the seeded member first.
  late("contacts_add_label", rename("people/c-add"), "", [this, renamed] {
    renamed("people/c-add");
    EXPECT_EQ(people_.members("contactGroups/team"), (std::vector<std::string>{"people/c-remove", "people/c-add"}));
  });
  late("contacts_remove_label", rename("people/c-remove"), "", [this, renamed] {
    renamed("people/c-remove");
    EXPECT_THAT(people_.members("contactGroups/team"), ::testing::Not(::testing::Contains("people/c-remove")));
  });

  // --- Tasks, Apps Script, Jira: no precondition ---------------------------
  const auto task_of = [this](const std::string& list, const std::string& id) {
    for (const json& entry : tasks_.tasks(list)) {
      if (entry["id"] == id) return entry;
    }
    return json();
  };
  const auto renotes = [this](const std::string& id) {
    return [this, id] { tasks_client_->update_task("list-a", id, std::nullopt, "Theirs", std::nullopt); };
  };
  // The other client adds a different task instead of editing this one. The check asks that the
  // new title is set and that the neighbour survives.
  late("tasks_update_task", [this] { tasks_.add_task("list-a", task("t-other", "Water plants")); }, "",
       [task_of] {
         EXPECT_EQ(task_of("list-a", "t-update").value("title", ""), "Ours");
         EXPECT_FALSE(task_of("list-a", "t-other").is_null());
       });
  // Status and notes must both be as their writers left them, which means completing a task may
  // not send back the notes it had read. The reopening case below asks for the same.
  late("tasks_complete_task", renotes("t-complete"), "", [task_of] {
    EXPECT_EQ(task_of("list-a", "t-complete").value("status", ""), "completed");
    EXPECT_EQ(task_of("list-a", "t-complete").value("notes", ""), "Theirs");
  });
  late("tasks_uncomplete_task", renotes("t-uncomplete"), "", [task_of] {
    EXPECT_EQ(task_of("list-a", "t-uncomplete").value("status", ""), "needsAction");
    EXPECT_EQ(task_of("list-a", "t-uncomplete").value("notes", ""), "Theirs");
  });
  // The task must be gone from list-a and be the single entry of list-b, and the task added
  // meanwhile must stay where it was.
  late("tasks_move_task", [this] { tasks_.add_task("list-a", task("t-other", "Water plants")); }, "",
       [this, task_of] {
         EXPECT_TRUE(task_of("list-a", "t-move").is_null());
         ASSERT_EQ(tasks_.tasks("list-b").size(), 1u);
         EXPECT_EQ(tasks_.tasks("list-b")[0].value("title", ""), "Pack");
         EXPECT_FALSE(task_of("list-a", "t-other").is_null());
       });
  // The other client creates a second project. The first then holds the tool's single file, and
  // the second keeps its title.
  late("apps_script_write_content",
       [this] { script_.add_project({.id = "script-2", .title = "Theirs", .files = json::array()}); }, "",
       [this] {
         EXPECT_EQ(script_.project("script-1").files.size(), 1u);
         EXPECT_EQ(script_.project("script-2").title, "Theirs");
       });
  // Each writer sets a different field, the tool the summary and the other client the status. Both
  // must last, so the update may not send fields it was not asked to change.
  late("jira_update_issue", [this] { atlassian_.set_issue_field("PROJ-3", "status", {{"name", "In Review"}}); }, "",
       [this] {
         EXPECT_EQ(atlassian_.issue("PROJ-3")["fields"]["summary"], "Ours");
         EXPECT_EQ(atlassian_.issue("PROJ-3")["fields"]["status"]["name"], "In Review");
       });
  // The reverse of the case above: the tool changes the status while the other client changes the
  // summary.
  late("jira_transition_issue", [this] { atlassian_.set_issue_field("PROJ-4", "summary", "Theirs"); }, "",
       [this] {
         EXPECT_EQ(atlassian_.issue("PROJ-4")["fields"]["status"]["name"], "Done");
         EXPECT_EQ(atlassian_.issue("PROJ-4")["fields"]["summary"], "Theirs");
       });

  // --- Confluence: the next version number goes with the update ------------
  GuardCase& page = out.at("confluence_update_page");
  // Gives the page's number as text, so that it compares directly with what sent_version() works
  // out from the request.
  late("confluence_update_page", page.change, page.refusal, page.check,
       [this] { return std::to_string(atlassian_.page("10")["version"]["number"].get<std::int64_t>()); });
}

// Replaces the change, the refusal and the check for the tools named here. The others keep what
// cases() gave them, so their change may show on the card and lead to a new question instead of a
// refusal.
void WriteGuardsTest::use_unseen_changes(std::map<std::string, GuardCase>& out) {
  const auto unseen = [&](const std::string& tool, std::function<void()> change, std::string refusal,
                          std::function<void()> check) {
    GuardCase& c = out.at(tool);
    c.change = std::move(change);
    c.refusal = std::move(refusal);
    c.check = std::move(check);
  };
  // The card names the folders the file leaves, not what it holds.
  unseen("drive_move_file", [this] { drive_client_->write_file_content("moved", "theirs"); },
         "Drive file \"moved.txt\" (moved) was not moved: it was changed after the approval card was built",
         [this] {
           // The other client's content is kept and the file has not left folder-a, so the refused
           // move did nothing.
           EXPECT_EQ(drive_.file("moved").content, "theirs");
           EXPECT_EQ(drive_.file("moved").parents, std::vector<std::string>{"folder-a"});
         });
  // Adds one column at index 26, after the last of the 26. No cell moves and the range keeps its
  // values, so the tab's size is the one thing that differs.
  const auto sheet_columns = [this](const std::string& id) {
    return [this, id] { drive_client_->insert_dimensions(id, 0, "COLUMNS", 26, 1, true); };
  };
  const auto size_changed = "the tab's size changed (1000 rows and 26 columns then, 1000 rows and 27 columns now)";
  // The card shows the range by its tab's title; another tab now bears it,
  // holding the same cells, while the tab the card read is gone.
  unseen("drive_sheets_write_range",
         [this] {
           // The order matters. The first tab must give up the title before a new tab can take it,
           // and the new one is filled with equal cells before the old one is deleted. In the end
           // the title and the values look the same, and just the tab's id tells them apart.
           drive_client_->rename_sheet("sheet-write", 0, "Old");
           drive_client_->add_sheet("sheet-write", "Data");
           drive_client_->write_sheet_values("sheet-write", "Data!A1",
                                             json::array({{"a1", "b1"}, {"a2", "b2"}, {"a3", "b3"}}));
           delete_tab("sheet-write", 0);
         },
         "Range Data!A1:B2 of \"sheet-write\" was not written: its tab was deleted after the approval card was "
         "built",
         [this] {
           // The tab that is left has id 1, so it is the new one, and its cells are the other
           // client's. The tool asked for x, y, z and w, so any of these would mean it had
           // followed the title to the wrong tab.
           const auto tabs = sheets_.spreadsheet("sheet-write").tabs;
           ASSERT_EQ(tabs.size(), 1u);
           EXPECT_EQ(tabs[0].sheet_id, 1);
           EXPECT_EQ(sheets_.values("sheet-write", "Data"), json::array({{"a1", "b1"}, {"a2", "b2"}, {"a3", "b3"}}));
         });
  for (const std::string tool : {"drive_sheets_rename_sheet", "drive_sheets_format_range",
                                 "drive_sheets_insert_dimensions", "drive_sheets_delete_dimensions"}) {
    const std::string id = out.at(tool).args["spreadsheet_id"];
    // One check serves four tools: the old title rules out the rename, the empty formats the
    // formatting, and the unchanged rows the insertion and the deletion.
    unseen(tool, sheet_columns(id), size_changed, [this, id] {
      const auto tab = sheets_.spreadsheet(id).tabs[0];
      EXPECT_EQ(tab.title, "Data");
      EXPECT_TRUE(tab.formats.empty());
      EXPECT_EQ(sheets_.values(id, "Data"), json::array({{"a1", "b1"}, {"a2", "b2"}, {"a3", "b3"}}));
    });
  }
  // Calendar cards show the title and times; the description and the
  // colour are unseen unless the write sets them.
  unseen("calendar_update_event", [this] { calendar_client_->set_event_color("primary", "ev-update", "2"); },
         "was not updated: it was changed after the approval card was built",
         [this] {
           // The colour is the other client's. A description could have come from the tool alone,
           // so it must be missing.
           EXPECT_EQ(calendar_.event("primary", "ev-update")["colorId"], "2");
           EXPECT_FALSE(calendar_.event("primary", "ev-update").contains("description"));
         });
  for (const auto& [tool, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"calendar_delete_event", "was not deleted"},
           {"calendar_set_event_visibility", "was not changed"},
           {"calendar_set_event_color", "was not changed"}}) {
    const std::string id = out.at(tool).args["event_id"];
    // A description is not on these cards, so the repeated call's card looks the same as the first
    // while the event has changed underneath.
    unseen(tool, [this, id] { calendar_client_->update_event("primary", id, {.description = "Theirs"}, "this", ""); },
           refusal + ": it was changed after the approval card was built", [this, id] {
             const json event = calendar_.event("primary", id);
             EXPECT_EQ(event.value("description", ""), "Theirs");
             // Looked at for all three tools, as the seeded events have neither field; reading the
             // event at all shows that it was not deleted.
             EXPECT_FALSE(event.contains("visibility"));
             EXPECT_FALSE(event.contains("colorId"));
           });
  }
  // Contacts cards show the name and the fields written.
  const auto reorganise = [this](const std::string& id) {
    return [this, id] { contacts_client_->update_contact(id, {.organization = "Theirs Inc"}); };
  };
  const auto organisation_kept = [this](const std::string& id) {
    EXPECT_THAT(people_.person(id).dump(), HasSubstr("Theirs Inc"));
  };
  const auto members = [this] { return people_.members("contactGroups/team"); };
  unseen("contacts_update", reorganise("people/c-update"),
         "Contact \"Gil Sand\" (people/c-update) was not updated: it was changed after the approval card",
         [this, organisation_kept] {
           organisation_kept("people/c-update");
           EXPECT_FALSE(people_.person("people/c-update").contains("biographies"));
         });
  unseen("contacts_add_label", reorganise("people/c-add"),
         "Contact \"Gil Sand\" (people/c-add) was not labelled: it was changed after the approval card",
         [organisation_kept, members] {
           organisation_kept("people/c-add");
           EXPECT_EQ(members(), std::vector<std::string>{"people/c-remove"});
         });
  unseen("contacts_remove_label", reorganise("people/c-remove"),
         "Contact \"Gil Sand\" (people/c-remove) was not unlabelled: it was changed after the approval card",
         [organisation_kept, members] {
           organisation_kept("people/c-remove");
           EXPECT_EQ(members(), std::vector<std::string>{"people/c-remove"});
         });
  // The update card shows the title; the task's completion it does not.
  const auto task_of = [this](const std::string& id) {
    for (const json& entry : tasks_.tasks("list-a")) {
      if (entry["id"] == id) return entry;
    }
    return json::object();
  };
  // Completing the task leaves its title alone, and the title is what the card shows. The check
  // wants the completion kept and the old title still in place.
  unseen("tasks_update_task", [this] { tasks_client_->complete_task("list-a", "t-update"); },
         "Task \"Call Ann\" (t-update) was not updated: it was changed after the approval card was built",
         [task_of] {
           EXPECT_EQ(task_of("t-update").value("status", ""), "completed");
           EXPECT_EQ(task_of("t-update").value("title", ""), "Call Ann");
         });
  // Here the notes change, not the subtasks as in the ordinary case, so the refusal gives the
  // general sentence and not the one about a subtask.
  unseen("tasks_move_task",
         [this] { tasks_client_->update_task("list-a", "t-move", std::nullopt, "Theirs", std::nullopt); },
         "Task \"Pack\" (t-move) was not moved: it was changed after the approval card was built", [this, task_of] {
           EXPECT_EQ(task_of("t-move").value("notes", ""), "Theirs");
           EXPECT_TRUE(tasks_.tasks("list-b").empty());
         });
  // The card shows the new source and the files removed, not the old source.
  unseen("apps_script_write_content",
         [this] {
           // The file keeps its name and type and differs in its source alone, so the refusal must
           // list it as changed, not as added or removed.
           script_client_->write_content(
               "script-1", json::array({{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "function theirs() {}"}}}));
         },
         "was not written: its files changed (Code (SERVER_JS) changed) after the approval card was built",
         [this] { EXPECT_EQ(script_.project("script-1").files[0]["source"], "function theirs() {}"); });
  // Jira cards show the summary and what changes; the priority is unseen.
  for (const std::string key : {"PROJ-3", "PROJ-4"}) {
    // The two issues share a change and a check. The key picks the tool, and further down the verb
    // of the refusal, so the pairs must match the arguments in cases().
    const std::string tool = key == "PROJ-3" ? "jira_update_issue" : "jira_transition_issue";
    unseen(tool, [this, key] { atlassian_.set_issue_field(key, "priority", {{"name", "High"}}); },
           "Jira issue \"Fix " + key + "\" (" + key + ") was not " +
               (key == "PROJ-3" ? "updated" : "transitioned") + ": it was changed after the approval card was built",
           [this, key] {
             const json fields = atlassian_.issue(key)["fields"];
             EXPECT_EQ(fields["priority"]["name"], "High");
             EXPECT_EQ(fields["summary"], "Fix " + key);
             // For PROJ-4 this shows that the transition did not happen; for PROJ-3 the summary
             // above does the same for the update.
             EXPECT_EQ(fields["status"]["name"], "To Do");
           });
  }
  // Adding a comment is not stopped by the new priority, hence the empty refusal; the issue must
  // end with both.
  unseen("jira_add_comment", [this] { atlassian_.set_issue_field("PROJ-2", "priority", {{"name", "High"}}); }, "",
         [this] {
           EXPECT_EQ(atlassian_.issue("PROJ-2")["fields"]["priority"]["name"], "High");
           EXPECT_EQ(atlassian_.issue("PROJ-2")["fields"]["comment"]["comments"].size(), 1u);
         });
  // Gmail cannot edit a filter: another client's replacement takes the
  // id away, and the repeated call finds nothing to replace.
  out.at("gmail_update_filter").refusal = "there is no Gmail filter with the id";
}

std::string WriteGuardsTest::call_allow_repeat(ConnectorFrame& connector, const std::string& tool, const json& args,
                                               const std::function<void()>& while_waiting) {
  // Assumed until something says otherwise. Besides a refusal's text the result can be
  // "approval_pending" or a short text such as "never decided"; those short texts match no
  // expectation, so a broken step fails with its reason in view.
  std::string outcome = "(written)";
  try {
    const auto first = connector.call(tool, args);
    // Shows that the approval was really held. Without this, a call that wrote at once would pass
    // for the first half of the exchange.
    if (!is_pending_result(first)) return "not held: " + first.dump();
    const std::string id = first["approval_id"];
    // Runs inside the try, so an error in the other client's change also ends up in the returned
    // outcome.
    if (while_waiting) while_waiting();
    if (!registry_->answer(id, "accept")) return "the card could not be allowed";
    const auto approval = registry_->get(id);
    // A write's Allow once with no personal data to confirm decides the
    // card within answer(): this returns at once.
    if (approval == nullptr || !registry_->wait_async(*approval, 60.0)) return "never decided";
    // Must be made with the same tool and arguments as the first call, so that the decision given
    // for that card applies to it.
    const auto again = connector.call(tool, args);
    // The second call may ask again, for instance when its card no longer looks like the allowed
    // one. The callers decide whether that is acceptable.
    if (is_pending_result(again)) outcome = "approval_pending";
  } catch (const std::exception&) {
    outcome = public_message(std::current_exception());
  }
  return outcome;
}

void WriteGuardsTest::repeat_every_write(
    std::map<std::string, GuardCase>& table, const std::function<void(const std::string& tool, GuardCase&)>& while_waiting,
    const std::function<void(const std::string& tool, GuardCase&, WriteGuard, const std::string& outcome)>& then) {
  // call_allow_repeat() answers the card itself after the first call has returned. With a hold
  // window of zero, that call does not sit waiting for an answer that can come only later.
  ApprovalSettings settings;
  settings.hold_window = 0.0;
  ui_ = install(true, settings);
  for (const auto& entry : policy::TOOL_REGISTRY()) {
    // The walk covers the registry entries whose gate is a popup. Each needs a case in the table
    // and a connector, so adding such a tool without a case makes the walks fail.
    if (entry.gate != policy::Gate::Popup) continue;
    SCOPED_TRACE(entry.tool);
    const auto found = table.find(entry.tool);
    ASSERT_NE(found, table.end()) << "the walk has no case for this write";
    GuardCase& c = found->second;
    ConnectorFrame* connector = connector_for(entry.tool);
    ASSERT_NE(connector, nullptr);
    // value() throws when the tool declares no guard, which ends the test: a write without a guard
    // cannot be judged.
    const WriteGuard guard = connector->write_guard(entry.tool).value();
    const std::string outcome =
        call_allow_repeat(*connector, entry.tool, c.args, [&] { while_waiting(entry.tool, c); });
    // A check that throws (an item written away) fails this tool, and the
    // walk goes on to the next.
    try {
      // Called for each outcome, refusals included, because the checks look at the state of the
      // service and not just at the text.
      then(entry.tool, c, guard, outcome);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the check threw: " << e.what();
    }
  }
}

// The version a write request carries under its declared precondition.
std::string sent_version(WriteGuard guard, const fakes::RestRequest& request) {
  // A request without a JSON object as its body, as a deletion may be, must not be read by key;
  // the cases below test for that and return an empty text.
  const json body = request.json();
  switch (guard) {
    case WriteGuard::IfMatchEtag:
      return request.header("if-match");
    case WriteGuard::EtagInBody:
      return body.is_object() ? body.value("etag", "") : "";
    case WriteGuard::RequiredRevisionId:
      // The pointer reaches into the nested object, and the default covers a request without it,
      // so a missing revision becomes an empty text that cannot equal the card's version.
      return body.is_object() ? body.value("/writeControl/requiredRevisionId"_json_pointer, std::string()) : "";
    case WriteGuard::NextVersionNumber:
      if (!body.is_object() || !body.contains("/version/number"_json_pointer)) return "";
      // The request names the version it wants to create, so the one it was built on is one less:
      // a page at version 3 is sent as 4 and gives "3".
      return std::to_string(body.at("/version/number"_json_pointer).get<std::int64_t>() - 1);
    default:
      // Guards without a precondition carry no version to compare; the late walk calls this
      // function just for the others.
      return "";
  }
}

bool writes(const fakes::RestRequest& request) {
  // A token refresh is sent as a POST but changes nothing a person approved. Counting it would
  // make the late change land on the refresh, before the write it is meant to meet.
  return request.method != "GET" && request.path != fakes::GoogleOAuthFake::TOKEN_PATH;
}

TEST_F(WriteGuardsTest, EveryWriteActsOnTheStateItsCardShowed) {
  // Built once for the whole walk, as the checks expect the cases to run one after another in the
  // same world.
  auto table = cases();
  for (const auto& entry : policy::TOOL_REGISTRY()) {
    if (entry.gate != policy::Gate::Popup) continue;
    SCOPED_TRACE(entry.tool);
    const auto found = table.find(entry.tool);
    ASSERT_NE(found, table.end()) << "the walk has no case for this write";
    GuardCase& c = found->second;
    ConnectorFrame* connector = connector_for(entry.tool);
    ASSERT_NE(connector, nullptr);
    const WriteGuard guard = connector->write_guard(entry.tool).value();

    // Serves two purposes: the point in the request log from which the tool's own requests count,
    // and, while empty, the sign that no card was shown.
    std::optional<RequestMark> seen;
    ui_->on_card = [&] {
      // The change comes before the mark, so the requests the other client makes are not taken for
      // the tool's.
      c.change();
      seen = request_mark();
    };
    // Queued before the call, because call() does not return until its card has been answered.
    ui_->script_card({"accept", std::nullopt});
    std::string outcome = "(written)";
    try {
      connector->call(entry.tool, c.args);
    } catch (const std::exception&) {
      outcome = public_message(std::current_exception());
    }
    // The callback refers to `c` and `seen`, which belong to this round of the loop, so it must
    // not stay in place after it.
    ui_->on_card = nullptr;
    if (!seen) {
      ADD_FAILURE() << "no card was shown: " << outcome;
      continue;
    }
    if (guard == WriteGuard::CreatesOnly) {
      // An addition has to succeed although something changed meanwhile; a refusal here would mean
      // its guard is too strict.
      EXPECT_EQ(outcome, "(written)");
    } else {
      EXPECT_THAT(outcome, HasSubstr(c.refusal));
      // A write sent with its precondition reaches the service, which
      // refuses it; `check` shows nothing changed.
      const auto after = requests_since(*seen);
      // Without a precondition the tool must notice the change by reading, so after the card
      // nothing but GET requests may follow. With one, the refused write itself is in the log, and
      // the check has to prove that it had no effect.
      if (!sends_precondition(guard)) {
        for (const auto& request : after) EXPECT_EQ(request.method, "GET") << "written after the card: " << request.path;
      }
    }
    // Runs for additions and refusals alike, since a correct sentence does not prove that the
    // state is right.
    c.check();
  }
}

// Drive's metadata update puts a file in the trash without touching its
// folders: a file trashed while its card waited is neither written nor moved.
TEST_F(WriteGuardsTest, AFileTrashedWhileItsCardWaitedIsNeitherWrittenNorMoved) {
  // Full sentences with name, id and reason, as the general reason "it was changed" would not tell
  // the person that the file is in the trash.
  const std::vector<std::tuple<std::string, json, std::string>> writes = {
      {"drive_write_file_content", {{"file_id", "plan"}, {"content", "ours"}},
       "Drive file \"plan.txt\" (plan) was not written: it was put in the trash after the approval card was built."},
      {"drive_move_file", {{"file_id", "moved"}, {"destination_folder_id", "folder-b"}},
       "Drive file \"moved.txt\" (moved) was not moved: it was put in the trash after the approval card was built."}};
  for (const auto& [tool, args, refusal] : writes) {
    SCOPED_TRACE(tool);
    const std::string id = args["file_id"];
    // The id is copied into the callback. The trash flag is set while the card waits, after the
    // tool has read the file and before the person accepts.
    ui_->on_card = [&, id] { patch_drive_file(id, {{"trashed", true}}); };
    ui_->script_card({"accept", std::nullopt});
    std::string outcome = "(written)";
    try {
      connector_for(tool)->call(tool, args);
    } catch (const std::exception&) {
      outcome = public_message(std::current_exception());
    }
    ui_->on_card = nullptr;
    EXPECT_THAT(outcome, ::testing::StartsWith(refusal));
    EXPECT_TRUE(drive_.file(id).trashed);
  }
  // Compared with the seeded state once both writes are through: the content and the folder must
  // be untouched.
  EXPECT_EQ(drive_.file("plan").content, "first");
  EXPECT_EQ(drive_.file("moved").parents, std::vector<std::string>{"folder-a"});
}

// A range names its tab by title; the write goes to the tab its card read,
// by id. Retitled while the card waited, or its title handed to another
// tab, that tab still takes the values, and no other does.
TEST_F(WriteGuardsTest, ASheetWriteLandsOnTheTabItsCardRead) {
  // Each entry holds a label, the change, and the title that the first tab bears afterwards. That
  // last one is needed because values are read back by title.
  const std::vector<std::tuple<std::string, std::function<void(const std::string&)>, std::string>> changes = {
      {"renamed", [this](const std::string& id) { drive_client_->rename_sheet(id, 0, "Renamed"); }, "Renamed"},
      {"title taken by another tab",
       [this](const std::string& id) {
         drive_client_->rename_sheet(id, 0, "Old");
         drive_client_->add_sheet(id, "Data");
       },
       "Old"},
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& change = std::get<1>(changes[i]);
    const std::string& title_then = std::get<2>(changes[i]);
    SCOPED_TRACE(std::get<0>(changes[i]));
    // Each change gets a spreadsheet of its own, "tabs-0" and "tabs-1", so the second starts again
    // with a tab titled "Data".
    const std::string id = "tabs-" + std::to_string(i);
    sheets_.add_spreadsheet(id, id, {"Data"});
    sheets_.set_values(id, "Data", json::array({{"a1", "b1"}, {"a2", "b2"}}));
    ui_->on_card = [&change, id] { change(id); };
    ui_->script_card({"accept", std::nullopt});
    std::string outcome = "(written)";
    try {
      connector_for("drive_sheets_write_range")
          ->call("drive_sheets_write_range",
                 {{"spreadsheet_id", id}, {"range_a1", "Data!A1"}, {"values", R"([["x", "y"]])"}});
    } catch (const std::exception&) {
      outcome = public_message(std::current_exception());
    }
    ui_->on_card = nullptr;
    EXPECT_EQ(outcome, "(written)");
    // The one row written at A1 replaces a1 and b1 and leaves the second row. Reading under the
    // tab's new title shows that the write followed the tab and not the name.
    EXPECT_EQ(sheets_.values(id, title_then), json::array({{"x", "y"}, {"a2", "b2"}}));
    for (const auto& tab : sheets_.spreadsheet(id).tabs) {
      // Tab 0 is the one the card read. Any other, such as the new "Data" tab, must be empty, or
      // the values went to the tab that took the title.
      if (tab.sheet_id == 0) continue;
      EXPECT_EQ(sheets_.values(id, tab.title), json::array()) << tab.title;
    }
  }
}

// Named on one occurrence, scope "all" writes the series' own event. A
// change to the series while the card waited, in nothing the card shows,
// stops the repeated call's write: it goes against the series as the card
// read it, and a deletion carries that etag to the service.
TEST_F(WriteGuardsTest, ASeriesIsWrittenAgainstTheVersionItsCardRead) {
  ApprovalSettings settings;
  settings.hold_window = 0.0;
  ui_ = install(true, settings);
  // The series' own event carries the recurrence rule. The occurrence below points to it through
  // recurringEventId and has an id of its own, and that id is what the tools are given.
  json master = calendar_event("standup", "Standup");
  master["recurrence"] = json::array({"RRULE:FREQ=WEEKLY"});
  calendar_.add_event("primary", master);
  json occurrence = calendar_event("standup_20260727", "Standup");
  occurrence["recurringEventId"] = "standup";
  occurrence["originalStartTime"] = {{"dateTime", "2026-07-27T09:00:00+02:00"}};
  occurrence["start"] = {{"dateTime", "2026-07-27T09:00:00+02:00"}};
  occurrence["end"] = {{"dateTime", "2026-07-27T10:00:00+02:00"}};
  calendar_.add_event("primary", occurrence);

  // The arguments name the occurrence, yet the refusals expected below name "standup", the series,
  // because that is the event the write would change.
  const json base = {{"calendar_id", "primary"}, {"event_id", "standup_20260727"}, {"scope", "all"}};
  json update = base;
  update["description"] = "Agenda";
  json following = base;
  following["scope"] = "following";
  json update_following = update;
  update_following["scope"] = "following";
  // Deletions and updates alternate on purpose. Each round sets the room to "Room " and the tool's
  // name, so it differs from the room the round before left, and each change is a real one.
  const std::vector<std::tuple<std::string, json, std::string>> writes = {
      {"calendar_delete_event", base, "deleted"},
      {"calendar_update_event", update, "updated"},
      {"calendar_delete_event", following, "deleted"},
      {"calendar_update_event", update_following, "updated"}};
  for (const auto& [tool, args, not_done] : writes) {
    SCOPED_TRACE(tool + " " + args["scope"].get<std::string>());
    std::string etag_then;
    std::optional<RequestMark> allowed;
    const std::string room = "Room " + tool;
    const std::string outcome = call_allow_repeat(*connector_for(tool), tool, args, [&] {
      // Read before the change, as this is the version the card was built from. The mark is taken
      // after it, so the other client's update is not among the requests compared below.
      etag_then = calendar_.event("primary", "standup").value("etag", "");
      calendar_client_->update_event("primary", "standup", {.location = room}, "this", "");
      allowed = request_mark();
    });
    EXPECT_THAT(outcome, ::testing::StartsWith("Calendar event \"Standup\" (standup) was not " + not_done +
                                               ": it was changed after the approval card was built."));
    // Asserted before the series is read, since a deletion that went through would leave nothing
    // to look at.
    ASSERT_TRUE(calendar_.has_event("primary", "standup"));
    const json series = calendar_.event("primary", "standup");
    EXPECT_EQ(series.value("location", ""), room);
    EXPECT_FALSE(series.contains("description"));
    EXPECT_TRUE(calendar_.has_event("primary", "standup_20260727"));
    ASSERT_TRUE(allowed);
    std::size_t deletions = 0;
    for (const auto& request : requests_since(*allowed)) {
      // Looks at the methods that delete or replace an event, whose If-Match must hold the card's
      // etag and not the newer one. An attempt with the newer etag would be accepted and would
      // write over a change nobody had seen.
      if (request.method != "DELETE" && request.method != "PUT") continue;
      deletions += request.method == "DELETE" ? 1 : 0;
      EXPECT_EQ(request.header("if-match"), etag_then) << request.method << " " << request.path;
    }
    // Tried, against the card's version, and refused by the service.
    EXPECT_EQ(deletions, tool == "calendar_delete_event" ? 1u : 0u);
  }
}

TEST_F(WriteGuardsTest, AChangeAfterTheLastReadMeetsTheGuardEachWriteDeclares) {
  auto table = cases();
  // Extends the ordinary table instead of replacing it, since the late walk still takes its
  // arguments, and for additions its change, from there.
  add_late_changes(table);
  for (const auto& entry : policy::TOOL_REGISTRY()) {
    if (entry.gate != policy::Gate::Popup) continue;
    // Telegram speaks to its library, not over HTTP, and only adds.
    if (entry.tool.starts_with("telegram_")) continue;
    SCOPED_TRACE(entry.tool);
    const auto found = table.find(entry.tool);
    ASSERT_NE(found, table.end()) << "the walk has no case for this write";
    GuardCase& c = found->second;
    ConnectorFrame* connector = connector_for(entry.tool);
    ASSERT_NE(connector, nullptr);
    const WriteGuard guard = connector->write_guard(entry.tool).value();
    // An addition has nothing that a late change could conflict with, so unless a case says
    // otherwise, the ordinary change and check are used at the later moment.
    if (guard == WriteGuard::CreatesOnly && !c.late_check) {
      c.late_change = c.change;
      c.late_check = c.check;
    }
    ASSERT_TRUE(c.late_change && c.late_check) << "the late walk has no change for this write";
    // Ties the table to the declared guards: a version reader must be there exactly when the guard
    // sends a precondition. A tool whose guard changes then fails here until its case is updated.
    ASSERT_EQ(sends_precondition(guard), static_cast<bool>(c.version)) << to_string(guard);

    std::optional<RequestMark> seen;
    std::string version;
    // Atomic because the fake servers may ask about it while the test's own thread reads it.
    std::atomic<bool> landed{false};
    ui_->on_card = [&] {
      // Here the mark and the version are taken while the card is up and nothing has changed yet;
      // the other client's write comes later, from inside a server.
      seen = request_mark();
      if (c.version) version = c.version();
      // Armed on every server; the first request that writes, on any of
      // them, runs it once.
      const auto matches = [&](const fakes::RestRequest& request) { return writes(request) && !landed; };
      const auto change = [&] {
        // Set before the change runs. The change sends write requests to the same servers, and
        // these would otherwise match the hook and start the change again.
        landed = true;
        c.late_change();
      };
      // All three servers are armed, so the hook need not know which service a tool writes to.
      for (fakes::RestFake* server : {&google_.rest, &atlassian_rest_, &slack_rest_}) {
        server->before_next(matches, change);
      }
    };
    ui_->script_card({"accept", std::nullopt});
    std::string outcome = "(written)";
    try {
      connector->call(entry.tool, c.late_args.is_null() ? c.args : c.late_args);
    } catch (const std::exception&) {
      outcome = public_message(std::current_exception());
    }
    ui_->on_card = nullptr;
    // Replaces the hooks with ones that never match. The old ones refer to variables of this
    // round, and would still be armed if the tool had written nothing.
    for (fakes::RestFake* server : {&google_.rest, &atlassian_rest_, &slack_rest_}) {
      server->before_next([](const fakes::RestRequest&) { return false; }, [] {});
    }
    ASSERT_TRUE(seen) << "no card was shown: " << outcome;
    // A tool that stopped before writing would make the rest of this round meaningless, so it is
    // reported with its outcome.
    EXPECT_TRUE(landed) << "nothing was written after the card: " << outcome;

    const auto after = requests_since(*seen);
    // Skips reads and token refreshes: of a GET, a refresh and a PUT, it finds the PUT.
    const auto first_write = std::find_if(after.begin(), after.end(), writes);
    if (sends_precondition(guard)) {
      ASSERT_NE(first_write, after.end());
      // The version sent must be the one from the time of the card. A tool that read again and
      // sent the newer version would pass the service's test and undo the purpose of the guard.
      EXPECT_EQ(sent_version(guard, *first_write), version) << to_string(guard) << " on " << first_write->path;
      EXPECT_THAT(outcome, HasSubstr(c.late_refusal));
      EXPECT_THAT(outcome, HasSubstr("Nothing was written"));
    } else {
      if (guard == WriteGuard::ReadBeforeWrite) {
        // Looks just at the requests before the first write, because a read that follows the write
        // could not have stopped it.
        EXPECT_TRUE(std::any_of(after.begin(), first_write, [](const auto& r) { return r.method == "GET"; }))
            << "declared read before write, but nothing was read after the card";
      }
      // Most of these writes go ahead beside the late change; a case with a refusal, such as the
      // replaced filter, must still report it.
      if (c.late_refusal.empty()) {
        EXPECT_EQ(outcome, "(written)");
      } else {
        EXPECT_THAT(outcome, HasSubstr(c.late_refusal));
      }
    }
    c.late_check();
  }
}

// As an assistant works with approvals held: the call is pending, another
// client changes the item in a field its card does not show, the person
// allows the card, the identical call is made again. The repeated call's
// own read sees the change, but its card looks the same, so the decision
// is handed to it: the write must go against what the allowed card was
// built from, and be refused (or, where its card changed, ask again).
TEST_F(WriteGuardsTest, ARepeatedCallWritesAgainstTheCardItsApprovalShowed) {
  auto table = cases();
  use_unseen_changes(table);
  repeat_every_write(
      table, [](const std::string&, GuardCase& c) { c.change(); },
      [](const std::string&, GuardCase& c, WriteGuard guard, const std::string& outcome) {
        // Three results are allowed here: additions succeed, a write that changes something is
        // refused with its own sentence, or it asks again because its new card looks different. A
        // plain "(written)" for such a write matches no refusal and fails.
        if (guard == WriteGuard::CreatesOnly) {
          EXPECT_EQ(outcome, "(written)");
        } else if (outcome != "approval_pending") {
          EXPECT_THAT(outcome, HasSubstr(c.refusal));
        }
        // Also runs when the call is pending again, since then too nothing of the tool's may have
        // been written.
        c.check();
      });
}

// The control: nothing changes while the card waits, and the repeated
// call writes as asked.
TEST_F(WriteGuardsTest, ARepeatedCallWithNothingChangedWritesAsAsked) {
  // Takes the ordinary table for its arguments; its changes and checks are not run here. Without
  // this test, tools that refused each repeated call would still satisfy the one above.
  auto table = cases();
  std::optional<RequestMark> allowed;
  repeat_every_write(
      table, [&](const std::string&, GuardCase&) { allowed = request_mark(); },
      [&](const std::string& tool, GuardCase&, WriteGuard, const std::string& outcome) {
        // Empties the shared mark while reading it. A tool whose card never came up then finds no
        // mark, instead of using the one left by the tool before it.
        const auto mark = std::exchange(allowed, std::nullopt);
        EXPECT_EQ(outcome, "(written)");
        // Telegram speaks to its library, not over HTTP.
        if (tool.starts_with("telegram_") || !mark) return;
        const auto after = requests_since(*mark);
        // The outcome "(written)" says just that no exception came; this asks for a request that
        // really writes.
        EXPECT_TRUE(std::any_of(after.begin(), after.end(), writes)) << "nothing was written";
      });
}

}  // namespace
}  // namespace corvane::connectors
