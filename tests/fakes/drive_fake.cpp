// Drive v3 and Docs v1 routes over seeded files. Resources go out in the
// API's own shape (size as a decimal string, owners as objects), so the
// client's parsing meets what Drive sends.
#include "fakes/drive_fake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "corvane/crypto_util.hpp"
#include "fakes/docs_fake_model.hpp"

namespace corvane::fakes {

namespace {

using nlohmann::json;

// A query-language string literal starting at `text[start]` (a quote),
// unescaped; nullopt when it does not close.
std::optional<std::string> read_literal(const std::string& text, std::size_t start, std::size_t& end) {
  // On success `end` is one past the closing quote, so a caller can go on matching from there; on
  // nullopt it is left untouched and must not be read. For `'it\'s' in parents` with start 0 the
  // result is `it's` and end is 7.
  std::string out;
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    // A backslash makes the next character literal, so `\'` does not close the string. A backslash
    // that is the very last character has nothing to escape and is kept as it stands, and the
    // literal then counts as unclosed.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == '\'') {
      end = i + 1;
      return out;
    } else {
      out += text[i];
    }
  }
  return std::nullopt;
}

// "bytes=a-b" or "bytes=a-".
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> parse_range(const std::string& header) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  const std::string spec = header.substr(6);
  const auto dash = spec.find('-');
  // A suffix range such as "bytes=-500" has its dash first and is refused here. What a refusal
  // means is up to the caller: generated() then serves from byte 0, bytes() answers 400.
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  try {
    // stoull throws on text without leading digits and on overflow; both end in the catch below as
    // nullopt. "bytes=100-199" gives {100, 199}, and "bytes=100-" gives {100, nullopt}. Both ends
    // are inclusive.
    const std::size_t first = std::stoull(spec.substr(0, dash));
    if (dash + 1 == spec.size()) return std::make_pair(first, std::optional<std::size_t>());
    return std::make_pair(first, std::optional<std::size_t>(std::stoull(spec.substr(dash + 1))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A one-page PDF showing `text`, padded with a comment after its header to
// exactly `size` bytes when that is larger, so a test can ask for a PDF of a
// given size that a viewer still opens.
std::string padded_pdf(const std::string& text, std::size_t size) {
  const std::string stream = "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET";
  // The position in this list fixes the object number: build() writes entry i as object i + 1, and
  // the "2 0 R" style references and the trailer's /Root count on that. Reordering or inserting
  // entries means renumbering them.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream)};
  // Builds the whole file anew for a given padding, noting each object's byte offset just before
  // writing it, because the xref table must point at the exact start of every object.
  const auto build = [&](std::size_t padding) {
    std::string pdf = "%PDF-1.4\n";
    // `padding` counts the whole comment line, with the percent sign and the newline taking two of
    // its bytes. It must therefore be 0 or at least 2; with 1 the subtraction would wrap around.
    if (padding > 0) pdf += "%" + std::string(padding - 2, ' ') + "\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      offsets.push_back(pdf.size());
      pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = pdf.size();
    // Each xref entry is exactly 20 bytes, as the PDF format demands, which is why there is a
    // space before the newline. The table's length thus does not depend on the offsets; only the
    // startxref number at the end changes width.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (const std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
  };
  const std::string plain = build(0);
  // The smallest comment line takes two bytes, so a size below plain + 2, including the default 0,
  // gets the unpadded file.
  if (size < plain.size() + 2) return plain;
  // The offsets grow with the padding; the xref offset's width is fixed only
  // once the file is long, so settle it by trying.
  std::size_t padding = size - plain.size();
  // If the padding pushes the startxref number from, say, three digits to five, the first build
  // comes out two bytes too long, and the next round takes those two bytes off the padding. Adding
  // `size` before subtracting `built` keeps the unsigned sum from passing below zero.
  for (int i = 0; i < 4; ++i) {
    const std::size_t built = build(padding).size();
    if (built == size) break;
    padding = padding + size - built;
  }
  return build(padding);
}

std::string read_text_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings and the byte count as they are on disk. A file that cannot be
  // opened throws, so a wrong path in a fixture stops the test at loading time.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the fixture file " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file's content from its fixture entry: "content" (text), "pdf"
// ({text, size}), or "size" bytes of "fill" (default "x").
std::string fixture_content(const json& entry) {
  // The first key present wins: "content", then "pdf", then "size". An entry with none of them
  // yields an empty string.
  if (entry.contains("content")) return entry.at("content").get<std::string>();
  if (entry.contains("pdf")) {
    const json& pdf = entry.at("pdf");
    return padded_pdf(pdf.value("text", std::string("Fixture PDF")), pdf.value("size", std::size_t{0}));
  }
  // Only the first character of "fill" is used, and an empty one falls back to 'x': {"size": 3,
  // "fill": "ab"} gives "aaa".
  const std::string fill = entry.value("fill", std::string("x"));
  return std::string(entry.value("size", std::size_t{0}), fill.empty() ? 'x' : fill.front());
}

}  // namespace

// What the routes and the public methods share. None of the methods in here lock: the caller must
// already hold `mutex`, as the `guarded` wrapper and DriveFake's own methods do. The mutex is not
// recursive, so a method that took it here would deadlock.
struct DriveFake::State {
  std::mutex mutex;
  // Set once in the constructor and called by the routes without holding `mutex`. An empty check
  // lets through any non-empty token.
  TokenCheck check;
  std::string email = "me@example.com";
  std::map<std::string, FakeDriveFile> files;
  std::vector<std::string> order;  // listing order
  std::map<std::string, FakeDocument> documents;
  std::vector<std::pair<std::string, std::string>> drives;
  std::map<std::string, std::pair<std::string, std::string>> thumbnails;  // bytes, type
  std::vector<FakeComment> comments;
  // One resumable upload. The POST that opens it fills in the metadata, type and announced total
  // size; the PUTs then gather bytes in `state`, which is the part upload_sessions() hands out.
  struct Session {
    json metadata;
    std::string mime_type;
    std::size_t size = 0;
    FakeUploadSession state;
  };
  // Keyed "s1", "s2" and so on. Entries stay after completion or cancelling, because the next key
  // is made from the map's size and upload_sessions() counts through the keys without gaps.
  std::map<std::string, Session> sessions;
  std::function<void(std::uint64_t)> on_upload_chunk;
  // The number of the last id given out. Files made by a plain create and files made by a finished
  // upload draw on the same sequence.
  int counter = 0;
  std::string base_url;

  int edits = 0;

  std::string new_id() { return "new-" + std::to_string(++counter); }

  // A write moves the file's modification time on, each to a time of its own.
  void touch(const std::string& id) {
    // An id with no file is ignored: a document can be seeded by itself, and then there is no
    // modification time to move.
    const auto it = files.find(id);
    if (it == files.end()) return;
    // The edit count becomes minutes and seconds, so edit number 75, counted from 0, is stamped
    // 00:01:15. The times stay distinct and rising for 3600 edits, after which they start over.
    it->second.modified_time = fmt::format("2024-06-01T00:{:02}:{:02}.000Z", edits / 60 % 60, edits % 60);
    ++edits;
  }

  // The document of an id: seeded, or made when the fake created the Doc.
  FakeDocument* document(const std::string& id) {
    // The pointer leads into the map, so it may be used only while the mutex is held. A file that
    // is not a Doc has no entry here and gives nullptr.
    const auto it = documents.find(id);
    return it == documents.end() ? nullptr : &it->second;
  }

  // Serves both the HTTP route and edit_document(), so an edit made by a test and one made by the
  // client take the same path and move the same modification time.
  RestReply batch_update(const std::string& id, const json& body) {
    FakeDocument* doc = document(id);
    if (doc == nullptr) return RestReply::google_error(404, "Requested entity was not found.", "notFound");
    try {
      // touch() comes after the edit, so a request refused with DocsRequestError becomes a 400 and
      // leaves the modification time alone.
      json reply = doc->batch_update(body);
      touch(id);
      return RestReply::json(reply);
    } catch (const DocsRequestError& error) {
      return RestReply::google_error(400, error.what(), "badRequest");
    }
  }

  // Keeps `order` and `files` in step: each id appears once in `order` and has an entry in
  // `files`, which list() relies on when it calls files.at(). Storing an id again replaces the
  // file but keeps its place in the listing.
  void store(FakeDriveFile file) {
    if (!files.contains(file.id)) order.push_back(file.id);
    // std::move is only a cast, and the assignment runs after the index has been evaluated, so
    // file.id is still intact when it serves as the key.
    files[file.id] = std::move(file);
  }

  json resource(const FakeDriveFile& file) const {
    json owners = json::array();
    for (const auto& owner : file.owners) owners.push_back({{"emailAddress", owner}, {"kind", "drive#user"}});
    // `shared` is worked out from the counts: one owner with two permissions is shared, one owner
    // with one permission is not. A file without listed permissions reads as not shared, which
    // agrees with the permissions route giving only the owners for it.
    json out{{"kind", "drive#file"},
             {"id", file.id},
             {"name", file.name},
             {"mimeType", file.mime_type},
             {"createdTime", "2024-01-01T00:00:00.000Z"},
             {"modifiedTime", file.modified_time},
             {"owners", owners},
             {"shared", !file.permissions.empty() && file.permissions.size() > file.owners.size()},
             {"webViewLink", "https://drive.example/" + file.id},
             {"parents", file.parents},
             {"trashed", file.trashed}};
    // Native files have no stored size.
    if (!file.mime_type.starts_with("application/vnd.google-apps.")) {
      // A non-zero generated_size takes precedence over the stored content, the same choice the
      // download route makes, so the reported size matches the bytes served.
      out["size"] = std::to_string(file.generated_size != 0 ? file.generated_size : file.content.size());
    }
    if (!file.thumbnail_link.empty()) out["thumbnailLink"] = file.thumbnail_link;
    return out;
  }

  RestReply not_found(const std::string& id) const {
    return RestReply::google_error(404, "File not found: " + id + ".", "notFound");
  }

  RestReply list(const RestRequest& request) {
    // Understands just the query shapes looked for here: a leading `'<id>' in parents`, or else
    // `name contains '...'`, plus a mimeType and a trashed term anywhere. Other terms are ignored,
    // so a query using a new one would list too much until it is added.
    const std::string q = request.query.contains("q") ? request.query.at("q") : "";
    std::optional<std::string> parent;
    std::optional<std::string> name_part;
    std::size_t end = 0;
    if (q.starts_with("'")) {
      parent = read_literal(q, 0, end);
      // `end` is set only when the literal closed, so the check of `parent` has to come first. 11
      // is the length of " in parents".
      if (!parent || q.compare(end, 11, " in parents") != 0) {
        return RestReply::google_error(400, "Invalid Value", "invalid");
      }
    } else if (const auto at = q.find("name contains '"); at != std::string::npos) {
      // 14 is the offset of the opening quote within "name contains '", where read_literal must
      // start; the 9 for "mimeType='" below works the same way.
      name_part = read_literal(q, at + 14, end);
    }
    std::optional<std::string> type;
    if (const auto at = q.find("mimeType='"); at != std::string::npos) type = read_literal(q, at + 9, end);
    const bool skip_trashed =
        q.find("trashed = false") != std::string::npos || q.find("trashed=false") != std::string::npos;
    int limit = 100;
    if (request.query.contains("pageSize")) limit = std::stoi(request.query.at("pageSize"));
    json listed = json::array();
    for (const auto& id : order) {
      const FakeDriveFile& file = files.at(id);
      if (skip_trashed && file.trashed) continue;
      if (parent && std::find(file.parents.begin(), file.parents.end(), *parent) == file.parents.end()) continue;
      if (name_part && file.name.find(*name_part) == std::string::npos) continue;
      if (type && file.mime_type != *type) continue;
      // Checked after the filters, so the limit counts matches rather than files looked at. No
      // page token is sent, so whatever lies beyond the limit is simply absent from the reply.
      if (static_cast<int>(listed.size()) >= limit) break;
      listed.push_back(resource(file));
    }
    return RestReply::json({{"files", listed}});
  }

  // A range of a generated file, at most 16 MiB of it (the client asks in
  // chunks); 416 past the end.
  static RestReply generated(const RestRequest& request, const FakeDriveFile& file) {
    // The answer is 206 even when the request has no usable Range header; it then begins at byte
    // 0. Content-Range tells the client how much of the file it got.
    const auto range = parse_range(request.header("range"));
    const std::uint64_t size = file.generated_size;
    const std::uint64_t first = range ? range->first : 0;
    // Also guards the arithmetic below: past this point size is at least 1 and first lies inside
    // the file.
    if (first >= size) return RestReply{416, {{"Content-Range", "bytes */" + std::to_string(size)}}, ""};
    std::uint64_t last = range && range->second ? *range->second : size - 1;
    // The last byte is the nearest of three limits: the asked end, the end of the file, and 16 MiB
    // from `first`. An open range from 0 on a 100 MiB file gives bytes 0-16777215.
    last = std::min({last, size - 1, first + 16 * 1024 * 1024 - 1});
    // Byte i is the hex digit of i % 16, built by doubling: fast in any build.
    const std::string digits = "0123456789abcdef";
    // The pattern is rotated to begin at the right digit: for first = 18 it starts at 18 % 16 = 2,
    // giving "23456789abcdef01". Its length remains a multiple of 16 through the doubling, so the
    // copies join without a break, and any two ranges agree where they overlap.
    std::string data = digits.substr(first % 16) + digits.substr(0, first % 16);
    const std::size_t length = last - first + 1;
    while (data.size() < length) data += data;
    data.resize(length);
    RestReply reply = RestReply::text(206, std::move(data), file.mime_type);
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(size));
    return reply;
  }

  // The body, or the asked range of it as 206 (416 past the end).
  static RestReply bytes(const RestRequest& request, const std::string& data, const std::string& type) {
    const std::string header = request.header("range");
    if (header.empty()) return RestReply::text(200, data, type);
    const auto range = parse_range(header);
    if (!range) return RestReply::google_error(400, "Bad Range header", "badRequest");
    // Empty data ends here for any range, since even first = 0 is not below 0. That keeps
    // data.size() - 1 from wrapping around in the next step.
    if (range->first >= data.size()) {
      return RestReply{416, {{"Content-Range", "bytes */" + std::to_string(data.size())}}, ""};
    }
    // An end beyond the data is cut back, not refused: "bytes=4-99" on 10 bytes sends the six
    // bytes 4 to 9 with "bytes 4-9/10".
    const std::size_t last = std::min(range->second.value_or(data.size() - 1), data.size() - 1);
    RestReply reply = RestReply::text(206, data.substr(range->first, last - range->first + 1), type);
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) +
                                                    "/" + std::to_string(data.size()));
    return reply;
  }
};

// Registers the routes on `rest`. The base URL is read once, here, and later goes into the
// Location of upload sessions, so `rest` must know its address before this object is built.
DriveFake::DriveFake(RestFake& rest, TokenCheck check) : rest_(rest), state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->base_url = rest.base_url();
  // The route handlers hold only a weak reference. A shared one would keep the state alive for as
  // long as the routes exist; this way a request that arrives after the fake is destroyed gets a
  // 503.
  const std::weak_ptr<State> weak = state_;
  // Wraps a handler with what each route needs: a live state, an accepted bearer token, and the
  // lock. A route registered without it would touch the state unlocked.
  const auto guarded = [weak](auto handler) {
    return [weak, handler](const RestRequest& request) -> RestReply {
      const auto state = weak.lock();
      if (!state) return RestReply::google_error(503, "The fake is gone.");
      const std::string authorization = request.header("authorization");
      const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
      // A missing or non-Bearer header is a 401 even with no check set. The check runs before the
      // lock is taken, so a slow one does not hold up other requests.
      if (token.empty() || (state->check && !state->check(token))) {
        return RestReply::google_error(401, "Request had invalid authentication credentials.", "authError");
      }
      // Held for the whole handler, so handlers must use State's methods and not DriveFake's
      // locking ones. Declared after `state`, the lock is released first, before this reference
      // can turn out to be the last and destroy the mutex with the state.
      std::lock_guard lock(state->mutex);
      return handler(*state, request);
    };
  };

  rest_.route("GET", "/drive/v3/about", guarded([](State& state, const RestRequest&) {
                json user = json::object();
                // An empty address leaves emailAddress out altogether, which lets a test see how
                // the client copes with an account that does not reveal one.
                if (!state.email.empty()) user["emailAddress"] = state.email;
                return RestReply::json({{"user", user}});
              }));
  rest_.route("GET", "/drive/v3/files", guarded([](State& state, const RestRequest& request) {
                return state.list(request);
              }));
  rest_.route("GET", "/drive/v3/files/{id}/export", guarded([](State& state, const RestRequest& request) {
                const auto it = state.files.find(request.params.at("id"));
                if (it == state.files.end()) return state.not_found(request.params.at("id"));
                const std::string type = request.query.contains("mimeType") ? request.query.at("mimeType") : "";
                // Exports are looked up by the exact MIME type asked for. A file without that
                // export gives a 400, whatever its own type is.
                const auto body = it->second.exports.find(type);
                if (body == it->second.exports.end()) {
                  return RestReply::google_error(400, "Export only supports Docs Editors files.", "badRequest");
                }
                // Like Drive's export, Range is ignored: the whole body, 200.
                return RestReply::text(200, body->second, type);
              }));
  rest_.route("GET", "/drive/v3/files/{id}/permissions", guarded([](State& state, const RestRequest& request) {
                const auto it = state.files.find(request.params.at("id"));
                if (it == state.files.end()) return state.not_found(request.params.at("id"));
                json permissions = it->second.permissions;
                // With no permissions in the fixture, one owner entry is made per owner.
                // `permissions` is a copy, so the stored file stays unchanged.
                if (permissions.empty()) {
                  for (const auto& owner : it->second.owners) {
                    permissions.push_back({{"type", "user"}, {"role", "owner"}, {"emailAddress", owner}});
                  }
                }
                return RestReply::json(json{{"permissions", permissions}});
              }));
  rest_.route("GET", "/drive/v3/files/{id}", guarded([](State& state, const RestRequest& request) {
                const auto it = state.files.find(request.params.at("id"));
                if (it == state.files.end()) return state.not_found(request.params.at("id"));
                if (request.query.contains("alt") && request.query.at("alt") == "media") {
                  // Native Docs files have no bytes of their own; their content is reached through
                  // the export route or the documents route.
                  if (it->second.mime_type.starts_with("application/vnd.google-apps.")) {
                    return RestReply::google_error(403, "Only files with binary content can be downloaded.",
                                                   "fileNotDownloadable");
                  }
                  if (it->second.generated_size != 0) return State::generated(request, it->second);
                  return State::bytes(request, it->second.content, it->second.mime_type);
                }
                return RestReply::json(state.resource(it->second));
              }));
  rest_.route("POST", "/drive/v3/files", guarded([](State& state, const RestRequest& request) {
                const json body = request.json();
                FakeDriveFile file;
                file.id = state.new_id();
                file.name = body.value("name", "");
                file.mime_type = body.value("mimeType", "application/octet-stream");
                if (body.contains("parents")) file.parents = body["parents"].get<std::vector<std::string>>();
                // A blank Doc starts as one empty paragraph.
                if (file.mime_type == "application/vnd.google-apps.document") {
                  // Stored under the file's id, so the documents routes find the new Doc by the id
                  // this reply returns.
                  state.documents.insert_or_assign(file.id, FakeDocument(file.id));
                }
                // Passes a copy, because `file` is read again for the reply.
                state.store(file);
                return RestReply::json(state.resource(file));
              }));
  rest_.route("PATCH", "/drive/v3/files/{id}", guarded([](State& state, const RestRequest& request) {
                const auto it = state.files.find(request.params.at("id"));
                if (it == state.files.end()) return state.not_found(request.params.at("id"));
                auto& parents = it->second.parents;
                if (request.query.contains("removeParents")) {
                  // The added comma means every id, the last one too, ends in a comma, so the loop
                  // needs no special case: "a,b" becomes "a,b," and yields "a" and then "b".
                  // Removal runs before addParents, so an id named in both ends up as a parent.
                  std::string list = request.query.at("removeParents") + ",";
                  for (std::size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos;
                       start = comma + 1) {
                    std::erase(parents, list.substr(start, comma - start));
                  }
                }
                if (request.query.contains("addParents")) parents.push_back(request.query.at("addParents"));
                // The metadata a body names, as Drive takes it; any change
                // moves the modified time.
                const json body = request.json();
                // Only a name that is a string and a trashed flag that is a boolean are taken;
                // other fields, and a body that is not an object, change no metadata.
                if (body.is_object()) {
                  if (body.contains("name") && body["name"].is_string()) it->second.name = body["name"];
                  if (body.contains("trashed") && body["trashed"].is_boolean()) it->second.trashed = body["trashed"];
                }
                // Comes before resource(), so the reply already carries the new modification time.
                state.touch(it->first);
                return RestReply::json(state.resource(it->second));
              }));
  rest_.route("PATCH", "/upload/drive/v3/files/{id}", guarded([](State& state, const RestRequest& request) {
                const auto it = state.files.find(request.params.at("id"));
                if (it == state.files.end()) return state.not_found(request.params.at("id"));
                // The body replaces the whole content in one step; this route has no session and
                // leaves the name and MIME type alone.
                it->second.content = request.body;
                state.touch(it->first);
                return RestReply::json(state.resource(it->second));
              }));
  rest_.route("POST", "/upload/drive/v3/files", guarded([](State& state, const RestRequest& request) {
                if (!request.query.contains("uploadType") || request.query.at("uploadType") != "resumable") {
                  return RestReply::google_error(400, "Only resumable uploads are faked.", "badRequest");
                }
                // Numbered from the map's size, which gives fresh keys only because sessions are
                // not erased.
                const std::string session = "s" + std::to_string(state.sessions.size() + 1);
                State::Session& open = state.sessions[session];
                open.metadata = request.json();
                open.mime_type = request.header("x-upload-content-type");
                // The announced total is what the PUT route compares against to decide that the
                // upload is complete. A missing or non-numeric header makes stoull throw.
                open.size = std::stoull(request.header("x-upload-content-length"));
                return RestReply{200,
                                 {{"Location", state.base_url + "/upload/drive/v3/files?uploadType=resumable&"
                                                                "upload_id=" + session}},
                                 ""};
              }));
  rest_.route("PUT", "/upload/drive/v3/files", guarded([](State& state, const RestRequest& request) {
                const auto it = state.sessions.find(request.query.contains("upload_id") ? request.query.at("upload_id")
                                                                                        : "");
                if (it == state.sessions.end()) return RestReply::google_error(404, "No such upload session.");
                State::Session& session = it->second;
                std::string& received = session.state.received;
                if (session.state.ended) return RestReply::google_error(404, "The upload session was ended.");
                // Chunks are appended in the order they arrive and Content-Range is not looked at,
                // so the client has to send them in sequence, starting after the last byte
                // acknowledged.
                received += request.body;
                // Called with the running total, before the session can complete and with the
                // mutex held. A hook that calls one of DriveFake's locking methods on the same
                // thread would deadlock.
                if (state.on_upload_chunk) state.on_upload_chunk(received.size());
                // 308 asks for more and names the last byte held, inclusive: 4 bytes of 10 gives
                // "bytes=0-3". An upload announced as 0 bytes skips this and completes on its
                // first PUT.
                if (received.size() < session.size) {
                  return RestReply{308, {{"Range", "bytes=0-" + std::to_string(received.size() - 1)}}, ""};
                }
                session.state.completed = true;
                FakeDriveFile file;
                // The id is drawn when the last chunk arrives, not when the session opens, so
                // files created in between take the earlier numbers.
                file.id = state.new_id();
                file.name = session.metadata.value("name", "");
                file.mime_type = session.mime_type;
                // A copy, so the session keeps its received bytes for upload_sessions() as well.
                file.content = received;
                if (session.metadata.contains("parents")) {
                  file.parents = session.metadata["parents"].get<std::vector<std::string>>();
                }
                state.store(file);
                return RestReply::json(state.resource(file));
              }));
  // Ending a session: Google answers 499.
  rest_.route("DELETE", "/upload/drive/v3/files", guarded([](State& state, const RestRequest& request) {
                const auto it = state.sessions.find(request.query.contains("upload_id") ? request.query.at("upload_id")
                                                                                        : "");
                if (it == state.sessions.end()) return RestReply::google_error(404, "No such upload session.");
                // The session is only marked, not removed; later PUTs to it get a 404, and the
                // numbering of sessions stays whole.
                it->second.state.ended = true;
                return RestReply::empty(499);
              }));
  rest_.route("POST", "/drive/v3/files/{id}/comments", guarded([](State& state, const RestRequest& request) {
                if (!state.files.contains(request.params.at("id"))) return state.not_found(request.params.at("id"));
                const std::string content = request.json().value("content", "");
                state.comments.push_back({request.params.at("id"), content});
                // The id is the comment's position in one list shared by all files, so the first
                // comment is "c1" whichever file it is on.
                return RestReply::json({{"id", "c" + std::to_string(state.comments.size())}, {"content", content}});
              }));
  rest_.route("GET", "/drive/v3/drives", guarded([](State& state, const RestRequest&) {
                json drives = json::array();
                for (const auto& [id, name] : state.drives) {
                  drives.push_back({{"id", id}, {"name", name}, {"kind", "drive#drive"}});
                }
                return RestReply::json({{"drives", drives}});
              }));
  rest_.route("GET", "/v1/documents/{id}", guarded([](State& state, const RestRequest& request) {
                const FakeDocument* doc = state.document(request.params.at("id"));
                if (doc == nullptr) return RestReply::google_error(404, "Requested entity was not found.", "notFound");
                return RestReply::json(doc->render());
              }));
  rest_.route("POST", "/v1/documents/{id}:batchUpdate", guarded([](State& state, const RestRequest& request) {
                return state.batch_update(request.params.at("id"), request.json());
              }));
  rest_.route("GET", "/thumbnails/{id}", guarded([](State& state, const RestRequest& request) {
                const auto it = state.thumbnails.find(request.params.at("id"));
                if (it == state.thumbnails.end()) return RestReply::google_error(404, "No thumbnail.");
                RestReply reply{200, {}, it->second.first};
                // An empty type means no Content-Type header is sent, so a test can serve a
                // thumbnail of undeclared type.
                if (!it->second.second.empty()) reply.headers.emplace_back("Content-Type", it->second.second);
                return reply;
              }));
}

DriveFake::~DriveFake() = default;

void DriveFake::load_fixture(const json& section, const std::filesystem::path& base_dir) {
  // Goes through the public methods, which each take the lock themselves, so it must not hold the
  // mutex. An entry that throws, for instance for a missing "id", leaves the earlier ones loaded.
  if (!section.is_object()) return;
  if (section.contains("email")) set_email(section.at("email").get<std::string>());
  for (const json& entry : section.value("files", json::array())) {
    FakeDriveFile file;
    file.id = entry.at("id").get<std::string>();
    file.name = entry.value("name", std::string());
    file.mime_type = entry.value("mime_type", file.mime_type);
    file.content = fixture_content(entry);
    file.generated_size = entry.value("generated_size", std::uint64_t{0});
    file.parents = entry.value("parents", std::vector<std::string>{});
    file.owners = entry.value("owners", std::vector<std::string>{});
    file.permissions = entry.value("permissions", json::array());
    file.modified_time = entry.value("modified_time", file.modified_time);
    // The named copy is needed: items() only refers to its object, so calling it on the temporary
    // from value() would leave the loop reading a destroyed one.
    const json exports = entry.value("exports", json::object());
    for (const auto& [type, body] : exports.items()) {
      // An export given as an object follows the same rules as a file, so it can be a PDF or a run
      // of fill bytes.
      file.exports[type] = body.is_string() ? body.get<std::string>() : fixture_content(body);
    }
    if (entry.contains("thumbnail")) {
      const json& thumbnail = entry.at("thumbnail");
      const auto bytes = corvane::base64_decode_strict(thumbnail.value("base64", std::string()));
      if (!bytes) throw std::runtime_error("the thumbnail of " + file.id + " is not base64");
      set_thumbnail(file.id, *bytes, thumbnail.value("content_type", std::string("image/png")));
      file.thumbnail_link = thumbnail_url(file.id);
    }
    if (entry.contains("document")) {
      // The path is taken relative to `base_dir`, and the parsed resource is stored under the
      // file's own id, whatever id the document itself names.
      add_document(file.id, json::parse(read_text_file(base_dir / entry.at("document").get<std::string>())));
    }
    // Comes last, so a request served while the fixture loads does not see this file before its
    // thumbnail and document are in place. It also moves `file` away, so nothing may use it
    // afterwards.
    add_file(std::move(file));
  }
  for (const json& drive : section.value("shared_drives", json::array())) {
    add_shared_drive(drive.at("id").get<std::string>(), drive.value("name", std::string()));
  }
}

void DriveFake::set_email(std::string address) {
  std::lock_guard lock(state_->mutex);
  state_->email = std::move(address);
}

void DriveFake::add_file(FakeDriveFile file) {
  std::lock_guard lock(state_->mutex);
  state_->store(std::move(file));
}

void DriveFake::add_document(const std::string& id, json document) {
  std::lock_guard lock(state_->mutex);
  // A document seeded again under the same id replaces the earlier one. No file is created along
  // with it; a Doc that should also appear in listings needs add_file() too.
  state_->documents.insert_or_assign(id, FakeDocument::from_resource(std::move(document)));
}

json DriveFake::edit_document(const std::string& id, const json& requests) {
  std::lock_guard lock(state_->mutex);
  // `requests` is the bare array; it is wrapped here into the body that batchUpdate takes. A
  // refusal, or an unknown id, comes back as a non-200 status and is thrown with the reply's text.
  const RestReply reply = state_->batch_update(id, json{{"requests", requests}});
  if (reply.status != 200) throw std::runtime_error("the edit of " + id + " failed: " + reply.body);
  return json::parse(reply.body);
}

json DriveFake::document(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const FakeDocument* doc = state_->document(id);
  // Throws where the HTTP route would answer 404. The result is a fresh rendering, so changing it
  // does not alter the document.
  if (doc == nullptr) throw std::out_of_range("no document " + id);
  return doc->render();
}

void DriveFake::add_shared_drive(const std::string& id, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->drives.emplace_back(id, name);
}

void DriveFake::set_thumbnail(const std::string& id, std::string bytes, std::string content_type) {
  std::lock_guard lock(state_->mutex);
  // Stores only the bytes and their type. The file's thumbnail_link has to be set separately to
  // thumbnail_url(id), as load_fixture() does, or resources will not mention the thumbnail.
  state_->thumbnails[id] = {std::move(bytes), std::move(content_type)};
}

std::string DriveFake::thumbnail_url(const std::string& id) const { return rest_.base_url() + "/thumbnails/" + id; }

FakeDriveFile DriveFake::file(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, a snapshot that later requests do not change. An unknown
  // id throws std::out_of_range; has_file() asks without throwing.
  return state_->files.at(id);
}

bool DriveFake::has_file(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  return state_->files.contains(id);
}

std::vector<FakeComment> DriveFake::comments() const {
  std::lock_guard lock(state_->mutex);
  return state_->comments;
}

std::vector<FakeUploadSession> DriveFake::upload_sessions() const {
  std::lock_guard lock(state_->mutex);
  std::vector<FakeUploadSession> out;
  // Counts the keys up instead of walking the map, whose string order puts "s10" before "s2". The
  // result is in the order the sessions were opened.
  for (std::size_t n = 1; n <= state_->sessions.size(); ++n) out.push_back(state_->sessions.at("s" + std::to_string(n)).state);
  return out;
}

void DriveFake::on_upload_chunk(std::function<void(std::uint64_t received)> hook) {
  std::lock_guard lock(state_->mutex);
  // Replaces any earlier hook; an empty function switches it off. Taking the lock means the swap
  // waits for a running request to finish.
  state_->on_upload_chunk = std::move(hook);
}

std::string DriveFake::next_id() const {
  std::lock_guard lock(state_->mutex);
  // Foretells what new_id() will return next without using it up, so the prefix must match the one
  // there. It holds only until another file is created.
  return "new-" + std::to_string(state_->counter + 1);
}

}  // namespace corvane::fakes
