// Helper programs for the separation code: one place that turns a process
// runner's result (or its exception) into "did not run", "failed" or
// "succeeded", so no caller can mistake a time-out for an exit status.
#include "corvane/daemon/separation_run.hpp"

#include <grp.h>

#include <cctype>

#include "corvane/platform/process_runner.hpp"
#include "corvane/install/privilege_separation.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane::daemon {
namespace {

// Narrows the view from both ends and copies only what is left, so text of nothing but whitespace
// gives an empty string. The cast is needed because isspace is undefined for negative char values,
// which bytes above 127 can be.
std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

RunOutcome run_program(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  // Starts as did_not_run, so each early return below only has to fill in the reason.
  RunOutcome outcome;
  platform::ProcessResult result;
  try {
    platform::ProcessRequest request;
    request.argv = argv;
    request.timeout = timeout;
    result = platform::process_runner()->run(request);
  } catch (const std::exception& e) {
    outcome.reason = e.what();
    return outcome;
  }
  // Tested before the exit status, so a status reported alongside a time-out is never read as the
  // program's own answer.
  if (result.timed_out) {
    outcome.reason = fmt::format("timed out after {} seconds", timeout.count());
    return outcome;
  }
  if (!result.exit_status) {
    outcome.reason = result.start_error.empty() ? "it could not be started" : result.start_error;
    return outcome;
  }
  // Status 0 is succeeded and any other, such as 1, is failed; reason stays empty for both.
  outcome.kind = *result.exit_status == 0 ? RunOutcome::Kind::succeeded : RunOutcome::Kind::failed;
  outcome.standard_error = trimmed(result.standard_error);
  outcome.standard_output = std::move(result.standard_output);
  return outcome;
}

unsigned trusted_image_gid() {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  const std::string name(TRUSTED_POSIX_IMAGE_GROUP);
  // getgrnam_r also returns 0 when no such group exists and then leaves found null, so both tests
  // are needed.
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  return 0;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring buffer(32768, L'\0');
  const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A path that does not fit is cut and reported as the full buffer size, so that size counts as
  // failure too.
  if (size == 0 || size >= buffer.size()) return std::nullopt;
  buffer.resize(size);
  return std::filesystem::path(buffer);
#elif defined(__APPLE__)
  // With size 0 the first call only writes the length needed, terminator included.
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  // The reported path may run through symbolic links; c_str() drops the terminator counted in the
  // buffer's size.
  auto resolved = std::filesystem::canonical(buffer.c_str(), ec);
  if (ec) return std::nullopt;
  return resolved;
#else
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return std::nullopt;
  return executable;
#endif
}

}  // namespace corvane::daemon
