// The back half of one identity-provider sign-in that both org browser
// flows share (the page sign-in and the step-up re-login): the code
// exchanged at the provider's token endpoint, the answer's ID token
// verified against the provider's keys and the attempt's nonce, and its
// claims handed back. Both provider calls run on worker threads; the
// awaiting coroutine stays on its loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "corvane/clock.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/org/org_identity.hpp"

namespace corvane {
class WorkerPool;
}

namespace corvane::web::org {

struct IdpRedemption {
  IdpConfig idp;
  HttpClient http;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<WorkerPool> workers;
  std::string code;
  std::string redirect_uri;
  std::string code_verifier;
  std::string nonce;
};

// The verified claims; throws on a provider error status, a network
// failure, an answer without "id_token" ("IdP token response carried no
// id_token") or a token that does not verify.
boost::asio::awaitable<nlohmann::json> redeem_idp_code(IdpRedemption redemption);

// Unix seconds on `clock`.
double wall_seconds(const Clock& clock);

}  // namespace corvane::web::org
