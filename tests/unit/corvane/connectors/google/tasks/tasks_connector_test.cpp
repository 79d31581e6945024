// TasksConnector on a canned client and the real gate: the tool table, the
// lenient audited reads, the notes filter on every result, the write cards,
// the list names they show, and that a write reaches the client only once
// it is released.
#include "corvane/connectors/google/tasks/tasks_connector.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "corvane/connectors/connector_call_fixture.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/call/safe_errors.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Stands in for the service client: each override logs its call as one line of text, answers from
// the maps below and never calls the base class. Tests read that log to see which requests the
// connector made, with which arguments and in which order, and to prove that a refused or
// unreleased write made none. Writes change nothing in `stored`, so a later read in the same test
// still sees the task as it was.
class FakeTasksClient final : public TasksClient {
 public:
  FakeTasksClient() : TasksClient(json::object(), "/nonexistent/credentials/tasks_token.json", "") {}

  // Answers one fixed list and does not look at `list_titles`, so a test that changes the titles
  // alters only `get_task_list`.
  std::vector<TaskList> list_task_lists() override {
    record("list_task_lists");
    return {{"home", "Home", "u"}};
  }
  TaskList get_task_list(const std::string& id) override {
    // Logged before the lookup, so an id that fails still counts as a request; the lookup count in
    // ListNamesAreLookedUpOncePerConnector relies on this.
    record("get_task_list " + id);
    const auto found = list_titles.find(id);
    // An id that is absent throws, while "blank" succeeds with an empty title. These are the two
    // separate ways in which a card ends up showing the id instead of a name.
    if (found == list_titles.end()) throw TasksClientError("get_task_list(" + id + ") failed: HTTP 404");
    return {id, found->second, ""};
  }
  // `show_completed` is only logged as "all" or "open" and filters nothing, so the completed t2
  // comes back either way. Tasks come out in id order because `stored` is a sorted map.
  std::vector<Task> list_tasks(const std::string& id, bool show_completed) override {
    record("list_tasks " + id + (show_completed ? " all" : " open"));
    if (id.empty()) throw TasksClientError("list_tasks requires a task_list_id");
    std::vector<Task> out;
    for (const auto& [key, task] : stored) out.push_back(task);
    return out;
  }
  Task get_task(const std::string& list_id, const std::string& task_id) override {
    // With an empty task id the entry ends in a space, as in "get_task home ", which is how a test
    // can tell that a missing argument arrived as empty text.
    record("get_task " + list_id + " " + task_id);
    if (list_id.empty() || task_id.empty()) throw TasksClientError("get_task requires task_list_id and task_id");
    const auto found = stored.find(task_id);
    if (found == stored.end()) throw TasksClientError("get_task(" + list_id + ", " + task_id + ") failed: HTTP 404");
    return found->second;
  }
  // Returns `written` whatever the arguments were, so the arguments can be checked only through
  // the log, where title, notes and due are separated by bars.
  Task create_task(const std::string& list_id, const std::string& title, const std::string& notes,
                   const std::string& due) override {
    record("create_task " + list_id + " " + title + "|" + notes + "|" + due);
    return written;
  }
  Task update_task(const std::string& list_id, const std::string& task_id, const std::optional<std::string>& title,
                   const std::optional<std::string>& notes, const std::optional<std::string>& due,
                   const std::optional<Task>& seen) override {
    update_seen = seen;
    // An omitted field is logged as "-" and an empty one as nothing, which keeps "leave unchanged"
    // apart from "set to empty". A call that gives only the title X reads "X|-|-".
    record("update_task " + list_id + " " + task_id + " " + title.value_or("-") + "|" + notes.value_or("-") + "|" +
           due.value_or("-"));
    return written;
  }
  // Matches on the parent alone and ignores the list. A task without a parent has an empty one, so
  // adding a subtask to `stored` is enough to make a move of its parent fail.
  std::vector<Task> list_subtasks(const std::string& id, const std::string& parent) override {
    record("list_subtasks " + id + " " + parent);
    std::vector<Task> out;
    for (const auto& [key, task] : stored) {
      if (task.parent == parent) out.push_back(task);
    }
    return out;
  }
  // The snapshot parameter has no name and is not logged, so a test cannot see here whether the
  // connector passed one. The same holds for `uncomplete_task`.
  Task complete_task(const std::string& list_id, const std::string& task_id, const std::optional<Task>&) override {
    record("complete_task " + list_id + " " + task_id);
    return written;
  }
  Task uncomplete_task(const std::string& list_id, const std::string& task_id, const std::optional<Task>&) override {
    record("uncomplete_task " + list_id + " " + task_id);
    return written;
  }
  Task move_task(const std::string& from, const std::string& task_id, const std::string& to,
                 const std::optional<Task>& seen) override {
    // The suffix appears only if a snapshot was handed over, and it names the snapshot's own id.
    // An expected "seen t2" therefore proves that the connector passed on the task it had read.
    record("move_task " + from + " " + task_id + " " + to + (seen ? " seen " + seen->id : ""));
    return written;
  }

  // Returns a copy made under the lock, so a test can walk it while a call on another thread is
  // still adding entries.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  bool wrote() const {
    for (const auto& made : calls()) {
      // Every entry that does not start with get_ or list_ counts as a write. A new read logged
      // under another prefix would make the tests that expect no write fail.
      if (!made.starts_with("get_") && !made.starts_with("list_")) return true;
    }
    return false;
  }

  // "gone" and "later" are left out on purpose: tests use them as lists whose name cannot be read.
  std::map<std::string, std::string> list_titles = {{"home", "Home"}, {"work", "Work"}, {"blank", ""}};
  // Keyed by task id alone. The sorted order puts t1 before t2, which the index-based checks on
  // listed tasks depend on.
  std::map<std::string, Task> stored;
  // The answer to every write, so a create with the title "x" still returns this task's title.
  Task written;
  // The snapshot given to the last update, empty if none was passed. It is set outside the mutex,
  // so read it only after the call has returned.
  std::optional<Task> update_seen;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable so that the const `calls()` can lock it. The lock is needed because one test runs a
  // tool call on a second thread.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An open task with no due date, whose notes are 8 characters long; the redaction text expected in
// the privacy test counts exactly those 8. Changing the notes means changing that text too.
Task milk() {
  return {"t1", "home", "Buy milk", "2 litres", "", "needsAction", "", "u", "p", "", false};
}

// The counterpart of `milk()`: completed, with a due date and without notes. Its completion value
// "c" is what the move card repeats in "It stays completed (c)".
Task rent() {
  return {"t2", "home", "Pay rent", "", "2026-07-01T00:00:00.000Z", "completed", "c", "u", "p", "", false};
}

// Ties one fake client, one connector and the gate of the base fixture together. The tests keep
// their own pointer to the client, so they can change its data and read its log after the
// connector has taken it.
class TasksConnectorTest : public connector_testing::ConnectorCallTest {
 protected:
  TasksConnectorTest() {
    client_->stored = {{"t1", milk()}, {"t2", rent()}};
    client_->written = milk();
    connector_.set_clock(clock_);
    connector_.set_gate_runtime(runtime());
    // The privacy filter belongs to the process and not to the connector, so a policy set by one
    // test would reach the next. It is reset here and again in the destructor.
    init_privacy_filter(ordered_json::object());
  }
  ~TasksConnectorTest() override { init_privacy_filter(ordered_json::object()); }

  void set_notes_policy(const std::string& policy) {
    // Everything but the notes stays allowed, so a title or due date that changed under "block"
    // would show the filter reaching too far.
    init_privacy_filter(ordered_json{{"tasks_privacy", {{"default_policy", "allow"}, {"categories", {{"notes", policy}}}}}});
  }

  Connector& connector_under_test() override { return connector_; }

  std::shared_ptr<FakeTasksClient> client_ = std::make_shared<FakeTasksClient>();
  // Initialised from `client_`, which must therefore be declared before it; in the other order the
  // connector would be built from a pointer that does not exist yet.
  TasksConnector connector_{client_};
};

// A move is a copy and a delete: a task with subtasks is refused before its
// card, and a subtask's card says it leaves its parent.
TEST_F(TasksConnectorTest, AMoveRefusesATaskWithSubtasksAndSaysASubtaskLeavesItsParent) {
  // A copy of t1 that names t1 as its parent. This one entry makes t1 a task with a subtask and is
  // itself the subtask that is moved in the second half.
  Task sub = milk();
  sub.id = "t3";
  sub.title = "Oat milk";
  sub.parent = "t1";
  client_->stored["t3"] = sub;
  install(false);
  EXPECT_EQ(refusal("tasks_move_task", json{{"source_list_id", "home"}, {"task_id", "t1"}, {"destination_list_id", "work"}}),
            "tasks_move_task: 'Buy milk' has 1 subtask(s), which a move between lists cannot take along; move each "
            "subtask first, then the task.");
  // The refusal comes before the gate is asked, so the user never sees a card for a move that
  // could not go through.
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_FALSE(client_->wrote());

  // The answer has to be scripted before the call, since the call waits for the card to be
  // decided.
  ui_->script_card({"accept", std::nullopt});
  call("tasks_move_task", json{{"source_list_id", "home"}, {"task_id", "t3"}, {"destination_list_id", "work"}});
  // Index 0 is this move's card because the refused move showed none. The parent is named by its
  // title, which the connector has to look up from the subtask's parent id.
  EXPECT_EQ(ui_->write_cards.at(0).details_text,
            "Task will be moved to the new list; title and notes are unchanged.\nIt is a subtask of 'Buy milk' in "
            "Home; in Work it becomes a task of its own.\nIts place among the tasks of Home is not kept, and it gets a "
            "new id.");

  // An update is written against the task its card showed.
  ui_->script_card({"accept", std::nullopt});
  call("tasks_update_task", json{{"task_list_id", "home"}, {"task_id", "t1"}, {"title", "Buy oat milk"}});
  // Asserted, not expected: reading an empty optional on the next line would be undefined.
  ASSERT_TRUE(client_->update_seen);
  // The whole task is compared, so the snapshot has to be what the client returned before the
  // change, with the old title, and not a copy with the new title merged in.
  EXPECT_EQ(*client_->update_seen, milk());
}

TEST_F(TasksConnectorTest, DeclaresEightToolsInOrder) {
  struct Row {
    std::string name;
    bool read_only;
    std::string params;
  };
  const std::vector<Row> table = {
      {"tasks_list_task_lists", true, ""},
      {"tasks_list_tasks", true, "task_list_id,show_completed"},
      {"tasks_get_task", true, "task_list_id,task_id"},
      {"tasks_create_task", false, "task_list_id,title,notes,due"},
      {"tasks_update_task", false, "task_list_id,task_id,title,notes,due"},
      {"tasks_complete_task", false, "task_list_id,task_id"},
      {"tasks_uncomplete_task", false, "task_list_id,task_id"},
      {"tasks_move_task", false, "source_list_id,task_id,destination_list_id"},
  };
  const auto specs = connector_.tool_specs();
  // Stops the test on a differing count, because the loop below indexes both vectors with the same
  // i.
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(specs[i].name, table[i].name);
    EXPECT_EQ(specs[i].read_only, table[i].read_only);
    std::string names;
    // Leaves out the last parameter, which is checked on its own below as the shared reason
    // parameter. A tool with no parameters of its own gives "", and writing p + 1 on the left
    // avoids subtracting from an unsigned size.
    for (std::size_t p = 0; p + 1 < specs[i].params.size(); ++p) names += (p ? "," : "") + specs[i].params[p].name;
    EXPECT_EQ(names, table[i].params);
    EXPECT_EQ(specs[i].params.back(), reason_param());
  }
  // Optional, so a call without them reaches the client's own refusal.
  EXPECT_FALSE(specs[1].params[0].required);
  EXPECT_FALSE(specs[2].params[1].required);
  // This default is why a call without the argument reaches the client as "open" in the read test.
  EXPECT_EQ(specs[1].params[1].default_value, false);
  EXPECT_EQ(connector_.name(), "tasks");
  EXPECT_EQ(refusal("tasks_delete_task", json::object()), "Unknown Tasks tool: 'tasks_delete_task'");
}

TEST_F(TasksConnectorTest, ReadsAreLenientAndAudited) {
  struct Case {
    std::string tool;
    json args;
    std::string client_call;
    std::string summary;
  };
  // The extra arguments "anything" and "extra" must be ignored and not refused. The summaries show
  // the raw list id, not the list's name.
  const std::vector<Case> cases = {
      {"tasks_list_task_lists", json{{"anything", 1}}, "list_task_lists", "List all task lists"},
      {"tasks_list_tasks", json{{"task_list_id", "home"}, {"extra", "x"}}, "list_tasks home open",
       "List tasks in home"},
      {"tasks_list_tasks", json{{"task_list_id", "home"}, {"show_completed", true}}, "list_tasks home all",
       "List tasks in home"},
      {"tasks_get_task", json{{"task_list_id", "home"}, {"task_id", "t2"}}, "get_task home t2", "Get task t2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    clear_audit();
    client_->clear_calls();
    call(c.tool, c.args);
    // Compares the whole log, so a read that also looked up the list's name would fail here.
    EXPECT_EQ(client_->calls(), std::vector<std::string>{c.client_call});
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].summary, c.summary);
    EXPECT_EQ(all[0].sender, "");
    EXPECT_EQ(all[0].decision, "auto_accepted");
  }
  // A missing id reaches the client, whose refusal is a plain failure with
  // no audit entry.
  clear_audit();
  // The missing list id reaches the client as empty text, and the client throws. The caller sees
  // only the generic message, not the client's wording.
  EXPECT_EQ(refusal("tasks_list_tasks", json::object()), std::string(GENERIC_PUBLIC_MESSAGE));
  // An explicit null is treated like a missing argument, as the trailing space in the log entry
  // checked below shows.
  EXPECT_EQ(refusal("tasks_get_task", json{{"task_list_id", "home"}, {"task_id", nullptr}}),
            std::string(GENERIC_PUBLIC_MESSAGE));
  EXPECT_EQ(client_->calls().back(), "get_task home ");
  EXPECT_TRUE(entries().empty());
  // Writes are strict.
  EXPECT_EQ(refusal("tasks_complete_task", json{{"task_list_id", "home"}}),
            "Tool 'tasks_complete_task' needs the argument 'task_id'.");
}

TEST_F(TasksConnectorTest, NotesPassThePrivacyFilterEverywhere) {
  struct Case {
    std::string policy;
    std::string notes;
  };
  const std::vector<Case> cases = {
      {"allow", "2 litres"},
      {"block", "[BLOCKED BY PRIVACY FILTER]"},
      {"redact", "[REDACTED BY PRIVACY FILTER \u2014 8 characters withheld]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // The policy changes while the connector lives on, so this also shows that the filter is
    // consulted on each call and not once at construction.
    set_notes_policy(c.policy);
    const json listed = call("tasks_list_tasks", json{{"task_list_id", "home"}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["notes"], c.notes);
    // Empty notes get no marker even under "block", so a marker in a result means that there was
    // something to withhold.
    EXPECT_EQ(listed[1]["notes"], "");  // none stays none
    EXPECT_EQ(listed[1]["title"], "Pay rent");
    EXPECT_EQ(listed[1]["due"], "2026-07-01T00:00:00.000Z");
    EXPECT_EQ(listed[1]["status"], "completed");
    EXPECT_EQ(call("tasks_get_task", json{{"task_list_id", "home"}, {"task_id", "t1"}})["notes"], c.notes);
    EXPECT_EQ(call("tasks_list_task_lists", json::object())[0]["title"], "Home");
    // The filter has to cover the answers to writes too, since the service returns the full task,
    // notes included, after each of them.
    const std::vector<std::pair<std::string, json>> writes = {
        {"tasks_create_task", json{{"task_list_id", "home"}, {"title", "x"}}},
        {"tasks_update_task", json{{"task_list_id", "home"}, {"task_id", "t1"}}},
        {"tasks_complete_task", json{{"task_list_id", "home"}, {"task_id", "t1"}}},
        {"tasks_uncomplete_task", json{{"task_list_id", "home"}, {"task_id", "t1"}}},
        {"tasks_move_task", json{{"source_list_id", "home"}, {"task_id", "t1"}, {"destination_list_id", "work"}}},
    };
    for (const auto& [tool, args] : writes) {
      SCOPED_TRACE(tool);
      const json result = allowed_write(tool, args).second;
      EXPECT_EQ(result["notes"], c.notes);
      // The title comes from the fake's fixed answer, which is why the create with the title "x"
      // also expects this one.
      EXPECT_EQ(result["title"], "Buy milk");
    }
  }
}

TEST_F(TasksConnectorTest, UpdateCardShowsWhatChanges) {
  struct Case {
    std::string name;
    std::string task_id;
    json args;
    PreviewFields preview;
    std::string details;
    bool notes_block;
    std::string client_call;
  };
  // The card compares the arguments with the stored task and lists only real differences, with
  // "(none)" for an empty old value. The client still gets each argument as given: repeating t2's
  // title and due date shows no change on the card but sends both. New notes replace the summary
  // sentence as the details text.
  const std::vector<Case> cases = {
      {"only a due date", "t1", json{{"due", "2026-07-05T00:00:00.000Z"}},
       {{"Task list", "Home"}, {"Task", "Buy milk"}, {"Due", "(none) \u2192 2026-07-05T00:00:00.000Z"}},
       "Due will be updated; notes unchanged.", false, "update_task home t1 -|-|2026-07-05T00:00:00.000Z"},
      {"nothing", "t1", json::object(), {{"Task list", "Home"}, {"Task", "Buy milk"}},
       "no fields will be updated; notes unchanged.", false, "update_task home t1 -|-|-"},
      {"the same title is no change", "t2", json{{"title", "Pay rent"}, {"due", "2026-07-01T00:00:00.000Z"}},
       {{"Task list", "Home"}, {"Task", "Pay rent"}}, "no fields will be updated; notes unchanged.", false,
       "update_task home t2 Pay rent|-|2026-07-01T00:00:00.000Z"},
      {"title and due", "t2", json{{"title", "Pay July rent"}, {"due", "2026-08-01T00:00:00.000Z"}},
       {{"Task list", "Home"},
        {"Task", "Pay rent \u2192 Pay July rent"},
        {"Due", "2026-07-01T00:00:00.000Z \u2192 2026-08-01T00:00:00.000Z"}},
       "Task, Due will be updated; notes unchanged.", false,
       "update_task home t2 Pay July rent|-|2026-08-01T00:00:00.000Z"},
      {"new notes are the details", "t1", json{{"notes", "oat milk"}}, {{"Task list", "Home"}, {"Task", "Buy milk"}},
       "oat milk", true, "update_task home t1 -|oat milk|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["task_list_id"] = "home";
    args["task_id"] = c.task_id;
    const auto [card, result] = allowed_write("tasks_update_task", args);
    EXPECT_EQ(card.title, "Update Task");
    EXPECT_EQ(card.preview, c.preview);
    EXPECT_EQ(card.details_text, c.details);
    // The blocks exist only when the call carries notes; otherwise the details sentence stands
    // alone.
    EXPECT_EQ(card.preview_blocks.has_value(), c.notes_block);
    if (c.notes_block) {
      EXPECT_EQ(*card.preview_blocks, json::parse(R"([{"type":"heading","label":"Notes"},{"type":"text","text":"oat milk"}])"));
    }
    // Only the last entry is compared, because the task and the list name are read before the
    // write to build the card.
    EXPECT_EQ(client_->calls().back(), c.client_call);
  }
}

TEST_F(TasksConnectorTest, OtherWriteCards) {
  struct Case {
    std::string tool;
    json args;
    std::string title;
    PreviewFields preview;
    std::string details;
    std::string summary;
    std::string client_call;
  };
  // A task with a link and no notes, so that the link line on its move card is the only thing
  // setting it apart from an ordinary move.
  Task linked = milk();
  linked.id = "t4";
  linked.title = "Reply to Ann";
  linked.notes.clear();
  linked.links = {"Re: Budget (email)"};
  client_->stored["t4"] = linked;
  // The rows cover both sources of a card's text: a create takes its title from the arguments,
  // while the other tools read the task first to show its title in place of its id. A failed name
  // lookup does not stop the write: the move to "gone" shows the id and still goes ahead.
  const std::vector<Case> cases = {
      {"tasks_create_task", json{{"task_list_id", "work"}, {"title", "Report"}, {"due", "2026-07-09T00:00:00Z"}},
       "Create Task", {{"Task list", "Work"}, {"Title", "Report"}, {"Due", "2026-07-09T00:00:00Z"}},
       "No notes provided; see preview for task details.", "Create task: Report",
       "create_task work Report||2026-07-09T00:00:00Z"},
      {"tasks_complete_task", json{{"task_list_id", "home"}, {"task_id", "t1"}}, "Complete Task",
       {{"Task list", "Home"}, {"Task", "Buy milk"}},
       "Task will be marked as completed; title and notes are unchanged.", "Complete task: Buy milk",
       "complete_task home t1"},
      {"tasks_uncomplete_task", json{{"task_list_id", "home"}, {"task_id", "t2"}}, "Uncomplete Task",
       {{"Task list", "Home"}, {"Task", "Pay rent"}},
       "Task will be marked as not completed; title and notes are unchanged.", "Uncomplete task: Pay rent",
       "uncomplete_task home t2"},
      {"tasks_move_task", json{{"source_list_id", "home"}, {"task_id", "t2"}, {"destination_list_id", "work"}},
       "Move Task", {{"Task", "Pay rent"}, {"List", "Home \u2192 Work"}},
       "Task will be moved to the new list; title and notes are unchanged.\nIt stays completed (c).\nIts place among "
       "the tasks of Home is not kept, and it gets a new id.",
       "Move task: Pay rent", "move_task home t2 work seen t2"},
      // The service's links cannot be set on the copy: the card says so.
      {"tasks_move_task", json{{"source_list_id", "home"}, {"task_id", "t4"}, {"destination_list_id", "work"}},
       "Move Task",
       {{"Task", "Reply to Ann"}, {"List", "Home \u2192 Work"}, {"Not carried over", "Its links: Re: Budget (email)"}},
       "Task will be moved to the new list; title and notes are unchanged.\nIts place among the tasks of Home is not "
       "kept, and it gets a new id.",
       "Move task: Reply to Ann", "move_task home t4 work seen t4"},
      // A list whose name cannot be read, or is blank, shows its id.
      {"tasks_move_task", json{{"source_list_id", "home"}, {"task_id", "t1"}, {"destination_list_id", "gone"}},
       "Move Task", {{"Task", "Buy milk"}, {"List", "Home \u2192 gone"}},
       "Task will be moved to the new list; title and notes are unchanged.\nIts place among the tasks of Home is not "
       "kept, and it gets a new id.",
       "Move task: Buy milk", "move_task home t1 gone seen t1"},
      {"tasks_create_task", json{{"task_list_id", "blank"}, {"title", "T"}, {"notes", "N"}}, "Create Task",
       {{"Task list", "blank"}, {"Title", "T"}}, "N", "Create task: T", "create_task blank T|N|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    clear_audit();
    const auto [card, result] = allowed_write(c.tool, c.args);
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.preview, c.preview);
    EXPECT_EQ(card.details_text, c.details);
    EXPECT_EQ(client_->calls().back(), c.client_call);
    const auto audit = entries();
    // One entry per write: the reads made to fill in the card leave no audit entries of their own.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].summary, c.summary);
    EXPECT_EQ(audit[0].sender, "");
  }
}

TEST_F(TasksConnectorTest, ListNamesAreLookedUpOncePerConnector) {
  client_->clear_calls();
  allowed_write("tasks_complete_task", json{{"task_list_id", "home"}, {"task_id", "t1"}});
  allowed_write("tasks_complete_task", json{{"task_list_id", "home"}, {"task_id", "t1"}});
  // A list that could not be read keeps showing its id, even once it can.
  allowed_write("tasks_create_task", json{{"task_list_id", "later"}, {"title", "x"}});
  // Added only after the first lookup of "later" has failed, so the next card shows whether that
  // failure was remembered.
  client_->list_titles["later"] = "Later";
  const auto card = allowed_write("tasks_create_task", json{{"task_list_id", "later"}, {"title", "y"}}).first;
  EXPECT_EQ(card.preview[0], (std::pair<std::string, std::string>{"Task list", "later"}));
  int lookups = 0;
  // The prefix does not match "get_task home t1", so the task reads that go with each write are
  // not counted.
  for (const auto& made : client_->calls()) lookups += made.starts_with("get_task_list") ? 1 : 0;
  // One lookup for "home" across two writes and one for "later" across two, the failed one
  // included.
  EXPECT_EQ(lookups, 2);
}

TEST_F(TasksConnectorTest, WritesStopBeforeTheCardOrWhenNotReleased) {
  install(false);
  // The task is read before any card; the client's error goes to the log.
  testing::LogCapture log;
  EXPECT_EQ(refusal("tasks_update_task", json{{"task_list_id", "home"}, {"task_id", "gone"}}),
            std::string(GENERIC_PUBLIC_MESSAGE));
  EXPECT_TRUE(log.contains("Tasks call failed: get_task(home, gone) failed: HTTP 404"));
  ui_->script_card({"deny", std::nullopt});
  EXPECT_EQ(refusal("tasks_move_task", json{{"source_list_id", "home"}, {"task_id", "t1"}, {"destination_list_id", "work"}}),
            "Request denied by user");
  // The card of the denied move is the only one, which also shows that the update of the unknown
  // task stopped before its card.
  EXPECT_EQ(ui_->write_cards.size(), 1u);
  install(true);
  // Runs on a second thread because the call blocks until its card is decided, while this thread
  // has to move the clock forward.
  auto pending = std::async(std::launch::async, [this] {
    return call("tasks_update_task", json{{"task_list_id", "home"}, {"task_id", "t1"}, {"title", "x"}});
  });
  advance_until_ready(pending, 31);
  EXPECT_TRUE(is_pending_result(pending.get()));
  // Covers the whole test: the failed read, the denied card and the call still waiting for an
  // answer must all have left the client without a write.
  EXPECT_FALSE(client_->wrote());
}

}  // namespace
}  // namespace corvane::connectors
