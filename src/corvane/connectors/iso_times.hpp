// The ISO 8601 times the connectors' directory files and records carry:
// written in UTC with the offset "+00:00", read back only when they state
// an offset, so a file never changes meaning with the machine's zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace corvane::connectors {

// "2024-05-01T10:00:00+00:00", with ".ffffff" when the time has a fraction.
std::string iso_with_offset(std::chrono::system_clock::time_point time);

// An ISO 8601 time that states its offset ("Z" or "+hh:mm"); none otherwise.
std::optional<std::chrono::system_clock::time_point> parse_time_with_offset(const std::string& text);

}  // namespace corvane::connectors
