// Throughput of reading a Google Doc as Markdown: the rendering and the
// colour notes over generated documents.get answers of 1, 2 and 5 MB, with
// headings, styled and coloured runs, links, three-level lists and tables
// whose cells hold several paragraphs. Bytes processed are the answer's JSON
// size, so MB/s compares across sizes: the cost must grow linearly with the
// document, which shows as the same MB/s at every size.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "corvane/connectors/google/drive/docs_markdown.hpp"

namespace {

using nlohmann::json;

// Builds one textRun element. The indexes count from 1 for each run and measure bytes, so they are
// not positions in the whole document: "second line\n" is 12 bytes and gets 1 to 13, as it would
// anywhere else.
json run(const std::string& text, json style = json::object()) {
  return {{"startIndex", 1}, {"endIndex", 1 + text.size()}, {"textRun", {{"content", text}, {"textStyle", style}}}};
}

// Channels are fractions from 0 to 1, as in the Docs API. The result is the value of a colour
// field, so the same shape serves backgroundColor and foregroundColor.
json colour(double red, double green, double blue) {
  return {{"color", {{"rgbColor", {{"red", red}, {"green", green}, {"blue", blue}}}}}};
}

// The elements must be a JSON array of runs, and the last run should end in "\n", as a Docs
// paragraph does.
json paragraph(json elements, const std::string& named_style = "NORMAL_TEXT") {
  return {{"paragraph",
           {{"elements", std::move(elements)}, {"paragraphStyle", {{"namedStyleType", named_style}}}}}};
}

// A list item is an ordinary paragraph with a bullet added beside its elements. The listId must
// match the key under "lists" in document_of_size, and the level must index its three
// nestingLevels, so 0 to 2.
json list_item(const std::string& text, int level) {
  json item = paragraph(json::array({run(text + "\n")}));
  item["paragraph"]["bullet"] = {{"listId", "kix.bench"}, {"nestingLevel", level}};
  return item;
}

// One section of a plausible working document: about 6 KB of JSON.
json section(int n) {
  const std::string id = std::to_string(n);
  json content = json::array();
  content.push_back(paragraph(json::array({run("Section " + id + " overview\n")}), "HEADING_2"));
  // Eleven runs make one paragraph: the newline stands in the last run alone.
  content.push_back(paragraph(json::array({
      run("The team reviewed the plan for quarter " + id + " and agreed on "),
      run("three priorities", {{"bold", true}}),
      run(", one of them "),
      run("urgent", {{"bold", true}, {"italic", true}, {"backgroundColor", colour(1.0, 0.8, 0.0)}}),
      run(". See the "),
      run("tracker", {{"link", {{"url", "https://tracker.example/" + id}}}, {"underline", true}}),
      run(" and run "),
      run("make check", {{"weightedFontFamily", {{"fontFamily", "Courier New"}}}}),
      run(" before the review; "),
      run("old estimate", {{"strikethrough", true}, {"foregroundColor", colour(0.6, 0.6, 0.6)}}),
      run(" is replaced.\n"),
  })));
  // Level 0 is the DECIMAL level of the list, levels 1 and 2 are the ones with a glyph symbol, so
  // each section covers both kinds.
  for (int level = 0; level < 3; ++level) {
    content.push_back(list_item("Action item " + id + "." + std::to_string(level) + " with an owner and a date", level));
  }
  json rows = json::array();
  for (int r = 0; r < 4; ++r) {
    json cells = json::array();
    for (int c = 0; c < 3; ++c) {
      const std::string label = "r" + std::to_string(r) + "c" + std::to_string(c);
      // The "|" in the text is also Markdown's cell separator, and the second paragraph gives the
      // cell a line break, so a cell cannot simply be copied into a table row. Row 0 is bold.
      cells.push_back({{"content", json::array({paragraph(json::array({run(label + " value | split\n",
                                                                            {{"bold", r == 0}})})),
                                                paragraph(json::array({run("second line\n")}))})}});
    }
    rows.push_back({{"tableCells", cells}});
  }
  // The declared counts must agree with the loops above: 4 rows of 3 cells.
  content.push_back({{"table", {{"rows", 4}, {"columns", 3}, {"tableRows", rows}}}});
  return content;
}

json document_of_size(std::size_t bytes) {
  json doc = {{"documentId", "bench"},
              {"title", "Bench"},
              {"lists",
               {{"kix.bench",
                 {{"listProperties",
                   {{"nestingLevels",
                     json::array({{{"glyphType", "DECIMAL"}}, {{"glyphSymbol", "-"}}, {{"glyphSymbol", "o"}}})}}}}}}},
              {"body", {{"content", json::array()}}}};
  json& content = doc["body"]["content"];
  const json one = section(0);
  // One section is measured once and the count derived from it. Dumping the growing document on
  // each turn would make the set-up quadratic. The loop rounds up: with 6 KB sections, 1 MiB takes
  // 175 of them.
  const std::size_t section_bytes = one.dump().size();
  for (std::size_t n = 0; n * section_bytes < bytes; ++n) {
    for (const json& element : section(static_cast<int>(n))) content.push_back(element);
  }
  return doc;
}

void BM_DocToMarkdown(benchmark::State& state) {
  // The argument counts MiB, while json_MB divides by 1e6, so Arg(1) reports about 1.05. Building
  // and dumping stay outside the timed loop.
  const json doc = document_of_size(static_cast<std::size_t>(state.range(0)) << 20);
  const std::size_t json_bytes = doc.dump().size();
  for (auto _ : state) {
    std::string markdown = corvane::connectors::docs_structure_to_markdown(doc);
    corvane::connectors::ColorSidecar notes = corvane::connectors::docs_structure_color_sidecar(doc);
    benchmark::DoNotOptimize(markdown);
    benchmark::DoNotOptimize(notes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_bytes));
  state.counters["json_MB"] = static_cast<double>(json_bytes) / 1e6;
}
BENCHMARK(BM_DocToMarkdown)->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
