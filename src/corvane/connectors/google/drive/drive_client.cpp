// DriveClient's reads: the connection check, searches and folder listings,
// metadata, shared drives and the capped content read a reviewer sees
// (a Google Doc rendered as Markdown, cut on a line boundary). Transfers
// that move whole files live in drive_client_transfers.cpp.
#include "corvane/connectors/google/drive/drive_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "corvane/call/answer_notes.hpp"
#include "corvane/call/call_budget.hpp"
#include "corvane/connectors/google/drive/drive_client_internal.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/documents/upload_scan.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/utf8_repair.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string listing_fields() { return "files(" + std::string(drive::FILE_FIELDS) + ")"; }

std::vector<DriveFile> parse_listing(const json& listing) {
  std::vector<DriveFile> files;
  // Drive answers an empty "files" list when nothing matched.
  for (const json& resource : ServiceAnswer("Drive").list(listing, "files", WhenAbsent::Refuse)) {
    files.push_back(drive::parse_file(resource));
  }
  return files;
}

// A string literal of Drive's query language: only backslash and quote need
// escaping, and with both escaped nothing inside can end the literal.
std::string query_literal(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

namespace drive {

std::string file_path(const std::string& file_id) {
  // Formatted: concatenated onto a string of the constant's known length,
  // GCC 12's optimised builds report a bogus -Warray-bounds.
  return fmt::format("{}/{}", FILES_PATH, GoogleApi::id_segment(file_id));
}

bool for_each_chunk(const GoogleApi& api, std::string_view path, const GoogleQuery& query, std::size_t chunk,
                    const std::function<bool(std::string_view)>& sink,
                    std::optional<std::chrono::steady_clock::time_point> until) {
  std::uint64_t offset = 0;
  for (;;) {
    std::chrono::milliseconds limit{0};
    if (until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      limit = left;
    }
    std::uint64_t got = 0;
    bool stopped = false;
    const std::function<bool(std::string_view)> piece = [&](std::string_view bytes) {
      got += bytes.size();
      stopped = !sink(bytes);
      return !stopped;
    };
    GoogleBytes answer;
    try {
      answer = api.get_stream(path, query, ByteRange{offset, offset + chunk - 1}, piece, limit);
    } catch (const GoogleApiError& e) {
      // Asking past the end (a length that is a multiple of the chunk, or an
      // empty file) is how the end shows when every chunk came back full.
      if (e.status() == 416) return true;
      throw;
    }
    if (stopped || answer.cut_short) return false;
    if (answer.status != 206) {
      // The whole content at once; after pieces it repeated them.
      if (offset != 0) throw DriveClientError("the service answered a range request with the whole file");
      return true;
    }
    if (got == 0) return true;
    offset += got;
    if (got < chunk) return true;
  }
}

std::string read_in_chunks(const GoogleApi& api, std::string_view path, const GoogleQuery& query, std::size_t chunk,
                           std::size_t stop_past, std::chrono::steady_clock::time_point until, bool& whole) {
  std::string data;
  // Streamed: nothing is held but what is kept here, one byte past the cap
  // at most, so a cut always shows.
  whole = for_each_chunk(
      api, path, query, chunk,
      [&](std::string_view piece) {
        data.append(piece.substr(0, stop_past + 1 - data.size()));
        return data.size() <= stop_past;
      },
      until);
  return data;
}

}  // namespace drive

DriveClient::DriveClient(const json& client_config, fs::path token_path, std::string api_root)
    : auth_(std::make_unique<GoogleClient<DriveClientError>>(
          DRIVE_PROFILE, with_api_root(client_config, api_root == DEFAULT_API_ROOT ? std::string() : api_root),
          std::move(token_path))) {}

DriveClient::~DriveClient() = default;

void DriveClient::authorize_interactive() { auth_->authorize_interactive(); }

const fs::path& DriveClient::token_path() const { return auth_->token_path(); }

void DriveClient::set_home_directory(fs::path home) { home_ = std::move(home); }

GoogleCredentials DriveClient::get_credentials() { return auth_->load_credentials(); }

GoogleApi& DriveClient::drive_api() { return auth_->thread_api(0); }
GoogleApi& DriveClient::docs_api() { return auth_->thread_api(1); }
GoogleApi& DriveClient::sheets_api() { return auth_->thread_api(2); }

std::string DriveClient::check_connection() {
  auto& api = drive_api();
  const json about = drive::wrapped("Drive connection check failed: ",
                                    [&] { return api.get("/drive/v3/about", {{"fields", "user"}}); });
  std::string address;
  const ServiceAnswer answer("Drive");
  if (answer.object(about).contains("user")) address = answer.object(about, "user").value("emailAddress", "");
  if (address.empty()) address = "unknown";
  drive::drive_logger()->info("Connected to Drive as {}", address);
  return address;
}

std::vector<DriveFile> DriveClient::list_files(const std::string& query, const json& max_results) {
  GoogleQuery params;
  if (!query.empty()) params.emplace_back("q", query);
  params.emplace_back("pageSize", std::to_string(drive::clamp_max_results(max_results)));
  params.emplace_back("fields", listing_fields());
  params.emplace_back("supportsAllDrives", "true");
  params.emplace_back("includeItemsFromAllDrives", "true");
  auto& api = drive_api();
  const json listing =
      drive::wrapped("list_files failed: ", [&] { return api.get(drive::FILES_PATH, params); });
  auto files = parse_listing(listing);
  drive::drive_logger()->info("list_files query={} returned {} files", quote_text(query), files.size());
  return files;
}

std::vector<DriveFile> DriveClient::list_folder(const std::string& folder_id, const json& max_results) {
  if (folder_id.empty()) throw DriveClientError("list_folder requires a non-empty folder_id");
  const GoogleQuery params{{"q", query_literal(folder_id) + " in parents and trashed = false"},
                           {"pageSize", std::to_string(drive::clamp_max_results(max_results))},
                           {"fields", listing_fields()},
                           {"supportsAllDrives", "true"},
                           {"includeItemsFromAllDrives", "true"}};
  auto& api = drive_api();
  const json listing = drive::wrapped("list_folder(" + folder_id + ") failed: ",
                                      [&] { return api.get(drive::FILES_PATH, params); });
  auto files = parse_listing(listing);
  drive::drive_logger()->info("list_folder {} returned {} files", folder_id, files.size());
  return files;
}

DriveFile DriveClient::get_file_metadata(const std::string& file_id) {
  if (file_id.empty()) throw DriveClientError("get_file_metadata requires a non-empty file_id");
  auto& api = drive_api();
  const json resource = drive::wrapped("get_file_metadata(" + file_id + ") failed: ", [&] {
    return api.get(drive::file_path(file_id),
                   {{"fields", std::string(drive::FILE_FIELDS)}, {"supportsAllDrives", "true"}});
  });
  return drive::parse_file(resource);
}

std::vector<SharedDrive> DriveClient::list_shared_drives(const json& max_results) {
  auto& api = drive_api();
  const json listing = drive::wrapped("list_shared_drives failed: ", [&] {
    return api.get("/drive/v3/drives", {{"pageSize", std::to_string(drive::clamp_max_results(max_results))},
                                        {"fields", "drives(id,name,kind)"}});
  });
  std::vector<SharedDrive> drives;
  // Drive leaves "drives" out when the account belongs to none.
  const ServiceAnswer answer("Drive");
  for (const json& entry : answer.list(listing, "drives", WhenAbsent::Empty)) {
    drives.push_back(SharedDrive{.id = answer.text(entry, "id"), .name = answer.text(entry, "name")});
  }
  drive::drive_logger()->info("list_shared_drives returned {} drives", drives.size());
  return drives;
}

std::vector<DrivePermission> DriveClient::list_permissions(const std::string& file_id) {
  auto& api = drive_api();
  // Optional members read leniently: a domain grant has no address.
  const auto member = [](const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<DrivePermission> permissions;
  const ServiceAnswer answer("Drive");
  std::string page_token;
  do {
    GoogleQuery query{{"fields", "nextPageToken,permissions(type,role,emailAddress,domain)"},
                      {"pageSize", "100"},
                      {"supportsAllDrives", "true"}};
    if (!page_token.empty()) query.emplace_back("pageToken", page_token);
    const json listing = drive::wrapped("list_permissions(" + file_id + ") failed: ",
                                        [&] { return api.get(drive::file_path(file_id) + "/permissions", query); });
    for (const json& entry : answer.list(listing, "permissions", WhenAbsent::Empty)) {
      permissions.push_back(DrivePermission{.type = member(entry, "type"),
                                            .role = member(entry, "role"),
                                            .email_address = member(entry, "emailAddress"),
                                            .domain = member(entry, "domain")});
    }
    page_token = listing.is_object() ? member(listing, "nextPageToken") : std::string();
  } while (!page_token.empty() && permissions.size() < ANSWER_LIST_LIMIT);
  if (!page_token.empty()) note_further_pages("Drive", "permissions");
  return permissions;
}

DriveFileContent DriveClient::get_file_content(const std::string& file_id, std::int64_t max_bytes) {
  if (file_id.empty()) throw DriveClientError("get_file_content requires a non-empty file_id");
  const std::size_t cap =
      max_bytes <= 0 ? drive::DEFAULT_CONTENT_MAX_BYTES : static_cast<std::size_t>(max_bytes);
  DriveFile metadata = get_file_metadata(file_id);
  if (metadata.mime_type == drive::GOOGLE_DOC_MIME_TYPE) return doc_content_as_markdown(metadata, cap);

  const std::string_view export_type = drive::export_mime_type(metadata.mime_type);
  std::string path = drive::file_path(file_id);
  GoogleQuery query;
  if (!export_type.empty()) {
    path += "/export";
    query = {{"mimeType", std::string(export_type)}};
  } else {
    query = {{"alt", "media"}, {"supportsAllDrives", "true"}};
  }
  // A chunk as large as the cap, within sane bounds; the read stops once
  // more than the cap is in, so truncation is always seen.
  const std::size_t chunk = std::clamp(cap, drive::MIN_CONTENT_CHUNK_BYTES, drive::MAX_CONTENT_CHUNK_BYTES);
  auto& api = drive_api();
  // Read before its card: a file that drips or stalls is read for as long
  // as the call may spend on Drive, and the card then says it was cut.
  const auto left = call_time_left().value_or(CALL_SERVICE_TIME);
  const auto until =
      std::chrono::steady_clock::now() + std::clamp<std::chrono::milliseconds>(left, {}, CALL_SERVICE_TIME);
  bool whole = false;
  std::string data = drive::wrapped("get_file_content(" + file_id + ") failed: ", [&] {
    return drive::read_in_chunks(api, path, query, chunk, cap, until, whole);
  });

  DriveFileContent content;
  content.truncated = data.size() > cap || !whole;
  // Only cut to the cap: a read that ran out of time holds less, and
  // growing it would pad the content with bytes the file never had.
  content.cut_by_time = !whole && data.size() <= cap;
  if (data.size() > cap) data.resize(cap);
  const bool is_text = !export_type.empty() || metadata.mime_type.starts_with("text/");
  const std::size_t size = data.size();
  if (is_text) {
    // A text file saved as UTF-16 reads (and is scanned) as the text it holds.
    content.content_text = documents::text_of(data);
  } else {
    content.content_bytes = std::move(data);
  }
  content.file = std::move(metadata);
  drive::drive_logger()->info("get_file_content {}: {} bytes truncated={} text={}", file_id, size, content.truncated, is_text);
  return content;
}

namespace {

// A document's elements, runs and cells: as many as its answer's budget holds.
constexpr std::size_t DOCUMENT_ELEMENTS_KEPT = 1'000'000;

}  // namespace

DriveFileContent DriveClient::doc_content_as_markdown(const DriveFile& metadata, std::size_t cap) {
  auto& api = docs_api();
  // The document service has no partial fetch: the cap applies to the
  // rendered Markdown, and the structure is kept only up to the answer's
  // budget, whatever the count of its elements; a structure kept in part is
  // a document read in part.
  AnswerBounds bounds;
  bounds.list_limit = DOCUMENT_ELEMENTS_KEPT;
  AnswerCuts cuts;
  const json doc = drive::wrapped("get_file_content(" + metadata.id + ") failed: ", [&] {
    return api.get("/v1/documents/" + GoogleApi::id_segment(metadata.id), {}, bounds, &cuts);
  });
  std::string markdown = docs_structure_to_markdown(drive::checked_document(doc));
  ColorSidecar notes = docs_structure_color_sidecar(doc);

  DriveFileContent content;
  content.file = metadata;
  content.truncated = markdown.size() > cap || cuts.any();
  if (markdown.size() > cap) {
    markdown.resize(cap);
    // Back to a whole line, so no delimiter is left open and the text can be
    // fed back into an edit.
    if (const std::size_t newline = markdown.rfind('\n'); newline != std::string::npos && newline > 0) {
      markdown.resize(newline);
    }
    markdown = utf8_lossy(markdown);
    const auto gone = [&markdown](const ColorNote& note) { return markdown.find(note.text) == std::string::npos; };
    std::erase_if(notes.highlights, gone);
    std::erase_if(notes.text_colors, gone);
  }
  content.content_text = std::move(markdown);
  content.highlights = std::move(notes.highlights);
  content.text_colors = std::move(notes.text_colors);
  drive::drive_logger()->info("get_file_content {}: {} bytes truncated={} text=true format=markdown", metadata.id,
              content.content_text.size(), content.truncated);
  return content;
}

}  // namespace corvane::connectors
