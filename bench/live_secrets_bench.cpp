// Throughput of the live-secret scan, the check every file that leaves
// goes through, on one core: 5 MB of mail-like text (with links, dates and
// the odd identifier), of random bytes (a compressed or binary file), and
// of a hex dump (every group of digits a candidate recovery code, the worst
// case), against a daemon's usual secrets (token records, the MCP token,
// sessions, the audit key, a recovery code), each looked for in every
// encoded form. Goals: above 80 MB/s on the text and the binary file, above
// 20 MB/s on the hex dump; the scan is linear, so larger content costs in
// proportion.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>

#include "corvane/crypto_util.hpp"
#include "corvane/secrets/live_secrets.hpp"

namespace {

constexpr std::size_t CONTENT_BYTES = 5'000'000;

std::string text_content() {
  std::string text;
  std::mt19937 random(3);
  const char* words[] = {"meeting", "budget",  "2024-03-15",  "the",     "team",   "https://example.com/a?b=c%20d",
                         "notes",   "quarter", "\u00e9t\u00e9", "report", "please", "deadline",
                         "feedback", "we",     "agreed",      "on",      "Friday", "thanks"};
  while (text.size() < CONTENT_BYTES) {
    // An identifier now and then: an order number, a commit hash.
    text += random() % 40 == 0 ? corvane::random_hex(random() % 2 == 0 ? 4 : 20) : words[random() % 18];
    text += random() % 12 == 0 ? "\n" : " ";
  }
  return text;
}

std::string hex_dump() {
  std::mt19937 random(7);
  std::string dump;
  while (dump.size() < CONTENT_BYTES) {
    for (int i = 0; i < 16; ++i) dump += fmt::format("{:02x} ", random() % 256);
    dump += '\n';
  }
  return dump;
}

std::string binary_content() {
  std::mt19937 random(5);
  std::string bytes(CONTENT_BYTES, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void BM_SecretScan(benchmark::State& state) {
  // Fixed values: the scan builds its forms once and reuses them while the
  // secrets stay as they are, as between a daemon's refreshes.
  static const corvane::SecretList held = [] {
    corvane::SecretList list;
    for (int i = 0; i < 4; ++i) {
      list.add("a service sign-in token", "1//0g" + corvane::random_hex(48));
      list.add("a service sign-in token", "ya29." + corvane::random_hex(80));
    }
    list.add("the MCP token", corvane::random_hex(32));
    for (int i = 0; i < 8; ++i) list.add("a browser session", corvane::base64url_encode(corvane::random_bytes(32)));
    list.add("the audit log's key", corvane::random_bytes(32));
    list.add_salted_code("a recovery code", "salt", corvane::sha256_hex("salt" + std::string("0000-0000-0000-0000")));
    return list;
  }();
  const corvane::SecretSourceHandle secrets =
      corvane::register_secret_source([](corvane::SecretList& list) { list = held; });
  static const std::string text = text_content();
  static const std::string binary = binary_content();
  static const std::string dump = hex_dump();
  const std::string& content = state.range(0) == 0 ? text : state.range(0) == 1 ? binary : dump;
  state.SetLabel(state.range(0) == 0 ? "text" : state.range(0) == 1 ? "binary" : "hex dump");
  for (auto _ : state) {
    corvane::SecretScan scan;
    for (std::size_t at = 0; at < content.size(); at += 1 << 20) scan.feed(std::string_view(content).substr(at, 1 << 20));
    benchmark::DoNotOptimize(scan.found());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

BENCHMARK(BM_SecretScan)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
