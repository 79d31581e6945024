// The pure half of GmailClient: clamping result counts, mapping headers,
// reading the To header, decoding body parts and walking a message's MIME
// part tree into a GmailMessage. No network here; the one request a walk may
// need (a body part stored apart) goes through the callback it is given.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/google/gmail/gmail_records.hpp"

namespace corvane::connectors::gmail {

inline constexpr int DEFAULT_MAX_RESULTS = 10;
inline constexpr int MAX_RESULTS_CAP = 100;

// An integer, a fractional number (cut toward zero) or a text holding an
// integer; anything else counts as 10. Then clamped into 1..100.
int clamp_max_results(const nlohmann::json& value);

// Lower-cased header name to value; a later header of a name wins. A payload
// without headers gives an empty map; a payload, a header list or a header
// name of another kind is UnreadableAnswerError naming Gmail, never blanks.
std::map<std::string, std::string> map_headers(const nlohmann::json& payload);
// A message's payload: an empty one when it is left out; one of another
// kind is UnreadableAnswerError naming Gmail.
const nlohmann::json& payload_of(const nlohmann::json& resource);

// A comma-separated list (label names) split at commas, pieces trimmed,
// empty pieces dropped. Never for addresses: a quoted name may hold a comma.
std::vector<std::string> split_addresses(std::string_view header);

// A label name's path as Gmail nests it: split at "/", each piece trimmed,
// blank pieces dropped (" /Work/ / Projects/ " gives Work, Projects).
std::vector<std::string> label_path_pieces(std::string_view name);

// URL-safe base64 body data as UTF-8 text, invalid sequences replaced by
// U+FFFD. Data that is not base64 logs a warning and gives "".
std::string decode_body(std::string_view data);

// Gives the `data` of a body part stored apart (attachments.get of the
// message id passed down with the attachment id); may throw, which the walk
// ignores.
using FetchStoredBody = std::function<std::string(const std::string& message_id,
                                                  const std::string& attachment_id)>;

// The body accumulator of a walk.
struct BodyParts {
  std::string text;
  std::string html;
};

// Depth first over `part` and its sub-parts: named parts become attachments
// (never decoded), text/plain and text/html bodies join the accumulator.
void walk_part(const nlohmann::json& part, const std::string& message_id, BodyParts& body,
               std::vector<Attachment>& attachments, const FetchStoredBody& fetch_stored);

// A full-format message resource as a GmailMessage.
GmailMessage parse_message(const nlohmann::json& resource, const FetchStoredBody& fetch_stored);

// A string member of an object, "" when missing or not a string.
std::string string_member(const nlohmann::json& object, std::string_view key);

}  // namespace corvane::connectors::gmail
