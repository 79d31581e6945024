// The tools that organise mail without reading content: the two audited
// listings, and label, archive, filter and label-creation writes behind the
// write card. The filter tools are not checked before the card: a filter
// without criteria or actions shows "(none)" and the client refuses it after
// approval, before anything is deleted. An update deletes a filter, so its
// card shows what that filter did beside what the new one will do.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/card_guard.hpp"
#include "corvane/connectors/google/gmail/gmail_client_parsing.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/text/shown_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Only the bytes A to Z change, whatever the locale, so the bytes of a multi-byte UTF-8 letter
// pass through untouched. Two names that differ in the case of an accented letter therefore stay
// different.
std::string lower_ascii(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// The pieces are parted by "; " because one piece may itself hold commas, as a list of label names
// does. An empty list gives "(none)", so a card row is not left blank.
std::string joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "(none)";
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

// Copies the arguments as given and leaves shown_labels unset; with_shown_labels fills that in
// once Gmail's labels have been read.
FilterSettings filter_settings(const ToolCall& call) {
  return FilterSettings{.from_address = call.str("from_address"),
                        .to_address = call.str("to_address"),
                        .subject = call.str("subject"),
                        .query = call.str("query"),
                        .has_attachment = call.boolean("has_attachment"),
                        .add_label_names = call.str("add_label_names"),
                        .archive = call.boolean("archive"),
                        .mark_as_read = call.boolean("mark_as_read"),
                        .star = call.boolean("star"),
                        .forward_to = call.str("forward_to")};
}

// The wording here must stay the same as in stored_filter_text, since the update card compares the
// two texts. A subject of Invoice with has_attachment set gives "subject: Invoice; has
// attachment".
std::string criteria_text(const FilterSettings& settings) {
  std::vector<std::string> parts;
  if (!settings.from_address.empty()) parts.push_back("from: " + settings.from_address);
  if (!settings.to_address.empty()) parts.push_back("to: " + settings.to_address);
  if (!settings.subject.empty()) parts.push_back("subject: " + settings.subject);
  if (!settings.query.empty()) parts.push_back("has the words: " + settings.query);
  if (settings.has_attachment) parts.push_back("has attachment");
  return joined(parts);
}

// The actions but the forward, which the card names on a row of its own
// (filter_destinations): forwarding sends mail to someone.
std::string actions_text(const FilterSettings& settings) {
  // Labels, star, archive, read: stored_filter_text pushes its actions in this same order, so an
  // unchanged filter yields the same text on both sides of the update card. Change the order in
  // both places or in neither.
  std::vector<std::string> parts;
  if (!settings.add_label_names.empty()) parts.push_back("apply label(s): " + settings.add_label_names);
  if (settings.star) parts.push_back("star it");
  if (settings.archive) parts.push_back("archive it (skip inbox)");
  if (settings.mark_as_read) parts.push_back("mark as read");
  // Without this case a filter that does nothing but forward would show "(none)" as its actions,
  // as if it had no effect.
  if (parts.empty() && !settings.forward_to.empty()) return "forward only (see Forward to)";
  return joined(parts);
}

// No address gives no fields at all, so a filter that forwards nothing gets no "Forward to" row.
PreviewFields filter_destinations(const FilterSettings& settings) {
  if (settings.forward_to.empty()) return {};
  return {{"Forward to", settings.forward_to}};
}

// Every argument the filter sends, whole, one per line.
std::string filter_lines(const std::string& criteria, const std::string& actions, const FilterSettings& settings) {
  // Takes the texts its caller has already put on the card instead of building them again, so rows
  // and details agree. The forward gets a sentence of its own because actions_text leaves it out.
  std::string out = "Criteria: " + criteria + "\nActions: " + actions;
  if (!settings.forward_to.empty()) {
    out += "\nForwards every matching message, from now on, to " + settings.forward_to + ".";
  }
  return out;
}

// A stored filter in the words of criteria_text and actions_text; whatever
// those have no words for is shown as its key and value, never dropped.
std::pair<std::string, std::string> stored_filter_text(const GmailFilter& filter,
                                                       const std::vector<GmailLabel>& labels) {
  // Strings are shown bare and other values as one line of JSON, so a key "size" holding 1000
  // reads "size: 1000". The replace handler puts U+FFFD in place of invalid UTF-8, where a plain
  // dump would throw and no card could be built.
  const auto raw = [](const std::string& key, const ordered_json& value) {
    return key + ": " + (value.is_string() ? value.get<std::string>()
                                           : value.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  std::vector<std::string> criteria;
  for (const auto& [key, value] : filter.criteria.items()) {
    // A known key is put into words only when its value is a string; otherwise it falls through to
    // raw, as get<std::string> would throw on it. A false hasAttachment is skipped because
    // criteria_text has no piece for it either.
    const bool text = value.is_string();
    if (key == "from" && text) criteria.push_back("from: " + value.get<std::string>());
    else if (key == "to" && text) criteria.push_back("to: " + value.get<std::string>());
    else if (key == "subject" && text) criteria.push_back("subject: " + value.get<std::string>());
    else if (key == "query" && text) criteria.push_back("has the words: " + value.get<std::string>());
    else if (key == "hasAttachment" && value == true) criteria.push_back("has attachment");
    else if (key == "hasAttachment" && value == false) continue;
    else criteria.push_back(raw(key, value));
  }
  // An id missing from the list is shown as the id itself, so the card still names something for
  // it.
  const auto label_name = [&](const std::string& id) {
    for (const auto& label : labels) {
      if (label.id == id) return label.name;
    }
    return id;
  };
  std::vector<std::string> applied;
  std::vector<std::string> actions;
  std::vector<std::string> others;
  // The flags are gathered first and turned into words after the loop, so the order of keys and
  // ids in the stored action does not alter the order of the text.
  bool star = false, archive = false, read = false;
  for (const auto& [key, value] : filter.action.items()) {
    // With Label_7 named Receipts, an addLabelIds of STARRED and Label_7 and a removeLabelIds of
    // INBOX give "apply label(s): Receipts; star it; archive it (skip inbox)". A value that is not
    // an array goes to raw at the end of the chain.
    if ((key == "addLabelIds" || key == "removeLabelIds") && value.is_array()) {
      for (const auto& id : value) {
        const std::string name = id.is_string() ? id.get<std::string>() : id.dump();
        // These first two branches take every added id, so the INBOX and UNREAD tests below see
        // removed ids alone. An added INBOX is listed as an applied label and not mistaken for
        // archiving.
        if (key == "addLabelIds" && name == "STARRED") star = true;
        else if (key == "addLabelIds") applied.push_back(label_name(name));
        else if (name == "INBOX") archive = true;
        else if (name == "UNREAD") read = true;
        else others.push_back("remove label: " + label_name(name));
      }
    } else if (key == "forward" && value.is_string()) {
      // Put at the front so the forward leads the remaining actions wherever its key stood. The
      // replaced filter has no "Forward to" row of its own, so this text is where the card names
      // its forward.
      others.insert(others.begin(), "forward to: " + value.get<std::string>());
    } else {
      others.push_back(raw(key, value));
    }
  }
  // Names are joined with commas inside one piece, as "; " already separates the actions from each
  // other.
  if (!applied.empty()) {
    std::string names;
    for (const auto& name : applied) names += (names.empty() ? "" : ", ") + name;
    actions.push_back("apply label(s): " + names);
  }
  if (star) actions.push_back("star it");
  if (archive) actions.push_back("archive it (skip inbox)");
  if (read) actions.push_back("mark as read");
  // Whatever has no fixed wording comes last, behind the actions that actions_text can also
  // produce.
  actions.insert(actions.end(), others.begin(), others.end());
  return {joined(criteria), joined(actions)};
}

// Gmail's own labels that only mark a message. Its other system labels
// (TRASH, SPAM, INBOX, the inbox categories, ...) move the message when added,
// which the label and filter cards promise never happens.
const std::map<std::string, std::string>& MARKING_LABELS() {
  // Keyed by label id. Each text completes plan_labels' sentence "... label: it ...", and a system
  // label absent from this table is refused there, so adding an entry also permits adding that
  // label.
  static const std::map<std::string, std::string> table{{"STARRED", "stars the message"},
                                                        {"IMPORTANT", "marks the message important"},
                                                        {"UNREAD", "marks the message unread"}};
  return table;
}

// The label of `name` in Gmail's list, matched without regard to case as
// Gmail's own lookup does (so "inbox" is INBOX); none when absent.
const GmailLabel* find_label(const std::vector<GmailLabel>& labels, const std::string& name) {
  // The first match wins. The pointer returned points into the caller's vector, so that vector
  // must outlive it and stay unchanged while it is in use; the callers here keep the list in a
  // local or take it by reference.
  const auto found = std::find_if(labels.begin(), labels.end(), [&](const GmailLabel& label) {
    return lower_ascii(label.name) == lower_ascii(name);
  });
  return found == labels.end() ? nullptr : &*found;
}

// What taking one of Gmail's own labels off a message does to it.
std::string system_label_removal(const std::string& id) {
  // Keyed by label id. The texts finish the sentence that removal_text begins, so they start in
  // lower case and carry no full stop.
  static const std::map<std::string, std::string> table{
      {"INBOX", "removing it archives the message: it leaves the inbox and stays in All Mail"},
      {"TRASH", "removing it takes the message out of the Bin, back among your mail"},
      {"SPAM", "removing it takes the message out of Spam"},
      {"UNREAD", "removing it marks the message as read"},
      {"STARRED", "removing it unstars the message"},
      {"IMPORTANT", "removing it marks the message as not important"}};
  if (const auto it = table.find(id); it != table.end()) return it->second;
  // The prefix is 9 characters long, and the size check guarantees at least one more, which keeps
  // substr(10) in range. CATEGORY_SOCIAL gives "S" and then "ocial", so the card speaks of the
  // inbox's Social tab.
  if (id.starts_with("CATEGORY_") && id.size() > 9) {
    return "removing it takes the message out of the inbox's " + id.substr(9, 1) + lower_ascii(id.substr(10)) +
           " tab";
  }
  // A system label without an entry above still gets a statement that holds generally, instead of
  // the text for ordinary labels, which says no other content changes.
  return "removing it changes where Gmail shows the message";
}

// The card's details for a label removal, from Gmail's labels: its own
// labels move or mark mail, and a name that matches no label changes nothing.
std::string removal_text(const std::string& name, const std::vector<GmailLabel>& labels) {
  // The wording depends on the matched label's type and id and not on how the name was typed, so
  // "inbox" gets the same explanation as INBOX.
  const GmailLabel* found = find_label(labels, name);
  if (found == nullptr) return "There is no label " + quote_text(name) + ": nothing will change.";
  if (found->type != "system") return "Label will be removed; no other content changes.";
  return quote_text(name) + " is Gmail's own " + found->id + " label: " + system_label_removal(found->id) + ".";
}

// What the label names a write adds mean to Gmail, decided before its card:
// which labels the write creates and which of Gmail's own it applies.
struct LabelPlan {
  // Names are kept as they were given, in order; the notes are whole sentences ready for the
  // card's details. A label that exists and is the person's own leaves no trace in either list.
  std::vector<std::string> created;
  std::vector<std::string> notes;
};

// Sorts each name into one of four cases: missing, so the write creates it; the person's own,
// which needs no remark; a system label that marks mail, which gets a note; or any other system
// label, which throws. Callers run it before building the card, so a refused name is not put to
// the person for approval.
LabelPlan plan_labels(const std::string& tool, const std::vector<std::string>& names,
                      const std::vector<GmailLabel>& labels, std::string_view argument) {
  // A label the write would make may not hold a character that hides or
  // reorders text; one the person already has is used as it is (the card
  // shows it marked).
  for (const auto& name : names) {
    // A pass of its own over all the names, so a hidden character in any new name is reported
    // before the system labels are looked at.
    if (find_label(labels, name) == nullptr) refuse_hidden_characters_in_name(name, argument);
  }
  LabelPlan plan;
  for (const auto& name : names) {
    const GmailLabel* found = find_label(labels, name);
    if (found == nullptr) {
      // A name repeated in the same spelling is listed once: "Bills, Bills" announces one new
      // label.
      if (std::find(plan.created.begin(), plan.created.end(), name) == plan.created.end()) plan.created.push_back(name);
      continue;
    }
    if (found->type != "system") continue;
    // Looked up by the id of the matched label, so the spelling or case in the argument does not
    // decide whether the label is allowed.
    const auto marking = MARKING_LABELS().find(found->id);
    if (marking == MARKING_LABELS().end()) {
      throw InvalidValueError(tool + ": " + quote_text(name) + " is Gmail's own " + found->id +
                              " label, and adding it would move mail; the label tools add only your own labels "
                              "and STARRED, IMPORTANT or UNREAD.");
    }
    plan.notes.push_back(quote_text(name) + " is Gmail's own " + found->id + " label: it " + marking->second + ".");
  }
  return plan;
}

// The filter's labels as the card shows them, for the write to hold to.
FilterSettings with_shown_labels(FilterSettings settings, const std::vector<GmailLabel>& labels) {
  // Maps each lower-cased name to the id the card's label list gave it. An empty id records that
  // the label did not exist, which is what the card announces as a creation. Lower-casing the key
  // lets "Work" and "work" share one entry, in line with find_label.
  std::map<std::string, std::string> shown;
  for (const auto& name : gmail::split_addresses(settings.add_label_names)) {
    const GmailLabel* found = find_label(labels, name);
    shown[lower_ascii(name)] = found == nullptr ? std::string() : found->id;
  }
  // The map travels inside the settings, so the client's create_filter and update_filter receive
  // it together with the names.
  settings.shown_labels = std::move(shown);
  return settings;
}

// Unlike joined, this gives an empty string for an empty list, so callers ask for it when there is
// something to name.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + quote_text(name);
  return out;
}

// The card's lines for a plan, after the tool's own details text.
std::string plan_text(const LabelPlan& plan) {
  // Each line begins with its own line break, so the result can be appended straight to the
  // details; an empty plan adds nothing.
  std::string out;
  if (plan.created.size() == 1) out += "\nThe label " + quote_text(plan.created[0]) + " does not exist yet and will be created.";
  if (plan.created.size() > 1) out += "\nThe labels " + quoted_list(plan.created) + " do not exist yet and will be created.";
  for (const auto& note : plan.notes) out += "\n" + note;
  return out;
}

// Only creations get a row on the card; the notes on Gmail's own labels appear in the details
// through plan_text.
void add_plan_rows(PreviewFields& preview, const LabelPlan& plan) {
  if (!plan.created.empty()) preview.emplace_back("Creates label(s)", quoted_list(plan.created));
}

// An unchanged text is shown once, so an arrow on the card marks a difference: "subject: Invoice"
// replaced by "subject: Receipt" shows both, old one first.
std::string old_to_new(const std::string& old_text, const std::string& new_text) {
  return old_text == new_text ? new_text : old_text + " \u2192 " + new_text;
}

// The ten filter parameters as the policy reads them.
json filter_inputs(const ToolCall& call) {
  // Built from the call's own values under the tool's parameter names, not from the card's
  // wording, so a rule can test a single field such as forward_to. update_filter adds filter_id to
  // the result.
  json inputs = json::object();
  for (const char* name : {"from_address", "to_address", "subject", "query", "has_attachment", "add_label_names",
                           "archive", "mark_as_read", "star", "forward_to"}) {
    inputs[name] = call.value(name);
  }
  return inputs;
}

std::string results_text(std::size_t count) { return std::to_string(count) + " result(s)"; }

}  // namespace

// The audit entry is written after the fetch and carries the result count and the start time taken
// before it. A fetch that throws leaves the method before auto_audit is reached.
ordered_json GmailConnector::list_labels(const ToolCall& call) {
  const auto started = start_time();
  const auto labels = fetch_gmail([&] { return client_->list_labels(); });
  auto_audit(call.tool, "List Gmail Labels", "List labels", results_text(labels.size()), started);
  // Started as an array because a default-constructed JSON value is null: an account without
  // labels to list must answer with an empty list.
  ordered_json out = ordered_json::array();
  for (const auto& label : labels) out.push_back(label.to_json());
  return out;
}

// Works as list_labels does: clock, fetch, audit, then the records as JSON. update_filter's
// refusal of an unknown id points the caller to this listing.
ordered_json GmailConnector::list_filters(const ToolCall& call) {
  const auto started = start_time();
  const auto filters = fetch_gmail([&] { return client_->list_filters(); });
  auto_audit(call.tool, "List Gmail Filters", "List filters", results_text(filters.size()), started);
  ordered_json out = ordered_json::array();
  for (const auto& filter : filters) out.push_back(filter.to_json());
  return out;
}

namespace {

// The message as the card that released a write read it: its labels then.
GmailMessage as_shown(GmailMessage message, const json& version) {
  // Only the labels are replaced; id and subject stay those of the message this call read. If the
  // version holds no "labels", the list becomes empty, and every label now on the message then
  // counts as added.
  message.labels = version.value("labels", std::vector<std::string>{});
  return message;
}

}  // namespace

// Call it after the gate has released the write and directly before the write itself, since labels
// may move while a card waits. It returns quietly when both label sets match and throws otherwise.
// not_done completes the phrase "not ...", as in "archived" or "labelled".
void GmailConnector::refuse_changed_labels(const GmailMessage& shown, std::string_view not_done) {
  // Gmail offers no version to change labels against: the message is read
  // again, and a label set that moved since the card stops the change.
  const GmailMessage now = fetch_gmail([&] { return client_->get_message(shown.id); });
  std::vector<std::string> added;
  std::vector<std::string> removed;
  // Compared in both directions. With INBOX and UNREAD on the card and INBOX and STARRED now,
  // STARRED lands in added and UNREAD in removed. The order of the ids plays no part.
  for (const auto& id : now.labels) {
    if (std::find(shown.labels.begin(), shown.labels.end(), id) == shown.labels.end()) added.push_back(id);
  }
  for (const auto& id : shown.labels) {
    if (std::find(now.labels.begin(), now.labels.end(), id) == now.labels.end()) removed.push_back(id);
  }
  if (added.empty() && removed.empty()) return;
  // The label names are fetched only once a change has been found, so an unchanged message costs a
  // single request here.
  std::map<std::string, std::string> names;
  try {
    for (const auto& label : client_->list_labels()) names[label.id] = label.name;
  } catch (const std::exception&) {
    // Only the wording depends on it: the ids stand in.
  }
  // Takes its list by value, so rewriting ids into names leaves added and removed as they were.
  // The contains check comes first because names[id] on an unknown id would insert a blank name
  // and show that.
  const auto named = [&](std::vector<std::string> ids) {
    for (auto& id : ids) id = quote_text(names.contains(id) ? names[id] : id);
    return and_list(ids);
  };
  std::string change = "its labels changed";
  std::vector<std::string> parts;
  if (!added.empty()) parts.push_back(named(added) + " added");
  if (!removed.empty()) parts.push_back(named(removed) + " removed");
  change += " (" + and_list(parts) + ")";
  // The log line identifies the message by its id, while the error thrown next also carries the
  // subject for whoever reads the refusal.
  get_logger("corvane.gmail")->warn("{}: {}; not {}", shown.id, change, not_done);
  throw changed_after_card(shown_target("Gmail message", shown.subject, shown.id), not_done, change, "message");
}

// Adding and removing share one path: read the message and the labels, build the card, wait for
// the decision, check that the labels still match, then write. Everything that can be refused from
// the arguments is refused before the card.
ordered_json GmailConnector::change_label(const ToolCall& call, bool add) {
  const std::string message_id = call.str("message_id");
  const std::string label_name = call.str("label_name");
  const GmailMessage message = fetch_gmail([&] { return client_->get_message(message_id); });
  const std::string about = message.subject.empty() ? message_id : message.subject;
  const auto labels = fetch_gmail([&] { return client_->list_labels(); });
  // Stays empty for a removal, so the row and detail helpers below add nothing in that case.
  LabelPlan plan;
  if (add) {
    // Throws for a system label that would move mail, which ends the call before a card exists.
    plan = plan_labels(call.tool, {label_name}, labels, "label_name");
  } else if (find_label(labels, label_name) == nullptr) {
    // A name that matches no label is still printed on the card, so it is held to the
    // hidden-character rule. A name that does match is an existing label and is let through.
    refuse_hidden_characters_in_name(label_name, "label_name");
  }

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = add ? "Add Gmail Label" : "Remove Gmail Label";
  request.summary = add ? "Add label '" + label_name + "' to: " + about
                        : "Remove label '" + label_name + "' from: " + about;
  request.sender = message.sender;
  request.preview = {{"From", message.sender.empty() ? std::string("(unknown)") : message.sender},
                     {"Subject", message.subject.empty() ? std::string("(no subject)") : message.subject},
                     {"Label", label_name}};
  add_plan_rows(request.preview, plan);
  request.details_text =
      add ? "Label will be added; no other content changes." + plan_text(plan) : removal_text(label_name, labels);
  request.raw_data = json(message.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.args = json{{"message_id", message_id}, {"label_name", label_name}};
  request.call_args = call.call_args;
  // The label the card named, or none: the write makes a label only when
  // the card said it would.
  const GmailLabel* named = find_label(labels, label_name);
  // The state the card was built on, kept with the request and read back from the decision. An
  // empty label_id stands for "no such label when the card was made".
  request.card_version = {{"labels", message.labels}, {"label_id", named == nullptr ? std::string() : named->id}};

  // gate_write is used instead of gate because its outcome also returns the card version that was
  // approved, which the two steps after it depend on.
  const policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  // This must stand between the decision and the write: moved before the gate, it would miss every
  // label change made while the card waited.
  refuse_changed_labels(as_shown(message, decided.card_version), add ? "labelled" : "unlabelled");
  // Taken from the approved card and not from the lookup above, so the client is told which label
  // the person saw, even if this call's own label list differs from it.
  const std::string shown_id = decided.card_version.value("label_id", "");
  return add ? fetch_gmail([&] { return client_->add_label(message_id, label_name, shown_id); })
             : fetch_gmail([&] { return client_->remove_label(message_id, label_name, shown_id); });
}

// Follows the same path as change_label, with the label check between decision and write, but
// needs no label list because no label name is involved.
ordered_json GmailConnector::archive_message(const ToolCall& call) {
  const std::string message_id = call.str("message_id");
  const GmailMessage message = fetch_gmail([&] { return client_->get_message(message_id); });

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Archive Email";
  // The summary falls back to the message id when there is no sender, so the card's headline still
  // identifies one message.
  request.summary = "Archive: " + (message.subject.empty() ? std::string("(no subject)") : message.subject) +
                    " from " + (message.sender.empty() ? message_id : message.sender);
  request.sender = message.sender;
  request.preview = {{"From", message.sender.empty() ? std::string("(unknown)") : message.sender},
                     {"Subject", message.subject.empty() ? std::string("(no subject)") : message.subject}};
  request.details_text = "Action: Archive (remove from Inbox)\nThe message will remain in All Mail and is not deleted.";
  request.raw_data = json(message.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.args = json{{"message_id", message_id}};
  request.call_args = call.call_args;
  // The labels alone are enough here: archiving concerns the message's place in the inbox, and
  // there is no named label whose id would have to be held.
  request.card_version = {{"labels", message.labels}};

  const policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  refuse_changed_labels(as_shown(message, decided.card_version), "archived");
  return fetch_gmail([&] { return client_->archive_message(message_id); });
}

// The label list is read first because both the shown ids and the plan are worked out from it;
// using one list for both keeps what the card announces and what the client receives in step.
ordered_json GmailConnector::create_filter(const ToolCall& call) {
  const auto labels = fetch_gmail([&] { return client_->list_labels(); });
  const FilterSettings settings = with_shown_labels(filter_settings(call), labels);
  const std::string criteria = criteria_text(settings);
  const std::string actions = actions_text(settings);
  // With no label named Receipts, an add_label_names of "Receipts, STARRED" plans one creation,
  // Receipts, and one note, that STARRED stars the message. A name such as TRASH throws here,
  // before any card.
  const LabelPlan plan =
      plan_labels(call.tool, gmail::split_addresses(settings.add_label_names), labels, "add_label_names");

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Create Gmail Filter";
  request.summary = "Create filter \u2014 " + criteria;
  request.destinations = filter_destinations(settings);
  request.preview = {{"Criteria", criteria}, {"Actions", actions}};
  add_plan_rows(request.preview, plan);
  request.details_text =
      "Filter will be created with these criteria and actions:\n" + filter_lines(criteria, actions, settings) +
      plan_text(plan);
  request.raw_data = json{{"Criteria", criteria}, {"Actions", actions}};
  request.args = filter_inputs(call);
  request.call_args = call.call_args;

  // A plain gate is enough, as nothing existing is replaced and there is no earlier state to
  // compare. The label ids to hold to are already in settings.
  ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  return fetch_gmail([&] { return client_->create_filter(settings); }).to_json();
}

// Replaces one filter by another, so it keeps track of two descriptions: the stored filter, read
// from Gmail, and the new one from the arguments. The old description goes on the card and, if the
// write stops halfway, into the error.
ordered_json GmailConnector::update_filter(const ToolCall& call) {
  const std::string filter_id = call.str("filter_id");
  FilterSettings settings = filter_settings(call);
  const std::string criteria = criteria_text(settings);
  const std::string actions = actions_text(settings);
  // The filter the update deletes, read for the card.
  const auto filters = fetch_gmail([&] { return client_->list_filters(); });
  const auto replaced = std::find_if(filters.begin(), filters.end(),
                                     [&](const GmailFilter& filter) { return filter.id == filter_id; });
  // An unknown id is refused before the card, and the iterator must be known to be valid before
  // stored_filter_text and card_version dereference it below.
  if (replaced == filters.end()) {
    throw InvalidValueError("gmail_update_filter: there is no Gmail filter with the id " + quote_text(filter_id) +
                            "; gmail_list_filters lists them.");
  }
  const auto labels = fetch_gmail([&] { return client_->list_labels(); });
  // The texts built above stay valid, as criteria_text and actions_text do not read shown_labels.
  settings = with_shown_labels(std::move(settings), labels);
  const auto [old_criteria, old_actions] = stored_filter_text(*replaced, labels);
  const LabelPlan plan =
      plan_labels(call.tool, gmail::split_addresses(settings.add_label_names), labels, "add_label_names");

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Update Gmail Filter";
  request.summary = "Update filter " + filter_id + " \u2014 " + criteria;
  request.destinations = filter_destinations(settings);
  // The rows show old and new side by side only where they differ; the details below spell out
  // both in full either way.
  request.preview = {{"Filter ID", filter_id},
                     {"Criteria", old_to_new(old_criteria, criteria)},
                     {"Actions", old_to_new(old_actions, actions)}};
  add_plan_rows(request.preview, plan);
  request.details_text = "Gmail has no filter-update API: this deletes the existing filter (id: " + filter_id +
                         "), which matched " + old_criteria + " and did: " + old_actions +
                         ", and creates a new one with the settings above. The replacement filter will have a "
                         "different id.\nThe new filter:\n" + filter_lines(criteria, actions, settings) +
                         plan_text(plan);
  request.raw_data = json{{"Filter ID", filter_id},
                          {"Criteria", criteria},
                          {"Actions", actions},
                          {"Deleted filter", {{"Criteria", old_criteria}, {"Actions", old_actions}}}};
  // The id is added so that a rule can also see which filter is about to be replaced, not just the
  // new settings.
  json inputs = filter_inputs(call);
  inputs["filter_id"] = filter_id;
  request.args = std::move(inputs);
  request.call_args = call.call_args;
  // Holds the whole stored filter, not only its id, for the comparison after approval. Converting
  // to plain json sorts the object keys, so the order in which they arrived cannot make equal
  // filters look different.
  request.card_version = json(replaced->to_json());

  const policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  // Gmail cannot edit a filter, only delete it: the one the card that
  // released this showed must still be there, as it was, or the
  // replacement would take the place of a filter nobody saw.
  const auto current = fetch_gmail([&] { return client_->list_filters(); });
  // The approved version is looked for among the filters read just now, and both sides are in
  // plain json form so that == compares content. Finding none stops the update before anything is
  // deleted.
  const auto still = std::find_if(current.begin(), current.end(), [&](const GmailFilter& filter) {
    return json(filter.to_json()) == decided.card_version;
  });
  if (still == current.end()) {
    throw changed_after_card("Gmail filter " + quote_text(filter_id), "replaced", "it was deleted", "filter list");
  }
  try {
    // settings carries the label ids the card was built on, so the client gets them along with the
    // new criteria and actions.
    return fetch_gmail([&] { return client_->update_filter(filter_id, settings); });
  } catch (const WriteNotCompletedError& error) {
    // Only this error type is extended; others pass through unchanged. The added text says what
    // the old filter matched and did, which is what someone needs to set it up again by hand.
    throw WriteNotCompletedError(std::string(error.what()) + " It matched " + old_criteria + " and did: " +
                                 old_actions + ".");
  }
}

// Works on the cleaned path, not the typed text: it is split into pieces, rebuilt level by level
// and checked against the existing labels, and the result is what the card shows and the client
// creates.
ordered_json GmailConnector::create_label(const ToolCall& call) {
  const std::string label_name = call.str("label_name");
  refuse_hidden_characters_in_name(label_name, "label_name");
  // The name Gmail gets, and every label on its path that does not exist:
  // the card names each label the write creates.
  const std::vector<std::string> pieces = gmail::label_path_pieces(label_name);
  // A name made only of slashes and blanks, such as "/ /", leaves no piece.
  if (pieces.empty()) {
    throw InvalidValueError("gmail_create_label: label_name " + quote_text(label_name) +
                            " names no label; give a name such as \"Receipts\" or \"Work/Projects\".");
  }
  const auto labels = fetch_gmail([&] { return client_->list_labels(); });
  std::string normalised;
  std::vector<std::string> created;
  // Each turn extends the path by one level and tests that prefix, so created lists parents before
  // children. For "Work/Projects" with Work already there, the prefixes are Work and
  // Work/Projects, and only the second is recorded.
  for (const auto& piece : pieces) {
    normalised += (normalised.empty() ? "" : "/") + piece;
    if (find_label(labels, normalised) == nullptr) created.push_back(normalised);
  }
  // Past this check the full path is known to be missing, so created holds at least one entry,
  // with the full path last.
  if (find_label(labels, normalised) != nullptr) {
    // The person is not asked to approve what cannot happen.
    throw RuntimeError("create_label(" + quote_text(normalised) + ") failed: label already exists");
  }

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Create Gmail Label";
  request.summary = "Create label: " + normalised;
  request.preview = {{"Label", normalised}};
  // The extra row appears only when parents are created too; for a single label the "Label" row
  // already says everything.
  if (created.size() > 1) request.preview.emplace_back("Creates label(s)", quoted_list(created));
  // The count of missing labels decides the wording, not the depth of the name: a nested label
  // whose parents all exist reads like a simple one.
  request.details_text = created.size() == 1 ? std::string("Label will be created; no other changes.")
                                             : "Nested label \u2014 creates " + std::to_string(created.size()) +
                                                   " labels, parents first: " + quoted_list(created) + ".";
  // Both the raw data and the rule arguments keep the name as it was typed, whereas the card and
  // the client use the normalised path.
  request.raw_data = json{{"label_name", label_name}};
  request.args = json{{"label_name", label_name}};
  request.call_args = call.call_args;

  ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  // Sends the path the card showed, so the stray blanks and slashes dropped above do not reach
  // Gmail.
  return fetch_gmail([&] { return client_->create_label(normalised); }).to_json();
}

}  // namespace corvane::connectors
