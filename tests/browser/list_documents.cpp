// Writes approval list pages with chosen rows, each inside a small host page
// that stands in for the page shell (its toast element and notification
// pre-prompt), and index.json naming each page with the policy header the
// server must send, for approval_list.test.mjs to serve and drive.
#include "corvane/audit/audit_entry.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/approvals/approval_list_page.hpp"
#include "corvane/web/http/csp_nonce.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

namespace web = corvane::web;
using nlohmann::json;

constexpr const char* PII_REASON =
    "This request needs its own PII confirmation \xE2\x80\x94 it can't be decided from the list.";

json row(const std::string& id, const std::string& connector, const std::string& operation_key,
         const std::string& gate_kind, const std::string& summary, int minutes_ago = 3) {
  const auto created = std::chrono::system_clock::now() - std::chrono::minutes(minutes_ago);
  return {{"id", id},
          {"kind", "card"},
          {"connector", connector},
          {"tool", connector + "_tool"},
          {"tool_name", gate_kind == "review" ? "Read message" : "Write file"},
          {"gate_kind", gate_kind},
          {"operation_key", operation_key},
          {"pii_detected", false},
          {"batchable", true},
          {"blocked_reason", ""},
          {"summary", summary},
          {"created_at", corvane::iso_utc_timestamp(created)},
          {"expires_at", corvane::iso_utc_timestamp(created + std::chrono::minutes(15))},
          {"decided", false}};
}

// Newest first: nine Gmail reads in one group, three Drive writes in
// another, with a forced personal-data card of the read pair and a
// confirmation between them.
json queue() {
  json rows = json::array();
  for (int i = 1; i <= 9; ++i) {
    rows.push_back(row("read" + std::to_string(i), "gmail", "gmail.read_message", "review",
                       "Read \"Quarterly numbers\" part " + std::to_string(i), i));
    if (i == 2) {
      json pii = row("pii", "gmail", "gmail.read_message", "review", "Read the payroll thread", 2);
      pii["batchable"] = false;
      pii["pii_detected"] = true;
      pii["blocked_reason"] = PII_REASON;
      rows.push_back(pii);
    }
    if (i == 4) {
      json confirm = row("confirm", "", "", "", "", 4);
      confirm["kind"] = "confirm";
      confirm["tool"] = "";
      confirm["tool_name"] = "";
      confirm["batchable"] = false;
      confirm["blocked_reason"] =
          "This is a confirmation dialog, not an approval \xE2\x80\x94 it can't be decided from the list.";
      rows.push_back(confirm);
    }
  }
  for (int i = 1; i <= 3; ++i) {
    rows.push_back(row("write" + std::to_string(i), "drive", "drive.write_file", "popup",
                       "Write \"plan.md\" revision " + std::to_string(i), 70 * i));
  }
  return rows;
}

// The shell's parts the list page relies on; the pre-prompt stub counts its
// offers so the tests can tell when the page made one.
std::string host_page(const std::string& body, const std::string& nonce) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Approvals</title>\n<style nonce=\"" + nonce + "\">"
         "body{margin:0;font:14px system-ui,sans-serif}"
         "#cv-shell-toast{position:fixed;bottom:16px;left:50%;transform:translateX(-50%);opacity:0}"
         "#cv-shell-toast.shown{opacity:1}</style>\n"
         "<script nonce=\"" + nonce + "\">window.__cvPrompts=0;"
         "window.__cvNotifPrompt=function(){window.__cvPrompts++;};</script>\n</head>\n<body>\n<main>" +
         body + "</main>\n<div id=\"cv-shell-toast\" role=\"status\"></div>\n</body>\n</html>\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: list_documents <output directory>\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    corvane::secure_mkdir(dir);
    json index = json::object();
    const auto write = [&](const std::string& name, const json& rows, bool any_authed) {
      web::ListPageOptions options;
      options.csrf = "csrf-" + name;
      options.any_authed = any_authed;
      const std::string body = web::build_list_html(rows, options);
      const auto nonce = web::extract_csp_nonce(body);
      if (!nonce) throw std::runtime_error("The list page " + name + " has no script element with a nonce.");
      const std::string file = name + ".html";
      corvane::atomic_write_text(dir / file, host_page(body, *nonce));
      index[name] = {{"file", file}, {"csp", web::build_csp(*nonce)}, {"csrf", options.csrf}};
    };

    write("queue", queue(), true);
    write("empty", json::array(), true);
    // Only Gmail has an icon rule at first paint.
    write("gmail_only", json::array({row("g1", "gmail", "gmail.read_message", "review", "Read \"Hello\"")}), true);

    corvane::atomic_write_json(dir / "index.json", index);
  } catch (const std::exception& e) {
    std::cerr << "list_documents: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
