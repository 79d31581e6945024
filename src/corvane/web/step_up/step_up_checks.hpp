// The step-up parts the signed-in page routes of both modes share: the
// banner that asks for enrolment or says step-up is off, and the one answer
// of a guarded request, which routes await off the event loop. The card's Confirm of a rule, an approving decision
// and every settings route that changes what a rule or the gate decides ask
// through step_up_answer, so none of them asks less than another.
#pragma once

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/call/principal.hpp"
#include "corvane/web/http/http_message.hpp"

namespace corvane::web {

class StepUpChallengeStore;
struct StepUpConfig;

// The enrolment banner, the switch-off notice and the announcement of a
// passkey enrolled after a recovery, joined by a space, each when present;
// none when none is.
// Pages render it on the event loop, so the files it rests on are read
// elsewhere: the facts last read are used, and each call has them read
// again on a thread of its own (one at a time), so a change made outside
// the daemon shows on the next page; a write of these files reads them at
// once. Before any read it shows none, and has them read.
std::optional<std::string> step_up_banner(const StepUpConfig& config);
// Reads the local person's banner facts now, on the calling thread (after
// writing one of their files, and at start).
void refresh_step_up_banner_facts();
// True once no read that step_up_banner started is under way, waiting up
// to `limit`. Such a read takes the data directory from the environment as
// it goes, so a test that shows a page waits for it before changing either.
bool step_up_banner_read_ended_within(std::chrono::milliseconds limit);

// Verifies a step-up assertion of `principal` (the local person by
// default): none when it passes, else 400 "step_up_expired" (no matching
// challenge) or 401 with the verifier's message.
std::optional<HttpResponse> step_up_assertion_refusal(const StepUpConfig& config, std::string_view origin,
                                                      std::string_view subject, std::string_view fingerprint,
                                                      const nlohmann::json& assertion,
                                                      StepUpChallengeStore& challenges,
                                                      const Principal& principal = LOCAL_PRINCIPAL);

// What a guarded request without an assertion is answered: 428
// "step_up_required" with "webauthn_options" (a challenge for `subject` and
// `fingerprint`) when the person has a passkey, adding `relogin_url` as
// "idp_stepup_url" unless a passkey is required and `batch_id` when given;
// without a passkey, 403 "passkey_enrollment_required" (with "enroll_url")
// when one is required, else 428 with the re-login link alone when there is
// one, else none: the request goes on.
std::optional<HttpResponse> step_up_challenge(const StepUpConfig& config, const Principal& principal,
                                              std::string_view subject, std::string_view fingerprint,
                                              StepUpChallengeStore& challenges,
                                              const std::optional<std::string>& relogin_url = std::nullopt,
                                              const std::optional<std::string>& batch_id = std::nullopt);

// The one answer of a request step-up guards (the caller has checked that
// step-up is on and that the request is one it guards): with an assertion,
// step_up_assertion_refusal; without one, step_up_challenge. None means go
// on.
std::optional<HttpResponse> step_up_answer(const StepUpConfig& config, std::string_view origin,
                                           const Principal& principal, std::string_view subject,
                                           std::string_view fingerprint, const nlohmann::json* assertion,
                                           StepUpChallengeStore& challenges,
                                           const std::optional<std::string>& relogin_url = std::nullopt);

// step_up_answer off the event loop and under the local-file stall limit
// (with_passkey_files), as every route asks it: the passkey files it reads
// and writes may sit on a disk that stopped answering. When they do not
// answer, the 503 saying that nothing was `nothing_was` ("decided",
// "changed"), never "go on".
boost::asio::awaitable<std::optional<HttpResponse>> bounded_step_up_answer(
    std::shared_ptr<const StepUpConfig> config, std::string origin, Principal principal, std::string subject,
    std::string fingerprint, std::optional<nlohmann::json> assertion, std::shared_ptr<StepUpChallengeStore> challenges,
    std::optional<std::string> relogin_url = std::nullopt, std::string nothing_was = "decided");

}  // namespace corvane::web
