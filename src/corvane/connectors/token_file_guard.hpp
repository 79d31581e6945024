// The one way a service client keeps a token file: every refresh and every
// sign-in of a file goes through its process-wide guard, and a refreshed
// record the file refuses to take (a read-only folder, a full disk) stays
// in memory, is used by every client of the file, and is written again at
// the next refresh. A rotating provider has already spent the file's
// refresh token, so dropping the fresh one would lose the sign-in; failing
// the call would stop a connector (or the daemon's start) over a file.
//
// While a renewed refresh token is held only in memory, a standing notice
// (standing_notices.hpp) says so and what a stop would cost, and
// save_unsaved_tokens writes it as soon as the file takes it: the daemon
// calls it every few seconds and once more at stop.
//
// Every file that has a guard is a source of live secrets (live_secrets.hpp):
// its record on disk, a record kept in memory, read without waiting on a
// refresh, and each record a refresh or a sign-in replaced until its access
// token expires (the time the record names, else an hour after it was
// replaced): a replaced access token still opens the account until then.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/held_file_calls.hpp"

namespace corvane::connectors {

struct TokenFileGuard {
  // Held from reading the file's refresh token to storing the new record,
  // so two refreshes never present one rotating token.
  std::mutex mutex;
  // Under `mutex`: a record the file refused, and the file's text at that
  // moment (nullopt: there was none). The record wins while the file still
  // holds that text; a file written since (a sign-in) wins over it.
  std::optional<std::string> unsaved_text;
  std::optional<std::string> file_text_when_unsaved;
  // Under `mutex`, with `unsaved_text`: whose sign-in it is, for the log
  // and the notice, and whether its refresh token differs from the file's
  // (only then does a stop lose the sign-in).
  std::string service;
  std::string principal_id;
  bool rotated_unsaved = false;
  // Under `mutex`: a refresh token the service refused. Presenting it again
  // cannot succeed; a sign-in or a refresh that saves the file forgets it.
  std::string refused_refresh_token;
  // A copy of `unsaved_text` for the secret scan, which must not wait on a
  // refresh holding `mutex`.
  std::mutex kept_mutex;
  std::optional<std::string> kept_copy;
  // Under `kept_mutex`: replaced records whose access token may still be
  // valid, and the clock that says until when.
  struct Replaced {
    std::string text;
    std::chrono::system_clock::time_point until;
  };
  std::vector<Replaced> replaced;
  std::shared_ptr<const Clock> clock = system_clock();
};

// The file calls on the sign-in files. They share one folder, which may be
// a mount of its own: once a call is given up on at the stall limit and
// still held, the rest are refused at once instead of each waiting out the
// limit in turn (a start would otherwise wait once per service).
const HeldFileCalls& token_file_calls();

// "Corvane's sign-in file <path> ...", for a call on `token_file` that gave
// nothing for the stall limit or was refused while an earlier one is held.
[[noreturn]] void throw_token_file_stalled(const std::filesystem::path& token_file, const FileStalledError& stalled);

// Runs `call` (system calls on `token_file`; it owns what it touches) among
// token_file_calls. A stall or a refusal throws DataFileStalledError naming
// the file: a sign-in that could not be looked at never counts as one.
template <class Call>
auto on_token_file(const std::filesystem::path& token_file, Call call) -> decltype(call()) {
  try {
    return token_file_calls().run(token_file.string(), std::move(call));
  } catch (const FileStalledError& stalled) {
    throw_token_file_stalled(token_file, stalled);
  }
}

// One per token file (by its absolute, normalised path) for the life of the
// process. The first call also makes the file's secrets count as live, so a
// holder calls it as soon as it knows the file: a token nobody has read yet
// still opens the account. A path that cannot be looked at (its folder
// stopped answering) is keyed as written, made absolute.
std::shared_ptr<TokenFileGuard> token_file_guard(const std::filesystem::path& token_file);

// Under the guard's lock: the record to use, the kept one while the file
// still holds what it held when it refused it, else the file's text;
// nullopt without either. A file that exists but cannot be read, or is no
// regular file of token size, throws InvalidValueError with the reason.
std::optional<std::string> current_token_text(TokenFileGuard& guard, const std::filesystem::path& token_file);

// current_token_text under the file's own guard, for a client loading its
// record.
std::optional<std::string> read_token_text(const std::filesystem::path& token_file);

// Under the guard's lock: writes `text` owner-only and atomically and
// forgets a kept record. A refused write keeps `text` instead, logs a
// warning naming `service` and the file, and returns false; it never throws.
// `before`, when given, is the record the refresh replaced, as
// current_token_text gave it before the grant; the write then reads nothing
// first.
bool store_refreshed_token(TokenFileGuard& guard, const std::filesystem::path& token_file, const std::string& text,
                           std::string_view service, const std::optional<std::string>* before = nullptr);

// Under the guard's lock: notes that the service refused `refresh_token`,
// and has `text` (which says the sign-in must be renewed, and how) stand
// on corvane_status and the settings page until a sign-in saves the file
// or a refresh succeeds.
void note_refresh_refused(TokenFileGuard& guard, const std::filesystem::path& token_file,
                          const std::string& refresh_token, std::string text);

// Writes every record a refused write kept in memory, each under its
// guard's lock (one the file no longer goes with, since a sign-in wrote it
// since, is dropped). Answers how many are still unsaved. Never throws.
std::size_t save_unsaved_tokens();

// A sign-in's save (takes the guard's lock): the write's failure is thrown,
// since the person must learn that nothing was saved; a success replaces
// any record a refused write left in memory. Both writes first keep a file
// that holds no whole record aside (kept_files) instead of writing over it.
void save_token_text(const std::filesystem::path& token_file, const std::string& text);

}  // namespace corvane::connectors
