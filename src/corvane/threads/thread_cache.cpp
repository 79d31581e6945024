#include "corvane/threads/thread_cache.hpp"

#include <cstddef>

// jemalloc's control call, present only in programs that link jemalloc (the
// daemon's); elsewhere the weak reference stays null.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace corvane {

void release_thread_cache() noexcept {
  if (mallctl != nullptr) mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

}  // namespace corvane
