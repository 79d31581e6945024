// The library paths come from the build (tests/CMakeLists.txt).
#include "telegram_test_paths.hpp"

#include <algorithm>
#include <fstream>

#include "corvane/connectors/telegram/telegram_auth.hpp"

namespace corvane::testing {

using nlohmann::json;

std::filesystem::path fake_tdjson_path() { return CORVANE_TDJSON_FAKE; }
std::filesystem::path real_tdjson_path() { return CORVANE_TDJSON_REAL; }

namespace {
// Nothing is cached here: each helper asks the fake afresh, so an answer describes the moment of
// the call.
json fake_status() {
  return connectors::telegram::TdLibrary::load(fake_tdjson_path())->execute({{"@type", "fakeStatus"}});
}
}  // namespace

// An answer without the field reads as -1, which a test expecting zero open instances cannot
// mistake for success.
int fake_open_instances() { return fake_status().value("open_instances", -1); }

std::vector<std::string> fake_requests() {
  // A missing log reads as an empty list; an entry that is not a string would make the conversion
  // throw.
  return fake_status().value("requests", json::array()).get<std::vector<std::string>>();
}

json fake_parameters() { return fake_status().value("parameters", json()); }

void reset_fake_requests() {
  connectors::telegram::TdLibrary::load(fake_tdjson_path())->execute({{"@type", "fakeReset"}});
}

std::size_t fake_request_count(const std::string& type) {
  // Counts one snapshot of the log, comparing whole type names with case.
  const auto requests = fake_requests();
  return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), type));
}

void rename_fake_chat(long long td_chat_id, const std::string& title) {
  connectors::telegram::TdLibrary::load(fake_tdjson_path())
      ->execute({{"@type", "fakeRenameChat"}, {"chat_id", td_chat_id}, {"title", title}});
}

void write_fake_session(const std::filesystem::path& session_dir, long long user_id) {
  // An output stream does not create directories, so this comes first. The temporary stream closes
  // at the end of its statement, so the state is on disk before a client is started on the
  // directory.
  std::filesystem::create_directories(session_dir);
  std::ofstream(session_dir / "fake_td_state.json") << json{{"user_id", user_id}}.dump();
}

}  // namespace corvane::testing
