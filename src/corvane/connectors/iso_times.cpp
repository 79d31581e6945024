// Writing and reading the connectors' ISO 8601 times.
#include "corvane/connectors/iso_times.hpp"

#include <fmt/format.h>

#include <ctime>

#include "corvane/policy/addresses.hpp"

namespace corvane::connectors {

std::string iso_with_offset(std::chrono::system_clock::time_point time) {
  // Floor rounds towards the past, so the fraction is never negative: a quarter second before the
  // epoch becomes second -1 plus 750000 microseconds, written "1969-12-31T23:59:59.750000+00:00".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out = text;
  if (micros != 0) out += fmt::format(".{:06d}", micros);
  return out + "+00:00";
}

std::optional<std::chrono::system_clock::time_point> parse_time_with_offset(const std::string& text) {
  // The offset is looked for only from the separator on, because the hyphens of the date would
  // otherwise pass for a sign: "2024-05-01T10:00:00" leaves "T10:00:00", which has no zone and is
  // rejected.
  const auto t = text.find_first_of("Tt ");
  if (t == std::string::npos) return std::nullopt;
  const std::string zone_part = text.substr(t);
  const bool has_zone = zone_part.back() == 'Z' || zone_part.back() == 'z' ||
                        zone_part.find_first_of("+-") != std::string::npos;
  if (!has_zone) return std::nullopt;
  return policy::parse_iso8601(text);
}

}  // namespace corvane::connectors
