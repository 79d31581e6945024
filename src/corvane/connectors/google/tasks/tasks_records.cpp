// JSON forms of the Tasks records, and reading payloads into them.
#include "corvane/connectors/google/tasks/tasks_records.hpp"

#include "corvane/connectors/service_answer.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A missing key, a value of another type (null or a number, say) and a non-object all come back as
// an empty string, so a caller cannot tell them apart and nothing is thrown.
std::string string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ordered_json TaskList::to_json() const { return {{"id", id}, {"title", title}, {"updated", updated}}; }

std::string Task::log_label() const { return title + (status == "completed" ? " (done)" : " (todo)"); }

// shown_task reads these same keys back, so a key renamed only here would silently turn into that
// field's default there.
ordered_json Task::to_json() const {
  return {{"id", id},         {"task_list_id", task_list_id}, {"title", title},     {"notes", notes},
          {"due", due},       {"status", status},             {"completed", completed}, {"updated", updated},
          {"position", position}, {"parent", parent},         {"deleted", deleted}};
}

namespace tasks {

TaskList parse_task_list(const json& payload) {
  return {string_member(payload, "id"), ServiceAnswer("Tasks").optional_text(payload, "title"),
          string_member(payload, "updated")};
}

Task parse_task(const json& payload, const std::string& task_list_id) {
  Task task;
  task.id = string_member(payload, "id");
  task.task_list_id = task_list_id;
  // What a card and a move show of the task is read strictly.
  const ServiceAnswer reader("Tasks");
  task.title = reader.optional_text(payload, "title");
  task.notes = reader.optional_text(payload, "notes");
  task.due = reader.optional_text(payload, "due");
  const std::string status = reader.optional_text(payload, "status");
  // A payload without a status keeps the record's default "needsAction" rather than blanking it.
  if (!status.empty()) task.status = status;
  task.completed = string_member(payload, "completed");
  task.updated = string_member(payload, "updated");
  task.position = string_member(payload, "position");
  task.parent = string_member(payload, "parent");
  // Only a JSON true counts: the string "true" or the number 1 leaves the task undeleted. The
  // contains check must come first, since operator[] on a const object requires the key to exist.
  task.deleted = payload.is_object() && payload.contains("deleted") && payload["deleted"] == true;
  if (payload.is_object() && payload.contains("links") && payload["links"].is_array()) {
    for (const json& link : payload["links"]) {
      const std::string description = string_member(link, "description");
      const std::string type = string_member(link, "type");
      // The link itself stands in for a missing description. Description "Lunch" with type "email"
      // gives "Lunch (email)"; without a type it is just "Lunch". An entry with none of the three
      // still adds an empty string.
      const std::string target = description.empty() ? string_member(link, "link") : description;
      task.links.push_back(target + (type.empty() ? std::string() : " (" + type + ")"));
    }
  }
  return task;
}

json task_version(const Task& task) {
  json out = json(task.to_json());
  out["links"] = task.links;
  return out;
}

// Missing keys take the same defaults as a new Task, but unlike string_member, value() throws when
// a key is present with an incompatible type, null included, or when version is not an object.
Task shown_task(const json& version) {
  Task task;
  task.id = version.value("id", "");
  task.task_list_id = version.value("task_list_id", "");
  task.title = version.value("title", "");
  task.notes = version.value("notes", "");
  task.due = version.value("due", "");
  task.status = version.value("status", "needsAction");
  task.completed = version.value("completed", "");
  task.updated = version.value("updated", "");
  task.position = version.value("position", "");
  task.parent = version.value("parent", "");
  task.deleted = version.value("deleted", false);
  task.links = version.value("links", std::vector<std::string>{});
  return task;
}

}  // namespace tasks

}  // namespace corvane::connectors
