// Tests of the privilege-separation marker, the system root and the layout
// and modes of a separated install.
#include "corvane/install/privilege_separation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "corvane/errors.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/layout_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::mode_of;
using testing::write_file;

// Builds a complete, valid marker in which only the platform varies. The first raw string ends
// after the opening quote of the value and the second begins with the closing one; the platform
// goes in unescaped, so it must be a plain tag.
std::string marker_for(const std::string& platform) {
  return R"({"version": 1, "platform": ")" + platform +
         R"(", "service_account": "corvane", "service_group": "corvane-users",
             "owner_user": "alice", "enabled_at": "2024-05-01T10:00:00Z"})";
}

// An installed Linux build; CORVANE_SYSTEM_ROOT points at an empty temporary
// tree, so no marker exists until a test writes one there.
class PrivilegeSeparation : public testing::InstalledLayout {
 protected:
  // Built from the fixture's directory and not from marker_path(), so that the two can be
  // compared.
  fs::path marker() const { return system_.path() / "privilege-separation.json"; }
  // Writing does not refresh the cached answer: a test that has already asked for the separation
  // must call reset_cache() before the new text counts.
  void write_marker(const std::string& text) const { write_file(marker(), text); }
};

TEST_F(PrivilegeSeparation, ValidMarkerSeparatesTheInstall) {
  write_marker(marker_for("linux"));

  // The last member, the data directory, is not in the JSON; it is the system root the marker was
  // found in, and the handoff and authority directories are derived from it.
  const Separation expected{1,       "linux", "corvane", "corvane-users", "alice",
                            "2024-05-01T10:00:00Z", system_.path()};
  EXPECT_EQ(marker_path(), marker());
  EXPECT_EQ(separation(), expected);
  EXPECT_TRUE(is_enabled());
  EXPECT_EQ(data_dir_override(), system_.path());
  EXPECT_EQ(expected.handoff_dir(), system_.path() / "handoff");
  EXPECT_EQ(expected.authority_dir(), system_.path() / "authority");
}

// A defect is reported in two ways: separation() logs it and carries on as unseparated, while
// marker_problem() returns the reason as text for the caller to show.
TEST_F(PrivilegeSeparation, DefectiveMarkersLeaveTheInstallUnseparated) {
  const std::string path = marker().string();
  struct Case {
    const char* name;
    std::string text;
    std::string log;
    std::string reason;  // what a refusal to start says
  };
  // The version must be the number 1. Text and booleans are refused and quoted as JSON, hence the
  // escaped quotes around the text "1", and an absent version reads as null. The longer log texts
  // pin the whole line; the ones ending in a colon leave the parser's message open.
  const Case cases[] = {
      {"version 2", R"({"version": 2, "platform": "linux", "service_account": "a",
                       "service_group": "g", "owner_user": "u"})",
       "Privilege-separation marker at " + path + " has version 2, expected 1 -- ignoring it.",
       "it has version 2, expected 1"},
      {"version as text", R"({"version": "1", "platform": "linux", "service_account": "a",
                              "service_group": "g", "owner_user": "u"})",
       "Privilege-separation marker at " + path + " has version \"1\", expected 1", "it has version \"1\", expected 1"},
      {"version as boolean", R"({"version": true, "platform": "linux", "service_account": "a",
                                 "service_group": "g", "owner_user": "u"})",
       "has version true, expected 1", "it has version true, expected 1"},
      {"no version", R"({"platform": "linux", "service_account": "a", "service_group": "g",
                         "owner_user": "u"})",
       "has version null, expected 1", "it has version null, expected 1"},
      {"other platform", marker_for("darwin"),
       "Privilege-separation marker at " + path +
           " was written for platform darwin, not linux -- ignoring it.",
       "it was written for platform darwin, not linux"},
      {"no owner_user", R"({"version": 1, "platform": "linux", "service_account": "a",
                            "service_group": "g"})",
       "Privilege-separation marker at " + path + " is missing 'owner_user' -- ignoring it.",
       "it is missing 'owner_user'"},
      {"malformed JSON", "{\"version\": 1,",
       "Ignoring a malformed privilege-separation marker at " + path + ": ", "it is not valid JSON: "},
      {"invalid UTF-8", "{\"version\": 1, \"platform\": \"li\xff\"}",
       "Ignoring a malformed privilege-separation marker at " + path + ": ", "it is not valid JSON: "},
      {"not an object", "[1, 2]",
       "Ignoring a malformed privilege-separation marker at " + path + ": not a JSON object",
       "it is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_marker(c.text);
    // Without this the answer from the previous round would be returned, and the new text would be
    // neither read nor logged.
    reset_cache();
    // A new capture for each round keeps a line logged for an earlier case from satisfying this
    // one.
    LogCapture log;
    EXPECT_EQ(separation(), std::nullopt);
    EXPECT_FALSE(is_enabled());
    EXPECT_TRUE(log.contains(c.log)) << "missing log line: " << c.log;
    // A prefix test. With no problem reported the empty text cannot start with the reason, so a
    // missing explanation fails here as well.
    EXPECT_EQ(marker_problem().value_or("").rfind(c.reason, 0), 0u) << marker_problem().value_or("(none)");
  }
  // There is no reset_cache() after the removal, so the empty answer shows that marker_problem()
  // looks at the file itself and not at a stored result.
  fs::remove(marker());
  EXPECT_EQ(marker_problem(), std::nullopt) << "no file, nothing to explain";
}

TEST_F(PrivilegeSeparation, AcceptedMarkerVariants) {
  struct Case {
    const char* name;
    std::string text;
    std::string service_account;
    std::string owner_user;
    std::string enabled_at;
  };
  // 1.0 equals 1 as a number and is accepted. Other scalars are turned into text, such as 5 into
  // "5"; an unknown key is ignored. An empty owner_user is allowed, whereas a missing one is a
  // defect; only enabled_at may be absent, and it then reads as "".
  const Case cases[] = {
      {"no enabled_at", R"({"version": 1, "platform": "linux", "service_account": "corvane",
                            "service_group": "g", "owner_user": "alice"})",
       "corvane", "alice", ""},
      {"version 1.0 and other types as text",
       R"({"version": 1.0, "platform": "linux", "service_account": 5, "service_group": "g",
           "owner_user": "", "enabled_at": 1714557600, "extra": [1]})",
       "5", "", "1714557600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_marker(c.text);
    reset_cache();
    const auto record = separation();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->version, 1);
    EXPECT_EQ(record->service_account, c.service_account);
    EXPECT_EQ(record->owner_user, c.owner_user);
    EXPECT_EQ(record->enabled_at, c.enabled_at);
  }
}

TEST_F(PrivilegeSeparation, MissingMarkerIsSilentAndUnreadableOneIsLogged) {
  {
    LogCapture log;
    EXPECT_EQ(separation(), std::nullopt);
    // Having no marker is the normal state of an unseparated install, so it must not produce a log
    // line at each start.
    EXPECT_TRUE(log.lines().empty());
  }
  fs::create_directory(marker());  // reading a directory fails with something other than "missing"
  reset_cache();
  LogCapture log;
  EXPECT_EQ(separation(), std::nullopt);
  EXPECT_TRUE(log.contains("Could not read the privilege-separation marker at " +
                           marker().string() + ": "));
}

TEST_F(PrivilegeSeparation, AnswerIsCachedUntilReset) {
  // This first question stores the answer "not separated", which is why the marker written next
  // has no effect until the reset.
  EXPECT_FALSE(is_enabled());
  write_marker(marker_for("linux"));
  EXPECT_FALSE(is_enabled()) << "one mode for the life of the process";
  reset_cache();
  EXPECT_TRUE(is_enabled());
  // The cache holds in the other direction too: removing the marker does not end the separation in
  // a running process.
  fs::remove(marker());
  EXPECT_TRUE(is_enabled());
  reset_cache();
  EXPECT_FALSE(is_enabled());
}

TEST_F(PrivilegeSeparation, ConcurrentFirstUseAgrees) {
  write_marker(marker_for("linux"));
  // One slot per thread, allocated up front: the vector never grows, so the references stay valid,
  // and no two threads write the same element.
  std::vector<std::optional<Separation>> answers(16);
  std::vector<std::thread> threads;
  for (auto& answer : answers) {
    threads.emplace_back([&answer] {
      for (int i = 0; i < 20; ++i) {
        // Each thread resets on rounds 0, 5, 10 and 15, so fresh loads, resets and cached reads
        // overlap. The marker does not change, so no mixture of them may give an empty answer.
        if (i % 5 == 0) reset_cache();
        answer = separation();
      }
    });
  }
  // The answers may be read only after the threads have finished writing them.
  for (auto& thread : threads) thread.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data_dir, system_.path());
  }
}

TEST_F(PrivilegeSeparation, SystemRootOverride) {
  const std::string relative_warning =
      "CORVANE_SYSTEM_ROOT='relative/root' is not an absolute path -- ignoring it and using the "
      "default layout.";
  {
    ScopedEnv env("CORVANE_SYSTEM_ROOT", "relative/root");
    LogCapture log;
    EXPECT_EQ(system_root(), fs::path("/var/lib/corvane"));
    EXPECT_TRUE(log.contains(relative_warning));
  }
  {
    // An empty value counts as not set and gives the default without a warning, unlike the
    // relative path above, which is a mistake worth reporting.
    ScopedEnv env("CORVANE_SYSTEM_ROOT", "");
    LogCapture log;
    EXPECT_EQ(system_root(), fs::path("/var/lib/corvane"));
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // A platform without a layout has no default root, but an absolute override still supplies
    // one.
    ScopedPlatform other("freebsd");
    EXPECT_EQ(platform_layout(), std::nullopt);
    EXPECT_EQ(system_root(), system_.path()) << "honoured without a layout too";
    // With neither a layout nor an override there is no root, so there is no marker path either
    // and the install cannot be separated.
    ScopedEnv env("CORVANE_SYSTEM_ROOT", std::nullopt);
    EXPECT_EQ(system_root(), std::nullopt);
    EXPECT_EQ(marker_path(), std::nullopt);
    EXPECT_EQ(separation(), std::nullopt);
  }
}

TEST_F(PrivilegeSeparation, OverrideCannotRedirectARealSeparatedInstall) {
  // On Windows the default root follows ProgramData, so a temporary tree can
  // stand in for it.
  ScopedPlatform windows("win32");
  TempDir program_data;
  ScopedEnv env("ProgramData", program_data.path().string());
  const fs::path default_root = program_data.path() / "Corvane";

  write_file(default_root / "privilege-separation.json", "not json");
  // Only a valid marker in the default root outranks the override; a file that merely has the
  // right name does not.
  EXPECT_EQ(system_root(), system_.path()) << "a malformed default marker does not count";

  write_file(default_root / "privilege-separation.json", marker_for("win32"));
  LogCapture log;
  // The result has changed without reset_cache(), so the root is worked out again on each call;
  // the cache covers the separation record only.
  EXPECT_EQ(system_root(), default_root);
  EXPECT_TRUE(log.contains("CORVANE_SYSTEM_ROOT='" + system_.path().string() +
                           "' ignored -- a real privilege-separation marker already exists at " +
                           default_root.string() + "."));
  // The record comes from the default root as well, so the data directory and the marker cannot
  // come from different trees.
  EXPECT_EQ(separation()->data_dir, default_root);
}

TEST_F(PrivilegeSeparation, LayoutPerPlatform) {
  std::vector<std::string> keys;
  for (const auto& [tag, layout] : PLATFORM_LAYOUTS) keys.push_back(tag);
  // Both lists must hold the same tags in the same order, so a platform added to one has to be
  // added to the other.
  EXPECT_EQ(keys, std::vector<std::string>(SUPPORTED_PLATFORMS.begin(), SUPPORTED_PLATFORMS.end()));

  // The fixture's override would otherwise be returned as the root for all three platforms.
  ScopedEnv no_override("CORVANE_SYSTEM_ROOT", std::nullopt);
  struct Case {
    std::string tag;
    fs::path system_root;
    std::string service_account;
  };
  // The Windows root follows ProgramData, so its row holds only while that variable is unset or
  // names C:/ProgramData itself.
  const Case cases[] = {
      {"darwin", "/Library/Application Support/Corvane", "_corvane"},
      {"linux", "/var/lib/corvane", "corvane"},
      {"win32", "C:/ProgramData/Corvane", "NT SERVICE\\Corvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    ScopedPlatform platform(c.tag);
    ASSERT_TRUE(platform_layout().has_value());
    EXPECT_EQ(platform_layout()->service_account, c.service_account);
    EXPECT_EQ(system_root(), c.system_root);
    EXPECT_EQ(marker_path(), c.system_root / "privilege-separation.json");
  }
}

TEST_F(PrivilegeSeparation, SeparatedLayoutAndModes) {
  write_marker(marker_for("linux"));
  const fs::path root = system_.path();
  ::chmod(root.c_str(), 0755);

  EXPECT_EQ(data_dir(), root);
  // 0711 lets other accounts pass through the root to reach handoff/ by name, but not list what is
  // in it.
  EXPECT_EQ(mode_of(root), 0711u);
  EXPECT_EQ(handoff_dir(), root / "handoff");
  // 03770 is 02000 + 01000 + 0770. The set-group-id bit gives new files the directory's group, the
  // sticky bit keeps members from deleting each other's files, and accounts outside the group get
  // nothing.
  EXPECT_EQ(mode_of(root / "handoff"), 03770u);
  // The socket lies in handoff/ and not in authority/ as on an unseparated install, because the
  // group has to reach it.
  EXPECT_EQ(control_socket_dir(), root / "handoff");
  EXPECT_EQ(authority_dir(), root / "authority");
  EXPECT_EQ(user_dir(Principal{"bob", "", "", false}), root / "users" / "bob");
  // Connecting to a socket needs write permission on Linux, so the group gets 0660 here, while
  // handoff files are only read by it and get 0640.
  EXPECT_EQ(socket_mode(), 0660u);
  EXPECT_EQ(handoff_dir_mode(), 03770u);
  EXPECT_EQ(handoff_file_mode(), 0640u);
}

TEST_F(PrivilegeSeparation, RootsOwnedByTheServiceAccountKeepTheirModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  write_marker(marker_for("linux"));
  const fs::path root = system_.path();
  fs::create_directory(root / "handoff");
  // 0755 is neither the 0711 wanted for the root nor the 03770 wanted for handoff/, so finding it
  // unchanged afterwards proves that both were left alone.
  for (const auto& dir : {root, root / "handoff"}) {
    ::chmod(dir.c_str(), 0755);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }

  // The test runs as root and could change the modes; they stay because the directories belong to
  // another account.
  EXPECT_EQ(handoff_dir(), root / "handoff");
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "handoff"), 0755u);
}

TEST_F(PrivilegeSeparation, WindowsAndMacosMarkers) {
  struct Case {
    std::string tag;
    std::string marker_platform;
    bool separated;
  };
  // A valid marker counts only on the platform it was written for, so a copied one leaves the
  // install unseparated.
  const Case cases[] = {
      {"win32", "win32", true},
      {"darwin", "darwin", true},
      {"darwin", "linux", false},
      {"win32", "darwin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " reading a " + c.marker_platform + " marker");
    ScopedPlatform platform(c.tag);
    write_marker(marker_for(c.marker_platform));
    ::chmod(system_.path().c_str(), 0755);
    // The rounds rewrite the same file, so the answer of the previous round has to be dropped
    // first.
    reset_cache();
    EXPECT_EQ(is_enabled(), c.separated);
    if (c.separated) {
      EXPECT_EQ(data_dir(), system_.path());
      // The directory was set to 0755 just before, so on macOS 0711 shows the mode being applied,
      // and on Windows 0755 shows it untouched.
      const FileMode expected_root_mode = c.tag == "win32" ? 0755 : 0711;
      EXPECT_EQ(mode_of(system_.path()), expected_root_mode) << "Windows never applies a mode";
    }
  }
}

TEST_F(PrivilegeSeparation, HandoffWritesKeepTheSharedDirectoryMode) {
  // No marker exists yet, so data_dir() is the home directory's tree and the file gets the
  // owner-only mode. This call also stores that answer, hence the reset after the marker is
  // written.
  write_handoff_file(data_dir() / "mcp_url", "http://127.0.0.1:8765/mcp");
  EXPECT_EQ(mode_of(home_.path() / ".corvane" / "mcp_url"), 0600u);
  EXPECT_EQ(mode_of(home_.path() / ".corvane"), 0700u);

  write_marker(marker_for("linux"));
  reset_cache();
  const fs::path handoff = handoff_dir();
  write_handoff_file(handoff / "mcp_url", "http://127.0.0.1:8765/mcp");
  // Writing a file must leave the parent's mode as it is: at 0700 the group would lose access to
  // the whole directory.
  EXPECT_EQ(mode_of(handoff), 03770u) << "not re-tightened to 0700";
  EXPECT_EQ(mode_of(handoff / "mcp_url"), 0640u);
}

TEST_F(PrivilegeSeparation, EnsureHandoffFileMode) {
  const fs::path token = home_.path() / "mcp_token";
  write_file(token, "token");

  ::chmod(token.c_str(), 0644);
  ensure_handoff_file_mode(token);
  EXPECT_EQ(mode_of(token), 0600u);

  {
    ScopedPlatform windows("win32");
    ::chmod(token.c_str(), 0644);
    ensure_handoff_file_mode(token);
    EXPECT_EQ(mode_of(token), 0644u) << "no mode is applied on Windows";
  }

  write_marker(marker_for("linux"));
  // The wanted mode depends on the separation, so from here on it is 0640 and no longer 0600.
  reset_cache();
  ::chmod(token.c_str(), 04600);  // set-id bits count as a difference too
  ensure_handoff_file_mode(token);
  EXPECT_EQ(mode_of(token), 0640u);

  // A link is never followed: its target keeps its mode.
  const fs::path target = home_.path() / "authority-file";
  write_file(target, "secret");
  ::chmod(target.c_str(), 0600);
  const fs::path planted = home_.path() / "planted";
  fs::create_symlink(target, planted);
  // With the marker in force the wanted mode is 0640, so following the link would turn 0600 into
  // 0640 and let the group read the target.
  ensure_handoff_file_mode(planted);
  EXPECT_EQ(mode_of(target), 0600u);

  LogCapture log;
  // A failure is logged and not thrown, so a missing file does not stop the caller.
  ensure_handoff_file_mode(home_.path() / "missing");
  EXPECT_TRUE(log.contains("Could not set permissions on " + (home_.path() / "missing").string() +
                           ": No such file or directory"));
}

// Any account of the service group can create files in handoff/: a reader
// trusts only the service account's regular files that no one else may
// write.
TEST_F(PrivilegeSeparation, HandoffFilesAreTrustedOnlyFromTheServiceAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another account needs root";
  const fs::path dir = home_.path();
  const fs::path file = dir / "web_base_url";
  const fs::path other = dir / "elsewhere";
  write_file(other, "http://127.0.0.1:1");
  // A file that does not exist is an ordinary empty answer; exceptions are kept for files that
  // exist and are refused.
  EXPECT_EQ(read_handoff_file(dir / "missing"), std::nullopt);

  // Unseparated, one account: the file is read as it is, links included.
  fs::create_symlink(other, file);
  EXPECT_EQ(read_handoff_file(file), "http://127.0.0.1:1");
  fs::remove(file);

  // The marker names this process's account as the service account.
  write_marker(R"({"version": 1, "platform": "linux", "service_account": "root", "service_group": "root",
                   "owner_user": "alice"})");
  // Drops any answer stored by the unseparated reads above. The test runs as root, so the files it
  // makes now belong to the service account the marker names.
  reset_cache();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string refusal;  // "" when read
  };
  // Each row builds its object at the same path. An expected refusal is only the start of the
  // message, and an empty one means that the file must be read.
  const std::vector<Case> cases = {
      {"the service account's own", [&] { write_file(file, "http://127.0.0.1:8765\n"); }, ""},
      {"another account's", [&] {
         write_file(file, "http://127.0.0.1:1");
         // A failed assertion leaves only this lambda. The file would then still belong to root
         // and be read, so the case would fail below as well.
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }, file.string() + " belongs to '" + account_name(65534) + "', not to Corvane's service account 'root'"},
      {"writable by the group", [&] {
         // The owner is still the service account here, so the group's write bit in 0660 is the
         // sole ground for refusal.
         write_file(file, "http://127.0.0.1:1");
         ::chmod(file.c_str(), 0660);
       }, file.string() + " can be changed by accounts other than Corvane's service account (mode 0660)"},
      {"a link to the service account's file", [&] { fs::create_symlink(other, file); },
       file.string() + " is a symbolic link"},
      {"a directory", [&] { fs::create_directory(file); }, file.string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier round may have left a file, a link or a directory. remove_all deletes a link
    // itself and not its target, so the other file survives for later rounds.
    fs::remove_all(file);
    c.make();
    if (c.refusal.empty()) {
      // The content comes back with its final newline, so trimming is up to the caller.
      EXPECT_EQ(read_handoff_file(file), "http://127.0.0.1:8765\n");
      continue;
    }
    try {
      read_handoff_file(file);
      ADD_FAILURE() << "read";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
