/*
 * Keeps one process-wide opener behind a mutex: installing replaces it, and reading hands back a
 * copy, so the caller runs the opener after the lock is released.
 */
#include "corvane/connectors/browser_opener.hpp"

#include <mutex>
#include <utility>

namespace corvane::connectors {
namespace {

std::mutex& opener_mutex() {
  static std::mutex mutex;
  return mutex;
}
BrowserOpener& opener_slot() {
  static BrowserOpener opener;
  return opener;
}

}  // namespace

void set_browser_opener(BrowserOpener opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

BrowserOpener current_browser_opener() {
  std::lock_guard lock(opener_mutex());
  return opener_slot();
}

}  // namespace corvane::connectors
