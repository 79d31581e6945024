// A control-channel listener with scripted replies, standing in for the
// companion (or a daemon) on the real socket its clients compute. It keeps
// every request line it received, stripped, so a test can tell whether the
// other side was asked at all.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/control/control_channel.hpp"
#include "corvane/control/control_channel_clients.hpp"

namespace corvane::testing {

class ScriptedChannel {
 public:
  // Given the stripped request line, the whole reply line to send.
  using Script = std::function<std::string(const std::string& line)>;

  ScriptedChannel(std::function<std::filesystem::path()> socket_path, Script script) : script_(std::move(script)) {
    web::LineServerOptions options;
    options.handler = [this](std::string_view line) {
      const web::ChannelRequest request = web::parse_request(line);
      std::string stripped = request.verb + (request.argument.empty() ? "" : " " + request.argument);
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(stripped);
      }
      return script_(stripped);
    };
    options.socket_path = std::move(socket_path);
    options.pipe_name = [] { return std::string("unused"); };
    options.thread_name = "scripted-channel";
    server_ = std::make_unique<web::LineProtocolServer>(std::move(options));
    server_->start();
  }
  ~ScriptedChannel() { server_->stop(); }

  // At the companion's address.
  static std::unique_ptr<ScriptedChannel> companion(Script script) {
    return std::make_unique<ScriptedChannel>([] { return web::companion_socket_path(); }, std::move(script));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<web::LineProtocolServer> server_;
};

}  // namespace corvane::testing
