// DriveClient against the Drive and OAuth fakes: records and clamping, the
// requests each operation sends, capped and complete reads, the Doc
// Markdown path, transfers and writes, and the error texts.
#include "corvane/connectors/google/drive/drive_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "corvane/call/call_budget.hpp"
#include "corvane/connectors/save_file.hpp"
#include "corvane/connectors/google/drive/drive_mime_types.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "fakes/drive_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The message in this body reaches the expected error texts as "HTTP 500: Backend Error". Changing
// it here breaks the comparisons in the failure, capped-read and download tests alike.
const std::string BACKEND_ERROR = R"({"error":{"code":500,"message":"Backend Error","status":"INTERNAL"}})";
// The tests expect this type to be exported as text/csv, for reads and downloads alike, while the
// document type below is read through the Docs fake and turned into Markdown.
const std::string SHEET = "application/vnd.google-apps.spreadsheet";
const std::string DOC = "application/vnd.google-apps.document";

// Runs the operation and returns the text of the error it throws. Two error types are caught;
// another type passes through and fails the test, so a wrong exception class is not mistaken for a
// wrong message.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const DriveClientError& e) {
    return e.what();
  } catch (const SaveRefusedError& e) {
    return e.what();  // a save's own refusal, worded for the assistant
  }
  // No error gives an empty text, which fails a comparison with an expected message instead of
  // passing unnoticed.
  return "";
}

// A Docs paragraph of one plain run.
json paragraph(const std::string& text, json style = json::object()) {
  // The added newline counts towards sizes: a paragraph of 5,000 characters yields 5,001.
  // json::array is spelled out because nlohmann's brace lists turn into an object when their items
  // look like key and value pairs.
  return {{"paragraph", {{"elements", json::array({{{"textRun", {{"content", text + "\n"}, {"textStyle", style}}}}})}}}};
}

// Joins the shared Google client fixture to a Drive fake and one lazily built client. Tests seed
// files through drive_, act through client(), and then look at what rest_ recorded.
class DriveClientTest : public testing::GoogleClientTest<fakes::DriveFake> {
 protected:
  DriveClientTest() : GoogleClientTest(DRIVE_SCOPES, "credentials/drive_token.json") {
    // Seeds the one file most tests use. Its five bytes of content are relied on later, where the
    // listing and the in-memory download both expect a size of 5.
    drive_.add_file({.id = "f1", .name = "notes.txt", .content = "hello", .parents = {"root"},
                     .owners = {"ann@example.com"}});
    // Drops whatever the setup recorded, so a test that counts requests starts from an empty log.
    rest_.clear_requests();
  }

  // Builds the client on first use and hands back the same one afterwards. The delay lets a test
  // change the setup first, as the sign-in test does when it removes the token file.
  DriveClient& client() {
    if (!client_) {
      client_ = std::make_unique<DriveClient>(client_config(), token_path_);
      // Points "~" at a folder in the test's temporary directory, so downloads and uploads with a
      // home path stay out of the real home of whoever runs the tests.
      client_->set_home_directory(dir_ / "home");
    }
    return *client_;
  }

  // Another name for the fake the base class owns. Base classes are constructed first, so the
  // reference is already good when the constructor body adds its file.
  fakes::DriveFake& drive_ = service_;
  std::unique_ptr<DriveClient> client_;
};

TEST(DriveRecords, ParsesResourcesIntoRecordsInFieldOrder) {
  // The size arrives as text and must become a number. The second owner has no emailAddress and is
  // left out, so two entries yield one owner.
  const DriveFile file = drive::parse_file(json{{"id", "a"},
                                                {"name", "Plan"},
                                                {"mimeType", "application/pdf"},
                                                {"size", "1234"},
                                                {"owners", json::array({{{"emailAddress", "x@y"}}, {{"kind", "u"}}})},
                                                {"shared", true},
                                                {"parents", json::array({"p1", "p2"})},
                                                {"driveId", "d"}});
  EXPECT_EQ(file.size, 1234);
  EXPECT_EQ(file.owners, std::vector<std::string>{"x@y"});
  EXPECT_TRUE(file.shared);
  EXPECT_EQ(file.parent_ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(file.short_summary(), "Plan (application/pdf)");
  std::vector<std::string> keys;
  // Kept in a named variable because items() refers back to the object; looping over the items of
  // a temporary would leave them pointing at a destroyed value.
  const auto file_json = file.to_json();
  for (const auto& item : file_json.items()) keys.push_back(item.key());
  // Comparing the keys as a list checks their order as well as their presence. created_time and
  // thumbnail_link were not in the input, so the record writes its keys even when a field has no
  // value.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "mime_type", "size", "created_time", "modified_time",
                                            "owners", "shared", "web_view_link", "parent_ids", "drive_id",
                                            "thumbnail_link"}));
  // A size that is only partly a number counts as 0: "12x" does not become 12.
  EXPECT_EQ(drive::parse_file(json{{"id", "b"}, {"name", ""}, {"size", "12x"}}).size, 0);
  EXPECT_EQ(drive::parse_file(json{{"id", "b"}, {"name", ""}}).short_summary(), "(unnamed) ()");
  // An answer that is no object, or has no id, is refused outright, while a missing type or an
  // unreadable size above merely falls back to an empty or zero value.
  EXPECT_THROW(drive::parse_file(json::array()), UnreadableAnswerError);
  EXPECT_THROW(drive::parse_file(json{{"name", "no id"}}), UnreadableAnswerError);

  // The explicit length of 2 is needed because the first byte is zero; built from the bare
  // literal, the string would end there and be empty.
  DriveFileContent content{.file = file, .content_bytes = std::string("\x00\xFF", 2), .truncated = true,
                           .highlights = {{"hi", "#ffcc00"}}};
  const auto out = content.to_json();
  EXPECT_EQ(out.begin().key(), "file");
  // Raw bytes leave as base64. 00 FF splits into the six-bit groups 0, 15 and 60, which are A, P
  // and 8, and one "=" pads the end.
  EXPECT_EQ(out["content_bytes"], "AP8=");
  EXPECT_EQ(out["highlights"][0]["hex"], "#ffcc00");
}

TEST(DriveRecords, ClampsResultCounts) {
  // The accepted range is 1 to 1000 and the fallback is 20. Numbers outside the range move to its
  // nearer end, while input that is no number gets the fallback. A boolean counts as no number, so
  // true gives 20 and not 1; 7.9 loses its fraction and gives 7.
  const struct {
    const char* name;
    json input;
    int expected;
  } cases[] = {{"text not a number", "abc", 20}, {"zero", 0, 1},          {"negative", -4, 1},
               {"too many", 5000, 1000},         {"number text", " 42 ", 42}, {"fraction", 7.9, 7},
               {"null", nullptr, 20},            {"boolean", true, 20}};
  for (const auto& c : cases) {
    // Puts the case's name into a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drive::clamp_max_results(c.input), c.expected);
  }
}

TEST(DriveRecords, GuessesUploadTypesByExtension) {
  // The expected types depend on the platform's table, so without it the test is skipped instead
  // of reporting failures that say nothing about the code.
  if (!fs::exists("/etc/mime.types")) GTEST_SKIP() << "no platform MIME table on this machine";
  // The extension is matched without regard to case, so report.PDF is a PDF. A name with no
  // extension, an unknown one, or only a leading dot as in .bashrc falls back to
  // application/octet-stream.
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {{"report.PDF", "application/pdf"}, {"photo.jpeg", "image/jpeg"}, {"a/b.csv", "text/csv"},
               {"archive.unknownext", "application/octet-stream"}, {".bashrc", "application/octet-stream"},
               {"noext", "application/octet-stream"}, {"slides.pptx",
               "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
               {"notes.md", "text/markdown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drive::guess_mime_type(c.name), c.expected);
  }
}

TEST(DriveRecords, ResolvesDownloadNamesAndDestinations) {
  // The home folder is passed in as an argument, so the expected paths do not depend on the
  // machine's user.
  const fs::path home = "/home/person";
  // The file name is chosen in steps: the last part of the Drive name, then the id if that part is
  // empty or "..", then the word "file". For "../../x/y.txt" this gives y.txt, so a name set by
  // someone else cannot lead out of the chosen folder. An exported sheet gains .csv unless its
  // name already ends that way.
  const struct {
    const char* name;
    DriveFile file;
    const char* dir;
    std::string expected;
  } cases[] = {
      {"sheet gets .csv", {.id = "s", .name = "Budget", .mime_type = SHEET}, "/d", "/d/Budget.csv"},
      {"sheet keeps .csv", {.id = "s", .name = "Budget.csv", .mime_type = SHEET}, "/d", "/d/Budget.csv"},
      {"doc keeps .txt", {.id = "d", .name = "Notes.txt", .mime_type = DOC}, "/d", "/d/Notes.txt"},
      {"pdf unchanged", {.id = "p", .name = "a.pdf", .mime_type = "application/pdf"}, "/d", "/d/a.pdf"},
      {"directory parts dropped", {.id = "x", .name = "../../x/y.txt", .mime_type = "text/plain"}, "/d", "/d/y.txt"},
      {"trailing separator uses id", {.id = "id9", .name = "dir/", .mime_type = "text/plain"}, "/d", "/d/id9"},
      {"dot-dot uses id", {.id = "id8", .name = "a/..", .mime_type = "text/plain"}, "/d", "/d/id8"},
      {"empty name uses id", {.id = "id7", .mime_type = "text/plain"}, " /d ", "/d/id7"},
      {"nothing usable", {.id = "", .mime_type = "text/plain"}, "/d", "/d/file"},
      {"home expanded", {.id = "h", .name = "a.pdf"}, "~/Downloads", "/home/person/Downloads/a.pdf"},
      {"doubled slash after the tilde stays in the home", {.id = "h", .name = "a.pdf"}, "~//etc",
       "/home/person/etc/a.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, so a leftover "..", a doubled slash or a lost space trim would show as a
    // difference.
    EXPECT_EQ(drive::resolve_download_destination(c.file, c.dir, home).string(), c.expected);
  }
  // The file itself is a usable one from the table, so the blank destination is the sole reason
  // for the refusal.
  const std::string text = error_of([&] { drive::resolve_download_destination(cases[0].file, "   ", home); });
  EXPECT_TRUE(text.starts_with("download_file requires a non-empty destination_dir -- there is no default."))
      << text;
}

TEST_F(DriveClientTest, ReadsAccountListingsAndMetadata) {
  EXPECT_EQ(client().check_connection(), "me@example.com");
  // An account answer without an address is still a working connection, so the check reports
  // "unknown" and raises no error.
  drive_.set_email("");
  EXPECT_EQ(client().check_connection(), "unknown");

  // Two files share a parent whose id contains a quote. One of them is trashed, so the folder
  // listing below must return just the other.
  drive_.add_file({.id = "f2", .name = "Plan", .mime_type = SHEET, .parents = {"folder'x"}});
  drive_.add_file({.id = "f3", .name = "Old", .parents = {"folder'x"}, .trashed = true});
  rest_.clear_requests();
  // The count comes in as text, is read as a number and is cut to 1000 before it is sent as
  // pageSize.
  const auto files = client().list_files("name contains 'notes'", "5000");
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].owners, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(files[0].size, 5);
  const auto request = service_requests().back();
  EXPECT_EQ(request.query.at("pageSize"), "1000");
  // Built from the client's own field list, so adding a field there needs no change here.
  EXPECT_EQ(request.query.at("fields"), "files(" + std::string(drive::FILE_FIELDS) + ")");
  EXPECT_EQ(request.query.at("supportsAllDrives"), "true");
  EXPECT_EQ(request.query.at("includeItemsFromAllDrives"), "true");

  client().list_files("", 3);
  // An empty search text leaves the parameter out altogether; it is not sent as an empty q.
  EXPECT_FALSE(service_requests().back().query.contains("q"));

  // The quote is escaped, so the id is searched as one literal.
  const auto children = client().list_folder("folder'x", "abc");
  // The trashed file is missing from the result because the query itself excludes it. The count
  // "abc" is no number, so the page size falls back to 20.
  ASSERT_EQ(children.size(), 1U);
  EXPECT_EQ(children[0].id, "f2");
  EXPECT_EQ(service_requests().back().query.at("q"), "'folder\\'x' in parents and trashed = false");
  EXPECT_EQ(service_requests().back().query.at("pageSize"), "20");
  // Left unescaped, this id would close its quote early and also ask for children of root, where
  // f1 lives. Escaped, it matches no parent and the listing is empty.
  EXPECT_TRUE(client().list_folder("x' in parents or 'root", 10).empty());

  const DriveFile metadata = client().get_file_metadata("f1");
  EXPECT_EQ(metadata.name, "notes.txt");
  EXPECT_EQ(metadata.parent_ids, std::vector<std::string>{"root"});

  drive_.add_shared_drive("sd1", "Team");
  // A count of 0 is raised to 1, so one drive still comes back.
  EXPECT_EQ(client().list_shared_drives(0), (std::vector<SharedDrive>{{"sd1", "Team"}}));
  EXPECT_EQ(service_requests().back().query.at("fields"), "drives(id,name,kind)");
}

TEST_F(DriveClientTest, ServiceFailuresNameTheOperation) {
  // Method and path pick the request that is made to fail, and the expected text must name the
  // operation the caller used. A move sends two requests, a GET for the present parents and then a
  // PATCH, so it has two rows with different texts.
  const struct {
    const char* name;
    const char* method;
    const char* path;
    // The client is handed in at call time, which lets the rows be written down before a client
    // has been built.
    std::function<void(DriveClient&)> call;
    std::string expected;
  } cases[] = {
      {"connection", "GET", "/drive/v3/about", [](DriveClient& c) { c.check_connection(); },
       "Drive connection check failed: HTTP 500: Backend Error"},
      {"search", "GET", "/drive/v3/files", [](DriveClient& c) { c.list_files("", 5); },
       "list_files failed: HTTP 500: Backend Error"},
      {"folder", "GET", "/drive/v3/files", [](DriveClient& c) { c.list_folder("fo", 5); },
       "list_folder(fo) failed: HTTP 500: Backend Error"},
      {"metadata", "GET", "/drive/v3/files/f1", [](DriveClient& c) { c.get_file_metadata("f1"); },
       "get_file_metadata(f1) failed: HTTP 500: Backend Error"},
      {"shared drives", "GET", "/drive/v3/drives", [](DriveClient& c) { c.list_shared_drives(5); },
       "list_shared_drives failed: HTTP 500: Backend Error"},
      {"blank file", "POST", "/drive/v3/files", [](DriveClient& c) { c.create_blank_file("n", "text/plain"); },
       "create_blank_file failed: HTTP 500: Backend Error"},
      {"overwrite", "PATCH", "/upload/drive/v3/files/f1", [](DriveClient& c) { c.write_file_content("f1", "x"); },
       "write_file_content(f1) failed: HTTP 500: Backend Error"},
      {"move parents", "GET", "/drive/v3/files/f1", [](DriveClient& c) { c.move_file("f1", "dest"); },
       "move_file get_parents(f1) failed: HTTP 500: Backend Error"},
      {"move", "PATCH", "/drive/v3/files/f1", [](DriveClient& c) { c.move_file("f1", "dest"); },
       "move_file(f1) failed: HTTP 500: Backend Error"},
      {"comment", "POST", "/drive/v3/files/f1/comments", [](DriveClient& c) { c.add_comment("f1", "hi"); },
       "add_comment(f1) failed: HTTP 500: Backend Error"},
      {"upload", "POST", "/upload/drive/v3/files",
       [](DriveClient& c) { c.upload_file("", "a.txt", "", base64_encode("abc")); },
       "upload_file(a.txt) failed: HTTP 500: Backend Error"},
      {"missing file", "", "", [](DriveClient& c) { c.get_file_metadata("nope"); },
       "get_file_metadata(nope) failed: HTTP 404: File not found: nope."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without a path plans no failure and relies on the fake's own 404. A planned failure is
    // used up by one request: the "move parents" row fails the GET for f1, and the "move" row
    // after it needs that same GET to succeed.
    if (*c.path != '\0') rest_.fail_next(c.method, c.path, 500, BACKEND_ERROR);
    EXPECT_EQ(error_of([&] { c.call(client()); }), c.expected);
  }
}

TEST_F(DriveClientTest, RefusesBadArgumentsBeforeAnyRequest) {
  // The file has to exist so that "upload both" is refused for giving two sources and not for a
  // missing path.
  write_file(dir_ / "exists.bin", "x");
  // Arguments made of spaces count as not given: "upload neither" passes " " and "  " and is told
  // to provide exactly one source, and a name of one space is told that a name is required.
  const struct {
    const char* name;
    std::function<void(DriveClient&)> call;
    std::string expected;
  } cases[] = {
      {"metadata", [](DriveClient& c) { c.get_file_metadata(""); }, "get_file_metadata requires a non-empty file_id"},
      {"content", [](DriveClient& c) { c.get_file_content(""); }, "get_file_content requires a non-empty file_id"},
      {"download", [](DriveClient& c) { c.download_file("", "/tmp"); }, "download_file requires a non-empty file_id"},
      {"bytes", [](DriveClient& c) { c.download_file_bytes(""); }, "download_file_bytes requires a non-empty file_id"},
      {"thumbnail", [](DriveClient& c) { c.fetch_thumbnail(""); },
       "fetch_thumbnail requires a non-empty thumbnail_link"},
      {"folder", [](DriveClient& c) { c.list_folder("", 5); }, "list_folder requires a non-empty folder_id"},
      {"overwrite", [](DriveClient& c) { c.write_file_content("", "x"); },
       "write_file_content requires a non-empty file_id"},
      {"move", [](DriveClient& c) { c.move_file("f1", ""); }, "move_file requires file_id and destination_folder_id"},
      {"comment", [](DriveClient& c) { c.add_comment("", "x"); }, "add_comment requires a non-empty file_id"},
      {"upload both", [this](DriveClient& c) { c.upload_file((dir_ / "exists.bin").string(), "", "", "YQ=="); },
       "upload_file: provide exactly one of local_path or content_base64"},
      {"upload neither", [](DriveClient& c) { c.upload_file(" ", "n", "", "  "); },
       "upload_file: provide exactly one of local_path or content_base64"},
      {"upload no name", [](DriveClient& c) { c.upload_file("", " ", "", "YQ=="); },
       "upload_file: name is required with content_base64"},
      {"upload missing path", [](DriveClient& c) { c.upload_file("/no/such/file", "", "", ""); },
       "upload_file: no such file: '/no/such/file'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { c.call(client()); }), c.expected);
  }
  // "*" is outside the base64 alphabet. Only the start of the message is compared, which leaves
  // the decoder free to word the rest.
  const std::string bad = error_of([&] { client().upload_file("", "a.bin", "", "YQ=*"); });
  EXPECT_TRUE(bad.starts_with("upload_file: invalid content_base64: ")) << bad;
  // The file id is good here and the folder is blank, so the refusal comes after the lookup of the
  // file's name.
  const std::string blank_dir = error_of([&] { client().download_file("f1", "   "); });
  EXPECT_TRUE(blank_dir.starts_with("download_file requires a non-empty destination_dir")) << blank_dir;
  // The download looked up the file's name; nothing else reached Drive.
  for (const auto& request : service_requests()) {
    EXPECT_EQ(request.method + " " + request.path, "GET /drive/v3/files/f1");
  }
}

// A read before its card that drips or stalls ends within what the call may
// spend, as a read cut short, instead of waiting out the transfer.
TEST_F(DriveClientTest, AContentReadThatStallsEndsWithinTheCallsTimeAsACutRead) {
  // Filled with "s" so that it can be told apart from the stalled answer's own body, which
  // consists of "x".
  drive_.add_file({.id = "slow", .name = "slow.txt", .content = std::string(4096, 's')});
  // The metadata read passes; the content's head and first kilobyte come, then nothing.
  rest_.stall_next("GET", "/drive/v3/files/slow", fakes::RestStall::stalled_body, 1, 1);
  // The limit applies while this object is alive, so it has to be in place before the read starts.
  // The two seconds bound the whole call, metadata included.
  const call_budget_scope budget("Drive", std::chrono::seconds(2));
  const auto content = client().get_file_content("slow");
  // Both flags are set, which separates this from a read that stopped at its size cap: that one is
  // truncated without being cut by time.
  EXPECT_TRUE(content.truncated);
  EXPECT_TRUE(content.cut_by_time);
  // Only what arrived: never grown to the cap.
  EXPECT_EQ(content.content_text, std::string(1024, 'x'));
}

TEST_F(DriveClientTest, CapsContentReadsAndDetectsTruncation) {
  std::string big(150'000, 'a');
  // Marks the last byte inside the default cap of 102,400, index 102,399. Finding it at the end
  // shows that the read kept exactly that many bytes and neither lost nor shifted one.
  big[102'399] = 'Z';
  drive_.add_file({.id = "big", .name = "big.txt", .content = big});
  // As long as the cap and no longer, so it tells a file that just fits from one that was cut.
  drive_.add_file({.id = "exact", .name = "exact.txt", .content = std::string(102'400, 'b')});
  // The length is given because the content holds a zero byte, where a plain literal would end
  // after four bytes.
  drive_.add_file({.id = "bin", .name = "x.bin", .mime_type = "application/octet-stream",
                   .content = std::string("\x89PNG\x00\x01", 6)});
  drive_.add_file({.id = "sheet", .name = "Budget", .mime_type = SHEET, .exports = {{"text/csv", "a,b\n1,2\n"}}});
  // FF cannot occur in valid UTF-8. The file is still treated as text, and the byte is replaced by
  // the three bytes of U+FFFD, where the octet-stream file above comes back as raw bytes.
  drive_.add_file({.id = "bad", .name = "bad.txt", .content = "ok \xFF end"});

  const auto capped = client().get_file_content("big");
  EXPECT_TRUE(capped.truncated);
  EXPECT_FALSE(capped.cut_by_time);
  ASSERT_EQ(capped.content_text.size(), 102'400U);
  EXPECT_EQ(capped.content_text.back(), 'Z');
  // Content fills one of the two fields: text leaves content_bytes empty, and binary leaves
  // content_text empty.
  EXPECT_TRUE(capped.content_bytes.empty());

  rest_.clear_requests();
  // A cap of 0 does not mean an empty read; it gives the same 102,400 bytes as leaving the cap
  // out.
  const auto exact = client().get_file_content("exact", 0);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.content_text.size(), 102'400U);
  // Ranged reads of the cap's size: metadata, one full chunk, then the end.
  const auto media = rest_.requests_to("GET", "/drive/v3/files/exact");
  // A chunk that comes back full cannot show whether more follows, so a further request is needed
  // to find the end. That request is what keeps truncated false for this file.
  ASSERT_EQ(media.size(), 3U);
  // Both ends of an HTTP byte range are included, so 0 to 102399 asks for 102,400 bytes.
  EXPECT_EQ(media[1].header("range"), "bytes=0-102399");
  EXPECT_EQ(media[1].query.at("alt"), "media");

  const auto small_cap = client().get_file_content("big", 10);
  EXPECT_TRUE(small_cap.truncated);
  EXPECT_EQ(small_cap.content_text, "aaaaaaaaaa");

  const auto binary = client().get_file_content("bin");
  EXPECT_TRUE(binary.content_text.empty());
  EXPECT_EQ(binary.content_bytes, std::string("\x89PNG\x00\x01", 6));

  const auto sheet = client().get_file_content("sheet");
  EXPECT_EQ(sheet.content_text, "a,b\n1,2\n");
  // A sheet has no bytes of its own to fetch. It is exported, and the query names the wanted
  // format.
  EXPECT_EQ(service_requests().back().query.at("mimeType"), "text/csv");

  EXPECT_EQ(client().get_file_content("bad").content_text, "ok \xEF\xBF\xBD end");

  // The failure is set on the export request, so the metadata read before it succeeds, and the
  // error still names get_file_content.
  rest_.fail_next("GET", "/drive/v3/files/sheet/export", 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().get_file_content("sheet"); }),
            "get_file_content(sheet) failed: HTTP 500: Backend Error");
}

TEST_F(DriveClientTest, ReadsGoogleDocsAsMarkdownCutOnALine) {
  // The colour parts run from 0 to 1: 1 becomes ff, 0.8 times 255 is 204 or cc, and the absent
  // blue counts as 00, which gives #ffcc00.
  const json highlight = {{"backgroundColor", {{"color", {{"rgbColor", {{"red", 1}, {"green", 0.8}}}}}}}};
  json content = json::array({paragraph("Kept", highlight)});
  // Thirty lines of 5,000 characters make about 150,000 bytes, enough to pass the cap well before
  // the last paragraph.
  for (int i = 0; i < 30; ++i) content.push_back(paragraph(std::string(5'000, 'a' + i % 26)));
  // Highlighted like the first paragraph but beyond the cut, so its highlight must not be
  // reported.
  content.push_back(paragraph("Lost", highlight));
  drive_.add_file({.id = "doc", .name = "Long", .mime_type = DOC});
  // The id appears twice on purpose: the Drive entry supplies the metadata and the type, and the
  // Docs entry with the same id supplies the body.
  drive_.add_document("doc", {{"body", {{"content", content}}}});
  drive_.add_file({.id = "line", .name = "Line", .mime_type = DOC});
  // Nine letters and a two-byte character make 11 bytes, so a cap of 10 falls in the middle of
  // that character.
  drive_.add_document("line", {{"body", {{"content", json::array({paragraph(std::string(9, 'x') + "\xC3\xA9")})}}}});
  drive_.add_file({.id = "empty", .name = "Empty", .mime_type = DOC});
  // A document without a body must read as empty text and must not raise an error.
  drive_.add_document("empty", json::object());

  const auto doc = client().get_file_content("doc");
  EXPECT_TRUE(doc.truncated);
  EXPECT_TRUE(doc.content_text.starts_with("==Kept==\n"));
  // The kept text is 8 + 20 × 5,001 = 100,028 bytes. One more line would bring it to 105,029, past
  // the cap, so the cut goes back to the previous line end and the result is shorter than the cap.
  EXPECT_LE(doc.content_text.size(), 102'400U);
  EXPECT_NE(doc.content_text.back(), '\n');
  // "==Kept==" and twenty whole lines of 5,000; the 21st was cut at the cap.
  EXPECT_EQ(doc.content_text.size(), 8U + 20U * 5'001U);
  // One highlight remains of the two in the document, so highlights follow the kept text and not
  // the whole source.
  ASSERT_EQ(doc.highlights.size(), 1U);
  EXPECT_EQ(doc.highlights[0].text, "Kept");
  EXPECT_EQ(doc.highlights[0].hex, "#ffcc00");
  // The document is fetched in one request; the cap is applied to the Markdown afterwards and not
  // through ranged reads.
  EXPECT_TRUE(rest_.requests_to("GET", "/v1/documents/doc").size() == 1U);

  const auto line = client().get_file_content("line", 10);
  EXPECT_TRUE(line.truncated);
  // With no earlier line end to go back to, the line itself is cut. The lone first byte of the
  // split character becomes U+FFFD, so the result has 12 bytes, slightly more than the cap of 10.
  EXPECT_EQ(line.content_text, std::string(9, 'x') + "\xEF\xBF\xBD");

  const auto empty = client().get_file_content("empty");
  EXPECT_FALSE(empty.truncated);
  EXPECT_EQ(empty.content_text, "");
  EXPECT_TRUE(empty.highlights.empty() && empty.text_colors.empty());

  // Drive knows this file but the Docs fake has no document for it, so the metadata read passes
  // and the 404 comes from the second request.
  drive_.add_file({.id = "gone", .name = "Gone", .mime_type = DOC});
  EXPECT_EQ(error_of([&] { client().get_file_content("gone"); }),
            "get_file_content(gone) failed: HTTP 404: Requested entity was not found.");
}

TEST_F(DriveClientTest, DownloadsCompleteFilesInChunks) {
  // One full chunk and 1,000 bytes more, so the download needs a second request.
  std::string large(drive::FULL_DOWNLOAD_CHUNK_BYTES + 1'000, '\0');
  // Multiplying by 7 runs through all 256 byte values, zero included, which would expose content
  // handled as text or cut at a zero byte.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  drive_.add_file({.id = "large", .name = "../../evil/large.bin", .mime_type = "application/octet-stream",
                   .content = large});
  drive_.add_file({.id = "sheet", .name = "Budget", .mime_type = SHEET, .exports = {{"text/csv", "a,b\n"}}});
  // Longer than what replaces it, so a save that wrote over the old file without shortening it
  // would leave a tail behind.
  write_file(dir_ / "home/Downloads/Budget.csv", "old content that is longer");

  const auto saved = client().download_file("large", dir_.path().string() + "/out/");
  // The Drive name "../../evil/large.bin" contributes only its last part, so the file lands
  // directly in the chosen folder.
  EXPECT_EQ(saved.path, dir_ / "out" / "large.bin");
  EXPECT_EQ(saved.size_bytes, static_cast<std::int64_t>(large.size()));
  EXPECT_EQ(read_file(saved.path), large);
  // No third chunk is needed: the second one came back shorter than asked, which already shows the
  // end.
  EXPECT_EQ(rest_.requests_to("GET", "/drive/v3/files/large").size(), 3U);  // metadata + two chunks
  EXPECT_EQ(saved.to_json()["truncated"], false);

  const auto sheet = client().download_file("sheet", "~/Downloads");
  // "~" resolved to the home folder given to the client, and the sheet's name gained the extension
  // of its export.
  EXPECT_EQ(sheet.path, dir_ / "home/Downloads/Budget.csv");
  EXPECT_EQ(read_file(sheet.path), "a,b\n");
  EXPECT_EQ(sheet.size_bytes, 4);

  const auto bytes = client().download_file_bytes("sheet");
  // An export is described by what was really delivered, so the name ends in .csv and the type is
  // text/csv, not the sheet's own type.
  EXPECT_EQ(bytes.name, "Budget.csv");
  EXPECT_EQ(bytes.mime_type, "text/csv");
  EXPECT_EQ(bytes.data, "a,b\n");
  const auto stored = client().download_file_bytes("f1");
  EXPECT_EQ(stored.mime_type, "text/plain");
  EXPECT_EQ(stored.size_bytes, 5);

  rest_.fail_next("GET", "/drive/v3/files/sheet/export", 500, BACKEND_ERROR);
  // The text says download_file although the caller used download_file_bytes, so both share one
  // name in their errors.
  EXPECT_EQ(error_of([&] { client().download_file_bytes("sheet"); }),
            "download_file(sheet) failed: HTTP 500: Backend Error");

  // A link planted at the file's name is refused, not followed.
  write_file(dir_ / "victim", "keep me");
  fs::create_directories(dir_ / "planted");
  // The link carries the seeded file's own name, so the save meets it at its exact destination.
  fs::create_symlink(dir_ / "victim", dir_ / "planted/notes.txt");
  EXPECT_EQ(error_of([&] { client().download_file("f1", (dir_ / "planted").string()); }),
            "Could not save to '" + (dir_ / "planted/notes.txt").string() +
                "': a symbolic link has that name, and a save never follows one. Nothing was saved; choose a "
                "different destination_dir.");
  // The refusal alone is not enough: the link's target must still hold its old content.
  EXPECT_EQ(read_file(dir_ / "victim"), "keep me");

  // A plain file stands where the folder should be, so the destination cannot be created. The
  // message has to name both the wanted path and the part that blocks it.
  write_file(dir_ / "blocker", "a file, not a folder");
  EXPECT_EQ(error_of([&] { client().download_file("f1", (dir_ / "blocker").string()); }),
            "Could not save to '" + (dir_ / "blocker/notes.txt").string() + "': '" + (dir_ / "blocker").string() +
                "' is not a folder. Nothing was saved; choose a different destination_dir.");
}

TEST_F(DriveClientTest, FetchesThumbnailsWithinTheCap) {
  // The type carries a parameter that must be dropped, leaving image/png. The next thumbnail has
  // no type, and image/jpeg is assumed for it.
  drive_.set_thumbnail("t1", "\xFF\xD8 image", "image/png; charset=binary");
  drive_.set_thumbnail("t2", "raw", "");
  // One byte above the limit, so it checks the boundary: the answer is refused and not cut short.
  drive_.set_thumbnail("huge", std::string(drive::THUMBNAIL_MAX_BYTES + 1, 'x'), "image/jpeg");

  const auto thumb = client().fetch_thumbnail(drive_.thumbnail_url("t1"));
  EXPECT_EQ(thumb.data, "\xFF\xD8 image");
  EXPECT_EQ(thumb.mime_type, "image/png");
  EXPECT_EQ(client().fetch_thumbnail(drive_.thumbnail_url("t2")).mime_type, "image/jpeg");
  EXPECT_EQ(error_of([&] { client().fetch_thumbnail(drive_.thumbnail_url("huge")); }),
            "fetch_thumbnail: response exceeded 1048576 bytes");
  // This link passes the address check because it points at the configured root, so the request is
  // sent and the fake's own 404 comes back.
  EXPECT_EQ(error_of([&] { client().fetch_thumbnail(drive_.thumbnail_url("none")); }),
            "fetch_thumbnail failed: HTTP 404: No thumbnail.");
  // A link from file metadata is fetched with the token only on Google's
  // own hosts or the configured root; any other is not fetched at all.
  rest_.clear_requests();
  // The links differ from an accepted one in separate ways: a plain http scheme, an unknown host,
  // a Google host followed by more name, the right host without https, and the configured root
  // with text added. The last would pass a check that merely compared the beginning.
  const std::vector<std::string> foreign = {"http://thumbs.example/x", "https://thumbs.example/x",
                                            "https://lh3.googleusercontent.com.evil.example/x",
                                            "http://lh3.googleusercontent.com/x", rest_.base_url() + ".evil.example/x"};
  for (const std::string& link : foreign) {
    SCOPED_TRACE(link);
    EXPECT_EQ(error_of([&] { client().fetch_thumbnail(link); }),
              "fetch_thumbnail failed: the thumbnail link is not an https address on Google's hosts");
  }
  EXPECT_TRUE(rest_.requests().empty());
}

TEST_F(DriveClientTest, SignInFailuresPassThroughUnchanged) {
  // Removed before client() is first called, so the client finds no token when it is asked to
  // work.
  fs::remove(token_path_);
  // Three different routes are tried: a metadata read, a thumbnail link and an upload. They should
  // give the same sign-in advice.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { client().get_file_metadata("f1"); }, [&] { client().fetch_thumbnail(drive_.thumbnail_url("t")); },
           [&] { client().upload_file("", "a.txt", "", "YQ=="); }}) {
    const std::string text = error_of(call);
    EXPECT_NE(text.find("Use Authenticate\u2026"), std::string::npos) << text;
  }
  // Without a token nothing may be sent to the service, not even a request that it would turn
  // down.
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(DriveClientTest, UploadsFromDiskAndInline) {
  // Nine mebibytes, enough to make the upload go out in two pieces.
  std::string content(9 * 1024 * 1024, '\0');
  // A period of 251 does not line up with chunk sizes that are powers of two, so a piece sent
  // twice or in the wrong place changes the stored content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  write_file(dir_ / "home/photo.PNG", content);

  // The path is trimmed, and the doubled slash after the tilde still leads into the home folder.
  // With no name given, the file's own is used, and .PNG is recognised despite its capitals.
  const auto from_disk = client().upload_file(" ~//photo.PNG ", "", "folder1", "");
  EXPECT_EQ(from_disk.name, "photo.PNG");
  EXPECT_EQ(from_disk.mime_type, "image/png");
  EXPECT_EQ(from_disk.size_bytes, static_cast<std::int64_t>(content.size()));
  const auto stored = drive_.file(from_disk.id);
  EXPECT_EQ(stored.content, content);
  EXPECT_EQ(stored.parents, std::vector<std::string>{"folder1"});
  EXPECT_EQ(rest_.requests_to("PUT", "/upload/drive/v3/files").size(), 2U);  // two chunks

  // The zero byte at the start needs the explicit length, and the bytes after it are not valid
  // UTF-8, so text handling on the way would show.
  const std::string binary("\x00\x01\xFE\xFF", 4);
  const auto inline_upload = client().upload_file("", " data.bin ", "", base64_encode(binary));
  EXPECT_EQ(inline_upload.name, "data.bin");
  EXPECT_EQ(inline_upload.mime_type, "application/octet-stream");
  EXPECT_EQ(inline_upload.size_bytes, 4);
  EXPECT_EQ(drive_.file(inline_upload.id).content, binary);
  // An empty folder argument must leave the parents out, instead of naming a parent with an empty
  // id.
  EXPECT_TRUE(drive_.file(inline_upload.id).parents.empty());
}

TEST_F(DriveClientTest, WritesMovesCommentsAndCreates) {
  const auto written = client().write_file_content("f1", "new text \xC3\xA9");
  EXPECT_EQ(written.file_id, "f1");
  EXPECT_EQ(written.modified_time, "2024-06-01T00:00:00.000Z");
  EXPECT_EQ(drive_.file("f1").content, "new text \xC3\xA9");
  const auto update = rest_.requests_to("PATCH", "/upload/drive/v3/files/f1");
  ASSERT_EQ(update.size(), 1U);
  // With this upload type the request body is the bare content, so the file's name and folder are
  // not part of the update.
  EXPECT_EQ(update[0].query.at("uploadType"), "media");
  EXPECT_EQ(update[0].header("content-type"), "text/plain");

  // Two parents, because a move has to remove both. Leaving one out would keep the file in its old
  // folder as well as the new one.
  drive_.add_file({.id = "two", .name = "two", .parents = {"p1", "p2"}});
  const auto moved = client().move_file("two", "dest");
  // Compared as ordered JSON, so the two keys must also come in this order.
  EXPECT_EQ(moved.to_json(), (nlohmann::ordered_json{{"file_id", "two"}, {"new_parent", "dest"}}));
  EXPECT_EQ(drive_.file("two").parents, std::vector<std::string>{"dest"});
  EXPECT_EQ(rest_.requests_to("PATCH", "/drive/v3/files/two")[0].query.at("removeParents"), "p1,p2");

  // An empty comment is allowed and reaches the service; the required argument is the file id.
  const auto comment = client().add_comment("f1", "");
  EXPECT_EQ(comment.comment_id, "c1");
  ASSERT_EQ(drive_.comments().size(), 1U);
  EXPECT_EQ(drive_.comments()[0].content, "");

  // Creating returns the new file's record, whose id is then used to look up what the fake stored.
  const auto created = client().create_blank_file("Plan", SHEET, "folder1");
  EXPECT_EQ(created.id, drive_.file(created.id).id);
  EXPECT_EQ(drive_.file(created.id).mime_type, SHEET);
  EXPECT_EQ(drive_.file(created.id).parents, std::vector<std::string>{"folder1"});
  EXPECT_TRUE(drive_.file(created.id).content.empty());
}

TEST_F(DriveClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingDrive) {
  // The listed bodies replace real answers: an id that is null, empty or missing, a name that is
  // missing or a number, and a string where a list belongs. The calls return sizes so that results
  // of different types fit one helper.
  testing::expect_wrong_shapes_refused(
      rest_, "Drive",
      {{"list_files", "GET", "/drive/v3/files", [&] { return client().list_files("", 10).size(); }, false,
        {R"({"files": [{"id": null, "name": "x"}]})", R"({"files": [{"id": "f1"}]})", R"({"files": "f1"})"}},
       {"get_file_metadata", "GET", "/drive/v3/files/f1", [&] { return client().get_file_metadata("f1").id.size(); },
        false, {R"({"id": "", "name": "notes.txt"})", R"({"id": "f1", "name": 3})"}},
       {"list_shared_drives", "GET", "/drive/v3/drives", [&] { return client().list_shared_drives(10).size(); },
        true, {R"({"drives": [{"name": "Team"}]})"}}});
}

// Every read of the client is held to the one retry policy.
TEST_F(DriveClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  // One listing call is run through the shared retry check, which holds the rules on waiting in
  // one place for the connectors that use it.
  testing::expect_retry_policy(
      rest_, "Drive",
      {{"list_files", "GET", "/drive/v3/files", [&] { return client().list_files("", 10).size(); }}});
}

// Each list read keeps at most what it asked for.
TEST_F(DriveClientTest, AListReadKeepsOnlyTheRecordsItAskedFor) {
  // Builds the record for a given position with its own id and just enough fields for the client
  // to accept it.
  const auto file = [](std::size_t i) {
    return nlohmann::json{{"id", "f" + std::to_string(i)}, {"name", "notes.txt"}, {"mimeType", "text/plain"}};
  };
  // The two file listings share a path and the "files" key, while shared drives use another path
  // and "drives". The helper passes the count it asks for into the call and compares it with the
  // number of records kept.
  testing::expect_lists_keep_what_they_asked(
      rest_, {{"drive_list_files", "GET", "/drive/v3/files",
               [&](std::int64_t asked) { return client().list_files("", asked).size(); }, "files", file},
              {"drive_list_folder", "GET", "/drive/v3/files",
               [&](std::int64_t asked) { return client().list_folder("root", asked).size(); }, "files", file},
              {"drive_list_shared_drives", "GET", "/drive/v3/drives",
               [&](std::int64_t asked) { return client().list_shared_drives(asked).size(); }, "drives",
               [](std::size_t i) { return nlohmann::json{{"id", "d" + std::to_string(i)}, {"name", "Team"}}; }}});
}

}  // namespace
}  // namespace corvane::connectors
