// The entry of the test programs: runs the tests, then ends the process as
// corvane-app and corvane-companion end theirs, without static destructors
// or the libraries' exit handlers. Threads the code under test leaves
// detached on purpose (a file call on a mount that may never answer, the
// page banner's background read, an audit log's file thread) may still be
// ending then; the teardown would destroy the statics and the OpenSSL state
// they use, and crash a run whose tests all passed.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check would run at exit, which _exit skips.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}
