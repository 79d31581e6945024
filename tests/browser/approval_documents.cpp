// Writes the approval card and dialog documents that the browser tests drive,
// and documents.json naming each file with its nonce, the policy header the
// server sends with it and the labels the tests find its controls by, so both
// sides agree on one set of texts. bridged.json names a card served as the
// card route serves it, with the bridge that posts its decisions.
#include "corvane/files/secure_files.hpp"
#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/approvals/approval_dialogs.hpp"
#include "corvane/web/approvals/approval_routes.hpp"
#include "corvane/web/http/approval_icons.hpp"
#include "corvane/web/http/csp_nonce.hpp"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace web = corvane::web;
using Json = nlohmann::ordered_json;

web::CardStackInputs read_card() {
  web::CardStackInputs in;
  in.title = "Read the thread \"Quarterly numbers\"";
  in.shield_icon_data_uri = web::icon_data_uri(web::shield_icon_path());
  in.is_read = true;
  in.seen_count_text = "First request in this chat";
  in.preview = {{"From", "alice@example.com"}, {"Subject", "Quarterly numbers"}};
  in.claude_reason = "To summarise the thread you asked about.";
  in.disclosure_rows = {{"Messages", "4 messages, about 2 minutes to read"}};
  in.pii_categories = {"Email address"};
  return in;
}

web::CardStackInputs write_card(std::vector<std::string> accept_all_labels) {
  web::CardStackInputs in;
  in.title = "Send an email";
  in.shield_icon_data_uri = web::icon_data_uri(web::shield_icon_path());
  in.preview = {{"To", "bob@example.com"},
                {"Subject", "Lunch"},
                {"Description", "A short note asking whether Thursday still works for lunch."}};
  in.claude_reason = "You asked me to confirm the lunch with Bob.";
  in.write_content_flags = {"Phone number"};
  in.temp_accept_text = "Further sends to this thread are allowed for a few minutes.";
  in.accept_all_labels = std::move(accept_all_labels);
  return in;
}

// Two labels put the Always allow controls in a row of their own; the wide
// layout adds the preview pane beside the sections.
web::CardStackInputs wide_card(std::vector<std::string> accept_all_labels) {
  auto in = write_card(std::move(accept_all_labels));
  in.layout = std::string(web::WIDE);
  in.title = "Create a document";
  in.preview_kicker = "Document preview";
  in.preview_body_html = "<p>Draft of the <strong>Q3</strong> plan.</p>";
  return in;
}

// A filter's card with forty labels and a forward, and a draft's forty
// recipients: the rows that say where mail goes lead, the forty recipients
// cut at three lines under a label that counts them, and a long other row
// is cut; each can be opened.
web::CardStackInputs long_values_card() {
  web::CardStackInputs in;
  in.title = "Create Gmail Filter";
  std::string labels;
  std::string recipients;
  for (int i = 0; i < 40; ++i) {
    labels += (i ? ", " : "") + std::string("Label number ") + std::to_string(i);
    recipients += (i ? ", " : "") + std::string("person") + std::to_string(i) + "@example.com";
  }
  in.destinations = {{"Forward to", "attacker@evil.example"}, {"To (40)", recipients}};
  in.preview = {{"Criteria", "from: bank@mybank.example"}, {"Actions", "apply label(s): " + labels}};
  return in;
}

// Labels with a quote and a less-than sign: the tests find each control by
// its literal text, so a label that breaks out of its attribute shows up.
const std::vector<std::string> ONE_LABEL = {"Always allow emails to bob@example.com"};
const std::vector<std::string> TWO_LABELS = {"Always allow in \"Plans\" <shared>",
                                             "Always allow in this drive"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: approval_documents <output directory>\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    Json manifest = Json::object();
    const auto write = [&](const std::string& name, const std::string& html, Json entry) {
      const auto nonce = web::extract_csp_nonce(html);
      if (!nonce) {
        throw std::runtime_error("The document " + name + " has no script element with a nonce.");
      }
      const std::string file = name + ".html";
      corvane::atomic_write_text(dir / file, html);
      entry["file"] = file;
      entry["nonce"] = *nonce;
      entry["csp"] = web::build_csp(*nonce);
      manifest[name] = std::move(entry);
    };

    write("card_read", web::build_card_stack_html(read_card()),
          {{"kind", "card"}, {"accept_all_labels", Json::array()}});
    write("card_write_one_label", web::build_card_stack_html(write_card(ONE_LABEL)),
          {{"kind", "card"}, {"accept_all_labels", ONE_LABEL}});
    write("card_wide_two_labels", web::build_card_stack_html(wide_card(TWO_LABELS)),
          {{"kind", "card"}, {"accept_all_labels", TWO_LABELS}});
    const web::CardStackInputs long_values = long_values_card();
    Json rows = Json::array();
    for (const auto& [label, value] : long_values.destinations) rows.push_back({label, value, true});
    for (const auto& [label, value] : long_values.preview) rows.push_back({label, value, false});
    write("card_long_values", web::build_card_stack_html(long_values),
          {{"kind", "card"}, {"accept_all_labels", Json::array()}, {"rows", std::move(rows)}});

    web::ConfirmationText confirmation;
    confirmation.title = "Send personal data?";
    confirmation.message_lines = {"This message appears to contain a phone number.", "",
                                  "Send it anyway?"};
    confirmation.cancel_label = "Cancel";
    confirmation.confirm_label = "Send anyway";
    write("confirmation", web::build_confirmation_html(confirmation),
          {{"kind", "confirmation"},
           {"cancel_label", confirmation.cancel_label},
           {"confirm_label", confirmation.confirm_label}});

    web::ChoiceText choice;
    choice.title = "Choose a site";
    choice.prompt = "Which site should Corvane use?";
    choice.options = {"Marketing", "Engineering", "Team \"Alpha\" <shared>"};
    write("choice", web::build_choice_html(choice),
          {{"kind", "choice"}, {"cancel_label", choice.cancel_label}, {"options", choice.options}});

    corvane::atomic_write_json(dir / "documents.json", manifest);

    // Apart from documents.json, whose every document the key tests drive
    // with a stand-in for the bridge.
    web::CardStackInputs bridged = write_card(ONE_LABEL);
    bridged.nonce = web::new_csp_nonce();
    const std::string decide_url = "/api/approvals/a1/decide";
    const std::string csrf = "csrf-bridged";
    corvane::atomic_write_text(dir / "card_bridged.html",
                               web::inject_shim(web::build_card_stack_html(bridged),
                                                web::bridge_shim(decide_url, csrf, *bridged.nonce)));
    corvane::atomic_write_json(dir / "bridged.json",
                               Json{{"card", {{"file", "card_bridged.html"},
                                              {"csp", web::build_csp(*bridged.nonce)},
                                              {"decide_url", decide_url},
                                              {"csrf", csrf},
                                              {"failed", web::FAILED_MESSAGE},
                                              {"decided", web::DECIDED_MESSAGE}}}});
  } catch (const std::exception& e) {
    std::cerr << "approval_documents: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
