// A small relying party for the passkey browser tests: the registration and
// assertion ceremonies behind a few JSON routes on the project's HTTP
// transport, with the same challenge stores and decision fingerprints the
// approval routes use. It listens on a free loopback port and prints one JSON
// line with that port; the page must be opened as http://localhost:<port>,
// since browsers refuse an IP address as a relying-party id.
//
// Routes (POST bodies are JSON; "user" names the principal, so each test
// case enrols for a principal of its own):
//   GET  /                   the page whose script runs the browser's calls
//   POST /register/options   {user} -> registration options
//   POST /register/verify    {user, credential} -> the stored passkey
//   POST /assert/options     {user, approval_id, result} -> assertion options
//   POST /assert/verify      {user, approval_id, result, assertion}
//   POST /credentials        {user} -> the principal's stored passkeys
//
// Data lives under HOME, which the test points at a fresh temporary tree
// (with CORVANE_SYSTEM_ROOT beside it); without both it refuses to run.
// Stdin's end or SIGTERM stops it.
#include <boost/asio/io_context.hpp>

#include <iostream>
#include <string>
#include <thread>

#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/web/http/http_server.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/webauthn_ceremonies.hpp"
#include "../support/test_server_support.hpp"

namespace {

using nlohmann::json;
namespace web = corvane::web;

constexpr const char* RP_ID = "localhost";
constexpr const char* RP_NAME = "Corvane";

// The page only carries helpers; the test drives them through evaluate().
// Binary values cross as base64url, the form the routes speak.
constexpr const char* PAGE = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Passkey ceremonies</title></head><body>
<p>Passkey ceremonies</p>
<script>
function b64uToBuf(text) {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - b64.length % 4) % 4);
  return Uint8Array.from(atob(padded), (c) => c.charCodeAt(0)).buffer;
}
function bufToB64u(buf) {
  let s = '';
  for (const b of new Uint8Array(buf)) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
async function post(path, body) {
  const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                               body: JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
}
async function cvCreate(o) {
  const cred = await navigator.credentials.create({ publicKey: {
    rp: o.rp,
    user: { id: b64uToBuf(o.user.id), name: o.user.name, displayName: o.user.displayName },
    challenge: b64uToBuf(o.challenge),
    pubKeyCredParams: o.pubKeyCredParams,
    timeout: o.timeout,
    excludeCredentials: (o.excludeCredentials || []).map((c) => ({ id: b64uToBuf(c.id), type: c.type })),
    authenticatorSelection: o.authenticatorSelection,
    attestation: o.attestation,
  } });
  return { id: cred.id, rawId: bufToB64u(cred.rawId), type: cred.type,
           response: { clientDataJSON: bufToB64u(cred.response.clientDataJSON),
                       attestationObject: bufToB64u(cred.response.attestationObject) } };
}
async function cvGet(o) {
  const cred = await navigator.credentials.get({ publicKey: {
    rpId: o.rpId,
    challenge: b64uToBuf(o.challenge),
    timeout: o.timeout,
    allowCredentials: (o.allowCredentials || []).map((c) => ({ id: b64uToBuf(c.id), type: c.type })),
    userVerification: o.userVerification,
  } });
  const r = cred.response;
  return { id: cred.id, rawId: bufToB64u(cred.rawId), type: cred.type,
           response: { clientDataJSON: bufToB64u(r.clientDataJSON),
                       authenticatorData: bufToB64u(r.authenticatorData),
                       signature: bufToB64u(r.signature),
                       userHandle: r.userHandle ? bufToB64u(r.userHandle) : null } };
}
</script></body></html>
)html";

struct Server {
  std::string origin;
  web::RegistrationChallengeStore registrations;
  web::StepUpChallengeStore assertions;
};
Server* state = nullptr;

json error_body(const std::string& text) { return {{"error", text}}; }

web::HttpResponse reply(int status, const json& body) { return web::HttpResponse::json(status, body.dump()); }

corvane::Principal principal_of(const json& body) {
  const std::string user = body.value("user", "");
  return {user, user + "@example.com", "User " + user, false};
}

json credential_json(const web::WebAuthnCredential& c) {
  return {{"credential_id", c.credential_id}, {"public_key", c.public_key}, {"sign_count", c.sign_count},
          {"device_type", c.device_type},     {"backed_up", c.backed_up},   {"label", c.label}};
}

// Each route is a plain function of the parsed body, as in the daemon.
web::HttpResponse route(const std::string& path, const json& body) {
  const auto principal = principal_of(body);
  if (principal.id.empty()) return reply(400, error_body("missing user"));
  if (path == "/register/options") {
    auto options = web::begin_registration(principal, RP_ID, RP_NAME);
    state->registrations.put(principal.id, options.challenge, true);
    return reply(200, {{"options", json::parse(options.json)}});
  }
  if (path == "/register/verify") {
    const auto pending = state->registrations.pop(principal.id);
    if (!pending) return reply(400, error_body("Registration attempt expired -- try again."));
    try {
      const auto stored = web::finish_registration(principal, body.value("credential", json()), pending->challenge,
                                                   RP_ID, state->origin, body.value("label", ""));
      return reply(200, {{"status", "ok"}, {"credential", credential_json(stored)}});
    } catch (const web::WebAuthnError& e) {
      return reply(400, error_body(e.what()));
    }
  }
  const std::string approval_id = body.value("approval_id", "");
  const std::string fingerprint = web::decision_fingerprint(approval_id, principal.id, body.value("result", ""));
  if (path == "/assert/options") {
    auto options = web::begin_assertion(principal, RP_ID);
    if (!options) return reply(400, error_body("no passkey enrolled"));
    state->assertions.put(principal.id, approval_id, options->challenge, fingerprint);
    return reply(200, {{"options", json::parse(options->json)}});
  }
  if (path == "/assert/verify") {
    // A challenge is taken once, and only for the decision it was begun for.
    const auto pending = state->assertions.pop(principal.id, approval_id);
    if (!pending || pending->fingerprint != fingerprint) return reply(400, error_body("step_up_expired"));
    try {
      web::verify_assertion(principal, body.value("assertion", json()), pending->challenge, RP_ID, state->origin);
    } catch (const web::WebAuthnError& e) {
      return reply(401, error_body(e.what()));
    }
    return reply(200, {{"status", "ok"}});
  }
  if (path == "/credentials") {
    json list = json::array();
    for (const auto& c : web::list_credentials(principal)) list.push_back(credential_json(c));
    return reply(200, {{"credentials", list}});
  }
  return reply(404, error_body("not found"));
}

boost::asio::awaitable<web::HttpResponse> handle(web::HttpRequest& request) {
  if (request.method == "GET" && request.path == "/") co_return web::HttpResponse::html(200, PAGE);
  if (request.method != "POST") co_return reply(405, error_body("method not allowed"));
  const auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) co_return reply(400, error_body("invalid JSON body"));
  co_return route(request.path, body);
}

int run() {
  if (!corvane::testing::prepare_temporary_tree("webauthn_ceremony_server")) return 2;

  boost::asio::io_context io;
  web::HttpServer http(io, handle, {});
  http.start();
  Server server;
  server.origin = "http://localhost:" + std::to_string(http.port());
  state = &server;
  std::thread loop([&io] { io.run(); });
  std::cout << json{{"port", http.port()}, {"origin", server.origin}}.dump() << std::endl;
  std::thread(corvane::testing::stop_on_stdin_end).detach();

  corvane::testing::wait_for_stop_signal();
  http.stop();
  io.stop();
  loop.join();
  return 0;
}

}  // namespace

int main() {
  return corvane::testing::run_test_server("webauthn_ceremony_server", run);
}
