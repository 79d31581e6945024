#include "corvane/call/answer_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvane/call/answer_notes.hpp"
#include "corvane/text/json_input.hpp"

namespace corvane {
namespace {

using nlohmann::json;

std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + "1" + std::string(static_cast<std::size_t>(levels), ']');
}

AnswerBounds asked(std::size_t records) {
  AnswerBounds bounds;
  bounds.records_asked = records;
  return bounds;
}

// The record lists of an answer keep what the request asked for; every
// other list, at any depth, its own bound.
TEST(ReadAnswer, KeepsWhatWasAskedInRecordListsAndABoundInEveryOtherList) {
  AnswerBounds two_per_list;
  two_per_list.list_limit = 2;
  AnswerBounds asked_one_bound_two = asked(1);
  asked_one_bound_two.list_limit = 2;
  const struct {
    const char* name;
    std::string text;
    AnswerBounds bounds;
    std::string kept;
  } cases[] = {
      {"a list answer", R"([{"id": 1}, {"id": 2}, {"id": 3}])", asked(2), R"([{"id":1},{"id":2}])"},
      {"a list member", R"({"files": [{"id": 1, "tags": [1, 2, 3]}, {"id": 2}, {"id": 3}], "next": "n"})", asked(1),
       R"({"files":[{"id":1,"tags":[1,2,3]}],"next":"n"})"},
      {"two list members", R"({"items": [1, 2, 3], "reminders": ["a", "b", "c"]})", asked(2),
       R"({"items":[1,2],"reminders":["a","b"]})"},
      {"lists of lists", R"({"values": [[1, 2], [3, 4], [5, 6]]})", asked(2), R"({"values":[[1,2],[3,4]]})"},
      {"a list in a member object", R"({"messages": {"matches": [1, 2, 3], "total": 3}})", asked(1),
       R"({"messages":{"matches":[1],"total":3}})"},
      {"a list deeper down keeps its own bound", R"({"a": {"b": {"c": [1, 2, 3]}}})", asked(1),
       R"({"a":{"b":{"c":[1,2,3]}}})"},
      {"fewer than asked", R"({"files": [{"id": 1}]})", asked(5), R"({"files":[{"id":1}]})"},
      {"records past the ones kept, deeply nested", R"({"files": [{"a": [[1]]}, {"b": {"c": [2, {"d": 3}]}}]})",
       asked(1), R"({"files":[{"a":[[1]]}]})"},
      {"no list", R"({"id": "x"})", asked(1), R"({"id":"x"})"},
      {"the bound at every depth", R"({"a": {"b": {"c": [1, 2, 3]}}, "d": [[1, 2, 3], [4], [5]]})", two_per_list,
       R"({"a":{"b":{"c":[1,2]}},"d":[[1,2],[4]]})"},
      {"a record's own lists under the bound, its records as asked",
       R"({"messages": [{"parts": [1, 2, 3]}, {"parts": []}], "labels": [1, 2, 3]})", asked_one_bound_two,
       R"({"labels":[1],"messages":[{"parts":[1,2]}]})"},
      {"a scalar answer", R"("just text")", AnswerBounds{}, R"("just text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_answer(c.text, c.bounds, "Gmail").dump(), c.kept);
  }
}

TEST(ReadAnswer, CountsWhatItLeftOutAndSaysItOncePerCall) {
  AnswerBounds bounds = asked(2);
  bounds.list_limit = 3;
  std::string members = "{";
  for (int i = 0; i < 1005; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  members += "}";
  const std::string text = R"({"messages": [{"parts": [1, 2, 3, 4, 5]}, 2, 3, 4], "wide": )" + members + "}";
  auto notes = std::make_shared<AnswerNotes>();
  AnswerCuts cuts;
  {
    answer_notes_scope scope(notes);
    const json kept = read_answer(text, bounds, "Gmail", cuts);
    EXPECT_EQ(kept["messages"].size(), 2u);
    EXPECT_EQ(kept["messages"][0]["parts"].size(), 3u);
    EXPECT_EQ(kept["wide"].size(), ANSWER_MEMBER_LIMIT);
    // A second answer of the same call adds to the same line.
    read_answer(R"({"messages": [1, 2, 3]})", bounds, "Gmail");
  }
  ASSERT_EQ(cuts.lists.size(), 2u);
  EXPECT_EQ(cuts.lists[0], std::make_pair(std::string("parts"), std::size_t{2}));
  EXPECT_EQ(cuts.lists[1], std::make_pair(std::string("messages"), std::size_t{2}));
  EXPECT_EQ(cuts.members, 5u);
  EXPECT_EQ(notes->lines(), std::vector<std::string>{
                                "Gmail answered more than Corvane keeps for one call, so part of it is not shown: 2 "
                                "more items of 'parts', 3 more items of 'messages', and 5 more fields."});
  // Outside a scope nothing is noted, and an answer kept whole says nothing.
  read_answer(text, bounds, "Gmail");
  AnswerNotes quiet;
  EXPECT_TRUE(quiet.lines().empty());
}

// Past the budget a list keeps no more items, while the record open at
// that point keeps its plain fields (its ids) but no further lists; a text
// is cut to what is left, never below a short text.
TEST(ReadAnswer, StaysWithinItsBudgetAndKeepsTheOpenRecordsFields) {
  AnswerBounds bounds;
  bounds.keep_bytes = 4096;
  std::string items;
  for (int i = 0; i < 200; ++i) {
    items += std::string(i ? "," : "") + R"({"id": "m)" + std::to_string(i) + R"(", "body": ")" +
             std::string(100, 'x') + R"(", "tags": [1]})";
  }
  AnswerCuts cuts;
  const json kept = read_answer(R"({"messages": [)" + items + "]}", bounds, "Gmail", cuts);
  const std::size_t count = kept["messages"].size();
  EXPECT_GT(count, 5u);
  EXPECT_LT(count, 40u);
  EXPECT_EQ(kept["messages"].back()["id"], "m" + std::to_string(count - 1));
  ASSERT_FALSE(cuts.lists.empty());
  EXPECT_EQ(cuts.lists.back(), std::make_pair(std::string("messages"), 200 - count));

  const json text = read_answer(R"({"id": "a1", "body": ")" + std::string(10000, 'y') + R"(", "next": "n"})", bounds,
                                "Gmail", cuts);
  EXPECT_EQ(text["id"], "a1");
  EXPECT_EQ(text["next"], "n");
  EXPECT_LT(text["body"].get<std::string>().size(), 4096u);
  EXPECT_EQ(text["body"].get<std::string>().size() % 4, 0u);
  EXPECT_EQ(cuts.texts, 1u);
  EXPECT_EQ(cuts.text_bytes, 10000 - text["body"].get<std::string>().size());
}

// A long text reaches the JSON reader only in part and the rest is read
// beside it, wherever the switch falls (never inside an escape, between
// the halves of a surrogate pair or inside a UTF-8 sequence): the value is
// the text whole, or its start when it passes the budget.
TEST(ReadAnswer, ReadsALongTextBesideTheReaderWhereverItFalls) {
  const std::string pieces[] = {"\\n", "\\u00e9", "\\ud83d\\ude00", "\xc3\xa9", "\xf0\x9f\x98\x80", "\\\"",
                                "\\\\", "\\/"};
  for (const auto& piece : pieces) {
    for (std::size_t lead = 0; lead < 12; ++lead) {
      SCOPED_TRACE(piece + " after " + std::to_string(lead));
      std::string body(64 * 1024 - 6 + lead, 'a');
      while (body.size() < 70 * 1024) body += piece;
      const std::string text = R"({"body": ")" + body + R"(", "id": "x"})";
      AnswerCuts cuts;
      json kept;
      ASSERT_NO_THROW(kept = read_answer(text, AnswerBounds{}, "Drive", cuts));
      EXPECT_EQ(kept, json::parse(text));
      EXPECT_EQ(cuts.texts, 0u);

      AnswerBounds small;
      small.keep_bytes = 66 * 1024;
      ASSERT_NO_THROW(kept = read_answer(text, small, "Drive", cuts));
      EXPECT_EQ(kept["id"], "x");
      EXPECT_EQ(cuts.texts, 1u);
      const std::string whole = json::parse(text)["body"];
      const std::string start = kept["body"];
      EXPECT_LT(start.size(), whole.size());
      EXPECT_EQ(whole.substr(0, start.size()), start);
      EXPECT_NO_THROW((void)kept.dump());
    }
  }
  // Bytes that are no UTF-8 in the part read aside read as U+FFFD, as the
  // reader would refuse them in its own part.
  const std::string broken = R"({"t": ")" + std::string(64 * 1024 + 10, 'a') + "\xff\xfe" + R"(b"})";
  EXPECT_EQ(read_answer(broken, AnswerBounds{}, "Drive")["t"],
            std::string(64 * 1024 + 10, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD" + "b");
}

TEST(ReadAnswer, RefusesWhatIsNotJsonTooDeepOrTooLarge) {
  EXPECT_THROW(read_answer("[1,", AnswerBounds{}, "Gmail"), InvalidValueError);
  EXPECT_THROW(read_answer("", AnswerBounds{}, "Gmail"), InvalidValueError);
  EXPECT_THROW(read_answer(nested(MAX_INPUT_JSON_DEPTH + 1), AnswerBounds{}, "Gmail"), JsonTooDeepError);
  EXPECT_NO_THROW(read_answer(nested(MAX_INPUT_JSON_DEPTH), AnswerBounds{}, "Gmail"));
  AnswerBounds small;
  small.size_cap = 8u << 20;
  try {
    read_answer(std::string((8u << 20) + 1, ' '), small, "Jira");
    ADD_FAILURE() << "read";
  } catch (const AnswerTooLargeError& e) {
    EXPECT_STREQ(e.what(),
                 "Jira answered with more than 8 MB, which is more than Corvane reads for one call, so its answer "
                 "was not read. Ask for fewer or smaller items.");
  }
}

// A streamed answer reads as the same answer in hand, in pieces of any
// size; past its cap, or once it is no JSON, it asks the transfer to end.
TEST(AnswerStream, ReadsAnAnswerAsItArrives) {
  const std::string text = R"({"files": [{"id": "f1", "name": "caf\u00e9 \ud83d\ude00"}, {"id": "f2"}], "n": 2})";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, text.size()}) {
    SCOPED_TRACE(piece);
    AnswerStream stream("Drive", asked(1));
    for (std::size_t at = 0; at < text.size(); at += piece) ASSERT_TRUE(stream.feed(text.substr(at, piece)));
    EXPECT_EQ(stream.finish(), read_answer(text, asked(1), "Drive"));
  }
  EXPECT_TRUE(AnswerStream("Drive", AnswerBounds{}).finish().is_null());

  AnswerBounds capped;
  capped.size_cap = 10;
  AnswerStream large("Drive", capped);
  EXPECT_TRUE(large.feed("[1,2,3,"));
  EXPECT_FALSE(large.feed("4,5,6]"));
  EXPECT_THROW(large.finish(), AnswerTooLargeError);

  AnswerStream broken("Drive", AnswerBounds{});
  bool fed = true;
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 100 && fed; ++i) fed = broken.feed("<html>" + chunk);
  EXPECT_FALSE(fed);
  try {
    broken.finish();
    ADD_FAILURE() << "read";
  } catch (const AnswerNotJsonError& e) {
    EXPECT_TRUE(e.head().starts_with("<html>xxx"));
  }
}

}  // namespace
}  // namespace corvane
