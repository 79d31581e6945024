// Reading TDLib's answers through the bounded reader: an answer nesting
// deeper than the bound fails the request it answers instead of reaching a
// walk that recurses once per level.
#include "corvane/connectors/telegram/td_library.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvane::connectors::telegram {
namespace {

using nlohmann::json;

TEST(TdAnswers, DeepAnswersBecomeErrorsOfTheirRequest) {
  const std::string deep = testing::nested_json_text(40'000);
  struct Case {
    std::string name;
    std::string raw;
    json expected;
  };
  const std::string refused = "Telegram's answer nests more than 128 levels deep, so Corvane did not read it.";
  const std::vector<Case> cases = {
      {"answer within the bound", R"({"@type": "message", "content": {"entities": [[[1]]]}, "@extra": "r1"})",
       json::parse(R"({"@type": "message", "content": {"entities": [[[1]]]}, "@extra": "r1"})")},
      {"deep answer to a request",
       R"({"@type": "message", "content": )" + deep + R"(, "@extra": "r2", "@client_id": 3})",
       json{{"@type", "error"}, {"code", 400}, {"message", refused}, {"@extra", "r2"}, {"@client_id", 3}}},
      {"deep answer whose @extra comes first",
       R"({"@extra": "r3", "@type": "webPageInstantView", "page_blocks": )" + deep + "}",
       json{{"@type", "error"}, {"code", 400}, {"message", refused}, {"@extra", "r3"}}},
      {"deep update", R"({"@type": "updateNewMessage", "message": )" + deep + R"(, "@client_id": 3})",
       json(json::value_t::discarded)},
      {"not JSON", "{\"@type\": ", json(json::value_t::discarded)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = read_td_answer(c.raw.c_str());
    if (c.expected.is_discarded()) {
      EXPECT_TRUE(answer.is_discarded()) << answer.dump();
    } else {
      EXPECT_EQ(answer, c.expected);
    }
  }
}

}  // namespace
}  // namespace corvane::connectors::telegram
