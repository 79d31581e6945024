// Tests of the control-channel addresses: the socket path and its
// deterministic fallback for long directories, and the per-install pipe name.
#include "corvane/install/control_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A directory whose socket path "<dir>/control.sock" is exactly `bytes` long,
// spelled with a two-byte character so bytes, not characters, are counted.
fs::path directory_for_socket_path_of(std::size_t bytes) {
  // "/control.sock" takes 13 bytes, so 99 leaves 86 for the directory: 3 for the slash and the
  // two-byte character, then 83 times 'a'. The length asked for must be at least 16, or the
  // unsigned subtractions wrap around.
  const std::size_t dir_bytes = bytes - std::string("/control.sock").size();
  std::string dir = "/\xc3\xa9";  // "/é"
  dir.append(dir_bytes - dir.size(), 'a');
  return dir;
}

TEST(ControlPaths, SocketPathStaysUnderTheDirectoryBelowTheLimit) {
  EXPECT_EQ(socket_path_under("/srv/corvane/handoff"), fs::path("/srv/corvane/handoff/control.sock"));
  // 99 bytes is the longest path that stays in the directory; the next test starts at 100, where
  // it moves. The directory does not exist, and computing the path does not need it to.
  const fs::path dir = directory_for_socket_path_of(99);
  EXPECT_EQ(socket_path_under(dir), dir / "control.sock");
}

TEST(ControlPaths, LongSocketPathMovesToAHashedNameInThePrivateTemporaryDirectory) {
  TempDir tmp;
  // The fallback directory is derived from TMPDIR, so it must be set before a path is computed. It
  // also keeps the test out of the machine's shared temporary directory.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path private_dir = tmp.path() / ("corvane-" + std::to_string(::geteuid()));
  EXPECT_EQ(fallback_socket_dir(), private_dir);
  // 100 is the first length that moves, 160 one well past the boundary.
  for (std::size_t bytes : {std::size_t{100}, std::size_t{160}}) {
    SCOPED_TRACE(bytes);
    const fs::path dir = directory_for_socket_path_of(bytes);
    ASSERT_EQ((dir / "control.sock").string().size(), bytes);
    // The hash covers the directory, not the whole socket path, and its first 16 hex digits name
    // the socket. Server and client can therefore both derive the name from the directory alone.
    const fs::path expected = private_dir / ("corvane-control-" + sha256_hex(dir.string()).substr(0, 16) + ".sock");
    EXPECT_EQ(socket_path_under(dir), expected);
    EXPECT_EQ(socket_path_under(dir), socket_path_under(dir)) << "a client computes the same path";
    // rfind with position 0 matches only at the start, so a result of 0 means the name begins with
    // the prefix. The prefix keeps two sockets of one directory apart, as their hashed part comes
    // from the same directory.
    EXPECT_EQ(unix_socket_path(dir, "companion.sock", COMPANION_FALLBACK_PREFIX).filename().string().rfind(
                  "corvane-companion-", 0),
              0u);
  }
  // One more byte in the directory is enough for another name, so installs with long paths do not
  // share a socket.
  EXPECT_NE(socket_path_under(directory_for_socket_path_of(100)),
            socket_path_under(directory_for_socket_path_of(101)));
  EXPECT_FALSE(fs::exists(private_dir)) << "the pure forms create nothing";
}

// The server creates the private directory owner-only; a client accepts it.
TEST(ControlPaths, ServerCreatesThePrivateDirectoryOwnerOnly) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // With an empty mask a plain mkdir would give 0777, so the 0700 below has to be asked for by
  // prepare_socket_dir.
  testing::ScopedUmask umask(0);
  // 120 bytes is past the limit, which makes the socket's parent the private fallback directory
  // and not the data directory.
  const fs::path socket = socket_path_under(directory_for_socket_path_of(120));
  EXPECT_EQ(socket_dir_problem(socket), std::nullopt) << "a missing directory is simply no endpoint";
  prepare_socket_dir(socket);
  EXPECT_EQ(testing::mode_of(socket.parent_path()), 0700u);
  EXPECT_EQ(socket_dir_problem(socket), std::nullopt);
  EXPECT_NO_THROW(prepare_socket_dir(socket)) << "an existing sound directory is reused";
}

TEST(ControlPaths, UnsafePrivateDirectoryIsRefusedByServerAndClient) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string expected;
  };
  // Each row makes the private directory unacceptable in one way and names the words the refusal
  // must contain.
  const std::vector<Case> cases = {
      {"group and world readable",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0755));
       },
       "has mode 0755"},
      {"a symbolic link to a sound directory",
       [](const fs::path& dir) {
         fs::create_directory(dir.string() + "-target");
         // The target has the mode that would be accepted, so the link itself is the cause of the
         // refusal: the check looks at the name without following it.
         fs::permissions(dir.string() + "-target", fs::perms(0700));
         fs::create_directory_symlink(dir.string() + "-target", dir);
       },
       "is not a plain directory"},
      {"a plain file", [](const fs::path& dir) { testing::write_file(dir, "x"); }, "is not a plain directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path socket = socket_path_under(directory_for_socket_path_of(120));
    c.make(socket.parent_path());
    const auto problem = socket_dir_problem(socket);
    // Stops the test here when there is no problem, since the next line dereferences the optional.
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(c.expected), std::string::npos) << *problem;
    // Caught by hand and not with EXPECT_THROW, because the message is checked too: the server
    // must give the same reason the client was given.
    try {
      prepare_socket_dir(socket);
      ADD_FAILURE() << "the server accepted the directory";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(ControlPaths, PrivateDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path socket = socket_path_under(directory_for_socket_path_of(120));
  fs::create_directory(socket.parent_path());
  // The mode is the accepted one, which leaves the owner as the only thing to object to. The check
  // must compare ids, as root could use the directory regardless.
  fs::permissions(socket.parent_path(), fs::perms(0700));
  ASSERT_EQ(::chown(socket.parent_path().c_str(), 4242, 4242), 0);
  const auto problem = socket_dir_problem(socket);
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("belongs to uid 4242"), std::string::npos) << *problem;
  EXPECT_THROW(prepare_socket_dir(socket), RuntimeError);
}

// Another account took the fallback directory's name first: the server
// refuses it but still starts, in a private directory of its own that every
// client of the account finds through the locator.
TEST(ControlPaths, ATakenFallbackDirectoryMovesTheSocketToAPrivateOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> take;
    bool runtime_dir;  // XDG_RUNTIME_DIR names an owner-only directory
  };
  // Each row takes the fallback name in its own way. The two foreign-owner rows differ only in the
  // runtime directory, which decides where the replacement goes.
  const std::vector<Case> cases = {
      {"another owner, no runtime directory",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0700));
         ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
       },
       false},
      {"another owner, a runtime directory",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0700));
         ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
       },
       true},
      {"world-writable", [](const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0777));
       },
       false},
      {"a link planted at the name", [](const fs::path& dir) { fs::create_directory_symlink("/", dir); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path runtime = tmp.path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms(0700));
    ScopedEnv xdg("XDG_RUNTIME_DIR",
                  c.runtime_dir ? std::optional<std::string>(runtime.string()) : std::nullopt);
    // A home deep enough that its socket path passes the limit.
    const fs::path directory = tmp.path() / std::string(UNIX_SOCKET_PATH_LIMIT, 'h');
    fs::create_directory(directory);
    // Must come before the claim, which has to find the name already taken. The path itself is
    // known beforehand because it depends only on TMPDIR and the user id.
    c.take(fallback_socket_dir());
    // No locator exists yet, so this is the standard fallback path. It is kept for comparison,
    // because the same call returns the claimed path after the claim.
    const fs::path standard = socket_path_under(directory);
    ASSERT_EQ(standard.parent_path(), fallback_socket_dir());
    ASSERT_TRUE(socket_dir_problem(standard).has_value());

    testing::LogCapture logs;
    fs::path claimed;
    ASSERT_NO_THROW(claimed = claim_unix_socket_path(directory, SOCKET_FILE_NAME, CONTROL_FALLBACK_PREFIX));
    EXPECT_NE(claimed.parent_path(), fallback_socket_dir());
    // Just the directory changes; the hashed file name stays, and the locator test below shows
    // that a locator with another name is not followed.
    EXPECT_EQ(claimed.filename(), standard.filename());
    // With a runtime directory the socket goes to its "corvane" subdirectory. Without one it goes
    // to a sibling of the taken directory, whose name adds a further part after the user id.
    if (c.runtime_dir) {
      EXPECT_EQ(claimed.parent_path(), runtime / "corvane");
    } else {
      EXPECT_EQ(claimed.parent_path().parent_path(), tmp.path());
      EXPECT_TRUE(claimed.parent_path().filename().string().starts_with("corvane-" + std::to_string(::geteuid()) + "-"))
          << claimed;
    }
    EXPECT_EQ(testing::mode_of(claimed.parent_path()), 0700u);
    // The taken directory is left as it was, so asking again gives the same refusal text that the
    // claim logged.
    EXPECT_TRUE(logs.contains(*socket_dir_problem(standard))) << "the refusal is logged";
    EXPECT_TRUE(logs.contains("Control socket at " + claimed.string()));
    // Every client of the account computes the same place; a restart reuses it.
    EXPECT_EQ(socket_path_under(directory), claimed);
    // A second claim must not open yet another directory: clients that already found the first one
    // would lose the server.
    EXPECT_EQ(claim_unix_socket_path(directory, SOCKET_FILE_NAME, CONTROL_FALLBACK_PREFIX), claimed);
    // The other socket of the directory is located on its own.
    EXPECT_EQ(unix_socket_path(directory, "companion.sock", COMPANION_FALLBACK_PREFIX).parent_path(),
              fallback_socket_dir());
  }
}

TEST(ControlPaths, ALocatorIsFollowedOnlyToAnOwnerOnlyDirectoryOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path directory = tmp.path() / std::string(UNIX_SOCKET_PATH_LIMIT, 'h');
  fs::create_directory(directory);
  fs::create_directory(fallback_socket_dir());
  ASSERT_EQ(::chown(fallback_socket_dir().c_str(), 4242, 4242), 0);
  // Taken before a locator is written, so it is the plain fallback path, and its file name is the
  // one an acceptable locator has to carry.
  const fs::path standard = socket_path_under(directory);
  const fs::path elsewhere = tmp.path() / "elsewhere";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string locator;
  };
  // Each row spoils one property of an otherwise acceptable locator: the directory's owner, its
  // mode, the socket's file name, or the path being absolute.
  const std::vector<Case> cases = {
      {"another user's directory",
       [&] { ASSERT_EQ(::chown(elsewhere.c_str(), 4242, 4242), 0); }, (elsewhere / standard.filename()).string()},
      {"a directory others can enter", [&] { fs::permissions(elsewhere, fs::perms(0755)); },
       (elsewhere / standard.filename()).string()},
      {"another socket's name", [] {}, (elsewhere / "corvane-control-0000000000000000.sock").string()},
      {"a relative path", [] {}, "elsewhere/" + standard.filename().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each row, as the one before may have changed its owner or mode. arrange runs
    // after this, so its change is the sole departure from an acceptable directory.
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0700));
    c.arrange();
    testing::write_file(socket_locator_path(directory, SOCKET_FILE_NAME), c.locator + "\n");
    // Not followed: the standard path and its refusal stand.
    EXPECT_EQ(socket_path_under(directory), standard);
  }
  fs::remove_all(elsewhere);
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms(0700));
  // The counterpart to the refused rows: the same directory with nothing spoiled is followed, so
  // those refusals came from the spoiled property and not from the locator being ignored
  // altogether.
  testing::write_file(socket_locator_path(directory, SOCKET_FILE_NAME), (elsewhere / standard.filename()).string());
  EXPECT_EQ(socket_path_under(directory), elsewhere / standard.filename());
}

TEST(ControlPaths, ShortPathsNeedNoPrivateDirectory) {
  TempDir tmp;
  // Relies on the temporary directory's path being short enough for the socket to stay directly
  // inside it.
  const fs::path socket = socket_path_under(tmp.path());
  EXPECT_NO_THROW(prepare_socket_dir(socket));
  EXPECT_EQ(socket_dir_problem(socket), std::nullopt);
  // A directory iterator equal to the default-constructed end iterator means the directory is
  // empty, so neither call left a file or folder.
  EXPECT_EQ(fs::directory_iterator(tmp.path()), fs::directory_iterator()) << "nothing was created";
}

TEST(ControlPaths, PipeNameIsPerDataDirectory) {
  const std::string name = pipe_name_for("C:\\ProgramData\\Corvane");
  // The name carries the first 16 hex digits of the data directory's hash, like the long socket
  // paths. Each backslash is doubled in the literal, so the name really begins with two
  // backslashes, a dot and one more.
  EXPECT_EQ(name, "\\\\.\\pipe\\Corvane-Control-" + sha256_hex("C:\\ProgramData\\Corvane").substr(0, 16));
  EXPECT_EQ(pipe_name_for("C:\\ProgramData\\Corvane"), name);
  EXPECT_NE(pipe_name_for("C:\\Users\\alice\\AppData\\Local\\Corvane"), name);
}

}  // namespace
}  // namespace corvane
