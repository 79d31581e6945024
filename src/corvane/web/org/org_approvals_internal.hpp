// What the org approval routes share between their files: the route set's
// state, the step-up link's signature and the answers every route sends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/approvals/approvals.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/http/http_message.hpp"
#include "corvane/web/org/org_step_up.hpp"
#include "corvane/web/org/routes_org_approvals.hpp"
#include "corvane/web/step_up/step_up.hpp"

namespace corvane::web::org {

struct OrgApprovalApp {
  explicit OrgApprovalApp(OrgApprovalOptions o);

  double now() const { return shared->now(); }
  // The step-up attempts' cookie the browser presents.
  std::optional<std::string> attempt_cookie(const HttpRequest& request) const {
    return shared->attempt_cookie(request);
  }

  OrgApprovalOptions options;
  std::shared_ptr<PendingApprovalRegistry> registry;
  // Shared with the settings routes; the names below are its parts.
  std::shared_ptr<OrgStepUp> shared;
  std::shared_ptr<const Clock> clock;
  std::string origin;  // the issuer URL without a trailing "/"
  bool secure_cookies = false;
  StepUpChallengeStore& challenges;
  AttemptSeal& seal;
  SpentStates& spent;
};
using OrgApp = std::shared_ptr<OrgApprovalApp>;

// The HMAC (hex) a step-up link carries for this decision of the session
// `session` (session_binding).
std::string step_up_link_signature(const OrgApprovalApp& app, std::string_view principal_id, std::string_view session,
                                   std::string_view approval_id, std::string_view result, std::optional<int> choice);

// "/api/approvals/<id>/stepup/idp?result=..&choice=..&sig=..", each value
// percent-encoded and choice empty when absent; good only for `session`.
std::string idp_stepup_url(const OrgApprovalApp& app, std::string_view principal_id, std::string_view session,
                           std::string_view approval_id, std::string_view result, std::optional<int> choice);

// A text in a URL path segment or query value, percent-encoded.
std::string url_component(std::string_view text);

// 302 to /login?next=<path>, never cached.
HttpResponse login_redirect(std::string_view next_path);

// The decide routes; their step-up runs off the event loop.
boost::asio::awaitable<HttpResponse> org_decide(OrgApp app, HttpRequest& request);
boost::asio::awaitable<HttpResponse> org_batch_decide(OrgApp app, HttpRequest& request);
HttpResponse stepup_idp_start(OrgApprovalApp& app, HttpRequest& request);
// The re-login of a settings change (OrgStepUp::change_relogin_url).
HttpResponse change_relogin_start(OrgApprovalApp& app, HttpRequest& request);
boost::asio::awaitable<HttpResponse> stepup_callback(OrgApp app, HttpRequest& request);

}  // namespace corvane::web::org
