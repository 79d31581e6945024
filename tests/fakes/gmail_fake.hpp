// Gmail v1 on a RestFake: the profile, messages and threads (list and get,
// formats "full" and "metadata") and attachments.get, over mailbox data
// seeded from C++ or a JSON fixture; and the writes: drafts.create (the raw
// MIME parsed with GMime, so tests can assert parts, headers and encodings),
// labels list and create, messages.modify, and filters list, create and
// delete. Requests are checked for a bearer
// token the given check accepts (401 otherwise), so a test can drive the
// refresh path, and every request stays in the RestFake's log so a test can
// prove a call never reached the service.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

inline constexpr const char* GMAIL_PREFIX = "/gmail/v1/users/me";

struct FakeAttachment {
  std::string name;
  std::string mime_type = "application/octet-stream";
  std::string bytes;
  // Given: served through attachments.get under this id. Empty: the bytes
  // sit inline in the part and the part has no attachmentId.
  std::string attachment_id;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class GmailFake {
 public:
  // True when the bearer token may read the mailbox; none: any token does.
  using TokenCheck = std::function<bool(const std::string& access_token)>;

  // Adds the Gmail routes to `rest`, which must outlive this fake.
  explicit GmailFake(RestFake& rest, TokenCheck check = {});
  ~GmailFake();
  GmailFake(const GmailFake&) = delete;
  GmailFake& operator=(const GmailFake&) = delete;

  // The profile's emailAddress; empty leaves the member out.
  void set_email(std::string address);

  // A message built the usual way: headers in order; a text body, an HTML
  // body (both: multipart/alternative), and attachments (multipart/mixed
  // around the body). Messages list newest first, i.e. the last added first.
  void add_message(const std::string& id, const std::string& thread_id, const HeaderList& headers,
                   const std::string& text, const std::string& html,
                   const std::vector<FakeAttachment>& attachments = {},
                   const std::vector<std::string>& labels = {"INBOX"});
  // A message resource given whole (any payload tree); needs "id", and
  // "threadId" to appear in a thread.
  void add_message_resource(nlohmann::json resource);
  // Bytes served by attachments.get for a part that names `attachment_id`.
  void add_stored_data(const std::string& message_id, const std::string& attachment_id, std::string bytes);
  // A thread's snippet in threads.list (default: its last message's).
  void set_thread_snippet(const std::string& thread_id, std::string snippet);

  // Seeds from {"email", "messages": [{"id", "thread_id", "headers":
  // {name: value} or [[name, value]], "text", "html", "labels",
  // "attachments": [{"name", "mime_type", "text" or "base64", "attachment_id"}]}],
  // "threads": {id: snippet}, "user_labels": [name], "filters": [{"criteria",
  // "action"}]}.
  void load_fixture(const nlohmann::json& fixture);

  // GETs of one message with this format ("full" when the request named none).
  int message_gets(const std::string& message_id, const std::string& format) const;
  // attachments.get requests for one message (any attachment id).
  int attachment_gets(const std::string& message_id) const;

  // What the write routes keep. Drafts as parse_draft_message gives them,
  // in creation order, each with its "id" and "thread_id".
  nlohmann::json drafts() const;
  // Label resources, the system labels (INBOX, UNREAD, STARRED, ...) first.
  nlohmann::json labels() const;
  nlohmann::json filters() const;
  // One message's label ids; empty for an unknown message.
  std::vector<std::string> message_labels(const std::string& message_id) const;
  // Seeds a user label (its id) and a filter (its id).
  std::string add_user_label(const std::string& name);
  std::string add_filter(nlohmann::json criteria, nlohmann::json action);
  // As another client's labels.delete: the label leaves every message too.
  void delete_label(const std::string& id);
  // {"drafts", "labels", "filters", "message_labels": {id: [label ids]}}.
  nlohmann::json state() const;

  RestFake& rest() { return rest_; }

  // URL-safe base64 with padding, as Gmail sends body data.
  static std::string encode_data(const std::string& bytes);

 private:
  struct State;
  using StateHandler = std::function<RestReply(State&, const RestRequest&)>;
  // The handler under the token check and the state's lock.
  static RestHandler guard(std::weak_ptr<State> weak, StateHandler handler);
  // gmail_fake_writes.cpp
  void add_write_routes();

  RestFake& rest_;
  std::shared_ptr<State> state_;
};

// A serialised message as JSON: "headers" (each [name, value as written]),
// "to", "cc", "bcc" (each [{"name", "address"}], names decoded), "subject"
// (decoded), "mime_type" of the whole, and "parts": its leaf parts in order,
// each {"mime_type", "charset", "encoding", "filename", "disposition",
// "size", and "text" for text/* or "base64" for the rest}. Discarded when
// GMime cannot read it.
nlohmann::json parse_draft_message(const std::string& bytes);

}  // namespace corvane::fakes
