// The one save path: what the assistant and a service may put in a name or
// folder before the card, and what the disk may do between the card and
// the write: folders swapped for links at every level, a link, a FIFO or a
// hard link at the name, more bytes than the card showed, other bytes than
// it was built from.
#include "corvane/connectors/save_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "corvane/text/shown_text.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/files/file_io_thread.hpp"

#include "stalling_mount.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Names in the folder other than `keep`: a save leaves no temporary behind.
std::vector<std::string> leftovers(const fs::path& folder, const std::string& keep) {
  std::vector<std::string> out;
  // A missing folder has no leftovers; directory_iterator would throw on it.
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // An empty keep matches no entry, so every name in the folder is returned. Callers use that to
    // count all files.
    if (entry.path().filename() != keep) out.push_back(entry.path().filename().string());
  }
  return out;
}

TEST(SaveFile, AssistantFoldersAreCheckedAndResolvedWholeBeforeTheCard) {
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / "real");
  // The link exists before the folder is resolved, so the card can show its real target,
  // home/real/x, and the later write meets no link on the way.
  fs::create_directory_symlink(home / "real", home / "alias");
  const struct {
    const char* name;
    // The first case passes its length, 20, to keep the NUL; from the bare literal the string
    // would end at "~/.ssh". Some literals are split before "box" because "b" is a hex digit and
    // would be read as part of the \x escape.
    std::string destination_dir;
    fs::path expected;  // empty: refused, naming destination_dir
  } cases[] = {
      {"NUL hiding a climb", std::string("~/.ssh\0/../Downloads", 20), {}},
      {"line break", "~/in\nbox", {}},
      {"escape", "~/in\x1b[2Jbox", {}},
      {"DEL", "~/in\x7f" "box", {}},
      {"C1 control", "~/in\xC2\x85" "box", {}},
      {"tilde", "~/Downloads", home / "Downloads"},
      {"relative: below the home, not the daemon's folder", "relsub", home / "relsub"},
      {"relative with a climb", "relsub/../other", home / "other"},
      {"trailing slash", "~/Downloads/", home / "Downloads"},
      {"a link resolved once, now", "~/alias/x", home / "real/x"},
      {"absolute", (dir / "out").string(), dir / "out"},
      {"non-ASCII is not a control", "~/caf\xC3\xA9", home / "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected.empty()) {
      // Without ADD_FAILURE a folder that is wrongly accepted would pass unnoticed, since nothing
      // would be thrown.
      try {
        resolve_save_folder(c.destination_dir, home);
        ADD_FAILURE() << "accepted";
      } catch (const InvalidValueError& error) {
        // rfind with position 0 tests for a prefix: it gives 0 only when the message starts with
        // the text.
        EXPECT_EQ(public_message(error).rfind("destination_dir: contains a control character", 0), 0u)
            << error.what();
      }
    } else {
      EXPECT_EQ(resolve_save_folder(c.destination_dir, home), c.expected);
    }
  }
  // The same check for other arguments: the name looks like id_ed25519 to code that stops at a
  // NUL, and like x.jpg to code that reads the whole string.
  EXPECT_THROW(refuse_control_characters(std::string("id_ed25519\0/../x.jpg", 20), "attachments"), InvalidValueError);
  EXPECT_NO_THROW(refuse_control_characters("r\xC3\xA9sum\xC3\xA9.pdf", "attachment_name"));
}

TEST(SaveFile, ServiceNamesAreWrittenAsTheCardShowsThem) {
  TempDir dir;
  const fs::path folder = dir / "out";
  // Control characters are replaced on disk by U+FFFD, bytes EF BF BD. Direction marks such as
  // U+202E stay in the file's name, but the card spells them out, so that "gnp.exe" is not
  // displayed reversed.
  const struct {
    const char* name;
    std::string service_name;
    std::string written;  // the file's name on disk, and on the card's path
    std::string card;     // the name as the card shows it (shown_text): U+FFFD where a control was
  } cases[] = {
      {"NUL before an extension", std::string(".bashrc\0.txt", 12), ".bashrc\xEF\xBF\xBD.txt",
       ".bashrc\xEF\xBF\xBD.txt"},
      {"line break", "a\nb.txt", "a\xEF\xBF\xBD" "b.txt", "a\xEF\xBF\xBD" "b.txt"},
      {"C1 control", "a\xC2\x9B" "b", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
      {"right-to-left override", "\xE2\x80\xAEgnp.exe", "\xE2\x80\xAEgnp.exe", "\u27e8U+202E\u27e9gnp.exe"},
      {"isolate", "x\xE2\x81\xA6y", "x\xE2\x81\xA6y", "x\u27e8U+2066\u27e9y"},
      {"a climb keeps only the last part", "../../.ssh/authorized_keys", "authorized_keys", "authorized_keys"},
      {"only dots", "..", "attachment", "attachment"},
      {"plain", "report.pdf", "report.pdf", "report.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the fallback name, used when a service name such as ".." leaves
    // nothing usable. The folder does not exist at first; write_local_file creates it.
    const fs::path path = save_destination(folder.string(), c.service_name, "attachment", dir / "home");
    EXPECT_EQ(path, folder / c.written);
    EXPECT_EQ(shown_text(path.filename().string()), c.card);
    EXPECT_EQ(write_local_file(path, "bytes"), 5u);
    EXPECT_EQ(read_file(folder / c.written), "bytes");
  }
  // Had a name been cut at its NUL, the first case would have written .bashrc.
  EXPECT_FALSE(fs::exists(folder / ".bashrc"));
}

// What can happen to the disk between the card (which named
// <dir>/home/a/b/inbox/<name>) and the write, given the home and the
// folder a swapped-in link points to.
using Change = std::function<void(const fs::path& home, const fs::path& elsewhere)>;

// One change on disk or in the content, and the outcome expected. The defaults agree with each
// other: "PAYLOAD" is 7 bytes, the size the card showed, and without a hash the content is not
// compared. A case therefore overrides just what it tests.
struct AfterTheCard {
  std::string name;
  Change change;
  std::string refusal;  // empty: saved; else a part of the assistant's text
  std::string file_name = "authorized_keys";
  std::string bytes = "PAYLOAD";
  std::uint64_t card_size = 7;
  std::optional<std::string> card_sha256 = std::nullopt;
};

void swap_for_link(const fs::path& folder, const fs::path& target) {
  // The folder must go first, since a symlink cannot be created at a name that is taken.
  fs::remove_all(folder);
  fs::create_directory_symlink(target, folder);
}

TEST(SaveFile, WritesOnlyTheCardsPathWhateverChangesAfterTheCard) {
  const Change nothing = [](const fs::path&, const fs::path&) {};
  // Not const, because the content and name cases are completed by index further down.
  std::vector<AfterTheCard> cases = {
      {"nothing changed", nothing, ""},
      {"an existing file is replaced",
       [](const fs::path& home, const fs::path&) { write_file(home / "a/b/inbox/authorized_keys", "old"); }, ""},
      {"top folder swapped for a link",
       [](const fs::path& home, const fs::path& elsewhere) { swap_for_link(home / "a", elsewhere); },
       "/home/a' is a symbolic link, and a save never follows one"},
      {"middle folder swapped for a link",
       [](const fs::path& home, const fs::path& elsewhere) { swap_for_link(home / "a/b", elsewhere / "b"); },
       "/home/a/b' is a symbolic link"},
      {"last folder swapped for a link",
       [](const fs::path& home, const fs::path& elsewhere) {
         // Each link leads to a tree with the same folders below it, so following it would succeed
         // and reach the authorized_keys kept there. The refusal has to come from the link itself,
         // not from a missing folder.
         swap_for_link(home / "a/b/inbox", elsewhere / "b/inbox");
       },
       "/home/a/b/inbox' is a symbolic link"},
      {"the home itself swapped for a link",
       [](const fs::path& home, const fs::path& elsewhere) { swap_for_link(home, elsewhere / ".."); },
       "/home' is a symbolic link"},
      {"a link at the name",
       [](const fs::path& home, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "b/inbox/authorized_keys", home / "a/b/inbox/authorized_keys");
       },
       "a symbolic link has that name"},
      {"a FIFO at the name",
       [](const fs::path& home, const fs::path&) {
         // A FIFO is neither a link nor a folder, so this needs a check for a regular file;
         // opening one to write can block until a reader comes.
         ASSERT_EQ(::mkfifo((home / "a/b/inbox/authorized_keys").c_str(), 0600), 0);
       },
       "something other than a regular file has that name"},
      {"a folder became a file",
       [](const fs::path& home, const fs::path&) {
         fs::remove_all(home / "a/b");
         write_file(home / "a/b", "a file");
       },
       "/home/a/b' is not a folder"},
      // Another folder would not help: the content is what changed.
      {"more bytes than the card showed", nothing,
       "larger than the 7 bytes its card showed. Nothing was saved; call the tool again to review the content as it "
       "is now."},
      {"other bytes than the card was built from", nothing,
       "the content changed after its card was shown. Nothing was saved; call the tool again to review the content "
       "as it is now."},
      {"the same bytes as the card", nothing, ""},
      {"a name too long for the disk", nothing, "File name too long"},
  };
  // These indexes count the list above from 0, so inserting a case before them means changing
  // them. Case 9 writes 16 bytes against a card size of 7, 10 has the hash of other content, 11
  // the matching hash, and 12 a 300-byte name, longer than the 255 that common file systems allow.
  cases[9].bytes = "PAYLOAD-AND-MORE";
  cases[10].card_sha256 = sha256_hex("quarterly figures");
  cases[11].card_sha256 = sha256_hex("PAYLOAD");
  cases[12].file_name = std::string(300, 'n');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path elsewhere = dir / "elsewhere/a";
    fs::create_directories(home / "a/b/inbox");
    fs::create_directories(elsewhere / "b/inbox");
    write_file(elsewhere / "b/inbox/authorized_keys", "ssh-ed25519 KEEP");
    // The path is settled before the change, as it would be for the card. The change comes next
    // and the write last; with another order the case would not test what happens in between.
    const fs::path path = save_destination("~/a/b/inbox", c.file_name, "attachment", home);
    ASSERT_EQ(path, home / "a/b/inbox" / c.file_name);
    c.change(home, elsewhere);
    // Asked after the change, so that the file made by the "existing file" case is seen. The
    // answer is compared only when the save succeeds.
    const bool replacing = save_replaces_existing(path);
    try {
      // Creating the file, writing and committing are all inside the try, because a refusal may
      // come at any of the three, such as a link on the path or a hash that does not match.
      NewLocalFile file(path, dir / "data", c.card_size);
      file.write(c.bytes);
      EXPECT_EQ(file.commit(c.card_sha256), c.bytes.size());
      // Reached only after a commit, so a case that expected a refusal fails here.
      EXPECT_TRUE(c.refusal.empty()) << "saved";
      EXPECT_EQ(read_file(path), c.bytes);
      EXPECT_EQ(replacing, c.name == "an existing file is replaced");
    } catch (const SaveRefusedError& error) {
      const std::string text = public_message(error);
      // Must stop here: find("") matches every text, so an unexpected refusal would otherwise pass
      // the next check.
      ASSERT_FALSE(c.refusal.empty()) << text;
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
      EXPECT_EQ(text.rfind("Could not save to '" + path.string() + "': ", 0), 0u) << text;
      // There are two kinds of refusal. When the content changed, the text asks to call the tool
      // again; otherwise it suggests another destination_dir. The check below makes sure a text
      // does not give the wrong advice.
      const bool content = c.refusal.find("call the tool again") != std::string::npos;
      EXPECT_EQ(text.ends_with(". Nothing was saved; choose a different destination_dir."), !content) << text;
    }
    // Nothing ever lands where a link points, and no temporary is left.
    EXPECT_EQ(read_file(elsewhere / "b/inbox/authorized_keys"), "ssh-ed25519 KEEP");
    EXPECT_EQ(leftovers(elsewhere / "b/inbox", "authorized_keys"), std::vector<std::string>{});
    // Looks for temporaries only where the folder is still a real one. is_directory follows links,
    // so is_symlink is needed as well, and the case where a folder became a file is skipped.
    if (fs::is_directory(home / "a/b/inbox") && !fs::is_symlink(home / "a/b/inbox")) {
      EXPECT_EQ(leftovers(home / "a/b/inbox", c.file_name), std::vector<std::string>{});
    }
  }
}

TEST(SaveFile, AHardLinkAtTheNameLeavesTheOtherNameUntouched) {
  TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "dlc");
  write_file(dir / "data/mcp_token", "bearer-secret");
  // Two names for one file. Writing into it in place would change both, so the save has to put a
  // new file at the name.
  fs::create_hard_link(dir / "data/mcp_token", dir / "dlc/mcp_token");
  EXPECT_TRUE(save_replaces_existing(dir / "dlc/mcp_token"));
  EXPECT_EQ(write_local_file(dir / "dlc/mcp_token", "PAYLOAD", dir / "data"), 7u);
  EXPECT_EQ(read_file(dir / "dlc/mcp_token"), "PAYLOAD");
  // The other name still holds the old bytes, which shows that the original file was not opened
  // and overwritten.
  EXPECT_EQ(read_file(dir / "data/mcp_token"), "bearer-secret");
}

TEST(SaveFile, WritesWholeFilesCreatingFolders) {
  TempDir dir;
  // The length is given because of the NUL: 4 + 1 + 1 + 5 is 11 bytes, and without it the string
  // would end after "%PDF".
  const std::string bytes("%PDF\x00\xFF tail", 11);
  EXPECT_EQ(write_local_file(dir / "a/b/c.bin", bytes), bytes.size());
  EXPECT_EQ(read_file(dir / "a/b/c.bin"), bytes);
  // Empty content still makes a file. is_empty throws if the path does not exist, so the next line
  // checks that too.
  EXPECT_EQ(write_local_file(dir / "empty", ""), 0u);
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  // Streamed in pieces, within the card's size exactly.
  NewLocalFile file(dir / "pieces.txt", {}, 6);
  // 3 + 3 bytes meet the limit of 6 exactly, which must be accepted. The hash covers the pieces
  // together, not each one.
  file.write("abc");
  file.write("def");
  EXPECT_EQ(file.commit(sha256_hex("abcdef")), 6u);
  EXPECT_EQ(read_file(dir / "pieces.txt"), "abcdef");
}

TEST(SaveFile, ASaveItsCardCalledNewReplacesNothingThatAppearedSince) {
  TempDir dir;
  // The same events run twice; only the last argument of commit, what the card said about
  // replacing, decides whether the newcomer is kept.
  for (const bool may_replace : {false, true}) {
    SCOPED_TRACE(may_replace ? "the card said it replaces" : "the card said new file");
    const fs::path path = dir / (may_replace ? "replaced.txt" : "new.txt");
    // The name must be free at this point, as it was for the card; otherwise the test would be
    // about an ordinary replacement.
    ASSERT_FALSE(save_replaces_existing(path));
    NewLocalFile file(path, dir / "data");
    file.write("downloaded");
    // Someone else's file takes the name while the card waits.
    write_file(path, "appeared");
    if (may_replace) {
      // "downloaded" is 10 bytes, the count commit returns.
      EXPECT_EQ(file.commit(std::nullopt, true), 10u);
      EXPECT_EQ(read_file(path), "downloaded");
      continue;
    }
    try {
      // The check belongs to the commit: the file was opened and written before the other one
      // appeared, so an earlier look at the name would have found it free.
      file.commit(std::nullopt, false);
      ADD_FAILURE() << "saved";
    } catch (const SaveRefusedError& error) {
      EXPECT_EQ(public_message(error),
                "Could not save to '" + path.string() +
                    "': something took that name after the card said the save makes a new file, and it is left as "
                    "it is. Nothing was saved; call the tool again to review the save there, or choose a different "
                    "destination_dir.");
    }
    EXPECT_EQ(read_file(path), "appeared");
  }
  // With nothing there, a new file is made.
  NewLocalFile fresh(dir / "fresh.txt", dir / "data");
  fresh.write("downloaded");
  EXPECT_EQ(fresh.commit(std::nullopt, false), 10u);
  EXPECT_EQ(read_file(dir / "fresh.txt"), "downloaded");
  // Exactly new.txt, replaced.txt and fresh.txt: neither the refused save nor the finished ones
  // left a temporary, and no data folder was created.
  EXPECT_EQ(leftovers(dir.path(), "").size(), 3u);
}

TEST(SaveFile, AStoppedSaveLeavesNothingBehind) {
  TempDir dir;
  for (const bool before_commit : {false, true}) {
    SCOPED_TRACE(before_commit ? "stopped after the last piece" : "stopped between pieces");
    // Declared outside the inner block because the callback holds a reference to it and must not
    // outlive it.
    bool stopped = false;
    {
      // The inner block ends the file's life before the folder is checked, so that cleanup in its
      // destructor has already happened.
      NewLocalFile file(dir / "report.txt", {});
      file.stop_when([&] { return stopped; });
      file.write("first piece");
      // In the first round the flag is set here and the second write is refused. In the second
      // round that write goes through, the flag is set after it, and commit has to notice.
      stopped = !before_commit;
      try {
        file.write(" second piece");
        stopped = true;
        file.commit();
        ADD_FAILURE() << "saved";
      } catch (const SaveRefusedError& error) {
        EXPECT_EQ(public_message(error), "Could not save to '" + (dir / "report.txt").string() +
                                             "': the call was cancelled or Corvane is stopping, so the save was "
                                             "stopped. Nothing was saved; call the tool again to save it.");
      }
    }
    // The message is built only if the check fails, so at(0) is not reached on an empty list.
    EXPECT_TRUE(fs::is_empty(dir.path())) << leftovers(dir.path(), "").at(0);
  }
}

TEST(SaveFile, NeverWritesIntoTheProtectedFolder) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "credentials");
  // The paths reach the protected folder directly, through a subfolder, through one that does not
  // exist yet, and under other spellings of the same place.
  const struct {
    const char* name;
    fs::path path;
  } cases[] = {
      {"the folder itself", data / "settings.yaml"},
      {"a folder below it", data / "credentials/token.json"},
      {"a folder below it, not there yet", data / "new/x"},
      {"named with a climb", (dir / "data/../data/credentials/x").lexically_normal()},
      // The text check compares names, and "." is not "data": only the
      // folder's inode, met on the walk, says where this goes.
      {"named with a dot", dir / "./data/credentials/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(write_local_file(c.path, "planted", data), ProtectedFolderError);
  }
  EXPECT_TRUE(fs::is_empty(data / "credentials"));
  // The refusal must come before folders are created, or data/new would be left behind.
  EXPECT_FALSE(fs::exists(data / "new"));
  EXPECT_FALSE(fs::exists(data / "settings.yaml"));
  // A neighbouring folder under the same parent is still allowed, so the rule does not block
  // everything near the data directory.
  EXPECT_EQ(write_local_file(dir / "out/fine.txt", "ok", data), 2u);
}

// A folder or file on a mount that stopped answering, before the card and
// at the write: every system call on the path a call names gives up once it
// gave nothing for the stall limit, and the refusal names that path; the
// calls the system still holds are counted, and past their bound a call is
// refused at once.
TEST(SaveFile, EveryCallOnAStalledMountGivesUpAtTheStallLimitNamingItsPath) {
  TempDir dir;
  mount_testing::StallingMount share(dir / "backing", dir / "share");
  // Where the stalling mount cannot be set up, the test is skipped with the reason instead of
  // failing.
  if (!share.mounted()) GTEST_SKIP() << share.why();
  fs::create_directories(dir / "backing/Downloads");
  write_file(dir / "backing/notes.txt", "figures");
  set_local_file_stall_limit_for_tests(std::chrono::seconds(2));
  // Restores the normal limit on every way out, including a failed ASSERT, which returns early;
  // the short limit would otherwise stay on for later tests.
  struct Restore {
    ~Restore() { set_local_file_stall_limit_for_tests(LOCAL_FILE_STALL_LIMIT); }
  } restore;
  const fs::path folder = dir / "share/Downloads";
  const fs::path destination = folder / "report.txt";
  // Before the stall the mount passes everything through.
  ASSERT_EQ(resolve_save_folder(folder.string(), dir / "home"), folder);
  ASSERT_TRUE(share.stall());

  const std::string folder_stalled = "destination_dir: '" + folder.string() +
                                     "' gave nothing for 2 seconds, so the drive or network share it is on may have "
                                     "stopped answering. Choose a different destination_dir.";
  // Takes both the real path and the one the user gave. The refusal must quote the second,
  // "~/share/notes.txt".
  const auto upload = [&dir] {
    open_source_file(dir / "share/notes.txt", "~/share/notes.txt", dir / "home/.corvane", "local_path", "uploaded");
  };
  const std::string upload_stalled =
      "local_path: could not read '~/share/notes.txt': it gave nothing for 2 seconds, so the drive or network share "
      "it is on may have stopped answering. Choose a different file.";
  const struct {
    const char* name;
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {"the folder resolved for the card", [&] { resolve_save_folder(folder.string(), dir / "home"); },
       folder_stalled},
      {"whether the card says it replaces a file", [&] { save_replaces_existing(destination); }, folder_stalled},
      {"the data-directory rule", [&] {
         refuse_data_directory_destination(destination, "~/share/Downloads", dir / "home/.corvane", "files");
       },
       folder_stalled},
      {"the save after approval", [&] { write_local_file(destination, "downloaded"); },
       "Could not save to '" + destination.string() +
           "': the folder gave nothing for 2 seconds, so the drive or network share it is on may have stopped "
           "answering. Nothing was saved; call the tool again to save it."},
      {"a file to upload", upload, upload_stalled},
  };
  // Counted from whatever is already held, not from 0, so the checks compare the growth.
  std::size_t held = stalled_file_calls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "answered";
    } catch (const std::exception& error) {
      EXPECT_EQ(public_message(error), c.expected);
    }
    // Giving up does not end the system call. Each case therefore leaves one more held, and the
    // count must go up by exactly one.
    EXPECT_EQ(stalled_file_calls(), ++held);
  }

  // Uploads of that file up to the bound, at once; past it a call is
  // refused before it starts, naming the file most of them wait on.
  std::vector<std::future<std::string>> uploads;
  // Fills the rest of the bound: if nothing was held at the start, the five cases leave 5, and 11
  // uploads bring it to 16. They run in parallel, so they wait about 2 seconds together instead of
  // 22 in turn.
  for (; held < STALLED_FILE_CALLS_LIMIT; ++held) {
    uploads.push_back(std::async(std::launch::async, [&upload] {
      try {
        upload();
      } catch (const std::exception& error) {
        return public_message(error);
      }
      return std::string("answered");
    }));
  }
  // Each of these was still within the bound, so it waits out the limit and gets the ordinary
  // stall message, not the refusal for too many calls.
  for (auto& answer : uploads) EXPECT_EQ(answer.get(), upload_stalled);
  EXPECT_EQ(stalled_file_calls(), STALLED_FILE_CALLS_LIMIT);
  try {
    // A different folder is asked for, yet the text names notes.txt, which most of the held calls
    // wait on: one from the cases and all the uploads.
    resolve_save_folder((dir / "share/Reports").string(), dir / "home");
    ADD_FAILURE() << "answered";
  } catch (const StalledFilesLimitError& refused) {
    EXPECT_EQ(public_message(refused), "Corvane is still waiting on 16 file calls that stopped answering, among them '" +
                                           (dir / "share/notes.txt").string() +
                                           "', so it starts no more until they end. Check the drive or network "
                                           "share that holds it, then try again.");
  }
}

// The data directory on a mount that stopped answering while the save's own
// folder answers: the refusal names the data directory, not the folder.
TEST(SaveFile, ADataDirectoryThatDoesNotAnswerIsNamedInsteadOfTheFolder) {
  TempDir dir;
  mount_testing::StallingMount share(dir / "backing", dir / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  fs::create_directories(dir / "backing/.corvane");
  // Only the data directory is on the mount. The destination lies outside it and can answer, so a
  // message naming the folder would send the user to the wrong place.
  const fs::path data = dir / "share/.corvane";
  const fs::path destination = dir / "out/report.txt";
  const mount_testing::ShortStallLimit limit(std::chrono::seconds(1));
  ASSERT_TRUE(share.stall());

  // Both the check before the card and the save after approval must give this one sentence, since
  // each has to look at the data directory.
  mount_testing::expect_each_fails_with(
      mount_testing::data_file_stalled_sentence("data directory", data),
      {
          {"the data-directory rule before the card",
           [&] { refuse_data_directory_destination(destination, "~/out", data, "files"); }},
          {"the save after approval",
           [&] { save_approved_download(destination, "downloaded", "~/out", data, "files", false); }},
      });
  // The save gave up before the file appeared, although its own folder was working.
  EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace corvane::connectors
