// A local file read for a card (an upload, a draft's attachment): system
// files refused before a byte is read, whatever path or link leads there;
// the bytes read bounded, a larger file never read to its end, and a file
// that yields more than its size said refused; the read stopped by a
// cancelled call.
#include <gtest/gtest.h>

#include <fcntl.h>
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

TEST(LocalRead, RefusesSystemFilesAndBoundsWhatIsReadBeforeACard) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  fs::create_symlink("/proc/self/environ", dir / "environment.txt");
  fs::create_symlink("/proc/self", dir / "me");
  make_sparse(dir / "sparse.bin", std::uint64_t{4} << 30);
  const std::string within(BOUND, 'w');
  write_file(dir / "within.txt", within);
  write_file(dir / "small.txt", "figures");
  const std::string system = " is a system file (under /proc, /sys or /dev)";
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
      {"a link to the environment", dir / "environment.txt", system, std::nullopt},
      {"a linked folder into /proc", dir / "me/status", system, std::nullopt},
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

}  // namespace
}  // namespace corvane::connectors
