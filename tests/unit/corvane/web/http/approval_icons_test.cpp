/*
 * Checks the path from a connector name to an icon embedded in a page: a name gives an optional
 * resource path, the path finds embedded bytes, and the bytes become a base64 data URI. A missing
 * step yields no path or an empty URI, so the calls can be chained without checks between them.
 * The last test runs the same lookups from several threads.
 */
#include "corvane/web/http/approval_icons.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvane/crypto_util.hpp"
#include "corvane/embedded_resources.hpp"

namespace corvane::web {
namespace {

// The eight bytes that open every PNG file. None is zero, so a view built from the literal covers
// them all.
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
constexpr std::string_view DATA_URI_PREFIX = "data:image/png;base64,";

TEST(ApprovalIcons, ShieldIsTheSixtyFourPixelIcon) { EXPECT_EQ(shield_icon_path(), "icon_64.png"); }

TEST(ApprovalIcons, ConnectorIconsExistForEveryConnector) {
  for (const char* connector : {"gmail", "drive", "calendar", "contacts", "tasks", "apps_script", "slack", "jira",
                                "confluence", "salesforce", "telegram"}) {
    SCOPED_TRACE(connector);
    const auto path = connector_icon_path(connector);
    ASSERT_EQ(path, "connector_icons/" + std::string(connector) + ".png");
    const auto bytes = find_resource(*path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, PNG_SIGNATURE.size()), PNG_SIGNATURE);
    // Bounds what one icon adds to a page: 8191 bytes become 10924 base64 characters.
    EXPECT_LT(bytes->size(), 8192u);
  }
}

// Names must match exactly, case included. Pasted unchecked into the path, "../icon_64" would lead
// out of the connector folder to the shield icon.
TEST(ApprovalIcons, MissingOrOddConnectorNamesHaveNoIcon) {
  for (const char* connector : {"", "unknown", "../icon_64", "gmail.png", "GMAIL"}) {
    SCOPED_TRACE(connector);
    EXPECT_EQ(connector_icon_path(connector), std::nullopt);
  }
}

TEST(ApprovalIcons, DataUriCarriesTheFileBytes) {
  const auto path = shield_icon_path();
  const std::string uri = icon_data_uri(path);
  ASSERT_EQ(uri.substr(0, DATA_URI_PREFIX.size()), DATA_URI_PREFIX);
  EXPECT_EQ(base64_decode_strict(uri.substr(DATA_URI_PREFIX.size())), std::string(*find_resource(*path)));
}

TEST(ApprovalIcons, AbsentIconGivesEmptyUri) {
  EXPECT_EQ(icon_data_uri(std::nullopt), "");
  EXPECT_EQ(icon_data_uri(std::string("connector_icons/missing.png")), "");
  EXPECT_EQ(icon_data_uri(connector_icon_path("missing")), "");
}

TEST(ApprovalIcons, ConcurrentLookupsAgree) {
  const std::vector<std::optional<std::string>> paths = {shield_icon_path(), connector_icon_path("gmail"),
                                                          connector_icon_path("jira"), std::string("nope.png")};
  std::vector<std::string> expected;
  for (const auto& path : paths) {
    // Built straight from the resource bytes, without icon_data_uri, so the threads are compared
    // with an independent result.
    expected.push_back(path && find_resource(*path)
                           ? std::string(DATA_URI_PREFIX) + base64_encode(*find_resource(*path))
                           : std::string());
  }
  std::vector<std::vector<std::string>> results(8);
  std::vector<std::thread> threads;
  // Each thread appends only to its own vector, and the outer vector is not resized while they
  // run, so no lock is needed.
  for (auto& result : results) {
    threads.emplace_back([&paths, &result] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& path : paths) result.push_back(icon_data_uri(path));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), 50 * paths.size());
    // Results repeat in path order: with four paths, entry 6 belongs to path 2, the jira icon.
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i], expected[i % paths.size()]);
  }
}

}  // namespace
}  // namespace corvane::web
