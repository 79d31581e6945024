/*
 * Hands out signed re-login links for settings changes and remembers which changes a re-login has
 * verified. The ask method first tries to spend a matching record; failing that, it passes a fresh
 * link and the challenge store to the shared step-up answer. The first-passkey variant uses a
 * fixed subject and answers 428 itself. A record is found only when person, session hash, subject
 * and fingerprint are the same in add and take. Records and link key live in the object's memory,
 * so a newly built object honours no earlier link.
 */
#include "corvane/web/org/org_step_up.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/org/idp_round_trip.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"

namespace corvane::web::org {
namespace {

constexpr std::size_t LINK_KEY_BYTES = 32;
// Far beyond what the people of one install verify in ten minutes.
constexpr std::size_t MAX_VERIFIED_CHANGES = 10'000;

// An "&" or "=" inside a value becomes %26 or %3D, so it cannot end the query parameter it sits
// in.
std::string component(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// The description a link carries, cut at a character boundary.
std::string shown_what(std::string_view what) {
  if (what.size() <= RELOGIN_WHAT_LIMIT) return std::string(what);
  // Steps back over UTF-8 continuation bytes: if byte 400 is the second byte of a two-byte
  // character, end becomes 399 and the whole character is dropped. The ellipsis comes on top of
  // the limit.
  std::size_t end = RELOGIN_WHAT_LIMIT;
  while (end > 0 && (static_cast<unsigned char>(what[end]) & 0xC0) == 0x80) --end;
  return std::string(what.substr(0, end)) + "\u2026";
}

std::string principal_text(const Principal& principal) {
  return principal.email.empty() ? principal.id : principal.email;
}

}  // namespace

std::string session_binding(const HttpRequest& request) {
  const auto session = request.cookie(session_cookie_name());
  // A missing cookie and an empty one both give the empty binding, which VerifiedChanges::take
  // refuses.
  return session && !session->empty() ? sha256_hex(*session) : std::string();
}

void VerifiedChanges::add(std::string_view principal_id, std::string_view session, std::string_view subject,
                          std::string_view fingerprint, double now) {
  std::lock_guard lock(mutex_);
  Key key{std::string(principal_id), std::string(session), std::string(subject), std::string(fingerprint)};
  // Adding a key that is still in the map only renews its time; it is queued only when the insert
  // is new.
  if (added_.insert_or_assign(key, now).second) order_.push_back(std::move(key));
  // Each key in the map also has an entry in the list, so bounding the list bounds the map. Entry
  // 10,001 pushes out the first.
  while (order_.size() > MAX_VERIFIED_CHANGES) {
    added_.erase(order_.front());
    order_.pop_front();
  }
}

bool VerifiedChanges::take(std::string_view principal_id, std::string_view session, std::string_view subject,
                           std::string_view fingerprint, double now) {
  if (session.empty()) return false;  // a verification belongs to a session
  std::lock_guard lock(mutex_);
  const auto it = added_.find(
      Key{std::string(principal_id), std::string(session), std::string(subject), std::string(fingerprint)});
  if (it == added_.end()) return false;
  // A change added at second 100 is still good at 700 and refused at 701. The record is erased
  // either way.
  const bool live = now - it->second <= STEP_UP_ATTEMPT_TTL_SECONDS;
  // The order list keeps the key until it passes the bound; erasing a key
  // that is gone already is harmless then.
  added_.erase(it);
  return live;
}

// The challenge store takes the clock member, because given_clock has been moved from by then;
// this needs clock to stay declared ahead of challenges.
OrgStepUp::OrgStepUp(StepUpConfig step_up, std::string issuer_url, std::shared_ptr<const Clock> given_clock)
    : config(std::move(step_up)),
      clock(given_clock ? std::move(given_clock) : system_clock()),
      challenges(clock),
      spent(STEP_UP_ATTEMPT_TTL_SECONDS),
      link_key(random_bytes(LINK_KEY_BYTES)) {
  // All trailing slashes go, then the scheme of what is left decides secure_cookies, which
  // attempt_cookie uses to pick the cookie's name.
  origin = std::move(issuer_url);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  secure_cookies = is_https_origin(origin);
}

double OrgStepUp::now() const { return wall_seconds(*clock); }

std::optional<std::string> OrgStepUp::attempt_cookie(const HttpRequest& request) const {
  return request.cookie(attempt_cookie_name(AttemptKind::step_up, secure_cookies));
}

std::string OrgStepUp::sign(const nlohmann::json& fields) const { return hmac_sha256_hex(link_key, dump_json(fields)); }

std::string OrgStepUp::change_signature(std::string_view principal_id, std::string_view session,
                                        std::string_view subject, std::string_view fingerprint, std::string_view what,
                                        std::string_view back) const {
  // Led by "change": a decision's link signs fields without it.
  return sign(nlohmann::json::array({"change", principal_id, session, subject, fingerprint, what, back}));
}

std::string OrgStepUp::change_relogin_url(const Principal& principal, std::string_view session,
                                          std::string_view subject, std::string_view fingerprint,
                                          std::string_view what, std::string_view back) const {
  // The shortened text is both signed and sent. Signing the full text would give a long
  // description a signature that does not match the link's own parameters.
  const std::string said = shown_what(what);
  return std::string(CHANGE_RELOGIN_PATH) + "?subject=" + component(subject) + "&fingerprint=" +
         component(fingerprint) + "&what=" + component(said) + "&back=" + component(back) +
         "&sig=" + change_signature(principal.id, session, subject, fingerprint, said, back);
}

boost::asio::awaitable<std::optional<HttpResponse>> OrgStepUp::ask(
    std::shared_ptr<OrgStepUp> self, Principal principal, std::string session, std::string subject,
    std::string fingerprint, std::string what, std::optional<nlohmann::json> assertion, std::string back) {
  if (!self->config.enabled) co_return std::nullopt;
  // A post that carries an assertion leaves the record unspent and is judged by the step-up answer
  // below.
  if (!assertion && self->verified.take(principal.id, session, subject, fingerprint, self->now())) {
    co_return std::nullopt;
  }
  // Named locals only: GCC 12 destroys temporaries inside a co_await twice.
  std::shared_ptr<const StepUpConfig> config(self, &self->config);
  std::string origin = self->origin;
  // Like config above, this points at a member but shares ownership of self, so the OrgStepUp
  // lives as long as the answer holds either pointer.
  std::shared_ptr<StepUpChallengeStore> challenges(self, &self->challenges);
  std::optional<std::string> relogin_url =
      self->change_relogin_url(principal, session, subject, fingerprint, what, back);
  std::string nothing_was = "changed";
  co_return co_await bounded_step_up_answer(std::move(config), std::move(origin), std::move(principal),
                                            std::move(subject), std::move(fingerprint), std::move(assertion),
                                            std::move(challenges), std::move(relogin_url), std::move(nothing_was));
}

std::optional<HttpResponse> OrgStepUp::ask_first_passkey(const Principal& principal, std::string_view session,
                                                         std::string_view back) {
  const std::string fingerprint = first_passkey_fingerprint(principal.id);
  if (verified.take(principal.id, session, FIRST_PASSKEY_SUBJECT, fingerprint, now())) return std::nullopt;
  return json_reply(428, nlohmann::ordered_json{
                             {"error", "step_up_required"},
                             {"idp_stepup_url",
                              change_relogin_url(principal, session, FIRST_PASSKEY_SUBJECT, fingerprint,
                                                 "Add a first passkey for " + principal_text(principal), back)}});
}

// The same person gets the same fingerprint on each call, so a record added after the re-login is
// found by the next post.
std::string first_passkey_fingerprint(std::string_view principal_id) {
  return sha256_hex("first passkey|" + std::string(principal_id));
}

}  // namespace corvane::web::org
