/*
 * Settles the platform tag and build kind at compile time through preprocessor branches, then lets
 * a process-wide set of overrides win over them at run time. Setters and getters share one mutex,
 * held only for a single read or write, so two calls in a row may see different values.
 */
#include "corvane/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace corvane {
namespace {

struct Overrides {
  std::mutex mutex;
  std::optional<std::string> platform;
  std::optional<bool> bundled;
  std::optional<bool> installed;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

std::string native_platform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

}  // namespace

std::string current_platform() {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  return o.platform.value_or(native_platform());
}

bool is_windows() { return current_platform() == "win32"; }

bool is_bundled() {
  {
    // The inner block ends the lock before the build's own answer is worked out. is_installed()
    // depends on this: it falls through to is_bundled(), which takes the same non-recursive mutex
    // and would deadlock if it were still held.
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (o.bundled) return *o.bundled;
  }
#ifdef CORVANE_PACKAGED
  return true;
#else
  return false;
#endif
}

bool is_installed() {
  {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (o.installed) return *o.installed;
  }
#ifdef CORVANE_INSTALLED
  return true;
#else
  return is_bundled();
#endif
}

std::filesystem::path source_root() { return std::filesystem::path(CORVANE_SOURCE_ROOT); }

std::filesystem::path home_dir() {
  // An empty HOME counts as unset, so the account entry of the effective user is tried next.
  if (auto home = env_var("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_platform_override(std::optional<std::string> tag) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.platform = std::move(tag);
}

void set_bundled_override(std::optional<bool> bundled) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.bundled = bundled;
}

void set_installed_override(std::optional<bool> installed) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.installed = installed;
}

ScopedPlatform::ScopedPlatform(std::string tag) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  previous_ = o.platform;
  o.platform = std::move(tag);
}

// Scopes must end in reverse order of creation: "linux" opened inside "win32" puts "win32" back,
// and the outer one then restores what preceded it.
ScopedPlatform::~ScopedPlatform() { set_platform_override(previous_); }

}  // namespace corvane
