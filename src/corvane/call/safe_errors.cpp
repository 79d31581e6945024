// Which error text may leave the process, and the scrubbing of token-shaped
// secrets from client messages and log lines. Redaction is best effort and
// runs over outside text (service responses end up in log lines), so the
// patterns go through PCRE2 with a match limit, never std::regex, and a
// pathological input costs a bounded amount of work.
#include "corvane/call/safe_errors.hpp"

#include "corvane/call/answer_reader.hpp"
#include "corvane/call/call_budget.hpp"
#include "corvane/call/cancel_token.hpp"

#include "corvane/text/pcre2_handles.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane {
namespace {

// Caps the backtracking of one match attempt. No pattern here backtracks much
// on honest text; a text that needs more is hostile, and that pattern then
// counts as not matching rather than stalling the logging thread.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;

// Letters, digits and underscore, spelled out so the whole-word rule does not
// move with the PCRE2 version's idea of \w.
#define CV_WORD "[\\p{L}\\p{N}_]"
#define CV_TOKEN "[A-Za-z0-9\\-_.~+/]"

// A value that runs on into "!" and more token characters is one secret
// (Salesforce session ids look like "00D...!AQ..."), so the run after "!"
// is taken along; otherwise its tail would survive the redaction.
#define CV_VALUE CV_TOKEN "{8,}(?:!" CV_TOKEN "+)?={0,2}"

// Group 1 is the key and group 2 the separator, both kept as written.
constexpr const char* KEY_VALUE_PATTERN =
    "(?<!" CV_WORD ")"
    "((?i:authorization|bearer|access_token|refresh_token|id_token|client_secret"
    "|api[_-]?key|session_id|session_token|bootstrap|password|secret))"
    "(?!" CV_WORD ")"
    "(\\s*[:=]\\s*)"
    "\"?" CV_VALUE "\"?";

// Applied in this order after the key-and-value rule, each replaced whole.
constexpr std::array<const char*, 6> KEYLESS_PATTERNS = {
    // A bearer credential without a key in front of it; Salesforce session
    // ids travel exactly this way, so the "!" tail is taken here as well.
    "(?i:bearer)\\s+" CV_VALUE,
    // The JSON Web Token shape: three dot-joined runs. A start inside the
    // first run shares everything after it with the start before it, so a
    // failed attempt skips the run: otherwise a long run of "-" (which a
    // word may begin after) costs quadratic time.
    "(?<!" CV_WORD ")[A-Za-z0-9_-]{8,}+(*SKIP)\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}(?!" CV_WORD ")",
    // Google OAuth access token.
    "(?<!" CV_WORD ")ya29\\.[A-Za-z0-9_-]+",
    // Google OAuth refresh token.
    "(?<!" CV_WORD ")1//[A-Za-z0-9_-]+",
    // Slack bot, app, user, refresh and legacy tokens.
    "(?<!" CV_WORD ")xox[bparse]-[A-Za-z0-9-]+",
    // GitHub personal, OAuth, user-to-server, server-to-server and refresh tokens.
    "(?<!" CV_WORD ")gh[pousr]_[A-Za-z0-9]{20,}",
};

#undef CV_WORD
#undef CV_TOKEN
#undef CV_VALUE

using pcre2::Code;
using pcre2::MatchData;
using pcre2::MatchContext;

// Thrown inside this file only; redact_secrets turns it into a full redaction.
struct RedactionFailure {};

Code compile(const char* pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // MATCH_INVALID_UTF: log lines may carry invalid UTF-8 from outside; the
  // bad bytes must not stop the scrub of the rest of the line.
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code,
                          &error_offset, nullptr));
  if (!code) throw RedactionFailure{};
  // Without JIT the interpreter runs the same pattern, only slower.
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

struct Patterns {
  Code key_value;
  std::array<Code, KEYLESS_PATTERNS.size()> keyless;
  MatchContext context;

  Patterns() : key_value(compile(KEY_VALUE_PATTERN)), context(pcre2_match_context_create(nullptr)) {
    for (std::size_t i = 0; i < KEYLESS_PATTERNS.size(); ++i) keyless[i] = compile(KEYLESS_PATTERNS[i]);
    if (!context) throw RedactionFailure{};
    pcre2_set_match_limit(context.get(), MATCH_LIMIT);
  }
};

// Compiled once, thread-safely. Should compiling fail, the static stays unset
// and every call redacts its whole text.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Replaces every non-overlapping match of `code` in `text`, left to right.
// `keep_groups` says whether the key and separator groups stay before the marker.
std::string replace_all(const pcre2_code* code, pcre2_match_context* context,
                        pcre2_match_data* data, const std::string& text, bool keep_groups) {
  std::string out;
  PCRE2_SIZE offset = 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (offset < text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), offset, 0, data, context);
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_MATCHLIMIT ||
        rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      break;
    }
    if (rc < 0) throw RedactionFailure{};
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const PCRE2_SIZE start = ovector[0];
    const PCRE2_SIZE end = ovector[1];
    // No pattern here can match empty text; guard the loop all the same.
    if (end <= start) throw RedactionFailure{};
    out.append(text, offset, start - offset);
    if (keep_groups) {
      out.append(text, ovector[2], ovector[3] - ovector[2]);
      out.append(text, ovector[4], ovector[5] - ovector[4]);
    }
    out += REDACTION_MARKER;
    offset = end;
  }
  if (offset == 0) return text;
  out.append(text, offset, std::string::npos);
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  try {
    const Patterns& compiled = patterns();
    MatchData data(pcre2_match_data_create(3, nullptr));
    if (!data) throw RedactionFailure{};
    std::string result =
        replace_all(compiled.key_value.get(), compiled.context.get(), data.get(), std::string(text), true);
    for (const Code& code : compiled.keyless) {
      result = replace_all(code.get(), compiled.context.get(), data.get(), result, false);
    }
    return result;
  } catch (...) {
    // Nothing scrubbed the text, so none of it may pass.
    return std::string(REDACTION_MARKER);
  }
}

namespace {

// The fixed text of an outside answer that could not be read, when `error`
// wraps one at any depth: an answer nesting too deep, or one not of the
// form its service documents; or of what a service did to the call (a
// pause longer than it may wait, no answer within its time, an answer
// longer than Corvane reads, the daemon's stop, a change whose outcome
// never came back, a sign-in it no longer accepts). Its
// own kind shown at the top is a tool argument's, which says so itself.
std::optional<std::string> wrapped_answer_refusal(const std::exception& error) {
  std::optional<std::string> refusal;
  any_wrapped(error, [&refusal](const std::exception& wrapped) {
    if (dynamic_cast<const JsonTooDeepError*>(&wrapped) != nullptr) {
      refusal = std::string(TOO_DEEP_ANSWER_MESSAGE);
    } else if (dynamic_cast<const UnreadableAnswerError*>(&wrapped) != nullptr ||
               dynamic_cast<const ServiceBusyError*>(&wrapped) != nullptr ||
               dynamic_cast<const CallOutOfTimeError*>(&wrapped) != nullptr ||
               dynamic_cast<const AnswerTooLargeError*>(&wrapped) != nullptr ||
               dynamic_cast<const StoppingError*>(&wrapped) != nullptr ||
               dynamic_cast<const OutcomeUnknownError*>(&wrapped) != nullptr ||
               dynamic_cast<const SignInRefusedError*>(&wrapped) != nullptr) {
      // What the service did to the call, said through any client's wrapper.
      refusal = redact_secrets(wrapped.what());
    }
    return refusal.has_value();
  });
  return refusal;
}

}  // namespace

std::string public_message(const std::exception& error) {
  if (auto refusal = wrapped_answer_refusal(error)) return std::move(*refusal);
  // Our own kinds compose their text from fixed sentences; a plain runtime
  // error may wrap a service's reply, and anything from a library is unknown.
  const bool shown = dynamic_cast<const InvalidValueError*>(&error) != nullptr ||
                     dynamic_cast<const LookupFailureError*>(&error) != nullptr ||
                     dynamic_cast<const WrongTypeError*>(&error) != nullptr ||
                     dynamic_cast<const RefusalError*>(&error) != nullptr;
  if (shown) return redact_secrets(error.what());
  return std::string(GENERIC_PUBLIC_MESSAGE);
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string public_message(const std::exception_ptr& error) {
  if (!error) return std::string(GENERIC_PUBLIC_MESSAGE);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return public_message(e);
  } catch (...) {
    return std::string(GENERIC_PUBLIC_MESSAGE);
  }
}

}  // namespace corvane
