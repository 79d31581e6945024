// The few GMime helpers the draft builder and the recipient reader share:
// one-time library set-up, the format options every text is written with,
// and owners for GMime's objects and strings. Include only from .cpp files.
#pragma once

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::connectors::gmail::gmime {

inline constexpr const char* CHARSET = "utf-8";

inline void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Read-only after creation; GMime's default options are shared likewise.
inline GMimeFormatOptions* format_options() {
  static GMimeFormatOptions* const options = [] {
    ensure_initialized();
    return g_mime_format_options_new();
  }();
  return options;
}

struct ObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, ObjectUnref>;

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFree>;

// A GMime-allocated string as ours; null gives "".
inline std::string take(char* text) {
  const GText owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// Whatever GMime writes, a header value stays on one line.
inline std::string unfolded(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

}  // namespace corvane::connectors::gmail::gmime
