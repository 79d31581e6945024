// TasksClient: the blocking client of the Tasks API v1 the Tasks connector
// calls on worker threads. It reads task lists and tasks (first page only)
// and creates, replaces, completes, reopens and moves tasks; a move is a
// copy into the destination followed by a delete from the source, so a
// failure never loses the task. Sign-in, the token file and per-thread API
// handles come from the shared Google base.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/google/tasks/tasks_records.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

class GoogleApi;
template <class ClientError>
class GoogleClient;

class TasksClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

class TasksClient {
 public:
  inline static constexpr std::string_view DEFAULT_API_ROOT = "https://tasks.googleapis.com";

  // `client_config` is {"installed": <bundle's google section>} or empty; a
  // non-empty `api_root` overrides the section's. Touches neither network
  // nor disk.
  TasksClient(const nlohmann::json& client_config, std::filesystem::path token_path, std::string api_root = {});
  virtual ~TasksClient();
  TasksClient(const TasksClient&) = delete;
  TasksClient& operator=(const TasksClient&) = delete;

  virtual void authorize_interactive();
  // "tasks-api (found <n> task list(s))" from a one-item page: n is 0 or 1.
  virtual std::string check_connection();

  virtual std::vector<TaskList> list_task_lists();
  virtual TaskList get_task_list(const std::string& task_list_id);
  virtual std::vector<Task> list_tasks(const std::string& task_list_id, bool show_completed = false);
  virtual Task get_task(const std::string& task_list_id, const std::string& task_id);
  // Notes and due are sent only when non-empty.
  virtual Task create_task(const std::string& task_list_id, const std::string& title, const std::string& notes = {},
                           const std::string& due = {});
  // Reads the task, then replaces it: an absent value keeps the current one.
  // `seen`, when given, is the task as its card showed it: one changed
  // since is not written over.
  virtual Task update_task(const std::string& task_list_id, const std::string& task_id,
                           const std::optional<std::string>& title, const std::optional<std::string>& notes,
                           const std::optional<std::string>& due, const std::optional<Task>& seen = std::nullopt);
  // `seen`, when given, is the task as its card showed it: one changed
  // since keeps its status.
  virtual Task complete_task(const std::string& task_list_id, const std::string& task_id,
                             const std::optional<Task>& seen = std::nullopt);
  virtual Task uncomplete_task(const std::string& task_list_id, const std::string& task_id,
                               const std::optional<Task>& seen = std::nullopt);
  // The tasks of a list whose parent is `parent_id`, hidden and completed
  // ones included, from every page of the listing. Throws when the list is
  // longer than can be read in full, since a subtask missed is one a move
  // would leave under a deleted task.
  virtual std::vector<Task> list_subtasks(const std::string& task_list_id, const std::string& parent_id);
  // The copy in the destination (a new id); it carries the title, notes,
  // due, and a completed task's status and completion time. A subtask
  // becomes a task of its own; the place among its siblings and the
  // service's links are not kept. When the delete fails the task stays in
  // both lists. `seen`, when given, is the task as its card showed it: one
  // changed since, or one that has subtasks now, is not moved.
  virtual Task move_task(const std::string& source_list_id, const std::string& task_id,
                         const std::string& destination_list_id, const std::optional<Task>& seen = std::nullopt);

  const std::filesystem::path& token_path() const;

 private:
  GoogleApi& api();

  std::unique_ptr<GoogleClient<TasksClientError>> auth_;
};

}  // namespace corvane::connectors
