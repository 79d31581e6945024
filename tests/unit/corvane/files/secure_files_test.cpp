// Tests of owner-only directories, atomic writes and the permission audit.
#include "corvane/files/secure_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "corvane/platform.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
using testing::ScopedUmask;

// chmod sets exactly the bits given, whatever the umask, while the mode of a newly created
// directory is cut by it. A failure throws, so a test cannot run on from a starting mode it did
// not get.
void set_mode(const fs::path& path, FileMode mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed: " + path.string());
}

// Collects bare names of one level, dot files included, so a hidden temporary file left beside a
// target shows up. A set makes the comparison independent of the order the directory is read in.
std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Every level a write creates is the owner's alone, whatever the creation
// mask; a level that was there already keeps its mode.
TEST(SecureFiles, WritingIntoMissingDirectoryCreatesEveryLevelOwnerOnly) {
  // Under mask 022 a plain mkdir gives 0755 and a plainly created file 0644, so the 0600 and 0700
  // expected below can come only from modes the write asks for itself.
  ScopedUmask umask(022);
  TempDir tmp;
  fs::create_directory(tmp / "there");
  fs::permissions(tmp / "there", fs::perms(0755));
  const fs::path target = tmp / "there" / "new" / "nested" / "token";

  atomic_write_text(target, "secret");

  EXPECT_EQ(read_file(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(mode_of(tmp / "there" / "new"), 0700u) << "a new parent is as private as the folder asked for";
  // This level is a further ancestor of the target. An existing direct parent is treated
  // otherwise: the next test expects its mode to be changed.
  EXPECT_EQ(mode_of(tmp / "there"), 0755u);
  secure_mkdir(tmp / "wide" / "open", 0711);
  EXPECT_EQ(mode_of(tmp / "wide"), 0711u) << "a parent passable by others where the folder asked for is";
}

// The directory that directly holds the target gets the directory mode on a write even when it
// already exists, here going from 0755 to 0700 or 0750.
TEST(SecureFiles, ExistingLooseDirectoryIsRetightened) {
  struct Case {
    const char* name;
    FileMode mode;
    FileMode dir_mode;
  };
  // The second row differs from the defaults in both modes, so a write that ignored its arguments
  // and used the defaults would pass the first row and fail this one.
  const Case cases[] = {
      {"defaults", DEFAULT_FILE_MODE, DEFAULT_DIR_MODE},
      {"modes passed", 0640, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "state";
    fs::create_directory(dir);
    set_mode(dir, 0755);

    atomic_write_bytes(dir / "settings.json", "{}", c.mode, c.dir_mode);

    EXPECT_EQ(mode_of(dir), c.dir_mode);
    EXPECT_EQ(mode_of(dir / "settings.json"), c.mode);
  }
}

// Creating the file with 0640 under mask 077 leaves 0640 & ~077 = 0600. The group read bit
// survives only if the mode is set again after creation, which is what this test holds in place.
TEST(SecureFiles, WritesUnderUmask077KeepRequestedMode) {
  ScopedUmask umask(077);
  TempDir tmp;
  atomic_write_text(tmp / "shared", "value", 0640);
  EXPECT_EQ(mode_of(tmp / "shared"), 0640u);
}

TEST(SecureFiles, ReplacesContentAndModeLeavingNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "mcp_token";
  {
    // The stream is a temporary, closed and flushed at the end of the statement. The old text is
    // longer on purpose: writing "new" over it in place without truncating would leave "new
    // content that is longer".
    std::ofstream(target) << "old content that is longer";
  }
  // The loose mode shows that the replaced file's permissions are not carried over: the new file
  // has the 0600 of the write.
  set_mode(target, 0644);

  atomic_write_text(target, "new");

  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries_of(tmp.path()), std::set<std::string>{"mcp_token"});
}

TEST(SecureFiles, FailedRenameRemovesTemporaryFileAndKeepsTarget) {
  TempDir tmp;
  // A non-empty directory cannot be replaced by a file, so the final move fails.
  const fs::path target = tmp / "state";
  fs::create_directory(target);
  std::ofstream(target / "inner") << "kept";

  // The failure comes at the last step, after the temporary file has been written, so this
  // exercises the cleanup path and not an early refusal.
  EXPECT_THROW(atomic_write_text(target, "new"), fs::filesystem_error);

  EXPECT_EQ(entries_of(tmp.path()), std::set<std::string>{"state"});
  EXPECT_EQ(read_file(target / "inner"), "kept");
}

// A regular file stands where a directory is needed, first as the parent of a target, then as the
// directory itself. An existing path of the wrong kind is an error and does not count as a
// directory already made.
TEST(SecureFiles, DirectoryCreationFailurePropagates) {
  TempDir tmp;
  std::ofstream(tmp / "blocker") << "a file where a directory belongs";

  EXPECT_THROW(atomic_write_text(tmp / "blocker" / "token", "x"), fs::filesystem_error);
  EXPECT_THROW(secure_mkdir(tmp / "blocker"), fs::filesystem_error);
  EXPECT_EQ(read_file(tmp / "blocker"), "a file where a directory belongs");
}

TEST(SecureFiles, ConcurrentWritersEachLeaveOneCompleteVersion) {
  TempDir tmp;
  const fs::path target = tmp / "state.json";
  std::vector<std::string> versions;
  // Each version is 4096 copies of one letter, 'a' to 'h', so content mixed from two writers or
  // cut short equals none of the eight.
  for (int i = 0; i < 8; ++i) versions.push_back(std::string(4096, static_cast<char>('a' + i)));

  std::vector<std::thread> writers;
  for (const auto& version : versions) {
    // The threads hold references to target and to elements of versions. Both must outlive the
    // joins below, and versions must not grow meanwhile, since a reallocation would move the
    // strings.
    writers.emplace_back([&target, &version] {
      // Twenty rounds in eight threads make 160 replacements of one target. The writers share a
      // process id, so their temporary names need more than that id to stay apart.
      for (int round = 0; round < 20; ++round) atomic_write_text(target, version);
    });
  }
  for (auto& writer : writers) writer.join();

  const std::string final_content = read_file(target);
  // Which writer finishes last is left open; the test asks only that the survivor is one whole
  // version.
  EXPECT_NE(std::find(versions.begin(), versions.end(), final_content), versions.end());
  EXPECT_EQ(entries_of(tmp.path()), std::set<std::string>{"state.json"});
}

TEST(SecureFiles, SecureMkdirAppliesModeToExistingDirectory) {
  TempDir tmp;
  const fs::path dir = tmp / "root";
  fs::create_directory(dir);
  set_mode(dir, 0755);

  EXPECT_EQ(secure_mkdir(dir, 0711), dir);
  EXPECT_EQ(mode_of(dir), 0711u);
}

TEST(SecureFiles, ForeignOwnedDirectoryIsLeftAloneOnlyWhenAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  TempDir tmp;
  const fs::path dir = tmp / "shared";
  fs::create_directory(dir);
  set_mode(dir, 0755);
  // The test runs as uid 0 here, so giving the directory to another id makes it foreign while root
  // can still change its mode.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);

  LogCapture log;
  // With the flag the mode stays 0755 and nothing is logged. The same call without it, further
  // down, tightens the same directory to 0700, so the flag alone makes the difference.
  secure_mkdir(dir, 0700, /*foreign_owner_ok=*/true);
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_TRUE(log.lines().empty());

  secure_mkdir(dir, 0700);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(SecureFiles, Win32AppliesNoMode) {
  // Only the platform name the code sees changes; the file system keeps its POSIX modes, so a mode
  // wrongly applied would still be visible.
  ScopedPlatform platform("win32");
  ScopedUmask umask(077);
  TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directory(dir);
  // Needed after the creation: under mask 077 the new directory is already 0700, the very mode
  // requested below, and a chmod by secure_mkdir would go unnoticed.
  set_mode(dir, 0755);

  secure_mkdir(dir, 0700);
  atomic_write_text(dir / "token", "x", 0640);

  EXPECT_EQ(mode_of(dir), 0755u);
  // Only the creation mask shaped the file: no chmod restored the group bit.
  EXPECT_EQ(mode_of(dir / "token"), 0600u);
  EXPECT_EQ(read_file(dir / "token"), "x");
}

TEST(SecureFiles, AuditReportsGroupOrOtherBits) {
  TempDir tmp;
  // Creates the directory and returns its path, so the case table below builds its own tree while
  // it is initialised. The chmod is what gives the exact mode, setgid included.
  const auto make_dir = [&tmp](const std::string& name, FileMode mode) {
    const fs::path dir = tmp / name;
    fs::create_directory(dir);
    set_mode(dir, mode);
    return dir;
  };
  std::ofstream(tmp / "file") << "x";
  // The loosest mode there is, on something that is not a directory: the audit reports nothing for
  // it, as for a missing path.
  set_mode(tmp / "file", 0777);

  struct Case {
    const char* name;
    fs::path dir;
    FileMode expected;
    std::vector<std::string> findings;
  };
  const std::string tail =
      " or stricter) -- another local account on this machine may be able to read credentials "
      "stored under it.";
  // The group and other bits decide, not the expected mode: 02700 & 077 is 0 and gives no finding,
  // 0711 & 077 is 011 and 02750 & 077 is 050, and both do. The expected mode only appears in the
  // message, so 02750 is reported even against 0750.
  const Case cases[] = {
      {"missing", tmp / "missing", 0700, {}},
      {"regular file", tmp / "file", 0700, {}},
      {"owner only", make_dir("owner", 0700), 0700, {}},
      {"setgid owner only", make_dir("setgid", 02700), 0700, {}},
      {"search by others",
       make_dir("search", 0711),
       0700,
       {(tmp / "search").string() +
        " is readable, writable, or executable by group or other (mode 0711, expected 0700" +
        tail}},
      {"expected mode allows group, still a finding",
       make_dir("group", 02750),
       0750,
       {(tmp / "group").string() +
        " is readable, writable, or executable by group or other (mode 2750, expected 0750" +
        tail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audit_directory_permissions({c.dir}, c.expected), c.findings);
  }

  const auto loose = tmp / "search";
  EXPECT_EQ(mode_of(loose), 0711u) << "the audit changes nothing";
  // Several directories in one call, with the expected mode left to its default: the two loose
  // ones give a finding each and the 0700 one gives none.
  EXPECT_EQ(audit_directory_permissions({loose, tmp / "owner", tmp / "group"}).size(), 2u);
}

TEST(SecureFiles, JsonEscapesNonAsciiUnlessAskedNotTo) {
  TempDir tmp;
  nlohmann::ordered_json value;
  value["name"] = "Zo\u00eb \U0001F600";
  value["n"] = {1, 2};

  atomic_write_json(tmp / "plain.json", value);
  // In the raw string the backslashes are literal text. U+1F600 lies above U+FFFF, so it is
  // escaped as a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give d83d
  // and lower ten 0x200 give de00.
  EXPECT_EQ(read_file(tmp / "plain.json"), R"({"name": "Zo\u00eb \ud83d\ude00", "n": [1, 2]})");
  EXPECT_EQ(mode_of(tmp / "plain.json"), 0600u);

  JsonStyle raw;
  raw.ensure_ascii = false;
  // Converting to plain nlohmann::json sorts the keys, so "n" comes before "name" here, while the
  // ordered value above kept its insertion order.
  atomic_write_json(tmp / "raw.json", nlohmann::json(value), 0640, raw);
  EXPECT_EQ(read_file(tmp / "raw.json"), "{\"n\": [1, 2], \"name\": \"Zo\u00eb \U0001F600\"}");
  EXPECT_EQ(mode_of(tmp / "raw.json"), 0640u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(SecureFiles, UnsyncedWriteIsStillAtomicAndOwnerOnly) {
  testing::ScopedUmask umask(077);
  testing::TempDir tmp;
  const auto target = tmp / "state.json";
  atomic_write_text(target, "old", 0640, DEFAULT_DIR_MODE, Durability::Unsynced);
  // The second write has an existing target to replace, and mask 077 again means that 0640 needs a
  // mode set after creation.
  atomic_write_text(target, "new", 0640, DEFAULT_DIR_MODE, Durability::Unsynced);
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(testing::mode_of(target), 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

// Which temporary siblings count as left behind: only those named the way
// an atomic write names them, and only when their writer has ended.
TEST(SecureFiles, OrphanedTemporariesAreThoseOfEndedWriters) {
  TempDir tmp;
  const fs::path target = tmp / "settings.yaml";
  const pid_t dead = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test process.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Reaping matters: until it is waited for, an ended child stays a zombie whose process id still
  // exists, and its writer would look alive.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string hex = "0123456789abcdef";
  struct Case {
    std::string name;
    bool orphaned;
  };
  // The first row is the full pattern: dot, target name, process id, sixteen hex digits, ".tmp".
  // The other rows each change one part of it, so a failing row points at the check concerned.
  const std::vector<Case> cases = {
      {".settings.yaml." + std::to_string(dead) + "." + hex + ".tmp", true},
      {".settings.yaml." + std::to_string(::getpid()) + "." + hex + ".tmp", false},  // this process
      {".settings.yaml.1." + hex + ".tmp", false},                                    // init runs
      {".other.yaml." + std::to_string(dead) + "." + hex + ".tmp", false},            // another file's
      {".settings.yaml." + std::to_string(dead) + ".0123.tmp", false},                // not our naming
      {".settings.yaml.x" + std::to_string(dead) + "." + hex + ".tmp", false},
      {"settings.yaml." + std::to_string(dead) + "." + hex + ".tmp", false},
      {".settings.yaml." + std::to_string(dead) + "." + hex + ".bak", false},
  };
  for (const auto& c : cases) testing::write_file(tmp / c.name, "x");
  // A link named like one is never listed: removing it is no business of ours.
  const std::string link = ".settings.yaml." + std::to_string(dead) + ".fedcba9876543210.tmp";
  // Its name fits the pattern in full, with the dead process id and sixteen hex digits, so being a
  // link is the one reason left for passing it over.
  fs::create_symlink(tmp / cases[0].name, tmp / link);

  std::set<std::string> found;
  for (const auto& path : orphaned_temporaries(target)) found.insert(path.filename().string());
  std::set<std::string> expected;
  for (const auto& c : cases) {
    if (c.orphaned) expected.insert(c.name);
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(entries_of(tmp.path()).size(), cases.size() + 1) << "listing removes nothing";

  // A real write leaves nothing it would list.
  atomic_write_text(target, "a: 1\n");
  // The one still listed is the orphan planted above: a write clears its own temporary file but
  // does not sweep up those of others.
  EXPECT_EQ(orphaned_temporaries(target).size(), 1u);
}

// At a start, the temporary files every kind of atomic write leaves when
// killed are removed wherever they lie under the data root: those of
// writers that ended, of any file, at any depth; nothing else.
TEST(SecureFiles, TheSweepRemovesOrphanedTemporariesAtEveryDepth) {
  TempDir tmp;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string hex = "0123456789abcdef";
  // The file name goes in unchanged, so one that starts with a dot itself, such as
  // ".audit_chain_state.json", yields a temporary name with two leading dots.
  const auto temporary = [&](const std::string& name, pid_t pid) {
    return "." + name + "." + std::to_string(pid) + "." + hex + ".tmp";
  };
  const std::vector<fs::path> orphans = {
      fs::path("org") / temporary("oauth_clients.json", dead),
      fs::path("authority") / "logs" / "audit" / temporary("2026-W07.xlsx", dead),
      fs::path("users") / "ann" / "authority" / "logs" / "audit" / temporary(".audit_chain_state.json", dead),
      temporary("update_check_cache.json", dead),
  };
  const std::vector<fs::path> kept = {
      fs::path("org") / temporary("oauth_clients.json", ::getpid()),  // a write of a running process
      fs::path("org") / "oauth_clients.json",
      fs::path("org") / ("oauth_clients.json." + std::to_string(dead) + "." + hex + ".tmp"),
      fs::path("org") / ("." + std::to_string(dead) + "." + hex + ".tmp"),  // names no file
  };
  for (const auto& path : orphans) write_file(tmp / path.string(), "x");
  for (const auto& path : kept) write_file(tmp / path.string(), "x");
  // What a link leads to is not the tree's own.
  TempDir elsewhere;
  write_file(elsewhere / temporary("token.json", dead), "x");
  // The linked directory holds a file that would count as an orphan inside the tree. A sweep that
  // descended through links would delete it, which the check on elsewhere below would catch.
  fs::create_directory_symlink(elsewhere.path(), tmp / "link");

  std::set<fs::path> removed;
  for (const auto& path : remove_orphaned_temporaries(tmp.path())) removed.insert(path);
  std::set<fs::path> expected;
  for (const auto& path : orphans) expected.insert(tmp.path() / path);
  // The returned list and the disk are checked apart: the list must name exactly the orphans, with
  // the root in front, and the files must really be gone.
  EXPECT_EQ(removed, expected);
  for (const auto& path : orphans) EXPECT_FALSE(fs::exists(tmp.path() / path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(tmp.path() / path)) << path;
  EXPECT_TRUE(fs::exists(elsewhere / temporary("token.json", dead)));
  // The writers that make their own temporary file name it so.
  EXPECT_TRUE(temporary_path_for(tmp / "x.json").filename().string().starts_with(".x.json." + std::to_string(::getpid()) + "."));
}

}  // namespace
}  // namespace corvane
