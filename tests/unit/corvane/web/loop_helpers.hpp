// Running the server's coroutines in tests: one handler call to completion
// on a fresh loop, or a shared loop until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "corvane/web/http/http_message.hpp"

namespace corvane::testing {

// The handler's response, or its exception rethrown.
inline web::HttpResponse serve(const web::HttpHandler& handler, web::HttpRequest& request) {
  boost::asio::io_context io;
  std::optional<web::HttpResponse> result;
  std::exception_ptr failure;
  auto on_done = [&](std::exception_ptr error, web::HttpResponse response) {
    failure = error;
    if (!error) result = std::move(response);
  };
  boost::asio::co_spawn(io, handler(request), std::move(on_done));
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Runs `io` in short slices until `done` holds; fails the test after
// `limit`.
inline void run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out waiting on the loop";
      return;
    }
    io.run_for(std::chrono::milliseconds(2));
  }
}

}  // namespace corvane::testing
