/*
 * Runs run_service against a mocked Service Control Manager and checks what it reports, in which
 * order, and what it returns. The mocked dispatcher either runs the service body on a second
 * thread, as Windows would, or returns an error code without running it. From there control passes
 * through handler registration, the running state, the start event, the daemon callback and the
 * stopped state. The mocks are strict, so a report that a test did not list fails it.
 */
#include "corvane/platform/windows_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "corvane/errors.hpp"

namespace corvane::platform {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StrictMock;

class MockServiceControlManager : public ServiceControlManager {
 public:
  MOCK_METHOD(std::uint32_t, start_dispatcher, (std::string_view service_name, std::function<void()> service_main),
              (override));
  MOCK_METHOD(void, register_control_handler, (std::function<void()> on_stop), (override));
  MOCK_METHOD(void, set_status, (ServiceState state), (override));
  MOCK_METHOD(void, report_event, (ServiceEventType type, const std::string& text), (override));
};

// The dispatcher of a process the Service Control Manager did start: runs
// the service on a thread of its own and returns once it has.
auto dispatch_on_service_thread() {
  return Invoke([](std::string_view, std::function<void()> service_main) -> std::uint32_t {
    // Carries an exception from the service thread to the caller. Without it, an exception leaving
    // the thread function would end the whole test process through std::terminate.
    std::exception_ptr failure;
    std::thread service([&] {
      try {
        service_main();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // Must come before failure is read: the join makes the thread's write visible here and
    // guarantees that service_main has finished.
    service.join();
    if (failure) std::rethrow_exception(failure);
    return 0;
  });
}

const std::string STARTED = "The Corvane service has started.";

std::string exited_with(int status) {
  return "Corvane exited with status " + std::to_string(status) +
         "; see the daemon's own log under %ProgramData%\\Corvane for the reason.";
}

TEST(WindowsService, RunsTheDaemonAndLogsANonZeroStatus) {
  // Status 0 must leave no error event, while 1 and 3 must each log one carrying their own number.
  for (const int status : {0, 1, 3}) {
    SCOPED_TRACE(status);
    // Created anew for each status, so its expectations are checked when the iteration ends and do
    // not carry over to the next one.
    StrictMock<MockServiceControlManager> manager;
    {
      // Expectations set while this object lives must be met in the order written. The scope
      // closes before run_service is called, because only the setting up needs it.
      InSequence order;
      EXPECT_CALL(manager, start_dispatcher(Eq("Corvane"), _)).WillOnce(dispatch_on_service_thread());
      EXPECT_CALL(manager, register_control_handler(_));
      EXPECT_CALL(manager, set_status(ServiceState::running));
      EXPECT_CALL(manager, report_event(ServiceEventType::information, STARTED));
      if (status != 0) EXPECT_CALL(manager, report_event(ServiceEventType::error, exited_with(status)));
      EXPECT_CALL(manager, set_status(ServiceState::stopped));
    }
    int body_runs = 0;
    int stops = 0;
    const int result = run_service(
        [&] {
          ++body_runs;
          return status;
        },
        [&] { ++stops; }, manager);
    // Stays 0 even for status 3: the daemon's failure is told through the error event, not through
    // the return value.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(body_runs, 1);
    EXPECT_EQ(stops, 0);
  }
}

// A stop arrives on the control thread while the daemon runs; the daemon
// returns once its shutdown was requested.
TEST(WindowsService, StopReportsStopPendingAndRequestsShutdown) {
  StrictMock<MockServiceControlManager> manager;
  std::function<void()> on_stop;
  {
    InSequence order;
    EXPECT_CALL(manager, start_dispatcher(Eq("Corvane"), _)).WillOnce(dispatch_on_service_thread());
    // Keeps the callback that run_service registers, so that the test can later play the part of
    // the control thread and call it.
    EXPECT_CALL(manager, register_control_handler(_)).WillOnce(SaveArg<0>(&on_stop));
    EXPECT_CALL(manager, set_status(ServiceState::running));
    EXPECT_CALL(manager, report_event(ServiceEventType::information, STARTED));
    EXPECT_CALL(manager, set_status(ServiceState::stop_pending));
    EXPECT_CALL(manager, set_status(ServiceState::stopped));
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool shutdown = false;
  // Sets the flag under the mutex, so the waiting daemon cannot check it, miss the change and then
  // sleep through the notification.
  const auto request_shutdown = [&] {
    {
      std::lock_guard lock(mutex);
      shutdown = true;
    }
    changed.notify_all();
  };
  const auto daemon = [&] {
    // Works only if the handler was registered before the body started; calling an empty
    // std::function would throw on this thread and end the process.
    std::thread control([&] { on_stop(); });
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so a stop that arrived earlier is not lost. Ten
    // seconds bound the wait if shutdown is never requested.
    const bool stopped = changed.wait_for(lock, std::chrono::seconds(10), [&] { return shutdown; });
    // The control thread may still need this mutex to set the flag, so joining it with the lock
    // held could hang after a timeout.
    lock.unlock();
    control.join();
    // A timeout gives 7, and a non-zero status leads to an error event that the strict mock does
    // not expect, so the test fails although run_service returns 0.
    return stopped ? 0 : 7;
  };
  EXPECT_EQ(run_service(daemon, request_shutdown, manager), 0);
  EXPECT_TRUE(shutdown);
}

TEST(WindowsService, StartedByHandPrintsHowToStartItAndReturnsOne) {
  const std::string message =
      "--windows-service is how the Service Control Manager starts Corvane; it does nothing when run by hand. Use "
      "'sc.exe start Corvane' (or run corvane-app with no arguments for an ordinary foreground daemon).\n";
  StrictMock<MockServiceControlManager> refusing;
  // Returns the code without calling service_main, which is why no state or event is expected on
  // this mock.
  EXPECT_CALL(refusing, start_dispatcher(Eq("Corvane"), _)).WillOnce(Return(NOT_STARTED_AS_SERVICE_ERROR));
  std::unique_ptr<ServiceControlManager> system;
#ifndef _WIN32
  // Off Windows the platform's own manager answers like Windows does here.
  system = system_service_control_manager();
#endif
  // The cast gives both elements the same pointer type, which a braced list in a range-based for
  // needs. On Windows the second pointer is null and is skipped.
  for (ServiceControlManager* manager : {static_cast<ServiceControlManager*>(&refusing), system.get()}) {
    if (manager == nullptr) continue;
    SCOPED_TRACE(manager == &refusing ? "fake manager" : "platform manager");
    int body_runs = 0;
    ::testing::internal::CaptureStderr();
    const int status = run_service(
        [&] {
          ++body_runs;
          return 0;
        },
        [] {}, *manager);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), message);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(body_runs, 0);
  }
}

TEST(WindowsService, OtherFailuresPropagate) {
  {
    SCOPED_TRACE("the dispatcher fails otherwise (access denied)");
    StrictMock<MockServiceControlManager> manager;
    EXPECT_CALL(manager, start_dispatcher(_, _)).WillOnce(Return(5u));
    bool body_ran = false;
    ::testing::internal::CaptureStderr();
    // A try block instead of EXPECT_THROW, because the message has to be compared too: it must
    // name error 5.
    try {
      run_service(
          [&] {
            body_ran = true;
            return 0;
          },
          [] {}, manager);
      ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The Service Control Manager's dispatcher could not start the Corvane service (Windows error 5).");
    }
    // The advice about starting by hand belongs to one particular error code, so any other failure
    // must leave standard error empty.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(body_ran);
  }
  {
    // The service is still reported stopped, or the dispatcher would never return.
    SCOPED_TRACE("the daemon throws");
    StrictMock<MockServiceControlManager> manager;
    {
      InSequence order;
      EXPECT_CALL(manager, start_dispatcher(_, _)).WillOnce(dispatch_on_service_thread());
      EXPECT_CALL(manager, register_control_handler(_));
      EXPECT_CALL(manager, set_status(ServiceState::running));
      EXPECT_CALL(manager, report_event(ServiceEventType::information, STARTED));
      EXPECT_CALL(manager, set_status(ServiceState::stopped));
    }
    // The exception crosses from the service thread through the dispatcher to this caller with its
    // type kept. The lambda spells out its return type since a body that only throws would be
    // deduced as void.
    EXPECT_THROW(run_service([]() -> int { throw std::runtime_error("broken"); }, [] {}, manager),
                 std::runtime_error);
  }
}

}  // namespace
}  // namespace corvane::platform
