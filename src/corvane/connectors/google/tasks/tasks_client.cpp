// TasksClient's operations over Tasks v1. Only the service's error answers
// become TasksClientError ("<operation>(<ids>) failed: <cause>"); a request
// that got no answer leaves as the transport's own error.
#include "corvane/connectors/google/tasks/tasks_client.hpp"
#include "corvane/connectors/card_guard.hpp"

#include <tuple>

#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The account's own lists: read as it stands for a listing, and with "/<id>" added for one list.
// The tasks inside a list hang under another root, which tasks_path builds.
constexpr const char* LISTS_PATH = "/tasks/v1/users/@me/lists";

// Made on first use. Initialising a function-local static is thread-safe in C++, so worker threads
// may race to the first call.
const auto& logger() {
  static const auto log = get_logger("corvane.tasks");
  return log;
}

// Runs one request and passes its result through, whatever its type. The prefix must already end
// in "failed: ", since the cause is appended to it directly. Errors other than GoogleApiError pass
// through untouched.
template <class F>
auto wrapped(const std::string& prefix, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const GoogleApiError& e) {
    // Status 0 marks a request that got no answer. The bare throw keeps the original exception
    // object and its type.
    if (e.status() == 0) throw;
    // Nesting keeps the GoogleApiError reachable for a handler that wants the status, while the
    // message reads like "get_task(L1, T1) failed: <cause>".
    std::throw_with_nested(TasksClientError(prefix + e.what()));
  }
}

std::string tasks_path(const std::string& task_list_id) {
  return "/tasks/v1/lists/" + GoogleApi::id_segment(task_list_id) + "/tasks";
}

std::string task_path(const std::string& task_list_id, const std::string& task_id) {
  return tasks_path(task_list_id) + "/" + GoogleApi::id_segment(task_id);
}

// A listing's items, each with its id. Tasks leaves "items" out when there
// are none.
const json& items_of(const json& answer) {
  // The result is a reference, so callers hold the answer in a named local for as long as they go
  // through the items.
  const ServiceAnswer reader("Tasks");
  const json& items = reader.list(answer, "items", WhenAbsent::Empty);
  // The ids are checked across the whole listing before the caller parses its first item.
  reader.texts_in_each(items, "id");
  return items;
}

// A task or task list read back by id, which it must carry.
const json& with_id(const json& resource) {
  // Hands back the very reference it was given. Callers pass the temporary answer of a request,
  // which lives until the end of the full expression, so the result has to be parsed there and not
  // stored.
  ServiceAnswer("Tasks").text(resource, "id");
  return resource;
}

// The body of a new task: the title, and notes and due only when given.
json new_task_body(const std::string& title, const std::string& notes, const std::string& due) {
  // With title "Call" and the other two empty the body is just {"title": "Call"}. move_task starts
  // its copy from this body too.
  json body{{"title", title}};
  if (!notes.empty()) body["notes"] = notes;
  if (!due.empty()) body["due"] = due;
  return body;
}

}  // namespace

// A root equal to the default is handed on as empty and so counts as no override: a root set in
// the configuration section stays in force.
TasksClient::TasksClient(const json& client_config, fs::path token_path, std::string api_root)
    : auth_(std::make_unique<GoogleClient<TasksClientError>>(
          TASKS_PROFILE, with_api_root(client_config, api_root == DEFAULT_API_ROOT ? std::string() : api_root),
          std::move(token_path))) {}

// Defined here because the header only forward-declares GoogleClient, and the unique_ptr needs the
// complete type to delete it.
TasksClient::~TasksClient() = default;

void TasksClient::authorize_interactive() { auth_->authorize_interactive(); }

const fs::path& TasksClient::token_path() const { return auth_->token_path(); }

// Handles are per thread, so each operation asks for its own at the start and none is kept in a
// member. That happens outside `wrapped`, so an error raised here carries no operation prefix.
GoogleApi& TasksClient::api() { return auth_->thread_api(0); }

// Reads a real listing, so success means that the service accepted the sign-in and that its answer
// had the expected shape. An account without lists still counts as connected, with a count of 0.
std::string TasksClient::check_connection() {
  auto& api = this->api();
  const json answer =
      wrapped("Tasks connection check failed: ", [&] { return api.get(LISTS_PATH, {{"maxResults", "1"}}); });
  // The count of a one-item page, not the account's total.
  const std::size_t count = items_of(answer).size();
  logger()->info("Connected to Google Tasks ({} task list(s) visible)", count);
  return "tasks-api (found " + std::to_string(count) + " task list(s))";
}

std::vector<TaskList> TasksClient::list_task_lists() {
  auto& api = this->api();
  const json answer = wrapped("list_task_lists failed: ", [&] { return api.get(LISTS_PATH); });
  std::vector<TaskList> lists;
  // Checking and parsing run outside `wrapped`: an error about the answer's shape is not reported
  // as a "list_task_lists failed" answer of the service.
  for (const json& item : items_of(answer)) lists.push_back(tasks::parse_task_list(item));
  return lists;
}

TaskList TasksClient::get_task_list(const std::string& task_list_id) {
  // The id becomes the last segment of the path, so an empty one is refused before a handle is
  // fetched or a request is made.
  if (task_list_id.empty()) throw TasksClientError("get_task_list requires a task_list_id");
  auto& api = this->api();
  return tasks::parse_task_list(with_id(wrapped("get_task_list(" + task_list_id + ") failed: ", [&] {
    return api.get(std::string(LISTS_PATH) + "/" + GoogleApi::id_segment(task_list_id));
  })));
}

std::vector<Task> TasksClient::list_tasks(const std::string& task_list_id, bool show_completed) {
  if (task_list_id.empty()) throw TasksClientError("list_tasks requires a task_list_id");
  auto& api = this->api();
  const json answer = wrapped("list_tasks(" + task_list_id + ") failed: ", [&] {
    // Query values are text, hence the words "true" and "false" for the flag. No page token is
    // read afterwards, so a long list yields its first page only.
    return api.get(tasks_path(task_list_id), {{"showCompleted", show_completed ? "true" : "false"}});
  });
  std::vector<Task> out;
  // A task resource has no field naming its list, so the id the caller asked with is passed to the
  // parser.
  for (const json& item : items_of(answer)) out.push_back(tasks::parse_task(item, task_list_id));
  logger()->info("list_tasks {} returned {} task(s)", task_list_id, out.size());
  return out;
}

Task TasksClient::get_task(const std::string& task_list_id, const std::string& task_id) {
  // update_task has no id check of its own and relies on this one, because it begins with
  // get_task.
  if (task_list_id.empty() || task_id.empty()) throw TasksClientError("get_task requires task_list_id and task_id");
  auto& api = this->api();
  const Task task = tasks::parse_task(with_id(wrapped("get_task(" + task_list_id + ", " + task_id + ") failed: ", [&] {
    return api.get(task_path(task_list_id, task_id));
  })), task_list_id);
  logger()->info("get_task {}: {}", task_id, task.log_label());
  return task;
}

Task TasksClient::create_task(const std::string& task_list_id, const std::string& title, const std::string& notes,
                              const std::string& due) {
  // Only the list and the title are required. Empty notes or due are left out of the body by
  // new_task_body.
  if (task_list_id.empty() || title.empty()) throw TasksClientError("create_task requires task_list_id and title");
  auto& api = this->api();
  const Task task = tasks::parse_task(wrapped("create_task(" + task_list_id + ") failed: ", [&] {
    return api.post(tasks_path(task_list_id), new_task_body(title, notes, due));
  }), task_list_id);
  logger()->info("create_task in {}: {}", task_list_id, task.log_label());
  return task;
}

namespace {

// What a person sees of a task and a write replaces.
auto task_content(const Task& task) {
  // A tuple of references, cheap to compare, but valid only while the task it was made from lives.
  // A field that is not listed here can differ without the task counting as changed, so a field
  // that a write starts to replace belongs in this list.
  return std::tie(task.title, task.notes, task.due, task.status, task.completed, task.parent, task.links);
}

// Every write builds on the task its card showed; one changed since is
// left as it is.
void refuse_changed_task(const Task& current, const std::optional<Task>& seen, std::string_view not_done) {
  // Without a `seen` task there is nothing to compare, and the write goes ahead. If the card
  // showed the title "Call" and the service now has "Call Ann", the tuples differ and the throw
  // below stops the caller before its write.
  if (!seen || task_content(current) == task_content(*seen)) return;
  logger()->warn("{}: changed since the card; not {}", current.id, not_done);
  // The message takes the title from `seen`, the one the person had in front of them, as the
  // current one may be what changed.
  throw changed_after_card(shown_target("Task", seen->title, current.id), not_done, "it was changed", "task");
}

// Pages of a listing read for subtasks: 100 tasks each, the service's most.
constexpr int MAX_SUBTASK_PAGES = 100;

}  // namespace

Task TasksClient::update_task(const std::string& task_list_id, const std::string& task_id,
                              const std::optional<std::string>& title, const std::optional<std::string>& notes,
                              const std::optional<std::string>& due, const std::optional<Task>& seen) {
  // Read even when `seen` is absent, because the body below fills the values that were not given
  // from this copy.
  const Task current = get_task(task_list_id, task_id);
  refuse_changed_task(current, seen, "updated");
  // A patch of these three only: a whole replacement would reset what it
  // does not name (the status, the completion time).
  json body{{"title", title.value_or(current.title)}, {"notes", notes.value_or(current.notes)}};
  // A given due wins, otherwise the present one is sent back unchanged. When there is neither, the
  // key is left out rather than sent as an empty text.
  if (due) {
    body["due"] = *due;
  } else if (!current.due.empty()) {
    body["due"] = current.due;
  }
  auto& api = this->api();
  const Task task = tasks::parse_task(wrapped("update_task(" + task_id + ") failed: ", [&] {
    return api.patch(task_path(task_list_id, task_id), body);
  }), task_list_id);
  logger()->info("update_task {}: {}", task_id, task.log_label());
  return task;
}

std::vector<Task> TasksClient::list_subtasks(const std::string& task_list_id, const std::string& parent_id) {
  if (task_list_id.empty()) throw TasksClientError("list_tasks requires a task_list_id");
  auto& api = this->api();
  std::vector<Task> out;
  std::string page_token;
  // Reads at most 100 pages of 100, so 10,000 tasks. A list that ends exactly on page 100 is still
  // returned; only a page token left over after that page leads to the throw below.
  for (int page = 0; page < MAX_SUBTASK_PAGES; ++page) {
    // Built afresh for each page, so it never holds more than one pageToken. Completed and hidden
    // tasks are asked for because they can be subtasks too.
    GoogleQuery query{{"showCompleted", "true"}, {"showHidden", "true"}, {"maxResults", "100"}};
    if (!page_token.empty()) query.emplace_back("pageToken", page_token);
    const json answer = wrapped("list_tasks(" + task_list_id + ") failed: ",
                                [&] { return api.get(tasks_path(task_list_id), query); });
    for (const json& item : items_of(answer)) {
      Task task = tasks::parse_task(item, task_list_id);
      // Matches direct children only: a task whose parent is itself a subtask is not reported for
      // the upper one.
      if (task.parent == parent_id && !task.deleted) out.push_back(std::move(task));
    }
    // `answer` is const, and operator[] on a const json needs the key to exist, so contains() has
    // to come first. A missing token, or one that is not text, is taken as the end of the listing.
    page_token = answer.is_object() && answer.contains("nextPageToken") && answer["nextPageToken"].is_string()
                     ? answer["nextPageToken"].get<std::string>()
                     : std::string();
    if (page_token.empty()) return out;
  }
  throw TasksClientError("list_tasks(" + task_list_id + ") failed: more than " +
                         std::to_string(MAX_SUBTASK_PAGES * 100) + " tasks to look for subtasks in");
}

Task TasksClient::complete_task(const std::string& task_list_id, const std::string& task_id,
                                const std::optional<Task>& seen) {
  // The extra read is made only when there is a card to compare with; otherwise the patch is the
  // only request.
  if (seen) refuse_changed_task(get_task(task_list_id, task_id), seen, "completed");
  auto& api = this->api();
  const Task task = tasks::parse_task(wrapped("complete_task(" + task_id + ") failed: ", [&] {
    return api.patch(task_path(task_list_id, task_id), {{"status", "completed"}});
  }), task_list_id);
  logger()->info("complete_task {}: {}", task_id, task.log_label());
  return task;
}

Task TasksClient::uncomplete_task(const std::string& task_list_id, const std::string& task_id,
                                  const std::optional<Task>& seen) {
  if (seen) refuse_changed_task(get_task(task_list_id, task_id), seen, "reopened");
  auto& api = this->api();
  const Task task = tasks::parse_task(wrapped("uncomplete_task(" + task_id + ") failed: ", [&] {
    // The null clears the completion time together with the status. Title, notes and due are not
    // named, so the patch leaves them alone.
    return api.patch(task_path(task_list_id, task_id), {{"status", "needsAction"}, {"completed", nullptr}});
  }), task_list_id);
  logger()->info("uncomplete_task {}: {}", task_id, task.log_label());
  return task;
}

Task TasksClient::move_task(const std::string& source_list_id, const std::string& task_id,
                            const std::string& destination_list_id, const std::optional<Task>& seen) {
  if (source_list_id.empty() || task_id.empty() || destination_list_id.empty()) {
    throw TasksClientError("move_task requires source_list_id, task_id, destination_list_id");
  }
  // The copy is built from this fresh read, not from `seen`. When `seen` is given, the check that
  // follows ensures that both agree in the compared fields.
  const Task source = get_task(source_list_id, task_id);
  refuse_changed_task(source, seen, "moved");
  // The copy takes no subtask along and the source is deleted: a subtask
  // added since the card would be left under a task that is gone.
  if (seen && !list_subtasks(source_list_id, task_id).empty()) {
    logger()->warn("move_task {}: has a subtask now; not moved", task_id);
    throw changed_after_card(shown_target("Task", seen->title, task_id), "moved", "a subtask was added to it", "task");
  }
  json body = new_task_body(source.title, source.notes, source.due);
  // Any other status is left out of the body. A completed task without a recorded time sends the
  // status alone.
  if (source.status == "completed") {
    body["status"] = "completed";
    if (!source.completed.empty()) body["completed"] = source.completed;
  }
  auto& api = this->api();
  // Insert before delete: a failure in between leaves the task in both
  // lists rather than in neither.
  const Task copy = tasks::parse_task(wrapped("move_task insert(" + destination_list_id + ") failed: ", [&] {
    // No parent is sent, so the copy lands at the top level of the destination.
    return api.post(tasks_path(destination_list_id), body);
  }), destination_list_id);
  // Has its own prefix, so the error tells which half failed: "move_task delete(...)" means that
  // the copy already exists in the destination.
  wrapped("move_task delete(" + source_list_id + ", " + task_id + ") failed: ",
          [&] { return api.remove(task_path(source_list_id, task_id)); });
  // Both ids are logged, since the copy's id is the only link from the old task to the new one.
  logger()->info("move_task {} from {} to {} as {}", task_id, source_list_id, destination_list_id, copy.id);
  return copy;
}

}  // namespace corvane::connectors
