#include "corvane/daemon/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(InstanceLock, AnUnopenableFileIsAnError) {
  TempDir dir;
  InstanceLock lock(dir / "missing-dir" / "corvane.lock");
  EXPECT_THROW(lock.acquire(), fs::filesystem_error);
}

}  // namespace
}  // namespace corvane::daemon
