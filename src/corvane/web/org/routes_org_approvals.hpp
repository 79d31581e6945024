// Org mode's approval surface: the list and card pages, the details feed,
// the id stream, the single and batch decide routes and the identity-
// provider step-up, for many people on one daemon. Every route resolves the
// person from their org session and passes their principal id to every
// registry read and write, so another person's approval reads exactly like
// one that does not exist. The documents, list body, shell, service worker
// and decide vocabulary are the local surface's own.
//
// An approving decision that needs step-up proves presence with a passkey
// assertion bound to that exact decision or, where the organisation allows
// it, with a fresh sign-in at the identity provider; the same re-login
// serves a settings change (org_step_up.hpp). The re-login link the
// decide route hands out carries an HMAC, under a key drawn once per
// process, over the principal, approval, result and choice: a link made by
// anyone else (the assistant, say) starts nothing.
//
// Handlers run on the server's loop and never wait; the provider's code
// exchange and token check run on worker threads. A re-login in progress
// lives sealed in the starting browser's attempt cookie, so no flood of
// starts elsewhere can void it. The challenge store and the spent states
// each guard their own map.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/org/org_identity.hpp"
#include "corvane/web/http/router.hpp"
#include "corvane/web/org/org_step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"

namespace corvane {
class WorkerPool;
}

namespace corvane::web {
class WebApprovalUI;
}

namespace corvane::web::org {

class OrgSessionStore;
struct OrgStepUp;

inline constexpr std::string_view STEP_UP_CALLBACK_PATH = "/oauth/stepup/callback";

inline constexpr std::string_view INVALID_STEP_UP_REQUEST = "Invalid step-up request.";
inline constexpr std::string_view STEP_UP_ATTEMPT_INVALID = "Step-up verification failed: invalid or expired attempt.";
inline constexpr std::string_view PASSKEY_ONLY_STEP_UP =
    "This organization requires a passkey for step-up verification; IdP re-authentication cannot be used instead.";
inline constexpr std::string_view ORG_BATCH_PER_ITEM_MESSAGE =
    "This organization requires a separate passkey check per decision -- decide these individually instead of as "
    "a batch.";

struct OrgApprovalOptions {
  std::shared_ptr<WebApprovalUI> web_ui;      // required
  std::shared_ptr<OrgSessionStore> sessions;  // required
  StepUpConfig step_up;                       // from the bundle, the issuer's host as default rp id
  IdpConfig idp;
  std::string issuer_url;                     // the daemon's public base URL
  std::shared_ptr<WorkerPool> workers;        // required: the re-login's provider calls
  std::shared_ptr<const Clock> clock;         // the system's when null
  HttpClient http;                            // to the identity provider
  // The step-up the settings routes share; built from step_up, issuer_url
  // and clock when null. When given, its configuration is the one used.
  std::shared_ptr<OrgStepUp> shared_step_up;
};

// The routes in the order they must be mounted. Throws InvalidValueError
// without a web UI, a session store or workers.
std::vector<Route> org_approval_routes(OrgApprovalOptions options);

}  // namespace corvane::web::org
