// Tasks v1 routes over seeded lists. Tasks are kept as the service's
// payloads; the service's own fields (id, status, updated, position, and
// the completion time of a completed task) are filled in as Tasks does.
#include "fakes/tasks_fake.hpp"

#include <algorithm>
#include <mutex>

namespace corvane::fakes {

namespace {

using nlohmann::json;

constexpr const char* STAMP = "2026-07-01T00:00:00.000Z";

}  // namespace

struct TasksFake::State {
  std::mutex mutex;
  TokenCheck check;
  std::vector<json> lists;                        // {id, title, updated}
  std::vector<std::pair<std::string, json>> all;  // (list id, task) in insertion order
  int counter = 0;

  json* list(const std::string& id) {
    for (auto& entry : lists) {
      if (entry.value("id", "") == id) return &entry;
    }
    return nullptr;
  }
  json* task(const std::string& list_id, const std::string& task_id) {
    for (auto& [owner, task] : all) {
      if (owner == list_id && task.value("id", "") == task_id) return &task;
    }
    return nullptr;
  }
  // A completed task carries its completion time; an open one none.
  static void settle(json& task) {
    task["updated"] = STAMP;
    if (!task.contains("status")) task["status"] = "needsAction";
    if (task["status"] == "completed" && !task.contains("completed")) task["completed"] = STAMP;
    if (task["status"] != "completed") task.erase("completed");
  }
  static RestReply not_found() { return RestReply::google_error(404, "Not Found", "notFound"); }
};

TasksFake::TasksFake(RestFake& rest, TokenCheck check) : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  const std::weak_ptr<State> weak = state_;
  const auto guarded = [weak](auto handler) {
    return [weak, handler](const RestRequest& request) -> RestReply {
      const auto state = weak.lock();
      if (!state) return RestReply::google_error(503, "The fake is gone.");
      const std::string authorization = request.header("authorization");
      const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
      if (token.empty() || (state->check && !state->check(token))) {
        return RestReply::google_error(401, "Request had invalid authentication credentials.", "authError");
      }
      std::lock_guard lock(state->mutex);
      return handler(*state, request);
    };
  };
  const std::string lists = "/tasks/v1/users/@me/lists";
  const std::string tasks = "/tasks/v1/lists/{lid}/tasks";

  rest.route("GET", lists, guarded([](State& state, const RestRequest& request) {
               std::size_t size = 20;
               if (request.query.contains("maxResults")) size = std::stoul(request.query.at("maxResults"));
               json items = json::array();
               for (std::size_t i = 0; i < state.lists.size() && i < size; ++i) items.push_back(state.lists[i]);
               json answer{{"kind", "tasks#taskLists"}, {"items", items}};
               if (state.lists.size() > size) answer["nextPageToken"] = std::to_string(size);
               return RestReply::json(answer);
             }));
  rest.route("GET", lists + "/{lid}", guarded([](State& state, const RestRequest& request) {
               const json* found = state.list(request.params.at("lid"));
               return found ? RestReply::json(*found) : State::not_found();
             }));
  rest.route("GET", tasks, guarded([](State& state, const RestRequest& request) {
               const std::string lid = request.params.at("lid");
               if (state.list(lid) == nullptr) return State::not_found();
               // The service's default shows completed tasks, leaves hidden
               // and deleted ones out, and pages at 20 (100 at most).
               const auto flag = [&](const char* name, bool fallback) {
                 return request.query.contains(name) ? request.query.at(name) == "true" : fallback;
               };
               const bool completed = flag("showCompleted", true);
               const bool hidden = flag("showHidden", false);
               const bool deleted = flag("showDeleted", false);
               std::size_t size = 20;
               if (request.query.contains("maxResults")) size = std::min<std::size_t>(100, std::stoul(request.query.at("maxResults")));
               const std::size_t skip = request.query.contains("pageToken") ? std::stoul(request.query.at("pageToken")) : 0;
               std::vector<json> shown;
               for (const auto& [owner, task] : state.all) {
                 if (owner != lid) continue;
                 if (!deleted && task.value("deleted", false)) continue;
                 if (!hidden && task.value("hidden", false)) continue;
                 if (!completed && task.value("status", "") == "completed") continue;
                 shown.push_back(task);
               }
               json items = json::array();
               for (std::size_t i = skip; i < shown.size() && i < skip + size; ++i) items.push_back(shown[i]);
               json answer{{"kind", "tasks#tasks"}, {"items", items}};
               if (shown.size() > skip + size) answer["nextPageToken"] = std::to_string(skip + size);
               return RestReply::json(answer);
             }));
  rest.route("GET", tasks + "/{tid}", guarded([](State& state, const RestRequest& request) {
               const json* found = state.task(request.params.at("lid"), request.params.at("tid"));
               return found ? RestReply::json(*found) : State::not_found();
             }));
  rest.route("POST", tasks, guarded([](State& state, const RestRequest& request) {
               const std::string lid = request.params.at("lid");
               if (state.list(lid) == nullptr) return State::not_found();
               json task = request.json();
               if (!task.is_object()) return RestReply::google_error(400, "Invalid JSON payload.", "badRequest");
               task["id"] = "task-" + std::to_string(++state.counter);
               task["position"] = std::to_string(10000000 + state.counter);
               State::settle(task);
               state.all.emplace_back(lid, task);
               return RestReply::json(task);
             }));
  rest.route("PUT", tasks + "/{tid}", guarded([](State& state, const RestRequest& request) {
               json* stored = state.task(request.params.at("lid"), request.params.at("tid"));
               if (stored == nullptr) return State::not_found();
               const json body = request.json();
               if (!body.is_object()) return RestReply::google_error(400, "Invalid JSON payload.", "badRequest");
               // A replacement of what a person writes; the service keeps
               // its own bookkeeping.
               for (const char* key : {"title", "notes", "due"}) {
                 if (body.contains(key)) {
                   (*stored)[key] = body[key];
                 } else {
                   stored->erase(key);
                 }
               }
               if (body.contains("status")) (*stored)["status"] = body["status"];
               State::settle(*stored);
               return RestReply::json(*stored);
             }));
  rest.route("PATCH", tasks + "/{tid}", guarded([](State& state, const RestRequest& request) {
               json* stored = state.task(request.params.at("lid"), request.params.at("tid"));
               if (stored == nullptr) return State::not_found();
               const json body = request.json();
               if (!body.is_object()) return RestReply::google_error(400, "Invalid JSON payload.", "badRequest");
               stored->merge_patch(body);
               State::settle(*stored);
               return RestReply::json(*stored);
             }));
  rest.route("DELETE", tasks + "/{tid}", guarded([](State& state, const RestRequest& request) {
               const std::string lid = request.params.at("lid");
               const std::string tid = request.params.at("tid");
               if (state.task(lid, tid) == nullptr) return State::not_found();
               std::erase_if(state.all, [&](const auto& entry) {
                 return entry.first == lid && entry.second.value("id", "") == tid;
               });
               return RestReply::empty(204);
             }));
}

TasksFake::~TasksFake() = default;

void TasksFake::add_list(const std::string& id, const std::string& title) {
  std::lock_guard lock(state_->mutex);
  state_->lists.push_back({{"kind", "tasks#taskList"}, {"id", id}, {"title", title}, {"updated", STAMP}});
}

void TasksFake::add_task(const std::string& list_id, json task) {
  std::lock_guard lock(state_->mutex);
  state_->all.emplace_back(list_id, std::move(task));
}

void TasksFake::load_fixture(const json& fixture) {
  for (const auto& list : fixture.value("lists", json::array())) {
    const std::string id = list.at("id").get<std::string>();
    add_list(id, list.value("title", ""));
    for (const auto& task : list.value("tasks", json::array())) add_task(id, task);
  }
}

std::vector<json> TasksFake::tasks(const std::string& list_id) const {
  std::lock_guard lock(state_->mutex);
  std::vector<json> out;
  for (const auto& [owner, task] : state_->all) {
    if (owner == list_id) out.push_back(task);
  }
  return out;
}

json TasksFake::state() const {
  std::lock_guard lock(state_->mutex);
  json lists = json::array();
  for (const auto& list : state_->lists) {
    json entry{{"id", list["id"]}, {"title", list["title"]}, {"tasks", json::array()}};
    for (const auto& [owner, task] : state_->all) {
      if (owner == list["id"]) entry["tasks"].push_back(task);
    }
    lists.push_back(std::move(entry));
  }
  return {{"lists", lists}};
}

}  // namespace corvane::fakes
