// The settings page document: the snapshot embedded as data, an empty "app"
// container, and the plain browser script (resources/settings/settings.js)
// that renders every section from a snapshot and turns each click into a
// posted action. The document renders nothing server-side beyond that: the
// first paint and every later snapshot (an action's answer, a pushed state)
// go through the same window.__cvRender, so the two can never disagree.
//
// It does not wrap itself in the page shell nor carry posts to the server;
// the settings routes add both around it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane::web {

inline constexpr std::string_view SETTINGS_PAGE_TITLE = "Corvane Settings";

// The document fragment, in order: the title element, one style element
// (design tokens, then the page's own rules), the empty <div id="app">, a
// script setting window.__cvInitialState to the snapshot, a script setting
// window.__cvInitialSection when `initial_section` is not empty, and the
// page script. Every style and script element carries `nonce` (a fresh one
// when empty; a given one must be letters, digits, "_" and "-", else
// InvalidValueError). The snapshot is written as JSON with every "<"
// escaped, so no value in it can end the script element; an update link
// that fails is_safe_url is blanked before it is embedded.
std::string settings_page_document(const nlohmann::ordered_json& snapshot, std::string_view nonce = {},
                                   std::string_view initial_section = {});

// The snapshot as the page may show it: general.update_release_url emptied
// when it fails is_safe_url (so "Download" is never drawn for it). Routes
// may pass pushed snapshots through this too; the page script checks again.
nlohmann::ordered_json settings_snapshot_for_page(const nlohmann::ordered_json& snapshot);

}  // namespace corvane::web
