// Binds a local session to the daemon's own origin. A browser sends its
// localhost cookies to every port, so whatever listens on another port the
// person's browser visits hears cv_session; the cookie alone must therefore
// open nothing. A request counts as the session's only when it also proves
// the session's origin key (local_sessions.hpp), which lives in the local
// storage of this origin alone (scheme, host and port): a header on a
// fetch, a parameter on an event stream, or a single-use page ticket on a
// navigation. Without that proof the cookie is taken off the request before
// any route sees it, and a page navigation is answered with the sign-in page
// carrying a small opener script that fetches a ticket with the stored key
// and comes back.
//
// The same layer keeps service workers this daemon did not write from
// holding its pages: any worker script fetched from it but /sw.js is
// answered with one that unregisters itself, and the pages refuse to show
// anything under a foreign worker. Local mode only; org mode's pages live on
// the organisation's own origin and keep their own checks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/web/http/http_message.hpp"

namespace corvane::web {

class LocalSessionStore;

// Where a page with the origin key gets a ticket for one navigation:
// POST {"path": <the path, as location.pathname gives it>} -> {"ticket": …}.
inline constexpr std::string_view PAGE_TICKET_PATH = "/api/origin/page-ticket";
// Sent with the sign-in's redirect: drops every service worker, all storage
// and the HTTP cache a previous holder of this origin (this port) may have
// left; a page it served for a year would otherwise still run here.
inline constexpr std::string_view CLEAR_SITE_DATA = "\"cache\", \"storage\"";
inline constexpr std::string_view OWN_SERVICE_WORKER_PATH = "/sw.js";

// Layer 5 (local mode), inside the sign-in-code exchange.
HttpHandler with_origin_binding(HttpHandler next, std::shared_ptr<LocalSessionStore> sessions);

// Whether a request carrying a sign-in code or a page ticket may be a
// top-level navigation of a browser: a browser's request (one that names
// its Sec-Fetch-Dest) must say "document" and Sec-Fetch-Mode "navigate",
// and none may be a navigation preload. A service worker that relays or
// preloads a navigation changes one of them and cannot set it back; a plain
// client names no destination.
bool may_be_top_level_navigation(const HttpRequest& request);

// The script every page served under the proof runs first: it keeps the key
// in the origin's local storage (`hand_over_key`: the sign-in's page stores
// this one), drops the ticket from the address bar, and adds the key to the
// page's own fetches and event streams.
std::string origin_binding_script(const std::optional<std::string>& hand_over_key);

// The sign-in page (401) with the opener: a browser holding the key fetches
// a ticket and opens the page it asked for; any other sees the sign-in page.
HttpResponse page_opener(const HttpRequest& request);

}  // namespace corvane::web
