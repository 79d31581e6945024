// Tasks' five writes. Each reads what the person must see about the task
// (and names its lists), hands the call to the gate with a card of change
// rows, and reaches the client only once released; a pending result is
// returned as it is and nothing is written. An empty argument means "keep":
// the tools cannot clear a field.
#include "corvane/connectors/google/tasks/tasks_connector.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/errors.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace {

// Joins the old and the new value in a card row, with its own spaces: "Buy milk → Buy bread".
constexpr const char* ARROW = " \u2192 ";

// The notes go in as given, without the privacy filter, so the card shows the very text that would
// be written.
json notes_blocks(const std::string& notes) {
  return json::array({{{"type", "heading"}, {"label", "Notes"}}, {{"type", "text"}, {"text", notes}}});
}

// Turns the tools' "empty means keep" into the client's "absent means keep". given("") is nullopt,
// and update_task then sends the current value back.
std::optional<std::string> given(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// Fills the part of a gate request that the writes have in common. preview_blocks and card_version
// are not set here: a caller that needs them must add them before it passes the request to the
// gate.
policy::GateRequest write_request(const ToolCall& call, std::string tool_name, std::string summary, json raw_data,
                                  PreviewFields preview, std::string details, json args) {
  policy::GateRequest request;
  request.tool = call.tool;
  request.call_args = call.call_args;
  request.tool_name = std::move(tool_name);
  request.summary = std::move(summary);
  request.raw_data = std::move(raw_data);
  request.filtered_data = nullptr;
  request.gate = "popup";
  request.preview = std::move(preview);
  request.details_text = std::move(details);
  request.args = std::move(args);
  return request;
}

}  // namespace

nlohmann::ordered_json TasksConnector::create_task(const ToolCall& call) {
  const std::string task_list_id = call.str("task_list_id");
  const std::string title = call.str("title");
  const std::string notes = call.str("notes");
  const std::string due = call.str("due");
  // list_name may make a request of its own, but its failure only puts the id on the card. A list
  // that does not exist is therefore first refused by the create call itself.
  PreviewFields preview = {{"Task list", list_name(task_list_id)}, {"Title", title}};
  if (!due.empty()) preview.emplace_back("Due", due);
  policy::GateRequest request = write_request(
      call, "Create Task", "Create task: " + title,
      json{{"task_list_id", task_list_id}, {"title", title}, {"notes", notes}, {"due", due}}, std::move(preview),
      notes.empty() ? std::string("No notes provided; see preview for task details.") : notes,
      json{{"task_list_id", task_list_id}, {"title", title}});
  // Without notes no block is added, and the details text says that there are none.
  if (!notes.empty()) request.preview_blocks = notes_blocks(notes);
  const nlohmann::ordered_json outcome = gate(std::move(request));
  // The only way to the client call below is past this test, so a pending call creates nothing.
  if (is_pending_result(outcome)) return outcome;
  return tasks::filtered_task(fetch_tasks([&] { return client_->create_task(task_list_id, title, notes, due); }));
}

nlohmann::ordered_json TasksConnector::update_task(const ToolCall& call) {
  const std::string task_list_id = call.str("task_list_id");
  const std::string task_id = call.str("task_id");
  const std::string title = call.str("title");
  const std::string notes = call.str("notes");
  const std::string due = call.str("due");
  // One read serves the whole card: the comparisons below, the raw data and the version that the
  // client later checks against.
  const Task current = fetch_tasks([&] { return client_->get_task(task_list_id, task_id); });

  PreviewFields preview = {{"Task list", list_name(task_list_id)}, {"Task", current.title}};
  std::vector<std::string> changed;
  // A title equal to the current one adds no change to the card. preview[1] is the "Task" row set
  // up above, so that row has to stay second.
  if (!title.empty() && title != current.title) {
    preview[1].second = current.title + ARROW + title;
    changed.emplace_back("Task");
  }
  // Compared as text: the same moment written in another way counts as a change and gets a row.
  if (!due.empty() && due != current.due) {
    preview.emplace_back("Due", (current.due.empty() ? std::string("(none)") : current.due) + ARROW + due);
    changed.emplace_back("Due");
  }
  const bool notes_change = !notes.empty() && notes != current.notes;
  if (notes_change) changed.emplace_back("Notes");
  std::string details = notes;
  // When the notes change, the details are the new notes. Otherwise they name the changed fields:
  // "Task" and "Due" give "Task, Due will be updated; notes unchanged.", and none gives "no fields
  // will be updated; notes unchanged." Even then the call goes on to the gate.
  if (!notes_change) {
    std::string fields;
    for (std::size_t i = 0; i < changed.size(); ++i) fields += (i ? ", " : "") + changed[i];
    details = (fields.empty() ? std::string("no fields") : fields) + " will be updated; notes unchanged.";
  }
  policy::GateRequest request =
      write_request(call, "Update Task", "Update task: " + current.title, json(current.to_json()), std::move(preview),
                    std::move(details), json{{"task_list_id", task_list_id}, {"task_id", task_id}});
  if (notes_change) request.preview_blocks = notes_blocks(notes);
  // Travels with the card and comes back in the outcome, where shown_task turns it into a Task
  // again.
  request.card_version = tasks::task_version(current);
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;
  // Taken from the outcome and not from `current`, so the client compares against the version that
  // belongs to the card. It reads the task once more and refuses if the two differ.
  const Task shown = tasks::shown_task(outcome.card_version);
  return tasks::filtered_task(fetch_tasks(
      [&] { return client_->update_task(task_list_id, task_id, given(title), given(notes), given(due), shown); }));
}

// `completed` picks the wording of the card and the client call, and the two must stay in step.
// The present status is not looked at: completing a task that is already completed still asks for
// approval.
nlohmann::ordered_json TasksConnector::set_completion(const ToolCall& call, bool completed) {
  const std::string task_list_id = call.str("task_list_id");
  const std::string task_id = call.str("task_id");
  const Task current = fetch_tasks([&] { return client_->get_task(task_list_id, task_id); });
  policy::GateRequest request = write_request(
      call, completed ? "Complete Task" : "Uncomplete Task",
      (completed ? "Complete task: " : "Uncomplete task: ") + current.title, json(current.to_json()),
      {{"Task list", list_name(task_list_id)}, {"Task", current.title}},
      completed ? "Task will be marked as completed; title and notes are unchanged."
                : "Task will be marked as not completed; title and notes are unchanged.",
      json{{"task_list_id", task_list_id}, {"task_id", task_id}});
  request.card_version = tasks::task_version(current);
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;
  const Task shown = tasks::shown_task(outcome.card_version);
  return tasks::filtered_task(fetch_tasks([&] {
    return completed ? client_->complete_task(task_list_id, task_id, shown)
                     : client_->uncomplete_task(task_list_id, task_id, shown);
  }));
}

nlohmann::ordered_json TasksConnector::move_task(const ToolCall& call) {
  const std::string source_list_id = call.str("source_list_id");
  const std::string task_id = call.str("task_id");
  const std::string destination_list_id = call.str("destination_list_id");
  const Task current = fetch_tasks([&] { return client_->get_task(source_list_id, task_id); });
  // A move is a copy and a delete: subtasks would be left under a deleted
  // task, so a task that has any is not moved. They are looked for on every
  // page, hidden ones too.
  const auto subtasks = fetch_tasks([&] { return client_->list_subtasks(source_list_id, task_id); }).size();
  if (subtasks > 0) {
    throw InvalidValueError("tasks_move_task: '" + current.title + "' has " + std::to_string(subtasks) +
                            " subtask(s), which a move between lists cannot take along; move each subtask first, "
                            "then the task.");
  }
  const std::string from = list_name(source_list_id);
  const std::string to = list_name(destination_list_id);
  std::string details = "Task will be moved to the new list; title and notes are unchanged.";
  if (current.status == "completed") {
    // Reads "It stays completed (<time>)." when the service gave a time, and "It stays completed."
    // when it did not.
    details += "\nIt stays completed" + (current.completed.empty() ? std::string() : " (" + current.completed + ")") + ".";
  }
  if (!current.parent.empty()) {
    // Starts as the parent's id, so the sentence below is complete even if the read fails or the
    // parent has no title.
    std::string parent = current.parent;
    try {
      const Task above = client_->get_task(source_list_id, current.parent);
      if (!above.title.empty()) parent = "'" + above.title + "'";
    } catch (const std::exception&) {
      // Only the wording depends on it: the id stands in.
    }
    // For a parent "Trip" this gives "It is a subtask of 'Trip' in Home; in Work it becomes a task
    // of its own."
    details += "\nIt is a subtask of " + parent + " in " + from + "; in " + to + " it becomes a task of its own.";
  }
  details += "\nIts place among the tasks of " + from + " is not kept, and it gets a new id.";
  PreviewFields preview = {{"Task", current.title}, {"List", from + ARROW + to}};
  // The service's links (the message a task was made from) cannot be set
  // on the copy: the card says they are lost.
  if (!current.links.empty()) {
    // Joined with "; ", so two links share a single preview row.
    std::string links;
    for (const auto& link : current.links) links += (links.empty() ? "" : "; ") + link;
    preview.emplace_back("Not carried over", "Its links: " + links);
  }
  policy::GateRequest request = write_request(
      call, "Move Task", "Move task: " + current.title, json(current.to_json()), std::move(preview), details,
      json{{"source_list_id", source_list_id}, {"task_id", task_id}, {"destination_list_id", destination_list_id}});
  // `current` was only copied into the request above, not moved, so it is still whole here.
  request.card_version = tasks::task_version(current);
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;
  const Task shown = tasks::shown_task(outcome.card_version);
  // The result is the copy, so the caller has to use its new id with the destination list from now
  // on; `task_id` names the deleted source.
  return tasks::filtered_task(
      fetch_tasks([&] { return client_->move_task(source_list_id, task_id, destination_list_id, shown); }));
}

}  // namespace corvane::connectors
