// Signing in to a person's own Telegram account, step by step: a login code
// for a phone number, the code, and, for an account with two-step
// verification, its password. The settings dialog runs one step per
// request; the terminal sign-in of --telegram-setup runs them in a row.
//
// A sign-in runs on a database directory of its own beside the session
// (SIGN_IN_SUFFIX), so the working session, and the connector using it,
// carry on untouched while the person types; only a completed sign-in
// moves its directory into the session's place, and the session it
// replaces is then signed out. A wrong number, a cancelled dialog or an
// interrupted terminal leaves the working session as it was, and no
// directory that counts as signed in.
//
// TDLib keeps a login in progress in its live instance, so send_code leaves
// its instance open and answers an opaque token (where MTProto would answer
// a phone code hash); the later steps continue on the instance kept for
// that session. The instance is closed when the sign-in completes, when it
// is left idle for SIGN_IN_IDLE_LIMIT, or when a new send_code starts over.
// Every step blocks; the library's errors (wrong code, flood wait, invalid
// number) pass through with TDLib's text, a failed code or password leaves
// the sign-in at that step, and a step Telegram does not answer in time
// (no network) fails with TELEGRAM_UNREACHABLE.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/connectors/telegram/td_library.hpp"

namespace corvane::connectors::telegram {

// What sign_in answers instead of a display name when the password is next.
inline constexpr std::string_view NEEDS_2FA = "NEEDS_2FA";
inline constexpr std::chrono::seconds SIGN_IN_IDLE_LIMIT{3600};
// The sign-in's own directory is the session path with this appended.
inline constexpr std::string_view SIGN_IN_SUFFIX = ".sign-in";
inline constexpr std::string_view TELEGRAM_UNREACHABLE =
    "Telegram could not be reached. Check the network connection and try again.";

// The code or password step of a sign-in that is no longer open: closed
// after an hour without activity, or replaced by a newer one.
class SignInClosedError : public TelegramClientError {
 public:
  using TelegramClientError::TelegramClientError;
};

struct AppCredentials {
  std::int64_t api_id = 0;
  std::string api_hash;
};

// Where libtdjson is loaded from: the telegram.tdjson_path setting, by
// default where scripts/install-deps puts it. Process-wide.
std::filesystem::path default_tdjson_path();
void set_tdjson_path(std::filesystem::path path);
std::filesystem::path tdjson_path();
// The library at tdjson_path(), loaded on first use.
std::shared_ptr<TdLibrary> tdjson();

// Answers the token the next step needs.
std::string send_code(const std::string& phone, const std::filesystem::path& session_file, const AppCredentials& app);
// Answers the display name, or NEEDS_2FA. Throws SignInClosedError when
// no sign-in of `session_file` is open with `token`.
std::string sign_in(const std::string& phone, const std::string& code, const std::string& token,
                    const std::filesystem::path& session_file, const AppCredentials& app);
// Answers the display name. Throws SignInClosedError as sign_in.
std::string sign_in_2fa(const std::string& password, const std::filesystem::path& session_file,
                        const AppCredentials& app);

// The terminal sign-in: asks on `out` and reads from `in` the phone number,
// the code and (when needed) the password, asking again after a wrong code
// or password. Throws TelegramClientError when it cannot complete.
void authorize_interactive(const AppCredentials& app, const std::filesystem::path& session_file, std::istream& in,
                           std::ostream& out);

// Tests: the sign-ins kept open now.
std::size_t open_sign_ins();
// Tests: how long an abandoned sign-in is kept (SIGN_IN_IDLE_LIMIT).
void set_sign_in_idle_limit(std::chrono::milliseconds limit);

}  // namespace corvane::connectors::telegram
