// Facts about the machine and the build that paths and checks depend on:
// the platform tag, whether this is an installed build, the home directory.
// Tests set the tag and the build kind so every platform's layout runs here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// "darwin", "linux" or "win32"; another system reports a tag of its own.
std::string current_platform();
bool is_windows();

// True for a packaged build: the program as shipped to people.
bool is_bundled();
// True for a packaged build or one installed from source (its data lives
// under the home directory); false when run from the source tree.
bool is_installed();

// The root of the source tree this build was made from.
std::filesystem::path source_root();

// The person's home directory: $HOME, else the account database's entry.
std::filesystem::path home_dir();

// The value of an environment variable; nullopt when unset.
std::optional<std::string> env_var(const char* name);

// Test hooks: force the platform tag or build kind; nullopt restores the truth.
void set_platform_override(std::optional<std::string> tag);
void set_bundled_override(std::optional<bool> bundled);
void set_installed_override(std::optional<bool> installed);

// Scoped form of set_platform_override, restoring the previous override.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(std::string tag);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace corvane
