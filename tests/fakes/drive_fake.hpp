// Drive v3 and Docs v1 on a RestFake, over files seeded from C++: about,
// files list (parents, name and type queries) and get (metadata, alt=media with
// Range), export, create, update (parents), resumable and media uploads,
// comments, shared drives, documents.get and batchUpdate over a document
// model (docs_fake_model.hpp), and thumbnail images. Every route
// checks the bearer token like the other Google fakes; failures are injected
// and requests inspected through the RestFake.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

struct FakeDriveFile {
  std::string id;
  std::string name;
  std::string mime_type = "text/plain";
  std::string content{};  // the stored bytes (alt=media)
  std::vector<std::string> parents{};
  std::vector<std::string> owners{};  // e-mail addresses
  std::string modified_time = "2024-01-02T03:04:05.000Z";
  std::string thumbnail_link{};
  bool trashed = false;
  // Export bodies by export type (native files).
  std::map<std::string, std::string> exports{};
};

struct FakeComment {
  std::string file_id;
  std::string content;
};

class DriveFake {
 public:
  using TokenCheck = std::function<bool(const std::string& access_token)>;

  // Adds the routes to `rest`, which must outlive this fake.
  explicit DriveFake(RestFake& rest, TokenCheck check = {});
  ~DriveFake();
  DriveFake(const DriveFake&) = delete;
  DriveFake& operator=(const DriveFake&) = delete;

  // Seeds files from a whole-daemon fixture's "drive" section: "email",
  // "files" and "shared_drives" (see google_fake_server.cpp). Document
  // files named there are read relative to `base_dir`.
  void load_fixture(const nlohmann::json& section, const std::filesystem::path& base_dir);

  void set_email(std::string address);  // empty: the about user has none
  void add_file(FakeDriveFile file);
  // documents.get answers this resource for the id until its first update.
  // A Doc the fake creates itself starts as one empty paragraph.
  void add_document(const std::string& id, nlohmann::json document);
  // A collaborator's batchUpdate (no token, no write control); throws
  // std::runtime_error when the fake refuses it. Moves the modified time on.
  nlohmann::json edit_document(const std::string& id, const nlohmann::json& requests);
  // The current documents.get answer (throws std::out_of_range when none).
  nlohmann::json document(const std::string& id) const;
  void add_shared_drive(const std::string& id, const std::string& name);
  // An image behind thumbnail_url(id).
  void set_thumbnail(const std::string& id, std::string bytes, std::string content_type);
  std::string thumbnail_url(const std::string& id) const;

  // The stored state after writes (throws std::out_of_range when unknown).
  FakeDriveFile file(const std::string& id) const;
  bool has_file(const std::string& id) const;
  std::vector<FakeComment> comments() const;
  // The id the next created or uploaded file gets ("new-1", "new-2", ...).
  std::string next_id() const;

  RestFake& rest() { return rest_; }

 private:
  struct State;
  RestFake& rest_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::fakes
