// The Windows service host: the thinnest layer that lets the Service Control
// Manager start the daemon as the service "Corvane" and stop it. It decides
// nothing: the service body is the daemon's ordinary main and a stop is the
// ordinary shutdown request, both handed in, so this library does not
// depend on the daemon's. The Service Control Manager sits behind an
// interface; off Windows it behaves as if the process had been started by
// hand, which is what running `corvane-app --windows-service` here is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::platform {

// The service name is WINDOWS_SERVICE_NAME ("Corvane").
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Corvane";
inline constexpr std::string_view SERVICE_DESCRIPTION =
    "Runs the Corvane approval daemon under its own account, so the AI agent it governs cannot read its "
    "session-minting channel, rewrite its policy, forge a passkey or read its audit key.";

// The dispatcher's failure when this process was not started by the
// Service Control Manager (Windows' ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
inline constexpr std::uint32_t NOT_STARTED_AS_SERVICE_ERROR = 1063;

enum class ServiceState { running, stop_pending, stopped };
enum class ServiceEventType { information, error };

// The calls the service makes to the Service Control Manager and the event
// log, one per Win32 function.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  // StartServiceCtrlDispatcherW: hosts the one service `service_name` in
  // this process. Calls `service_main` on the service's thread and blocks
  // until it has returned. Returns 0, or the system error code when the
  // dispatcher could not start (NOT_STARTED_AS_SERVICE_ERROR when run by
  // hand).
  virtual std::uint32_t start_dispatcher(std::string_view service_name, std::function<void()> service_main) = 0;
  // RegisterServiceCtrlHandlerExW, from inside `service_main`: `on_stop` is
  // then called on the control thread when the service is asked to stop.
  // Throws when the handler cannot be registered.
  virtual void register_control_handler(std::function<void()> on_stop) = 0;
  // SetServiceStatus; safe from the service and the control thread.
  virtual void set_status(ServiceState state) = 0;
  // ReportEventW under the service's event source.
  virtual void report_event(ServiceEventType type, const std::string& text) = 0;
};

// The platform's manager: the Win32 one on Windows; elsewhere one whose
// dispatcher always fails with NOT_STARTED_AS_SERVICE_ERROR.
std::unique_ptr<ServiceControlManager> system_service_control_manager();

// The service itself. It holds nothing of its own beside what it is given.
class CorvaneService {
 public:
  // `body` is the daemon's main run with no arguments, returning its exit
  // status; `stop` is its shutdown request, safe from any thread.
  CorvaneService(ServiceControlManager& manager, std::function<int()> body, std::function<void()> stop);

  // Runs the daemon on the service's thread; an error entry in the event
  // log when it ends with a non-zero status.
  void SvcDoRun();
  // On the control thread: reports stop-pending and asks the daemon to stop.
  void SvcStop();

 private:
  ServiceControlManager& manager_;
  std::function<int()> body_;
  std::function<void()> stop_;
};

// Hands the process to the Service Control Manager and returns main's exit
// status: 0 once the service has stopped; 1, after printing how to start the
// service, when the process was started by hand. Any other dispatcher
// failure throws RuntimeError.
int run_service(std::function<int()> body, std::function<void()> stop);
int run_service(std::function<int()> body, std::function<void()> stop, ServiceControlManager& manager);

}  // namespace corvane::platform
