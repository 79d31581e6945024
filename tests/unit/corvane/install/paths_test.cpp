// Tests of the data layout on an ordinary (unseparated) install: the data
// root per platform, principal storage roots, legacy moves and downloads.
#include "corvane/install/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "corvane/errors.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/layout_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
using testing::ScopedUmask;

// An installed Linux build whose home and system root are temporary, with no
// marker anywhere.
class Paths : public testing::InstalledLayout {
 protected:
  // Only computes the expected path and creates nothing, so a test can also use it to check that
  // something is absent.
  fs::path root() const { return home_.path() / ".corvane"; }
};

TEST_F(Paths, DataRootIsCreatedOwnerOnlyAndRetightened) {
  EXPECT_EQ(data_dir(), root());
  EXPECT_EQ(mode_of(root()), 0700u);

  ::chmod(root().c_str(), 0755);
  // Called for its effect on the disk: each call checks the directory again, so neither a loosened
  // mode nor a deletion outlasts it.
  data_dir();
  EXPECT_EQ(mode_of(root()), 0700u) << "a loosened root is repaired on the next call";

  fs::remove_all(root());
  data_dir();
  EXPECT_TRUE(fs::is_directory(root())) << "a deleted root is re-created";
}

// A relative HOME would put the data under the folder the program started
// in: the data root is refused, naming HOME, and nothing is created.
TEST_F(Paths, ARelativeHomeIsRefused) {
  TempDir cwd;
  const fs::path before = fs::current_path();
  // The working directory is moved to an empty folder, so a relative root that was accepted would
  // show up as cwd/home, where the check below looks.
  fs::current_path(cwd.path());
  ScopedEnv home("HOME", "home");
  // The refusal is caught here so that the remaining check and the restoring of the working
  // directory still run.
  try {
    data_dir();
    ADD_FAILURE() << "a relative HOME was taken";
  } catch (const ConfigurationError& e) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the advice
    // after the colon may change freely.
    EXPECT_EQ(std::string(e.what()).rfind("HOME is 'home', which is not a full path: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(fs::exists(cwd / "home"));
  // The working directory belongs to the whole process, so it has to be put back for the tests
  // that follow.
  fs::current_path(before);
}

TEST_F(Paths, WindowsDataRoot) {
  ScopedPlatform windows("win32");
  TempDir local;
  {
    // With LOCALAPPDATA set, the Windows root sits directly below it and HOME plays no part.
    ScopedEnv env("LOCALAPPDATA", local.path().string());
    EXPECT_EQ(windows_data_dir(), local.path() / "Corvane");
    EXPECT_EQ(data_dir(), local.path() / "Corvane");
  }
  {
    // An empty LOCALAPPDATA counts as unset, and the path is built from the home directory
    // instead.
    ScopedEnv env("LOCALAPPDATA", "");
    const fs::path fallback = home_.path() / "AppData" / "Local" / "Corvane";
    EXPECT_EQ(windows_data_dir(), fallback);
    EXPECT_FALSE(fs::exists(fallback)) << "windows_data_dir does not create";
  }
}

// With one account there is nobody to hand files to, so the handoff directory is the data root
// itself and the modes give access to the owner alone: 0600 for files and the socket, 0700 for
// directories.
TEST_F(Paths, UnseparatedInstallSharesTheDataRoot) {
  EXPECT_EQ(handoff_dir(), root());
  EXPECT_EQ(control_socket_dir(), root() / "authority");
  EXPECT_EQ(mode_of(root() / "authority"), 0700u);
  EXPECT_EQ(socket_mode(), 0600u);
  EXPECT_EQ(handoff_file_mode(), 0600u);
  EXPECT_EQ(handoff_dir_mode(), 0700u);
  // Checked last, after the calls that could have created a separate handoff directory.
  EXPECT_FALSE(fs::exists(root() / "handoff"));
}

TEST_F(Paths, ControlSocketDirFollowsCurrentPrincipal) {
  // The scope makes alice the current principal until the test ends, and control_socket_dir()
  // picks her up without an argument.
  principal_scope scope(Principal{"alice@example.com", "", "", false});
  EXPECT_EQ(control_socket_dir(), root() / "users" / "alice@example.com" / "authority");
}

TEST_F(Paths, StorageRootsPerPrincipal) {
  // Under umask 022 a directory made with the default 0777 ends up 0755, so finding 0700 below
  // proves the mode was set on purpose, on the intermediate users/ as well.
  ScopedUmask umask(022);
  EXPECT_EQ(user_dir(LOCAL_PRINCIPAL), root());
  EXPECT_EQ(user_dir(), root()) << "the default current principal is local";

  const Principal bob{"bob", "", "", false};
  EXPECT_EQ(user_dir(bob), root() / "users" / "bob");
  EXPECT_EQ(mode_of(root() / "users" / "bob"), 0700u);
  EXPECT_EQ(mode_of(root() / "users"), 0700u) << "users/ is made owner-only, as every level the daemon makes";
  {
    // Inside the scope the calls without an argument resolve to bob's tree; outside it they give
    // the local principal's, which is the data root.
    principal_scope scope(bob);
    EXPECT_EQ(user_dir(), root() / "users" / "bob");
    EXPECT_EQ(downloads_dir(), root() / "users" / "bob" / "downloads");
    EXPECT_EQ(mode_of(root() / "users" / "bob" / "downloads"), 0700u);
  }
  EXPECT_EQ(authority_dir(bob), root() / "users" / "bob" / "authority");
  EXPECT_EQ(org_dir(), root() / "org");
  EXPECT_EQ(mode_of(root() / "org"), 0700u);
}

TEST_F(Paths, UnsafePrincipalIdIsRefused) {
  // The id becomes a single directory name below users/, so separators, dot-dot, an empty id and a
  // trailing newline are refused with an exception instead of being altered.
  for (const std::string id : {"../escape", "a/b", "", "..", "bob\n"}) {
    SCOPED_TRACE(id);
    try {
      user_dir(Principal{id, "", "", false});
      ADD_FAILURE() << "expected a refusal";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Unsafe principal id for filesystem storage: '" + id + "'");
    }
  }
  EXPECT_FALSE(fs::exists(home_.path() / "escape"));
}

TEST_F(Paths, FilesystemSafeIds) {
  struct Case {
    std::string id;
    bool safe;
  };
  // The limit is 200 characters: 200 pass and 201 fail. "..." passes because only "." and ".."
  // have a meaning to the filesystem. The last row gives its length, 3, since a plain literal
  // would stop at the NUL and become the acceptable id "a".
  const Case cases[] = {
      {"alice@example.com", true}, {"A-z_0.9", true},         {std::string(200, 'a'), true},
      {std::string(201, 'a'), false}, {"", false},             {".", false},
      {"..", false},               {"...", true},             {"alice\n", false},
      {"a b", false},              {"a/b", false},            {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_filesystem_safe_id(c.id), c.safe);
  }
}

TEST_F(Paths, SafePrincipalIdHashesWhatCannotBeADirectoryName) {
  const std::string allowed_200(200, 'x');
  const std::string allowed_201(201, 'x');
  struct Case {
    std::string raw;
    bool unchanged;
  };
  // "local" and "Anonymous" consist of allowed characters and are hashed all the same, in upper or
  // lower case, so that an outside identity cannot take over a built-in name.
  const Case cases[] = {
      {"alice@example.com", true}, {"00u1abcd-EF_9.x", true}, {allowed_200, true},
      {allowed_201, false},        {"local", false},          {"Anonymous", false},
      {"LOCAL", false},            {"has blank", false},      {".", false},
      {"..", false},               {"", false},               {"a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string id = safe_principal_id(c.raw);
    if (c.unchanged) {
      EXPECT_EQ(id, c.raw);
    } else {
      // The prefix "idp-" has 4 characters and the shortened digest 32, so the result is 36 long
      // and well inside the 200 allowed for a directory name.
      ASSERT_EQ(id.size(), 4u + 32u);
      EXPECT_EQ(id.substr(0, 4), "idp-");
      // The search starts at 4 to skip the prefix, whose letters are not all hexadecimal digits.
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
      EXPECT_TRUE(is_filesystem_safe_id(id));
      EXPECT_EQ(safe_principal_id(c.raw), id) << "deterministic";
    }
  }
  // SHA-256("local") begins with these 32 digits.
  EXPECT_EQ(safe_principal_id("local"), "idp-25bf8e1a2393f1108d37029b3df55932");
  // The raw id is hashed without folding its case, so two ids that differ only in case get
  // separate directories.
  EXPECT_NE(safe_principal_id("local"), safe_principal_id("LOCAL"));
}

// Covers the three outcomes of a move: the old file is moved when the new place is free, left
// alone when it is taken, and left alone when the move for that directory has already run.
TEST_F(Paths, LegacyAuthorityFilesMoveOnceWithoutOverwriting) {
  const fs::path storage = data_dir();
  write_file(storage / "config" / "settings.yaml", "legacy settings");
  write_file(storage / "web_token", "legacy token");
  write_file(storage / "webauthn_credentials.json", "legacy passkeys");
  // This file occupies the destination, so the older passkeys must stay where they are.
  write_file(storage / "authority" / "webauthn_credentials.json", "current passkeys");
  write_file(storage / "logs" / "audit" / "audit.jsonl", "entries");

  // The old files have to exist before this first call, because it is the one that performs the
  // move for this storage directory.
  EXPECT_EQ(authority_root(storage), storage / "authority");

  EXPECT_EQ(read_file(storage / "authority" / "config" / "settings.yaml"), "legacy settings");
  EXPECT_FALSE(fs::exists(storage / "config" / "settings.yaml"));
  EXPECT_EQ(read_file(storage / "authority" / "web_token"), "legacy token");
  // Both exist: neither is touched.
  EXPECT_EQ(read_file(storage / "webauthn_credentials.json"), "legacy passkeys");
  EXPECT_EQ(read_file(storage / "authority" / "webauthn_credentials.json"), "current passkeys");
  // The audit directory moves only when asked for.
  EXPECT_TRUE(fs::exists(storage / "logs" / "audit" / "audit.jsonl"));
  EXPECT_EQ(mode_of(storage / "authority"), 0700u);

  // Once per target per process: a legacy file appearing later stays put.
  write_file(storage / "web_token_version", "2");
  // Returns the same path without looking for old files again.
  authority_root(storage);
  EXPECT_TRUE(fs::exists(storage / "web_token_version"));
  EXPECT_FALSE(fs::exists(storage / "authority" / "web_token_version"));

  // The audit move is remembered apart from the ordinary one, so the two earlier calls for this
  // directory have not used it up.
  authority_root(storage, /*migrate_audit_log=*/true);
  EXPECT_EQ(read_file(storage / "authority" / "logs" / "audit" / "audit.jsonl"), "entries");
  EXPECT_FALSE(fs::exists(storage / "logs" / "audit"));
}

TEST_F(Paths, FailedLegacyMoveIsLoggedAndTheNextTried) {
  // A principal's directory is used here, which shows that the move is not tied to the data root.
  const fs::path storage = data_dir() / "users" / "carol";
  write_file(storage / "config" / "settings.yaml", "legacy settings");
  write_file(storage / "web_token", "legacy token");
  // A file where the destination's parent directory belongs.
  write_file(storage / "authority" / "config", "in the way");

  LogCapture log;
  // authority/config is a regular file, so settings.yaml has no directory to go to. That failure
  // must neither throw nor stop the token, which comes from another place, from being moved.
  authority_root(storage);

  // Both full paths are expected in the line; the system's own error text after the last colon is
  // left open.
  EXPECT_TRUE(log.contains("Could not migrate " + (storage / "config" / "settings.yaml").string() +
                           " to " + (storage / "authority" / "config" / "settings.yaml").string() +
                           ": "));
  EXPECT_EQ(read_file(storage / "config" / "settings.yaml"), "legacy settings");
  EXPECT_EQ(read_file(storage / "authority" / "web_token"), "legacy token");
}

TEST_F(Paths, AllDownloadsDirsListsExistingOnesOnly) {
  // Unlike downloads_dir(), the listing creates nothing, so asking on a fresh install gives an
  // empty list and leaves no directories behind.
  EXPECT_TRUE(all_downloads_dirs().empty());
  EXPECT_FALSE(fs::exists(root() / "downloads"));
  EXPECT_FALSE(fs::exists(root() / "users"));

  fs::create_directories(root() / "downloads");
  fs::create_directories(root() / "users" / "bob" / "downloads");
  fs::create_directories(root() / "users" / "alice" / "downloads");
  fs::create_directories(root() / "users" / "carol");  // no downloads yet
  // A name with a blank is not a valid principal id, so its downloads are left out although the
  // directory exists; dave is left out as a plain file.
  fs::create_directories(root() / "users" / "bad name" / "downloads");
  write_file(root() / "users" / "dave", "not a directory");

  // The comparison includes the order: the local downloads come first, then the principals by
  // name, although bob's directory was made before alice's.
  const std::vector<fs::path> expected = {root() / "downloads",
                                          root() / "users" / "alice" / "downloads",
                                          root() / "users" / "bob" / "downloads"};
  EXPECT_EQ(all_downloads_dirs(), expected);
  EXPECT_FALSE(fs::exists(root() / "users" / "carol" / "downloads"));
}

TEST_F(Paths, BundleDirectoriesOnlyInInstalledBuild) {
  // The link in /proc gives the real location of the running test, independent of how it was
  // started.
  const fs::path executable_dir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(bundle_macos_dir(), executable_dir);
  // In a macOS bundle the program lies in Name.app/Contents/MacOS, so two levels above its
  // directory is the .app itself. The function only counts levels and does not check the names.
  EXPECT_EQ(app_bundle_path(), executable_dir.parent_path().parent_path());

  // A developer build has no bundle around it, so both answers are empty and not some folder of
  // the build tree.
  set_bundled_override(false);
  EXPECT_EQ(bundle_macos_dir(), std::nullopt);
  EXPECT_EQ(app_bundle_path(), std::nullopt);
}

}  // namespace
}  // namespace corvane
