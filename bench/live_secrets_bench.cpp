// Throughput of the live-secret scan, the check every file that leaves
// goes through, on one core: 5 MB of mail-like text and of random bytes
// (a compressed or binary file) against a daemon's usual secrets (token
// records, the MCP token, sessions, the audit key, a recovery code), each
// looked for in every encoded form. Goal: above 100 MB/s on both, so the
// largest scanned file costs well under a tenth of a second; the scan is
// linear, so larger content costs in proportion.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "corvane/crypto_util.hpp"
#include "corvane/live_secrets.hpp"

namespace {

constexpr std::size_t CONTENT_BYTES = 5'000'000;

std::string text_content() {
  std::string text;
  std::mt19937 random(3);
  const char* words[] = {"meeting", "budget", "2024-03-15", "A1B2", "deadbeef", "https://example.com/a?b=c%20d",
                         "notes", "quarter", "\u00e9t\u00e9", "report"};
  while (text.size() < CONTENT_BYTES) {
    text += words[random() % 10];
    text += random() % 12 == 0 ? "\n" : " ";
  }
  return text;
}

std::string binary_content() {
  std::mt19937 random(5);
  std::string bytes(CONTENT_BYTES, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void BM_SecretScan(benchmark::State& state) {
  const corvane::SecretSourceHandle secrets = corvane::register_secret_source([](corvane::SecretList& list) {
    for (int i = 0; i < 4; ++i) {
      list.add("a service sign-in token", "1//0g" + corvane::random_hex(48));
      list.add("a service sign-in token", "ya29." + corvane::random_hex(80));
    }
    list.add("the MCP token", corvane::random_hex(32));
    for (int i = 0; i < 8; ++i) list.add("a browser session", corvane::base64url_encode(corvane::random_bytes(32)));
    list.add("the audit log's key", corvane::random_bytes(32));
    list.add_salted_code("a recovery code", "salt", corvane::sha256_hex("salt" + std::string("0000-0000-0000-0000")));
  });
  static const std::string text = text_content();
  static const std::string binary = binary_content();
  const std::string& content = state.range(0) == 0 ? text : binary;
  state.SetLabel(state.range(0) == 0 ? "text" : "binary");
  for (auto _ : state) {
    corvane::SecretScan scan;
    for (std::size_t at = 0; at < content.size(); at += 1 << 20) scan.feed(std::string_view(content).substr(at, 1 << 20));
    benchmark::DoNotOptimize(scan.found());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

BENCHMARK(BM_SecretScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
