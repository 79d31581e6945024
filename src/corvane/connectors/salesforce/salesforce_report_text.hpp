// The reviewer's view of a Salesforce analytics answer: the report text and
// the report tables the run-report card shows. Both walk the answer's
// `factMap` groups in ascending key order, show at most 50 rows of each,
// and name groups by the labels of `groupingsDown` and `groupingsAcross`.
// Nothing here changes what the assistant receives once allowed: that is
// the whole answer.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvane::connectors::salesforce {

// Rows shown per group in the text and the tables.
inline constexpr std::size_t REPORT_PREVIEW_ROWS = 50;

// The labels of reportMetadata.detailColumns, each from
// reportExtendedMetadata.detailColumnInfo, else the API name.
std::vector<std::string> report_column_labels(const nlohmann::json& answer);

// "Down / Across" labels of a group key such as "0_1!T"; the key itself when
// no side finds a label.
std::string report_group_label(const std::string& group_key, const nlohmann::json& answer);

// The card's details text: "No data returned." without a non-empty
// factMap, the fallback sentence when the answer has an unexpected shape.
std::string format_report_details(const nlohmann::json& answer);

// One table per group ({caption, headers?, rows, footer}); none without a
// non-empty factMap or when the answer has an unexpected shape.
nlohmann::json report_tables(const nlohmann::json& answer);

}  // namespace corvane::connectors::salesforce
