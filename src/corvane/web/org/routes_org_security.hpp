// The /security page and its passkey routes in org mode: the shared route
// set of web/step_up, run on the org browser session. A person signs in
// through the identity provider before enrolling, so a first passkey rests
// on that session alone; the page embeds the session's derived anti-forgery
// value, never the session id, and its shell offers sign-out.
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

struct OrgSecurityOptions {
  std::shared_ptr<OrgSessionStore> sessions;  // required
  StepUpConfig step_up;                       // from the bundle, the issuer's host as default rp id
  std::string issuer_url;                     // the origin ceremonies must come from
  std::shared_ptr<WorkerPool> workers;
};

// The five passkey routes; none when the step-up record has no relying-party
// id. Throws InvalidValueError without a session store.
std::vector<Route> org_security_routes(OrgSecurityOptions options);

}  // namespace corvane::web::org
