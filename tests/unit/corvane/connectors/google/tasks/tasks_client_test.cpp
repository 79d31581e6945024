// TasksClient against the Tasks and OAuth fakes: reading payloads into
// records, the requests and bodies each operation sends, the move as a copy
// and a delete, and the error texts with their local checks.
#include "corvane/connectors/google/tasks/tasks_client.hpp"

#include <gtest/gtest.h>

#include "corvane/call/service_client_error.hpp"

#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "fakes/tasks_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// The client's error texts take the status and the message from such an answer: "HTTP 500: Backend
// Error".
const std::string BACKEND_ERROR = R"({"error":{"code":500,"message":"Backend Error","status":"INTERNAL"}})";

// Returns the text of the error, or an empty string if nothing was thrown, which then fails the
// comparison with the expected text. Only TasksClientError is caught by name; an exception
// unrelated to it leaves the helper and fails the test.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const TasksClientError& e) {
    return e.what();
  }
  return "";
}

// Gives each test its own fake service with two lists, where "home" holds an open task t1 and its
// completed subtask t2, and "work" is empty. Tests change the fake through tasks_, queue answers
// through rest_, and read what was sent from service_requests().
class TasksClientTest : public testing::GoogleClientTest<fakes::TasksFake> {
 protected:
  TasksClientTest() : GoogleClientTest(TASKS_SCOPES, "credentials/tasks_token.json") {
    tasks_.add_list("home", "Home");
    tasks_.add_list("work", "Work");
    tasks_.add_task("home", {{"id", "t1"}, {"title", "Buy milk"}, {"status", "needsAction"}, {"notes", "2 litres"}});
    tasks_.add_task("home", {{"id", "t2"},
                             {"title", "Pay rent"},
                             {"status", "completed"},
                             {"completed", "2026-06-30T10:00:00.000Z"},
                             {"due", "2026-07-01T00:00:00.000Z"},
                             {"parent", "t1"},
                             {"position", "00000000000000000001"}});
  }

  // The client is made on first use and then kept, so all calls within one test go through the
  // same object.
  TasksClient& client() {
    if (!client_) client_ = std::make_unique<TasksClient>(client_config(), token_path_);
    return *client_;
  }

  // Gives method and path without the query, in the order sent, so two pages of one listing look
  // the same here.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& request : service_requests()) out.push_back(request.method + " " + request.path);
    return out;
  }

  // Another name for the fake held by the base class, not a copy: tasks added here are those the
  // client reads.
  fakes::TasksFake& tasks_ = service_;
  // As a member of the derived class it is destroyed before the fake service in the base.
  std::unique_ptr<TasksClient> client_;
};

TEST(TasksRecords, ReadsPayloads) {
  // The list id is passed beside the payload, because the payload does not carry it. The short
  // values such as "c" and "u" are all different, so two swapped fields would show in the
  // comparison.
  const Task full = tasks::parse_task({{"id", "t"},
                                       {"title", "Pay rent"},
                                       {"notes", "n"},
                                       {"due", "2026-07-01T00:00:00.000Z"},
                                       {"status", "completed"},
                                       {"completed", "c"},
                                       {"updated", "u"},
                                       {"position", "p"},
                                       {"parent", "q"},
                                       {"deleted", true}},
                                      "home");
  EXPECT_EQ(full, (Task{"t", "home", "Pay rent", "n", "2026-07-01T00:00:00.000Z", "completed", "c", "u", "p", "q",
                        true}));
  EXPECT_EQ(full.log_label(), "Pay rent (done)");
  // A missing status reads as needsAction and a missing deleted flag as false, so a sparse task
  // counts as open.
  const Task sparse = tasks::parse_task({{"id", "t"}, {"title", "x"}}, "home");
  EXPECT_EQ(sparse.status, "needsAction");
  EXPECT_FALSE(sparse.deleted);
  EXPECT_EQ(sparse.log_label(), "x (todo)");
  // The keys are compared as a sequence, so to_json must keep its insertion order; a container
  // sorted by key would put "completed" first.
  std::vector<std::string> keys;
  const auto mapping = full.to_json();
  for (const auto& item : mapping.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "task_list_id", "title", "notes", "due", "status", "completed",
                                            "updated", "position", "parent", "deleted"}));
  EXPECT_EQ(tasks::parse_task_list({{"id", "l"}, {"title", "L"}}), (TaskList{"l", "L", ""}));
}

TEST_F(TasksClientTest, ConnectionCheckCountsAOneItemPage) {
  // With the two lists of the fixture there are now five, yet the check reports 1: it asks for a
  // page of one item and counts that page, not the account's lists.
  for (int i = 0; i < 3; ++i) tasks_.add_list("extra" + std::to_string(i), "Extra");
  EXPECT_EQ(client().check_connection(), "tasks-api (found 1 task list(s))");
  EXPECT_EQ(service_requests().back().query.at("maxResults"), "1");
  // fail_next can also queue a successful answer. This one has no items field, which counts as
  // zero lists and not as an error.
  rest_.fail_next("GET", "/tasks/v1/users/@me/lists", 200, R"({"kind":"tasks#taskLists"})");
  EXPECT_EQ(client().check_connection(), "tasks-api (found 0 task list(s))");
  rest_.fail_next("GET", "/tasks/v1/users/@me/lists", 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().check_connection(); }), "Tasks connection check failed: HTTP 500: Backend Error");
}

TEST_F(TasksClientTest, ReadsListsAndTasks) {
  const auto lists = client().list_task_lists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].title, "Work");
  // Unlike the connection check, a real listing sends no maxResults and leaves the page size to
  // the service.
  EXPECT_FALSE(service_requests().back().query.contains("maxResults"));
  EXPECT_EQ(client().get_task_list("work").title, "Work");

  struct Case {
    bool show_completed;
    std::vector<std::string> ids;
  };
  // The completed subtask t2 appears only when asked for, and the flag is sent in both cases, not
  // left out when false.
  for (const auto& c : std::vector<Case>{{false, {"t1"}}, {true, {"t1", "t2"}}}) {
    SCOPED_TRACE(c.show_completed);
    const auto listed = client().list_tasks("home", c.show_completed);
    std::vector<std::string> ids;
    for (const auto& task : listed) {
      ids.push_back(task.id);
      // Each task carries the list it was read from, which later calls need together with its id.
      EXPECT_EQ(task.task_list_id, "home");
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(service_requests().back().query.at("showCompleted"), c.show_completed ? "true" : "false");
  }
  const Task rent = client().get_task("home", "t2");
  EXPECT_EQ(rent.status, "completed");
  EXPECT_EQ(rent.parent, "t1");
}

TEST_F(TasksClientTest, WritesSendTheirBodies) {
  rest_.clear_requests();
  const Task created = client().create_task("work", "Write report");
  // Notes and due were not given, so they are left out of the body and not sent as empty values.
  EXPECT_EQ(service_requests().back().json(), json::parse(R"({"title":"Write report"})"));
  EXPECT_EQ(created.task_list_id, "work");
  EXPECT_EQ(created.status, "needsAction");
  client().create_task("work", "Call", "about the lease", "2026-08-01T00:00:00.000Z");
  EXPECT_EQ(service_requests().back().json(),
            json::parse(R"({"title":"Call","notes":"about the lease","due":"2026-08-01T00:00:00.000Z"})"));

  struct Case {
    std::string name;
    std::string task_id;
    std::optional<std::string> title, notes, due;
    json body;
  };
  // The cases run in order on the same fake: the third expects the title "Buy oat milk" that the
  // second wrote. Missing arguments are filled from the task as read, so t2 without notes sends an
  // empty notes value, while an empty due is left out altogether.
  const std::vector<Case> cases = {
      {"keeps what is not given", "t2", std::nullopt, std::nullopt, std::nullopt,
       json::parse(R"({"title":"Pay rent","notes":"","due":"2026-07-01T00:00:00.000Z"})")},
      {"no due stays without one", "t1", "Buy oat milk", std::nullopt, std::nullopt,
       json::parse(R"({"title":"Buy oat milk","notes":"2 litres"})")},
      {"new values", "t1", std::nullopt, "1 litre", "2026-07-02T00:00:00.000Z",
       json::parse(R"({"title":"Buy oat milk","notes":"1 litre","due":"2026-07-02T00:00:00.000Z"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.clear_requests();
    // The status is read before the update to compare with afterwards. The requests are then
    // cleared again, or this read would be counted as one of the update's own calls.
    const std::string before = client().get_task("home", c.task_id).status;
    rest_.clear_requests();
    // A patch of title, notes and due: what it does not name (the status)
    // stays as the service holds it.
    EXPECT_EQ(client().update_task("home", c.task_id, c.title, c.notes, c.due).status, before);
    // An update is a read followed by a patch; the read supplies the values the caller did not
    // give.
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /tasks/v1/lists/home/tasks/" + c.task_id,
                                                 "PATCH /tasks/v1/lists/home/tasks/" + c.task_id}));
    EXPECT_EQ(service_requests().back().json(), c.body);
  }

  rest_.clear_requests();
  EXPECT_EQ(client().complete_task("home", "t1").status, "completed");
  EXPECT_EQ(service_requests().back().json(), json::parse(R"({"status":"completed"})"));
  const Task reopened = client().uncomplete_task("home", "t1");
  // Reopening sends an explicit null for completed, so that the old completion time is removed
  // together with the status.
  EXPECT_EQ(service_requests().back().json(), json::parse(R"({"status":"needsAction","completed":null})"));
  EXPECT_EQ(reopened.status, "needsAction");
  EXPECT_EQ(reopened.completed, "");
}

TEST_F(TasksClientTest, MoveCopiesThenDeletes) {
  rest_.clear_requests();
  const Task moved = client().move_task("home", "t2", "work");
  // The copy is made before the original is deleted, so a failure between the two leaves a task
  // too many and never loses one. Without an expected task, as here, the move does not look for
  // subtasks.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /tasks/v1/lists/home/tasks/t2", "POST /tasks/v1/lists/work/tasks",
                                               "DELETE /tasks/v1/lists/home/tasks/t2"}));
  // The title, notes, due and a completed task's status and completion
  // travel; the parent and position belong to the old list.
  EXPECT_EQ(service_requests()[1].json(),
            json::parse(R"({"title":"Pay rent","due":"2026-07-01T00:00:00.000Z","status":"completed",
                            "completed":"2026-06-30T10:00:00.000Z"})"));
  // The copy is a new task with an id of its own, so callers must go on with the returned task and
  // not with the old id.
  EXPECT_NE(moved.id, "t2");
  EXPECT_EQ(moved.task_list_id, "work");
  EXPECT_EQ(moved.status, "completed");
  EXPECT_EQ(moved.completed, "2026-06-30T10:00:00.000Z");
  EXPECT_EQ(tasks_.tasks("home").size(), 1u);
  EXPECT_EQ(tasks_.tasks("work").size(), 1u);

  // A task changed since its card is neither moved nor updated.
  Task seen = client().get_task("home", "t1");
  // Only the local record is altered, which to the client looks the same as a task edited at the
  // service since it was read.
  seen.notes = "1 litre";
  rest_.clear_requests();
  try {
    client().move_task("home", "t1", "work", seen);
    FAIL() << "no error";
  } catch (const WriteNotCompletedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Task \"Buy milk\" (t1) was not moved: it was changed after the approval card was built. Nothing was written; read the "
              "task again and make the change on top of what it holds now.");
  }
  try {
    client().update_task("home", "t1", "Buy oat milk", std::nullopt, std::nullopt, seen);
    FAIL() << "no error";
  } catch (const WriteNotCompletedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Task \"Buy milk\" (t1) was not updated: it was changed after the approval card was built. Nothing was written; read "
              "the task again and make the change on top of what it holds now.");
  }
  // The fake still holds the old title, so the refused update wrote nothing.
  EXPECT_EQ(tasks_.tasks("home").at(0)["title"], "Buy milk");
  // One read for the refused move and one for the refused update: the comparison comes right after
  // the read and ends the call before any listing or write.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /tasks/v1/lists/home/tasks/t1", "GET /tasks/v1/lists/home/tasks/t1"}));

  // A failed delete leaves the task in both lists and says so.
  rest_.fail_next("DELETE", "/tasks/v1/lists/home/tasks/t1", 500, BACKEND_ERROR);
  // The error names the step that failed, so the reader can tell a task left in both lists from
  // one that was not copied.
  EXPECT_EQ(error_of([&] { client().move_task("home", "t1", "work"); }),
            "move_task delete(home, t1) failed: HTTP 500: Backend Error");
  // "home" keeps t1, while "work" now holds the copy of t2 and a copy of t1.
  EXPECT_EQ(tasks_.tasks("home").size(), 1u);
  EXPECT_EQ(tasks_.tasks("work").size(), 2u);
  // A failed insert changes nothing.
  rest_.fail_next("POST", "/tasks/v1/lists/work/tasks", 500, BACKEND_ERROR);
  // The failed insert ends the move before the delete, so the original stays and both counts are
  // as before.
  EXPECT_EQ(error_of([&] { client().move_task("home", "t1", "work"); }),
            "move_task insert(work) failed: HTTP 500: Backend Error");
  EXPECT_EQ(tasks_.tasks("home").size(), 1u);
  EXPECT_EQ(tasks_.tasks("work").size(), 2u);
}

// Subtasks are looked for as the service lists them, a page at a time and
// hidden ones only when asked: one on the second page and one hidden are
// both found, and a task that has a subtask when the move runs is not moved.
TEST_F(TasksClientTest, AMoveFindsSubtasksOnEveryPageAndHiddenOnesAndStopsForThem) {
  // The link is there for the record check below, where its description and type become the one
  // text "Re: Budget (email)".
  tasks_.add_task("home", {{"id", "p"},
                           {"title", "Parent"},
                           {"links", json::array({{{"type", "email"}, {"description", "Re: Budget"},
                                                   {"link", "https://mail.example/m1"}}})}});
  // With t1, t2 and the parent, these 25 make 28 tasks ahead of "late", which pushes it past the
  // first page of the listing.
  for (int i = 0; i < 25; ++i) tasks_.add_task("home", {{"id", "f" + std::to_string(i)}, {"title", "Filler"}});
  tasks_.add_task("home", {{"id", "late"}, {"title", "Late"}, {"parent", "p"}});
  // A completed and hidden subtask is found only if the listing asks for hidden tasks as well.
  tasks_.add_task("home", {{"id", "hid"}, {"title", "Cleared"}, {"parent", "p"}, {"status", "completed"}, {"hidden", true}});
  std::vector<std::string> found;
  for (const Task& task : client().list_subtasks("home", "p")) found.push_back(task.id);
  // Both come back in listing order. The fillers have no parent and t2 belongs to t1, so the match
  // is on the parent id.
  EXPECT_EQ(found, (std::vector<std::string>{"late", "hid"}));

  // This record is passed on unchanged, so the comparison of the task itself succeeds and the
  // refusal below can only come from the subtasks.
  const Task seen = client().get_task("home", "p");
  EXPECT_EQ(seen.links, std::vector<std::string>{"Re: Budget (email)"});
  rest_.clear_requests();
  try {
    client().move_task("home", "p", "work", seen);
    ADD_FAILURE() << "moved";
  } catch (const WriteNotCompletedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Task \"Parent\" (p) was not moved: a subtask was added to it after the approval card was built. Nothing was "
              "written; read the task again and make the change on top of what it holds now.");
  }
  // The search for subtasks runs before the copy, so a refused move has sent nothing but reads.
  for (const auto& call : calls()) EXPECT_TRUE(call.starts_with("GET ")) << call;
  EXPECT_TRUE(tasks_.tasks("work").empty());
}

TEST_F(TasksClientTest, FailuresNameTheirOperation) {
  struct Case {
    std::string name;
    std::function<void()> operation;
    std::string expected;
  };
  // An empty id or title is refused before a request is made. The update case reports get_task,
  // because update_task begins by reading the task and that read makes the check. For list_tasks
  // the empty list id is enough, as the other argument has a default.
  const std::vector<Case> local = {
      {"get list", [&] { client().get_task_list(""); }, "get_task_list requires a task_list_id"},
      {"list", [&] { client().list_tasks(""); }, "list_tasks requires a task_list_id"},
      {"get", [&] { client().get_task("home", ""); }, "get_task requires task_list_id and task_id"},
      {"create", [&] { client().create_task("home", ""); }, "create_task requires task_list_id and title"},
      {"update", [&] { client().update_task("", "t1", "x", {}, {}); }, "get_task requires task_list_id and task_id"},
      {"move", [&] { client().move_task("home", "t1", ""); },
       "move_task requires source_list_id, task_id, destination_list_id"},
  };
  rest_.clear_requests();
  for (const auto& c : local) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.operation), c.expected);
  }
  // Checked after all the local cases together: not one of them reached the service.
  EXPECT_TRUE(service_requests().empty());

  // The fake answers 404 for ids it does not know, and the error puts the ids in brackets after
  // the operation. Completing and reopening name only the task, reading a task names its list too.
  const std::vector<Case> remote = {
      {"lists", [&] { client().list_task_lists(); }, "list_task_lists failed: HTTP 404: Not Found"},
      {"get list", [&] { client().get_task_list("gone"); }, "get_task_list(gone) failed: HTTP 404: Not Found"},
      {"list", [&] { client().list_tasks("gone"); }, "list_tasks(gone) failed: HTTP 404: Not Found"},
      {"get", [&] { client().get_task("home", "gone"); }, "get_task(home, gone) failed: HTTP 404: Not Found"},
      {"create", [&] { client().create_task("gone", "x"); }, "create_task(gone) failed: HTTP 404: Not Found"},
      {"complete", [&] { client().complete_task("home", "gone"); }, "complete_task(gone) failed: HTTP 404: Not Found"},
      {"uncomplete", [&] { client().uncomplete_task("home", "gone"); },
       "uncomplete_task(gone) failed: HTTP 404: Not Found"},
  };
  for (const auto& c : remote) {
    SCOPED_TRACE(c.name);
    // Listing the task lists takes no id that could be unknown, so its 404 is queued by hand, just
    // before the call that is to receive it.
    if (c.name == "lists") rest_.fail_next("GET", "/tasks/v1/users/@me/lists", 404, R"({"error":{"message":"Not Found"}})");
    EXPECT_EQ(error_of(c.operation), c.expected);
  }
  // Only the patch fails here; the read before it succeeds, so the error bears the name of
  // update_task and not of get_task.
  rest_.fail_next("PATCH", "/tasks/v1/lists/home/tasks/t1", 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().update_task("home", "t1", "x", {}, {}); }),
            "update_task(t1) failed: HTTP 500: Backend Error");
}

TEST_F(TasksClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingTasks) {
  // Each row ties an operation to the request it sends and adds answers that are valid JSON but
  // wrong for it: a missing or null id, a number or an object where text belongs, or an object in
  // place of the items array. The calls return a size so that operations with different results
  // fit one signature.
  testing::expect_wrong_shapes_refused(
      rest_, "Tasks",
      {{"list_task_lists", "GET", "/tasks/v1/users/@me/lists", [&] { return client().list_task_lists().size(); }, true,
        {R"({"items": [{"title": "no id"}]})"}},
       {"list_tasks", "GET", "/tasks/v1/lists/home/tasks", [&] { return client().list_tasks("home", true).size(); },
        true, {R"({"items": [{"id": null, "title": "x"}]})", R"({"items": {"id": "t1"}})"}},
       {"get_task", "GET", "/tasks/v1/lists/home/tasks/t1", [&] { return client().get_task("home", "t1").id.size(); },
        false, {R"({"title": "Buy milk"})", R"({"id": "t1", "title": 42})", R"({"id": "t1", "notes": {"x": 1}})"}},
       {"get_task_list", "GET", "/tasks/v1/users/@me/lists/home",
        [&] { return client().get_task_list("home").id.size(); }}});
}

// Every read of the client is held to the one retry policy.
TEST_F(TasksClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  // The method and path must be those list_tasks really sends, since the fake matches its queued
  // answers by them.
  testing::expect_retry_policy(
      rest_, "Tasks",
      {{"list_tasks", "GET", "/tasks/v1/lists/home/tasks", [&] { return client().list_tasks("home", true).size(); }}});
}

}  // namespace
}  // namespace corvane::connectors
