/*
 * Checks how loosely typed setting values become integers, numbers, truth values and texts, and
 * which values are refused. The table tests send rows through check_table, which wraps each value
 * in a small section, calls the reader under test, and compares either its result or the start of
 * the ConfigurationError message. A null value gives the caller's default, so each reader lambda
 * passes a default that its table can recognise. Section lookup and the messages for NaN and
 * infinity are checked outside that table.
 */
#include "corvane/settings_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

using nlohmann::ordered_json;

// Each conversion over one value; none in `expected` means a refusal.
template <class T, class Read>
void check_table(const std::vector<std::pair<ordered_json, std::optional<T>>>& cases, Read read) {
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    // The value sits under a key that is present, so the null rows cover a key set to null, not a
    // missing one.
    const ordered_json section = {{"key", value}};
    if (expected) {
      EXPECT_EQ(read(section), *expected);
    } else {
      try {
        read(section);
        // A non-fatal failure, so the rows after a wrongly accepted value are still checked.
        ADD_FAILURE() << "accepted";
      } catch (const ConfigurationError& e) {
        // The message must name the full path "web.key", which the reader gets as its last
        // argument, and not the bare "key" it looks up.
        EXPECT_NE(std::string(e.what()).find("The setting web.key must be "), std::string::npos) << e.what();
      }
    }
  }
}

TEST(SettingsValues, Integers) {
  // A fraction is cut, not rounded: 8765.9 gives 8765. Spaces around a number in a text are
  // ignored, but trailing letters, an empty text and true are refused.
  check_table<std::int64_t>({{8765, 8765},
                             {" 9000 ", 9000},
                             {"-3", -3},
                             {8765.9, 8765},
                             {nullptr, 7},
                             {"87x", std::nullopt},
                             {"", std::nullopt},
                             {true, std::nullopt},
                             {ordered_json::array(), std::nullopt}},
                            [](const ordered_json& s) { return setting_integer(s, "key", 7, "web.key"); });
}

TEST(SettingsValues, Numbers) {
  check_table<double>({{30, 30.0}, {2.5, 2.5}, {"45", 45.0}, {nullptr, 1.0}, {"soon", std::nullopt},
                       {"inf", std::nullopt}, {false, std::nullopt}},
                      [](const ordered_json& s) { return setting_number(s, "key", 1.0, "web.key"); });
}

// The settings file is read by the YAML 1.2 core schema, where yes/no and
// on/off are texts: they must still switch as written.
TEST(SettingsValues, TruthValues) {
  // The default is true so that the null row differs from the empty text, which reads as false.
  // Case does not matter: "No" and "ON" both switch.
  check_table<bool>({{true, true},    {false, false},         {1, true},       {0, false},
                     {"yes", true},   {"No", false},          {"ON", true},    {"off", false},
                     {"", false},     {nullptr, true},        {"maybe", std::nullopt},
                     {ordered_json::object(), std::nullopt}},
                    [](const ordered_json& s) { return setting_truth(s, "key", true, "web.key"); });
}

TEST(SettingsValues, TextsAndSections) {
  check_table<std::string>({{"debug", "debug"}, {10, "10"}, {nullptr, "INFO"}, {ordered_json::array(), std::nullopt}},
                           [](const ordered_json& s) { return setting_text(s, "key", "INFO", "web.key"); });

  const ordered_json config = {{"web", {{"port", 1}}}, {"logging", nullptr}, {"bad", "text"}};
  EXPECT_EQ(settings_section(config, "web", "web"), ordered_json({{"port", 1}}));
  // A section set to null and one that is absent both read as an empty object; only a value of the
  // wrong kind, such as the text under "bad", throws.
  EXPECT_EQ(settings_section(config, "logging", "logging"), ordered_json::object());
  EXPECT_EQ(settings_section(config, "absent", "absent"), ordered_json::object());
  EXPECT_THROW(settings_section(config, "bad", "bad"), ConfigurationError);
}

// JSON, and so the general message, would show these as "null".
TEST(SettingsValues, NanAndInfinityGetTheirOwnMessage) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  struct Case {
    const char* name;
    double value;
    std::function<void(const ordered_json&)> read;
    std::string message;
  };
  // Both lambdas drop the result so that they fit the one void signature in Case; only the
  // exception counts.
  const auto integer = [](const ordered_json& s) { setting_integer(s, "port", 1, "web.port"); };
  const auto number = [](const ordered_json& s) { setting_number(s, "port", 1.0, "web.port"); };
  const std::vector<Case> cases = {
      {"a whole number, .nan", nan, integer,
       "The setting web.port must be a whole number, not .nan: YAML reads .nan as \"not a number\", which no "
       "setting takes."},
      {"a number, .nan", nan, number,
       "The setting web.port must be a number, not .nan: YAML reads .nan as \"not a number\", which no setting "
       "takes."},
      {"a whole number, .inf", inf, integer,
       "The setting web.port must be a whole number, not .inf: YAML reads it as an infinite value, which no setting "
       "takes."},
      {"a number, -.inf", -inf, number,
       "The setting web.port must be a number, not -.inf: YAML reads it as an infinite value, which no setting "
       "takes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read(ordered_json{{"port", c.value}});
      ADD_FAILURE() << "accepted";
    } catch (const ConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A text setting takes them as YAML wrote them.
  EXPECT_EQ(setting_text(ordered_json{{"file", inf}}, "file", "", "logging.file"), ".inf");
  EXPECT_EQ(setting_text(ordered_json{{"file", nan}}, "file", "", "logging.file"), ".nan");
}

}  // namespace
}  // namespace corvane
