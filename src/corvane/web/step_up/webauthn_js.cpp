// The ceremony script is kept as a resource file so it stays plain
// JavaScript; this only hands it out.
#include "corvane/web/step_up/webauthn_js.hpp"

#include "corvane/embedded_resources.hpp"
#include "corvane/errors.hpp"

namespace corvane::web {

std::string_view cv_webauthn_js() {
  static const std::string_view script = [] {
    auto found = find_resource("webauthn/cv_webauthn.js");
    // The file is compiled in; its absence is a broken build, not a state.
    if (!found) throw RuntimeError("The passkey ceremony script is missing from this build.");
    return *found;
  }();
  return script;
}

}  // namespace corvane::web
