// One identity-provider code redeemed for verified claims.
#include "corvane/web/org/idp_round_trip.hpp"

#include "corvane/errors.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {

double wall_seconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

boost::asio::awaitable<nlohmann::json> redeem_idp_code(IdpRedemption redemption) {
  // Nobody is signed in yet: the provider's calls run as no one.
  const CallContext context{ANONYMOUS_PRINCIPAL, false, ""};
  // Named locals only inside co_await: GCC 12 destroys temporaries there twice.
  auto exchange = [idp = redemption.idp, http = redemption.http, code = redemption.code,
                   redirect = redemption.redirect_uri, verifier = redemption.code_verifier] {
    return exchange_code_for_tokens(idp, code, redirect, verifier, http);
  };
  const nlohmann::json answer = co_await on_workers(*redemption.workers, context, std::move(exchange));
  const auto id_token = answer.find("id_token");
  if (id_token == answer.end() || !id_token->is_string()) throw RuntimeError("IdP token response carried no id_token");
  auto verify = [idp = redemption.idp, http = redemption.http, clock = redemption.clock,
                 token = id_token->get<std::string>(), nonce = redemption.nonce] {
    return verify_id_token(idp, token, nonce, fetch_jwks(idp, http), wall_seconds(*clock));
  };
  nlohmann::json claims = co_await on_workers(*redemption.workers, context, std::move(verify));
  co_return claims;
}

}  // namespace corvane::web::org
