// GmailClient's requests: the profile, message and thread listings and
// reads, and the attachment bytes with their save to disk. Each API failure
// becomes a GmailClientError naming the operation and its ids; sign-in
// failures from the shared base pass through unchanged, since the daemon
// reads their texts ("Use Authenticate…") to report a missing sign-in.
#include "corvane/connectors/google/gmail/gmail_client.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "corvane/call/answer_notes.hpp"
#include "corvane/connectors/google/gmail/gmail_client_internal.hpp"
#include "corvane/connectors/google/gmail/gmail_client_parsing.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/local_save.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/connectors/save_file.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

GmailClient::Impl::Impl(const json& client_config, fs::path token_path, const std::string& api_root)
    : auth(GMAIL_PROFILE, with_api_root(client_config, api_root), std::move(token_path)) {}

namespace {

// Fetches one attachment resource and returns its data member still in base64url. The two callers
// differ only in the bounds they pass, and GoogleApiError is left for them to deal with.
std::string stored_data(GoogleApi& api, const std::string& message_id, const std::string& attachment_id,
                        const AnswerBounds& bounds) {
  return gmail::string_member(
      ServiceAnswer("Gmail").object(
          api.get(message_path(message_id) + "/attachments/" + GoogleApi::id_segment(attachment_id), {}, bounds)),
      "data");
}

}  // namespace

std::string GmailClient::Impl::attachment_data(const std::string& message_id, const std::string& attachment_id) {
  // A file has to arrive complete: base64 text cut short can still decode, and would then be saved
  // as a truncated attachment. So both byte limits are set to the size cap and the fetch is taken
  // out of the call's shared allowance.
  AnswerBounds whole;
  whole.keep_bytes = whole.size_cap;
  whole.text_bytes = whole.size_cap;
  whole.within_call_keep = false;
  return stored_data(api(), message_id, attachment_id, whole);
}

std::string GmailClient::Impl::stored_part(const std::string& message_id, const std::string& attachment_id) {
  // Once the current call has no room left for text, the request is not made at all. The part
  // counts as one cut text in the notes and comes back empty, so parsing goes on with the
  // remaining parts. Without notes the fetch goes ahead.
  if (const auto notes = current_answer_notes(); notes && notes->keep_left() == 0) {
    AnswerCuts cut;
    cut.texts = 1;
    notes->add("Gmail", cut);
    return {};
  }
  return stored_data(api(), message_id, attachment_id, AnswerBounds{});
}

// A root equal to the default is passed on as empty, which means no override, so a root set in the
// config section stays in force.
GmailClient::GmailClient(const json& client_config, fs::path token_path, std::string api_root)
    : impl_(std::make_unique<Impl>(client_config, std::move(token_path),
                                   api_root == DEFAULT_API_ROOT ? std::string() : api_root)) {}

// Defined here, where Impl is a complete type; unique_ptr could not destroy it from the header,
// which only declares it.
GmailClient::~GmailClient() = default;

void GmailClient::authorize_interactive() { impl_->auth.authorize_interactive(); }

const fs::path& GmailClient::token_path() const { return impl_->auth.token_path(); }

// A plain assignment without a lock, so set it before worker threads share the client. Local
// paths, attachment sources and save destinations are all resolved against it.
void GmailClient::set_home_directory(fs::path home) { impl_->home = std::move(home); }

fs::path GmailClient::local_path(std::string_view path) const { return expand_served_home(path, impl_->home); }

std::string GmailClient::check_connection() {
  // Obtained outside the try, as in the listings and reads below, so that block covers the request
  // alone.
  auto& api = impl_->api();
  json profile;
  try {
    profile = api.get(gmail_path("/profile"));
  } catch (const GoogleApiError& e) {
    // The API error stays attached as the nested exception, so a handler can still reach it behind
    // the new text.
    std::throw_with_nested(GmailClientError(std::string("Gmail connection check failed: ") + e.what()));
  }
  std::string address = gmail::string_member(ServiceAnswer("Gmail").object(profile), "emailAddress");
  if (address.empty()) address = "unknown";
  gmail_log()->info("Connected to Gmail as {}", address);
  return address;
}

std::vector<MessageSummary> GmailClient::list_messages(const std::string& query, const json& max_results) {
  const int count = gmail::clamp_max_results(max_results);
  auto& api = impl_->api();
  json listing;
  try {
    // This request yields only stubs; subject, sender and date take one more request for each
    // match. Ten matches therefore cost eleven requests, made one after the other.
    listing = api.get(gmail_path("/messages"), {{"q", query}, {"maxResults", std::to_string(count)}});
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError(std::string("list_messages failed: ") + e.what()));
  }

  std::vector<MessageSummary> summaries;
  // Gmail leaves "messages" out when nothing matched.
  const ServiceAnswer answer("Gmail");
  const json& stubs = answer.list(listing, "messages", WhenAbsent::Empty);
  // Goes over the ids of all stubs before the first metadata request, since each id becomes part
  // of a request path.
  answer.texts_in_each(stubs, "id");
  for (const json& stub : stubs) {
    const std::string id = gmail::string_member(stub, "id");
    json metadata;
    try {
      // The parameters are a list of pairs in which a name may recur: metadataHeaders is repeated
      // once for each header wanted. The metadata format leaves the body out of the answer.
      metadata = api.get(message_path(id), {{"format", "metadata"},
                                            {"metadataHeaders", "Subject"},
                                            {"metadataHeaders", "From"},
                                            {"metadataHeaders", "Date"}});
    } catch (const GoogleApiError& e) {
      // One unreadable message must not hide the rest of the listing.
      gmail_log()->warn("Skipping message {}: {}", id, e.what());
      // The result can thus be shorter than the listing. Only GoogleApiError is skipped this way;
      // any other exception ends the whole call.
      continue;
    }
    // Stands outside the try, so an error raised here ends the listing instead of skipping one
    // message.
    answer.text(metadata, "id");
    const auto headers = gmail::map_headers(gmail::payload_of(metadata));
    // Looks names up in lower case, the form of the map's keys; a header the message lacks reads
    // as empty text.
    const auto header = [&headers](const char* name) {
      const auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    };
    summaries.push_back(MessageSummary{.id = gmail::string_member(metadata, "id"),
                                       .thread_id = gmail::string_member(metadata, "threadId"),
                                       .subject = header("subject"),
                                       .sender = header("from"),
                                       .date = header("date")});
  }
  gmail_log()->info("list_messages query={} returned {} summaries", quote_text(query), summaries.size());
  return summaries;
}

std::vector<ThreadSummary> GmailClient::list_threads(const std::string& query, const json& max_results) {
  const int count = gmail::clamp_max_results(max_results);
  auto& api = impl_->api();
  json listing;
  try {
    listing = api.get(gmail_path("/threads"), {{"q", query}, {"maxResults", std::to_string(count)}});
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError(std::string("list_threads failed: ") + e.what()));
  }
  std::vector<ThreadSummary> summaries;
  const ServiceAnswer answer("Gmail");
  const json& stubs = answer.list(listing, "threads", WhenAbsent::Empty);
  answer.texts_in_each(stubs, "id");
  for (const json& stub : stubs) {
    // Id and snippet are already in the stub, so unlike list_messages this takes one request
    // however many threads match.
    summaries.push_back(
        ThreadSummary{.id = gmail::string_member(stub, "id"), .snippet = gmail::string_member(stub, "snippet")});
  }
  gmail_log()->info("list_threads query={} returned {} summaries", quote_text(query), summaries.size());
  return summaries;
}

GmailMessage GmailClient::get_message(const std::string& message_id) {
  if (message_id.empty()) throw GmailClientError("get_message requires a non-empty message_id");
  auto& api = impl_->api();
  json resource;
  try {
    resource = api.get(message_path(message_id), {{"format", "full"}});
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError("get_message(" + message_id + ") failed: " + e.what()));
  }
  // Gmail may give a part's content only as an attachment id. The callback lets the parser fetch
  // such a part through stored_part, which respects the text allowance of the current call.
  GmailMessage message = gmail::parse_message(
      resource, [this](const std::string& id, const std::string& attachment_id) {
        return impl_->stored_part(id, attachment_id);
      });
  gmail_log()->info("get_message {}: {}", message_id, message.short_summary());
  return message;
}

GmailThread GmailClient::get_thread(const std::string& thread_id) {
  // An empty id would leave the path ending in "/threads/", naming no thread.
  if (thread_id.empty()) throw GmailClientError("get_thread requires a non-empty thread_id");
  auto& api = impl_->api();
  json resource;
  try {
    // Gmail holds at most GMAIL_THREAD_MESSAGES messages in a thread; an
    // answer with more is read as far as that.
    AnswerBounds bounds;
    bounds.records_asked = GMAIL_THREAD_MESSAGES;
    resource = api.get(gmail_path("/threads/") + GoogleApi::id_segment(thread_id), {{"format", "full"}}, bounds);
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError("get_thread(" + thread_id + ") failed: " + e.what()));
  }
  GmailThread thread;
  const ServiceAnswer answer("Gmail");
  thread.id = answer.text(resource, "id");
  const auto fetch = [this](const std::string& id, const std::string& attachment_id) {
    return impl_->stored_part(id, attachment_id);
  };
  // Absent messages are refused here, while the listings take an absent list as no matches: a
  // search may find nothing, but a thread consists of its messages.
  for (const json& message : answer.list(resource, "messages", WhenAbsent::Refuse)) {
    thread.messages.push_back(gmail::parse_message(message, fetch));
  }
  // The thread takes the subject of the first message in the answer. The check is needed because
  // front() on an empty vector is undefined; without messages the subject keeps its initial value.
  if (!thread.messages.empty()) thread.subject = thread.messages.front().subject;
  gmail_log()->info("get_thread {}: {}", thread_id, thread.short_summary());
  return thread;
}

fs::path GmailClient::resolve_attachment_destination(std::string_view file_name,
                                                     std::string_view destination_dir) const {
  // Trimmed before the test, so a directory made up of white space is refused like an empty one.
  const std::string_view trimmed = trim_unicode_space(destination_dir);
  if (trimmed.empty()) {
    throw GmailClientError(
        "download_attachment requires a non-empty destination_dir -- there is no default. Pass ~/Downloads "
        "(or another location the user asked for) if this attachment is a deliverable the user should find "
        "afterward, or your own working/scratch directory if you're only downloading it to read or process it "
        "yourself.");
  }
  return save_destination(trimmed, file_name, "attachment", impl_->home);
}

std::string GmailClient::fetch_attachment_bytes(const std::string& message_id, const std::string& attachment_id) {
  if (message_id.empty() || attachment_id.empty()) {
    throw GmailClientError("fetch_attachment_bytes requires a non-empty message_id and attachment_id");
  }
  // Built ahead of the request because two failures share it: the API's refusal and data that does
  // not decode.
  const std::string operation = "fetch_attachment_bytes(" + message_id + ", " + attachment_id + ") failed: ";
  std::string data;
  try {
    data = impl_->attachment_data(message_id, attachment_id);
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError(operation + e.what()));
  }
  auto bytes = base64url_decode(data);
  // Handing back nothing for undecodable data would save an empty file as
  // if it were the attachment.
  if (!bytes) throw GmailClientError(operation + "the attachment data is not valid base64");
  // Moves the text out of its holder; returning *bytes alone would copy the whole attachment.
  return std::move(*bytes);
}

SavedAttachment GmailClient::save_attachment_bytes(std::string_view bytes, std::string_view file_name,
                                                   std::string_view destination_dir) {
  // Resolved before the write, so a blank directory fails with nothing written. The returned name
  // is taken from this path and can differ from `file_name`, which is reduced to its last
  // component.
  const fs::path path = resolve_attachment_destination(file_name, destination_dir);
  // A refused or failed write says so itself (SaveRefusedError).
  write_local_file(path, bytes);
  gmail_log()->info("save_attachment_bytes: name={} size={}", path.filename().string(), bytes.size());
  return SavedAttachment{.path = path,
                         .name = path.filename().string(),
                         .size_bytes = static_cast<std::int64_t>(bytes.size())};
}

SavedAttachment GmailClient::download_attachment(const std::string& message_id, const std::string& attachment_id,
                                                 std::string_view file_name, std::string_view destination_dir) {
  // Fetched and decoded before the save step begins, so a failed fetch leaves the disk untouched.
  const std::string bytes = fetch_attachment_bytes(message_id, attachment_id);
  return save_attachment_bytes(bytes, file_name.empty() ? std::string_view(attachment_id) : file_name,
                               destination_dir);
}

}  // namespace corvane::connectors
