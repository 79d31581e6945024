// Shared by the settings controller's source files only: the fixed tables the
// page is built from, small readers of settings values, and the background
// job runner.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/logging/logging.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/privacy/privacy_labels.hpp"
#include "corvane/web/settings/settings_controller.hpp"

namespace corvane::web::settings_detail {

using nlohmann::json;
using nlohmann::ordered_json;

inline std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.settings_controller"); }

inline constexpr std::array<std::string_view, 5> GOOGLE_CONNECTORS = {"gmail", "drive", "calendar", "contacts",
                                                                      "tasks"};
inline constexpr std::string_view DEFAULT_SALESFORCE_LOGIN_URL = "https://login.salesforce.com";
inline constexpr std::string_view ORG_CONFIG_FILE = "org_config.json";


// The organisation-bundle section carrying a connector's app registration;
// empty for Telegram and unknown names.
std::string_view org_config_service(std::string_view connector);
// A build failure as it reads once the service's registration is present
// (`has_org`): "no_org_config" and "no_app_credentials" become
// "not_authenticated"; anything else stays.
std::string registration_now_installed(const std::string& recorded, bool has_org);
// The six privacy groups with their categories, in page order.
inline const std::vector<PrivacyGroupLabels>& privacy_groups() { return privacy_group_labels(); }
inline const PrivacyGroupLabels* find_privacy_group(std::string_view key) { return find_privacy_group_labels(key); }
// Operation key to "<Service> – <action>".
const std::map<std::string, std::string, std::less<>>& operation_labels();
// Scope name to the grant resource type whose ids it holds.
const std::map<std::string, const policy::GrantResourceType*, std::less<>>& rule_name_to_resource_type();
// The token (or session) file of a connector, relative to the principal's
// storage root.
std::filesystem::path token_file_name(std::string_view connector);

// The value under `key`; null counts as absent.
const ordered_json* find_value(const ordered_json& mapping, std::string_view key);
// The mapping under the dotted path; anything else reads as empty.
const ordered_json& section_at(const ordered_json& settings, std::initializer_list<std::string_view> path);
// A switch read as the start-up reads it (truth_value of settings_values);
// a value that is no truth value gives the fallback, where the start-up
// refuses it.
bool read_flag(const ordered_json& section, std::string_view key, bool fallback);
// Texts as they are, numbers and booleans written out, else the fallback.
std::string read_text(const ordered_json& section, std::string_view key, std::string_view fallback);
// The mapping under the dotted path, created where absent or null; nullptr
// when a value on the way is something else, which is never overwritten.
ordered_json* writable_section(ordered_json& settings, std::initializer_list<std::string_view> path);

// The first letter upper case, the rest lower case ("gmail" -> "Gmail").
std::string capitalized(std::string_view name);
std::string trimmed(std::string_view text);
std::string exception_text(const std::exception_ptr& failure);
// The bundle's section for a service, or an empty mapping.
json bundle_section(const json& org, std::string_view service);
// A non-empty text under `key`, else empty.
std::string bundle_text(const json& section, std::string_view key);

template <class Result>
struct Outcome {
  std::optional<Result> value;
  std::exception_ptr failure;
};

}  // namespace corvane::web::settings_detail

namespace corvane::web {

// The job runs on a thread of its own under the controller's principal and
// sees only what it captured; the completion gets the controller and the
// outcome on the loop, and is dropped when the controller is gone.
template <class Job, class Completion>
void SettingsController::run_async(Job job, Completion completion) {
  using Result = std::invoke_result_t<Job&>;
  using Outcome = settings_detail::Outcome<Result>;
  auto finish = [weak = weak_from_this(), principal = principal_,
                 completion = std::make_shared<Completion>(std::move(completion))](std::shared_ptr<Outcome> outcome) {
    call_on_main([weak, principal, completion, outcome] {
      auto self = weak.lock();
      if (!self) return;
      principal_scope scope(principal);
      try {
        (*completion)(*self, *outcome);
      } catch (const std::exception& error) {
        settings_detail::logger()->warn("Settings background completion failed: {}", error.what());
      }
    });
  };
  try {
    std::thread([job = std::move(job), finish, principal = principal_]() mutable {
      principal_scope scope(principal);
      auto outcome = std::make_shared<Outcome>();
      try {
        outcome->value.emplace(job());
      } catch (...) {
        outcome->failure = std::current_exception();
      }
      finish(std::move(outcome));
    }).detach();
  } catch (...) {
    auto outcome = std::make_shared<Outcome>();
    outcome->failure = std::current_exception();
    finish(std::move(outcome));
  }
}

}  // namespace corvane::web
