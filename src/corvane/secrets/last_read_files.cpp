/*
 * Calls the given reader with no lock held, so a slow disk keeps no other caller waiting, and
 * takes the mutex only to store, forget or look up a text.
 */
#include "corvane/secrets/last_read_files.hpp"

#include <exception>

#include "corvane/logging/logging.hpp"

namespace corvane {

std::optional<std::string> LastReadFiles::read(const std::filesystem::path& path, std::string_view what,
                                               const std::function<std::optional<std::string>()>& read) {
  try {
    auto text = read();
    const std::lock_guard lock(mutex_);
    if (text) {
      last_[path] = *text;
    } else {
      last_.erase(path);
    }
    return text;
  } catch (const std::exception& error) {
    get_logger("corvane.secrets")
        ->warn("Content is checked against the secrets of {} as last read: {}", what, error.what());
  }
  const std::lock_guard lock(mutex_);
  const auto found = last_.find(path);
  // Nothing is stored for this path: no read has succeeded yet, or the last one found no file.
  if (found == last_.end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane
