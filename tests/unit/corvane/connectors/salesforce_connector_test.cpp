// The Salesforce connector over a real client and the Salesforce fake over
// TLS: the tool table, the audited report listing, the record card's
// populated fields, the report card's tables, and the search card with its
// account-scope refusal.
#include "corvane/connectors/salesforce/salesforce_connector.hpp"

#include <gtest/gtest.h>

#include "corvane/connectors/field_order.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/salesforce_fake.hpp"
#include "fakes/test_certificate.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using connector_testing::OrderCase;
using nlohmann::json;
using testing::TempDir;

// The three ids are 15 characters long, one of the two lengths validate_salesforce_id accepts. The
// two account ids differ only in their last character.
const std::string ACCOUNT = "001A0000012AbCd";
const std::string EMPTY_ACCOUNT = "001A0000012AbCe";
const std::string REPORT = "00O000000000001";

// One report row in the analytics shape: data_row("Acme", "10") gives {"dataCells": [{"label":
// "Acme"}, {"label": "10"}]}. The cells carry no "value", so the card's text has to come from the
// labels.
json data_row(const std::string& name, const std::string& amount) {
  return {{"dataCells", {{{"label", name}}, {{"label", amount}}}}};
}

class SalesforceConnectorTest : public policy::gate_testing::GateTest {
 protected:
  // The body runs once the members below are built, so the fake already has its server. The
  // certificate must be in ca.pem before a request is made, because the client is told to trust
  // that file for the fake's TLS identity.
  SalesforceConnectorTest() {
    fakes::write_certificate_pem(identity_, ca_dir_ / "ca.pem");
    HttpClientOptions http;
    http.extra_ca_file = ca_dir_ / "ca.pem";
    // The first account has an empty "Name" beside a filled "name", plus null and empty fields, to
    // test what counts as populated. The second has nothing but nulls besides its attributes. The
    // Lead among the search records has no Name at all.
    fake_.load_fixture(
        {{"records",
          {{"Account/" + ACCOUNT,
            {{"attributes", {{"type", "Account"}}}, {"Id", ACCOUNT}, {"Name", ""}, {"name", "acme lower"},
             {"Phone", nullptr}, {"Website", ""}, {"Industry", "Energy"}}},
           {"Account/" + EMPTY_ACCOUNT, {{"attributes", {{"type", "Account"}}}, {"Id", nullptr}, {"Name", nullptr}}}}},
         {"reports", json::array({{{"Id", REPORT}, {"Name", "Pipeline"}, {"DeveloperName", "Pipeline"}}})},
         {"report_runs",
          {{REPORT,
            {{"reportMetadata", {{"name", "Pipeline"}, {"detailColumns", {"ACCOUNT_NAME", "AMOUNT"}}}},
             {"factMap",
              {{"T!T",
                {{"rows", {data_row("Acme", "10"), data_row("Globex", "20")}},
                 {"aggregates", {{{"label", "USD 30"}}}}}}}}}}}},
         {"search_records",
          json::array({{{"attributes", {{"type", "Contact"}}}, {"Id", "003A0000012AbCd"}, {"Name", "Ada"}},
                       {{"attributes", {{"type", "Lead"}}}, {"Id", "00QA0000012AbCd"}}})}});
    // The tokens come from the fake itself, and update() overwrites the same keys in its config
    // section, so the client logs in with tokens the fake issued and sends its requests to the
    // fake's base URL.
    const auto [access, refresh_token] = fake_.issue_tokens();
    json config = fake_.salesforce_section();
    config.update({{"access_token", access}, {"refresh_token", refresh_token}, {"instance_url", rest_.base_url()}});
    connector_ = std::make_shared<SalesforceConnector>(
        std::make_shared<salesforce::SalesforceClient>(config, std::filesystem::path(), http));
    // The clock and the gate runtime are set before a test can call a tool, so that audit entries
    // and cards go to the fixture's own objects.
    connector_->set_clock(clock_);
    connector_->set_gate_runtime(runtime());
  }

  // Turns a failed call into its message, and a call that succeeds into "(no error)", so that one
  // EXPECT_EQ covers both outcomes and prints the text on a mismatch.
  std::string error_of(const std::string& tool, const json& args) {
    try {
      connector_->call(tool, args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  // The declaration order matters: members are built from top to bottom, rest_ takes identity_,
  // and fake_ takes rest_. They are destroyed in reverse, so the connector's pointer goes first.
  TempDir ca_dir_;
  fakes::RestFakeTls identity_ = fakes::make_test_tls_identity();
  fakes::RestFake rest_{identity_};
  fakes::SalesforceFake fake_{rest_};
  std::shared_ptr<SalesforceConnector> connector_;
};

TEST_F(SalesforceConnectorTest, DeclaresFourReadOnlyTools) {
  const auto specs = connector_->tool_specs();
  const std::vector<std::pair<std::string, std::string>> table = {
      {"salesforce_list_reports", ""},
      {"salesforce_get_record", "object_type,record_id"},
      {"salesforce_run_report", "report_id"},
      {"salesforce_search", "search_term,object_types,account_id,max_results"},
  };
  // An assertion, not an expectation, because the loop indexes specs by the table's size.
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].first);
    EXPECT_EQ(specs[i].name, table[i].first);
    EXPECT_TRUE(specs[i].read_only);
    std::string names;
    // Joins every parameter name but the last, so a trailing parameter is left out of the
    // comparison. A tool with one parameter or none gives "", as the table has for the report
    // listing. Writing p + 1 < size() also avoids the unsigned wrap that size() - 1 would have on
    // an empty list.
    for (std::size_t p = 0; p + 1 < specs[i].params.size(); ++p) names += (p ? "," : "") + specs[i].params[p].name;
    EXPECT_EQ(names, table[i].second);
  }
  EXPECT_EQ(error_of("salesforce_delete", json::object()), "Unknown Salesforce tool: 'salesforce_delete'");
}

TEST_F(SalesforceConnectorTest, ReportListingIsAuditedAndIgnoresArguments) {
  // The unknown "folder" argument must change nothing: the one report still comes back. No card is
  // scripted for this call.
  const json reports = connector_->call("salesforce_list_reports", json{{"folder", "x"}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["name"], "Pipeline");
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  // The audit entry names the action in its summary and carries the result count in its sender
  // field.
  EXPECT_EQ(all[0].summary, "List all reports");
  EXPECT_EQ(all[0].sender, "1 report(s)");
}

TEST_F(SalesforceConnectorTest, RecordCardShowsOnlyPopulatedFields) {
  install(false);
  // The answer is scripted ahead of the call that shows the card.
  ui_->script_card({"accept", std::nullopt});
  const json record = connector_->call("salesforce_get_record", json{{"object_type", "Account"}, {"record_id", ACCOUNT}});
  // The released record keeps every field.
  EXPECT_TRUE(record["fields"].contains("Phone"));
  EXPECT_TRUE(record["fields"].contains("Website"));
  const auto& card = ui_->read_cards.at(0);
  // Name, Phone and Website are empty or null and attributes is left out. Industry precedes name,
  // although the fixture lists them the other way round, because nlohmann::json sorts object keys
  // and uppercase letters sort before lowercase.
  EXPECT_EQ(card.details_text, "Fields:\nId: " + ACCOUNT + "\nIndustry: Energy\nname: acme lower");
  // The explicit json::array keeps the rows as name and value pairs; plain braces around such
  // pairs would build an object.
  EXPECT_EQ((*card.preview_tables)[0]["rows"],
            json::array({{"Id", ACCOUNT}, {"Industry", "Energy"}, {"name", "acme lower"}}));
  // With "Name" empty, the title falls back to the lowercase "name"; the audit summary below uses
  // the same title.
  EXPECT_EQ(card.new_info, (PreviewFields{{"Name", "acme lower"}, {"Field values", "Id, Industry, name"}}));
  EXPECT_EQ(entries().back().summary, "Read Account: acme lower");

  ui_->script_card({"accept", std::nullopt});
  connector_->call("salesforce_get_record", json{{"object_type", "Account"}, {"record_id", EMPTY_ACCOUNT}});
  const auto& empty = ui_->read_cards.at(1);
  EXPECT_EQ(empty.details_text, "Fields:\n(no populated fields)");
  EXPECT_EQ((*empty.preview_tables)[0]["rows"], json::array());
  // Neither an Id nor a Name is populated here, so the summary falls back to the id that was asked
  // for.
  EXPECT_EQ(entries().back().summary, "Read Account: " + EMPTY_ACCOUNT);
}

TEST_F(SalesforceConnectorTest, ResultsKeepTheirRecordsFieldOrder) {
  // The paths are JSON pointers: "/0" is the first element of a list and "" is the whole result.
  // The report's fixture has just Id, Name and DeveloperName, yet all five listing fields are
  // expected.
  const std::vector<OrderCase> cases = {
      {"salesforce_list_reports", json::object(), false,
       {{"/0", {"id", "name", "report_type", "folder_name", "description"}}}},
      {"salesforce_get_record", {{"object_type", "Account"}, {"record_id", ACCOUNT}}, true,
       {{"", {"object_type", "id", "fields"}}}},
      {"salesforce_search", {{"search_term", "Ada"}}, true, {{"/0", {"object_type", "id", "fields"}}}},
  };
  install(false);
  connector_testing::expect_results_in_order(*connector_, *ui_, cases);
}

TEST_F(SalesforceConnectorTest, ReportCardCarriesTheTables) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // The amounts read as personal data to the detector; confirm past it.
  ui_->script_pii(true);
  const json answer = connector_->call("salesforce_run_report", json{{"report_id", REPORT}});
  EXPECT_EQ(answer["reportMetadata"]["name"], "Pipeline");
  const auto& card = ui_->read_cards.at(0);
  EXPECT_EQ(card.preview, (PreviewFields{{"Report", "Pipeline"}, {"Report ID", REPORT}}));
  // The headers are the raw column names because this fixture has no extended metadata to give
  // them labels.
  EXPECT_EQ(card.details_text, "ACCOUNT_NAME | AMOUNT\nAcme | 10\nGlobex | 20\nTotal: USD 30");
  ASSERT_EQ(card.preview_tables->size(), 1u);
  EXPECT_EQ((*card.preview_tables)[0]["footer"], "Total: USD 30");
  EXPECT_TRUE(card.table_only);
}

TEST_F(SalesforceConnectorTest, SearchCardAndRefusals) {
  install(false);
  // A blank object_types counts as not given, and an account scope needs a type to apply to.
  EXPECT_EQ(error_of("salesforce_search", json{{"search_term", "Ada"}, {"account_id", ACCOUNT}, {"object_types", " "}}),
            "salesforce_search: account_id requires object_types to be specified");
  // The refusal comes before a request is sent or a card is shown.
  EXPECT_TRUE(rest_.requests_to("GET", "/services/data/").empty());
  EXPECT_EQ(ui_->cards_shown(), 0u);

  ui_->script_card({"accept", std::nullopt});
  // 200 characters is longer than the audit summary keeps: the card shows the whole term, while
  // the summary stops after 80.
  const std::string term(200, 'a');
  const json hits = connector_->call("salesforce_search", json{{"search_term", term}});
  ASSERT_EQ(hits.size(), 2u);
  const auto& card = ui_->read_cards.at(0);
  // The Lead has no Name in the fixture, so the line says "(no name)" but still carries its id.
  EXPECT_EQ(card.details_text,
            "Contact \u2014 Ada (id=003A0000012AbCd)\nLead \u2014 (no name) (id=00QA0000012AbCd)");
  EXPECT_EQ(card.preview, (PreviewFields{{"Search term", term}, {"Object types", "(default)"}}));
  EXPECT_EQ(entries().back().summary, "Search: " + std::string(80, 'a'));
}

// A failed client call reaches the assistant as the generic text; the
// connector itself writes no log line for it (the endpoint logs it once).
TEST_F(SalesforceConnectorTest, AClientFailureIsNotLoggedByTheConnector) {
  install(false);
  // The capture has to exist before the failing call. The id is well formed but absent from the
  // fixture, so the failure comes from the fetch and no card follows.
  corvane::testing::LogCapture logs;
  EXPECT_THROW(connector_->call("salesforce_get_record", json{{"object_type", "Account"}, {"record_id", "001A0000099ZzZz"}}),
               RuntimeError);
  EXPECT_FALSE(logs.contains("Salesforce fetch failed"));
  EXPECT_EQ(ui_->cards_shown(), 0u);
}

}  // namespace
}  // namespace corvane::connectors
