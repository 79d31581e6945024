// The org-mode start refuses an identity provider it cannot trust: the
// daemon's main ends with "Fatal error: ..." and status 1 before serving.
#include "corvane/daemon/org_web_start.hpp"

#include <gtest/gtest.h>

#include "corvane/daemon/daemon_main.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/org/org_bundle_signing.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoopbackHttpServer;
using testing::ScopedEnv;
using testing::write_file;

// Runs the daemon's main inside the test process: install writes a signed bundle and a settings
// file and returns the arguments, and run passes them to main and collects its status and stderr.
class OrgStart : public testing::DeveloperInstallLayout {
 protected:
  // main may change the log level, which belongs to the whole process, so it is put back for later
  // tests.
  void TearDown() override {
    set_log_level("INFO");
    DeveloperInstallLayout::TearDown();
  }

  // A signed org bundle naming `idp`, with /mcp switched on.
  std::vector<std::string> install(const json& idp) {
    // Port 0 lets the system pick a free port, so a start that did get as far as listening would
    // not clash with one in use.
    const json bundle = {{"mode", "org"}, {"server", {{"issuer_url", "https://corvane.example.com"}, {"port", 0}}},
                         {"idp", idp}};
    write_file(org_dir() / "org_config.json", sign_bundle(bundle, keys_.private_key).dump());
    const fs::path settings = home_.path() / "settings.yaml";
    write_file(settings, "logging:\n  file: " + (home_.path() / "corvane.log").string() +
                             "\nweb:\n  mcp:\n    enabled: true\n");
    return {"--config", settings.string()};
  }

  // The capture has to begin before main and be fetched after it returns; fetching also ends it,
  // so the next case can start its own.
  std::pair<int, std::string> run(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStderr();
    const int status = main(args);
    return {status, ::testing::internal::GetCapturedStderr()};
  }

  Ed25519KeyPair keys_ = generate_keypair();
  ScopedEnv unseparated_{"CORVANE_DEV_ALLOW_UNSEPARATED", "1"};
  testing::ScopedNoProxy no_proxy_;
};

TEST_F(OrgStart, AnUntrustedIdentityProviderEndsTheStart) {
  // The discovery document must contain the server's own address, which is known only once it
  // runs. It starts with a plain 404 reply, and the real handler is set before any case sends a
  // request.
  LoopbackHttpServer idp([](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Reply{404}; });
  const std::string base = idp.base_url();
  idp.set_handler([base](const LoopbackHttpServer::Request&) {
    // Complete except that its issuer has "/elsewhere" added to the configured one, so the issuer
    // is the one thing left to refuse.
    const json document = {{"issuer", base + "/elsewhere"}, {"authorization_endpoint", base + "/auth"},
                           {"token_endpoint", base + "/token"}, {"jwks_uri", base + "/jwks"}};
    return LoopbackHttpServer::Reply{200, {{"Content-Type", "application/json"}}, document.dump()};
  });
  const json good_idp = {{"issuer", base}, {"client_id", "corvane"}, {"client_secret", "s"}};
  // Each case leaves a different check to fail. The first lacks client_id but allows plain http,
  // the second has a full section without that permission, and the third passes both and gets as
  // far as the discovery document.
  const struct {
    const char* name;
    json idp;
    std::optional<std::string> insecure;
    std::string expected;
  } cases[] = {
      {"no client_id", {{"issuer", base}}, "1",
       "Fatal error: org mode (org_config.json \"mode\": \"org\") requires an \"idp\" section (issuer, client_id, "
       "client_secret)\n"},
      {"plain http without the switch", good_idp, "false",
       "Fatal error: idp.issuer '" + base + "' is not HTTPS -- org mode requires every IdP endpoint to be HTTPS"},
      {"another issuer", good_idp, "1",
       "Fatal error: OIDC discovery document's issuer '" + base + "/elsewhere' does not match the configured issuer '" +
           base + "' -- refusing to trust it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so a case's setting does not carry over to the next.
    ScopedEnv insecure{"CORVANE_DEV_ALLOW_INSECURE_IDP", c.insecure};
    const auto [status, err] = run(install(c.idp));
    EXPECT_EQ(status, 1);
    // Searched for rather than compared whole, because stderr can hold other output and the second
    // expected text is only the start of its message.
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace corvane::daemon
