// Org mode's per-request identity costs: the /mcp bearer check (access-token
// lookup and the principal rebuilt from it) against a server holding many
// live tokens, and ID-token verification with the provider's keys already
// fetched, for RS256 and ES256; and one client registration (synced to
// disk) starting from an empty table and at a full one, where every
// registration evicts an unused client. No network takes part.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/mcp/mcp_token.hpp"
#include "corvane/mcp/oauth_client_registry.hpp"
#include "corvane/mcp/org_authorization_server.hpp"
#include "corvane/org/jwt_signer.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

constexpr int LIVE_TOKENS = 1000;

void BM_McpBearerCheck(benchmark::State& state) {
  testing::TempDir dir;
  OrgAuthorizationServerOptions options;
  options.idp.issuer = "https://idp.example.com";
  options.idp.client_id = "corvane";
  options.idp_callback_url = "https://corvane.example.com/oauth/idp/callback";
  options.org_directory = dir.path();
  options.workers = std::make_shared<WorkerPool>("bench", 1);
  auto server = std::make_shared<OrgAuthorizationServer>(std::move(options));
  // A rotation mints a pair straight from a chain record.
  std::vector<std::string> tokens;
  const double now = server->now();
  for (int i = 0; i < LIVE_TOKENS; ++i) {
    const RefreshTokenRecord chain{"seed-" + std::to_string(i), "client", {"mcp"}, "user-" + std::to_string(i),
                                   "user@example.com", "User", false, now, ""};
    tokens.push_back(server->exchange_refresh_token("client", chain, {}).access_token);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const auto record = server->verify_token(tokens[next++ % tokens.size()]);
    benchmark::DoNotOptimize(principal_from_access_token(*record));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_McpBearerCheck)->Unit(benchmark::kMicrosecond);

void BM_VerifyIdToken(benchmark::State& state, const char* alg) {
  static testing::JwtSigner signer;
  IdpConfig config;
  config.issuer = config.token_issuer = "https://idp.example.com";
  config.client_id = "corvane";
  const double now = 1'800'000'000;
  const nlohmann::json claims = {{"iss", config.issuer}, {"aud", "corvane"}, {"sub", "user-1"},
                                 {"iat", now},           {"exp", now + 300}, {"nonce", "n"},
                                 {"email", "ann@example.com"}};
  const std::string token = signer.sign(claims, alg);
  const nlohmann::json jwks = signer.jwks();
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_id_token(config, token, "n", jwks, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_VerifyIdToken, RS256, "RS256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VerifyIdToken, ES256, "ES256")->Unit(benchmark::kMicrosecond);

// Registrations from an empty table or a full one (MAX_REGISTERED_CLIENTS
// unused clients, so each one evicts another); compactions run on a worker
// as they would in the daemon.
void BM_RegisterClient(benchmark::State& state) {
  testing::TempDir dir;
  const auto file = dir.path() / "oauth_clients.json";
  const double now = 1'800'000'000;
  const auto clock = std::make_shared<ManualClock>(
      0.0, std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<long long>(now))));
  const auto info = [](const std::string& id) {
    return nlohmann::json{{"client_id", id},
                          {"client_secret", std::string(43, 's')},
                          {"client_name", "Claude"},
                          {"redirect_uris", {"https://claude.ai/api/mcp/auth_callback"}},
                          {"grant_types", {"authorization_code", "refresh_token"}},
                          {"response_types", {"code"}},
                          {"token_endpoint_auth_method", "client_secret_post"},
                          {"client_id_issued_at", 1'800'000'000}};
  };
  if (state.range(0) > 0) {
    nlohmann::json full = nlohmann::json::object();
    for (int i = 0; i < state.range(0); ++i) {
      const std::string id = "existing-" + std::to_string(i);
      full[id] = {{"client", info(id)}, {"last_used_at", now - 3600 + i}, {"obtained_tokens", false}};
    }
    testing::write_file(file, full.dump());
  }
  auto workers = std::make_shared<WorkerPool>("bench", 1);
  {
    OAuthClientRegistry registry(file, clock, [workers](std::function<void()> task) { workers->post(std::move(task)); });
    int next = 0;
    for (auto _ : state) registry.register_client(info("new-" + std::to_string(next++)));
    state.counters["clients"] = static_cast<double>(registry.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterClient)->Arg(0)->Arg(2000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::web
