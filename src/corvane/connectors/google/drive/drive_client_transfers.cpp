// DriveClient's transfers and writes: complete downloads (to disk or to
// memory) with their name and destination rules, thumbnails, blank files,
// resumable uploads, text overwrites, moves and comments. Names from Drive
// are untrusted: only their last component ever reaches the disk.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "corvane/call/cancel_token.hpp"
#include "corvane/connectors/google/drive/drive_client.hpp"
#include "corvane/connectors/google/drive/drive_client_internal.hpp"
#include "corvane/connectors/google/drive/drive_mime_types.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/connectors/local_save.hpp"
#include "corvane/connectors/save_file.hpp"
#include "corvane/errors.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The same size cuts the content in upload_resumable and turns an offset into a digest index in
// upload_checked_file, so the digests passed there must cover chunks of exactly this size.
constexpr std::size_t UPLOAD_CHUNK_BYTES = DriveClient::UPLOAD_CHUNK_BYTES;
// Applies to one chunk's PUT, not to the upload as a whole: a file of ten chunks may take ten
// times this long.
constexpr std::chrono::milliseconds TRANSFER_TIMEOUT{300'000};
constexpr std::chrono::milliseconds THUMBNAIL_TIMEOUT{60'000};
// Kept short because the closing DELETE runs while the error that ended the upload waits to reach
// the caller.
constexpr std::chrono::milliseconds SESSION_END_TIMEOUT{10'000};

// Reads a string from a service reply without throwing: a reply that is no object, a missing key,
// a null or a number all give an empty string, so callers test for empty instead of catching.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last "/" component; "." and ".." would name a folder, not a file.
std::string last_component(std::string_view name) {
  // "a/b.txt" gives "b.txt" and a name without a slash stays whole. A name ending in a slash gives
  // an empty string, which download_leaf_name replaces.
  const std::size_t slash = name.find_last_of('/');
  const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return leaf == "." || leaf == ".." ? std::string() : std::string(leaf);
}

// Takes and returns the response so that a send can be wrapped in one expression. Redirect codes
// count as failures too, which is why the chunk PUTs, where 308 is a normal answer, do not go
// through it.
HttpResponse checked(HttpResponse response) {
  if (response.status < 200 || response.status > 299) throw google_error_from(response);
  return response;
}

}  // namespace

namespace drive {

// An empty result means the file is fetched as stored; any other makes stream_file ask for an
// export. A type added here also needs a look at resolve_download_name, which gives every export
// type but text/csv the ending .txt.
std::string_view export_mime_type(std::string_view mime_type) {
  if (mime_type == GOOGLE_DOC_MIME_TYPE || mime_type == GOOGLE_SLIDES_MIME_TYPE) return "text/plain";
  if (mime_type == GOOGLE_SHEET_MIME_TYPE) return "text/csv";
  return {};
}

std::string resolve_download_name(const DriveFile& metadata) {
  std::string name = metadata.name.empty() ? metadata.id : metadata.name;
  const std::string_view export_type = export_mime_type(metadata.mime_type);
  if (export_type.empty()) return name;
  const std::string extension = export_type == "text/csv" ? ".csv" : ".txt";
  // The ending is added only when missing: a sheet named "Budget" becomes "Budget.csv", while
  // "Budget.csv" is left alone. The comparison is case-sensitive, so "Budget.CSV" becomes
  // "Budget.CSV.csv".
  if (!name.ends_with(extension)) name += extension;
  return name;
}

std::string download_leaf_name(const DriveFile& metadata) {
  // The ending is added before the name is cut, so a Google Doc named "plans/May" ends up as
  // "May.txt". A plain file named "reports/" leaves nothing and falls back to its id, and then to
  // the fixed name "file".
  std::string leaf = last_component(resolve_download_name(metadata));
  if (leaf.empty()) leaf = last_component(metadata.id);
  return leaf.empty() ? std::string("file") : leaf;
}

fs::path resolve_download_destination(const DriveFile& metadata, std::string_view destination_dir,
                                      const fs::path& home) {
  // Trimmed before the test, so a directory made only of spaces is refused like an empty one.
  const std::string_view trimmed = trim_unicode_space(destination_dir);
  if (trimmed.empty()) {
    throw DriveClientError(
        "download_file requires a non-empty destination_dir -- there is no default. Pass ~/Downloads (or another "
        "location the user asked for) if this file is a deliverable the user should find afterward, or your own "
        "working/scratch directory if you're only downloading it to read or process it yourself.");
  }
  return save_destination(trimmed, download_leaf_name(metadata), "file", home);
}

}  // namespace drive

fs::path DriveClient::local_path(std::string_view path) const {
  return expand_served_home(trim_unicode_space(path), home_);
}

fs::path DriveClient::resolve_download_destination(const DriveFile& metadata,
                                                   std::string_view destination_dir) const {
  // Supplies the client's own home directory; the free function takes it as an argument and so
  // works without a client.
  return drive::resolve_download_destination(metadata, destination_dir, home_);
}

// Hands the content to the sink piece by piece and returns the MIME type of the bytes delivered,
// not of the Drive file: a Google Sheet is read from its path plus "/export" with
// mimeType=text/csv, and "text/csv" is returned.
std::string DriveClient::stream_file(const DriveFile& metadata, const std::function<bool(std::string_view)>& sink,
                                     std::optional<std::chrono::steady_clock::time_point> until,
                                     bool* read_whole) {
  const std::string export_type(drive::export_mime_type(metadata.mime_type));
  std::string path = drive::file_path(metadata.id);
  GoogleQuery query;
  if (!export_type.empty()) {
    path += "/export";
    query = {{"mimeType", export_type}};
  } else {
    // Without alt=media Drive answers this path with the file's metadata as JSON instead of its
    // bytes.
    query = {{"alt", "media"}, {"supportsAllDrives", "true"}};
  }
  auto& api = drive_api();
  // Streamed piece by piece; an export, answered whole, as well.
  const bool whole = drive::wrapped("download_file(" + metadata.id + ") failed: ", [&] {
    return drive::for_each_chunk(api, path, query, drive::FULL_DOWNLOAD_CHUNK_BYTES, sink, until);
  });
  // Written only after the fetch has returned; when it throws, the caller's flag keeps the value
  // it had.
  if (read_whole != nullptr) *read_whole = whole;
  return !export_type.empty()          ? export_type
         : !metadata.mime_type.empty() ? metadata.mime_type
                                       : std::string(drive::UNKNOWN_MIME_TYPE);
}

// The order matters: metadata gives the name, the name gives the destination, and the new file
// must exist before the first piece arrives.
DownloadedFile DriveClient::download_file(const std::string& file_id, std::string_view destination_dir) {
  if (file_id.empty()) throw DriveClientError("download_file requires a non-empty file_id");
  const DriveFile metadata = get_file_metadata(file_id);
  // Resolved before anything is fetched, so a bad directory costs nothing.
  const fs::path destination = resolve_download_destination(metadata, destination_dir);
  // A refused or failed write says so itself (SaveRefusedError).
  NewLocalFile file(destination, {});
  stream_file(metadata, [&](std::string_view piece) {
    file.write(piece);
    return true;
  });
  // Reached only when the whole stream ran without an exception, so a download that breaks off is
  // never committed. The size reported is the one commit returns, not the one in the metadata.
  const std::uint64_t size = file.commit();
  drive::drive_logger()->info("download_file {} -> {} ({} bytes)", file_id, destination.string(), size);
  // The name is the one on disk, which can differ from the Drive name. Nothing here cuts the
  // content short, since no deadline is passed and the sink returns true for every piece, hence
  // truncated is false.
  return DownloadedFile{.path = destination,
                        .name = destination.filename().string(),
                        .size_bytes = static_cast<std::int64_t>(size),
                        .truncated = false};
}

// The in-memory counterpart of download_file: every piece is appended to one string, so memory use
// grows with the file. Name and MIME type follow the same export rules, so a Google Doc arrives as
// text/plain with a .txt name.
DriveFileBytes DriveClient::download_file_bytes(const std::string& file_id) {
  if (file_id.empty()) throw DriveClientError("download_file_bytes requires a non-empty file_id");
  const DriveFile metadata = get_file_metadata(file_id);
  DriveFileBytes out;
  out.mime_type = stream_file(metadata, [&](std::string_view piece) {
    out.data += piece;
    return true;
  });
  out.name = drive::download_leaf_name(metadata);
  out.size_bytes = static_cast<std::int64_t>(out.data.size());
  drive::drive_logger()->info("download_file_bytes {}: {} bytes", file_id, out.size_bytes);
  return out;
}

DriveThumbnail DriveClient::fetch_thumbnail(const std::string& thumbnail_link, std::size_t max_bytes) {
  if (thumbnail_link.empty()) throw DriveClientError("fetch_thumbnail requires a non-empty thumbnail_link");
  // The link comes from file metadata, which anyone who shares a file with
  // the person can shape: the bearer token goes only to Google's own hosts
  // (or the configured API root), and a foreign link is not fetched at all.
  if (!is_google_owned_url(thumbnail_link, drive_api().root())) {
    throw DriveClientError("fetch_thumbnail failed: the thumbnail link is not an https address on Google's hosts");
  }
  // Loaded only after the link has passed the host check, and outside the try block, so a
  // credential failure keeps its own type and message instead of being reported as a failed fetch.
  const std::string token = auth_->load_credentials().token;
  const std::string exceeded = "fetch_thumbnail: response exceeded " + std::to_string(max_bytes) + " bytes";
  HttpResponse response;
  try {
    HttpRequest request;
    request.url = thumbnail_link;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.timeout = THUMBNAIL_TIMEOUT;
    request.max_response_bytes = max_bytes;
    try {
      response = checked(HttpClient().send(request));
    } catch (const HttpClientError& e) {
      // The HTTP layer stops reading past the limit and says so.
      if (std::string_view(e.what()).find("larger than") != std::string_view::npos) {
        // The limit is recognised by the words of the HTTP layer's message. If that wording
        // changes, an oversized thumbnail is still refused, but with the general "fetch_thumbnail
        // failed" text.
        throw DriveClientError(exceeded);
      }
      throw;
    }
  } catch (const DriveClientError&) {
    // Lets the size error from the inner handler through as it is; the handler below would put a
    // second prefix on it.
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(DriveClientError(std::string("fetch_thumbnail failed: ") + e.what()));
  }
  // A body of exactly max_bytes is accepted; one byte more is refused.
  if (response.body.size() > max_bytes) throw DriveClientError(exceeded);
  std::string mime_type = "image/jpeg";
  if (const auto it = response.headers.find("content-type"); it != response.headers.end()) {
    // Drops parameters: "image/png; charset=binary" becomes "image/png". Without a semicolon find
    // gives npos and substr keeps the whole value.
    mime_type = std::string(trim_unicode_space(std::string_view(it->second).substr(0, it->second.find(';'))));
  }
  return DriveThumbnail{.data = std::move(response.body), .mime_type = std::move(mime_type)};
}

CreatedFile DriveClient::create_blank_file(const std::string& name, const std::string& mime_type,
                                           const std::string& parent_folder_id) {
  json body{{"name", name}, {"mimeType", mime_type}};
  // Left out when no folder is given, and Drive then puts the file in the root of My Drive.
  if (!parent_folder_id.empty()) body["parents"] = json::array({parent_folder_id});
  auto& api = drive_api();
  const json created = drive::wrapped("create_blank_file failed: ", [&] {
    return api.post(drive::FILES_PATH, body, {{"fields", "id"}, {"supportsAllDrives", "true"}});
  });
  // Only the id is asked for and read back; name and type repeat what the caller passed. The id is
  // empty if the reply holds none.
  CreatedFile out{.id = text_member(created, "id"), .name = name, .mime_type = mime_type};
  drive::drive_logger()->info("create_blank_file {} ({}) -> {}", name, mime_type, out.id);
  return out;
}

UploadedFile DriveClient::upload_file(const std::string& local_path, const std::string& name,
                                      const std::string& parent_folder_id, const std::string& content_base64) {
  const std::string_view path_text = trim_unicode_space(local_path);
  const std::string_view inline_text = trim_unicode_space(content_base64);
  // Equal emptiness means both or neither were given, so one comparison refuses both cases. Text
  // made only of spaces counts as not given.
  if (path_text.empty() == inline_text.empty()) {
    throw DriveClientError("upload_file: provide exactly one of local_path or content_base64");
  }
  std::string upload_name(trim_unicode_space(name));
  if (path_text.empty()) {
    // Inline content has no path to take a name from, unlike the local file below.
    if (upload_name.empty()) throw DriveClientError("upload_file: name is required with content_base64");
    auto decoded = base64_decode_strict(inline_text);
    if (!decoded) {
      throw DriveClientError(
          "upload_file: invalid content_base64: not standard base64 (a character outside the alphabet or bad "
          "padding)");
    }
    return upload_bytes(upload_name, parent_folder_id, *decoded);
  }
  // The class name is needed because the parameter local_path hides the member function.
  const fs::path source = DriveClient::local_path(path_text);
  // Opened and read on a thread of its own under the stall limit: a file on
  // a mount that stopped answering fails the upload, naming it, instead of
  // holding the call.
  std::optional<SourceFile> file;
  try {
    file.emplace(open_source_file(source, local_path, fs::path(), "upload_file", "uploaded"));
  } catch (const InvalidValueError& refused) {
    // Turned into the client's own error type with the message kept, so callers handle a refused
    // source like the other argument errors here.
    throw DriveClientError(refused.what());
  }
  // "~/docs/plan.pdf" without a name is uploaded as "plan.pdf".
  if (upload_name.empty()) upload_name = source.filename().string();
  const std::uint64_t size = file->size();
  // The offset is ignored because the file is read onward from where the last read ended. That is
  // correct only while upload_resumable asks for each chunk once and in ascending order.
  return upload_chunks(upload_name, parent_folder_id, size, [&](std::uint64_t, std::size_t length) {
    std::string chunk = file->read(length);
    // The size was announced when the session opened, so a short read cannot be sent as it is.
    // Throwing here ends the session.
    if (chunk.size() != length) throw RuntimeError("the file changed while uploading");
    return chunk;
  });
}

// Each chunk is a copy cut from bytes, which only has to outlive this call because upload_chunks
// finishes before returning.
UploadedFile DriveClient::upload_bytes(const std::string& name, const std::string& parent_folder_id,
                                       const std::string& bytes) {
  return upload_chunks(name, parent_folder_id, bytes.size(),
                       [&](std::uint64_t offset, std::size_t length) { return bytes.substr(offset, length); });
}

// Uploads only content that still matches the digests taken earlier, one per chunk in file order.
// An empty file also asks for one chunk of length zero, so it needs one digest, that of empty
// input.
UploadedFile DriveClient::upload_checked_file(SourceFile& file, const std::string& name,
                                              const std::string& parent_folder_id, std::uint64_t size,
                                              const std::vector<std::string>& chunk_sha256) {
  return upload_chunks(name, parent_folder_id, size, [&](std::uint64_t offset, std::size_t length) {
    // Judged before the chunk leaves: a changed byte never reaches the
    // session, and an unfinished resumable upload creates no file.
    const std::size_t index = static_cast<std::size_t>(offset / UPLOAD_CHUNK_BYTES);
    std::string chunk = file.read(length);
    // The index is tested before the vector is read, so a chunk beyond the last digest is refused
    // instead of reading out of bounds. An offset of two chunk sizes gives index 2, the third
    // digest.
    if (chunk.size() != length || index >= chunk_sha256.size() || sha256_hex(chunk) != chunk_sha256[index]) {
      throw RefusalError("the file changed after its card was shown; nothing was uploaded");
    }
    return chunk;
  });
}

// The common end of the three upload routes, which differ only in the callback that supplies the
// bytes. The callback must return exactly the length asked for, since the range header is built
// from that length and not from the chunk.
UploadedFile DriveClient::upload_chunks(const std::string& name, const std::string& parent_folder_id,
                                        std::uint64_t size,
                                        const std::function<std::string(std::uint64_t, std::size_t)>& chunk) {
  // Guessed from the name alone; the content is not looked at.
  const std::string mime_type = drive::guess_mime_type(name);
  json metadata{{"name", name}};
  if (!parent_folder_id.empty()) metadata["parents"] = json::array({parent_folder_id});
  const std::string resource_text = drive::wrapped("upload_file(" + name + ") failed: ", [&] {
    return upload_resumable(metadata, mime_type, size, chunk);
  });
  const json created = parse_input_json(resource_text);
  // Id and name come from the service's reply, type and size from this side.
  UploadedFile out{.id = text_member(created, "id"),
                   .name = text_member(created, "name"),
                   .mime_type = mime_type,
                   .size_bytes = static_cast<std::int64_t>(size)};
  drive::drive_logger()->info("upload_file {} ({}, {} bytes) -> {}", name, mime_type, size, out.id);
  return out;
}

// Google's resumable protocol: one request opens a session, then the bytes
// follow in chunks, so neither a big file nor a slow link meets one
// request's time limit and a file on disk is never held whole in memory.
std::string DriveClient::upload_resumable(const json& metadata, const std::string& mime_type, std::uint64_t size,
                                          const std::function<std::string(std::uint64_t, std::size_t)>& chunk) {
  const std::string root = drive_api().root();
  const std::string token = auth_->load_credentials().token;
  const HttpClient http;

  HttpRequest open;
  open.method = "POST";
  // The fields asked for here shape the answer to the last chunk, from which upload_chunks takes
  // the id and the name.
  open.url = root + "/upload/drive/v3/files" +
             GoogleApi::query_string({{"uploadType", "resumable"},
                                      {"fields", std::string(drive::FILE_FIELDS)},
                                      {"supportsAllDrives", "true"}});
  // The two X-Upload headers announce the content's type and full size; this request's own body is
  // only the metadata.
  open.headers = {{"Authorization", "Bearer " + token},
                  {"Content-Type", "application/json; charset=UTF-8"},
                  {"X-Upload-Content-Type", mime_type},
                  {"X-Upload-Content-Length", std::to_string(size)}};
  open.body = metadata.dump();
  const HttpResponse opened = checked(http.send(open));
  const auto location = opened.headers.find("location");
  if (location == opened.headers.end() || location->second.empty()) {
    throw RuntimeError("the service opened no upload session");
  }
  // Every chunk goes to this address together with the bearer token, so it is checked before
  // anything is sent there.
  if (!is_token_safe_url(location->second)) throw RuntimeError("the upload session address is not https");

  // A session left open holds what was sent at the service; whatever ends
  // the upload early (a refusal, a cancelled call, a failure) ends it there
  // too, whether or not the call itself was cancelled.
  struct SessionEnd {
    // These references stay valid in the destructor because session_end is declared after http,
    // opened and token and is therefore destroyed before them.
    const HttpClient& http;
    const std::string& url;
    const std::string& token;
    bool done = false;
    ~SessionEnd() {
      if (done) return;
      // The destructor may run while another exception is unwinding, and one leaving it would
      // terminate the process, so a failed DELETE is only logged.
      try {
        // Sets the call's cancel token aside for this request; under a cancelled one the DELETE
        // could be stopped as well.
        const cancel_token_scope uncancelled(nullptr);
        HttpRequest end;
        end.method = "DELETE";
        end.url = url;
        end.timeout = SESSION_END_TIMEOUT;
        end.headers = {{"Authorization", "Bearer " + token}};
        (void)http.send(end);
      } catch (const std::exception& error) {
        drive::drive_logger()->warn("Could not end an unfinished upload session: {}", error.what());
      }
    }
  } session_end{http, location->second, token};

  std::uint64_t offset = 0;
  // Ends only by return or throw, and runs at least once, so an empty file still gets the one PUT
  // that completes it.
  for (;;) {
    // A full chunk, or what is left: two and a half chunks of content go out as full, full and
    // half.
    const std::uint64_t length = std::min<std::uint64_t>(UPLOAD_CHUNK_BYTES, size - offset);
    HttpRequest put;
    put.method = "PUT";
    put.url = location->second;
    put.timeout = TRANSFER_TIMEOUT;
    // A file's bytes keep the transfer's own time-out, not the call's budget.
    put.within_call_budget = false;
    // Fetched before the request is sent, so a callback that throws keeps this chunk back and
    // session_end closes the session.
    put.body = chunk(offset, static_cast<std::size_t>(length));
    // The range's end is inclusive: 10 bytes sent in one chunk read "bytes 0-9/10". An empty file
    // needs its own form, because offset + length - 1 would wrap around below zero.
    put.headers = {{"Authorization", "Bearer " + token},
                   {"Content-Type", mime_type},
                   {"Content-Range", size == 0 ? "bytes */0"
                                               : "bytes " + std::to_string(offset) + "-" +
                                                     std::to_string(offset + length - 1) + "/" +
                                                     std::to_string(size)}};
    HttpResponse answer = http.send(put);
    if (answer.status == 200 || answer.status == 201) {
      // Must be set before returning, or the destructor would send a DELETE for an upload that has
      // finished.
      session_end.done = true;
      // The move is written out because a member of a local variable is not moved implicitly on
      // return.
      return std::move(answer.body);
    }
    // In this protocol 308 means the service expects more bytes. Any other answer ends the upload;
    // no chunk is sent again.
    if (answer.status != 308) throw google_error_from(answer);
    offset += length;
    // A 308 after the last byte would otherwise keep the loop running with empty chunks: for 10
    // bytes the next range would read "bytes 10-9/10".
    if (offset >= size) throw RuntimeError("the service did not finish the upload");
  }
}

// Replaces the file's whole content in a single request, sent as text/plain whatever the file's
// type; nothing is appended or merged.
WrittenFile DriveClient::write_file_content(const std::string& file_id, const std::string& content) {
  if (file_id.empty()) throw DriveClientError("write_file_content requires a non-empty file_id");
  auto& api = drive_api();
  const json updated = drive::wrapped("write_file_content(" + file_id + ") failed: ", [&] {
    return api.send_raw("PATCH", "/upload" + drive::file_path(file_id),
                        {{"uploadType", "media"}, {"fields", "id,name,modifiedTime"}, {"supportsAllDrives", "true"}},
                        content, "text/plain");
  });
  std::string id = text_member(updated, "id");
  // Falls back to the id asked for when the reply has none. The time stays empty if missing, and
  // DriveConnector::note_own_write takes an empty time as a sign to look it up.
  WrittenFile out{.file_id = id.empty() ? file_id : id, .modified_time = text_member(updated, "modifiedTime")};
  drive::drive_logger()->info("write_file_content {}: {} bytes", file_id, content.size());
  return out;
}

// A given leaving list is used as it stands, without reading the file's folders first; an empty
// one removes nothing, so the file gains a folder and leaves none. Without a list, the current
// parents are read and all of them are left.
MovedFile DriveClient::move_file(const std::string& file_id, const std::string& destination_folder_id,
                                 const std::optional<std::vector<std::string>>& leaving) {
  if (file_id.empty() || destination_folder_id.empty()) {
    throw DriveClientError("move_file requires file_id and destination_folder_id");
  }
  auto& api = drive_api();
  std::string previous;
  const auto add_parent = [&](const std::string& parent) {
    if (!previous.empty()) previous += ',';
    // Drive takes the folders as one comma-separated value: "A" and then "B" give "A,B".
    previous += parent;
  };
  if (leaving) {
    for (const auto& parent : *leaving) add_parent(parent);
  } else {
    const json current = drive::wrapped("move_file get_parents(" + file_id + ") failed: ", [&] {
      return api.get(drive::file_path(file_id), {{"fields", "parents"}, {"supportsAllDrives", "true"}});
    });
    // A reply without parents is no error; the file is then only added to the new folder.
    if (current.is_object() && current.contains("parents") && current["parents"].is_array()) {
      for (const json& parent : current["parents"]) {
        if (parent.is_string()) add_parent(parent.get<std::string>());
      }
    }
  }
  GoogleQuery query{{"addParents", destination_folder_id}};
  if (!previous.empty()) query.emplace_back("removeParents", previous);
  query.emplace_back("fields", "id,parents");
  query.emplace_back("supportsAllDrives", "true");
  // The move is expressed entirely in the query, so the body is an empty object and the file's
  // other metadata stays as it is.
  drive::wrapped("move_file(" + file_id + ") failed: ",
                 [&] { return api.patch(drive::file_path(file_id), json::object(), query); });
  drive::drive_logger()->info("move_file {} -> {}", file_id, destination_folder_id);
  return MovedFile{.file_id = file_id, .new_parent = destination_folder_id};
}

AddedComment DriveClient::add_comment(const std::string& file_id, const std::string& comment) {
  if (file_id.empty()) throw DriveClientError("add_comment requires a non-empty file_id");
  auto& api = drive_api();
  const json created = drive::wrapped("add_comment(" + file_id + ") failed: ", [&] {
    // Drive's comment calls require the fields parameter, so dropping it would make the request
    // fail.
    return api.post(drive::file_path(file_id) + "/comments", json{{"content", comment}}, {{"fields", "id,content"}});
  });
  // The content is the caller's text, not the one in the reply; only the comment's id is read
  // back.
  AddedComment out{.file_id = file_id, .comment_id = text_member(created, "id"), .content = comment};
  drive::drive_logger()->info("add_comment {} -> {}", file_id, out.comment_id);
  return out;
}

}  // namespace corvane::connectors
