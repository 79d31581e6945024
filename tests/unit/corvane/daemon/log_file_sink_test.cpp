#include "corvane/daemon/log_file_sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>

#include "corvane/files/file_handle.hpp"
#include "test_support.hpp"

namespace corvane::daemon {
namespace log_file_sink_test {

using namespace std::chrono_literals;

// A FIFO nobody reads stands in for a log file on a mount that stopped
// answering: the sink's thread blocks opening it until a reader comes.
TEST(LogFileSink, LoggingNeverWaitsOnAFileThatDoesNotAnswer) {
  testing::TempDir dir;
  const auto fifo = dir / "corvane.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto sink = std::make_shared<LogFileSink>(fifo, /*queue_bytes=*/4096);
  spdlog::logger logger("corvane.test", sink);
  logger.set_pattern("%v");

  // Held by nothing: far more than the queue holds, logged on another
  // thread so that a sink that waits fails here instead of hanging.
  auto logged = std::async(std::launch::async, [&logger] {
    for (int i = 0; i < 1000; ++i) logger.info("line {} of a log whose file does not answer", i);
  });
  ASSERT_EQ(logged.wait_for(30s), std::future_status::ready) << "logging waited on the file";
  EXPECT_GT(sink->dropped(), 0u);
  EXPECT_FALSE(sink->drain(0ms));

  // The file answers again: what was queued is written, then how many
  // lines were dropped.
  // Not waiting on the open or on a read: a fault fails here, never hangs.
  FileHandle reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  std::string text;
  // Said once per batch written: a batch the thread took before some lines
  // were dropped says those, the next one the rest.
  const auto said = [&text] {
    static const std::regex note(R"((\d+) log line\(s\) were dropped while this file did not take them\.\n)");
    std::size_t count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), note), end; it != end; ++it) count += std::stoul((*it)[1]);
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buffer[4096];
  while (said() != sink->dropped()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
    pollfd ready{reader.get(), POLLIN, 0};
    (void)::poll(&ready, 1, 100);
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(text.rfind("line 0 of a log whose file does not answer\n", 0), 0u) << text;
  EXPECT_TRUE(sink->drain(30s));
}

}  // namespace log_file_sink_test
}  // namespace corvane::daemon
