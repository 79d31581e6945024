// The passkey files held as a disk that stopped answering holds a read:
// work in with_passkey_files that waits until released, so every other
// passkey-file call waits its turn behind it, under a short stall limit.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "corvane/files/file_io_thread.hpp"
#include "corvane/web/step_up/passkey_file_calls.hpp"

namespace corvane::testing {

class HeldPasskeyFiles {
 public:
  static constexpr std::chrono::milliseconds STALL_LIMIT{300};

  HeldPasskeyFiles() {
    set_local_file_stall_limit_for_tests(STALL_LIMIT);
    auto started = std::make_shared<std::promise<void>>();
    auto begun = started->get_future();
    thread_ = std::thread([started, gate = gate_.get_future().share()] {
      boost::asio::io_context io;
      auto work = [started, gate]() -> std::optional<web::HttpResponse> {
        started->set_value();
        gate.wait();
        return std::nullopt;
      };
      boost::asio::co_spawn(io,
                            web::with_passkey_files(LOCAL_PRINCIPAL, web::HttpResponse::text(503, "held"),
                                                    std::move(work)),
                            [](std::exception_ptr, std::optional<web::HttpResponse>) {});
      io.run();
    });
    EXPECT_EQ(begun.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the held work never started";
  }

  // Lets the held work end, and waits until no file call is held any more.
  void release() {
    if (released_) return;
    released_ = true;
    gate_.set_value();
    thread_.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stalled_file_calls() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(stalled_file_calls(), 0u);
  }

  ~HeldPasskeyFiles() {
    release();
    set_local_file_stall_limit_for_tests(LOCAL_FILE_STALL_LIMIT);
  }

  HeldPasskeyFiles(const HeldPasskeyFiles&) = delete;
  HeldPasskeyFiles& operator=(const HeldPasskeyFiles&) = delete;

 private:
  std::promise<void> gate_;
  std::thread thread_;
  bool released_ = false;
};

}  // namespace corvane::testing
