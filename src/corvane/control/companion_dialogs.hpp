// The companion's ask-a-person step: the fixed texts it may put in front of
// the person at the desktop, the dialog program each platform uses, and the
// one reply line each outcome becomes. No text taken from a request is ever
// shown, except a recovery code that matches the exact form mint produces.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/control/control_channel.hpp"

namespace corvane::web {

inline constexpr std::string_view DIALOG_TITLE = "Corvane";
inline constexpr std::string_view ZENITY = "/usr/bin/zenity";
inline constexpr std::string_view KDIALOG = "/usr/bin/kdialog";
inline constexpr std::string_view OSASCRIPT_PROGRAM = "/usr/bin/osascript";
// MessageBoxW styles: Yes/No, warning icon, No as default, set-foreground;
// and OK with the information icon, set-foreground. IDYES is 6.
inline constexpr unsigned WINDOWS_QUESTION_STYLE = 0x10134;
inline constexpr unsigned WINDOWS_MESSAGE_STYLE = 0x10040;
inline constexpr int WINDOWS_ANSWER_YES = 6;

enum class DialogKind { question, message };

// The questions the companion asks; each has its text, log subject and
// refusal reason.
enum class CompanionPrompt { first_passkey, recovery_reissue, terminal_sign_in, page_sign_in };

struct DialogRequest {
  DialogKind kind = DialogKind::question;
  std::string text;
  std::string subject;         // for the log: "a first passkey enrollment"
  std::string refusal_reason;  // the reply's reason when not accepted
};

DialogRequest prompt_request(CompanionPrompt prompt);
// The paragraph that says who asked, for `asked_by` as a request line
// names it (ASKED_BY_COMPANION, "process <pid> <name>", else unknown).
// "companion" counts only where `separated` says the companion can be told
// apart; there a process is said not to be it. An unknown asker of a first
// passkey is the security page, whose request carries no name.
std::string asked_by_paragraph(std::string_view asked_by, bool separated, CompanionPrompt prompt);
// `request` with that paragraph after its question.
DialogRequest with_asker(DialogRequest request, std::string_view paragraph);
// The message that shows a recovery code; the caller checks its form first.
DialogRequest recovery_code_request(std::string_view code);

// Four groups of four of 0-9 and A-F (upper case only) joined by "-", and
// nothing else.
bool is_recovery_code_form(std::string_view value);

// Windows message boxes. Only a Windows build can show one; the default
// says so by throwing, which the ask-a-person step reports as a failure.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows a box with no owner window and returns what MessageBoxW returns.
  // Blocks until answered. Throws RuntimeError when none can be shown.
  virtual int show(std::string_view text, std::string_view title, unsigned style) = 0;
};
std::shared_ptr<MessageBoxes> unavailable_message_boxes();

// What the dialogs depend on outside this process; unset members take the
// real machine's.
struct DialogEnvironment {
  std::optional<std::string> platform;  // none: current_platform()
  std::function<bool(const std::filesystem::path&)> program_exists;
  std::shared_ptr<MessageBoxes> message_boxes;
  std::chrono::milliseconds timeout{std::chrono::seconds(CONFIRM_DIALOG_TIMEOUT_SECONDS)};
};

// The text as an AppleScript string literal, quotes included.
std::string applescript_string(std::string_view text);

// How a dialog program is started. Every account reads every command line,
// so a message's text (a recovery code) never goes into argv: osascript
// reads its script from standard input, zenity its text, and kdialog reads
// it from a private file (`text_file`: its contents, whose path the caller
// appends to argv).
struct DialogLaunch {
  std::vector<std::string> argv;
  std::string standard_input;
  std::optional<std::string> text_file;
};
// The launch for macOS, and zenity's or kdialog's (`program` is ZENITY or
// KDIALOG).
DialogLaunch osascript_launch(DialogKind kind, std::string_view text);
DialogLaunch linux_dialog_launch(std::string_view program, DialogKind kind, std::string_view text);

// Puts the dialog in front of the person and turns the outcome into one
// reply line: "OK\n" only for an explicit Allow (a message: shown and
// acknowledged); every other outcome is an "ERROR <reason>\n" and is logged.
std::string ask_person(const DialogRequest& request, const DialogEnvironment& environment);

}  // namespace corvane::web
