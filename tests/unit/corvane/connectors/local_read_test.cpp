// A local file read for a card (an upload, a draft's attachment): system
// files and the data directory's files refused before a byte is read,
// whatever path, link, hard link or mount leads there; any other failure
// named with its reason;
// the bytes read bounded, a larger file never read to its end, and a file
// that yields more than its size said refused; the read stopped by a
// cancelled call, and a file that stops answering given up on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "corvane/call/cancel_token.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/connectors/own_mounts.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/gate.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using mount_testing::OwnMounts;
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
    SourceFile file = open_source_file(path, path.string(), data, "local_path", "uploaded");
    return {read_source_file(file, path.string(), "local_path", "uploaded", BOUND), {}};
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

const std::string REFRESH_TOKEN = "1//0gLiveRefreshToken-not-rotated";
const std::string CLIENT_SECRET = "GOCSPX-live-client-secret";

// A token record as a Google client keeps it.
std::string token_record(const std::string& access_token) {
  return nlohmann::json{{"token", access_token},
                        {"refresh_token", REFRESH_TOKEN},
                        {"token_uri", "https://oauth2.googleapis.com/token"},
                        {"client_id", "client-id.apps.googleusercontent.com"},
                        {"client_secret", CLIENT_SECRET}}
      .dump();
}

// What is sent is judged by what it holds, not only by where it lives: a
// record the daemon replaced but whose refresh token and client secret
// still open the account, a copy, a quote, and the data directory seen
// through an overlay or a FUSE mirror, which show inodes of their own.
TEST(LocalRead, AFileCarryingALiveSecretIsRefusedBeforeItsCardWhateverLeadsToIt) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path token = data / "credentials/token.json";
  save_token_text(token, token_record("ya29.first-access-token"));
  write_file(data / "config/settings.yaml", "privacy: {}\n");
  fs::create_directories(dir / "Documents");
  // Made while the record was current: the refresh then puts a new file in
  // its place, and only the link keeps the earlier record.
  fs::create_hard_link(token, dir / "Documents/notes.txt");
  ASSERT_TRUE(store_refreshed_token(*token_file_guard(token), token, token_record("ya29.second-access-token"), "Google"));
  ASSERT_NE(testing::read_file(token), testing::read_file(dir / "Documents/notes.txt"));
  fs::copy_file(token, dir / "Documents/copy.json");
  write_file(dir / "Documents/mail.txt", "The key is " + REFRESH_TOKEN + ", keep it safe.");
  write_file(dir / "Documents/plain.txt", "quarterly figures");
  const std::string secret =
      " holds one of Corvane's own secrets (a service sign-in token or client secret); files carrying them are never "
      "uploaded. Choose a different file.";
  const std::string inside = " is inside Corvane's data directory";
  struct Case {
    std::string name;
    fs::path path;
    std::string refusal;  // empty: read
  };
  std::vector<Case> cases = {
      {"a hard link made before a refresh", dir / "Documents/notes.txt", secret},
      {"a copy of the token file", dir / "Documents/copy.json", secret},
      {"the refresh token quoted in a text", dir / "Documents/mail.txt", secret},
      {"an ordinary file", dir / "Documents/plain.txt", ""},
  };
  OwnMounts mounts;
  const bool own = mounts.enter();
  for (const char* folder : {"empty", "work", "merged", "mirror"}) fs::create_directories(dir / folder);
  if (own && mounts.overlay(data, dir / "empty", dir / "work", dir / "merged")) {
    // The settings hold no secret: only the mount table says where they live.
    cases.push_back({"settings through an overlay of the data directory", dir / "merged/config/settings.yaml", inside});
    cases.push_back({"a token through that overlay", dir / "merged/credentials/token.json", inside});
  } else {
    std::cout << "[   INFO   ] this system allows the test no overlay: its rows are left out\n";
  }
  if (own && mounts.mirror(data, dir / "mirror")) {
    cases.push_back({"settings through a FUSE mirror of the data directory", dir / "mirror/config/settings.yaml", inside});
    cases.push_back({"a token through that mirror", dir / "mirror/credentials/token.json", inside});
  } else {
    std::cout << "[   INFO   ] this system allows the test no FUSE mirror (bindfs): its rows are left out\n";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadOutcome outcome = read_for_card(c.path, data);
    if (c.refusal.empty()) {
      EXPECT_TRUE(outcome.content.has_value()) << outcome.refusal;
      continue;
    }
    EXPECT_FALSE(outcome.content.has_value());
    EXPECT_EQ(outcome.refusal.rfind("local_path: '" + c.path.string() + "'", 0), 0u) << outcome.refusal;
    EXPECT_NE(outcome.refusal.find(c.refusal), std::string::npos) << outcome.refusal;
  }
}

// A save goes where its card says and never into the data directory, also
// through a view of it that shows inodes of its own: refused before the
// card where the mount table tells, and at the write in any case, where a
// new file seen in the data directory gives the view away.
// Whether `folder` comes to hold only `name`, within a generous deadline.
bool holds_only(const fs::path& folder, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    if (names == std::vector<std::string>{name}) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(LocalRead, ASaveThroughAViewOfTheDataDirectoryIsRefused) {
  TempDir dir;
  for (const char* folder : {"data", "other"}) write_file(dir / folder / "credentials/token.json", "the record");
  for (const char* folder : {"empty", "work", "merged", "mirror", "moved"}) fs::create_directories(dir / folder);
  OwnMounts mounts;
  if (!mounts.enter()) GTEST_SKIP() << "this system allows the test no mount namespace";
  struct Case {
    std::string name;
    fs::path folder;
    fs::path data;
    bool before_card;  // the mount table tells
  };
  std::vector<Case> cases;
  if (mounts.overlay(dir / "empty", dir / "data/credentials", dir / "work", dir / "merged")) {
    cases.push_back({"an overlay whose writes land in the credentials", dir / "merged", dir / "data", true});
  } else {
    std::cout << "[   INFO   ] this system allows the test no overlay: its row is left out\n";
  }
  if (mounts.mirror(dir / "data", dir / "mirror") && mounts.mirror(dir / "other", dir / "moved")) {
    cases.push_back({"a FUSE mirror of the data directory", dir / "mirror/credentials", dir / "data", true});
    // Moved after it was mirrored: the mount table names a folder no longer
    // there, and only the write shows where it lands.
    fs::rename(dir / "other", dir / "moved-data");
    cases.push_back({"a mirror of a folder moved since", dir / "moved/credentials", dir / "moved-data", false});
  } else {
    std::cout << "[   INFO   ] this system allows the test no FUSE mirror (bindfs): its rows are left out\n";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = c.folder / "token.json";
    if (c.before_card) {
      EXPECT_THROW(refuse_data_directory_destination(destination, c.folder.string(), c.data, "files"),
                   InvalidValueError);
    }
    EXPECT_THROW(save_approved_download(destination, "planted", c.folder.string(), c.data, "files", true),
                 InvalidValueError);
    // Nothing written there, and nothing left behind once a mirror has
    // caught up with the removal of what the refused save began.
    EXPECT_EQ(testing::read_file(c.data / "credentials/token.json"), "the record");
    EXPECT_TRUE(holds_only(c.data / "credentials", "token.json"));
  }
}

TEST(LocalRead, RefusesAFileThatYieldsMoreThanItsSizeSaid) {
  TempDir dir;
  write_file(dir / "growing.txt", "start");
  SourceFile file = open_source_file(dir / "growing.txt", "growing.txt", dir / "data", "attachments", "attached");
  // Grows after the size was taken, as a pseudo file's reads do.
  write_file(dir / "growing.txt", "start and a good deal more");
  try {
    read_source_file(file, "growing.txt", "attachments", "attached", BOUND);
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
  SourceFile file = open_source_file(dir / "notes.txt", "notes.txt", dir / "data", "local_path", "uploaded");
  const auto token = std::make_shared<CancelToken>();
  token->cancel();
  const cancel_token_scope scope(token);
  EXPECT_THROW(read_source_file(file, "notes.txt", "local_path", "uploaded", BOUND), CallCancelledError);
}

// A file on a mount that stopped answering: the call fails naming the file
// once it gave nothing for the stall limit, and a cancelled call or the
// daemon's stop ends the wait at once. The blocked read is left behind,
// and once the system lets it go it learns that nobody waits any more.
TEST(LocalRead, AFileThatStopsAnsweringFailsTheCallNamingIt) {
  TempDir dir;
  write_file(dir / "notes.txt", "figures");
  const auto token = std::make_shared<CancelToken>();
  struct Case {
    std::string name;
    std::function<void()> interrupt;  // run once the read blocks; none: the stall limit ends it
    std::string expected;
  };
  const Case cases[] = {
      {"a stall", {},
       "local_path: could not read 'notes.txt': it gave nothing for 2 seconds, so the drive or network share it is "
       "on may have stopped answering. Choose a different file."},
      {"a cancelled call", [&] { token->cancel(); }, "The call was cancelled by its client."},
      {"the daemon's stop", [] { request_process_stop(); }, STOPPING_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cancel_token_scope scope(c.name == "a cancelled call" ? token : nullptr);
    // Stands in for a read(2) on a hung mount: it returns only once released.
    auto release = std::make_shared<std::promise<void>>();
    auto blocked = std::make_shared<std::promise<void>>();
    auto went_on = std::make_shared<std::promise<bool>>();
    const auto stall_limit = c.interrupt ? std::chrono::milliseconds(600'000) : std::chrono::milliseconds(2'000);
    std::string error = "(no error)";
    {
      SourceFile stalled(std::make_shared<LocalFile>(dir / "notes.txt", dir / "data"),
                         std::make_unique<FileIoThread>(stall_limit), "notes.txt", "local_path");
      std::thread interrupter([&c, entered = blocked->get_future()]() mutable {
        entered.wait();
        if (c.interrupt) c.interrupt();
      });
      try {
        stalled.run([blocked, went_on, released = release->get_future().share()](
                        LocalFile&, const FileIoThread::Progress& progress) {
          blocked->set_value();
          released.wait();
          went_on->set_value(progress());
        });
      } catch (const std::exception& e) {
        error = e.what();
      }
      interrupter.join();
      EXPECT_EQ(error, c.expected);
      // Nothing more runs on a file given up on.
      EXPECT_THROW(stalled.read(1), std::exception);
    }
    release->set_value();
    EXPECT_FALSE(went_on->get_future().get());
    clear_process_stop_for_tests();
  }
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
  // Refused before its folder is even made, or with the folder left empty.
  EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
}

}  // namespace
}  // namespace corvane::connectors
