// A local file read for a card (an upload, a draft's attachment): system
// files and the data directory's files refused before a byte is read,
// whatever path, link, hard link or mount leads there; any other failure
// named with its reason;
// the bytes read bounded, a larger file never read to its end, and a file
// that yields more than its size said refused; the read stopped by a
// cancelled call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "corvane/cancel_token.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/gate.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t BOUND = 1'000;

// The file's size in bytes with nothing written: a hole.
void make_sparse(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The read of `path` for a card, or the refusal's text.
struct ReadOutcome {
  std::optional<LocalFileContent> content;
  std::string refusal;
};

ReadOutcome read_for_card(const fs::path& path, const fs::path& data) {
  try {
    LocalFile file = open_source_file(path, path.string(), data, "local_path", "uploaded");
    return {read_source_file(file, path.string(), "local_path", BOUND), {}};
  } catch (const InvalidValueError& error) {
    return {std::nullopt, error.what()};
  }
}

// A regular file under /dev/shm, removed with the test.
class SharedMemoryFile {
 public:
  SharedMemoryFile() : path_("/dev/shm/corvane-test-" + random_hex(8)) { write_file(path_, "shared"); }
  ~SharedMemoryFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LocalRead, RefusesSystemFilesAndBoundsWhatIsReadBeforeACard) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "credentials");
  write_file(data / "credentials/token.json", "refresh-token");
  fs::create_symlink("/proc/self/environ", dir / "environment.txt");
  fs::create_symlink("/proc/self", dir / "me");
  const SharedMemoryFile shared;
  fs::create_symlink(shared.path(), dir / "shared.txt");
  // The same inode under a name that does not say where it lives.
  fs::create_hard_link(data / "credentials/token.json", dir / "notes.txt");
  fs::create_symlink(dir / "loop", dir / "loop");
  make_sparse(dir / "sparse.bin", std::uint64_t{4} << 30);
  const std::string within(BOUND, 'w');
  write_file(dir / "within.txt", within);
  write_file(dir / "small.txt", "figures");
  const std::string system = " is a system file (under /proc, /sys or /dev)";
  const std::string data_directory = " is inside Corvane's data directory";
  const std::string long_name(300, 'n');
  struct Case {
    std::string name;
    fs::path path;
    std::string refusal;                // a part of it; empty: read
    std::optional<std::string> bytes;  // when read: none past the bound
  };
  const std::vector<Case> cases = {
      {"the daemon's environment", "/proc/self/environ", system, std::nullopt},
      {"the daemon's status", "/proc/self/status", system, std::nullopt},
      {"its memory map, size 0 yet endless", "/proc/self/pagemap", system, std::nullopt},
      {"a kernel setting", "/proc/sys/kernel/hostname", system, std::nullopt},
      {"a /sys file", "/sys/kernel/mm/transparent_hugepage/enabled", system, std::nullopt},
      {"an endless device", "/dev/zero", system, std::nullopt},
      {"the empty device", "/dev/null", system, std::nullopt},
      {"a descriptor's link", "/dev/stdin", system, std::nullopt},
      {"a path that climbs into /proc", dir / "../../../../../../../proc/self/environ", system, std::nullopt},
      // Only the path as given says /proc: its links lead to an ordinary file.
      {"the root seen through /proc", "/proc/self/root" / dir.path().relative_path() / "small.txt", system,
       std::nullopt},
      // Only the path its link leads to says /dev: the file is ordinary.
      {"a link to a file under /dev", dir / "shared.txt", system, std::nullopt},
      {"a link to the environment", dir / "environment.txt", system, std::nullopt},
      {"a linked folder into /proc", dir / "me/status", system, std::nullopt},
      {"a hard link to a credential", dir / "notes.txt", data_directory, std::nullopt},
      {"a link that loops", dir / "loop",
       ": could not read '" + (dir / "loop").string() + "': its path leads through a symbolic link that loops",
       std::nullopt},
      {"a name too long for the system", dir / long_name,
       ": could not read '" + (dir / long_name).string() + "': File name too long. Choose a different file.",
       std::nullopt},
      {"a 4 GiB sparse file", dir / "sparse.bin", "", std::nullopt},
      {"a file exactly at the bound", dir / "within.txt", "", within},
      {"a small file", dir / "small.txt", "", "figures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const ReadOutcome outcome = read_for_card(c.path, data);
    // Nothing is read whole: a 4 GiB read would take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (!c.refusal.empty()) {
      EXPECT_EQ(outcome.refusal.find("local_path: "), 0u) << outcome.refusal;
      EXPECT_NE(outcome.refusal.find(c.refusal), std::string::npos) << outcome.refusal;
      EXPECT_NE(outcome.refusal.find(c.path.string()), std::string::npos) << outcome.refusal;
      continue;
    }
    ASSERT_TRUE(outcome.content.has_value()) << outcome.refusal;
    EXPECT_EQ(outcome.content->bytes, c.bytes);
    EXPECT_EQ(outcome.content->sha256, c.bytes ? sha256_hex(*c.bytes) : std::string());
    EXPECT_EQ(outcome.content->size, fs::file_size(c.path));
  }
}

// Bind mounts seen by the calling thread only: it enters a mount namespace
// of its own, left again (mounts and all) when this goes.
class OwnMounts {
 public:
  OwnMounts()
      : original_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)),
        working_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~OwnMounts() {
    // Undone first, so nothing removes files through them.
    for (const auto& target : bound_) ::umount2(target.c_str(), MNT_DETACH);
    // Going back moves the thread to the root; it returns to its folder.
    if (entered_ && ::setns(original_, CLONE_NEWNS) == 0 && working_ >= 0) (void)::fchdir(working_);
    for (const int fd : {original_, working_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  OwnMounts(const OwnMounts&) = delete;
  OwnMounts& operator=(const OwnMounts&) = delete;

  // False where the system allows this thread no namespace of its own.
  bool enter() {
    if (original_ < 0 || working_ < 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    entered_ = true;
    // Private, so no mount made here reaches the rest of the system.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  bool bind(const fs::path& source, const fs::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    bound_.push_back(target);
    return true;
  }

 private:
  int original_;
  int working_;
  bool entered_ = false;
  std::vector<fs::path> bound_;
};

TEST(LocalRead, AFolderMountedElsewhereKeepsItsRules) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "credentials");
  write_file(data / "credentials/token.json", "refresh-token");
  fs::create_directories(dir / "system");
  fs::create_directories(dir / "keys");
  {
    OwnMounts mounts;
    if (!mounts.enter() || !mounts.bind("/proc", dir / "system") || !mounts.bind(data / "credentials", dir / "keys")) {
      GTEST_SKIP() << "this system allows the test no bind mount";
    }
    // Neither path names /proc or the data directory, and no link leads
    // there: only the file system and the inodes say what they are.
    const struct {
      const char* name;
      fs::path path;
      std::string refusal;
    } cases[] = {
        {"a kernel setting", dir / "system/sys/kernel/hostname", " is a system file (under /proc, /sys or /dev)"},
        {"a credential", dir / "keys/token.json", " is inside Corvane's data directory"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const ReadOutcome outcome = read_for_card(c.path, data);
      EXPECT_FALSE(outcome.content.has_value());
      EXPECT_NE(outcome.refusal.find(c.refusal), std::string::npos) << outcome.refusal;
    }
    // Nor is anything saved into the data directory's folder that way.
    EXPECT_THROW(write_local_file(dir / "keys/planted.txt", "planted", data), ProtectedFolderError);
  }
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(data / "credentials"), fs::directory_iterator()),
            std::vector<fs::path>{data / "credentials/token.json"});
}

TEST(LocalRead, RefusesAFileThatYieldsMoreThanItsSizeSaid) {
  TempDir dir;
  write_file(dir / "growing.txt", "start");
  LocalFile file = open_source_file(dir / "growing.txt", "growing.txt", dir / "data", "attachments", "attached");
  // Grows after the size was taken, as a pseudo file's reads do.
  write_file(dir / "growing.txt", "start and a good deal more");
  try {
    read_source_file(file, "growing.txt", "attachments", BOUND);
    ADD_FAILURE() << "read";
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "attachments: 'growing.txt' yielded more bytes than its size (5 bytes) said, so it is no ordinary "
              "file. Choose a different file.");
  }
}

TEST(LocalRead, ACancelledCallStopsTheRead) {
  TempDir dir;
  write_file(dir / "notes.txt", "figures");
  LocalFile file = open_source_file(dir / "notes.txt", "notes.txt", dir / "data", "local_path", "uploaded");
  const auto token = std::make_shared<CancelToken>();
  token->cancel();
  const cancel_token_scope scope(token);
  EXPECT_THROW(read_source_file(file, "notes.txt", "local_path", BOUND), policy::GateCancelledError);
}

// A save after approval stops the same way, leaving nothing behind.
TEST(LocalRead, ACancelledCallStopsASaveLeavingNothing) {
  TempDir dir;
  const auto token = std::make_shared<CancelToken>();
  token->cancel();
  const cancel_token_scope scope(token);
  EXPECT_THROW(save_approved_download(dir / "out/report.txt", "figures", dir.path().string(), dir / "data", "files",
                                      false),
               SaveRefusedError);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

}  // namespace
}  // namespace corvane::connectors
