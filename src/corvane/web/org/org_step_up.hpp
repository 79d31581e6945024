// The step-up an org application's route sets share: the organisation's
// configuration, the passkey challenges, the identity-provider re-login's
// sealed attempts, spent states and link key, and the settings changes a
// re-login verified. Built once per org application, so that a card's
// Confirm and a settings change are asked the same thing and a link one
// route set signs is honoured by the one that runs the re-login.
//
// A re-login for a settings change cannot carry the change through the
// provider; the page keeps it, the callback records that this person
// verified exactly that change (its fingerprint) for the session that asked,
// and that session's next post of the same change spends the record once.
// A re-login link works only for the session it was handed to, so a copied
// session cannot have the person's re-login verify its change; and the
// return page says what the re-login verified.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/clock.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/http/http_message.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"

namespace corvane::web::org {

// How long a re-login may take, and how long a verified change waits for
// the page to post it again.
inline constexpr double STEP_UP_ATTEMPT_TTL_SECONDS = 600;
inline constexpr std::string_view CHANGE_RELOGIN_PATH = "/api/stepup/idp";
// The subject of the re-login a first passkey needs.
inline constexpr std::string_view FIRST_PASSKEY_SUBJECT = "passkey:first";
// The longest description a re-login link carries to its return page.
inline constexpr std::size_t RELOGIN_WHAT_LIMIT = 400;

// The fingerprint of a person's first passkey re-login.
std::string first_passkey_fingerprint(std::string_view principal_id);

// What binds a step-up to the browser session that asked: a hash of the
// org session id, never the id itself; empty without a session.
std::string session_binding(const HttpRequest& request);

// Changes a re-login verified, each usable once within the attempt's
// lifetime. The oldest go first past a bound, so no number of re-logins
// grows it without end.
// Each is keyed to the person and the session that asked.
class VerifiedChanges {
 public:
  void add(std::string_view principal_id, std::string_view session, std::string_view subject,
           std::string_view fingerprint, double now);
  // True once for a change added within STEP_UP_ATTEMPT_TTL_SECONDS.
  bool take(std::string_view principal_id, std::string_view session, std::string_view subject,
            std::string_view fingerprint, double now);

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::mutex mutex_;
  std::map<Key, double> added_;
  std::deque<Key> order_;
};

struct OrgStepUp {
  OrgStepUp(StepUpConfig config, std::string issuer_url, std::shared_ptr<const Clock> clock);

  double now() const;
  // The step-up attempts' cookie the browser presents.
  std::optional<std::string> attempt_cookie(const HttpRequest& request) const;
  // The HMAC (hex) of a link: a JSON array, so no choice of separator can
  // make two links read alike.
  std::string sign(const nlohmann::json& fields) const;

  // The re-login link for a settings change of the session `session`
  // (session_binding): `subject` and `fingerprint` name the change, `what`
  // says it for the return page, `back` is the page the person returns to.
  std::string change_relogin_url(const Principal& principal, std::string_view session, std::string_view subject,
                                 std::string_view fingerprint, std::string_view what, std::string_view back) const;
  // The signature change_relogin_url gives those values.
  std::string change_signature(std::string_view principal_id, std::string_view session, std::string_view subject,
                               std::string_view fingerprint, std::string_view what, std::string_view back) const;

  // What a settings change of `subject` asks of `self` while step-up is on:
  // what the card's Confirm of a rule asks (step_up_answer with the re-login
  // link, off the event loop), or nothing when a re-login verified this very
  // change for this session. None: go on.
  static boost::asio::awaitable<std::optional<HttpResponse>> ask(
      std::shared_ptr<OrgStepUp> self, Principal principal, std::string session, std::string subject,
      std::string fingerprint, std::string what, std::optional<nlohmann::json> assertion, std::string back);

  // What a first passkey asks, step-up on or off: a re-login at the
  // identity provider for this session (428 with only the link), or nothing
  // once one verified it.
  std::optional<HttpResponse> ask_first_passkey(const Principal& principal, std::string_view session,
                                                std::string_view back);

  StepUpConfig config;
  std::shared_ptr<const Clock> clock;
  std::string origin;  // the issuer URL without a trailing "/"
  bool secure_cookies = false;
  StepUpChallengeStore challenges;
  // The re-logins live in the browsers' cookies; only the used states here.
  AttemptSeal seal;
  SpentStates spent;
  std::string link_key;  // drawn once per application
  VerifiedChanges verified;
};

}  // namespace corvane::web::org
