// Local files named by a tool: "~" against the served person's home, the
// protected folder refused through links, and the one-pass read of a file
// to send. Saves are tested in save_file_test.cpp.
#include "corvane/connectors/local_save.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

#include "corvane/crypto_util.hpp"

#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The expectations rest on a property of fs::path: `home / "/etc"` drops the left side and yields
// "/etc". So "~//etc" has to lose its whole run of slashes before it is joined, or it would name
// the system folder instead of /home/person/etc.
TEST(LocalSave, ExpandsTheServedHome) {
  const fs::path home = "/home/person";
  const struct {
    const char* name;
    const char* path;
    fs::path expected;
  } cases[] = {
      {"bare tilde", "~", home},
      {"tilde and slash", "~/", home},
      {"below the home", "~/Downloads/x", home / "Downloads/x"},
      {"doubled slash stays in the home", "~//etc", home / "etc"},
      {"many slashes stay in the home", "~///etc/cron.d", home / "etc/cron.d"},
      {"absolute path unchanged", "/srv/in", "/srv/in"},
      {"relative path taken from the home", "scratch/in", home / "scratch/in"},
      {"another person's tilde is a folder of the home", "~other/x", home / "~other/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_served_home(c.path, home), c.expected);
  }
}

// The bound is inclusive: a 10-byte file is read with a bound of 10 and refused with 9.
TEST(LocalSave, ReadsARegularFileOnceKeepingItsBytesUpToTheBound) {
  TempDir dir;
  write_file(dir / "report.txt", "0123456789");
  fs::create_symlink(dir / "report.txt", dir / "alias.txt");
  // The link's target lies outside the protected folder, so following it is allowed and must give
  // the same size, bytes and hash as the direct path.
  for (const fs::path& path : {dir / "report.txt", dir / "alias.txt"}) {
    SCOPED_TRACE(path.string());
    LocalFile kept(path, dir / "data");
    EXPECT_EQ(kept.size(), 10u);
    const LocalFileContent all = read_local_file(kept, 10);
    EXPECT_EQ(all.size, 10u);
    EXPECT_EQ(all.bytes, "0123456789");
    EXPECT_EQ(all.sha256, sha256_hex("0123456789"));
  }
  // Past the bound the file is not read at all; its identity stands in.
  LocalFile counted(dir / "report.txt", {});
  // One byte short of the size. `size` still reports 10, so a caller has to look at `bytes` to
  // learn whether there is content.
  const LocalFileContent over = read_local_file(counted, 9);
  EXPECT_EQ(over.size, 10u);
  EXPECT_FALSE(over.bytes.has_value());
  EXPECT_TRUE(over.sha256.empty());
  EXPECT_EQ(over.identity, counted.identity());
}

TEST(LocalSave, OpensOnlyRegularFilesOutsideTheProtectedFolder) {
  TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "folder");
  write_file(dir / "data/token.json", "secret");
  fs::create_symlink(dir / "data/token.json", dir / "alias.json");
  // Opening a FIFO for reading normally blocks until a writer comes, and none comes here, so an
  // open that waited would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    fs::path path;
    int code;  // 0: protected; -1: a system file
  } cases[] = {
      {"missing", dir / "none.txt", ENOENT},
      {"a folder", dir / "folder", EINVAL},
      {"a FIFO", dir / "pipe", EINVAL},
      {"a device", "/dev/zero", -1},
      {"inside the protected folder", dir / "data/token.json", 0},
      {"a link into it", dir / "alias.json", 0},
  };
  // The codes 0 and -1 are no errno values, so the kind of exception is checked too: a protected
  // path that raised EINVAL would reach the last handler and compare 22 with 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LocalFile file(c.path, dir / "data");
      ADD_FAILURE() << "opened";
    } catch (const ProtectedPathError&) {
      EXPECT_EQ(c.code, 0);
    } catch (const SystemFileError&) {
      EXPECT_EQ(c.code, -1);
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.code);
    }
  }
}

}  // namespace
}  // namespace corvane::connectors
