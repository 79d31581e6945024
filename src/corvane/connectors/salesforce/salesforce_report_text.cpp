// Report text and tables from an analytics answer. The answer is the
// service's and may be any shape: every member is checked, and any
// surprise gives the fallback text and no tables rather than a failure, so
// the person can still decide on the card.
#include "corvane/connectors/salesforce/salesforce_report_text.hpp"

#include <stdexcept>

namespace corvane::connectors::salesforce {

using nlohmann::json;

namespace {

// An envelope member of the wrong type.
struct ShapeError : std::runtime_error {
  ShapeError() : std::runtime_error("unexpected report shape") {}
};

// Hands back a shared static null when `object` is no object or lacks `key`, so lookups can be
// chained without a check at each step. The reference otherwise points into `object`, which must
// outlive it.
const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A member that must be a list when present; absent reads as empty.
const json& list_member(const json& object, const char* key) {
  static const json empty = json::array();
  const json& value = member(object, key);
  // An explicit null counts as absent too. Any other non-list throws, and the public functions
  // turn that into their fallback.
  if (value.is_null()) return empty;
  if (!value.is_array()) throw ShapeError();
  return value;
}

// Strings come back without JSON quotes, null as empty, and anything else as compact JSON, so the
// number 12 gives "12". The replace handler matters because `dump` would otherwise throw on
// invalid UTF-8.
std::string text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing or null label gives an empty string rather than an error, so the cells after it keep
// their column positions.
std::string label_of(const json& cell) {
  if (!cell.is_object()) throw ShapeError();
  return text(member(cell, "label"));
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
  return out;
}

// One `factMap` entry reduced to display strings. It keeps every row, since the preview cut and
// the "more row(s)" count are made later from `rows.size()`.
struct Group {
  std::string key;
  std::vector<std::vector<std::string>> rows;  // every row's cell labels
  std::vector<std::string> aggregates;
};

// Both public renderers ask this first, outside their try blocks, so a missing, empty or
// non-object `factMap` counts as no data rather than as an unexpected shape.
bool has_fact_map(const json& answer) {
  const json& facts = member(answer, "factMap");
  return answer.is_object() && facts.is_object() && !facts.empty();
}

// The groups in ascending key order (the JSON object's own order).
std::vector<Group> groups_of(const json& answer) {
  std::vector<Group> groups;
  // Keys compare as text, not as numbers: "10!T" comes before "2!T", and "T!T" follows the keys
  // that start with a digit.
  for (const auto& [key, value] : member(answer, "factMap").items()) {
    if (!value.is_object()) throw ShapeError();
    Group group{key, {}, {}};
    for (const auto& row : list_member(value, "rows")) {
      if (!row.is_object()) throw ShapeError();
      std::vector<std::string> cells;
      for (const auto& cell : list_member(row, "dataCells")) cells.push_back(label_of(cell));
      group.rows.push_back(std::move(cells));
    }
    for (const auto& aggregate : list_member(value, "aggregates")) group.aggregates.push_back(label_of(aggregate));
    groups.push_back(std::move(group));
  }
  return groups;
}

// Call only when the group has more than REPORT_PREVIEW_ROWS rows, because the unsigned
// subtraction would wrap below that. With 53 rows it says 3 more.
std::string more_rows(const Group& group) {
  return "\u2026 and " + std::to_string(group.rows.size() - REPORT_PREVIEW_ROWS) + " more row(s)";
}

std::string rows_text(const Group& group) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < group.rows.size() && i < REPORT_PREVIEW_ROWS; ++i) lines.push_back(join(group.rows[i], " | "));
  if (group.rows.size() > REPORT_PREVIEW_ROWS) lines.push_back(more_rows(group));
  return join(lines, "\n");
}

// The label of one side's key ("0_1"), walking that side's tree; empty when
// a part has no node.
std::string grouping_label(const std::string& side_key, const json& tree) {
  // A pointer, so that it can move down one level per key part. It refers to the tree or to the
  // static null of `member`, both of which outlive the loop.
  const json* level = &member(tree, "groupings");
  std::string label;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = side_key.find('_', start);
    // For "0_1" the first pass takes "0" and moves `start` to 2; the second finds no further "_"
    // and takes "1" as the last part.
    const std::string part = side_key.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const json* found = nullptr;
    if (level->is_array()) {
      for (const auto& node : *level) {
        // Compared through `text`, so a node whose key is the number 0 matches the part "0" as
        // well.
        if (node.is_object() && text(member(node, "key")) == part) {
          found = &node;
          break;
        }
      }
    }
    if (found == nullptr) return {};
    // Overwritten at each level, so "0_1" yields the label of the innermost node only, not the
    // path to it. A node without a label shows its value, and failing that the key part itself.
    label = text(member(*found, "label"));
    if (label.empty()) label = text(member(*found, "value"));
    if (label.empty()) label = part;
    level = &member(*found, "groupings");
    if (end == std::string::npos) return label;
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> report_column_labels(const json& answer) {
  const json& columns = member(member(answer, "reportMetadata"), "detailColumns");
  const json& info = member(member(answer, "reportExtendedMetadata"), "detailColumnInfo");
  std::vector<std::string> labels;
  // Tolerant by design of its return value: no column list means no labels, and it does not throw.
  // `format_report_details` therefore checks the type itself.
  if (!columns.is_array()) return labels;
  for (const auto& column : columns) {
    const std::string name = text(column);
    const std::string label = text(member(member(info, name.c_str()), "label"));
    labels.push_back(label.empty() ? name : label);
  }
  return labels;
}

// The key splits at the first "!": "0_1!T" gives down "0_1" and across "T". A key without "!" is
// taken as the down side alone.
std::string report_group_label(const std::string& group_key, const json& answer) {
  const std::size_t bang = group_key.find('!');
  const std::string down = group_key.substr(0, bang);
  const std::string across = bang == std::string::npos ? std::string("T") : group_key.substr(bang + 1);
  std::vector<std::string> labels;
  for (const auto& [side, tree] : {std::pair{down, "groupingsDown"}, std::pair{across, "groupingsAcross"}}) {
    // "T" names no node in the grouping tree, so that side is skipped. For "T!T" both sides are
    // skipped and the key itself is returned.
    if (side == "T") continue;
    std::string label = grouping_label(side, member(answer, tree));
    if (!label.empty()) labels.push_back(std::move(label));
  }
  return labels.empty() ? group_key : join(labels, " / ");
}

std::string format_report_details(const json& answer) {
  if (!has_fact_map(answer)) return "No data returned.";
  try {
    const json& columns = member(member(answer, "reportMetadata"), "detailColumns");
    // Must come before the labels are read, since `report_column_labels` would quietly return none
    // for a wrong type and the fallback sentence would never appear.
    if (!columns.is_null() && !columns.is_array()) throw ShapeError();
    const std::vector<std::string> labels = report_column_labels(answer);
    std::vector<std::string> sections;
    for (const Group& group : groups_of(answer)) {
      std::vector<std::string> lines;
      // The "T!T" group is headed by the column labels, if there are some; other groups are headed
      // by their group label and show no column names.
      if (group.key != "T!T") lines.push_back(report_group_label(group.key, answer));
      if (!labels.empty() && group.key == "T!T") lines.push_back(join(labels, " | "));
      if (std::string rows = rows_text(group); !rows.empty()) lines.push_back(std::move(rows));
      if (!group.aggregates.empty()) lines.push_back("Total: " + join(group.aggregates, " | "));
      sections.push_back(join(lines, "\n"));
    }
    return join(sections, "\n\n");
  } catch (const std::exception&) {
    // Counts the entries of `factMap` itself, since the sections built before the failure are lost
    // with the try block.
    return "Report ran successfully \u2014 " + std::to_string(member(answer, "factMap").size()) +
           " data group(s). Structure too complex to preview here; open in Salesforce to view.";
  }
}

// Follows the same groups, row limit and totals as `format_report_details`, but keeps rows as
// arrays of cell strings. The remaining-rows note and the totals share the one footer string.
json report_tables(const json& answer) {
  json tables = json::array();
  if (!has_fact_map(answer)) return tables;
  try {
    const std::vector<std::string> labels = report_column_labels(answer);
    for (const Group& group : groups_of(answer)) {
      const bool tabular = group.key == "T!T";
      json rows = json::array();
      for (std::size_t i = 0; i < group.rows.size() && i < REPORT_PREVIEW_ROWS; ++i) rows.push_back(group.rows[i]);
      std::vector<std::string> footer;
      if (group.rows.size() > REPORT_PREVIEW_ROWS) footer.push_back(more_rows(group));
      if (!group.aggregates.empty()) footer.push_back("Total: " + join(group.aggregates, " | "));
      json table = {{"caption", tabular ? std::string() : report_group_label(group.key, answer)},
                    {"rows", std::move(rows)},
                    {"footer", join(footer, " \u2014 ")}};
      // Set only for "T!T"; for other groups the `headers` key is absent, not empty.
      if (tabular) table["headers"] = labels;
      tables.push_back(std::move(table));
    }
  } catch (const std::exception&) {
    // Tables already built are dropped too, so a malformed later group never leaves a partial list
    // that looks complete.
    return json::array();
  }
  return tables;
}

}  // namespace corvane::connectors::salesforce
