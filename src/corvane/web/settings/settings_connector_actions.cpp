// The settings controller's connector actions: switching connectors on and
// off, rebuilding the live connector set, the one-click browser sign-ins of
// the OAuth services and the phone, code and password steps of Telegram.
//
// Sign-ins open a browser on this machine and wait for the person, so each
// runs on a job thread of its own with values taken when the action started;
// only its completion, back on the loop, touches the controller. Busy marks
// are set before a job starts and removed by its completion, whatever the
// outcome. When no browser opens here, the sign-in's address reaches the
// page (through the loop) while the sign-in keeps waiting for it.
#include <algorithm>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/org/bundle_registration.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/net/sign_in_address.hpp"
#include "corvane/web/approvals/approval_dialogs.hpp"
#include "corvane/web/settings/settings_controller_internal.hpp"
#include "corvane/web/approvals/web_prompt.hpp"

namespace corvane::web {

using namespace settings_detail;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TELEGRAM_CREDENTIALS_MISSING =
    "Telegram app credentials are missing from this build. Set CORVANE_TELEGRAM_API_ID and "
    "CORVANE_TELEGRAM_API_HASH in Corvane's environment, then restart Corvane.";

bool is_listed(std::string_view connector) {
  return std::find(ALL_CONNECTORS.begin(), ALL_CONNECTORS.end(), connector) != ALL_CONNECTORS.end();
}

// An exception_ptr reveals its type only when rethrown. The null test is needed because rethrowing
// an empty one is undefined; an empty pointer and exceptions of other types both give false.
bool closed_sign_in(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const TelegramSignInClosedError&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Called inside the job, so a hook that was not set ends as an ordinary failed sign-in: the
// completion clears the busy mark and shows this text on the row.
[[noreturn]] void not_in_this_build(const std::string& service) {
  throw RuntimeError(service + " sign-in is not available in this build.");
}

// The label of a site is its url, or its id when the url is missing, null or empty. Values that
// are not strings are shown as JSON text, so {"url": "", "id": 42} reads "42". A site that is no
// object gets an empty label.
std::string site_option(const json& site) {
  for (const char* key : {"url", "id"}) {
    if (!site.is_object()) break;
    auto it = site.find(key);
    if (it == site.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    return it->is_string() ? it->get<std::string>() : it->dump();
  }
  return {};
}

}  // namespace

// Handed to the Atlassian sign-in as a callback, so that waiting for the person blocks the job's
// thread and not the loop. No sites give null. Without a registry to ask through, or without a
// usable choice, the first site is taken.
json pick_atlassian_site(const json& sites) {
  if (!sites.is_array() || sites.empty()) return nullptr;
  std::vector<std::string> options;
  // One label per site in the same order, blank ones included, because the chosen index is applied
  // directly to `sites`.
  for (const auto& site : sites) options.push_back(site_option(site));
  auto registry = get_approval_ui()->deferred_registry();
  if (!registry) return sites[0];
  ChoiceText text;
  text.title = "Corvane";
  text.prompt = "Choose the Atlassian site to connect:";
  text.options = std::move(options);
  const auto index = block_on_choice(*registry, build_choice_html(text), text.prompt, dialog_preview(text));
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one.
  if (index && *index >= 0 && static_cast<std::size_t>(*index) < sites.size()) return sites[*index];
  return sites[0];
}

namespace {

// Why the bundle cannot sign `service` in, empty when it can: where a
// bundle goes and what it needs when none is installed, else what the
// installed one lacks.
std::string registration_gap(const json& org, const fs::path& org_file, std::string_view section,
                             std::string_view service, std::initializer_list<std::string_view> keys) {
  // The pair is only wording for the advice. What is actually required stands in `keys` and can be
  // less: Slack and Atlassian are asked for client_id alone, Salesforce for consumer_key.
  const std::string pair = section == "salesforce" ? "consumer_key and consumer_secret" : "client_id and client_secret";
  return missing_registration(org, section, keys,
                              missing_bundle_advice(org_file, true, service, section, pair));
}

}  // namespace

// --- Enabling and rebuilding ---------------------------------------------------

ordered_json SettingsController::enable_connector(const std::string& connector) {
  return set_connector_enabled(connector, true);
}

ordered_json SettingsController::disable_connector(const std::string& connector) {
  return set_connector_enabled(connector, false);
}

// Saves the switch under "connectors" and the connector's name, and rebuilds the live set only
// after a successful save. Names outside ALL_CONNECTORS are dropped first, because the name
// becomes a key in the settings file.
ordered_json SettingsController::set_connector_enabled(const std::string& connector, bool enabled) {
  principal_scope scope(principal_);
  if (!is_listed(connector)) return snapshot();
  const bool written = write_settings([&](ordered_json& settings) {
    ordered_json* section = writable_section(settings, {"connectors", connector});
    if (section == nullptr) return false;
    (*section)["enabled"] = enabled;
    return true;
  });
  if (written) start_rebuild();
  return snapshot();
}

ordered_json SettingsController::refresh_connectors() {
  principal_scope scope(principal_);
  start_rebuild();
  return snapshot();
}

// Reads the settings and builds the connectors in a job that holds copies of the path and hooks;
// the completion then puts the new set in place. Exceptions in the job, such as the one for a
// missing build hook, arrive there as a failure.
void SettingsController::start_rebuild() {
  run_async(
      [path = config_path_, build = hooks_.build_connectors, load_org = hooks_.load_org_config] {
        if (!build) throw RuntimeError("Connector building is not available in this build.");
        // An unreadable file must not rebuild everything with its defaults.
        LoadedSettings loaded = read_settings(path);
        if (!loaded.error.empty()) throw InvalidValueError(loaded.error);
        json org = json::object();
        if (load_org) {
          try {
            // A faulty organisation configuration counts as none, so the connectors are still
            // built from the local settings. Exceptions of other types fail the whole rebuild.
            org = load_org();
          } catch (const ConfigurationError&) {
            org = json::object();
          }
        }
        return build(loaded.settings, org);
      },
      [](SettingsController& self, Outcome<ConnectorBuild>& outcome) {
        if (outcome.value) {
          // Filled completely before the store below swaps it in, so readers of live_ get either
          // the old set or the new one. Null connectors are left out of the names and objects.
          auto live = std::make_shared<LiveConnectors>();
          for (const auto& connector : outcome.value->connectors) {
            if (!connector) continue;
            live->names.push_back(connector->name());
            live->objects[connector->name()] = connector;
          }
          live->failures = outcome.value->failures;
          self.live_.store(std::move(live));
          if (self.connector_host_ != nullptr) self.connector_host_->set_connectors(outcome.value->connectors);
          // Called last, when both live_ and the connector host already hold the new set.
          if (self.connectors_changed_) self.connectors_changed_();
        } else {
          // The previous connectors stay live; the page is not told.
          logger()->warn("Connector rebuild failed: {}", exception_text(outcome.failure));
        }
        self.push_snapshot();
      });
}

// --- OAuth sign-ins ----------------------------------------------------------

ordered_json SettingsController::authenticate_connector(const std::string& connector) {
  principal_scope scope(principal_);
  const json org = org_config_or_empty();
  const bool google = std::find(GOOGLE_CONNECTORS.begin(), GOOGLE_CONNECTORS.end(), connector) != GOOGLE_CONNECTORS.end();
  const bool atlassian = connector == "jira" || connector == "confluence";
  // A connector without a browser sign-in, Telegram among them, gets a plain snapshot.
  if (!google && !atlassian && connector != "slack" && connector != "salesforce") return snapshot();
  // Jira and Confluence share one Atlassian sign-in and one token file, so both rows are marked
  // busy, cleared and given the same error, whichever of them was clicked.
  const std::vector<std::string> rows = atlassian ? std::vector<std::string>{"jira", "confluence"}
                                                  : std::vector<std::string>{connector};
  // Must come before `registration`, which may write a fresh reason to the same rows.
  clear_sign_in_errors(rows);
  // The bundle's registration for the service, or the row's reason why not.
  const auto registration = [&](std::string_view section, std::string_view service,
                                std::initializer_list<std::string_view> keys) -> std::optional<json> {
    if (auto gap = registration_gap(org, org_file_, section, service, keys); !gap.empty()) {
      note_sign_in_failure(rows, gap);
      return std::nullopt;
    }
    return bundle_section(org, std::string(section));
  };
  if (google) {
    const auto section = registration("google", "Google", {"client_id", "client_secret"});
    if (!section) return snapshot();
    const std::string service = capitalized(connector);
    // Google's client configuration keeps a desktop app's registration under "installed", hence
    // the wrapping. Each Google connector signs in for itself, with a token file under its own
    // name.
    start_sign_in(service, rows,
                  [hook = hooks_.google_sign_in, connector, service, config = json{{"installed", *section}},
                   token = token_file(connector)] {
                    if (!hook) not_in_this_build(service);
                    hook(connector, config, token);
                  });
  } else if (connector == "slack") {
    const auto section = registration("slack", "Slack", {"client_id"});
    if (!section) return snapshot();
    SlackSignIn request{bundle_text(*section, "client_id"), bundle_text(*section, "client_secret"),
                        token_file("slack"), std::nullopt};
    // Scopes are passed on only when the bundle names some; null is treated like a missing entry
    // and leaves user_scopes unset.
    if (auto scopes = section->find("user_scopes"); scopes != section->end() && !scopes->is_null()) {
      request.user_scopes = *scopes;
    }
    start_sign_in("Slack", rows, [hook = hooks_.slack_sign_in, request] {
      if (!hook) not_in_this_build("Slack");
      hook(request);
    });
  } else if (connector == "salesforce") {
    const auto section = registration("salesforce", "Salesforce", {"consumer_key"});
    if (!section) return snapshot();
    SalesforceSignIn request{bundle_text(*section, "consumer_key"), bundle_text(*section, "consumer_secret"),
                             token_file("salesforce"), std::string(DEFAULT_SALESFORCE_LOGIN_URL)};
    // The default address stays unless the bundle gives a string; a value of another type is
    // ignored.
    if (auto url = section->find("login_url"); url != section->end() && url->is_string()) {
      request.login_url = url->get<std::string>();
    }
    start_sign_in("Salesforce", rows, [hook = hooks_.salesforce_sign_in, request] {
      if (!hook) not_in_this_build("Salesforce");
      hook(request);
    });
  } else {
    const auto section = registration("atlassian", "Atlassian", {"client_id"});
    if (!section) return snapshot();
    // The site is chosen through a callback because the list of sites is known only in the course
    // of the sign-in.
    AtlassianSignIn request{bundle_text(*section, "client_id"), bundle_text(*section, "client_secret"),
                            token_file("atlassian"), pick_atlassian_site};
    start_sign_in("Atlassian", rows, [hook = hooks_.atlassian_sign_in, request] {
      if (!hook) not_in_this_build("Atlassian");
      hook(request);
    });
  }
  return snapshot();
}

void SettingsController::clear_sign_in_errors(const std::vector<std::string>& connectors) {
  for (const auto& name : connectors) sign_in_errors_.erase(name);
}

void SettingsController::note_sign_in_failure(const std::vector<std::string>& connectors, const std::string& reason) {
  for (const auto& name : connectors) sign_in_errors_[name] = reason;
  logger()->warn("Sign-in from the settings page failed: {}", reason);
}

// Runs one browser sign-in for the rows in `busy`. `job` reports failure by throwing. Success
// clears the errors and rebuilds the connectors so that they pick up the new token; failure puts
// the reason on the rows.
void SettingsController::start_sign_in(std::string service, std::vector<std::string> busy, std::function<void()> job) {
  // Set before the job starts, so the snapshot that the action returns already shows these rows as
  // busy.
  busy_.insert(busy.begin(), busy.end());
  // The address of a sign-in that opened no browser, shown on the rows it
  // keeps busy until its completion.
  SignInAddressNotice notice = [weak = weak_from_this(), busy](const SignInAddress& address) {
    call_on_main([weak, busy, address] {
      auto self = weak.lock();
      if (!self) return;
      principal_scope scope(self->principal_);
      for (const auto& name : busy) {
        // A notice can reach the loop after the completion has run. The row is then no longer
        // busy, and the test keeps an outdated address from showing up again.
        if (self->busy_.contains(name)) self->sign_in_addresses_[name] = address;
      }
      self->push_snapshot();
    });
  };
  run_async(
      [job = std::move(job), notice = std::move(notice)] {
        // Opened on the job's thread and held while job() runs, so the notice is in place for the
        // whole sign-in.
        SignInAddressScope scope(notice);
        job();
        // The value itself does not matter: the completion takes the presence of one as success.
        return true;
      },
      [service = std::move(service), busy](SettingsController& self, Outcome<bool>& outcome) {
        // Done before the outcome is looked at, so the rows are released after a failure just as
        // after a success.
        for (const auto& name : busy) {
          self.busy_.erase(name);
          self.sign_in_addresses_.erase(name);
        }
        if (outcome.value) {
          self.error_.clear();
          self.clear_sign_in_errors(busy);
          self.start_rebuild();  // its completion pushes the snapshot
          return;
        }
        self.note_sign_in_failure(busy, service + " authentication failed: " + exception_text(outcome.failure));
        self.push_snapshot();
      });
}

// --- Telegram ------------------------------------------------------------------

namespace {

// The credentials, or none with `error` set to what the person should read.
std::optional<TelegramAppCredentials> telegram_credentials_or(std::string& error) {
  // Two cases end without credentials: none are set, which gets the fixed text, and set ones that
  // are invalid, which get the exception's message.
  try {
    auto app = telegram_app_credentials();
    if (!app) error = TELEGRAM_CREDENTIALS_MISSING;
    return app;
  } catch (const InvalidValueError& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace

std::optional<TelegramAppCredentials> SettingsController::telegram_credentials() {
  std::string missing;
  auto app = telegram_credentials_or(missing);
  if (!app) note_sign_in_failure({"telegram"}, missing);
  return app;
}

// Starts the Telegram sign-in. telegram_->step names the input awaited next: "phone", then "code",
// then "password" if the account asks for one. The submit methods ignore input that does not
// belong to the current step.
ordered_json SettingsController::telegram_start_auth(const std::string& phone) {
  principal_scope scope(principal_);
  clear_sign_in_errors({"telegram"});
  const auto app = telegram_credentials();
  if (!app) return snapshot();
  const std::string number = trimmed(phone);
  if (number.empty()) {
    // The fields are step, error, phone number and code hash; the last two stay empty until a code
    // has been sent.
    telegram_ = TelegramAuthState{"phone", "Enter a phone number.", "", ""};
    return snapshot();
  }
  busy_.insert("telegram");
  // Back to "phone" without an error while the code is on its way, so a code submitted in the
  // meantime, perhaps for an earlier number, is ignored.
  telegram_ = TelegramAuthState{"phone", "", "", ""};
  run_async(
      [hook = hooks_.telegram_send_code, number, session = token_file("telegram"), app = *app] {
        if (!hook) not_in_this_build("Telegram");
        return hook(number, session, app);
      },
      [number](SettingsController& self, Outcome<std::string>& outcome) {
        self.busy_.erase("telegram");
        if (outcome.value) {
          // The number and the hash returned by the hook are kept, because telegram_submit_code
          // has to send both along with the code.
          self.telegram_ = TelegramAuthState{"code", "", number, *outcome.value};
        } else {
          self.telegram_ = TelegramAuthState{"phone", exception_text(outcome.failure), "", ""};
          self.note_sign_in_failure({"telegram"}, "Telegram authentication failed: " + self.telegram_->error);
        }
        self.push_snapshot();
      });
  return snapshot();
}

ordered_json SettingsController::telegram_submit_code(const std::string& code) {
  principal_scope scope(principal_);
  if (!telegram_ || telegram_->step != "code") return snapshot();
  const std::string entered = trimmed(code);
  if (entered.empty()) {
    // Only the error changes; step, number and hash stay, so the person can simply enter the code
    // again.
    telegram_->error = "Enter the verification code.";
    return snapshot();
  }
  const auto app = telegram_credentials();
  if (!app) return snapshot();
  start_telegram_sign_in([hook = hooks_.telegram_sign_in, phone = telegram_->phone, entered,
                          hash = telegram_->phone_code_hash, session = token_file("telegram"), app = *app] {
    if (!hook) not_in_this_build("Telegram");
    return hook(phone, entered, hash, session, app);
  });
  return snapshot();
}

ordered_json SettingsController::telegram_submit_2fa(const std::string& password) {
  principal_scope scope(principal_);
  if (!telegram_ || telegram_->step != "password") return snapshot();
  const std::string entered = trimmed(password);
  if (entered.empty()) {
    telegram_->error = "Enter your two-step verification password.";
    return snapshot();
  }
  const auto app = telegram_credentials();
  if (!app) return snapshot();
  start_telegram_sign_in([hook = hooks_.telegram_sign_in_2fa, entered, session = token_file("telegram"), app = *app] {
    if (!hook) not_in_this_build("Telegram");
    // The leading false is needs_password: this is the last step, so the shared completion goes
    // straight to finishing the sign-in.
    return TelegramSignInResult{false, hook(entered, session, app)};
  });
  return snapshot();
}

ordered_json SettingsController::telegram_cancel_auth() {
  principal_scope scope(principal_);
  // A step already running is not stopped; its completion may set a state again.
  telegram_.reset();
  return snapshot();
}

// Shared by the code and password steps. A failure normally keeps the step and shows the error
// there for another try, a request for the password moves to that step, and success drops the
// state and rebuilds the connectors.
void SettingsController::start_telegram_sign_in(std::function<TelegramSignInResult()> job) {
  busy_.insert("telegram");
  run_async(std::move(job), [](SettingsController& self, Outcome<TelegramSignInResult>& outcome) {
    self.busy_.erase("telegram");
    if (!outcome.value) {
      self.note_sign_in_failure({"telegram"}, "Telegram authentication failed: " + exception_text(outcome.failure));
      // The person may have cancelled while the job ran, leaving telegram_ empty; the failure then
      // shows on the connector's row alone.
      if (self.telegram_) {
        self.telegram_->error = exception_text(outcome.failure);
        if (closed_sign_in(outcome.failure)) {
          // Nothing to continue: the person starts again from the phone number.
          self.telegram_ = TelegramAuthState{"phone", self.telegram_->error, "", ""};
        }
      }
      self.push_snapshot();
      return;
    }
    if (outcome.value->needs_password) {
      if (self.telegram_) {
        self.telegram_->step = "password";
        self.telegram_->error.clear();
      }
      self.push_snapshot();
      return;
    }
    self.telegram_.reset();
    self.error_.clear();
    self.clear_sign_in_errors({"telegram"});
    // No push is needed here, since the end of the rebuild sends the snapshot whether it succeeds
    // or not.
    self.start_rebuild();
  });
}

}  // namespace corvane::web
