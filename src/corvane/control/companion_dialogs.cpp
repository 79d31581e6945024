// The companion's dialogs. Programs run by absolute path with an argument
// vector through the process-wide runner, so no text reaches a shell; a
// nonzero exit is the person's "no", never a failure, and anything but an
// explicit Allow refuses.
#include "corvane/control/companion_dialogs.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "corvane/control/private_files.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/platform/process_runner.hpp"

namespace corvane::web {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.companion_channel"); }

// Appended straight after the request's subject in show_dialog, hence the leading separator.
constexpr std::string_view INSTALL_A_DIALOG_PROGRAM =
    " -- install zenity or kdialog so Corvane can show its dialogs on this desktop";
constexpr std::string_view NOBODY_ANSWERED = "nobody answered the confirmation dialog -- try again";
constexpr std::string_view COULD_NOT_ASK = "could not ask for confirmation on this desktop";

// Neither Linux dialog program is installed; its text is the reply's reason.
class NoDialogProgram : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// ask_person turns each outcome into its own reply. Only accepted becomes ok_reply(), so a new
// value must get a refusal there.
enum class Answer { accepted, declined, timed_out };

// Joins the parts with a blank line between them. with_asker relies on this: it takes the first
// blank line as the end of the question, so the question must be the first part and hold no blank
// line itself.
std::string paragraphs(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) {
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

// The program's outcome; a program that could not be started is a failure.
Answer process_answer(const DialogRequest& request, const DialogLaunch& launch, std::chrono::milliseconds timeout,
                      bool allow_in_output) {
  platform::ProcessRequest run;
  run.argv = launch.argv;
  run.standard_input = launch.standard_input;
  run.timeout = timeout;
  // Kept until the dialog is closed: the program may read it late.
  std::optional<PrivateFile> text;
  // The path goes on as the last argument because linux_dialog_launch ends the kdialog message
  // command with --textbox, which takes the file as its value. An argument added after this block
  // is fine, but one added before it would be read as the file.
  if (launch.text_file) {
    text.emplace("corvane-message.txt", *launch.text_file);
    run.argv.push_back(text->path().string());
  }
  const auto result = platform::process_runner()->run(run);
  // Tested before the exit status, so a dialog nobody answered is reported as such and not as a
  // program that failed to start or as a refusal.
  if (result.timed_out) return Answer::timed_out;
  // No exit status and no timeout means there is no answer to read. Throwing lets ask_person say
  // it could not ask, instead of blaming the person for a refusal.
  if (!result.exit_status) {
    throw RuntimeError(result.start_error.empty() ? "the dialog program " + run.argv.front() + " could not be run"
                                                  : result.start_error);
  }
  if (*result.exit_status != 0) return Answer::declined;
  // osascript also exits 0 for a dialog dismissed some other way: only the
  // button it reports counts.
  if (request.kind == DialogKind::question && allow_in_output &&
      result.standard_output.find("Allow") == std::string::npos) {
    return Answer::declined;
  }
  // For a message, or a question from zenity or kdialog, exit status 0 is enough to get here. An
  // osascript question must also have printed the Allow button's name.
  return Answer::accepted;
}

Answer windows_answer(const DialogRequest& request, const DialogEnvironment& environment) {
  // Without injected boxes the fallback throws on show, and ask_person turns that into a refusal.
  const auto boxes = environment.message_boxes ? environment.message_boxes : unavailable_message_boxes();
  if (request.kind == DialogKind::question) {
    // Compared with the one Yes value, so every other result, a failure to show the box included,
    // counts as a refusal.
    return boxes->show(request.text, DIALOG_TITLE, WINDOWS_QUESTION_STYLE) == WINDOWS_ANSWER_YES ? Answer::accepted
                                                                                                  : Answer::declined;
  }
  // A Windows message box returns 0 when it could not be shown. Any other value means the person
  // saw the message, whichever way they closed it.
  return boxes->show(request.text, DIALOG_TITLE, WINDOWS_MESSAGE_STYLE) != 0 ? Answer::accepted : Answer::declined;
}

// Picks the dialog by platform; whatever is neither darwin nor win32 takes the Linux path.
// Failures leave as exceptions, which ask_person turns into replies.
Answer show_dialog(const DialogRequest& request, const DialogEnvironment& environment) {
  const std::string platform = environment.platform.value_or(current_platform());
  if (platform == "darwin") {
    return process_answer(request, osascript_launch(request.kind, request.text), environment.timeout, true);
  }
  if (platform == "win32") return windows_answer(request, environment);
  const auto exists = [&](std::string_view program) {
    if (environment.program_exists) return environment.program_exists(std::filesystem::path(program));
    // The overload with an error code does not throw, so a path that cannot be examined counts as
    // not installed and the next program is tried.
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::path(program), ignored);
  };
  // The first program found decides: kdialog is used only where zenity is absent. A zenity that
  // exists but cannot start throws from process_answer and does not fall through to kdialog.
  for (const auto program : {ZENITY, KDIALOG}) {
    if (!exists(program)) continue;
    return process_answer(request, linux_dialog_launch(program, request.kind, request.text), environment.timeout,
                          false);
  }
  // The reason reaches whoever asked (a terminal, a page): it names what the
  // dialog was for.
  throw NoDialogProgram(std::string(request.kind == DialogKind::question ? "no dialog program found to ask you about "
                                                                         : "no dialog program found to show you ") +
                        request.subject + std::string(INSTALL_A_DIALOG_PROGRAM));
}

class UnavailableMessageBoxes final : public MessageBoxes {
 public:
  int show(std::string_view, std::string_view, unsigned) override {
    throw RuntimeError("Windows message boxes cannot be shown on this platform.");
  }
};

}  // namespace

// Each case fills kind, text, subject and refusal reason in that order. The subject completes log
// lines and the missing-program message, and the refusal reason is the reply sent when the person
// says no. The question stands first so that with_asker can put the asker right below it.
DialogRequest prompt_request(CompanionPrompt prompt) {
  switch (prompt) {
    case CompanionPrompt::first_passkey:
      return {DialogKind::question,
              paragraphs({"Allow a new passkey to be enrolled for Corvane?",
                          "This is the first passkey on this install, so it will become what approving a gated "
                          "write requires.",
                          "If you did not just click \u201cAdd a passkey\u201d on the Corvane security page "
                          "yourself, choose Deny."}),
              "a first passkey enrollment", "enrollment was denied"};
    case CompanionPrompt::recovery_reissue:
      return {DialogKind::question,
              paragraphs({"Issue a new Corvane recovery code?",
                          "A recovery code removes every passkey enrolled here, so you can enroll a fresh one after "
                          "losing the old authenticator. Issuing a new code immediately stops the previous one from "
                          "working.",
                          "If you did not just ask Corvane for a recovery code yourself, choose Deny."}),
              "issuing a new recovery code", "issuing a new recovery code was denied"};
    case CompanionPrompt::terminal_sign_in:
      return {DialogKind::question,
              paragraphs({"Allow a Corvane sign-in link that can approve?",
                          "Somebody on this machine ran \u201ccorvane-app --print-sign-in-link\u201d. The link it "
                          "prints will be able to release writes Corvane is holding.",
                          "If you did not just run that command yourself, choose Deny."}),
              "a terminal sign-in link", "the sign-in link was denied"};
    case CompanionPrompt::page_sign_in:
      return {DialogKind::question,
              paragraphs({"Open Corvane, with a sign-in that can approve?",
                          "Something on this machine asked Corvane's companion to open your approvals or settings "
                          "page. The link it opens will be able to release writes Corvane is holding.",
                          "If you did not just ask to open Corvane's approvals or settings yourself, choose Deny."}),
              "opening Corvane with a sign-in that can approve", "opening Corvane was denied"};
  }
  throw InvalidValueError("Unknown companion prompt.");
}

// Builds the line that tells the person who asked. For example, "process 4242 my app" on a
// separated install gives: Asked by process 4242 (“my?app”) on this machine. It is not Corvane's
// companion.
std::string asked_by_paragraph(std::string_view asked_by, bool separated, CompanionPrompt prompt) {
  // The companion's name counts only on a separated install, since elsewhere its account cannot be
  // told from other programs'. Otherwise the checks below decide.
  if (asked_by == ASKED_BY_COMPANION && separated) {
    return "Asked by Corvane's companion: its menu, or corvane-companion run on this machine.";
  }
  constexpr std::string_view PROCESS = "process ";
  if (asked_by.starts_with(PROCESS)) {
    const auto rest = asked_by.substr(PROCESS.size());
    const auto space = rest.find(' ');
    // Without a space the position is npos and substr takes the whole rest, so a bare process
    // number works too.
    const auto pid = rest.substr(0, space);
    // One to ten digits, enough for any 32-bit number (4294967295 has ten). Anything else falls
    // through to the general wording, so free text cannot pose as a process number.
    const bool digits = !pid.empty() && pid.size() <= 10 &&
                        std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // The name is the program's own choice: only safe characters are shown.
      std::string name;
      if (space != std::string_view::npos) {
        // At most 32 bytes are kept, so a long name cannot push the rest of the question off the
        // screen. Unsafe bytes are replaced one by one, not dropped, which leaves a visible trace:
        // a space or a quote becomes a question mark.
        for (const char c : rest.substr(space + 1).substr(0, 32)) {
          // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can
          // be.
          const bool safe = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+';
          name += safe ? c : '?';
        }
      }
      std::string text = "Asked by process " + std::string(pid);
      // A missing name, or a number followed by nothing but the space, leaves out the brackets.
      if (!name.empty()) text += " (\u201c" + name + "\u201d)";
      text += " on this machine.";
      if (separated) text += " It is not Corvane's companion.";
      return text;
    }
  }
  if (prompt == CompanionPrompt::first_passkey) return "Asked from Corvane's security page, in a browser.";
  return "Asked by a program Corvane could not name.";
}

DialogRequest with_asker(DialogRequest request, std::string_view paragraph) {
  const auto question_end = request.text.find("\n\n");
  const std::string inserted = "\n\n" + std::string(paragraph);
  if (question_end == std::string::npos) {
    request.text += inserted;
  } else {
    // Inserting before the existing blank line keeps it as the separator for what follows: "Q",
    // blank line, "A" becomes "Q", blank line, asker, blank line, "A".
    request.text.insert(question_end, inserted);
  }
  return request;
}

DialogRequest recovery_code_request(std::string_view code) {
  // The kind must stay message: linux_dialog_launch puts a question's text on the command line,
  // where other accounts could read the code.
  return {DialogKind::message,
          paragraphs({"Your Corvane recovery code:", code,
                      "Write it down somewhere safe. It is shown once, it will not be shown again, and it is the only "
                      "way back in if you lose every passkey enrolled on this install -- using it removes them all "
                      "so you can enroll a new one.",
                      "Corvane can issue a replacement from its menu at any time; doing that stops this code from "
                      "working."}),
          "a recovery code", "the recovery code could not be shown on this desktop"};
}

// Accepts four groups of four uppercase hex digits joined by hyphens, such as 01AB-23CD-45EF-6789:
// 16 digits and 3 hyphens make 19. Lower case is refused, not converted.
bool is_recovery_code_form(std::string_view value) {
  if (value.size() != 19) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Within 19 characters this holds at indexes 4, 9 and 14, the places of the hyphens.
    if (i % 5 == 4) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<MessageBoxes> unavailable_message_boxes() {
  static const auto boxes = std::make_shared<UnavailableMessageBoxes>();
  return boxes;
}

// Makes an AppleScript string literal, so text cannot end the literal and run as script. A quote
// becomes backslash quote, and a backslash is doubled.
std::string applescript_string(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  // Line ends last, so the backslash they add is not doubled.
  std::string quoted = "\"";
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\r') {
      // Skips the second half of a CR LF pair, so it gives one line break and not two.
      if (i + 1 < escaped.size() && escaped[i + 1] == '\n') ++i;
      quoted += "\\n";
    } else if (escaped[i] == '\n') {
      quoted += "\\n";
    } else {
      quoted += escaped[i];
    }
  }
  return quoted + "\"";
}

DialogLaunch osascript_launch(DialogKind kind, std::string_view text) {
  const std::string title = applescript_string(DIALOG_TITLE);
  std::string script = "display dialog " + applescript_string(text);
  if (kind == DialogKind::question) {
    // Deny is both the default and the cancel button, so Return and Escape refuse. Cancelling
    // makes osascript exit nonzero, while Allow exits 0 and prints the button's name, which
    // process_answer looks for.
    script += " buttons {\"Deny\", \"Allow\"} default button \"Deny\" cancel button \"Deny\" with title " + title +
              " with icon caution";
  } else {
    script += " buttons {\"OK\"} default button \"OK\" with title " + title;
  }
  // Without -e or a script file, osascript reads its script from standard input.
  return {{std::string(OSASCRIPT_PROGRAM)}, script + "\n", std::nullopt};
}

DialogLaunch linux_dialog_launch(std::string_view program, DialogKind kind, std::string_view text) {
  const std::string title = "--title=" + std::string(DIALOG_TITLE);
  // A question's text is one of the fixed prompts; a message may carry a
  // recovery code, which only standard input or a private file may hold.
  if (program == ZENITY) {
    if (kind == DialogKind::question) {
      // With --no-markup zenity shows characters such as < and & as they are instead of reading
      // them as Pango markup.
      return {{std::string(ZENITY), "--question", "--no-markup", title, "--text=" + std::string(text),
               "--ok-label=Allow", "--cancel-label=Deny"},
              "",
              std::nullopt};
    }
    // Given no file name, --text-info reads its text from standard input, which keeps a recovery
    // code off the command line.
    return {{std::string(ZENITY), "--text-info", title}, std::string(text), std::nullopt};
  }
  if (program == KDIALOG) {
    if (kind == DialogKind::question) {
      return {{std::string(KDIALOG), title, "--warningyesno", std::string(text), "--yes-label=Allow",
               "--no-label=Deny"},
              "",
              std::nullopt};
    }
    // --textbox shows a file, so the text travels in the third field and process_answer writes it
    // to a private file and appends the path.
    return {{std::string(KDIALOG), title, "--textbox"}, "", std::string(text)};
  }
  throw InvalidValueError("Unknown dialog program " + std::string(program) + ".");
}

// Shows the dialog and reduces every outcome to one reply line. Callers compare it with
// ok_reply(), so an exception caught here counts as a refusal.
std::string ask_person(const DialogRequest& request, const DialogEnvironment& environment) {
  Answer answer;
  try {
    answer = show_dialog(request, environment);
  } catch (const NoDialogProgram& e) {
    log()->warn("Companion could not show a dialog: {}", e.what());
    // This text goes back to the requester because it says what to install. It needs its own
    // handler ahead of the general one, which would replace it with a fixed reason.
    return error_reply(e.what());
  } catch (const std::exception& e) {
    log()->error("Companion could not show the {} dialog: {}", request.subject, e.what());
    // The details stay in the log and the requester gets a fixed reason.
    return error_reply(COULD_NOT_ASK);
  }
  switch (answer) {
    case Answer::timed_out:
      log()->warn("Nobody answered the {} dialog within {}s.", request.subject,
                  std::chrono::duration_cast<std::chrono::seconds>(environment.timeout).count());
      return error_reply(NOBODY_ANSWERED);
    case Answer::declined:
      log()->warn("A dialog about {} was not accepted.", request.subject);
      return error_reply(request.refusal_reason);
    case Answer::accepted:
      break;
  }
  return ok_reply();
}

}  // namespace corvane::web
