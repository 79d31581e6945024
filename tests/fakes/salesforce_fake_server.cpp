// Salesforce (the login server and one instance's REST data API) on one
// loopback port over TLS, for the whole-daemon tests: the bundle's
// salesforce.login_url points here, and the token answers name this server
// as the instance. Usage: salesforce_fake_server <fixture.json>, the
// fixture as SalesforceFake::load_fixture reads it, plus "ca_file": where
// the server writes its certificate for the clients to trust.
//
// The first stdout line is the base URL. Besides Salesforce's routes:
//   GET  /__log       every request so far: [{method, path, query}], with
//                     the grant_type of token requests and no bodies
//   POST /__fail      {method, path_prefix, status, body, times} -> fail_next
//   POST /__expire    every access token issued so far answers
//                     INVALID_SESSION_ID
//   POST /__rotate    refresh grants answer a new refresh token from now on
// Stdin's end or SIGTERM stops it.

#include "fakes/fake_server_main.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/salesforce_fake.hpp"
#include "fakes/test_certificate.hpp"
#include "support/test_server_support.hpp"

namespace {

using nlohmann::json;
using corvane::fakes::RestReply;
using corvane::fakes::RestRequest;

int run(int argc, char** argv) {
  const auto arguments = corvane::fakes::fixture_from_arguments(argc, argv, "salesforce_fake_server");
  if (!arguments) return 2;
  const json& fixture = *arguments;

  const auto identity = corvane::fakes::make_test_tls_identity();
  corvane::fakes::write_certificate_pem(identity, fixture.at("ca_file").get<std::string>());
  corvane::fakes::RestFake rest(identity);
  corvane::fakes::SalesforceFake salesforce(rest, fixture.value("consumer_key", std::string("fake-sf-key")),
                                            fixture.value("consumer_secret", std::string("fake-sf-secret")));
  salesforce.load_fixture(fixture);

  rest.route("GET", "/__log", [&rest](const RestRequest&) {
    json log = json::array();
    for (const auto& request : rest.requests()) {
      json entry = {{"method", request.method}, {"path", request.path}, {"query", request.query}};
      // Token requests carry the secret and tokens: the grant alone.
      if (request.path == "/services/oauth2/token") {
        const auto form = request.form();
        const auto grant = form.find("grant_type");
        entry["grant_type"] = grant == form.end() ? std::string() : grant->second;
      }
      log.push_back(std::move(entry));
    }
    return RestReply::json(log);
  });
  corvane::fakes::add_fail_route(rest);
  rest.route("POST", "/__expire", [&salesforce](const RestRequest&) {
    salesforce.expire_access_tokens();
    return RestReply::json({{"ok", true}});
  });
  rest.route("POST", "/__rotate", [&salesforce](const RestRequest&) {
    salesforce.set_rotate_refresh_tokens(true);
    return RestReply::json({{"ok", true}});
  });

  return corvane::fakes::serve_until_stopped(rest);
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::testing::run_test_server("salesforce_fake_server", [argc, argv] { return run(argc, argv); });
}
