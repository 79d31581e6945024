// GmailClient's labels, archiving and filters. Gmail knows label hierarchy
// only as "/" in a name and has no filter update, so nested labels are
// created parent first and a filter is replaced by delete-then-create, with
// every check made before the old filter is deleted.
#include <nlohmann/json.hpp>

#include <map>

#include "corvane/connectors/card_guard.hpp"
#include "corvane/connectors/google/gmail/gmail_client_internal.hpp"
#include "corvane/connectors/google/gmail/gmail_client_parsing.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Folds only A to Z, so the result does not depend on the locale and the bytes of non-ASCII
// letters pass through untouched: "INBOX" and "inbox" become one name, "Ä" and "ä" stay two. Label
// names are compared and used as map keys in this form, so both sides of a lookup must be folded.
std::string lower_ascii(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// `default_type` counts only when the answer holds no type as text. fetch_labels passes an empty
// one, so an untyped label stays untyped in a listing, while post_label passes "user" for the
// label it has just made.
GmailLabel label_from(const json& resource, std::string default_type) {
  const ServiceAnswer answer("Gmail");
  GmailLabel label{.id = answer.text(resource, "id"),
                   .name = answer.text(resource, "name"),
                   .type = gmail::string_member(resource, "type")};
  if (label.type.empty()) label.type = std::move(default_type);
  return label;
}

// labels.list; an API error becomes "<prefix><error>".
std::vector<GmailLabel> fetch_labels(GoogleApi& api, const std::string& prefix) {
  json listing;
  try {
    listing = api.get(gmail_path("/labels"));
  } catch (const GoogleApiError& e) {
    // Nesting keeps the GoogleApiError reachable inside the GmailClientError, while its text is
    // also joined to the prefix. Other kinds of exception pass through unchanged.
    std::throw_with_nested(GmailClientError(prefix + e.what()));
  }
  std::vector<GmailLabel> labels;
  // A mailbox always has its system labels.
  for (const json& item : ServiceAnswer("Gmail").list(listing, "labels", WhenAbsent::Refuse)) {
    labels.push_back(label_from(item, ""));
  }
  return labels;
}

// The id of the first label of that name, without regard to case (so
// "inbox" finds INBOX); empty when there is none.
std::string find_label_id(GoogleApi& api, const std::string& name) {
  const std::string wanted = lower_ascii(name);
  for (const auto& label : fetch_labels(api, "labels.list failed: ")) {
    if (lower_ascii(label.name) == wanted) return label.id;
  }
  return {};
}

// The label a write uses, held to what its card showed: `shown_id` is the
// id the card named, empty when it said there is no such label. A label
// deleted, replaced or made since is refused rather than made or missed.
std::string shown_label_id(GoogleApi& api, const std::string& name, const std::optional<std::string>& shown_id,
                           std::string_view not_done) {
  // Listed afresh on each call, so the card is compared with the mailbox as it stands just before
  // the write.
  const std::string now = find_label_id(api, name);
  // Without a `shown_id` there is nothing to hold the label to, and whatever was found is used,
  // even an empty id. An empty `shown_id` equals an empty `now`: the card said there was no such
  // label and there still is none, so add_label may go on to create it.
  if (!shown_id || *shown_id == now) return now;
  gmail_log()->warn("label {}: {} on the card, {} now; not {}", name, *shown_id, now, not_done);
  // The two ids differ here, so at most one of them is empty. Shown "" and now "L2" means made,
  // shown "L1" and now "" means deleted or renamed, shown "L1" and now "L2" means replaced.
  const char* change = shown_id->empty() ? "a label of that name was made"
                       : now.empty()     ? "it was deleted or renamed"
                                         : "it was replaced";
  throw changed_after_card("Gmail label " + quote_text(name), not_done, change, "label list");
}

// The caller supplies the whole error prefix, because the same request serves a direct creation, a
// missing parent and a label needed by a message or a filter.
GmailLabel post_label(GoogleApi& api, const std::string& name, const std::string& error_prefix) {
  try {
    return label_from(api.post(gmail_path("/labels"), json{{"name", name}}), "user");
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError(error_prefix + e.what()));
  }
}

// No ancestors here: a "/" in the name makes one flat label.
std::string get_or_create_label(GoogleApi& api, const std::string& name) {
  // The lookup ignores case, so asking for "work" reuses an existing "Work" instead of requesting
  // a second label.
  std::string id = find_label_id(api, name);
  if (!id.empty()) return id;
  return post_label(api, name, "create_label(" + quote_text(name) + ") failed: ").id;
}

// The answer is dropped: callers build their result from their own arguments, and success means
// only that the post did not throw.
void modify(GoogleApi& api, const std::string& message_id, const json& change, const std::string& error_prefix) {
  try {
    api.post(message_path(message_id) + "/modify", change);
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError(error_prefix + e.what()));
  }
}

// Unset fields are left out rather than sent blank, which lets checked_filter recognise a filter
// without conditions by an empty object. A false `has_attachment` therefore means "no condition",
// not "without attachments".
ordered_json filter_criteria(const FilterSettings& settings) {
  ordered_json criteria = ordered_json::object();
  if (!settings.from_address.empty()) criteria["from"] = settings.from_address;
  if (!settings.to_address.empty()) criteria["to"] = settings.to_address;
  if (!settings.subject.empty()) criteria["subject"] = settings.subject;
  if (!settings.query.empty()) criteria["query"] = settings.query;
  if (settings.has_attachment) criteria["hasAttachment"] = true;
  return criteria;
}

// The ids of the filter's labels, each held to what its card showed before
// any is made: the labels the card said are created, and no other.
std::vector<std::string> shown_filter_labels(GoogleApi& api, const std::vector<std::string>& names,
                                             const std::map<std::string, std::string>& shown) {
  std::map<std::string, std::string> now;
  // When two names fold to the same key, emplace keeps the first, the same label find_label_id
  // would return.
  for (const auto& label : fetch_labels(api, "labels.list failed: ")) now.emplace(lower_ascii(label.name), label.id);
  std::vector<std::string> ids;
  // This pass only compares. A mismatch on the third name throws before a label for the first or
  // second has been created.
  for (const auto& name : names) {
    const auto was = shown.find(lower_ascii(name));
    const auto is = now.find(lower_ascii(name));
    const std::string was_id = was == shown.end() ? std::string() : was->second;
    const std::string is_id = is == now.end() ? std::string() : is->second;
    // `shown` needs an entry for each name, keyed in lower case, with an empty id for a label
    // still to be made. A name without an entry is refused even if the mailbox has no such label
    // either.
    if (was == shown.end() || was_id != is_id) {
      const char* change = was_id.empty() ? "a label of that name was made"
                           : is_id.empty() ? "it was deleted or renamed"
                                           : "it was replaced";
      gmail_log()->warn("filter label {}: {} on the card, {} now; no filter written", name, was_id, is_id);
      throw changed_after_card("Gmail label " + quote_text(name), "applied", change, "label list");
    }
    // An empty id is kept as a placeholder, so `ids` stays in step with `names` and the second
    // pass can fill the gaps by index.
    ids.push_back(is_id);
  }
  // Remembers what this pass created, since `now` was read before it. For "Work, work" with
  // neither in the mailbox, the first posts the label and stores its id under "work"; the second
  // finds that id and posts nothing.
  std::map<std::string, std::string> made;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!ids[i].empty()) continue;
    // The index operator inserts an empty string for a new name, and the reference lets the next
    // line store the new id straight into the map.
    std::string& id = made[lower_ascii(names[i])];
    if (id.empty()) id = post_label(api, names[i], "create_label(" + quote_text(names[i]) + ") failed: ").id;
    ids[i] = id;
  }
  return ids;
}

// May create the labels it names, which stay whatever happens next.
ordered_json filter_action(GoogleApi& api, const FilterSettings& settings) {
  ordered_json action = ordered_json::object();
  ordered_json add = ordered_json::array();
  if (settings.star) add.push_back("STARRED");
  // Split as an address list is: at commas, trimmed, blanks dropped.
  const std::vector<std::string> names = gmail::split_addresses(settings.add_label_names);
  if (settings.shown_labels) {
    for (auto& id : shown_filter_labels(api, names, *settings.shown_labels)) add.push_back(std::move(id));
  } else {
    // Each name gets its own listing, so a label created for an earlier name is found again when a
    // later one repeats it.
    for (const auto& name : names) add.push_back(get_or_create_label(api, name));
  }
  ordered_json remove = ordered_json::array();
  if (settings.archive) remove.push_back("INBOX");
  if (settings.mark_as_read) remove.push_back("UNREAD");
  // Empty lists are left out so that an action that does nothing stays an empty object, which is
  // what checked_filter tests.
  if (!add.empty()) action["addLabelIds"] = std::move(add);
  if (!remove.empty()) action["removeLabelIds"] = std::move(remove);
  if (!settings.forward_to.empty()) action["forward"] = settings.forward_to;
  return action;
}

// Criteria, then action, each refused when empty: "<operation> requires ...".
std::pair<ordered_json, ordered_json> checked_filter(GoogleApi& api, const FilterSettings& settings,
                                                     const std::string& operation) {
  // Criteria come first because filter_action may create labels: settings without a condition are
  // refused before the mailbox is touched.
  ordered_json criteria = filter_criteria(settings);
  if (criteria.empty()) {
    throw GmailClientError(operation +
                           " requires at least one criteria field (from_address, to_address, subject, query, or "
                           "has_attachment)");
  }
  ordered_json action = filter_action(api, settings);
  // Each label name puts an id into the action, so an empty action means none was named, and this
  // refusal leaves no new label behind.
  if (action.empty()) {
    throw GmailClientError(operation +
                           " requires at least one action (add_label_names, archive, mark_as_read, star, or "
                           "forward_to)");
  }
  return {std::move(criteria), std::move(action)};
}

// What was sent stands in for a member the answer lacks or holds as another kind; a member that is
// present replaces it whole, without merging. list_filters sends empty objects, so a listed filter
// without criteria shows as {}.
GmailFilter filter_from(const json& resource, const ordered_json& sent_criteria, const ordered_json& sent_action) {
  GmailFilter filter{.id = gmail::string_member(resource, "id"), .criteria = sent_criteria, .action = sent_action};
  if (resource.is_object()) {
    if (const auto it = resource.find("criteria"); it != resource.end() && it->is_object()) filter.criteria = *it;
    if (const auto it = resource.find("action"); it != resource.end() && it->is_object()) filter.action = *it;
  }
  return filter;
}

// Lets GoogleApiError through, because the callers must report it differently: for create_filter
// nothing was lost, for update_filter the old filter is already gone.
json post_filter(GoogleApi& api, const ordered_json& criteria, const ordered_json& action) {
  return api.post(gmail_path("/settings/filters"), json{{"criteria", json(criteria)}, {"action", json(action)}});
}

}  // namespace

std::vector<GmailLabel> GmailClient::list_labels() {
  auto labels = fetch_labels(impl_->api(), "list_labels failed: ");
  gmail_log()->info("list_labels returned {} labels", labels.size());
  return labels;
}

GmailLabel GmailClient::create_label(const std::string& label_name) {
  // Pieces come back trimmed and without blanks, so " Work // Projects " is handled as
  // "Work/Projects", and a name made only of slashes is refused like an empty one.
  const std::vector<std::string> pieces = gmail::label_path_pieces(label_name);
  if (pieces.empty()) throw GmailClientError("create_label requires a non-empty label_name");
  std::string normalised;
  for (const auto& piece : pieces) normalised += (normalised.empty() ? "" : "/") + piece;
  const std::string failed = "create_label(" + quote_text(normalised) + ") failed";

  auto& api = impl_->api();
  std::map<std::string, GmailLabel> by_name;
  // Reading label.name beside std::move(label) is sound in either order of evaluation: the move is
  // only a cast, and the label is emptied when emplace builds the entry, after the key exists.
  for (auto& label : fetch_labels(api, failed + ": ")) by_name.emplace(lower_ascii(label.name), std::move(label));
  // Only the full path may not exist yet; existing parents are reused below. So the last piece is
  // always posted, and `last` ends as the new label.
  if (by_name.contains(lower_ascii(normalised))) throw GmailClientError(failed + ": label already exists");

  // Parents first: Gmail shows "Work/Projects" under "Work" only when a
  // label "Work" exists.
  GmailLabel last;
  std::string path;
  // For "Work/Projects/Q1" with "Work" present, the first round finds it, the second posts
  // "Work/Projects" and the third the full path. If the third fails, "Work/Projects" stays, and
  // the error names the path being created.
  for (const auto& piece : pieces) {
    path += (path.empty() ? "" : "/") + piece;
    const auto found = by_name.find(lower_ascii(path));
    if (found != by_name.end()) {
      last = found->second;
      continue;
    }
    last = post_label(api, path, failed + " while creating " + quote_text(path) + ": ");
    by_name.emplace(lower_ascii(path), last);
  }
  if (last.name.empty()) last.name = normalised;
  gmail_log()->info("create_label: name={} id={}", normalised, last.id);
  return last;
}

ordered_json GmailClient::add_label(const std::string& message_id, const std::string& label_name,
                                    const std::optional<std::string>& shown_label) {
  // Comes before the label lookup, so a message id refused here cannot leave a newly created label
  // behind.
  GoogleApi::check_id(message_id);
  auto& api = impl_->api();
  std::string id = shown_label_id(api, label_name, shown_label, "added");
  if (id.empty()) id = post_label(api, label_name, "create_label(" + quote_text(label_name) + ") failed: ").id;
  // The inner braces make a one-element JSON array, since the request takes a list of label ids.
  modify(api, message_id, json{{"addLabelIds", {id}}},
         "add_label(" + message_id + ", " + quote_text(label_name) + ") failed: ");
  gmail_log()->info("add_label: message_id={} label={}", message_id, label_name);
  return ordered_json{{"message_id", message_id}, {"label_added", label_name}};
}

ordered_json GmailClient::remove_label(const std::string& message_id, const std::string& label_name,
                                       const std::optional<std::string>& shown_label) {
  GoogleApi::check_id(message_id);
  auto& api = impl_->api();
  const std::string id = shown_label_id(api, label_name, shown_label, "removed");
  // A label that does not exist cannot be on the message, so this is answered with a note and no
  // request. If the card had shown an id, shown_label_id would have thrown already; this is
  // reached without a card or when the card said there was no such label.
  if (id.empty()) {
    return ordered_json{{"message_id", message_id}, {"label_removed", label_name}, {"note", "label not found"}};
  }
  modify(api, message_id, json{{"removeLabelIds", {id}}},
         "remove_label(" + message_id + ", " + quote_text(label_name) + ") failed: ");
  gmail_log()->info("remove_label: message_id={} label={}", message_id, label_name);
  return ordered_json{{"message_id", message_id}, {"label_removed", label_name}};
}

ordered_json GmailClient::archive_message(const std::string& message_id) {
  // The message stays in All Mail; only the Inbox label goes.
  modify(impl_->api(), message_id, json{{"removeLabelIds", {"INBOX"}}}, "archive_message(" + message_id + ") failed: ");
  gmail_log()->info("archive_message: message_id={}", message_id);
  return ordered_json{{"message_id", message_id}, {"archived", true}};
}

std::vector<GmailFilter> GmailClient::list_filters() {
  json listing;
  try {
    listing = impl_->api().get(gmail_path("/settings/filters"));
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError(std::string("list_filters failed: ") + e.what()));
  }
  std::vector<GmailFilter> filters;
  // A listing without "filter", or with something other than an array there, counts as no filters.
  const json items = listing.is_object() ? listing.value("filter", json::array()) : json::array();
  // The conditional yields a new json value, which the range-for keeps alive for the whole loop.
  for (const json& item : items.is_array() ? items : json::array()) {
    filters.push_back(filter_from(item, ordered_json::object(), ordered_json::object()));
  }
  gmail_log()->info("list_filters returned {} filters", filters.size());
  return filters;
}

GmailFilter GmailClient::create_filter(const FilterSettings& settings) {
  auto& api = impl_->api();
  // Stands outside the try, so refusals and label errors keep their own wording instead of gaining
  // "create_filter failed".
  const auto [criteria, action] = checked_filter(api, settings, "create_filter");
  json created;
  try {
    created = post_filter(api, criteria, action);
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError(std::string("create_filter failed: ") + e.what()));
  }
  GmailFilter filter = filter_from(created, criteria, action);
  gmail_log()->info("create_filter: id={} criteria={} action={}", filter.id, filter.criteria.dump(),
                    filter.action.dump());
  return filter;
}

ordered_json GmailClient::update_filter(const std::string& filter_id, const FilterSettings& settings) {
  if (filter_id.empty()) throw GmailClientError("update_filter requires a non-empty filter_id");
  GoogleApi::check_id(filter_id);
  auto& api = impl_->api();
  // Every check before the delete: a refused replacement must leave the
  // person's filter in place.
  const auto [criteria, action] = checked_filter(api, settings, "update_filter");
  try {
    // From here until the post below succeeds the mailbox has neither filter, so nothing that can
    // be checked earlier belongs between the two requests.
    api.remove(gmail_path("/settings/filters/") + GoogleApi::id_segment(filter_id));
  } catch (const GoogleApiError& e) {
    // Gone since it was read: a filter nobody saw would take its place.
    if (e.status() == 404) {
      gmail_log()->warn("update_filter({}): the filter is gone; nothing created", filter_id);
      throw changed_after_card("Gmail filter " + quote_text(filter_id), "replaced", "it was deleted", "filter list");
    }
    std::throw_with_nested(
        GmailClientError("update_filter(" + filter_id + ") failed to delete existing filter: " + e.what()));
  }
  json created;
  try {
    created = post_filter(api, criteria, action);
  } catch (const GoogleApiError& e) {
    gmail_log()->error("update_filter({}) deleted the old filter but failed to create its replacement: {}", filter_id,
                       e.what());
    // Unlike the failures above, this one comes after the mailbox has changed, hence its own error
    // type. The API's reason goes to the log, not into this message.
    throw WriteNotCompletedError("Gmail filter " + quote_text(filter_id) +
                                 " was deleted, but its replacement could not be created: the mailbox now has "
                                 "neither. The original filter is gone; recreate it.");
  }
  const GmailFilter filter = filter_from(created, criteria, action);
  gmail_log()->info("update_filter: old_id={} new_id={}", filter_id, filter.id);
  // The replacement is a new filter with its own id, so a caller that goes on working with it must
  // switch from `old_id` to `id`.
  return ordered_json{{"old_id", filter_id}, {"id", filter.id}, {"criteria", filter.criteria}, {"action", filter.action}};
}

}  // namespace corvane::connectors
