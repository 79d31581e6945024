// A stand-in for the daemon's control channel at the installed layout's
// address: it records every request line and answers from a table by verb,
// and mints a code for "MINT COMPANION <nonce>" only when the companion
// confirms the nonce, as the daemon does.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/control/control_channel.hpp"
#include "corvane/control/control_channel_clients.hpp"

namespace corvane::testing {

class FakeDaemonChannel {
 public:
  static constexpr std::string_view UNATTESTED_CODE = "view-only-code";
  static constexpr std::string_view ATTESTED_CODE = "approving-code";

  // Verb (with its subject, "MINT", "QUIT") → reply line.
  using Replies = std::map<std::string, std::string>;

  explicit FakeDaemonChannel(Replies replies = {}) : replies_(std::move(replies)) {
    web::LineServerOptions options;
    options.handler = [this](std::string_view line) { return answer(line); };
    options.socket_path = [] { return web::posix_socket_path(); };
    options.pipe_name = [] { return std::string(); };
    options.thread_name = "control-channel";
    server_ = std::make_unique<web::LineProtocolServer>(std::move(options));
    server_->start();
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::string answer(std::string_view line) {
    const auto request = web::parse_request(line);
    const auto subject = web::split_subject(request.argument);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.verb + (request.argument.empty() ? "" : " " + subject.verb));
    }
    const std::string key = request.verb + (subject.verb.empty() ? "" : " " + subject.verb);
    if (auto found = replies_.find(key); found != replies_.end()) return found->second;
    if (key == "MINT") return web::ok_reply(UNATTESTED_CODE);
    if (key == "MINT COMPANION") {
      if (!web::request_mint_attestation(subject.argument)) {
        return web::error_reply("that mint was not confirmed by the companion");
      }
      return web::ok_reply(ATTESTED_CODE);
    }
    return web::error_reply("unknown command");
  }

  Replies replies_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::unique_ptr<web::LineProtocolServer> server_;
};

}  // namespace corvane::testing
