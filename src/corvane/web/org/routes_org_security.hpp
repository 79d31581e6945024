// The /security page and its passkey routes in org mode: the shared route
// set of web/step_up, run on the org browser session. A first passkey needs
// a fresh sign-in at the identity provider for the session that asks, so a
// copied session cannot enrol one; the page embeds the session's derived
// anti-forgery value, never the session id, and its shell offers sign-out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/web/http/router.hpp"
#include "corvane/web/step_up/step_up_config.hpp"

namespace corvane {
class WorkerPool;
}

namespace corvane::web::org {

class OrgSessionStore;
struct OrgStepUp;

struct OrgSecurityOptions {
  std::shared_ptr<OrgSessionStore> sessions;  // required
  // The re-login a first passkey needs; required.
  std::shared_ptr<OrgStepUp> shared_step_up;
  StepUpConfig step_up;                       // from the bundle, the issuer's host as default rp id
  std::string issuer_url;                     // the origin ceremonies must come from
  std::shared_ptr<WorkerPool> workers;
};

// The five passkey routes; none when the step-up record has no relying-party
// id. Throws InvalidValueError without a session store or the step-up.
std::vector<Route> org_security_routes(OrgSecurityOptions options);

}  // namespace corvane::web::org
