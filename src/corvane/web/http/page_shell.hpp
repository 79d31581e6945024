// The frame every local and organisation page shares: one header with the
// brand and navigation, one palette, the live indicator, the toast, the
// screen-reader announcer and the one connection per page to the state
// stream, whose events the shell hands to the page's own render function.
// Approval cards and dialogs are never wrapped: they are full-window
// decision screens of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::web {

struct NavItem {
  std::string key;
  std::string label;
  std::string path;
};

// Approvals, and Settings where the settings page is served.
const std::vector<NavItem>& local_nav_items(bool settings_page = true);
// Approvals, Connections, Passkeys, Settings.
const std::vector<NavItem>& org_nav_items();

struct ShellOptions {
  std::string title;
  std::string active;  // key of the current navigation item
  // The response's content-security nonce (the body's own style and script
  // elements carry it too); a fresh one when empty.
  std::string nonce;
  bool notifications_enabled = true;
  std::string notifications_detail = "minimal";  // minimal, standard, detailed
  std::optional<std::string> banner_html;             // already safe
  std::optional<std::string> dismissible_notice_html;  // already safe
  std::string dismissible_notice_key;
  std::optional<std::vector<NavItem>> nav_items;  // none: the local set
  std::string principal_label;
  bool live_updates = true;
  // Given (org pages): the header ends with a "Sign out" form posting this
  // anti-forgery value to /logout.
  std::optional<std::string> sign_out_csrf;
};

// The whole document around `body` (inserted as given). Throws
// InvalidValueError "wrap(): dismissible_notice_html needs a
// dismissible_notice_key" for a notice without a key.
std::string wrap(std::string_view body, const ShellOptions& options);

// The service worker script served at /sw.js.
std::string_view service_worker_js();

}  // namespace corvane::web
