// Throughput of the personal-data detector on one core over four generated
// 1 MB texts: prose with no personal data (but dates, times and counts), a
// mail-like text with a few hits, a dense table with hits on every line,
// and mail whose numbers hide behind invisible characters, fullwidth
// digits and direction overrides (read as a reader shows them).
// Goals: above 100 MB/s on the clean text, above 20 MB/s on the dense and
// the hidden ones.
// ScanText reports every match (what the card highlights); DetectCategories
// is the gate's entry point, which needs one match per category.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "corvane/privacy/pii_detector.hpp"

namespace {

constexpr std::size_t TEXT_SIZE = 1 << 20;

// Deterministic word choice, so every run scans the same bytes.
class Lcg {
 public:
  std::size_t next(std::size_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state_ >> 33) % bound;
  }

 private:
  unsigned long long state_ = 42;
};

const std::vector<std::string> WORDS = {
    "the",     "meeting", "project", "review",  "schedule", "team",     "update",   "please",   "thanks",
    "draft",   "budget",  "quarter", "client",  "report",   "agenda",   "notes",    "tomorrow", "morning",
    "office",  "travel",  "design",  "release", "feedback", "question", "attached", "document", "summary",
    "planung", "besprechung", "termin", "bericht", "k\u00f6sz\u00f6n\u00f6m", "megbesz\u00e9l\u00e9s",
    "holnap",  "hat\u00e1rid\u0151", "with",  "and",  "for",  "about",  "our",  "next",  "week",
};

// Harmless numbers that prose carries: times, dates, counts, versions.
const std::vector<std::string> NUMBERS = {"at 10:30", "on 2024-03-15", "room 12", "3 items", "version 2.4.1",
                                          "page 17", "until 31.05.", "in Q3"};

std::string prose_line(Lcg& random) {
  std::string line;
  const std::size_t words = 8 + random.next(10);
  for (std::size_t i = 0; i < words; ++i) {
    if (i) line += ' ';
    line += random.next(6) == 0 ? NUMBERS[random.next(NUMBERS.size())] : WORDS[random.next(WORDS.size())];
  }
  line += random.next(4) == 0 ? ",\n" : ".\n";
  return line;
}

std::string clean_text() {
  Lcg random;
  std::string text;
  while (text.size() < TEXT_SIZE) text += prose_line(random);
  text.resize(TEXT_SIZE);
  return text;
}

// Prose with headers, dates, times and small numbers, and one line with
// personal data roughly every 2 KB.
std::string mail_text() {
  Lcg random;
  const std::vector<std::string> hits = {
      "Please transfer it to DE89370400440532013000 by Friday.\n",
      "The invoice total is $1,250.00 including tax.\n",
      "His date of birth is on the form.\n",
      "The server at 10.0.0.1 was restarted.\n",
      "Die Gehaltserh\u00f6hung gilt ab Mai.\n",
  };
  std::string text;
  std::size_t line = 0;
  while (text.size() < TEXT_SIZE) {
    if (line % 40 == 0) text += "From: Team Lead\nDate: 2024-03-1" + std::to_string(line % 10) + " 09:30\n\n";
    if (line % 25 == 24) {
      text += hits[random.next(hits.size())];
    } else {
      text += prose_line(random);
    }
    ++line;
  }
  text.resize(TEXT_SIZE);
  return text;
}

// A table whose every row holds a value the detector flags.
std::string dense_text() {
  std::string text;
  std::size_t row = 0;
  while (text.size() < TEXT_SIZE) {
    const std::string n = std::to_string(1000 + row % 9000);
    text += "| " + std::to_string(row) + " | 10.0." + std::to_string(row % 250) + "." +
            std::to_string(row % 200) + " | " + n + " EUR | 123-45-" + n + " | Bruttolohn |\n";
    ++row;
  }
  text.resize(TEXT_SIZE);
  return text;
}

// Mail-like prose where every tenth line hides a number: a zero-width space
// inside it, fullwidth digits, or a right-to-left override around it
// reversed.
std::string hidden_text() {
  Lcg random;
  const std::vector<std::string> hidden = {
      "Her number is 123-45\u200B-6789, please check.\n",
      "Card \uff14\uff11\uff11\uff11 1111 1111 1111 on file.\n",
      "See \u202E9876-54-321\u202C for the record.\n",
  };
  std::string text;
  std::size_t line = 0;
  while (text.size() < TEXT_SIZE) {
    text += line % 10 == 9 ? hidden[random.next(hidden.size())] : prose_line(random);
    ++line;
  }
  text.resize(TEXT_SIZE);
  return text;
}

const std::string& text_named(int which) {
  static const std::string clean = clean_text();
  static const std::string mail = mail_text();
  static const std::string dense = dense_text();
  static const std::string hidden = hidden_text();
  return which == 0 ? clean : which == 1 ? mail : which == 2 ? dense : hidden;
}

void set_label(benchmark::State& state) {
  static const char* const NAMES[] = {"clean", "mail", "dense", "hidden"};
  state.SetLabel(NAMES[state.range(0)]);
}

void BM_ScanText(benchmark::State& state) {
  const std::string& text = text_named(static_cast<int>(state.range(0)));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto matches = corvane::scan_text(text);
    hits = matches.size();
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["matches"] = static_cast<double>(hits);
  set_label(state);
}

void BM_DetectCategories(benchmark::State& state) {
  const std::string& text = text_named(static_cast<int>(state.range(0)));
  std::size_t labels = 0;
  for (auto _ : state) {
    auto found = corvane::detect_pii_categories(text);
    labels = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["categories"] = static_cast<double>(labels);
  set_label(state);
}

BENCHMARK(BM_ScanText)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectCategories)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
