// The service's life under the Service Control Manager: connect, report
// running, run the daemon, report stopped; a stop request reports
// stop-pending and asks the daemon to shut down the ordinary way. The Win32
// calls live in the one manager class under _WIN32; everything else is
// plain code that runs, and is tested, on every platform.
#include "corvane/platform/windows_service.hpp"

#include <fmt/format.h>

#include <iostream>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/install/privilege_separation.hpp"

#ifdef _WIN32
#include <windows.h>

#include <exception>
#include <mutex>
#endif

namespace corvane::platform {
namespace {

constexpr std::string_view STARTED_BY_HAND =
    "--windows-service is how the Service Control Manager starts Corvane; it does nothing when run by hand. Use "
    "'sc.exe start Corvane' (or run corvane-app with no arguments for an ordinary foreground daemon).";

#ifdef _WIN32

// The daemon's stop joins the web server for up to 5 seconds; the rest of
// the stop sequence fits comfortably in the remainder.
constexpr DWORD STOP_WAIT_HINT_MS = 15'000;

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

class Win32ServiceControlManager final : public ServiceControlManager {
 public:
  ~Win32ServiceControlManager() override {
    if (event_source_ != nullptr) DeregisterEventSource(event_source_);
  }

  std::uint32_t start_dispatcher(std::string_view service_name, std::function<void()> service_main) override {
    name_ = widen(service_name);
    service_main_ = std::move(service_main);
    active_ = this;
    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &Win32ServiceControlManager::service_main_entry},
                                    {nullptr, nullptr}};
    const DWORD error = StartServiceCtrlDispatcherW(table) ? 0 : GetLastError();
    active_ = nullptr;
    // A failure on the service thread could not cross the system's frames.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return error;
  }

  void register_control_handler(std::function<void()> on_stop) override {
    on_stop_ = std::move(on_stop);
    status_handle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), &Win32ServiceControlManager::control_handler, this);
    if (status_handle_ == nullptr) {
      throw RuntimeError(
          fmt::format("The Corvane service could not register its control handler (Windows error {}).", GetLastError()));
    }
  }

  void set_status(ServiceState state) override {
    std::lock_guard lock(mutex_);
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state == ServiceState::running        ? SERVICE_RUNNING
                            : state == ServiceState::stop_pending ? SERVICE_STOP_PENDING
                                                                  : SERVICE_STOPPED;
    status.dwControlsAccepted = state == ServiceState::running ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwCheckPoint = state == ServiceState::stop_pending ? ++check_point_ : 0;
    status.dwWaitHint = state == ServiceState::stop_pending ? STOP_WAIT_HINT_MS : 0;
    SetServiceStatus(status_handle_, &status);
  }

  void report_event(ServiceEventType type, const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (event_source_ == nullptr) event_source_ = RegisterEventSourceW(nullptr, name_.c_str());
    if (event_source_ == nullptr) return;  // nowhere to report that the event log is unavailable
    const std::wstring wide = widen(text);
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(event_source_, type == ServiceEventType::information ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE,
                 0, 0, nullptr, 1, 0, strings, nullptr);
  }

 private:
  static void WINAPI service_main_entry(DWORD, LPWSTR*) {
    try {
      active_->service_main_();
    } catch (...) {
      active_->failure_ = std::current_exception();
    }
  }

  static DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<Win32ServiceControlManager*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
        try {
          self->on_stop_();
        } catch (...) {
          // The stop request only sets a flag; nothing may unwind into the system here.
        }
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // The dispatcher's callbacks carry no context; one service per process.
  static inline Win32ServiceControlManager* active_ = nullptr;
  std::wstring name_;
  std::function<void()> service_main_;
  std::function<void()> on_stop_;
  std::exception_ptr failure_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  HANDLE event_source_ = nullptr;
  DWORD check_point_ = 0;
  std::mutex mutex_;
};

#else

// No Service Control Manager exists here, so the process is always one
// started by hand. The other calls are never reached: without a dispatcher
// no service runs.
class AbsentServiceControlManager final : public ServiceControlManager {
 public:
  std::uint32_t start_dispatcher(std::string_view, std::function<void()>) override {
    return NOT_STARTED_AS_SERVICE_ERROR;
  }
  void register_control_handler(std::function<void()>) override {}
  void set_status(ServiceState) override {}
  void report_event(ServiceEventType, const std::string&) override {}
};

#endif

// What the service framework does around the body on the service thread.
void host(CorvaneService& service, ServiceControlManager& manager) {
  manager.register_control_handler([&service] { service.SvcStop(); });
  manager.set_status(ServiceState::running);
  try {
    service.SvcDoRun();
  } catch (...) {
    // Stopped first: the dispatcher returns only once the service has.
    manager.set_status(ServiceState::stopped);
    throw;
  }
  manager.set_status(ServiceState::stopped);
}

}  // namespace

std::unique_ptr<ServiceControlManager> system_service_control_manager() {
#ifdef _WIN32
  return std::make_unique<Win32ServiceControlManager>();
#else
  return std::make_unique<AbsentServiceControlManager>();
#endif
}

CorvaneService::CorvaneService(ServiceControlManager& manager, std::function<int()> body, std::function<void()> stop)
    : manager_(manager), body_(std::move(body)), stop_(std::move(stop)) {}

void CorvaneService::SvcDoRun() {
  manager_.report_event(ServiceEventType::information,
                        fmt::format("The {} service has started.", WINDOWS_SERVICE_NAME));
  const int status = body_();
  if (status != 0) {
    manager_.report_event(ServiceEventType::error,
                          fmt::format("Corvane exited with status {}; see the daemon's own log under "
                                      "%ProgramData%\\Corvane for the reason.",
                                      status));
  }
}

void CorvaneService::SvcStop() {
  manager_.set_status(ServiceState::stop_pending);
  stop_();
}

int run_service(std::function<int()> body, std::function<void()> stop) {
  const auto manager = system_service_control_manager();
  return run_service(std::move(body), std::move(stop), *manager);
}

int run_service(std::function<int()> body, std::function<void()> stop, ServiceControlManager& manager) {
  CorvaneService service(manager, std::move(body), std::move(stop));
  const std::uint32_t error =
      manager.start_dispatcher(WINDOWS_SERVICE_NAME, [&service, &manager] { host(service, manager); });
  if (error == 0) return 0;
  if (error == NOT_STARTED_AS_SERVICE_ERROR) {
    std::cerr << STARTED_BY_HAND << "\n";
    return 1;
  }
  throw RuntimeError(
      fmt::format("The Service Control Manager's dispatcher could not start the Corvane service (Windows error {}).",
                  error));
}

}  // namespace corvane::platform
