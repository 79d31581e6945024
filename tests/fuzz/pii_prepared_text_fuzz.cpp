// Fuzzes the text the personal-data patterns read: any bytes give valid
// UTF-8, and every span of it maps back inside the input, in order, so a
// card's marks never reach past the text they mark.
#include "corvane/privacy/pii_prepared_text.hpp"
#include "corvane/privacy/pii_prefilter.hpp"
#include "fuzz_checks.hpp"

#include <cstddef>
#include <cstdint>

using corvane::fuzz::check;

namespace {

// Code points as the detector counts them: each byte that starts no valid
// sequence is one.
std::size_t code_points(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t length = corvane::utf8_sequence_length(data + i, text.size() - i);
    i += length == 0 ? 1 : length;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::PreparedText prepared;
  corvane::prepare_pii_text(text, prepared);
  check(corvane::fuzz::is_valid_utf8(prepared.view));
  const std::size_t in_text = code_points(text);
  const std::size_t in_view = code_points(prepared.view);
  if (prepared.display_order_from != std::string_view::npos) check(prepared.display_order_from <= in_view);
  // Every span of up to eight characters, and the whole view.
  for (std::size_t start = 0; start < in_view; ++start) {
    for (std::size_t end = start + 1; end <= in_view && end <= start + 8; ++end) {
      const auto [from, to] = prepared.text_span(start, end);
      check(from < to && to <= in_text);
    }
  }
  if (in_view > 0) {
    const auto [from, to] = prepared.text_span(0, in_view);
    check(from <= to && to <= in_text);
  }
  return 0;
}
