// The run-report card's text and tables from analytics answers: tabular and
// summary reports, grouping labels, the 50-row cap, and the fallbacks for an
// empty or unexpected answer.
#include "corvane/connectors/salesforce/salesforce_report_text.hpp"

#include <gtest/gtest.h>

namespace corvane::connectors::salesforce {
namespace {

using nlohmann::json;

// Label and value are the same in each cell. Starting from json::array() keeps "dataCells" a list
// even when no labels are given; a default json would be null.
json row(const std::vector<std::string>& labels) {
  json cells = json::array();
  for (const auto& label : labels) cells.push_back({{"label", label}, {"value", label}});
  return {{"dataCells", cells}};
}

// Numbered rows with amounts in tens: group(2) has "Acme 1 | 10" and "Acme 2 | 20". Without
// aggregates the group has no total, which the footer tests rely on.
json group(int rows, json aggregates = json::array()) {
  json list = json::array();
  for (int i = 1; i <= rows; ++i) list.push_back(row({"Acme " + std::to_string(i), std::to_string(i * 10)}));
  return {{"rows", list}, {"aggregates", std::move(aggregates)}};
}

// The parts are uneven on purpose. ACCOUNT_NAME alone has a display label, so AMOUNT must show its
// raw name. West has the string key "0" and a label, while East has the number 1 as its key and
// just a value; both forms must resolve. West also holds a nested group, Q1.
json envelope(json fact_map) {
  return {{"factMap", std::move(fact_map)},
          {"reportMetadata", {{"name", "Pipeline"}, {"detailColumns", {"ACCOUNT_NAME", "AMOUNT"}}}},
          {"reportExtendedMetadata", {{"detailColumnInfo", {{"ACCOUNT_NAME", {{"label", "Account Name"}}}}}}},
          {"groupingsDown",
           {{"groupings",
             {{{"key", "0"}, {"label", "West"}, {"groupings", {{{"key", "1"}, {"value", "Q1"}}}}},
              {{"key", 1}, {"value", "East"}}}}}},
          {"groupingsAcross", {{"groupings", json::array()}}}};
}

TEST(SalesforceReportText, TabularReportIsOneUncaptionedTableWithATotal) {
  // Two aggregates make one total line, joined with the same separator as the cells: "Total: USD
  // 30 | 2".
  const json answer = envelope({{"T!T", group(2, {{{"label", "USD 30"}}, {{"label", "2"}}})}});
  EXPECT_EQ(format_report_details(answer),
            "Account Name | AMOUNT\nAcme 1 | 10\nAcme 2 | 20\nTotal: USD 30 | 2");
  EXPECT_EQ(report_tables(answer),
            json::array({{{"caption", ""},
                          {"headers", {"Account Name", "AMOUNT"}},
                          {"rows", json::array({json::array({"Acme 1", "10"}), json::array({"Acme 2", "20"})})},
                          {"footer", "Total: USD 30 | 2"}}}));
}

TEST(SalesforceReportText, SummaryGroupsComeInKeyOrderWithTheirLabels) {
  // The groups are expected as 0!T, 1!T, T!T, because digits sort before letters. The total group
  // therefore comes last, with an empty caption.
  const json answer = envelope({{"T!T", group(1)}, {"1!T", group(1)}, {"0!T", group(1, {{{"label", "1"}}})}});
  const json tables = report_tables(answer);
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0]["caption"], "West");
  EXPECT_EQ(tables[1]["caption"], "East");
  EXPECT_EQ(tables[2]["caption"], "");
  // Column headers appear on the T!T table and not on the West group, and in the text they stand
  // right above the T!T rows.
  EXPECT_FALSE(tables[0].contains("headers"));
  EXPECT_TRUE(tables[2].contains("headers"));
  EXPECT_EQ(tables[0]["footer"], "Total: 1");
  // No aggregates means an empty footer, and the text for East has no total line either.
  EXPECT_EQ(tables[1]["footer"], "");
  EXPECT_EQ(format_report_details(answer),
            "West\nAcme 1 | 10\nTotal: 1\n\nEast\nAcme 1 | 10\n\nAccount Name | AMOUNT\nAcme 1 | 10");
}

TEST(SalesforceReportText, GroupLabels) {
  const json answer = envelope(json::object());
  // The part before "!" walks the down groupings, with "_" between levels: "0_1" goes to West,
  // then to its child 1, and gives just the last label, Q1. If a step is not found, as with 2 or
  // 0_7, the whole key is returned unchanged.
  const struct {
    std::string key;
    std::string label;
  } cases[] = {
      {"0!T", "West"},  {"1!T", "East"},          {"0_1!T", "Q1"},  {"2!T", "2!T"},
      {"0_7!T", "0_7!T"}, {"T!0", "T!0"},          {"T!T", "T!T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(report_group_label(c.key, answer), c.label);
  }
  // A copy, since answer is const. With an across grouping present, both halves resolve and are
  // joined: "1!0" becomes "East / 2026".
  json across = answer;
  across["groupingsAcross"] = {{"groupings", {{{"key", "0"}, {"label", "2026"}}}}};
  EXPECT_EQ(report_group_label("1!0", across), "East / 2026");
}

TEST(SalesforceReportText, SixtyRowsShowFifty) {
  // The total matches the rows: 10 + 20 + ... + 600 is 18,300. It covers all 60 rows, not just the
  // 50 shown.
  const json answer = envelope({{"T!T", group(60, {{{"label", "USD 18,300"}}})}});
  const json tables = report_tables(answer);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]["rows"].size(), 50u);
  // The table has one footer, so the count of hidden rows and the total share it; the text gives
  // each its own line.
  EXPECT_EQ(tables[0]["footer"], "\u2026 and 10 more row(s) \u2014 Total: USD 18,300");
  const std::string text = format_report_details(answer);
  EXPECT_NE(text.find("Acme 50 | 500\n\u2026 and 10 more row(s)\nTotal: USD 18,300"), std::string::npos) << text;
  EXPECT_EQ(text.find("Acme 51"), std::string::npos);
}

TEST(SalesforceReportText, EmptyAndUnexpectedAnswers) {
  // Both groups are counted, including the well-formed one. A single malformed group gives up the
  // whole preview, so a card does not show part of a report as if it were all of it.
  const std::string fallback_two =
      "Report ran successfully \u2014 2 data group(s). Structure too complex to preview here; open in Salesforce to "
      "view.";
  struct Case {
    std::string name;
    json answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no factMap", json{{"reportMetadata", {{"name", "x"}}}}, "No data returned."},
      {"empty factMap", envelope(json::object()), "No data returned."},
      {"not a mapping", json::array({1, 2}), "No data returned."},
      {"rows not a list", envelope({{"T!T", {{"rows", "many"}}}, {"0!T", group(1)}}), fallback_two},
      {"cell not a mapping", envelope({{"T!T", {{"rows", {{{"dataCells", {"bare"}}}}}}}, {"0!T", group(1)}}),
       fallback_two},
      {"group not a mapping", envelope({{"T!T", 5}, {"0!T", group(1)}}), fallback_two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_report_details(c.answer), c.text);
    // Whichever message the text falls back to, the tables are an empty list, not null and not the
    // groups that could be read.
    EXPECT_EQ(report_tables(c.answer), json::array());
  }
}

}  // namespace
}  // namespace corvane::connectors::salesforce
