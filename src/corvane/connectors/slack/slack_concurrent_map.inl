// map_concurrent of the Slack client. Slack's rate limits count per method
// and workspace, so the pool is small and lives for one call only.
#pragma once

#include <algorithm>
#include <exception>
#include <thread>

namespace corvane::connectors::slack {

template <class T, class R>
std::vector<R> map_concurrent(const std::vector<T>& items, const std::function<R(const T&)>& fn) {
  std::vector<R> results;
  if (items.size() <= 1) {
    for (const auto& item : items) results.push_back(fn(item));
    return results;
  }
  std::vector<std::optional<R>> slots(items.size());
  std::vector<std::exception_ptr> failures(items.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const std::size_t workers = std::min<std::size_t>(FANOUT_CONCURRENCY, items.size());
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        // Once a call failed nothing new starts; those running finish.
        if (failed) return;
        const std::size_t index = next++;
        if (index >= items.size()) return;
        try {
          slots[index] = fn(items[index]);
        } catch (...) {
          failures[index] = std::current_exception();
          failed = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  results.reserve(items.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace corvane::connectors::slack
