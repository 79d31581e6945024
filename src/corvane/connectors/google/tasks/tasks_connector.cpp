// The Tasks tool table, its three audited reads and the task-list names the
// cards show.
#include "corvane/connectors/google/tasks/tasks_connector.hpp"

#include <utility>

#include "corvane/privacy/privacy_filter.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace tasks {

// The mapping is built first and its notes are then overwritten with the filtered text, so the
// order matters. Each tool result that holds a task is made here; approval cards are not, and take
// the task's plain mapping.
nlohmann::ordered_json filtered_task(const Task& task) {
  nlohmann::ordered_json mapping = task.to_json();
  mapping["notes"] = apply_text("tasks_privacy", "notes", task.notes);
  return mapping;
}

}  // namespace tasks

// The tools are declared last, once the frame and client_ exist. Their handlers capture `this`, so
// the connector has to outlive every call made through them.
TasksConnector::TasksConnector(std::shared_ptr<TasksClient> client)
    : ConnectorFrame("tasks", "Tasks", std::string("Tasks call failed: ")), client_(std::move(client)) {
  declare_tools();
}

void TasksConnector::declare_tools() {
  // The reads take a missing list or task id as empty, which the client
  // then refuses with its own sentence: the ids are optional here so that
  // neither the endpoint nor the frame refuses the call first.
  const auto read = [](ReadToolName name, std::string description, std::vector<ToolParam> params) {
    DeclaredTool tool = read_tool(name, std::move(description), std::move(params));
    // Set for the three reads only. The writes below keep what write_tool gives them.
    tool.spec.ignores_undeclared_args = true;
    return tool;
  };
  add_tool(read("tasks_list_task_lists", "List all Google Task lists. Auto-approved.", {}),
           [this](const ToolCall& call) { return list_task_lists(call); });
  add_tool(read("tasks_list_tasks", "List tasks in a task list. Auto-approved.",
                {opt_str_param("task_list_id"), opt_bool_param("show_completed", false)}),
           [this](const ToolCall& call) { return list_tasks(call); });
  add_tool(read("tasks_get_task", "Fetch a single task by id. Auto-approved.",
                {opt_str_param("task_list_id"), opt_str_param("task_id")}),
           [this](const ToolCall& call) { return get_task(call); });
  // There is no existing task that could have changed, so this one is CreatesOnly and its handler
  // uses the plain gate. The four writes below are ReadBeforeWrite: their handlers read the task
  // first and pass its version through gate_write.
  add_tool(write_tool("tasks_create_task", "Create a new task. Requires user approval.",
                     {str_param("task_list_id"), str_param("title"), opt_str_param("notes"),
                      opt_str_param("due", "", "Due date in RFC 3339 format")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_task(call); });
  add_tool(write_tool("tasks_update_task", "Update a task's title, notes, or due date. Requires user approval.",
                     {str_param("task_list_id"), str_param("task_id"), opt_str_param("title"), opt_str_param("notes"),
                      opt_str_param("due", "", "Due date in RFC 3339 format")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return update_task(call); });
  // This tool and tasks_uncomplete_task share one handler, and the bool alone picks the direction.
  add_tool(write_tool("tasks_complete_task", "Mark a task as completed. Requires user approval.",
                     {str_param("task_list_id"), str_param("task_id")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return set_completion(call, true); });
  add_tool(write_tool("tasks_uncomplete_task", "Mark a task as not completed. Requires user approval.",
                     {str_param("task_list_id"), str_param("task_id")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return set_completion(call, false); });
  add_tool(write_tool("tasks_move_task", "Move a task from one list to another. Requires user approval.",
                     {str_param("source_list_id"), str_param("task_id"), str_param("destination_list_id")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return move_task(call); });
}

nlohmann::ordered_json TasksConnector::list_task_lists(const ToolCall& call) {
  // Taken before the request, so that the audit entry can account for the time spent in it. When
  // the fetch throws, the auto_audit call below is not reached.
  const auto started = start_time();
  const auto lists = fetch_tasks([&] { return client_->list_task_lists(); });
  auto_audit(call.tool, "List Task Lists", "List all task lists", "", started);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& list : lists) out.push_back(list.to_json());
  return out;
}

nlohmann::ordered_json TasksConnector::list_tasks(const ToolCall& call) {
  const auto started = start_time();
  const std::string task_list_id = call.str("task_list_id");
  const auto found = fetch_tasks([&] { return client_->list_tasks(task_list_id, call.boolean("show_completed")); });
  // Names the list by its id, which needs no second request for the title.
  auto_audit(call.tool, "List Tasks", "List tasks in " + task_list_id, "", started);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& task : found) out.push_back(tasks::filtered_task(task));
  return out;
}

nlohmann::ordered_json TasksConnector::get_task(const ToolCall& call) {
  const auto started = start_time();
  const std::string task_id = call.str("task_id");
  // A missing id arrives as empty text, and the client refuses it before any request is made.
  const Task task = fetch_tasks([&] { return client_->get_task(call.str("task_list_id"), task_id); });
  auto_audit(call.tool, "Get Task", "Get task " + task_id, "", started);
  return tasks::filtered_task(task);
}

// Looks in the cache under the lock, asks the service without it, then takes the lock again to
// store the outcome. A slow look-up therefore does not hold up calls that need other names. The
// name is returned by value because other threads may be adding to the map.
std::string TasksConnector::list_name(const std::string& task_list_id) {
  {
    std::lock_guard lock(names_mutex_);
    const auto found = list_names_.find(task_list_id);
    if (found != list_names_.end()) return found->second;
  }
  // Looked up without the lock; two first look-ups may both ask and store
  // the same name.
  std::string name = task_list_id;
  // Starts from the id and replaces it only with a title that is not empty. Calling the client
  // directly and catching every standard exception keeps a failed look-up from stopping the write
  // whose card needs the name.
  try {
    const std::string title = client_->get_task_list(task_list_id).title;
    if (!title.empty()) name = title;
  } catch (const std::exception&) {
    // A deleted or inaccessible list: the card shows its id, and the
    // failure is not retried.
  }
  std::lock_guard lock(names_mutex_);
  // emplace leaves an existing entry as it is, so when two threads looked up the same list both
  // return the name stored first. The copy is made while the lock is still held.
  return list_names_.emplace(task_list_id, name).first->second;
}

}  // namespace corvane::connectors
