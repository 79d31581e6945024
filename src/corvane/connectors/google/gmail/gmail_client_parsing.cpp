// The pure half of GmailClient: everything between an API payload and a
// record. Payloads are outside data, so every optional member is read
// defensively: a missing or mistyped one counts as empty instead of
// throwing. A message without its id is refused (ServiceAnswer).
#include "corvane/connectors/google/gmail/gmail_client_parsing.hpp"

#include <cmath>
#include <cstdint>
#include <exception>

#include "corvane/connectors/google/common/gmail_recipients.hpp"
#include "corvane/connectors/result_counts.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/text/utf8_repair.hpp"

namespace corvane::connectors::gmail {

namespace {

using nlohmann::json;

// Gives a shared null for a missing key or a non-object, so lookups can be chained without checks.
// Otherwise the reference points into `object`, which must outlive it; do not pass a temporary.
const json& member(const json& object, std::string_view key) {
  static const json empty;
  if (!object.is_object()) return empty;
  const auto it = object.find(key);
  return it == object.end() ? empty : *it;
}

std::int64_t size_member(const json& body) {
  const json& size = member(body, "size");
  if (size.is_number_integer()) return size.get<std::int64_t>();
  // Converting NaN or infinity to an integer is undefined, hence the finite check. A fraction is
  // cut off, so 10.7 gives 10, and a size sent as text gives 0.
  if (size.is_number_float() && std::isfinite(size.get<double>())) {
    return static_cast<std::int64_t>(size.get<double>());
  }
  return 0;
}

}  // namespace

std::string string_member(const json& object, std::string_view key) {
  const json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

int clamp_max_results(const json& value) {
  return clamp_result_count(value, {DEFAULT_MAX_RESULTS, MAX_RESULTS_CAP, true});
}

std::map<std::string, std::string> map_headers(const json& payload) {
  // Subject, sender and date come from here: read as strictly as the
  // message itself, never as blanks.
  const ServiceAnswer reader("Gmail");
  std::map<std::string, std::string> headers;
  const json& list = reader.list(reader.object(payload), "headers", WhenAbsent::Empty);
  // The loop reads each "name" as a string without testing it, and relies on this check having
  // passed.
  reader.texts_in_each(list, "name");
  for (const json& header : list) {
    std::string key = header["name"].get<std::string>();
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A repeated header keeps its last value. Keys are stored in lower case, so lookups must use
    // "subject", not "Subject".
    headers[key] = string_member(header, "value");
  }
  return headers;
}

std::vector<std::string> label_path_pieces(std::string_view name) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The `<=` allows a last round at the very end: "Work/" gives "Work", then an empty piece that
  // is dropped, and `start` moves past the end.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view piece = trim_unicode_space(name.substr(start, slash - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = slash + 1;
  }
  return pieces;
}

std::vector<std::string> split_addresses(std::string_view header) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= header.size()) {
    // find returns npos, the largest size, when no comma is left, and min turns that into the end
    // of the text. "Work, ,Home" gives "Work" and "Home".
    const std::size_t comma = std::min(header.find(',', start), header.size());
    const std::string_view piece = trim_unicode_space(header.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Bad base64 costs only this part, which becomes empty; the log gets its length, not its content.
// Decoded bytes that are not valid UTF-8 are repaired rather than refused.
std::string decode_body(std::string_view data) {
  const auto bytes = base64url_decode(data);
  if (!bytes) {
    get_logger("corvane.gmail")
        ->warn("Failed to decode message body part: not valid URL-safe base64 ({} characters)", data.size());
    return {};
  }
  return utf8_lossy(*bytes);
}

// Goes depth first and appends, so several plain or HTML parts are joined in message order. A
// container part without data adds nothing itself and only leads to its children.
void walk_part(const json& part, const std::string& message_id, BodyParts& body,
               std::vector<Attachment>& attachments, const FetchStoredBody& fetch_stored) {
  const std::string mime_type = string_member(part, "mimeType");
  const std::string filename = string_member(part, "filename");
  const json& part_body = member(part, "body");

  if (!filename.empty()) {
    // Named parts are attachments; their content is fetched only on request.
    attachments.push_back(Attachment{.name = filename,
                                     .mime_type = mime_type,
                                     .size = size_member(part_body),
                                     .attachment_id = string_member(part_body, "attachmentId")});
  } else {
    std::string data = string_member(part_body, "data");
    const std::string attachment_id = string_member(part_body, "attachmentId");
    // Data sent inline wins. With an empty `fetch_stored`, a part stored apart is simply left out.
    if (data.empty() && !attachment_id.empty() && fetch_stored) {
      // A large body part is stored apart; losing it leaves the message whole.
      try {
        data = fetch_stored(message_id, attachment_id);
      } catch (const std::exception&) {
        data.clear();
      }
    }
    if (!data.empty()) {
      std::string text = decode_body(data);
      if (mime_type == "text/plain") {
        body.text += text;
      } else if (mime_type == "text/html") {
        body.html += text;
      }
    }
  }

  // Runs for named parts as well, so unnamed text inside an attached message also ends up in the
  // body.
  const json& parts = member(part, "parts");
  if (!parts.is_array()) return;
  for (const json& child : parts) walk_part(child, message_id, body, attachments, fetch_stored);
}

// The result refers either into `resource`, which must outlive it, or to a static empty object,
// never to a local.
const json& payload_of(const json& resource) {
  static const json none = json::object();
  const ServiceAnswer reader("Gmail");
  const auto found = reader.object(resource).find("payload");
  // Left out, it holds nothing; of another kind, it is not Gmail's answer.
  if (found == resource.end() || found->is_null()) return none;
  return reader.object(resource, "payload");
}

GmailMessage parse_message(const json& resource, const FetchStoredBody& fetch_stored) {
  const json& payload = payload_of(resource);
  auto headers = map_headers(payload);
  const auto header = [&headers](const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };

  GmailMessage message;
  // Must be set before the walk below, which passes it on to fetch parts stored apart.
  message.id = ServiceAnswer("Gmail").text(resource, "id");
  message.thread_id = string_member(resource, "threadId");
  message.subject = header("subject");
  message.sender = header("from");
  // Read as addresses, not cut at every comma: a quoted name may hold one.
  for (const auto& recipient : header_recipients(header("to"))) message.recipients.push_back(display_form(recipient));
  message.date = header("date");

  BodyParts body;
  if (payload.is_object()) walk_part(payload, message.id, body, message.attachments, fetch_stored);
  message.body_text = std::move(body.text);
  message.body_html = std::move(body.html);

  const json& labels = member(resource, "labelIds");
  if (labels.is_array()) {
    for (const json& label : labels) {
      // Entries that are not text are skipped, and the remaining labels keep their order.
      if (label.is_string()) message.labels.push_back(label.get<std::string>());
    }
  }
  return message;
}

}  // namespace corvane::connectors::gmail
