// The plain records the Tasks client hands out, and reading the Tasks
// service's task-list and task payloads into them. The assistant and the
// approval cards read their JSON forms by these field names.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvane::connectors {

struct TaskList {
  std::string id{};
  std::string title{};
  std::string updated{};
  nlohmann::ordered_json to_json() const;
  bool operator==(const TaskList&) const = default;
};

struct Task {
  std::string id{};
  std::string task_list_id{};  // the list the call addressed
  std::string title{};
  std::string notes{};
  std::string due{};                   // RFC 3339, as the service gives it
  std::string status = "needsAction";  // or "completed"
  std::string completed{};             // completion time
  std::string updated{};
  std::string position{};
  std::string parent{};
  bool deleted = false;
  // The service's own links to where the task came from (a Gmail message),
  // each "<description> (<type>)": read-only there, so a move's copy
  // cannot carry them. Not in to_json.
  std::vector<std::string> links{};

  // "<title> (done)" or "<title> (todo)", for log lines.
  std::string log_label() const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const Task&) const = default;
};

namespace tasks {

TaskList parse_task_list(const nlohmann::json& payload);
Task parse_task(const nlohmann::json& payload, const std::string& task_list_id);
// The task as a card read it, for the approval to keep (links included),
// and back: a write released by that card is compared with it.
nlohmann::json task_version(const Task& task);
Task shown_task(const nlohmann::json& version);

}  // namespace tasks

}  // namespace corvane::connectors
