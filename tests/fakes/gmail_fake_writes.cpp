// GmailFake's write routes: drafts.create (the raw message read back with
// GMime), labels, messages.modify and filters, answering with Gmail's shapes
// and its refusals (a duplicate label name, an unknown label id, a filter
// without criteria or actions).
#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "corvane/crypto_util.hpp"
#include "fakes/gmail_fake.hpp"
#include "fakes/gmail_fake_state.hpp"

namespace corvane::fakes {

namespace {

using nlohmann::json;

// These names serve as both id and name, so a request can use INBOX or UNREAD as a label id
// without creating it first. They sit in the same list as user labels, so creating a label called
// "inbox" meets the duplicate check and gets a 409.
const std::vector<std::string> SYSTEM_LABELS = {"INBOX", "SENT",    "DRAFT",     "SPAM",
                                                "TRASH", "UNREAD",  "STARRED",   "IMPORTANT"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes from 0x80 up become where plain char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Deleter for GMime's GObject handles: a GPtr owns one reference and drops it at scope end. Wrap
// only pointers the caller owns. Those a GMime getter lends out stay raw, or the reference would
// be dropped twice.
struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

std::string text_or_empty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// For GMime calls that return a newly allocated string: it is copied, then freed with g_free,
// which accepts null. Strings that GMime still owns go through text_or_empty instead, because
// freeing them would damage the message.
std::string take(char* text) {
  std::string out = text_or_empty(text);
  g_free(text);
  return out;
}

// Keeps the order of the header. A null list gives an empty array, because the loop condition
// tests for null before it asks for the length.
json address_list(InternetAddressList* list) {
  json out = json::array();
  for (int i = 0; list != nullptr && i < internet_address_list_length(list); ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    json entry = {{"name", text_or_empty(internet_address_get_name(address))}};
    // A group has a display name but no address of its own, so its entry holds only "name" and its
    // members are not expanded.
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      entry["address"] = text_or_empty(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Writing the wrapper to a stream undoes the transfer encoding, so a base64 part holding "aGk="
// comes back as the two bytes "hi". The charset is not converted. A part without content gives an
// empty string.
std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (wrapper == nullptr) return {};
  const GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, stream.get());
  // The byte array belongs to the stream, so its bytes are copied into the result before the
  // stream is released.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Walks the MIME tree depth first and appends its leaves to parts in document order. A multipart
// adds no entry of its own, so multipart/mixed holding multipart/alternative (plain, html) and a
// PDF gives three entries: plain, html, PDF.
void collect_leaves(GMimeObject* object, json& parts) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      collect_leaves(g_mime_multipart_get_part(multipart, i), parts);
    }
    return;
  }
  // An attached message (message/rfc822) is neither a multipart nor a part to GMime, so it is not
  // listed and its contents are not searched.
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const std::string mime_type = take(g_mime_content_type_get_mime_type(type));
  const std::string content = decoded_content(part);
  // "encoding" names the transfer encoding the part arrived in, while "size" counts the bytes
  // after decoding: 2 for "aGk=", not 4.
  json leaf = {{"mime_type", lower(mime_type)},
               {"charset", text_or_empty(g_mime_content_type_get_parameter(type, "charset"))},
               {"encoding", text_or_empty(g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(part)))},
               {"filename", text_or_empty(g_mime_part_get_filename(part))},
               {"disposition", text_or_empty(g_mime_object_get_disposition(object))},
               {"size", content.size()}};
  // Other types go out as base64 because a JSON string has to be UTF-8, which arbitrary bytes are
  // not.
  if (lower(mime_type).rfind("text/", 0) == 0) {
    leaf["text"] = content;
  } else {
    leaf["base64"] = base64_encode(content);
  }
  parts.push_back(std::move(leaf));
}

// The code inside the body is separate from the HTTP status given to RestReply::json, so callers
// pass the same number to both.
json error_body(int code, const std::string& message, const std::string& status) {
  return {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
}

}  // namespace

// Gives two views of the same message: "headers" keeps the values as written, while the address
// lists and "subject" are GMime's decoded reading. A subject sent as =?utf-8?q?caf=C3=A9?= stays
// so in "headers" and reads café in "subject".
json parse_draft_message(const std::string& bytes) {
  static std::once_flag once;
  // GMime has to be initialised before its first use, and call_once makes concurrent first callers
  // wait until that is done.
  std::call_once(once, [] { g_mime_init(); });
  const GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  const GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GMimeMessage* raw_message = g_mime_parser_construct_message(parser.get(), nullptr);
  // A discarded value marks input that GMime could not build a message from. Callers test
  // is_discarded() before they use the result.
  if (raw_message == nullptr) return json(json::value_t::discarded);
  const GPtr<GMimeMessage> message(raw_message);
  json headers = json::array();
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  // Headers become an array of [name, value] pairs, not an object, so repeated names and their
  // order survive.
  for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    std::string raw = text_or_empty(g_mime_header_get_raw_value(header));
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    // The raw value still holds the space after the colon and the line end, so " Hi\r\n" becomes
    // "Hi". Only one space is dropped, and line folds inside the value stay.
    if (!raw.empty() && raw.front() == ' ') raw.erase(0, 1);
    headers.push_back({text_or_empty(g_mime_header_get_name(header)), raw});
  }
  json parts = json::array();
  // The body is borrowed from the message, so it gets no GPtr and is valid only while message
  // lives.
  GMimeObject* body = g_mime_message_get_mime_part(message.get());
  if (body != nullptr) collect_leaves(body, parts);
  return {{"headers", headers},
          {"to", address_list(g_mime_message_get_to(message.get()))},
          {"cc", address_list(g_mime_message_get_cc(message.get()))},
          {"bcc", address_list(g_mime_message_get_bcc(message.get()))},
          {"subject", text_or_empty(g_mime_message_get_subject(message.get()))},
          {"mime_type", body == nullptr ? std::string()
                                        : lower(take(g_mime_content_type_get_mime_type(
                                              g_mime_object_get_content_type(body))))},
          {"parts", parts}};
}

// Seeds the system labels and then registers the routes. Each call appends the labels again, so it
// is meant to run once per fake. The handlers take no lock of their own, because a route already
// holds State's mutex and std::mutex cannot be locked twice by one thread.
void GmailFake::add_write_routes() {
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& name : SYSTEM_LABELS) state_->labels.push_back({{"id", name}, {"name", name}, {"type", "system"}});
  }
  // The routes stored in rest_ hold State weakly, so they do not keep it alive.
  const std::weak_ptr<State> weak = state_;
  const auto guarded = [weak](StateHandler handler) { return guard(weak, std::move(handler)); };
  const std::string base = GMAIL_PREFIX;
  // Ids are compared exactly, unlike label names, which the create route compares without case.
  // The lambda captures nothing, so handlers can copy it and use it after this function has
  // returned.
  const auto has_label = [](const State& state, const std::string& id) {
    return std::any_of(state.labels.begin(), state.labels.end(),
                       [&](const json& label) { return label.value("id", "") == id; });
  };

  rest_.route("POST", base + "/drafts", guarded([](State& state, const RestRequest& request) {
                const json body = request.json();
                const json message = body.is_object() ? body.value("message", json::object()) : json::object();
                const auto bytes = base64url_decode(message.is_object() ? message.value("raw", "") : "");
                // A missing "raw", text that does not decode, an empty message and one GMime
                // cannot parse all end in the same 400.
                json parsed = bytes && !bytes->empty() ? parse_draft_message(*bytes) : json(json::value_t::discarded);
                if (parsed.is_discarded()) {
                  return RestReply::json(error_body(400, "Invalid value for ByteString", "INVALID_ARGUMENT"), 400);
                }
                // Drafts, labels and filters draw on one counter, so numbers are unique across
                // them but not consecutive within a kind. Here one number serves the whole draft:
                // 7 gives r-7, m-draft-7 and, without a threadId, t-draft-7.
                const std::string number = std::to_string(state.next_id++);
                // message is an object by now: anything else left "raw" empty and was refused
                // above.
                const std::string thread_id = message.value("threadId", "");
                parsed["id"] = "r-" + number;
                // What is stored is the thread id as sent, empty for a new thread. The made-up
                // t-draft id appears only in the reply, and the draft is not added to
                // state.messages.
                parsed["thread_id"] = thread_id;
                state.drafts.push_back(parsed);
                return RestReply::json({{"id", "r-" + number},
                                        {"message", {{"id", "m-draft-" + number},
                                                     {"threadId", thread_id.empty() ? "t-draft-" + number : thread_id},
                                                     {"labelIds", {"DRAFT"}}}}});
              }));

  rest_.route("GET", base + "/labels", guarded([](State& state, const RestRequest&) {
                return RestReply::json({{"labels", state.labels}});
              }));

  rest_.route("POST", base + "/labels", guarded([](State& state, const RestRequest& request) {
                const json body = request.json();
                const std::string name = body.is_object() ? body.value("name", "") : "";
                if (name.empty()) return RestReply::json(error_body(400, "Invalid label name", "INVALID_ARGUMENT"), 400);
                for (const auto& label : state.labels) {
                  // "Work" and "work" count as the same name.
                  if (lower(label.value("name", "")) == lower(name)) {
                    return RestReply::json(error_body(409, "Label name exists or conflicts", "ALREADY_EXISTS"), 409);
                  }
                }
                json label = {{"id", "Label_" + std::to_string(state.next_id++)},
                              {"name", name},
                              {"type", "user"},
                              {"messageListVisibility", "show"},
                              {"labelListVisibility", "labelShow"}};
                state.labels.push_back(label);
                return RestReply::json(label);
              }));

  rest_.route("POST", base + "/messages/{id}/modify", guarded([has_label](State& state, const RestRequest& request) {
                json* message = state.find_message(request.params.at("id"));
                if (message == nullptr) {
                  return RestReply::json(error_body(404, "Requested entity was not found.", "NOT_FOUND"), 404);
                }
                const json body = request.json();
                const json add = body.is_object() ? body.value("addLabelIds", json::array()) : json::array();
                const json remove = body.is_object() ? body.value("removeLabelIds", json::array()) : json::array();
                // Both lists are checked before the message changes, so one unknown id refuses the
                // request and leaves the labels as they were.
                for (const auto& list : {add, remove}) {
                  for (const auto& id : list) {
                    if (!id.is_string() || !has_label(state, id.get<std::string>())) {
                      return RestReply::json(error_body(400, "Invalid label: " + id.dump(), "INVALID_ARGUMENT"), 400);
                    }
                  }
                }
                auto labels = message->value("labelIds", std::vector<std::string>{});
                for (const auto& id : add) {
                  // Skips a label the message already has, which also absorbs an id repeated in
                  // the request.
                  if (std::find(labels.begin(), labels.end(), id.get<std::string>()) == labels.end()) {
                    labels.push_back(id.get<std::string>());
                  }
                }
                // Removal comes after adding, so an id in both lists ends up removed: INBOX with
                // add [STARRED, INBOX] and remove [INBOX] leaves STARRED.
                for (const auto& id : remove) std::erase(labels, id.get<std::string>());
                (*message)["labelIds"] = labels;
                return RestReply::json(
                    {{"id", (*message)["id"]}, {"threadId", message->value("threadId", "")}, {"labelIds", labels}});
              }));

  rest_.route("GET", base + "/settings/filters", guarded([](State& state, const RestRequest&) {
                // Gmail leaves the member out when there is no filter.
                json out = json::object();
                if (!state.filters.empty()) out["filter"] = state.filters;
                return RestReply::json(out);
              }));

  rest_.route("POST", base + "/settings/filters", guarded([has_label](State& state, const RestRequest& request) {
                const json body = request.json();
                const json criteria = body.is_object() ? body.value("criteria", json::object()) : json::object();
                const json action = body.is_object() ? body.value("action", json::object()) : json::object();
                // Criteria are checked before actions, so a filter lacking both is refused for its
                // criteria.
                if (!criteria.is_object() || criteria.empty()) {
                  return RestReply::json(error_body(400, "Filter doesn't have any criteria", "FAILED_PRECONDITION"),
                                         400);
                }
                if (!action.is_object() || action.empty()) {
                  return RestReply::json(error_body(400, "Filter doesn't have any actions", "FAILED_PRECONDITION"),
                                         400);
                }
                // A filter may only name labels that exist at this moment. The ids are not checked
                // again if a label is deleted later.
                for (const char* key : {"addLabelIds", "removeLabelIds"}) {
                  for (const auto& id : action.value(key, json::array())) {
                    if (!id.is_string() || !has_label(state, id.get<std::string>())) {
                      return RestReply::json(error_body(400, "Invalid label " + id.dump() + " in AddLabelIds",
                                                        "INVALID_ARGUMENT"),
                                             400);
                    }
                  }
                }
                json filter = {{"id", "ANe1Bm" + std::to_string(state.next_id++)}, {"criteria", criteria},
                               {"action", action}};
                state.filters.push_back(filter);
                return RestReply::json(filter);
              }));

  rest_.route("DELETE", base + "/settings/filters/{id}", guarded([](State& state, const RestRequest& request) {
                const auto before = state.filters.size();
                std::erase_if(state.filters,
                              [&](const json& filter) { return filter.value("id", "") == request.params.at("id"); });
                // An unchanged size means no filter had this id.
                if (state.filters.size() == before) {
                  return RestReply::json(error_body(404, "Filter not found", "NOT_FOUND"), 404);
                }
                return RestReply::empty(204);
              }));
}

// The returned json is a full copy built while the lock is still held, so the caller can read it
// while routes go on writing.
json GmailFake::drafts() const {
  std::lock_guard lock(state_->mutex);
  return state_->drafts;
}

json GmailFake::labels() const {
  std::lock_guard lock(state_->mutex);
  return state_->labels;
}

json GmailFake::filters() const {
  std::lock_guard lock(state_->mutex);
  return state_->filters;
}

// An unknown message and one without labels both give an empty list.
std::vector<std::string> GmailFake::message_labels(const std::string& message_id) const {
  std::lock_guard lock(state_->mutex);
  const json* message = state_->find_message(message_id);
  return message == nullptr ? std::vector<std::string>{} : message->value("labelIds", std::vector<std::string>{});
}

// Sets up a label without the create route's checks, so an empty or duplicate name is accepted.
// The shared counter keeps its id apart from those the route hands out.
std::string GmailFake::add_user_label(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  const std::string id = "Label_" + std::to_string(state_->next_id++);
  state_->labels.push_back({{"id", id}, {"name", name}, {"type", "user"}});
  return id;
}

// Also takes the label off each message that carries it. Filters are left alone and may still name
// the deleted id.
void GmailFake::delete_label(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->labels, [&](const json& label) { return label.value("id", "") == id; });
  for (auto& message : state_->messages) {
    // The contains test comes first because operator[] on a non-const object would insert a null
    // "labelIds".
    if (!message.contains("labelIds") || !message["labelIds"].is_array()) continue;
    json kept = json::array();
    for (const auto& label : message["labelIds"]) {
      if (label != id) kept.push_back(label);
    }
    message["labelIds"] = std::move(kept);
  }
}

// Stores the filter as given, without the route's checks, so a test can set up one that names an
// unknown label.
std::string GmailFake::add_filter(json criteria, json action) {
  std::lock_guard lock(state_->mutex);
  const std::string id = "ANe1Bm" + std::to_string(state_->next_id++);
  state_->filters.push_back({{"id", id}, {"criteria", std::move(criteria)}, {"action", std::move(action)}});
  return id;
}

// Reads everything under one lock, so the four members show the same moment. Calling labels() or
// drafts() from here would lock the mutex a second time.
json GmailFake::state() const {
  std::lock_guard lock(state_->mutex);
  json message_labels = json::object();
  for (const auto& message : state_->messages) {
    message_labels[message.value("id", "")] = message.value("labelIds", json::array());
  }
  return {{"drafts", state_->drafts},
          {"labels", state_->labels},
          {"filters", state_->filters},
          {"message_labels", message_labels}};
}

}  // namespace corvane::fakes
