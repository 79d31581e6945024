#include "corvane/platform/process_runner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

ProcessResult run(std::vector<std::string> argv, std::string input = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  ProcessRequest request;
  request.argv = std::move(argv);
  request.standard_input = std::move(input);
  request.timeout = timeout;
  return system_process_runner()->run(request);
}

TEST(ProcessRunner, RunsProgramsAndReportsWhatTheyDid) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"status and both streams", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
      {"arguments reach it untouched, no shell in between",
       {"/bin/echo", "a  b", "$HOME", "*", "; rm -rf x"}, "", 0, "a  b $HOME * ; rm -rf x\n", ""},
      {"input is written, then closed", {"/bin/cat"}, std::string("line\0two\n", 9), 0,
       std::string("line\0two\n", 9), ""},
      // cat would wait for more input if its standard input stayed open.
      {"no input is an input closed at once", {"/bin/cat"}, "", 0, "", ""},
      {"a program that never reads its input", {"/bin/true"}, std::string(1 << 20, 'x'), 0, "", ""},
      {"a death by signal is 128 + signal", {"/bin/sh", "-c", "kill -KILL $$"}, "", 128 + SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = run(c.argv, c.input);
    EXPECT_EQ(result.start_error, "");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.standard_output, c.out);
    EXPECT_EQ(result.standard_error, c.err);
  }
}

TEST(ProcessRunner, RefusesWhatItCannotStart) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative path", {"bin/sh", "-c", "exit 0"}, "program path must be absolute: bin/sh"},
      // Would otherwise be looked up on PATH.
      {"bare name", {"sh"}, "program path must be absolute: sh"},
      {"nothing to run", {}, "no program was given to run"},
      // c_str() would run /bin/sh with the rest cut off.
      {"NUL inside the path", {std::string("/bin/sh\0/x", 10)}, "program arguments must not contain a NUL character"},
      {"missing program", {"/nonexistent/corvane-no-such-program"},
       "could not start /nonexistent/corvane-no-such-program: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = run(c.argv);
    EXPECT_EQ(result.start_error, c.error);
    EXPECT_EQ(result.exit_status, std::nullopt);
    EXPECT_FALSE(result.timed_out);
  }
}

TEST(ProcessRunner, KillsAProgramAtTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string out;  // what it printed before the limit is kept
  };
  const std::vector<Case> cases = {
      {"stops when asked", {"/bin/sleep", "30"}, ""},
      // Ignores SIGTERM, so only the kill ends it; its own child sleep keeps
      // the output pipe open and must not be waited for.
      {"ignores the request to stop", {"/bin/sh", "-c", "trap '' TERM; echo started; sleep 8; echo never"},
       "started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto begin = std::chrono::steady_clock::now();
    const ProcessResult result = run(c.argv, "", 300ms);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_status, std::nullopt);
    EXPECT_EQ(result.start_error, "");
    EXPECT_EQ(result.standard_output, c.out);
    EXPECT_LT(took, 5s);
  }
}

TEST(ProcessRunner, MovesLargeDataBothWaysWithoutDeadlock) {
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  const ProcessResult echoed = run({"/bin/cat"}, data);
  EXPECT_EQ(echoed.exit_status, 0);
  EXPECT_EQ(echoed.standard_output.size(), data.size());
  EXPECT_TRUE(echoed.standard_output == data);

  // Fills standard error while nobody would read it if only the other
  // stream were read.
  const ProcessResult both = run({"/bin/sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"});
  EXPECT_EQ(both.exit_status, 0);
  EXPECT_EQ(both.standard_error.size(), 1u << 20);
  EXPECT_EQ(both.standard_output.size(), 1u << 20);
}

// The daemon blocks SIGTERM in every thread and ignores SIGPIPE; a child
// inheriting either could not be stopped, or would misbehave on a closed pipe.
TEST(ProcessRunner, ChildStartsWithDefaultSignalHandling) {
  sigset_t term, previous_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previous_mask);
  struct sigaction ignore {}, previous_int {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previous_int);

  const ProcessResult blocked = run({"/bin/sh", "-c", "kill -TERM $$; echo survived"});
  const ProcessResult ignored = run({"/bin/sh", "-c", "kill -INT $$; echo survived"});

  sigaction(SIGINT, &previous_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  EXPECT_EQ(blocked.exit_status, 128 + SIGTERM);
  EXPECT_EQ(blocked.standard_output, "");
  EXPECT_EQ(ignored.exit_status, 128 + SIGINT);
  EXPECT_EQ(ignored.standard_output, "");
}

#ifdef __linux__
TEST(ProcessRunner, ChildGetsNoOtherDescriptor) {
  testing::TempDir dir;
  testing::write_file(dir / "held", "x");
  const int held = ::open((dir / "held").c_str(), O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(held, 0);
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(held) + " && echo leaked || echo closed";
  const ProcessResult result = run({"/bin/sh", "-c", probe});
  ::close(held);
  EXPECT_EQ(result.standard_output, "closed\n");
}
#endif

// The companion runs set-group-ID; what it starts (a dialog, the browser)
// is the person's own program, with the person's group.
TEST(ProcessRunner, ChildRunsWithTheRealGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another effective group needs root";
  const gid_t real = ::getgid();
  ASSERT_EQ(::setegid(real + 12345), 0);
  // id itself: a shell would drop a borrowed group on its own.
  const ProcessResult result = run({"/usr/bin/id", "-g"});
  ASSERT_EQ(::setegid(real), 0);
  EXPECT_EQ(result.standard_output, std::to_string(real) + "\n");
}

class RecordingRunner : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override {
    argv = request.argv;
    return {};
  }
  std::vector<std::string> argv;
};

TEST(ProcessRunner, SeamDefaultsToTheSystemRunnerAndCanBeReplaced) {
  EXPECT_EQ(process_runner(), system_process_runner());

  auto recording = std::make_shared<RecordingRunner>();
  set_process_runner(recording);
  ProcessRequest request;
  request.argv = {"/usr/bin/pkexec", "/opt/x"};
  process_runner()->run(request);
  EXPECT_EQ(recording->argv, (std::vector<std::string>{"/usr/bin/pkexec", "/opt/x"}));

  set_process_runner(nullptr);
  EXPECT_EQ(process_runner(), system_process_runner());
}

}  // namespace
}  // namespace corvane::platform
