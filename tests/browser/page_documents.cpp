// Writes page shell documents with chosen options for the browser tests,
// together with the service worker script and documents.json, which names
// each file with its nonce, the policy header the daemon sends with it, its
// title and its notice key, so both sides agree on one set of texts.
//
// Each live page's body defines the two render functions the shell hands
// events to, recording every call so a test can tell when an event has been
// handled.
#include "corvane/files/secure_files.hpp"
#include "corvane/web/http/csp_nonce.hpp"
#include "corvane/web/http/page_shell.hpp"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

namespace web = corvane::web;
using Json = nlohmann::ordered_json;

std::string recording_body(const std::string& nonce) {
  return "<h1>Pending approvals</h1>\n<p>Review them on <a href=\"/approvals\">the approvals page</a>.</p>\n"
         "<ul id=\"rows\"></ul>\n<script nonce=\"" +
         nonce + R"js(">
window.__cvRendered = [];
window.__cvSettings = [];
window.__cvRenderApprovals = (rows) => {
  window.__cvRendered.push(rows);
  document.getElementById('rows').replaceChildren(...rows.map((row) => {
    const item = document.createElement('li');
    item.textContent = row.tool_name + ' (' + row.connector + ')';
    return item;
  }));
};
window.__cvRender = (state) => window.__cvSettings.push(state);
</script>)js";
}

web::ShellOptions live_page(const std::string& nonce, const std::string& detail) {
  web::ShellOptions o;
  o.title = "Corvane \u2014 Approvals";
  o.active = "approvals";
  o.nonce = nonce;
  o.notifications_detail = detail;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: page_documents <output directory>\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    Json manifest = Json::object();
    const auto write = [&](const std::string& name, const std::string& nonce, const web::ShellOptions& options,
                           const std::string& body) {
      const std::string file = name + ".html";
      corvane::atomic_write_text(dir / file, web::wrap(body, options));
      manifest[name] = {{"file", file},
                        {"nonce", nonce},
                        {"csp", web::build_csp(nonce)},
                        {"title", options.title},
                        {"notifications_enabled", options.notifications_enabled},
                        {"live_updates", options.live_updates},
                        {"notice_key", options.dismissible_notice_key}};
    };

    for (const std::string detail : {"minimal", "standard", "detailed"}) {
      const std::string nonce = web::new_nonce();
      write("approvals_" + detail, nonce, live_page(nonce, detail), recording_body(nonce));
    }
    {
      const std::string nonce = web::new_nonce();
      auto o = live_page(nonce, "standard");
      o.notifications_enabled = false;
      write("approvals_off", nonce, o, recording_body(nonce));
    }
    {
      const std::string nonce = web::new_nonce();
      auto o = live_page(nonce, "minimal");
      o.banner_html = "Passkey step-up is required but no passkey is enrolled. <a href=\"/settings\">Set one up</a>.";
      o.dismissible_notice_html = "Passkey step-up is off: approvals need only this browser session.";
      o.dismissible_notice_key = "cv_step_up_off_dismissed";
      o.principal_label = "ann@example.com";
      write("notice", nonce, o, recording_body(nonce));
    }
    {
      const std::string nonce = web::new_nonce();
      web::ShellOptions o;
      o.title = "Corvane \u2014 Passkeys";
      o.active = "passkeys";
      o.nonce = nonce;
      o.nav_items = web::org_nav_items();
      o.principal_label = "ann@example.com";
      o.live_updates = false;
      o.notifications_enabled = false;
      write("static", nonce, o, "<h1>Passkeys</h1><p>No passkeys yet.</p>");
    }

    corvane::atomic_write_text(dir / "sw.js", std::string(web::service_worker_js()));
    corvane::atomic_write_json(dir / "documents.json", manifest);
  } catch (const std::exception& e) {
    std::cerr << "page_documents: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
