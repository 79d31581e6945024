// A stand-in for the person's browser in sign-in tests: every URL it is
// asked to open is followed on a thread of its own, so the opener returns at
// once as a real browser's does. A sign-in holds the browser's page until
// its code exchange has run, so a browser that waited inside the opener
// would wait for itself.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class BrowserThreads {
 public:
  BrowserThreads() = default;
  ~BrowserThreads() { join(); }
  BrowserThreads(const BrowserThreads&) = delete;
  BrowserThreads& operator=(const BrowserThreads&) = delete;

  // An opener that hands the URL to `visit` on a new thread and answers true.
  std::function<bool(const std::string&)> opener(std::function<void(const std::string& url)> visit) {
    return [this, visit = std::move(visit)](const std::string& url) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(visit, url);
      return true;
    };
  }

  // Waits until every visit has ended; what they recorded is safe to read
  // afterwards.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::testing
