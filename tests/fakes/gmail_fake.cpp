// Gmail v1 routes over seeded mailbox data. Message resources are kept in
// the API's own shape, so the client's MIME walk meets what Gmail sends.
#include "fakes/gmail_fake.hpp"

#include "fakes/gmail_fake_state.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "corvane/crypto_util.hpp"

namespace corvane::fakes {

namespace {

using nlohmann::json;

std::string lower(std::string text) {
  // tolower is defined only for unsigned char values and EOF, so the lambda takes unsigned char; a
  // plain char may be negative for the bytes of a UTF-8 character.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Folds both sides through lower, so callers may pass any case. An empty needle is found at
// position 0, so a search term such as "subject:" with nothing after the colon holds even for a
// message without that header.
bool contains_folded(const std::string& haystack, const std::string& needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// Keeps the given order and repeated names, since the result is an array of name and value objects
// rather than a map.
json header_list(const HeaderList& headers) {
  json out = json::array();
  for (const auto& [name, value] : headers) out.push_back({{"name", name}, {"value", value}});
  return out;
}

// A leaf part as it sits in a payload tree. "size" counts the raw bytes, while "data" holds the
// longer base64url text of the same bytes, which collect_text decodes again for snippets and
// searches.
json text_part(const std::string& mime_type, const std::string& text) {
  return {{"mimeType", mime_type},
          {"filename", ""},
          {"headers", json::array({{{"name", "Content-Type"}, {"value", mime_type + "; charset=\"UTF-8\""}}})},
          {"body", {{"size", text.size()}, {"data", GmailFake::encode_data(text)}}}};
}

// Names compare without regard to case. The loop does not stop at the first hit, so of several
// headers with one name the last one's value is returned; a missing header gives an empty string.
std::string header_value(const json& payload, const std::string& name) {
  std::string found;
  if (!payload.contains("headers") || !payload["headers"].is_array()) return found;
  for (const auto& header : payload["headers"]) {
    if (header.is_object() && lower(header.value("name", "")) == lower(name)) found = header.value("value", "");
  }
  return found;
}

// The text/plain content of a payload tree, for snippets and searches.
void collect_text(const json& part, std::string& out, bool& has_attachment) {
  // Walks the tree depth first, so text comes out in part order and with nothing put between
  // parts. Both outputs only accumulate: the caller must start with an empty string and
  // has_attachment false, because no branch resets them.
  if (!part.is_object()) return;
  if (!part.value("filename", "").empty()) has_attachment = true;
  const json body = part.value("body", json::object());
  if (part.value("mimeType", "") == "text/plain" && body.is_object() && body.contains("data")) {
    // Data that does not decode adds no text, and the walk goes on with the remaining parts.
    if (const auto bytes = base64url_decode(body.value("data", ""))) out += *bytes;
  }
  if (part.contains("parts") && part["parts"].is_array()) {
    for (const auto& child : part["parts"]) collect_text(child, out, has_attachment);
  }
}

// Runs of whitespace shrink to one space, leading and trailing whitespace goes, and the result is
// held to at most 120 bytes.
std::string make_snippet(const std::string& text) {
  std::string collapsed;
  for (const char c : text) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += space ? ' ' : c;
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  if (collapsed.size() <= 120) return collapsed;
  // The limit counts bytes, so the cut may land inside a UTF-8 character. The loop steps back
  // while the byte at the cut is a continuation byte (10xxxxxx). With a three-byte character at
  // bytes 119 to 121, byte 120 is a continuation and byte 119 the lead, so cut ends at 119 and the
  // whole character is dropped.
  std::size_t cut = 120;
  while (cut > 0 && (static_cast<unsigned char>(collapsed[cut]) & 0xC0) == 0x80) --cut;
  return collapsed.substr(0, cut);
}

// Gmail's default page is 100 and its cap 500.
std::size_t max_results(const RestRequest& request) {
  const auto it = request.query.find("maxResults");
  if (it == request.query.end()) return 100;
  try {
    // stoul throws for text that does not start with a number and for a value out of range, and
    // both fall back to 100. "900" becomes 500, and "0" stays 0, which gives a page without stubs.
    return std::min<std::size_t>(std::stoul(it->second), 500);
  } catch (const std::exception&) {
    return 100;
  }
}

// The 404 body shared by the message, attachment and thread routes, carrying both the "status"
// text and the "errors" list with its reason.
json not_found_body() {
  return {{"error",
           {{"code", 404},
            {"message", "Requested entity was not found."},
            {"status", "NOT_FOUND"},
            {"errors", json::array({{{"message", "Requested entity was not found."},
                                     {"domain", "global"},
                                     {"reason", "notFound"}}})}}}};
}

}  // namespace

// Decides whether a message fits a search. The query is split at spaces and all terms must hold,
// so the first failing term ends the search and an empty query matches. Text and the attachment
// flag are collected once, before the terms are looked at.
bool GmailFake::State::matches(const json& message, const std::string& query) const {
  const json payload = message.value("payload", json::object());
  std::string text;
  bool has_attachment = false;
  collect_text(payload, text, has_attachment);
  const auto labels = message.value("labelIds", std::vector<std::string>{});
  // The argument is upper-cased but the stored label ids are not, so "is:unread" and "in:inbox"
  // find the ids UNREAD and INBOX.
  const auto has_label = [&](const std::string& label) {
    return std::find(labels.begin(), labels.end(), upper(label)) != labels.end();
  };
  std::size_t start = 0;
  while (start < query.size()) {
    // For "from:ann budget" the first space is at 8, giving "from:ann" and start 9; no further
    // space is found, so end becomes the size 15, the term is "budget", and start 16 ends the
    // loop. Doubled spaces yield empty terms, which are skipped.
    std::size_t end = query.find(' ', start);
    if (end == std::string::npos) end = query.size();
    const std::string term = query.substr(start, end - start);
    start = end + 1;
    if (term.empty()) continue;
    const auto colon = term.find(':');
    const std::string op = colon == std::string::npos ? "" : lower(term.substr(0, colon));
    // Only the first colon separates, so "subject:re:plan" looks for "re:plan" in the subject.
    const std::string arg = colon == std::string::npos ? term : term.substr(colon + 1);
    bool ok = false;
    if (op == "from" || op == "to" || op == "subject" || op == "cc") {
      ok = contains_folded(header_value(payload, op), arg);
    } else if (op == "label" || op == "in") {
      ok = has_label(arg);
    } else if (op == "is") {
      ok = has_label(arg);
    } else if (op == "has") {
      // Only "has:attachment" can hold, and it needs a part with a non-empty filename somewhere in
      // the tree. Another argument makes the term, and so the whole match, fail.
      ok = lower(arg) == "attachment" && has_attachment;
    } else {
      // Plain words and terms with an operator not handled above end here. The whole term is
      // searched, prefix and colon included, so a word like "10:30" still works as text.
      ok = contains_folded(header_value(payload, "subject"), term) ||
           contains_folded(header_value(payload, "from"), term) ||
           contains_folded(header_value(payload, "to"), term) || contains_folded(text, term);
    }
    if (!ok) return false;
  }
  return true;
}

// Returns a pointer into the messages list, or null for an unknown id. Use it only while the
// state's lock is held and before the list changes, since adding a message erases and appends
// elements.
const json* GmailFake::State::find_message(const std::string& id) const {
  for (const auto& message : messages) {
    if (message.value("id", "") == id) return &message;
  }
  return nullptr;
}

// A string "snippet" in the seeded resource wins, even an empty one; otherwise the snippet is made
// from the text/plain parts.
std::string GmailFake::State::snippet_of(const json& message) const {
  if (message.contains("snippet") && message["snippet"].is_string()) return message["snippet"];
  std::string text;
  bool has_attachment = false;
  collect_text(message.value("payload", json::object()), text, has_attachment);
  return make_snippet(text);
}

// Works on a copy, so the stored message is unchanged. For a format other than "metadata" the
// whole resource is returned with its snippet filled in; "metadata" cuts the payload down to its
// type and headers.
json GmailFake::State::render(const json& message, const std::string& format, const std::vector<std::string>& names) const {
  json out = message;
  out["snippet"] = snippet_of(message);
  if (format != "metadata") return out;
  json payload = message.value("payload", json::object());
  json kept = json::array();
  if (payload.contains("headers") && payload["headers"].is_array()) {
    for (const auto& header : payload["headers"]) {
      const std::string name = lower(header.value("name", ""));
      // An empty list of names means no filter, so all headers stay. Otherwise names match without
      // regard to case, and repeated headers of a wanted name are all kept.
      const bool wanted = names.empty() || std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                            return lower(n) == name;
                          });
      if (wanted) kept.push_back(header);
    }
  }
  // Replacing the payload, rather than editing it, is what drops the body, the parts and the
  // filename.
  out["payload"] = {{"mimeType", payload.value("mimeType", "")}, {"headers", kept}};
  return out;
}

// Walks from the newest message back and keeps the first sight of each id, so threads are ordered
// by their latest message. Messages added in threads a, b, a give [a, b]. A message without a
// threadId belongs to no thread here.
std::vector<std::string> GmailFake::State::thread_ids() const {
  std::vector<std::string> ids;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::string id = it->value("threadId", "");
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

json* GmailFake::State::find_message(const std::string& id) {
  // The cast to const State picks the const overload; without it this function would call itself
  // without end. Taking const off the result is valid because this object is not const.
  return const_cast<json*>(static_cast<const State*>(this)->find_message(id));
}

// Every route first proves the caller holds a live token.
RestHandler GmailFake::guard(std::weak_ptr<State> weak, StateHandler handler) {
  // The handler is kept by the RestFake, which outlives this object, so it holds only a weak
  // pointer. Once the GmailFake has gone, lock() yields null and the route answers 503 instead of
  // reaching freed state.
  return [weak, handler = std::move(handler)](const RestRequest& request) -> RestReply {
    const auto state = weak.lock();
    if (!state) return RestReply::google_error(503, "The fake is gone.");
    const std::string authorization = request.header("authorization");
    const std::string prefix = "Bearer ";
    // rfind from position 0 tests only the start of the header. The prefix is case-sensitive and
    // must be followed by a token; anything else leaves the token empty and gives 401, even when
    // no check was set.
    const std::string token = authorization.rfind(prefix, 0) == 0 ? authorization.substr(prefix.size()) : std::string();
    if (token.empty() || (state->check && !state->check(token))) {
      return RestReply::google_error(401,
                                     "Request had invalid authentication credentials. Expected OAuth 2 "
                                     "access token, login cookie or other valid authentication credential.",
                                     "authError");
    }
    // Taken after the token check, so the check runs without this lock, and then held for the
    // whole handler. Handlers should use State's own methods, which do not lock; GmailFake members
    // such as set_email take this same mutex.
    std::lock_guard lock(state->mutex);
    return handler(*state, request);
  };
}

GmailFake::GmailFake(RestFake& rest, TokenCheck check) : rest_(rest), state_(std::make_shared<State>()) {
  // The check is in place before the first route is added, so no routed request can meet a state
  // that still lacks it.
  state_->check = std::move(check);
  const std::weak_ptr<State> weak = state_;
  const auto guarded = [weak](StateHandler handler) { return guard(weak, std::move(handler)); };
  const std::string base = GMAIL_PREFIX;

  rest_.route("GET", base + "/profile", guarded([](State& state, const RestRequest&) {
                // "threadsTotal" is the number of distinct thread ids, so messages without one
                // count only towards "messagesTotal".
                json profile = {{"messagesTotal", state.messages.size()},
                                {"threadsTotal", state.thread_ids().size()},
                                {"historyId", "1000"}};
                if (!state.email.empty()) profile["emailAddress"] = state.email;
                return RestReply::json(profile);
              }));

  rest_.route("GET", base + "/messages", guarded([](State& state, const RestRequest& request) {
                const auto q = request.query.count("q") ? request.query.at("q") : std::string();
                const std::size_t limit = max_results(request);
                json stubs = json::array();
                std::size_t total = 0;
                // Goes on counting after the page is full, because the total is needed for the
                // estimate and the page token. With 150 matches and the default limit, 100 stubs
                // are listed, the estimate is 150 and a nextPageToken is given.
                for (auto it = state.messages.rbegin(); it != state.messages.rend(); ++it) {
                  if (!state.matches(*it, q)) continue;
                  ++total;
                  if (stubs.size() < limit) stubs.push_back({{"id", (*it)["id"]}, {"threadId", it->value("threadId", "")}});
                }
                json out = {{"resultSizeEstimate", total}};
                // With no stubs the "messages" member is left out rather than sent as an empty
                // array.
                if (!stubs.empty()) out["messages"] = stubs;
                if (total > stubs.size()) out["nextPageToken"] = "page-2";
                return RestReply::json(out);
              }));

  rest_.route("GET", base + "/messages/{id}/attachments/{aid}",
              guarded([](State& state, const RestRequest& request) {
                const auto found = state.stored.find({request.params.at("id"), request.params.at("aid")});
                // Attachment bytes are stored apart from the messages, under message id and
                // attachment id together. Both the bytes and the message must exist, otherwise the
                // answer is 404.
                if (found == state.stored.end() || !state.find_message(request.params.at("id"))) {
                  return RestReply::json(not_found_body(), 404);
                }
                return RestReply::json({{"size", found->second.size()}, {"data", encode_data(found->second)}});
              }));

  rest_.route("GET", base + "/messages/{id}", guarded([](State& state, const RestRequest& request) {
                const json* message = state.find_message(request.params.at("id"));
                if (!message) return RestReply::json(not_found_body(), 404);
                const auto format = request.query.count("format") ? request.query.at("format") : std::string("full");
                std::vector<std::string> names;
                // metadataHeaders may be repeated in one request, so the values are gathered from
                // the full list of query pairs.
                for (const auto& [key, value] : request.query_all) {
                  if (key == "metadataHeaders") names.push_back(value);
                }
                return RestReply::json(state.render(*message, format, names));
              }));

  rest_.route("GET", base + "/threads", guarded([](State& state, const RestRequest& request) {
                const auto q = request.query.count("q") ? request.query.at("q") : std::string();
                const std::size_t limit = max_results(request);
                json stubs = json::array();
                for (const auto& id : state.thread_ids()) {
                  const json* last = nullptr;
                  bool any = false;
                  // One matching message is enough to list the thread. The scan still covers the
                  // whole list, because "last" must end at the thread's most recently added
                  // message, whose snippet stands for the thread even when a different message
                  // matched.
                  for (const auto& message : state.messages) {
                    if (message.value("threadId", "") != id) continue;
                    last = &message;
                    any = any || state.matches(message, q);
                  }
                  if (!any || stubs.size() >= limit) continue;
                  // "last" cannot be null here: the id came from thread_ids over the same
                  // messages, under the same lock. A snippet set for the thread takes precedence
                  // over the message's own.
                  const auto snippet = state.snippets.count(id) ? state.snippets.at(id) : state.snippet_of(*last);
                  stubs.push_back({{"id", id}, {"snippet", snippet}, {"historyId", "1000"}});
                }
                // Unlike the messages route, this estimate counts only the threads listed, so it
                // never exceeds the limit.
                json out = {{"resultSizeEstimate", stubs.size()}};
                if (!stubs.empty()) out["threads"] = stubs;
                return RestReply::json(out);
              }));

  rest_.route("GET", base + "/threads/{id}", guarded([](State& state, const RestRequest& request) {
                const auto& id = request.params.at("id");
                const auto format = request.query.count("format") ? request.query.at("format") : std::string("full");
                json listed = json::array();
                // Messages come in the order they were added, oldest first, the reverse of the
                // list routes. No header names are passed, so "metadata" keeps all headers. An id
                // with no messages is the 404 case.
                for (const auto& message : state.messages) {
                  if (message.value("threadId", "") == id) listed.push_back(state.render(message, format, {}));
                }
                if (listed.empty()) return RestReply::json(not_found_body(), 404);
                return RestReply::json({{"id", id}, {"historyId", "1000"}, {"messages", listed}});
              }));
  add_write_routes();
}

GmailFake::~GmailFake() = default;

void GmailFake::set_email(std::string address) {
  std::lock_guard lock(state_->mutex);
  state_->email = std::move(address);
}

// Builds the payload from the inside out: first the body part, then, if there are attachments, a
// multipart/mixed around it, and last the message headers on whichever part is on top. It takes no
// lock itself, because the calls at its end each do.
void GmailFake::add_message(const std::string& id, const std::string& thread_id, const HeaderList& headers,
                            const std::string& text, const std::string& html,
                            const std::vector<FakeAttachment>& attachments,
                            const std::vector<std::string>& labels) {
  json body_part;
  if (!text.empty() && !html.empty()) {
    // The plain part precedes the HTML part, as multipart/alternative orders its versions from
    // simplest to richest.
    body_part = {{"mimeType", "multipart/alternative"},
                 {"filename", ""},
                 {"body", {{"size", 0}}},
                 {"parts", json::array({text_part("text/plain", text), text_part("text/html", html)})}};
  } else if (!html.empty()) {
    body_part = text_part("text/html", html);
  } else {
    // Also the case when both bodies are empty: the message then gets a text/plain part of size 0,
    // so there is still a payload.
    body_part = text_part("text/plain", text);
  }

  json payload;
  std::vector<std::pair<std::string, std::string>> stored;
  if (attachments.empty()) {
    payload = body_part;
  } else {
    json parts = json::array({body_part});
    for (const auto& attachment : attachments) {
      json body = {{"size", attachment.bytes.size()}};
      // Without an id the bytes travel inside the part. With one, the part carries only the id and
      // the size, and the bytes wait in "stored" until the message has been added.
      if (attachment.attachment_id.empty()) {
        body["data"] = encode_data(attachment.bytes);
      } else {
        body["attachmentId"] = attachment.attachment_id;
        stored.emplace_back(attachment.attachment_id, attachment.bytes);
      }
      parts.push_back(
          {{"mimeType", attachment.mime_type},
           {"filename", attachment.name},
           {"headers", json::array({{{"name", "Content-Disposition"},
                                     {"value", "attachment; filename=\"" + attachment.name + "\""}}})},
           {"body", body}});
    }
    payload = {{"mimeType", "multipart/mixed"}, {"filename", ""}, {"body", {{"size", 0}}}, {"parts", parts}};
  }
  // The top part carries the message headers.
  payload["headers"] = header_list(headers);
  // The headers assigned just above replace the part's own list. For a message with a single body
  // part, the Content-Type entry from text_part is therefore gone unless the caller's headers
  // include one.
  payload["partId"] = "";

  add_message_resource({{"id", id}, {"threadId", thread_id}, {"labelIds", labels}, {"payload", payload}});
  for (auto& [attachment_id, bytes] : stored) add_stored_data(id, attachment_id, bytes);
}

void GmailFake::add_message_resource(json resource) {
  std::lock_guard lock(state_->mutex);
  const std::string id = resource.value("id", "");
  auto& messages = state_->messages;
  // Adding an id again replaces the message and moves it to the end, which makes it the newest in
  // the list routes. Stored attachment bytes and thread snippets are kept separately and are not
  // touched here.
  messages.erase(std::remove_if(messages.begin(), messages.end(),
                                [&](const json& m) { return m.value("id", "") == id; }),
                 messages.end());
  messages.push_back(std::move(resource));
}

void GmailFake::add_stored_data(const std::string& message_id, const std::string& attachment_id, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  // Keyed by both ids, so two messages can use the same attachment id for different bytes; storing
  // the same pair again overwrites.
  state_->stored[{message_id, attachment_id}] = std::move(bytes);
}

void GmailFake::set_thread_snippet(const std::string& thread_id, std::string snippet) {
  std::lock_guard lock(state_->mutex);
  state_->snippets[thread_id] = std::move(snippet);
}

// Seeds through the public setters, each of which locks for itself. Messages are added in array
// order, so the last entry of the fixture is the newest. A missing required member or bad base64
// throws, and what was added before that stays.
void GmailFake::load_fixture(const json& fixture) {
  if (fixture.contains("email")) set_email(fixture.at("email").get<std::string>());
  for (const auto& message : fixture.value("messages", json::array())) {
    HeaderList headers;
    const json given = message.value("headers", json::object());
    if (given.is_object()) {
      // The object form cannot repeat a name, and nlohmann::json iterates its keys in sorted
      // order. A fixture that needs repeated headers or a certain order must use the list of
      // pairs.
      for (const auto& [name, value] : given.items()) headers.emplace_back(name, value.get<std::string>());
    } else {
      for (const auto& pair : given) headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    std::vector<FakeAttachment> attachments;
    for (const auto& attachment : message.value("attachments", json::array())) {
      FakeAttachment made{.name = attachment.at("name").get<std::string>(),
                          .mime_type = attachment.value("mime_type", "application/octet-stream"),
                          .bytes = attachment.value("text", ""),
                          .attachment_id = attachment.value("attachment_id", "")};
      // "base64" wins over "text" when both are given, and serves for bytes that JSON text cannot
      // hold.
      if (attachment.contains("base64")) {
        const auto bytes = base64_decode_strict(attachment.at("base64").get<std::string>());
        if (!bytes) throw std::runtime_error("fixture attachment " + made.name + " has bad base64");
        made.bytes = *bytes;
      }
      attachments.push_back(std::move(made));
    }
    // Without a "thread_id" the message's own id is used, so it forms a thread of its own.
    add_message(message.at("id").get<std::string>(), message.value("thread_id", message.at("id").get<std::string>()),
                headers, message.value("text", ""), message.value("html", ""), attachments,
                message.value("labels", std::vector<std::string>{"INBOX"}));
  }
  // Held in a named variable because items() only refers to its object; called on a temporary in
  // the loop header, it could outlive the JSON it walks.
  const json threads = fixture.value("threads", json::object());
  for (const auto& [id, snippet] : threads.items()) {
    set_thread_snippet(id, snippet.get<std::string>());
  }
  for (const auto& name : fixture.value("user_labels", json::array())) add_user_label(name.get<std::string>());
  for (const auto& filter : fixture.value("filters", json::array())) {
    add_filter(filter.value("criteria", json::object()), filter.value("action", json::object()));
  }
}

int GmailFake::message_gets(const std::string& message_id, const std::string& format) const {
  int count = 0;
  for (const auto& request : rest_.requests_to("GET", std::string(GMAIL_PREFIX) + "/messages/" + message_id)) {
    // Requests for longer paths must not count: for message "m1" this leaves out
    // "/messages/m1/attachments/a1" and "/messages/m10".
    if (request.path != std::string(GMAIL_PREFIX) + "/messages/" + message_id) continue;
    const auto it = request.query.find("format");
    // A request without a format counts as "full", the same default the message route applies.
    if ((it == request.query.end() ? std::string("full") : it->second) == format) ++count;
  }
  return count;
}

int GmailFake::attachment_gets(const std::string& message_id) const {
  return static_cast<int>(
      rest_.requests_to("GET", std::string(GMAIL_PREFIX) + "/messages/" + message_id + "/attachments/").size());
}

std::string GmailFake::encode_data(const std::string& bytes) {
  std::string text = base64url_encode(bytes);
  while (text.size() % 4 != 0) text += '=';
  return text;
}

}  // namespace corvane::fakes
