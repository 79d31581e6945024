// Tests of the separated-layout audit: modes and owners on a real temporary
// tree (the tests run as root, so they can hand a path to another uid), the
// daemon image check, and the Windows list checks on synthetic readers.
#include "corvane/daemon/separation_audit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/daemon/separation_fixture.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/daemon/startup_records.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::Ace;

// Neither id may have a name on the machine running the tests. The expected findings quote the
// owner and the group as '12345', the bare number, so an account or group that really had this id
// would change the text. User and group share the digits; only the u: or g: in a setfacl fix tells
// them apart.
constexpr uid_t OTHER_UID = 12345;
constexpr gid_t OTHER_GID = 12345;

// Differs from OTHER_GID so that a finding about the companion's group ('12346') can't be mistaken
// for one about a foreign group ('12345'). It also has to be without a name, since the expected
// fixes spell it as a number.
constexpr gid_t COMPANION_GID = 12346;

// A separated root under a tree whose every parent is root's, laid out as
// the provisioning leaves it; the marker names this process's account
// (root) and root's group as the service account and group.
class SeparationAudit : public testing::SeparationFixture {
 protected:
  // GTEST_SKIP returns from SetUp at once, and GoogleTest then does not run the test body, so
  // without root none of the chown calls below is tried.
  void SetUp() override {
    SeparationFixture::SetUp();
    if (!running_as_root()) GTEST_SKIP() << "needs root to hand paths to another uid";
    // A source run: the daemon's own image is not audited unless separated.
    set_bundled_override(false);
  }
  fs::path root() const { return tree_.path() / "system"; }
  fs::path authority() const { return root() / "authority"; }
  fs::path handoff() const { return root() / "handoff"; }
  // Sits directly under handoff(), whose set-group-ID bit makes a folder created inside it take
  // over that bit and the group. That is why the audit has to accept 02770 here as well as the
  // 0770 that provision() sets.
  fs::path companion_dir() const { return handoff() / "companion"; }
  fs::path marker_file() const { return root() / "privilege-separation.json"; }

  // Builds the layout that must give no finding; the tests then spoil one thing at a time. Modes
  // are set with chmod after creation because the umask would otherwise trim them. In 03770 the
  // leading 3 is set-group-ID (2) plus sticky (1). Everything belongs to the process's own
  // account, root, and only the companion's folder gets another group.
  void provision() const {
    fs::create_directories(authority() / "config");
    fs::create_directories(companion_dir());
    // This folder gets no chmod, so it keeps what the umask leaves, 0755 under the usual 022. The
    // case with a token at mode 0666 relies on others being able to pass through it; the cases
    // that need a particular mode here set it themselves.
    fs::create_directories(root() / "credentials");
    testing::write_file(authority() / "config" / "settings.yaml", "web: {}\n");
    testing::write_file(root() / "credentials" / "token.json", "{}");
    for (const auto& file : {authority() / "config" / "settings.yaml", root() / "credentials" / "token.json"}) {
      ::chmod(file.c_str(), 0600);
    }
    ::chmod(root().c_str(), 0711);
    ::chmod(authority().c_str(), 0700);
    ::chmod(handoff().c_str(), 03770);
    ::chmod(companion_dir().c_str(), 0770);
    ::chown(companion_dir().c_str(), 0, COMPANION_GID);
    testing::write_file(marker_file(), testing::separation_marker("linux", current_user_name(), "root"));
    ::chmod(marker_file().c_str(), 0644);
    // The marker has only just been written, so an answer remembered from before it existed, or
    // from the previous case's layout, must not be used again.
    reset_cache();
  }
  // Calls the layout check directly so that the companion's group can be passed in. If the marker
  // is not recognised the result is the word "unseparated", not an empty list; otherwise the cases
  // that expect no findings would pass without any audit having run.
  std::vector<std::string> findings() const {
    const auto marked = separation();
    return marked ? posix_layout_problems(*marked, COMPANION_GID) : std::vector<std::string>{"unseparated"};
  }

  // Must stay declared before root_env_, whose initializer reads tree_.path(). The folder named in
  // the environment variable is the same one root() returns, so the two have to change together.
  testing::RootOwnedTree tree_;
  testing::ScopedEnv root_env_{"CORVANE_SYSTEM_ROOT", (tree_.path() / "system").string()};
};

// Each case lays out the tree afresh, applies one change and compares the whole list of findings.
// An extra finding, a missing one or another order therefore fails the case, and so does any
// change to the wording of a fix.
TEST_F(SeparationAudit, OwnersAndModesOfTheWholeLayout) {
  const auto at = [](const fs::path& p) { return p.string(); };
  const auto settings = authority() / "config" / "settings.yaml";
  const auto token = root() / "credentials" / "token.json";
  // A failed ASSERT_EQ leaves only this lambda, not the test, so the case carries on and its
  // findings are still compared. The lambda has to return void for ASSERT_EQ to compile.
  const auto own = [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), OTHER_UID, OTHER_GID), 0); };
  // False where this file system keeps no access-control lists.
  const auto acl = [](const fs::path& p, std::vector<testing::NamedAclEntry> named, unsigned mask,
                      bool inherited = false) { return testing::set_posix_acl(p, named, mask, inherited); };
  // Tries out an access list on the tree's folder before any case depends on one. Where it can't
  // be set the whole test is skipped, including the cases that need only mode bits. The next line
  // takes the trial list off again.
  if (!acl(tree_.path(), {}, 05)) GTEST_SKIP() << "this file system keeps no access-control lists";
  testing::clear_posix_acl(tree_.path(), 0755);
  struct Case {
    std::string name;
    std::function<void()> drift;
    std::vector<std::string> expected;
  };
  // In a named entry false means a user and true a group, followed by the id and the rwx bits.
  // With an access list present, stat shows its mask in place of the group bits: the token starts
  // at 0600, a mask of 04 makes it read as 0640, and so that case expects a mode finding as well
  // as the one about the list. An inherited entry goes into the folder's default list, which
  // leaves the folder's own mode alone, so there only one finding is expected.
  const std::vector<Case> cases = {
      {"as provisioned", [] {}, {}},
      {"the folder above the root owned by another account",
       [&] { own(tree_.path()); },
       {at(tree_.path()) + " is owned by '12345', not root -- its owner can move " + at(root()) +
        " aside and put a folder of its own in its place. Fix: chown root " + at(tree_.path())}},
      {"the root owned by another account",
       [&] { own(root()); },
       {at(root()) + " is owned by '12345', not by the dedicated 'root' account -- its owner can rename the "
                     "marker, authority/ and everything else in it. Fix: chown root " + at(root())}},
      {"the root open to listing",
       [&] { ::chmod(root().c_str(), 0755); },
       {at(root()) + " is mode 0755, expected 0711. Fix: chmod 0711 " + at(root())}},
      {"authority owned by another account",
       [&] { own(authority()); },
       {at(authority()) + " is owned by '12345', not by the dedicated 'root' account -- the privilege separation "
                          "this install advertises is not actually in effect. Fix: chown root " + at(authority())}},
      {"handoff without its sticky bit",
       [&] { ::chmod(handoff().c_str(), 02770); },
       {at(handoff()) + " is mode 2770, expected 3770. Fix: chmod 3770 " + at(handoff())}},
      {"handoff in another group",
       [&] { ::chown(handoff().c_str(), 0, OTHER_GID); },
       {at(handoff()) + " belongs to the group '12345', not 'root' -- the person's account must reach it through "
                        "the service group. Fix: chgrp root " + at(handoff()) + " && chmod 3770 " + at(handoff())}},
      {"the companion's folder missing",
       [&] { fs::remove(companion_dir()); },
       {at(companion_dir()) + " is missing -- the companion's channel belongs there, where only Corvane's "
                              "companion program can place it. Fix: install -d -o root -g 12346 -m 0770 " +
        at(companion_dir())}},
      {"the companion's folder in the service group",
       [&] { ::chown(companion_dir().c_str(), 0, 0); },
       {at(companion_dir()) + " belongs to the group 'root', not '12346' -- only the companion program's group may "
                              "place the companion's channel there. Fix: chgrp 12346 " + at(companion_dir()) +
        " && chmod 0770 " + at(companion_dir())}},
      {"the settings file owned by another account",
       [&] { own(settings); },
       {at(settings) + " is owned by '12345', not by the dedicated 'root' account -- '12345' can change what "
                       "Corvane reads from it. Fix: chown root " + at(settings)}},
      {"a token file writable by all",
       [&] { ::chmod(token.c_str(), 0666); },
       {at(token) + " can be changed by accounts other than 'root' (mode 0666). Fix: chmod go-w " + at(token),
        at(token) + " can be read by accounts other than 'root' (mode 0666, and every folder above it lets them "
                    "through). Fix: chmod go-rwx " + at(token)}},
      {"the marker owned by another account",
       [&] { own(marker_file()); },
       {at(marker_file()) + " is owned by '12345', not by root or 'root' -- '12345' can change which account "
                            "Corvane trusts. Fix: chown root " + at(marker_file())}},
      {"what the person's account put in handoff is not the layout's",
       [&] {
         // The same owner and mode on the token would be findings. Here they are not, because
         // handoff is writable by the service group and what people put there is their own; only
         // the folder itself and companion/ inside it belong to the layout.
         testing::write_file(handoff() / "notes", "x");
         own(handoff() / "notes");
         ::chmod((handoff() / "notes").c_str(), 0666);
       },
       {}},
      {"a missing authority directory is skipped, not reported",
       [&] { fs::remove_all(authority()); },
       {}},
      // What the mode bits alone did not show.
      {"an access list lets another account write to the folder above the root",
       [&] { ASSERT_TRUE(acl(tree_.path(), {{false, OTHER_UID, 07}}, 07)); },
       {at(tree_.path()) + " grants '12345' rwx through an access-control list -- only root and 'wheel' are trusted "
                           "to move " + at(root()) + " aside. Fix: setfacl -x u:12345 " + at(tree_.path())}},
      {"an access list lets another account read the token",
       [&] { ASSERT_TRUE(acl(token, {{false, OTHER_UID, 04}}, 04)); },
       {at(token) + " can be read by accounts other than 'root' (mode 0640, and every folder above it lets them "
                    "through). Fix: chmod go-rwx " + at(token),
        at(token) + " grants '12345' r-- through an access-control list -- accounts other than 'root' can read or "
                    "change what Corvane keeps there. Fix: setfacl -x u:12345 " + at(token)}},
      {"a folder passes a grant to another account's group on to what is made in it",
       [&] { ASSERT_TRUE(acl(authority(), {{true, OTHER_GID, 06}}, 07, true)); },
       {at(authority()) + " passes on to what is made in it a grant to '12345' rw- through an access-control list "
                          "-- the privilege separation this install advertises is not actually in effect. Fix: "
                          "setfacl -d -x g:12345 " + at(authority())}},
      {"credentials open to passing through, with a token readable by all",
       [&] {
         ::chmod((root() / "credentials").c_str(), 0711);
         ::chmod(token.c_str(), 0644);
       },
       {at(token) + " can be read by accounts other than 'root' (mode 0644, and every folder above it lets them "
                    "through). Fix: chmod go-rwx " + at(token)}},
      {"a readable token behind a closed folder",
       [&] {
         ::chmod((root() / "credentials").c_str(), 0700);
         ::chmod(token.c_str(), 0644);
       },
       {}},
      {"credentials as a link to another account's folder",
       [&] {
         // The old folder has to go first, since creating a symbolic link fails where something
         // already exists. The target belongs to 12345, yet only the link is expected to be
         // reported: the audit stops at the link and does not go on to judge what it points to.
         fs::remove_all(root() / "credentials");
         fs::create_directory(tree_.path() / "elsewhere");
         own(tree_.path() / "elsewhere");
         fs::create_directory_symlink(tree_.path() / "elsewhere", root() / "credentials");
       },
       {at(root() / "credentials") + " is a symbolic link -- Corvane keeps its own folders and files here, never "
                                     "links, and a link leads what it reads and writes to wherever it points. Fix: "
                                     "rm " + at(root() / "credentials") + ", then put what belongs there (" +
        at(tree_.path() / "elsewhere") + " was the link's target) in its place"}},
      {"authority as a link",
       [&] {
         fs::remove_all(authority());
         // Unlike the credentials case, this target has the owner and the mode, root and 0700,
         // that authority itself should have. It is still a finding, which shows that being a link
         // is enough by itself.
         fs::create_directory(tree_.path() / "elsewhere");
         ::chmod((tree_.path() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(tree_.path() / "elsewhere", authority());
       },
       {at(authority()) + " is a symbolic link -- Corvane keeps its own folders and files here, never links, and a "
                          "link leads what it reads and writes to wherever it points. Fix: rm " + at(authority()) +
        ", then put what belongs there (" + at(tree_.path() / "elsewhere") + " was the link's target) in its place"}},
      {"the companion's folder as its own fix leaves it under the set-group-ID hand-off folder",
       [&] { ::chmod(companion_dir().c_str(), 02770); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree's folder outlives each case, unlike root(), so its access list, mode and owner must
    // be put back by hand. Without this, the case that gives the folder to 12345 would add its
    // finding to every later case.
    testing::clear_posix_acl(tree_.path(), 0755);
    // The link targets are made beside root(), not inside it, so removing root() does not take
    // them away, and a leftover would carry its owner and mode into the next case that uses the
    // name.
    fs::remove_all(tree_.path() / "elsewhere");
    ::chown(tree_.path().c_str(), 0, 0);
    // Removes a symbolic link left inside as a link, without following it to its target.
    fs::remove_all(root());
    fs::create_directory(root());
    provision();
    c.drift();
    EXPECT_EQ(findings(), c.expected);
  }
}

// provision() is not called, so there is no marker. A mode of 0777 on authority is far from the
// 0700 a separated install needs, which makes the empty result prove that the missing marker ends
// the audit, not that the folder happened to pass.
TEST_F(SeparationAudit, NothingToAuditWhenUnseparated) {
  fs::create_directories(authority());
  ::chmod(authority().c_str(), 0777);
  EXPECT_THAT(audit_layout(), IsEmpty());
}

TEST_F(SeparationAudit, ImagePathsForAPackagedBuildOrASeparatedInstall) {
  // On Linux this link names the running program, here the test binary itself. The expected list
  // is that file followed by its folder, in this order.
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  const std::vector<fs::path> image{executable, executable.parent_path()};
  EXPECT_THAT(daemon_image_paths(), IsEmpty());
  set_bundled_override(true);
  EXPECT_EQ(daemon_image_paths(), image);
  // The override is switched off again so that only the marker written by provision() can account
  // for the image paths in the last check.
  set_bundled_override(false);
  fs::create_directory(root());
  provision();
  EXPECT_EQ(daemon_image_paths(), image) << "a separated install checks what it runs, whatever the build";
}

TEST_F(SeparationAudit, ASeparatedStartRefusesNamingEachFindingAndItsFix) {
  fs::create_directory(root());
  provision();
  ::chmod(root().c_str(), 0755);
  ASSERT_EQ(::chown(authority().c_str(), OTHER_UID, OTHER_GID), 0);
  // Stays empty if check_separated_layout() does not throw, so the checks below fail in that case
  // too and no separate check for a throw is needed.
  std::string text;
  try {
    check_separated_layout();
  } catch (const PrivilegeSeparationError& e) {
    text = e.what();
  }
  // Searching backwards from position 0 can match only at position 0, so a result of 0 means
  // "starts with"; any other text gives npos.
  EXPECT_EQ(text.rfind("This install is privilege-separated, but its layout would let accounts other than 'root' "
                       "change what Corvane trusts, or keep Corvane from telling its companion from other programs. "
                       "Refusing to start until each of these is fixed:\n- ",
                       0),
            0u)
      << text;
  // The leading "\n- " and the closing "\n" check that the finding stands as a list item on a line
  // of its own, with its fix included.
  EXPECT_THAT(text, HasSubstr("\n- " + root().string() + " is mode 0755, expected 0711. Fix: chmod 0711 " +
                              root().string() + "\n"));
  EXPECT_THAT(text, HasSubstr("\n- " + authority().string() + " is owned by '12345'"));
  EXPECT_THAT(text, HasSubstr("\nThen start the daemon again ('sudo systemctl restart corvane-daemon.service')."));
}

TEST_F(SeparationAudit, FindingsReachTheStorageCheckAsSec09) {
  fs::create_directory(root());
  provision();
  ASSERT_EQ(::chown(authority().c_str(), OTHER_UID, OTHER_GID), 0);
  // Has to exist before the check runs, or the lines logged by it would be missed.
  testing::LogCapture log;
  const auto findings = check_storage_permissions(false);
  EXPECT_THAT(findings, ::testing::Contains(HasSubstr("is owned by '12345', not by the dedicated")));
  EXPECT_TRUE(log.contains("SEC-09: " + authority().string() + " is owned by '12345'"));
  // The same layout gives returned and logged findings when the argument is false, and an
  // exception when it is true.
  EXPECT_THROW(check_storage_permissions(true), InsecurePermissionsError);
}

// The program the daemon trusts as its companion: root's, writable by no
// one else, set-group-ID to a group that is neither the service group nor
// any account's.
TEST_F(SeparationAudit, TheCompanionProgramCarriesAGroupOfItsOwn) {
  const fs::path program = tree_.script("bin/corvane-companion");
  const auto marked = testing::separation_marker("linux", current_user_name(), "root");
  fs::create_directory(root());
  // The marker alone is enough here: the check looks at the program and at the service account and
  // group, so the rest of the layout is not provisioned.
  testing::write_file(marker_file(), marked);
  reset_cache();
  const passwd* nobody = ::getpwnam("nobody");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string expected;  // the finding's start; "" for none
  };
  // The chown has to come before the chmod. Linux clears the set-group-ID bit of a
  // group-executable file when its owner or group changes, even for root, so in the other order
  // 02755 would end up as 0755.
  const auto setgid = [&](gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown(program.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(program.c_str(), mode), 0);
  };
  // Group 0 is the service group named in the marker, root's. In 02745 the group digit is 4, read
  // without execute, and without group execute the set-group-ID bit does not give a started
  // program the file's group, so that case is reported in the same words as 0755, which lacks the
  // bit altogether.
  std::vector<Case> cases = {
      {"as installed", [&] { setgid(COMPANION_GID, 02755); }, ""},
      {"missing", [&] { fs::remove(program); }, program.string() + " is missing: "},
      {"owned by another account",
       [&] {
         setgid(COMPANION_GID, 02755);
         // This chown makes Linux drop the set-group-ID bit just set, so a second finding may
         // follow the one about the owner. The loop below looks only at the first finding, and the
         // owner has to come first.
         ASSERT_EQ(::chown(program.c_str(), OTHER_UID, COMPANION_GID), 0);
       },
       program.string() + " is owned by '12345', not root"},
      {"writable by its group", [&] { setgid(COMPANION_GID, 02775); },
       program.string() + " can be changed by its group or by everyone (mode 2775)"},
      {"not set-group-ID", [&] { setgid(COMPANION_GID, 0755); }, program.string() + " is not set-group-ID (mode 0755)"},
      {"set-group-ID without group execute", [&] { setgid(COMPANION_GID, 02745); },
       program.string() + " is not set-group-ID (mode 2745)"},
      {"set-group-ID to the service group", [&] { setgid(0, 02755); },
       program.string() + " is set-group-ID to the service group 'root'"},
  };
  // Added only where the machine has this account with a primary group other than 0, because group
  // 0 would give the service group finding instead. The expected text stops before the account's
  // name, since several accounts can share one primary group.
  if (nobody != nullptr && nobody->pw_gid != 0) {
    cases.push_back({"set-group-ID to an account's primary group", [&] { setgid(nobody->pw_gid, 02755); },
                     program.string() + " is set-group-ID to '" + group_name(nobody->pw_gid) +
                         "', the primary group of '"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case named "missing" deletes the program, so it is made again for the next one. Owner
    // and mode left by an earlier case don't matter, because each other case begins by setting
    // both.
    if (!fs::exists(program)) tree_.script("bin/corvane-companion");
    c.make();
    const auto problems = companion_program_problems(program, *separation());
    if (c.expected.empty()) {
      EXPECT_THAT(problems, IsEmpty());
    } else {
      ASSERT_THAT(problems, ::testing::Not(IsEmpty()));
      EXPECT_EQ(problems.front().rfind(c.expected, 0), 0u) << problems.front();
      EXPECT_THAT(problems.front(), HasSubstr(" Fix: "));
    }
  }
}

class DaemonImageCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand paths to another uid";
    app_dir_ = tree_.path() / "Corvane.app/Contents/MacOS";
    image_ = tree_.script("Corvane.app/Contents/MacOS/corvane-app");
    // Falls back to group 0 on systems without a wheel group, as many Linux distributions are, so
    // the tests of the permitted group run there too.
    trusted_gid_ = [] {
      const group* wheel = ::getgrnam("wheel");
      return wheel != nullptr ? wheel->gr_gid : 0;
    }();
  }
  // Passes only the program and its folder. The check climbs to the folders above by itself, which
  // is how Corvane.app and Contents appear in the findings below.
  std::vector<std::string> findings() const { return daemon_image_problems({image_, app_dir_}); }

  testing::RootOwnedTree tree_;
  fs::path app_dir_;
  fs::path image_;
  gid_t trusted_gid_ = 0;
};

TEST_F(DaemonImageCheck, OwnerAndWritersOfTheImageAndEveryDirectoryAbove) {
  const fs::path bundle = tree_.path() / "Corvane.app";
  EXPECT_THAT(findings(), IsEmpty());

  // Each path gets one fault. In 0757 only the last digit grants write beyond the owner, so the
  // finding is about everyone; in 0775 the group digit does and the last does not, so it is about
  // group 12345. The findings come program first, then upwards, and Contents, left alone between
  // the two folders, adds none.
  ASSERT_EQ(::chown(image_.c_str(), OTHER_UID, 0), 0);
  ASSERT_EQ(::chmod(app_dir_.c_str(), 0757), 0);
  ASSERT_EQ(::chown(bundle.c_str(), 0, OTHER_GID), 0);
  ASSERT_EQ(::chmod(bundle.c_str(), 0775), 0);
  EXPECT_THAT(
      findings(),
      ElementsAre(image_.string() +
                      " is owned by '12345', not root -- the daemon runs whatever is at this path, so an owner other "
                      "than root can replace it with anything and have that run as the service account. Fix: chown "
                      "root " + image_.string(),
                  app_dir_.string() +
                      " is world-writable (mode 0757) -- anyone on this machine can replace what the daemon runs. "
                      "Fix: chmod o-w " + app_dir_.string(),
                  bundle.string() +
                      " is group-writable by '12345' (mode 0775) -- only root and 'wheel' are trusted to replace "
                      "what the daemon runs. Fix: chmod g-w " + bundle.string()));
}

TEST_F(DaemonImageCheck, TheTrustedGroupMayWrite) {
  const fs::path bundle = tree_.path() / "Corvane.app";
  // The same 0775 that is a finding when the group is 12345 is accepted here, so the group decides
  // and not the mode.
  ASSERT_EQ(::chown(bundle.c_str(), 0, trusted_gid_), 0);
  ASSERT_EQ(::chmod(bundle.c_str(), 0775), 0);
  EXPECT_THAT(findings(), IsEmpty());
  // A symbolic link is judged by what it points to.
  const fs::path link = tree_.path() / "current";
  fs::create_directory_symlink(app_dir_, link);
  // 0777 opens the folder to its group and to everyone, yet exactly one finding is expected, and
  // it gives the path of the link that was passed in, not that of the folder behind it.
  ASSERT_EQ(::chmod(app_dir_.c_str(), 0777), 0);
  EXPECT_THAT(daemon_image_problems({link}), ElementsAre(HasSubstr(link.string() + " is world-writable (mode 0777)")));
}

// An access-control list can let an account write where the mode bits show
// none: on the program's folder, or a folder two levels above the program.
TEST_F(DaemonImageCheck, AccessListsThatLetOthersWrite) {
  // Not among the paths findings() passes in, so a finding here also shows that access lists are
  // read on the way up.
  const fs::path contents = tree_.path() / "Corvane.app/Contents";
  if (!testing::set_posix_acl(app_dir_, {}, 05)) GTEST_SKIP() << "this file system keeps no access-control lists";
  const std::string trusted = "only root and 'wheel' are trusted to replace what the daemon runs.";
  struct Case {
    const char* name;
    fs::path path;
    std::vector<testing::NamedAclEntry> named;
    unsigned mask;
    bool inherited;
    std::vector<std::string> expected;
  };
  // What counts is the entry combined with the mask: 07 under a mask of 05 leaves 05, r-x, which
  // can't write and gives no finding, while 03 under 07 stays -wx and does. For an inherited entry
  // the fix needs setfacl -d, because the grant sits in the folder's default list.
  const std::vector<Case> cases = {
      {"a person may write to the program's folder", app_dir_, {{false, OTHER_UID, 07}}, 07, false,
       {app_dir_.string() + " grants '12345' rwx through an access-control list -- " + trusted +
        " Fix: setfacl -x u:12345 " + app_dir_.string()}},
      {"a group may write two levels above the program", contents, {{true, OTHER_GID, 03}}, 07, false,
       {contents.string() + " grants '12345' -wx through an access-control list -- " + trusted +
        " Fix: setfacl -x g:12345 " + contents.string()}},
      {"what is made in the folder would let a person write", app_dir_, {{false, OTHER_UID, 07}}, 07, true,
       {app_dir_.string() + " passes on to what is made in it a grant to '12345' rwx through an access-control list "
                            "-- " + trusted + " Fix: setfacl -d -x u:12345 " + app_dir_.string()}},
      {"reading is no threat", app_dir_, {{false, OTHER_UID, 05}}, 05, false, {}},
      {"the mask takes write away", app_dir_, {{false, OTHER_UID, 07}}, 05, false, {}},
      {"root and the trusted group may", app_dir_, {{false, 0, 07}, {true, trusted_gid_, 07}}, 07, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both folders whichever one the last case used, so each case starts without access
    // lists and at 0755. This also removes the list set by the trial at the top of the test.
    for (const auto& dir : {app_dir_, contents}) testing::clear_posix_acl(dir, 0755);
    ASSERT_TRUE(testing::set_posix_acl(c.path, c.named, c.mask, c.inherited));
    EXPECT_EQ(findings(), c.expected);
  }
}

// The Windows audit on synthetic owners and lists.
class WindowsLayoutAudit : public testing::SeparationFixture {
 protected:
  // Sets up owners and lists that must give no finding: Administrators own everything, the service
  // account has full control, the service group may read handoff, and ordinary users may pass
  // through the root without listing it. Nothing is added for authority beyond the service
  // account, so a later finding comes from what a test changes.
  void SetUp() override {
    SeparationFixture::SetUp();
    platform_.emplace("win32");
    write_marker(testing::separation_marker("win32", "NT SERVICE\\Corvane", "CorvaneUsers"));
    const Ace service{"NT SERVICE\\Corvane", platform::FILE_ALL_ACCESS};
    const Ace group_reads{"MACHINE\\CorvaneUsers", platform::FILE_GENERIC_READ_EXECUTE};
    for (const auto& dir : {root(), authority(), handoff()}) security_->owners[dir] = "BUILTIN\\Administrators";
    security_->dacls[root()] = {service, {"BUILTIN\\Users", platform::FILE_TRAVERSE_ONLY}};
    security_->dacls[authority()] = {service};
    security_->dacls[handoff()] = {service, group_reads};
  }
  fs::path root() const { return system_.path(); }
  fs::path authority() const { return root() / "authority"; }
  fs::path handoff() const { return root() / "handoff"; }

  // Optional so that SetUp can switch the platform after the base fixture is ready; the switch
  // lasts until the fixture is destroyed.
  std::optional<ScopedPlatform> platform_;
};

TEST_F(WindowsLayoutAudit, FindingsInLayoutOrder) {
  EXPECT_THAT(audit_layout(), IsEmpty());

  security_->owners[root()] = "DESKTOP-1\\alice";
  // Added beside the traverse-only entry for the same group, so the finding must come from this
  // second entry, which also lets users list the folder.
  security_->dacls[root()].push_back({"BUILTIN\\Users", platform::FILE_GENERIC_READ_EXECUTE});
  // Erasing the list alone would make it unreadable, and unreadable lists are skipped, as the next
  // test shows. Naming the path in null_dacls says instead that the object has no list, which on
  // Windows gives everyone full access and so must be reported.
  security_->dacls.erase(authority());
  security_->null_dacls.push_back(authority());
  // OWNER RIGHTS stands for whoever owns the object, so what it grants depends on the owner set on
  // the next line. That is why the finding names alice, and why handoff appears twice: once for
  // its owner and once for this entry.
  security_->dacls[handoff()].push_back({"OWNER RIGHTS", platform::FILE_ALL_ACCESS});
  security_->owners[handoff()] = "DESKTOP-1\\alice";
  EXPECT_THAT(
      audit_layout(),
      ElementsAre(HasSubstr(root().string() + " is owned by 'DESKTOP-1\\alice', not by 'NT SERVICE\\Corvane'"),
                  HasSubstr(root().string() + " grants 'BUILTIN\\Users' permission to list its contents"),
                  authority().string() +
                      " has no access-control list at all, which grants every account on this machine full control "
                      "over it.",
                  HasSubstr(handoff().string() + " is owned by 'DESKTOP-1\\alice'"),
                  HasSubstr(handoff().string() +
                            " grants 'OWNER RIGHTS' (which grants this object's owner, 'DESKTOP-1\\alice') access")));
}

TEST_F(WindowsLayoutAudit, UnreadablePathsAreSkipped) {
  // With neither an owner nor a list on record, there is nothing to judge for any path, and the
  // audit must not turn that into a finding.
  security_->owners.clear();
  security_->dacls.clear();
  EXPECT_THAT(audit_layout(), IsEmpty());
}

TEST_F(WindowsLayoutAudit, ImagePathsWhoseListCanBeRead) {
  const fs::path image = "C:/Program Files/Corvane/corvane-app.exe";
  const fs::path unreadable = "C:/Program Files/Corvane";
  // Only the program gets a list; its folder has none and is skipped, leaving one finding. The
  // paths need not exist, since the check asks the synthetic reader. FILE_WRITE_DATA is bit 0x2,
  // hence the mask 0x00000002 in the text.
  security_->dacls[image] = {{"BUILTIN\\Users", platform::FILE_WRITE_DATA}};
  const auto marked = separation();
  // Stops the test here if the marker was not recognised, since the next statement dereferences
  // the result.
  ASSERT_TRUE(marked);
  EXPECT_THAT(windows_layout_problems(*marked, {image, unreadable}, *security_),
              ElementsAre(HasSubstr(image.string() + " is writable by 'BUILTIN\\Users' (mask 0x00000002)")));
}

}  // namespace
}  // namespace corvane::daemon
