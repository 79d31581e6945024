// google/tasks/: the Tasks connector, its client and its records.
//
// TasksConnector: the eight Tasks tools on the shared connector frame.
// Listing task lists and tasks, and reading one task, are metadata: they run
// at once and are audited by the frame. Creating, updating, completing,
// reopening and moving a task wait for an approval card. The one free-text
// field, a task's notes, passes the `tasks_privacy` filter in every result.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/google/tasks/tasks_client.hpp"

namespace corvane::connectors {

class TasksConnector final : public ConnectorFrame {
 public:
  explicit TasksConnector(std::shared_ptr<TasksClient> client);

  // The settings page names a task list in a rule through it.
  const std::shared_ptr<TasksClient>& client() const { return client_; }

 private:
  void declare_tools();

  // Reads (tasks_connector.cpp).
  nlohmann::ordered_json list_task_lists(const ToolCall& call);
  nlohmann::ordered_json list_tasks(const ToolCall& call);
  nlohmann::ordered_json get_task(const ToolCall& call);

  // Writes (tasks_connector_writes.cpp).
  nlohmann::ordered_json create_task(const ToolCall& call);
  nlohmann::ordered_json update_task(const ToolCall& call);
  nlohmann::ordered_json set_completion(const ToolCall& call, bool completed);
  nlohmann::ordered_json move_task(const ToolCall& call);

  // The list's title for a card, else its id (also when the look-up
  // fails). Each outcome is kept for this connector's life.
  std::string list_name(const std::string& task_list_id);

  template <class Op>
  auto fetch_tasks(Op op) {
    return fetch<TasksClientError>(std::move(op));
  }

  std::shared_ptr<TasksClient> client_;
  // Tool calls run on several worker threads at once.
  std::mutex names_mutex_;
  std::map<std::string, std::string> list_names_;
};

namespace tasks {

// A task's mapping with its notes passed through the privacy filter.
nlohmann::ordered_json filtered_task(const Task& task);

}  // namespace tasks

}  // namespace corvane::connectors
