// Apps Script API v1 on a RestFake beside a DriveFake: projects.get,
// getContent, updateContent (which replaces the whole file set and refuses
// an unknown file type, as the service does) and
// processes.listScriptProcesses (filtered by scriptId, cut to pageSize).
// Every project is also a Drive file of the script type, so Drive's listing
// finds it; a project without a title answers without one.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/drive_fake.hpp"
#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

struct FakeScriptProject {
  std::string id{};
  std::string title{};
  nlohmann::json files = nlohmann::json::array();      // [{name, type, source}]
  nlohmann::json processes = nlohmann::json::array();  // the listing's entries, newest first
};

class ScriptFake {
 public:
  using TokenCheck = std::function<bool(const std::string& access_token)>;

  // Adds the routes to `rest`; both fakes must outlive this one.
  ScriptFake(RestFake& rest, DriveFake& drive, TokenCheck check = {});
  ~ScriptFake();
  ScriptFake(const ScriptFake&) = delete;
  ScriptFake& operator=(const ScriptFake&) = delete;

  void add_project(FakeScriptProject project);
  // Seeds {"projects": [{id, title, files, processes}]}.
  void load_fixture(const nlohmann::json& section);
  // The stored project (throws std::out_of_range when unknown).
  FakeScriptProject project(const std::string& id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::fakes
