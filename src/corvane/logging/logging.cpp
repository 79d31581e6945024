#include "corvane/logging/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "corvane/call/principal.hpp"
#include "corvane/call/safe_errors.hpp"

namespace corvane {
namespace {

// Level names as the log files have always shown them, padded to eight, for
// "%*" in a pattern; "%&" is the bare name, as the companion's standard
// error shows it ("WARNING:corvane.companion:…").
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelNameFlag(bool padded) : padded_(padded) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG   "; break;
      case spdlog::level::info: name = "INFO    "; break;
      case spdlog::level::warn: name = "WARNING "; break;
      case spdlog::level::err: name = "ERROR   "; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET  "; break;
    }
    if (!padded_) name = name.substr(0, name.find_last_not_of(' ') + 1);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>(padded_);
  }

 private:
  bool padded_;
};

// Appends the character starting at `text[i]` as written, or escaped when it
// is a control character (C0, DEL, C1) or a Unicode line or paragraph
// separator; returns how many bytes of `text` it took.
std::size_t append_escaped(std::string_view text, std::size_t i, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x20 || byte == 0x7f) {
    switch (byte) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0x0f];
    }
    return 1;
  }
  const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  // U+0080..U+009F, and U+2028 / U+2029, which some viewers break lines at.
  const bool c1 = byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f;
  const bool separator = byte == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9);
  if (c1 || separator) {
    const unsigned code = c1 ? next(1) : 0x2000u + (next(2) - 0x80u);
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(code >> shift) & 0x0f];
    return c1 ? 2 : 3;
  }
  out += text[i];
  return 1;
}

// One physical line: `line` without its line end escaped and cut, then the
// line end.
std::string loggable_line(std::string_view line) {
  std::string_view eol;
  if (line.ends_with("\r\n")) {
    eol = line.substr(line.size() - 2);
  } else if (line.ends_with('\n')) {
    eol = line.substr(line.size() - 1);
  }
  const std::string_view body = line.substr(0, line.size() - eol.size());
  std::string out;
  out.reserve(std::min(body.size(), MAX_LOG_LINE_BYTES) + eol.size() + 32);
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t mark = out.size();
    const std::size_t taken = append_escaped(body, i, out);
    if (out.size() > MAX_LOG_LINE_BYTES) {
      out.resize(mark);
      break;
    }
    i += taken;
  }
  if (i < body.size()) {
    // Never inside a multi-byte character: step back to its first byte.
    while (i > 0 && (static_cast<unsigned char>(body[i]) & 0xc0) == 0x80) {
      --i;
      out.pop_back();
    }
    out += fmt::format("\u2026 ({} more bytes)", body.size() - i);
  }
  out += eol;
  return out;
}

std::unique_ptr<spdlog::formatter> make_pattern_formatter(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*', true).add_flag<LevelNameFlag>('&', false).set_pattern(pattern);
  return formatter;
}

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string daemon_line_pattern() {
  return "%Y-%m-%d %H:%M:%S,%e v" + program_version() + " %* [%n] %v";
}

SecretRedactingFormatter::SecretRedactingFormatter()
    : SecretRedactingFormatter(daemon_line_pattern()) {}

SecretRedactingFormatter::SecretRedactingFormatter(std::string pattern)
    : pattern_(std::move(pattern)), inner_(make_pattern_formatter(pattern_)) {}

void SecretRedactingFormatter::format(const spdlog::details::log_msg& msg,
                                      spdlog::memory_buf_t& dest) {
  spdlog::memory_buf_t line;
  inner_->format(msg, line);
  // Redacted whole first: an escape or a cut could otherwise hide a secret's
  // shape from the scrub.
  const std::string redacted = redact_secrets(std::string_view(line.data(), line.size()));
  const std::string safe = loggable_line(redacted);
  dest.append(safe.data(), safe.data() + safe.size());
}

std::unique_ptr<spdlog::formatter> SecretRedactingFormatter::clone() const {
  return std::make_unique<SecretRedactingFormatter>(pattern_);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(r.level);
  // Every written line reaches the file at once: a daemon that is killed
  // must not lose the lines that explain why.
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void add_log_sink(const spdlog::sink_ptr& sink) {
  sink->set_formatter(std::make_unique<SecretRedactingFormatter>());
  registry().sinks->add_sink(sink);
}

void remove_log_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

bool set_log_level(std::string_view level_name) {
  std::string upper(level_name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  spdlog::level::level_enum level;
  if (upper == "DEBUG") level = spdlog::level::debug;
  else if (upper == "INFO") level = spdlog::level::info;
  else if (upper == "WARNING" || upper == "WARN") level = spdlog::level::warn;
  else if (upper == "ERROR") level = spdlog::level::err;
  else if (upper == "CRITICAL") level = spdlog::level::critical;
  else return false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
  return true;
}

}  // namespace corvane
