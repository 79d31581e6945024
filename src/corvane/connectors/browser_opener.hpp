// The one browser opener every sign-in of a connector uses.
#pragma once

#include <functional>
#include <string>

namespace corvane::connectors {

// Opens a URL in the person's browser; true when a browser was asked to show
// it. The daemon installs one that asks a running companion first, then the
// default browser; tests install one that follows the URL themselves. With
// none installed a sign-in fails at once.
using BrowserOpener = std::function<bool(const std::string& url)>;
void set_browser_opener(BrowserOpener opener);
// The opener installed with set_browser_opener (empty when none).
BrowserOpener current_browser_opener();

}  // namespace corvane::connectors
