// Local saves of downloads: "~" against the served person's home, and a
// write that creates folders, replaces a file, and refuses a symbolic link
// planted at the file's own name.
#include "corvane/connectors/local_save.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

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
      {"relative path unchanged", "scratch/in", "scratch/in"},
      {"another person's tilde unchanged", "~other/x", "~other/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_served_home(c.path, home), c.expected);
  }
}

TEST(LocalSave, WritesWholeFilesCreatingFoldersAndReplacing) {
  TempDir dir;
  const std::string bytes("%PDF\x00\xFF tail", 11);
  EXPECT_EQ(write_local_file(dir / "a/b/c.bin", bytes), bytes.size());
  EXPECT_EQ(read_file(dir / "a/b/c.bin"), bytes);

  write_file(dir / "old.txt", "an older and much longer file");
  EXPECT_EQ(write_local_file(dir / "old.txt", "new"), 3u);
  EXPECT_EQ(read_file(dir / "old.txt"), "new");

  EXPECT_EQ(write_local_file(dir / "empty", ""), 0u);
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
}

TEST(LocalSave, RefusesALinkAtTheFileNameAndReportsFailures) {
  TempDir dir;
  write_file(dir / "victim", "keep me");
  write_file(dir / "plain-file", "not a folder");
  fs::create_directory(dir / "out");
  fs::create_symlink(dir / "victim", dir / "out/live-link");
  fs::create_symlink(dir / "not-there-yet", dir / "out/dangling-link");
  const struct {
    const char* name;
    fs::path path;
  } cases[] = {
      {"link to an existing file", dir / "out/live-link"},
      {"link to a missing file", dir / "out/dangling-link"},
      {"folder that is a file", dir / "plain-file/sub/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(write_local_file(c.path, "planted"), std::system_error);
  }
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "not-there-yet"));
  EXPECT_EQ(read_file(dir / "plain-file"), "not a folder");
}

}  // namespace
}  // namespace corvane::connectors
