// What an Apps Script project's new source can do once it runs, read from
// its files the way Apps Script reads them: the manifest's web-app and API
// access, libraries and scopes, and in the code the triggers that run it
// on their own, the hosts UrlFetchApp reaches, the mail GmailApp and MailApp
// send, the sharing it changes, and names built at run time that no
// reading can follow. Each finding names its file and line, so a sending
// line deep in a long script is at the top of the card.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "corvane/policy/outward_effects.hpp"

namespace corvane::connectors::apps_script {

struct ScriptReach {
  // Effects, in the order of their labels: "Web app", "API access",
  // "Triggers", "Reaches", "Sends mail", "Shares", "Runs code from",
  // "Runs built code".
  std::vector<policy::OutwardEffect> effects;
  // The scopes the manifest asks for, joined; empty when it names none
  // (Apps Script then reads them from the code).
  std::string scopes;
};

// `files` as the write tool takes them: a list of {name, type, source}.
ScriptReach script_reach(const nlohmann::json& files);

}  // namespace corvane::connectors::apps_script
