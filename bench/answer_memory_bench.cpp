// Memory per answer: a 60 MB answer read through the answer reader as a
// transfer hands it on (16 KB pieces, curl's largest), once as a list of
// some 300,000 records of which the call asked for 50, once as one record
// whose text fills the answer. Counters, from this program's own operator
// new (tests/unit/corvane/connectors/live_heap.cpp):
// - peak_above_start: the most the heap held beyond its start while one
//   answer was read, value included;
// - kept: what the read value holds once the reading ended;
// - handed_out_per_byte: every byte the heap handed out while reading, per
//   answer byte: how often the answer's bytes were copied;
// - left_after: what the heap still held once the value was dropped.
#include <benchmark/benchmark.h>

#include <memory>

#include "corvane/call/answer_notes.hpp"
#include "corvane/call/answer_reader.hpp"
#include "corvane/connectors/large_answer.hpp"
#include "corvane/connectors/live_heap.hpp"

namespace corvane {
namespace {

constexpr std::size_t ANSWER_BYTES = 60u << 20;
constexpr std::size_t PIECE_BYTES = 16 * 1024;
constexpr std::size_t ASKED = 50;

void BM_ReadLargeAnswer(benchmark::State& state) {
  const auto shape = static_cast<testing::LargeAnswer::Shape>(state.range(0));
  AnswerBounds bounds;
  bounds.records_asked = ASKED;
  std::int64_t peak = 0;
  std::int64_t kept = 0;
  std::int64_t handed_out = 0;
  std::int64_t left = 0;
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    const std::int64_t start = testing::live_heap_bytes();
    const std::int64_t handed_before = testing::heap_handed_out_bytes();
    testing::reset_heap_peak();
    {
      const answer_notes_scope notes(std::make_shared<AnswerNotes>());
      nlohmann::json value;
      {
        AnswerStream stream("Gmail", bounds);
        testing::LargeAnswer answer(shape, ANSWER_BYTES);
        answer_bytes = answer.stream(PIECE_BYTES, [&stream](std::string_view piece) { return stream.feed(piece); });
        value = stream.finish();
      }
      kept = testing::live_heap_bytes() - start;
      benchmark::DoNotOptimize(value);
    }
    peak = testing::heap_peak_bytes() - start;
    handed_out = testing::heap_handed_out_bytes() - handed_before;
    left = testing::live_heap_bytes() - start;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_bytes));
  state.counters["peak_above_start"] = benchmark::Counter(static_cast<double>(peak), benchmark::Counter::kDefaults,
                                                          benchmark::Counter::OneK::kIs1024);
  state.counters["kept"] =
      benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
  state.counters["handed_out_per_byte"] = static_cast<double>(handed_out) / static_cast<double>(answer_bytes);
  state.counters["left_after"] = static_cast<double>(left);
}

BENCHMARK(BM_ReadLargeAnswer)
    ->Arg(static_cast<int>(testing::LargeAnswer::Shape::many_records))
    ->Arg(static_cast<int>(testing::LargeAnswer::Shape::padded_record))
    ->ArgName("shape(0:records,1:padded)")
    // The reading runs on the reader's thread: the time that counts is the wall clock's.
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
