// Script v1 routes over seeded projects.
#include "fakes/script_fake.hpp"

#include <map>
#include <mutex>

namespace corvane::fakes {

namespace {
using nlohmann::json;
}  // namespace

// The routes live in the RestFake and may outlast this object, so what they work on sits here
// behind a shared pointer. The mutex covers `projects`, which both the handlers and the public
// methods use.
struct ScriptFake::State {
  std::mutex mutex;
  // An empty check accepts any bearer token that is not blank.
  TokenCheck check;
  DriveFake* drive = nullptr;
  std::map<std::string, FakeScriptProject> projects;
};

ScriptFake::ScriptFake(RestFake& rest, DriveFake& drive, TokenCheck check) : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->drive = &drive;
  // Handlers hold only a weak reference. Once the ScriptFake is destroyed, its routes answer 503
  // instead of reaching freed state.
  const std::weak_ptr<State> weak = state_;
  const auto guarded = [weak](auto handler) {
    return [weak, handler](const RestRequest& request) -> RestReply {
      const auto state = weak.lock();
      if (!state) return RestReply::google_error(503, "The fake is gone.");
      const std::string authorization = request.header("authorization");
      const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
      // The check runs before the mutex is taken, so it may call back into this fake without
      // deadlocking.
      if (token.empty() || (state->check && !state->check(token))) {
        return RestReply::google_error(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED");
      }
      std::lock_guard lock(state->mutex);
      FakeScriptProject* project = nullptr;
      // Routes without an {id} get a null project. Those with one are answered 404 here when it is
      // unknown, so their handlers dereference the pointer unchecked.
      if (request.params.contains("id")) {
        const auto it = state->projects.find(request.params.at("id"));
        if (it == state->projects.end()) {
          return RestReply::google_error(404, "Requested entity was not found.", "NOT_FOUND");
        }
        project = &it->second;
      }
      // The lock is still held here, which keeps `project` valid until the reply is built.
      return handler(*state, project, request);
    };
  };

  rest.route("GET", "/v1/projects/{id}", guarded([](State&, FakeScriptProject* project, const RestRequest&) {
               json answer{{"scriptId", project->id},
                           {"createTime", "2024-01-01T00:00:00.000Z"},
                           {"updateTime", "2024-02-01T00:00:00.000Z"}};
               if (!project->title.empty()) answer["title"] = project->title;
               return RestReply::json(answer);
             }));
  rest.route("GET", "/v1/projects/{id}/content", guarded([](State&, FakeScriptProject* project, const RestRequest&) {
               return RestReply::json({{"scriptId", project->id}, {"files", project->files}});
             }));
  rest.route("PUT", "/v1/projects/{id}/content",
             guarded([](State&, FakeScriptProject* project, const RestRequest& request) {
               const json body = request.json();
               // json::value throws on anything but an object, hence the test first. A missing key
               // gives null, which the array check then refuses.
               const json files = body.is_object() ? body.value("files", json()) : json();
               if (!files.is_array()) return RestReply::google_error(400, "files is required.", "INVALID_ARGUMENT");
               // Every type is checked before the assignment below, so a refused update keeps the
               // old files.
               for (const json& file : files) {
                 const std::string type = file.value("type", "");
                 if (type != "SERVER_JS" && type != "HTML" && type != "JSON") {
                   return RestReply::google_error(400, "Invalid file type: " + type, "INVALID_ARGUMENT");
                 }
               }
               project->files = files;
               return RestReply::json({{"scriptId", project->id}, {"files", files}});
             }));
  rest.route("GET", "/v1/processes:listScriptProcesses", guarded([](State& state, FakeScriptProject*,
                                                                    const RestRequest& request) {
               const std::string id = request.query.contains("scriptId") ? request.query.at("scriptId") : "";
               // An unknown or absent scriptId is not an error; it gives an empty listing.
               const auto it = state.projects.find(id);
               json processes = json::array();
               const std::size_t limit =
                   request.query.contains("pageSize") ? std::stoul(request.query.at("pageSize")) : 50;
               if (it != state.projects.end()) {
                 for (const json& process : it->second.processes) {
                   // Entries are taken from the front: with pageSize 2 and three stored processes,
                   // the first two are returned.
                   if (processes.size() == limit) break;
                   processes.push_back(process);
                 }
               }
               json answer = json::object();
               // An empty listing leaves the key out, so the answer is a bare {}.
               if (!processes.empty()) answer["processes"] = processes;
               return RestReply::json(answer);
             }));
}

ScriptFake::~ScriptFake() = default;

void ScriptFake::add_project(FakeScriptProject project) {
  std::lock_guard lock(state_->mutex);
  // Drive gets copies of the id and title, so this has to come before the project is moved into
  // the map.
  state_->drive->add_file({.id = project.id,
                           .name = project.title,
                           .mime_type = "application/vnd.google-apps.script",
                           .parents = {"root"},
                           .owners = {"me@example.com"}});
  // Adding an id that is already there replaces the stored project.
  state_->projects[project.id] = std::move(project);
}

// Anything but an object is ignored, while an entry without an id throws. The lock is taken by
// add_project for each entry and must not be held here, as the mutex is not recursive.
void ScriptFake::load_fixture(const json& section) {
  if (!section.is_object()) return;
  for (const json& entry : section.value("projects", json::array())) {
    add_project({.id = entry.at("id").get<std::string>(),
                 .title = entry.value("title", std::string()),
                 .files = entry.value("files", json::array()),
                 .processes = entry.value("processes", json::array())});
  }
}

// Returns a copy made under the lock, so later requests do not change what the caller holds.
FakeScriptProject ScriptFake::project(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  return state_->projects.at(id);
}

}  // namespace corvane::fakes
