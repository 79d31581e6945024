// What reading one large answer costs the heap, counted by this program's
// own operator new (live_heap.cpp): the answer streams through the reader
// in the pieces a transfer hands on, as a list of far more records than
// asked or as one record whose text fills it. Its bytes are copied onto the
// heap a small constant number of times, it is never held whole, and once
// the value is dropped the heap is back where it started.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane/call/answer_notes.hpp"
#include "corvane/call/answer_reader.hpp"
#include "corvane/connectors/large_answer.hpp"
#include "corvane/connectors/live_heap.hpp"

// A namespace of its own: the unity build may group this file with others.
namespace corvane::answer_reading_cost {
namespace {

using testing::LargeAnswer;

constexpr std::size_t ANSWER_BYTES = 24u << 20;
// curl's largest piece.
constexpr std::size_t PIECE_BYTES = 16 * 1024;
// Each answer byte lands on the heap at most this often: in the hand-over
// from the transfer, and once more in some buffer on the way.
constexpr double COPIES_AT_MOST = 2.0;
// What reading may hold beyond the value at its peak.
constexpr std::int64_t PEAK_AT_MOST = 4 << 20;
// What may stay behind once the value is dropped (a thread's first use of
// the reader's statics).
constexpr std::int64_t LEFT_AT_MOST = 16 << 10;

TEST(AnswerReadingCost, ALargeAnswerIsCopiedAFewTimesNeverHeldWholeAndItsMemoryComesBack) {
  AnswerBounds bounds;
  bounds.records_asked = 5;
  // Once, so what a first reading sets up for good is not counted.
  for (const auto shape : {LargeAnswer::Shape::many_records, LargeAnswer::Shape::padded_record}) {
    AnswerStream stream("Gmail", bounds);
    LargeAnswer(shape, 1 << 20).stream(PIECE_BYTES, [&stream](std::string_view piece) { return stream.feed(piece); });
    stream.finish();
  }
  const struct {
    const char* name;
    LargeAnswer::Shape shape;
  } cases[] = {{"records", LargeAnswer::Shape::many_records}, {"padded record", LargeAnswer::Shape::padded_record}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = testing::live_heap_bytes();
    const std::int64_t handed_before = testing::heap_handed_out_bytes();
    testing::reset_heap_peak();
    std::size_t answer_bytes = 0;
    std::int64_t kept = 0;
    {
      const answer_notes_scope notes(std::make_shared<AnswerNotes>());
      nlohmann::json value;
      {
        AnswerStream stream("Gmail", bounds);
        answer_bytes = LargeAnswer(c.shape, ANSWER_BYTES).stream(PIECE_BYTES, [&stream](std::string_view piece) {
          return stream.feed(piece);
        });
        value = stream.finish();
      }
      kept = testing::live_heap_bytes() - start;
      ASSERT_TRUE(value.contains("messages")) << value.dump().substr(0, 200);
      EXPECT_LE(value["messages"].size(), 5u);
      EXPECT_EQ(value["nextPageToken"], "page-2");
    }
    const double copies =
        static_cast<double>(testing::heap_handed_out_bytes() - handed_before) / static_cast<double>(answer_bytes);
    EXPECT_GE(answer_bytes, ANSWER_BYTES - 1024);
    EXPECT_LE(copies, COPIES_AT_MOST);
    EXPECT_LE(testing::heap_peak_bytes() - start, kept + PEAK_AT_MOST) << "kept " << kept;
    EXPECT_LE(testing::live_heap_bytes() - start, LEFT_AT_MOST);
  }
}

}  // namespace
}  // namespace corvane::answer_reading_cost
