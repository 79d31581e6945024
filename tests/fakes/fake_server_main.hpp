// What every fake service's server program shares: its fixture from the
// command line, the test's "/__fail" route over the REST fake, and serving
// until the test stops it (base URL on stdout, then SIGTERM, SIGINT or the
// end of stdin).
#pragma once

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvane/logging/logging.hpp"
#include "fakes/rest_fake.hpp"
#include "support/test_server_support.hpp"

namespace corvane::fakes {

// The fixture named by the only argument, with the log on stderr; none
// (after the usage line) when the arguments are wrong. Throws when the file
// is unreadable or not a JSON object.
inline std::optional<nlohmann::json> fixture_from_arguments(int argc, char** argv, const char* program) {
  if (argc != 2) {
    std::cerr << "usage: " << program << " <fixture.json>\n";
    return std::nullopt;
  }
  add_log_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  std::ifstream in(argv[1]);
  if (!in) throw std::runtime_error(std::string("cannot read the fixture ") + argv[1]);
  nlohmann::json fixture = nlohmann::json::parse(in, nullptr, false);
  if (!fixture.is_object()) throw std::runtime_error(std::string("the fixture is not a JSON object: ") + argv[1]);
  return fixture;
}

// POST /__fail {method?, path_prefix, status, body?, times?}: the next
// matching requests answer that status.
inline void add_fail_route(RestFake& rest) {
  rest.route("POST", "/__fail", [&rest](const RestRequest& request) {
    const nlohmann::json order = request.json();
    if (!order.is_object() || !order.contains("path_prefix") || !order.contains("status")) {
      return RestReply::json({{"error", "need path_prefix and status"}}, 400);
    }
    const nlohmann::json body = order.value("body", nlohmann::json());
    rest.fail_next(order.value("method", std::string()), order.at("path_prefix").get<std::string>(),
                   order.at("status").get<int>(), body.is_string() ? body.get<std::string>() : body.dump(),
                   order.value("times", 1));
    return RestReply::json({{"ok", true}});
  });
  // POST /__stall {method?, path_prefix, mode, times?, skip?}: the next
  // matching requests after the first `skip` never end, or end short
  // (RestStall; mode "hang", "endless", "stalled_body" or "short_body").
  rest.route("POST", "/__stall", [&rest](const RestRequest& request) {
    static const std::map<std::string, RestStall> modes = {{"hang", RestStall::hang},
                                                           {"endless", RestStall::endless},
                                                           {"stalled_body", RestStall::stalled_body},
                                                           {"short_body", RestStall::short_body}};
    const nlohmann::json order = request.json();
    const auto mode = modes.find(order.is_object() ? order.value("mode", std::string()) : std::string());
    if (!order.contains("path_prefix") || mode == modes.end()) {
      return RestReply::json({{"error", "need path_prefix and a mode: hang, endless, stalled_body or short_body"}},
                             400);
    }
    rest.stall_next(order.value("method", std::string()), order.at("path_prefix").get<std::string>(), mode->second,
                    order.value("times", 1), order.value("skip", 0));
    return RestReply::json({{"ok", true}});
  });
}

// Prints the base URL for the test and serves until it stops the program.
inline int serve_until_stopped(const RestFake& rest) {
  std::cout << rest.base_url() << std::endl;
  std::thread(testing::stop_on_stdin_end).detach();
  testing::wait_for_stop_signal();
  return 0;
}

}  // namespace corvane::fakes
