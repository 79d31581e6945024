// The answers of the wrong shape every client is tried with: a success
// status whose body is not what the service documents. Each must fail the
// call with the service's own "answered in a form Corvane does not
// understand", which is also what the assistant is shown; none may read as
// an empty result. A client test lists its reads as rows and runs them
// through expect_wrong_shapes_refused.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/call_budget.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/safe_errors.hpp"
#include "corvane/service_retry.hpp"
#include "fakes/rest_fake.hpp"

namespace corvane::testing {

struct WrongShape {
  std::string name;
  std::string body;
};

inline const std::vector<WrongShape>& wrong_shapes() {
  static const std::vector<WrongShape> shapes = {
      {"a bare string", R"("all good")"}, {"a number", "42"},        {"null", "null"},
      {"a list", R"([{"id": "x"}])"},    {"an empty object", "{}"}, {"an empty body", ""},
  };
  return shapes;
}

// One read of a client: the request whose answer is replaced, and the call,
// returning how many items it gave.
struct ShapeRow {
  std::string name;
  std::string method;
  std::string path;
  std::function<std::size_t()> call;
  // The service leaves this list out when it is empty, so {} is a true
  // empty answer.
  bool empty_object_is_empty = false;
  // Further bodies of the right overall shape but with a record lacking
  // what it needs (a null id, no name).
  std::vector<std::string> broken_records = {};
};

// What the assistant would be shown for the call's failure, or "(no error)".
inline std::string public_error_of(const std::function<std::size_t()>& call, std::size_t* count = nullptr) {
  try {
    const std::size_t got = call();
    if (count != nullptr) *count = got;
    return "(no error)";
  } catch (const std::exception&) {
    return public_message(std::current_exception());
  }
}

inline void expect_wrong_shapes_refused(corvane::fakes::RestFake& rest, const std::string& service,
                                        const std::vector<ShapeRow>& rows) {
  const std::string refused = connectors::unreadable_answer_text(service);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<WrongShape> bodies = wrong_shapes();
    for (const auto& body : row.broken_records) bodies.push_back({"broken record " + body, body});
    for (const auto& shape : bodies) {
      SCOPED_TRACE(shape.name);
      rest.fail_next(row.method, row.path, 200, shape.body);
      std::size_t count = 99;
      const std::string error = public_error_of(row.call, &count);
      if (row.empty_object_is_empty && shape.body == "{}") {
        EXPECT_EQ(error, "(no error)");
        EXPECT_EQ(count, 0u);
      } else {
        EXPECT_EQ(error, refused);
      }
    }
    // The next call reads the service's true answer again.
    EXPECT_EQ(public_error_of(row.call), "(no error)");
  }
}

// The one retry policy every client is held to, through its reads within a
// tool call: a pause longer than the call may wait fails the call at once,
// naming the service and when to try again, whatever wraps it; a short one
// is waited and the request sent again. The rows' paths are those the
// pauses are asked on.
inline void expect_retry_policy(corvane::fakes::RestFake& rest, const std::string& service,
                                const std::vector<ShapeRow>& rows) {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> pauses;
  set_retry_pause_for_tests([&](std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex);
    pauses.push_back(pause);
  });
  {
    const call_budget_scope budget(service, CALL_SERVICE_TIME);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      rest.reply_next(row.method, row.path, {429, {{"Retry-After", "3600"}}, "{}"});
      const std::string refused = public_error_of(row.call);
      EXPECT_EQ(refused.rfind(service + " asked Corvane to wait 3600 seconds before calling it again, which is longer "
                                        "than one call may wait, so this call was stopped. Try again after ",
                              0),
                0u)
          << refused;
      {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(pauses.empty());
      }
      rest.reply_next(row.method, row.path, {429, {{"Retry-After", "2"}}, "{}"}, 2);
      EXPECT_EQ(public_error_of(row.call), "(no error)");
      std::lock_guard lock(mutex);
      EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(2)));
      pauses.clear();
    }
  }
  set_retry_pause_for_tests({});
}

}  // namespace corvane::testing
