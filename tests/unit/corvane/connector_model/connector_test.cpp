/*
 * Checks how connectors are described, held and cached: the mapping form of a tool's spec, the
 * swap of a host's whole connector map while others read it, and the registry that builds one host
 * per principal. FakeConnector returns its serial from call(), which tells a test which instance
 * it reached. In the registry tests the factory numbers its builds and notes the principal in
 * force, so a test can tell a cached host from a new one. Idle time passes only when a test
 * advances the ManualClock, which the registry shares.
 */
#include "corvane/connector_model/connector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvane/clock.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/connector_model/connector_registry.hpp"
#include "corvane/errors.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

class FakeConnector final : public Connector {
 public:
  FakeConnector(std::string name, int serial) : name_(std::move(name)), serial_(serial) {}
  std::string name() const override { return name_; }
  std::vector<ToolSpec> tool_specs() const override { return {}; }
  // Gives the serial through the public interface, so a test can identify an instance from the map
  // without casting it.
  nlohmann::ordered_json call(const std::string&, const nlohmann::json&) override { return serial_; }
  int serial() const { return serial_; }

 private:
  std::string name_;
  int serial_;
};

// Mixes a required parameter without a default, an optional one with a default of 4000, and the
// shared reason parameter, so the mapping test covers both forms.
ToolSpec sample_spec() {
  return ToolSpec{"gmail_get_message",
                  "Read one message.",
                  {ToolParam{"message_id", "str", true, nullptr, "The message id."},
                   ToolParam{"max_chars", "int", false, 4000, ""},
                   reason_param()},
                  true};
}

TEST(ToolSpec, MappingFormKeepsKeyOrderAndRoundTrips) {
  const auto spec = sample_spec();
  const auto mapping = spec.to_dict();
  // Compared as text, because equality of parsed values would not pin the order in which the keys
  // are written.
  EXPECT_EQ(mapping.dump(),
            R"({"name":"gmail_get_message","description":"Read one message.","params":[)"
            R"({"name":"message_id","annotation":"str","required":true,"default":null,"description":"The message id."},)"
            R"({"name":"max_chars","annotation":"int","required":false,"default":4000,"description":""},)"
            R"({"name":"reason","annotation":"str","required":true,"default":null,)"
            R"("description":"One sentence: why are you calling this tool right now?"}],"read_only":true})");
  EXPECT_EQ(ToolSpec::from_dict(mapping), spec);
}

TEST(ToolSpec, FromDictFillsOptionalKeys) {
  auto spec = ToolSpec::from_dict(nlohmann::ordered_json::parse(
      R"({"name":"t","description":"d","params":[{"name":"p","annotation":"str","required":false}]})"));
  EXPECT_FALSE(spec.read_only);
  ASSERT_EQ(spec.params.size(), 1u);
  EXPECT_TRUE(spec.params[0].default_value.is_null());
  EXPECT_EQ(spec.params[0].description, "");
  // A spec without "params" is valid and has none, unlike one without "name" or "description".
  EXPECT_TRUE(ToolSpec::from_dict(nlohmann::ordered_json::parse(R"({"name":"t","description":"d"})"))
                  .params.empty());
}

TEST(ToolSpec, FromDictRejectsMissingRequiredKeys) {
  // Five inputs lack one required key each; the last two have a name of the wrong type and a list
  // in place of the object. All must surface as InvalidValueError, not as an exception of the JSON
  // library.
  const char* cases[] = {
      R"({"description":"d"})",
      R"({"name":"t"})",
      R"({"name":"t","description":"d","params":[{"annotation":"str","required":true}]})",
      R"({"name":"t","description":"d","params":[{"name":"p","required":true}]})",
      R"({"name":"t","description":"d","params":[{"name":"p","annotation":"str"}]})",
      R"({"name":7,"description":"d"})",
      R"([1,2])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ToolSpec::from_dict(nlohmann::ordered_json::parse(text)), InvalidValueError);
  }
}

TEST(ConnectorHost, LaterConnectorWithTheSameNameWins) {
  ConnectorHost host({std::make_shared<FakeConnector>("gmail", 1), std::make_shared<FakeConnector>("drive", 2),
                      std::make_shared<FakeConnector>("gmail", 3)});
  auto map = host.connectors();
  // Three connectors under two names leave two entries, and "gmail" is the one with serial 3, not
  // 1.
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("gmail")->call("x", {}), 3);
}

TEST(ConnectorHost, ReadersSeeWholeMapsWhileTheyAreSwapped) {
  // Each generation holds two connectors with the same serial; a reader that
  // ever saw a mixed map would find two serials.
  ConnectorHost host({std::make_shared<FakeConnector>("a", 0), std::make_shared<FakeConnector>("b", 0)});
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop) {
      // Fetched once per pass, and both lookups use that one map. Two calls to connectors() could
      // straddle a swap and report different serials although no map was mixed.
      auto map = host.connectors();
      if (map->at("a")->call("", {}) != map->at("b")->call("", {})) ++mixed;
    }
  });
  for (int generation = 1; generation <= 2000; ++generation) {
    host.set_connectors({std::make_shared<FakeConnector>("a", generation),
                         std::make_shared<FakeConnector>("b", generation)});
  }
  // Must precede the join, as the reader loops until it sees the flag. `mixed` is read after the
  // join, when no further pass can raise it.
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(host.connectors()->at("a")->call("", {}), 2000);
}

class ConnectorRegistryTest : public ::testing::Test {
 protected:
  // The factory captures the fixture, so the registry must not outlive the test.
  ConnectorRegistry make(std::size_t max_principals = DEFAULT_MAX_PRINCIPALS) {
    return ConnectorRegistry(
        [this](const Principal& principal) {
          // Counted before the throw below, so failed builds are included in builds_.
          ++builds_;
          built_under_.push_back(current_principal().id);
          if (principal.id == "broken") throw RuntimeError("service unreachable");
          return ConnectorList{std::make_shared<FakeConnector>("gmail", builds_)};
        },
        ConnectorRegistry::Options{max_principals, DEFAULT_IDLE_EVICT_SECONDS, clock_});
  }
  static Principal who(const std::string& id) { return Principal{id, "", "", false}; }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  int builds_ = 0;
  std::vector<std::string> built_under_;
};

TEST_F(ConnectorRegistryTest, HitReturnsTheSameHostWithoutRebuilding) {
  auto registry = make();
  auto first = registry.get(who("alice"));
  clock_->advance(1000);
  EXPECT_EQ(registry.get(who("alice")), first);
  EXPECT_EQ(builds_, 1);
  // The factory ran inside the principal's scope.
  EXPECT_EQ(built_under_, std::vector<std::string>{"alice"});
  // The hit refreshed alice's last use: 1000 s later she is not idle yet.
  clock_->advance(1000);
  // A miss is what triggers the sweep for idle principals. Without the refresh alice would count
  // as 2000 s idle here, not 1000.
  registry.get(who("bob"));
  EXPECT_EQ(registry.get(who("alice")), first);
}

TEST_F(ConnectorRegistryTest, IdlePrincipalIsEvictedOnAnotherMissAndRebuilt) {
  auto registry = make();
  auto first = registry.get(who("alice"));
  // Exactly the limit: a principal idle for that long already counts as idle.
  clock_->advance(DEFAULT_IDLE_EVICT_SECONDS);
  testing::LogCapture log;
  registry.get(who("bob"));
  // Only bob is left, as alice was dropped during his miss.
  EXPECT_EQ(registry.principal_count(), 1u);
  EXPECT_TRUE(log.contains("Evicted 1 idle principal(s) from the connector registry"));
  // `first` still owns the old host, so the new one cannot share its address and the comparison is
  // meaningful. The builds are alice, bob and alice again, three in all.
  EXPECT_NE(registry.get(who("alice")), first);
  EXPECT_EQ(builds_, 3);
}

TEST_F(ConnectorRegistryTest, FullCacheRefusesNewPrincipalsButServesCachedOnes) {
  // The clock stands still in this test, so none of the three is idle and no place can be freed
  // for "d".
  auto registry = make(3);
  for (const char* id : {"a", "b", "c"}) registry.get(who(id));
  try {
    registry.get(who("d"));
    FAIL() << "expected a refusal";
  } catch (const TooManyPrincipalsError& error) {
    EXPECT_STREQ(error.what(),
                 "Connector registry is at capacity (3 principals); cannot build connectors for 'd' right now.");
  }
  // Still three: the refusal comes before the factory is called.
  EXPECT_EQ(builds_, 3);
  EXPECT_EQ(registry.principal_count(), 3u);
  EXPECT_NO_THROW(registry.get(who("b")));
}

TEST_F(ConnectorRegistryTest, DefaultCapacityIsTwoHundred) {
  auto registry = make();
  // p0 to p199 fill the 200 places, so the next new principal is refused.
  for (int i = 0; i < 200; ++i) registry.get(who("p" + std::to_string(i)));
  EXPECT_THROW(registry.get(who("one-more")), TooManyPrincipalsError);
}

TEST_F(ConnectorRegistryTest, EvictForcesARebuildAndUnknownIdsAreIgnored) {
  auto registry = make();
  auto first = registry.get(who("alice"));
  // An id that is not cached is no error and leaves alice's entry alone.
  registry.evict("nobody");
  registry.evict("alice");
  EXPECT_EQ(registry.principal_count(), 0u);
  EXPECT_NE(registry.get(who("alice")), first);
}

TEST_F(ConnectorRegistryTest, FailingFactoryCachesNothing) {
  auto registry = make();
  registry.get(who("alice"));
  EXPECT_THROW(registry.get(who("broken")), RuntimeError);
  EXPECT_EQ(registry.principal_count(), 1u);
  // The failure is not remembered either: a second request runs the factory again, which makes
  // three builds with alice's, while only her host stays cached.
  EXPECT_THROW(registry.get(who("broken")), RuntimeError);
  EXPECT_EQ(builds_, 3);
}

}  // namespace
}  // namespace corvane
