// corvane-companion as a developer install runs it, for the whole-program
// tests: the same steps as src/companion_entry.cpp, with the build kind
// forced to "installed, not packaged" (so the data root is $HOME/.corvane,
// where corvane_app_under_test keeps it) and the desktop's programs taken
// from PATH by their names: the test puts a fake dialog program and a fake
// browser opener first there. Nothing else differs from the real program.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/companion/companion_main.hpp"
#include "corvane/daemon/std_streams.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/platform/process_runner.hpp"

namespace {

namespace fs = std::filesystem;

// The first executable file named `name` in a directory of PATH; none.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Runs /usr/bin/zenity, /usr/bin/xdg-open and the like as the program of
// the same name on PATH.
class PathRunner final : public corvane::platform::ProcessRunner {
 public:
  corvane::platform::ProcessResult run(const corvane::platform::ProcessRequest& request) override {
    corvane::platform::ProcessRequest found = request;
    const auto program = on_path(fs::path(request.argv.front()).filename().string());
    if (!program) {
      corvane::platform::ProcessResult missing;
      missing.start_error = "no " + request.argv.front() + " on PATH";
      return missing;
    }
    found.argv.front() = program->string();
    return real_->run(found);
  }

 private:
  std::shared_ptr<corvane::platform::ProcessRunner> real_ = corvane::platform::system_process_runner();
};

}  // namespace

int main(int argc, char** argv) {
  corvane::set_installed_override(true);
  corvane::daemon::ensure_std_streams();
  ::signal(SIGPIPE, SIG_IGN);
  corvane::platform::set_process_runner(std::make_shared<PathRunner>());
  corvane::companion::CompanionOptions options;
  options.channel.dialogs.program_exists = [](const fs::path& program) {
    return on_path(program.filename().string()).has_value();
  };
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = corvane::companion::main(args, options);
  corvane::get_logger("corvane.companion")->flush();
  std::fflush(nullptr);
  ::_exit(status);
}
