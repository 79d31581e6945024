// Throughput of turning Markdown into Google Docs requests, the local work
// of writing a Doc: the Markdown read into its tree, then walked into
// paragraphs, styled runs and tables at placeholder lines. The input is generated
// Markdown of 256 KB, 512 KB and 1 MB with 20 pipe tables whatever the size,
// headings, styled and nested runs, links, emoji (two UTF-16 units each) and
// lists nested eight deep. Bytes processed are the Markdown's, and the
// "requests" counter is requests made per second: the cost must grow
// linearly, which shows as the same MB/s at every size and as the O(N) fit.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "corvane/connectors/google/drive/docs_requests.hpp"

namespace {

using corvane::connectors::markdown_to_docs_content;

constexpr int TABLES = 20;

std::string section(int n) {
  const std::string id = std::to_string(n);
  std::string text = "## Section " + id + " overview\n";
  text += "The team reviewed **the plan** for quarter " + id + " and agreed on ***three priorities***, one of them "
          "==**urgent**==. See the [tracker \\[" + id + "\\]](https://tracker.example/" + id + ") and run `make check` "
          "before the review \xF0\x9F\x9A\x80; ~~old estimate~~ is __replaced__ by *the new one*.\n";
  for (int level = 0; level < 9; ++level) {
    text += std::string(static_cast<std::size_t>(level) * 2, ' ') + (level % 2 == 0 ? "- " : "1. ") +
            "Action item " + id + "." + std::to_string(level) + " with **an owner** and a date\n";
  }
  text += "---\n";
  return text;
}

std::string table(int n) {
  std::string text = "| Name | Owner | Due |\n| :--- | :---: | ---: |\n";
  for (int row = 0; row < 8; ++row) {
    text += "| Task " + std::to_string(n) + "." + std::to_string(row) + " | **ann** | 2026-0" + std::to_string(row + 1) +
            "-01 |\n";
  }
  return text + "\n";
}

std::string markdown_of(std::size_t bytes) {
  std::string text;
  const std::size_t table_every = bytes / TABLES;
  int sections = 0;
  int tables = 0;
  while (text.size() < bytes) {
    text += section(sections++);
    if (tables < TABLES && text.size() >= static_cast<std::size_t>(tables + 1) * table_every - table_every / 2) {
      text += table(tables++);
    }
  }
  while (tables < TABLES) text += table(tables++);
  return text;
}

void BM_MarkdownToDocsRequests(benchmark::State& state) {
  const std::string markdown = markdown_of(static_cast<std::size_t>(state.range(0)));
  std::size_t requests = 0;
  for (auto _ : state) {
    const auto converted = markdown_to_docs_content(markdown, 1);
    requests += converted.requests.size();
    benchmark::DoNotOptimize(converted.tables.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.SetComplexityN(static_cast<std::int64_t>(markdown.size()));
}

BENCHMARK(BM_MarkdownToDocsRequests)
    ->Arg(256 * 1024)
    ->Arg(512 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
