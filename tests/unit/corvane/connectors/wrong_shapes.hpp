// The answers of the wrong shape every client is tried with: a success
// status whose body is not what the service documents. Each must fail the
// call with the service's own "answered in a form Corvane does not
// understand", which is also what the assistant is shown; none may read as
// an empty result. A client test lists its reads as rows and runs them
// through expect_wrong_shapes_refused.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/call/call_budget.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/net/service_retry.hpp"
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

// One list read of a client: the request its records come in, the call
// asking for `asked` records and returning how many it gave, the member of
// the answer that holds them ("" for an answer that is the list itself),
// a record of the service's own shape, and what else the answer carries.
struct ListRow {
  std::string name;
  std::string method;
  std::string path;
  std::function<std::size_t(std::int64_t asked)> call;
  std::string member;
  std::function<nlohmann::json(std::size_t index)> record;
  nlohmann::json rest_of_answer = nlohmann::json::object();
};

// A list read keeps at most the records it asked for, whatever the service
// sends: answered with the records asked for followed by thousands that no
// reader accepts (bare numbers), it gives the ones asked for and never
// reads the rest, which a read of the whole answer would refuse.
inline void expect_lists_keep_what_they_asked(corvane::fakes::RestFake& rest, const std::vector<ListRow>& rows) {
  constexpr std::int64_t ASKED = 3;
  constexpr std::size_t PAST = 5000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nlohmann::json records = nlohmann::json::array();
    for (std::size_t i = 0; i < static_cast<std::size_t>(ASKED); ++i) records.push_back(row.record(i));
    for (std::size_t i = 0; i < PAST; ++i) records.push_back(42);
    nlohmann::json answer = records;
    if (!row.member.empty()) {
      answer = row.rest_of_answer;
      answer[row.member] = std::move(records);
    }
    rest.fail_next(row.method, row.path, 200, answer.dump());
    std::size_t count = 0;
    EXPECT_EQ(public_error_of([&] { return row.call(ASKED); }, &count), "(no error)");
    EXPECT_EQ(count, static_cast<std::size_t>(ASKED));
  }
}

}  // namespace corvane::testing
