/*
 * Checks that read_yaml_stream passes every document of a stream to a yaml-cpp event handler and
 * ends with a ParserException on bad input. The Events handler turns the calls into one line of
 * words, so a test can compare the order of events, and a failed test can print what was read
 * before the error was due.
 */
#include "corvane/text/yaml_stream.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// Writes each event as a short word, so a test compares what was read.
class Events final : public YAML::EventHandler {
 public:
  std::string seen;

  void OnDocumentStart(const YAML::Mark&) override { seen += "doc "; }
  void OnDocumentEnd() override { seen += "end "; }
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { seen += "null "; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { seen += "alias "; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string& value) override {
    // Only the value is kept; the tag and the anchor are dropped, so rows cannot tell them apart.
    seen += value + " ";
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    seen += "[ ";
  }
  void OnSequenceEnd() override { seen += "] "; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    seen += "{ ";
  }
  void OnMapEnd() override { seen += "} "; }
};

// yaml-cpp hands out the same empty document for ever when a "," stands at
// the top of one; each of these used to hold its thread for good.
TEST(YamlStream, ACommaAtTheTopOfADocumentIsASyntaxError) {
  struct Case {
    std::string text;
    int line;
    int column;
  };
  // Lines and columns count from 0 and point at the comma itself: in "&x ," it is at column 3,
  // after the anchor and a space.
  const std::vector<Case> cases = {
      {",", 0, 0},    {" ,\\", 0, 1},     {"- a\n,", 1, 0},    {"&x ,", 0, 3},
      {"!t ,", 0, 3}, {"\"a\"\n,", 1, 0}, {"a\n---\n,", 2, 0}, {",{\\rtf1 x}", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Events events;
    try {
      read_yaml_stream(c.text, events);
      FAIL() << "read as YAML: " << events.seen;
    } catch (const YAML::ParserException& e) {
      EXPECT_EQ(e.mark.line, c.line);
      EXPECT_EQ(e.mark.column, c.column);
      EXPECT_EQ(e.msg, "unexpected \",\"");
    }
  }
}

TEST(YamlStream, ReadsEveryDocumentOfAStream) {
  struct Case {
    std::string text;
    std::string seen;
  };
  // An empty text holds no document, but each bare "---" starts one that reads as null. A second
  // "..." adds no document, and a trailing comma in a flow sequence adds no item.
  const std::vector<Case> cases = {
      {"", ""},
      {"a: [b, c]\n", "doc { a [ b c ] } end "},
      {"---\n---\n---", "doc null end doc null end doc null end "},
      {"a\n...\n...\nb\n", "doc a end doc b end "},
      {"- a\n---\n- b\n", "doc [ a ] end doc [ b ] end "},
      {"[a, b,]\n", "doc [ a b ] end "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Events events;
    read_yaml_stream(c.text, events);
    EXPECT_EQ(events.seen, c.seen);
  }
}

TEST(YamlStream, OtherMistakesKeepTheParsersOwnWords) {
  Events events;
  try {
    read_yaml_stream("a: [b\n", events);
    FAIL() << "read as YAML: " << events.seen;
  } catch (const YAML::ParserException& e) {
    // Only a fragment is compared, because the wording is yaml-cpp's own.
    EXPECT_NE(e.msg.find("flow"), std::string::npos) << e.msg;
  }
}

}  // namespace
}  // namespace corvane
