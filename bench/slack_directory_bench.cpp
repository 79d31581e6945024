// The Slack user directory at workspace scale: loading a 50,000-user cache
// file (what the first lookup after a start costs), and name lookups per
// second against the loaded directory (what every message of a history
// read costs). The file is fresh, so neither makes a Web API call; the
// client points at a port nothing listens on to prove it.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "corvane/connectors/slack/slack_client.hpp"
#include "corvane/files/secure_files.hpp"
#include "test_support.hpp"

namespace corvane::connectors::slack {
namespace {

constexpr int USERS = 50'000;

std::string user_id(int n) { return "U" + std::to_string(1'000'000 + n); }

std::string now_iso() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
  return text;
}

// A directory file as the client writes it.
struct DirectoryFile {
  DirectoryFile() {
    nlohmann::ordered_json users = nlohmann::ordered_json::object();
    for (int n = 0; n < USERS; ++n) {
      users[user_id(n)] = {{"id", user_id(n)},
                           {"name", "user" + std::to_string(n)},
                           {"real_name", "Person Number " + std::to_string(n)},
                           {"email", "user" + std::to_string(n) + "@example.com"},
                           {"is_bot", false}};
    }
    atomic_write_json(path, nlohmann::ordered_json{{"fetched_at", now_iso()}, {"users", std::move(users)}});
  }
  testing::TempDir dir;
  std::filesystem::path path = dir / "slack_user_cache.json";
};

std::shared_ptr<SlackClient> client_on(const std::filesystem::path& file) {
  SlackClientOptions options;
  options.api_root = "http://127.0.0.1:9";
  options.user_cache_file = file;
  return SlackClient::create("xoxp-bench", options);
}

void BM_LoadUserDirectory(benchmark::State& state) {
  static const DirectoryFile file;
  for (auto _ : state) {
    auto client = client_on(file.path);
    // The first lookup reads the file; the user is then in memory.
    benchmark::DoNotOptimize(client->resolve_user_name(user_id(USERS - 1)));
  }
  state.counters["users"] = USERS;
  state.SetItemsProcessed(state.iterations() * USERS);
}
BENCHMARK(BM_LoadUserDirectory)->Unit(benchmark::kMillisecond);

void BM_NameLookups(benchmark::State& state) {
  static const DirectoryFile file;
  auto client = client_on(file.path);
  client->resolve_user_name(user_id(0));
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client->resolve_user_name(user_id(n)));
    n = (n + 7919) % USERS;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameLookups);

}  // namespace
}  // namespace corvane::connectors::slack
