#include "corvane/daemon/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/files/stall_testing.hpp"
#include "test_support.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

TEST(InstanceLock, OneHolderAtATimeAndTheFileOutlivesIt) {
  TempDir dir;
  const fs::path path = dir / "corvane.lock";
  InstanceLock first(path);
  ASSERT_TRUE(first.acquire());
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(path), 0600u);

  // flock locks belong to the open file, so a second opener in this process
  // is refused exactly as another daemon would be.
  InstanceLock second(path);
  EXPECT_FALSE(second.acquire());
  EXPECT_FALSE(second.held());
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));

  first.release();
  first.release();  // harmless
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(second.acquire());
}

// A start that finds the lock held can tell a holder that is stopping from
// one that serves; the mark goes with the lock.
TEST(InstanceLock, AHolderMarksItselfStoppingUntilItLetsGo) {
  TempDir dir;
  const fs::path path = dir / "corvane.lock";
  InstanceLock holder(path);
  ASSERT_TRUE(holder.acquire());
  EXPECT_FALSE(InstanceLock::holder_is_stopping(path));
  holder.mark_stopping();
  EXPECT_TRUE(InstanceLock::holder_is_stopping(path));
  // A mark an older holder left names another process: not this holder's.
  testing::write_file(dir / "corvane.lock.stopping", "999999999");
  EXPECT_FALSE(InstanceLock::holder_is_stopping(path));
  holder.mark_stopping();
  holder.release();
  EXPECT_FALSE(fs::exists(dir / "corvane.lock.stopping"));
  EXPECT_FALSE(InstanceLock::holder_is_stopping(path));
}

TEST(InstanceLock, AnotherProcessIsRefusedAndLeavesTheHoldersId) {
  TempDir dir;
  const fs::path path = dir / "corvane.lock";
  InstanceLock holder(path);
  ASSERT_TRUE(holder.acquire());

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    InstanceLock contender(path);
    ::_exit(contender.acquire() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process got the lock";
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
}

TEST(InstanceLock, AHolderThatEndsLeavesTheLockFree) {
  TempDir dir;
  const fs::path path = dir / "corvane.lock";
  testing::write_file(path, "999999999 from an older daemon");
  {
    InstanceLock lock(path);
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(read_file(path), std::to_string(::getpid())) << "the earlier content is replaced, not appended to";
  }
  InstanceLock again(path);
  EXPECT_TRUE(again.acquire());
}

// The refusal names the file, what it is and what to do.
TEST(InstanceLock, AnUnopenableFileIsAnErrorSayingWhatToDo) {
  TempDir dir;
  struct Case {
    std::string name;
    fs::path path;
    std::string advice;
  };
  fs::create_directory(dir / "corvane.lock");
  const std::vector<Case> cases = {
      {"missing folder", dir / "missing-dir" / "corvane.lock", "No such file or directory. Check it, then start Corvane again."},
      {"a directory in its place", dir / "corvane.lock",
       "Is a directory. Something other than a file is in its place: move it away, then start Corvane again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceLock lock(c.path);
    try {
      lock.acquire();
      ADD_FAILURE() << "locked";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not open " + c.path.string() +
                                           " (the lock that keeps a second Corvane daemon from starting): " + c.advice);
    }
  }
}

// A FIFO in the lock's place: opening it would wait for good.
TEST(InstanceLock, AFileThatDoesNotAnswerEndsTheWaitNamingIt) {
  TempDir dir;
  {
    const testing::HeldFifo fifo(dir / "corvane.lock");
    InstanceLock lock(fifo.path());
    EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(60), [&] {
      try {
        lock.acquire();
        ADD_FAILURE() << "locked";
      } catch (const DataFileStalledError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Corvane's lock file '" + fifo.path().string() +
                                                      "' gave nothing for 1 seconds"))
            << e.what();
      }
    }));
    EXPECT_FALSE(lock.held());
  }
  const testing::HeldFifo fifo(dir / "other.lock");
  EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(60), [&] {
    EXPECT_THROW(InstanceLock::holder_is_stopping(fifo.path()), DataFileStalledError);
  }));
}

}  // namespace
}  // namespace corvane::daemon
