// Org mode's per-request identity costs: the /mcp bearer check (access-token
// lookup and the principal rebuilt from it) against a server holding many
// live tokens, and ID-token verification with the provider's keys already
// fetched, for RS256 and ES256. No network takes part.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "corvane/mcp/mcp_token.hpp"
#include "corvane/mcp/org_authorization_server.hpp"
#include "corvane/org/jwt_signer.hpp"
#include "corvane/worker_pool.hpp"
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

}  // namespace
}  // namespace corvane::web
