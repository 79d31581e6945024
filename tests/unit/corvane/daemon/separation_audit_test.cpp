// Tests of the separated-layout audit: modes and owners on a real temporary
// tree (the tests run as root, so they can hand a path to another uid), the
// daemon image check, and the Windows list checks on synthetic readers.
#include "corvane/daemon/separation_audit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/daemon/separation_fixture.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/daemon/startup_records.hpp"
#include "corvane/errors.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::Ace;

constexpr uid_t OTHER_UID = 12345;
constexpr gid_t OTHER_GID = 12345;

class SeparationAudit : public testing::SeparationFixture {
 protected:
  void SetUp() override {
    SeparationFixture::SetUp();
    if (!running_as_root()) GTEST_SKIP() << "needs root to hand paths to another uid";
    // A source run: no image paths, so only the layout is audited.
    set_bundled_override(false);
  }
  fs::path root() const { return system_.path(); }
  fs::path authority() const { return root() / "authority"; }
  fs::path handoff() const { return root() / "handoff"; }

  // The layout as the provisioning leaves it.
  void provision() const {
    fs::create_directories(authority());
    fs::create_directories(handoff());
    ::chmod(root().c_str(), 0711);
    ::chmod(authority().c_str(), 0700);
    ::chmod(handoff().c_str(), 02770);
    write_marker(testing::separation_marker("linux", current_user_name()));
  }
};

TEST_F(SeparationAudit, PosixModesAndOwner) {
  const std::string owner_finding =
      authority().string() + " is owned by '12345', not by the dedicated '" + current_user_name() +
      "' account -- the privilege separation this install advertises is not actually in effect.";
  struct Case {
    std::string name;
    std::function<void()> drift;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"as provisioned", [] {}, {}},
      {"handoff without its setgid bit",
       [this] { ::chmod(handoff().c_str(), 0770); },
       {handoff().string() + " is mode 0770, expected 2770"}},
      {"every directory loosened, in layout order",
       [this] {
         ::chmod(root().c_str(), 0755);
         ::chmod(authority().c_str(), 0750);
         ::chmod(handoff().c_str(), 03777);
       },
       {root().string() + " is mode 0755, expected 0711", authority().string() + " is mode 0750, expected 0700",
        handoff().string() + " is mode 3777, expected 2770"}},
      {"authority owned by someone else",
       [this] { ASSERT_EQ(::chown(authority().c_str(), OTHER_UID, OTHER_GID), 0); },
       {owner_finding}},
      {"a missing handoff directory is skipped, not reported",
       [this] { fs::remove(handoff()); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(handoff());
    fs::remove_all(authority());
    provision();
    c.drift();
    EXPECT_EQ(audit_layout(), c.expected);
  }
}

TEST_F(SeparationAudit, NothingToAuditWhenUnseparated) {
  fs::create_directories(authority());
  ::chmod(authority().c_str(), 0777);
  EXPECT_THAT(audit_layout(), IsEmpty());
}

TEST_F(SeparationAudit, ImagePathsOnlyForAPackagedBuild) {
  EXPECT_THAT(daemon_image_paths(), IsEmpty());
  set_bundled_override(true);
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(daemon_image_paths(), (std::vector<fs::path>{executable, executable.parent_path()}));
}

TEST_F(SeparationAudit, FindingsReachTheStorageCheckAsSec09) {
  provision();
  ASSERT_EQ(::chown(authority().c_str(), OTHER_UID, OTHER_GID), 0);
  testing::LogCapture log;
  const auto findings = check_storage_permissions(false);
  EXPECT_THAT(findings, ::testing::Contains(HasSubstr("is owned by '12345', not by the dedicated")));
  EXPECT_TRUE(log.contains("SEC-09: " + authority().string() + " is owned by '12345'"));
  EXPECT_THROW(check_storage_permissions(true), InsecurePermissionsError);
}

class DaemonImageCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand paths to another uid";
    app_dir_ = tree_.path() / "Corvane.app/Contents/MacOS";
    image_ = tree_.script("Corvane.app/Contents/MacOS/corvane-app");
    trusted_gid_ = [] {
      const group* wheel = ::getgrnam("wheel");
      return wheel != nullptr ? wheel->gr_gid : 0;
    }();
  }
  std::vector<std::string> findings() const { return daemon_image_problems({image_, app_dir_}); }

  testing::RootOwnedTree tree_;
  fs::path app_dir_;
  fs::path image_;
  gid_t trusted_gid_ = 0;
};

TEST_F(DaemonImageCheck, OwnerAndWritersOfTheImageAndEveryDirectoryAbove) {
  const fs::path bundle = tree_.path() / "Corvane.app";
  EXPECT_THAT(findings(), IsEmpty());

  ASSERT_EQ(::chown(image_.c_str(), OTHER_UID, 0), 0);
  ASSERT_EQ(::chmod(app_dir_.c_str(), 0757), 0);
  ASSERT_EQ(::chown(bundle.c_str(), 0, OTHER_GID), 0);
  ASSERT_EQ(::chmod(bundle.c_str(), 0775), 0);
  EXPECT_THAT(
      findings(),
      ElementsAre(image_.string() +
                      " is owned by '12345', not root -- the daemon runs whatever is at this path, so an owner other "
                      "than root can replace it with anything and have that run as the service account.",
                  app_dir_.string() +
                      " is world-writable (mode 0757) -- anyone on this machine can replace what the daemon runs.",
                  bundle.string() +
                      " is group-writable by '12345' (mode 0775) -- only root and 'wheel' are trusted to replace "
                      "what the daemon runs."));
}

TEST_F(DaemonImageCheck, TheTrustedGroupMayWrite) {
  const fs::path bundle = tree_.path() / "Corvane.app";
  ASSERT_EQ(::chown(bundle.c_str(), 0, trusted_gid_), 0);
  ASSERT_EQ(::chmod(bundle.c_str(), 0775), 0);
  EXPECT_THAT(findings(), IsEmpty());
  // A symbolic link is judged by what it points to.
  const fs::path link = tree_.path() / "current";
  fs::create_directory_symlink(app_dir_, link);
  ASSERT_EQ(::chmod(app_dir_.c_str(), 0777), 0);
  EXPECT_THAT(daemon_image_problems({link}), ElementsAre(HasSubstr(link.string() + " is world-writable (mode 0777)")));
}

// The Windows audit on synthetic owners and lists.
class WindowsLayoutAudit : public testing::SeparationFixture {
 protected:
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

  std::optional<ScopedPlatform> platform_;
};

TEST_F(WindowsLayoutAudit, FindingsInLayoutOrder) {
  EXPECT_THAT(audit_layout(), IsEmpty());

  security_->owners[root()] = "DESKTOP-1\\alice";
  security_->dacls[root()].push_back({"BUILTIN\\Users", platform::FILE_GENERIC_READ_EXECUTE});
  security_->dacls.erase(authority());
  security_->null_dacls.push_back(authority());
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
  security_->owners.clear();
  security_->dacls.clear();
  EXPECT_THAT(audit_layout(), IsEmpty());
}

TEST_F(WindowsLayoutAudit, ImagePathsWhoseListCanBeRead) {
  const fs::path image = "C:/Program Files/Corvane/corvane-app.exe";
  const fs::path unreadable = "C:/Program Files/Corvane";
  security_->dacls[image] = {{"BUILTIN\\Users", platform::FILE_WRITE_DATA}};
  const auto marked = separation();
  ASSERT_TRUE(marked);
  EXPECT_THAT(windows_layout_problems(*marked, {image, unreadable}, *security_),
              ElementsAre(HasSubstr(image.string() + " is writable by 'BUILTIN\\Users' (mask 0x00000002)")));
}

}  // namespace
}  // namespace corvane::daemon
