// Tasks v1 on a RestFake over task lists and tasks seeded from C++: task
// lists list and get; tasks list (pages of 20 by default and 100 at most;
// completed tasks unless showCompleted is false, hidden and deleted ones
// only with showHidden and showDeleted), get, insert, update, patch and
// delete. Every route checks the bearer token like the other
// Google fakes; failures are injected and requests inspected through the
// RestFake.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

class TasksFake {
 public:
  using TokenCheck = std::function<bool(const std::string& access_token)>;

  // Adds the routes to `rest`, which must outlive this fake.
  explicit TasksFake(RestFake& rest, TokenCheck check = {});
  ~TasksFake();
  TasksFake(const TasksFake&) = delete;
  TasksFake& operator=(const TasksFake&) = delete;

  void add_list(const std::string& id, const std::string& title);
  // Stores a task payload as is (it must hold an "id") in a known list.
  void add_task(const std::string& list_id, nlohmann::json task);

  // Seeds from {"lists": [{"id", "title", "tasks": [payload]}]}.
  void load_fixture(const nlohmann::json& fixture);

  // The stored tasks of a list, in order (empty for an unknown list).
  std::vector<nlohmann::json> tasks(const std::string& list_id) const;
  // {"lists": [{"id", "title", "tasks": [payload]}]}.
  nlohmann::json state() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::fakes
