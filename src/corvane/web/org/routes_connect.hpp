// Org mode's per-person service connection: the page /connect listing the
// ten services with their state, the server-side OAuth flows of the Google
// services (five grants), Slack, Salesforce and Atlassian (one grant for
// Jira and Confluence) through /oauth/start/{service} and
// /oauth/callback/{grant key}, and Telegram's phone, code and password
// steps as form posts. Works from any browser: nothing opens a browser or a
// port on the daemon's machine.
//
// The callback files a connection under the person named in the attempt's
// record, sealed into the starting browser's attempt cookie when they,
// signed in, started the flow, and only when the provider sends back that
// very browser still signed in as that person: a provider link handed to
// someone else writes nothing anywhere. The server keeps no table of
// attempts (only the spent states, each usable once), so no flood of starts
// from other browsers voids a connection in progress. The provider's
// reply and any exchange failure go to the log, never to a page. Tokens are
// written under the person's own storage root, and a success drops the
// person's cached connectors so their next tool call uses the new one.
//
// Handlers run on the server's loop; the code exchanges, token writes and
// Telegram steps run on worker threads inside the person's principal scope.
// The spent states and the Telegram store each guard their own map.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane {
class ConnectorRegistry;
class WorkerPool;
}  // namespace corvane

namespace corvane::web::org {

class OrgSessionStore;

// Where org sign-in lands when no other page was asked for.
inline constexpr std::string_view CONNECT_PATH = "/connect";
inline constexpr double PENDING_AUTH_TTL_SECONDS = 600;
// As long as the Telegram module keeps the sign-in waiting for its next step.
inline constexpr double TELEGRAM_STATE_TTL_SECONDS = 3600;

inline constexpr std::string_view UNKNOWN_SERVICE = "Unknown service.";
inline constexpr std::string_view INVALID_CONNECT_ATTEMPT =
    "Invalid or expired sign-in attempt. Return to /connect and try again.";
inline constexpr std::string_view TELEGRAM_UNAVAILABLE = "Telegram isn't available on this install.";

struct ServiceLabel {
  std::string_view service;
  std::string_view label;
};
// The ten services in page order.
inline constexpr std::array<ServiceLabel, 10> SERVICE_LABELS = {{
    {"gmail", "Gmail"},
    {"drive", "Drive"},
    {"calendar", "Calendar"},
    {"contacts", "Contacts"},
    {"tasks", "Tasks"},
    {"slack", "Slack"},
    {"salesforce", "Salesforce"},
    {"jira", "Jira"},
    {"confluence", "Confluence"},
    {"telegram", "Telegram"},
}};

// The grant key naming a service's callback path and token file ("atlassian"
// for Jira and Confluence); "" for a service without OAuth.
std::string_view grant_key(std::string_view service);

struct ConnectOptions {
  std::shared_ptr<OrgSessionStore> sessions;     // required
  std::shared_ptr<ConnectorRegistry> registry;  // required
  nlohmann::json org_config;                     // the parsed organisation bundle
  std::string issuer_url;                        // the daemon's public origin
  // Grant key (and "telegram") to the token file, relative to a person's
  // storage root.
  std::map<std::string, std::string, std::less<>> token_files;
  std::shared_ptr<WorkerPool> workers;           // required
  std::shared_ptr<const Clock> clock;            // the system's when null
};

// The routes of /connect, /oauth/start/{service}, /oauth/callback/{grant
// key} and /connect/telegram/{start,code,2fa,cancel}. Throws
// InvalidValueError without a session store, a registry or workers.
std::vector<Route> connect_routes(ConnectOptions options);

}  // namespace corvane::web::org
