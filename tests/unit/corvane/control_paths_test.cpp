// Tests of the control-channel addresses: the socket path and its
// deterministic fallback for long directories, and the per-install pipe name.
#include "corvane/control_paths.hpp"

#include <gtest/gtest.h>

#include "corvane/crypto_util.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A directory whose socket path "<dir>/control.sock" is exactly `bytes` long,
// spelled with a two-byte character so bytes, not characters, are counted.
fs::path directory_for_socket_path_of(std::size_t bytes) {
  const std::size_t dir_bytes = bytes - std::string("/control.sock").size();
  std::string dir = "/\xc3\xa9";  // "/é"
  dir.append(dir_bytes - dir.size(), 'a');
  return dir;
}

TEST(ControlPaths, SocketPathStaysUnderTheDirectoryBelowTheLimit) {
  EXPECT_EQ(socket_path_under("/srv/corvane/handoff"), fs::path("/srv/corvane/handoff/control.sock"));
  const fs::path dir = directory_for_socket_path_of(99);
  EXPECT_EQ(socket_path_under(dir), dir / "control.sock");
}

TEST(ControlPaths, LongSocketPathMovesToAHashedNameInTheTemporaryDirectory) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  for (std::size_t bytes : {std::size_t{100}, std::size_t{160}}) {
    SCOPED_TRACE(bytes);
    const fs::path dir = directory_for_socket_path_of(bytes);
    ASSERT_EQ((dir / "control.sock").string().size(), bytes);
    const fs::path expected =
        tmp.path() / ("corvane-control-" + sha256_hex(dir.string()).substr(0, 16) + ".sock");
    EXPECT_EQ(socket_path_under(dir), expected);
    EXPECT_EQ(socket_path_under(dir), socket_path_under(dir)) << "a client computes the same path";
  }
  EXPECT_NE(socket_path_under(directory_for_socket_path_of(100)),
            socket_path_under(directory_for_socket_path_of(101)));
}

TEST(ControlPaths, PipeNameIsPerDataDirectory) {
  const std::string name = pipe_name_for("C:\\ProgramData\\Corvane");
  EXPECT_EQ(name, "\\\\.\\pipe\\Corvane-Control-" + sha256_hex("C:\\ProgramData\\Corvane").substr(0, 16));
  EXPECT_EQ(pipe_name_for("C:\\ProgramData\\Corvane"), name);
  EXPECT_NE(pipe_name_for("C:\\Users\\alice\\AppData\\Local\\Corvane"), name);
}

}  // namespace
}  // namespace corvane
