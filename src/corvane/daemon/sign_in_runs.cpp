// Command-line sign-ins. Each checks, before any browser opens, that the
// organisation bundle carries the service's app registration. The
// interactive flows themselves belong to the service clients, which come
// with their connectors; until a service's client exists its flag stops
// after that check with a plain failure.
#include "corvane/daemon/sign_in_runs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>

#include "corvane/daemon/command_line.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/errors.hpp"
#include "corvane/platform.hpp"

namespace corvane::daemon {
namespace {

// The bundle section that holds a service's app registration and the two
// keys it needs; the Google services and Telegram check their own way.
struct Registration {
  std::string_view flag;
  std::string_view section;
  std::array<std::string_view, 2> keys;
};

constexpr std::array<Registration, 3> REGISTRATIONS = {{
    {"slack-oauth", "slack", {"client_id", "client_secret"}},
    {"salesforce-oauth", "salesforce", {"consumer_key", "consumer_secret"}},
    {"atlassian-oauth", "atlassian", {"client_id", "client_secret"}},
}};

bool non_empty_text(const nlohmann::json& section, std::string_view key) {
  if (!section.is_object()) return false;
  auto it = section.find(key);
  return it != section.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool has_telegram_credentials() {
  auto id = env_var("CORVANE_TELEGRAM_API_ID");
  auto hash = env_var("CORVANE_TELEGRAM_API_HASH");
  return id && hash;
}

[[noreturn]] void not_in_this_build(std::string_view label) {
  throw RuntimeError(fmt::format("{} sign-in from the command line is not part of this build yet.", label));
}

}  // namespace

int run_sign_in(std::string_view flag, const nlohmann::json& org_config, std::ostream& err) {
  auto known = std::find_if(SIGN_IN_FLAGS.begin(), SIGN_IN_FLAGS.end(), [flag](const auto& f) { return f.flag == flag; });
  if (known == SIGN_IN_FLAGS.end()) throw InvalidValueError(fmt::format("Unknown sign-in flag --{}.", flag));
  const std::string_view service = known->service;

  if (flag == "telegram-setup") {
    if (!has_telegram_credentials()) {
      err << "No Telegram app credentials in this build. For local dev, set CORVANE_TELEGRAM_API_ID and "
             "CORVANE_TELEGRAM_API_HASH.\n";
      return 1;
    }
    not_in_this_build(service);
  }
  auto registration =
      std::find_if(REGISTRATIONS.begin(), REGISTRATIONS.end(), [flag](const auto& r) { return r.flag == flag; });
  if (registration == REGISTRATIONS.end()) {
    // The Google clients refuse an empty configuration with this text.
    if (google_client_config(org_config).empty()) {
      err << service
          << " OAuth setup failed: No Google organization config installed. Install/Update Organization Config "
             "from Corvane Settings first.\n";
      return 1;
    }
    not_in_this_build(service);
  }
  const nlohmann::json section = org_config.is_object()
                                     ? org_config.value(std::string(registration->section), nlohmann::json::object())
                                     : nlohmann::json::object();
  if (!non_empty_text(section, registration->keys[0]) || !non_empty_text(section, registration->keys[1])) {
    err << "No " << service << " organization config installed.\n";
    return 1;
  }
  not_in_this_build(service);
}

}  // namespace corvane::daemon
