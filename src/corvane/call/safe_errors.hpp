// What error text may leave the process, and scrubbing of token-shaped
// secrets from any text (client messages and log lines alike).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view GENERIC_PUBLIC_MESSAGE =
    "Tool call failed. See the Corvane log for details.";
inline constexpr std::string_view REDACTION_MARKER = "[REDACTED]";
// For a service's answer refused for nesting too deep, whatever wraps it.
inline constexpr std::string_view TOO_DEEP_ANSWER_MESSAGE =
    "The service's answer could not be read: it nests more than 128 levels deep.";

// The text a client may see for this error: the redacted own text of the
// invalid-value, lookup, wrong-type and named-refusal kinds; the generic
// sentence for anything else, library exceptions included; and
// TOO_DEEP_ANSWER_MESSAGE when the error wraps (std::throw_with_nested) an
// outside answer that nested too deep, or the fixed text of a wrapped
// UnreadableAnswerError (an answer not of its service's form).
std::string public_message(const std::exception& error);
std::string public_message(const std::exception_ptr& error);

// The raw what() of a stored exception ("unknown error" for a non-standard
// one); for logs, after redaction, never for a client.
std::string exception_text(const std::exception_ptr& error);

// The text with key-and-value secrets and token-shaped words replaced by
// "[REDACTED]". Never throws; text without secrets comes back unchanged.
std::string redact_secrets(std::string_view text);

}  // namespace corvane
