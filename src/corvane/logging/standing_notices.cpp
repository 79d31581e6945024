// The standing notices and their listeners.
#include "corvane/logging/standing_notices.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane {
namespace {

struct Notice {
  std::string key;
  std::string text;
  std::string principal_id;
};

struct Notices {
  std::mutex mutex;
  std::vector<Notice> list;
  // Held by shared pointer so a round of calls can copy the list cheaply and keep a listener alive
  // even if it is removed meanwhile.
  std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> listeners;
  std::uint64_t next_id = 1;
};

Notices& notices() {
  // Never destroyed: a logger closing at exit may still clear its notice.
  static Notices* all = new Notices();
  return *all;
}

// Copies the listeners under the lock and calls them without it, so a listener may read or change
// the notices itself. One removed during the round may therefore still be called once.
void tell_listeners() {
  std::vector<std::shared_ptr<const std::function<void()>>> listeners;
  {
    std::lock_guard lock(notices().mutex);
    for (const auto& [id, listener] : notices().listeners) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) {
    try {
      (*listener)();
    } catch (...) {
      // A page that cannot be told now is told at its next snapshot.
    }
  }
}

}  // namespace

// A key stands for one notice whatever its principal, so raising it for another principal moves it
// there. A changed notice keeps its place in the list; an identical one returns early and wakes
// nobody.
void raise_notice(const std::string& key, std::string text, std::string principal_id) {
  {
    std::lock_guard lock(notices().mutex);
    auto& list = notices().list;
    const auto found = std::find_if(list.begin(), list.end(), [&key](const Notice& n) { return n.key == key; });
    if (found == list.end()) {
      list.push_back({key, std::move(text), std::move(principal_id)});
    } else if (found->text == text && found->principal_id == principal_id) {
      return;
    } else {
      found->text = std::move(text);
      found->principal_id = std::move(principal_id);
    }
  }
  tell_listeners();
}

void clear_notice(std::string_view key) {
  {
    std::lock_guard lock(notices().mutex);
    auto& list = notices().list;
    const auto found = std::find_if(list.begin(), list.end(), [key](const Notice& n) { return n.key == key; });
    if (found == list.end()) return;
    list.erase(found);
  }
  tell_listeners();
}

// An empty principal_id matches the install's notices by itself, even without with_install_wide.
std::vector<std::string> standing_notices(std::string_view principal_id, bool with_install_wide) {
  std::vector<std::string> out;
  std::lock_guard lock(notices().mutex);
  for (const auto& notice : notices().list) {
    if (notice.principal_id == principal_id || (with_install_wide && notice.principal_id.empty())) {
      out.push_back(notice.text);
    }
  }
  return out;
}

std::uint64_t add_notices_listener(std::function<void()> listener) {
  std::lock_guard lock(notices().mutex);
  // Ids start at 1 and are not reused, so removing a stale id does nothing.
  const std::uint64_t id = notices().next_id++;
  notices().listeners.emplace(id, std::make_shared<const std::function<void()>>(std::move(listener)));
  return id;
}

void remove_notices_listener(std::uint64_t id) {
  std::lock_guard lock(notices().mutex);
  notices().listeners.erase(id);
}

// Listeners are dropped without being told, and next_id runs on, so an id from before the reset
// cannot remove a later listener.
void reset_standing_notices() {
  std::lock_guard lock(notices().mutex);
  notices().list.clear();
  notices().listeners.clear();
}

}  // namespace corvane
