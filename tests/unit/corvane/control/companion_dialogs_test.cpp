/*
 * Checks how ask_person turns a dialog request into one run of a desktop program, or one Windows
 * message box, and turns the result into a one-line OK or ERROR reply. The string escaping and the
 * recovery code check are tested on their own. Most tests are tables whose cases build a
 * DialogEnvironment naming the platform and the programs it has. A recording runner or message box
 * stands in for the real one, so its answer must be set before ask_person is called, and what it
 * recorded is read afterwards.
 */
#include "corvane/control/companion_dialogs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "corvane/web/companion_fakes.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

using corvane::testing::exited;
using corvane::testing::LogCapture;
using corvane::testing::not_started;
using corvane::testing::RecordingMessageBoxes;
using corvane::testing::ScopedRecordingRunner;
using corvane::testing::timed_out;
using Argv = std::vector<std::string>;

// The lambda keeps its own copy of the set, so the environment stays usable after the argument is
// gone. Paths are compared as whole strings, so a case has to spell out "/usr/bin/zenity", and an
// empty set stands for a desktop with no dialog program. Tests for other platforms start from this
// and overwrite `platform`.
DialogEnvironment linux_with(std::set<std::string> programs) {
  DialogEnvironment environment;
  environment.platform = "linux";
  environment.program_exists = [programs](const std::filesystem::path& path) {
    return programs.count(path.string()) > 0;
  };
  return environment;
}

// The text holds quotes and a blank line so that each way of passing it on has something to get
// wrong. The subject comes back in log lines and in the reply for a missing program, and the last
// string comes back after "ERROR " when the person refuses.
DialogRequest request_of(DialogKind kind) {
  return {kind, "Say \"hi\"\n\nthen go", "a test subject", "the test was refused"};
}

// The expected values are raw strings, so \n in them is a backslash and the letter n, not a line
// end. Backslashes from the input are doubled, but those added by the escaping must not be: \"
// becomes \\\". A CR LF pair counts once, so CR, CR, LF gives two line ends, not three.
TEST(CompanionDialogs, AppleScriptStringsEscapeBackslashesQuotesAndLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", "Allow?", R"("Allow?")"},
      {"backslash doubled", R"(a\b)", R"("a\\b")"},
      {"quote escaped", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash before quote", R"(\")", R"("\\\"")"},
      {"LF", "a\nb", R"("a\nb")"},
      {"CR LF is one line end", "a\r\nb", R"("a\nb")"},
      {"lone CR", "a\rb", R"("a\nb")"},
      {"blank line", "a\n\nb", R"("a\n\nb")"},
      {"CR then CR LF", "a\r\r\nb", R"("a\n\nb")"},
      {"backslash before a line end", "a\\\nb", R"("a\\\nb")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applescript_string(c.text), c.expected);
  }
}

TEST(CompanionDialogs, RunsThePlatformsProgramWithOneArgumentPerOption) {
  const std::string text = "Say \"hi\"\n\nthen go";
  // The same text as AppleScript source: quotes escaped, and both line ends written as \n, so the
  // script sent to osascript stays on one line.
  const std::string osascript_text = R"("Say \"hi\"\n\nthen go")";
  // A message's text may be a recovery code: it reaches the program through
  // standard input or a private file, never its arguments.
  struct Case {
    const char* name;
    std::string platform;
    std::set<std::string> programs;
    DialogKind kind;
    Argv expected;
    std::string input;
    // When set, the program gets one more argument than `expected` lists: the path of the file
    // with the text. The table leaves it out and the loop checks it separately.
    bool text_in_file;
  };
  // The question cases name Deny as both default and cancel button for osascript, so pressing
  // Return or Escape refuses. osascript is given no arguments because it then reads its script
  // from standard input, and zenity's --text-info likewise reads its text there. The freebsd case
  // also shows that the zenity path is not limited to "linux".
  const std::vector<Case> cases = {
      {"zenity question",
       "linux",
       {"/usr/bin/zenity"},
       DialogKind::question,
       {"/usr/bin/zenity", "--question", "--no-markup", "--title=Corvane", "--text=" + text, "--ok-label=Allow",
        "--cancel-label=Deny"},
       "",
       false},
      {"zenity message", "linux", {"/usr/bin/zenity"}, DialogKind::message,
       {"/usr/bin/zenity", "--text-info", "--title=Corvane"}, text, false},
      {"zenity preferred over kdialog", "freebsd", {"/usr/bin/zenity", "/usr/bin/kdialog"}, DialogKind::message,
       {"/usr/bin/zenity", "--text-info", "--title=Corvane"}, text, false},
      {"kdialog question",
       "linux",
       {"/usr/bin/kdialog"},
       DialogKind::question,
       {"/usr/bin/kdialog", "--title=Corvane", "--warningyesno", text, "--yes-label=Allow", "--no-label=Deny"},
       "",
       false},
      {"kdialog message", "linux", {"/usr/bin/kdialog"}, DialogKind::message,
       {"/usr/bin/kdialog", "--title=Corvane", "--textbox"}, "", true},
      {"osascript question",
       "darwin",
       {},
       DialogKind::question,
       {"/usr/bin/osascript"},
       "display dialog " + osascript_text +
           R"( buttons {"Deny", "Allow"} default button "Deny" cancel button "Deny" with title "Corvane" with icon caution)" +
           "\n",
       false},
      {"osascript message",
       "darwin",
       {},
       DialogKind::message,
       {"/usr/bin/osascript"},
       "display dialog " + osascript_text + R"( buttons {"OK"} default button "OK" with title "Corvane")" + "\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRecordingRunner runner;
    // What the program would find in its file while it runs, and its mode.
    std::string file_text;
    unsigned file_mode = 0;
    // Runs in place of the program, while ask_person is still waiting for it. The file has to be
    // read here because it must be gone once ask_person returns.
    runner->respond([&](const platform::ProcessRequest& request) {
      // The last argument is a file path only if the count is right, for example three expected
      // arguments plus one. With another count nothing is read, and the size assertion below
      // reports it.
      if (c.text_in_file && request.argv.size() == c.expected.size() + 1) {
        file_text = corvane::testing::read_file(request.argv.back());
        struct stat st {};
        // The mask drops the file type bits and keeps the permissions. If stat fails, file_mode
        // stays 0 and the check for 0600 fails too.
        if (::stat(request.argv.back().c_str(), &st) == 0) file_mode = st.st_mode & 0777;
      }
      return exited(0);
    });
    // The macOS cases pass an empty set, so they also require osascript to be run without
    // program_exists having reported it.
    auto environment = linux_with(c.programs);
    environment.platform = c.platform;
    ask_person(request_of(c.kind), environment);
    const auto requests = runner->requests();
    ASSERT_EQ(requests.size(), 1u);
    // A copy, so the file path can be taken off the end and the rest compared with `expected`. The
    // size is asserted first because the checks on the last argument mean nothing if the path is
    // absent.
    Argv argv = requests[0].argv;
    if (c.text_in_file) {
      ASSERT_EQ(argv.size(), c.expected.size() + 1);
      EXPECT_EQ(file_text, text);
      EXPECT_EQ(file_mode, 0600u);
      EXPECT_FALSE(std::filesystem::exists(argv.back())) << "the text file outlived its dialog";
      argv.pop_back();
    }
    EXPECT_EQ(argv, c.expected);
    EXPECT_EQ(requests[0].standard_input, c.input);
    EXPECT_EQ(requests[0].timeout, std::chrono::seconds(90));
  }
}

// Exit status 0 is enough for zenity, but a macOS question also needs "Allow" in the output:
// status 0 with "button returned:" and no name is a refusal. Other exit statuses, 1 and 255 alike,
// give the request's own refusal text. A time-out and a program that did not start each have their
// own reply, so the person can tell them from a denial.
TEST(CompanionDialogs, EveryOutcomeButAnExplicitAllowRefuses) {
  struct Case {
    const char* name;
    std::string platform;
    DialogKind kind;
    platform::ProcessResult result;
    std::string reply;
    // A part of the log that must appear. An empty string means the log is not checked, not that
    // it must be empty.
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"allowed", "linux", DialogKind::question, exited(0), "OK\n", ""},
      {"denied", "linux", DialogKind::question, exited(1), "ERROR the test was refused\n",
       "A dialog about a test subject was not accepted."},
      {"dialog program's own error status", "linux", DialogKind::question, exited(255),
       "ERROR the test was refused\n", "was not accepted"},
      {"message acknowledged", "linux", DialogKind::message, exited(0), "OK\n", ""},
      {"message not shown", "linux", DialogKind::message, exited(1), "ERROR the test was refused\n",
       "was not accepted"},
      {"unanswered", "linux", DialogKind::question, timed_out(),
       "ERROR nobody answered the confirmation dialog -- try again\n",
       "Nobody answered the a test subject dialog within 90s."},
      {"program would not start", "linux", DialogKind::question, not_started(),
       "ERROR could not ask for confirmation on this desktop\n", "Companion could not show the a test subject dialog"},
      {"macOS Allow", "darwin", DialogKind::question, exited(0, "button returned:Allow\n"), "OK\n", ""},
      {"macOS exit 0 without Allow", "darwin", DialogKind::question, exited(0, "button returned:\n"),
       "ERROR the test was refused\n", "was not accepted"},
      {"macOS Deny as cancel", "darwin", DialogKind::question, exited(1), "ERROR the test was refused\n",
       "was not accepted"},
      {"macOS message", "darwin", DialogKind::message, exited(0, "button returned:OK\n"), "OK\n", ""},
      {"macOS unanswered", "darwin", DialogKind::question, timed_out(),
       "ERROR nobody answered the confirmation dialog -- try again\n", "Nobody answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRecordingRunner runner;
    runner->answer(c.result);
    // Has to exist before ask_person runs, or the lines it logs would be missed.
    LogCapture logs;
    auto environment = linux_with({"/usr/bin/zenity"});
    environment.platform = c.platform;
    EXPECT_EQ(ask_person(request_of(c.kind), environment), c.reply);
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(c.logged));
    }
  }
}

// The reply depends on the kind, "to ask you about" or "to show you", while the log check stops at
// the words both share. The empty request list shows that no program is tried on the off chance.
TEST(CompanionDialogs, WithoutZenityOrKdialogTheReasonSaysWhatToInstall) {
  struct Case {
    DialogKind kind;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {DialogKind::question,
       "ERROR no dialog program found to ask you about a test subject -- install zenity or kdialog so Corvane can "
       "show its dialogs on this desktop\n"},
      {DialogKind::message,
       "ERROR no dialog program found to show you a test subject -- install zenity or kdialog so Corvane can show "
       "its dialogs on this desktop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScopedRecordingRunner runner;
    LogCapture logs;
    EXPECT_EQ(ask_person(request_of(c.kind), linux_with({})), c.reply);
    EXPECT_TRUE(runner->requests().empty());
    EXPECT_TRUE(logs.contains("Companion could not show a dialog: no dialog program found to "));
  }
}

TEST(CompanionDialogs, WindowsMessageBoxesAnswerByStyleAndReturnValue) {
  struct Case {
    const char* name;
    DialogKind kind;
    // What the box returns. For a question, 6 is Yes and 7 is No; for a message, 1 is OK and 0
    // means the box failed, which must count as a refusal.
    int answer;
    unsigned style;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"Yes", DialogKind::question, 6, 0x10134, "OK\n"},
      {"No", DialogKind::question, 7, 0x10134, "ERROR the test was refused\n"},
      {"OK pressed", DialogKind::message, 1, 0x10040, "OK\n"},
      {"box failed", DialogKind::message, 0, 0x10040, "ERROR the test was refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRecordingRunner runner;
    auto boxes = std::make_shared<RecordingMessageBoxes>(c.answer);
    DialogEnvironment environment;
    environment.platform = "win32";
    environment.message_boxes = boxes;
    EXPECT_EQ(ask_person(request_of(c.kind), environment), c.reply);
    EXPECT_EQ(boxes->calls, 1);
    EXPECT_EQ(boxes->style, c.style);
    EXPECT_EQ(boxes->title, "Corvane");
    // The box takes the text as it is, with its quotes and line ends unescaped, and no process is
    // started beside it.
    EXPECT_EQ(boxes->text, request_of(c.kind).text);
    EXPECT_TRUE(runner->requests().empty());
  }
}

// message_boxes is left unset here. The reply is the same as for a program that would not start,
// so the caller gets a refusal instead of a crash.
TEST(CompanionDialogs, WindowsWithoutMessageBoxesCannotAsk) {
  DialogEnvironment environment;
  environment.platform = "win32";
  EXPECT_EQ(ask_person(request_of(DialogKind::question), environment),
            "ERROR could not ask for confirmation on this desktop\n");
}

// The whole string must be four groups of four hex digits joined by hyphens, with capital letters:
// 19 characters. Each rejected value breaks this in one way, such as a leading space, a fifth
// group, the G in "4E5G", or a last group of three.
TEST(CompanionDialogs, RecoveryCodeFormIsExact) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"0A1B-2C3D-4E5F-6789", true},
      {"FFFF-0000-AAAA-9999", true},
      {"0a1b-2c3d-4e5f-6789", false},
      {"0A1B-2C3D-4E5F-6789-ABCD", false},
      {"0A1B-2C3D-4E5F-6789 now", false},
      {" 0A1B-2C3D-4E5F-6789", false},
      {"0A1B-2C3D-4E5F-678", false},
      {"0A1B_2C3D_4E5F_6789", false},
      {"0A1B-2C3D-4E5G-6789", false},
      {"0A1B2C3D4E5F6789", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_recovery_code_form(c.value), c.accepted);
  }
}

}  // namespace
}  // namespace corvane::web
