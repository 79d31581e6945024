// Damaged kept files: the copy under a telling name, the notice, and the
// salvage of a JSON file cut short.
#include "corvane/files/kept_files.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "corvane/logging/logging.hpp"
#include "corvane/logging/standing_notices.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> kept_log() { return get_logger("corvane.kept_files"); }

std::mutex& kept_notices_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& kept_notices() {
  static std::vector<std::string> list;
  return list;
}

constexpr std::string_view ASIDE_MARK = ".unreadable-";

std::optional<std::string> read_kept_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A copy of `path` kept earlier, when one holds the same bytes: a daemon
// restarted before the store wrote the file again finds the same damage.
std::optional<fs::path> earlier_kept_copy(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(ASIDE_MARK);
  std::error_code ec;
  std::optional<std::string> bytes;
  for (const auto& item : fs::directory_iterator(path.parent_path(), ec)) {
    if (item.path().filename().string().rfind(prefix, 0) != 0) continue;
    if (!bytes) bytes = read_kept_bytes(path);
    if (bytes && read_kept_bytes(item.path()) == bytes) return item.path();
  }
  return std::nullopt;
}

std::string aside_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Builds the value as it is read, and keeps what was complete when the
// parser stops at damage.
class SalvagingSax {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& value) { return put(ordered_json::binary(std::move(value))); }
  bool start_object(std::size_t) {
    open_.push_back({ordered_json::object(), {}});
    return true;
  }
  bool key(string_t& key) {
    open_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open_.push_back({ordered_json::array(), {}});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    damage_ = error.what();
    return false;
  }

  // The value read; after damage, the outer `keep_depth` open containers
  // with their complete members.
  ordered_json finish(int keep_depth) {
    while (!open_.empty()) {
      const bool keep = static_cast<int>(open_.size()) - 1 < keep_depth;
      ordered_json partial = std::move(open_.back().value);
      open_.pop_back();
      if (keep) put(std::move(partial));
    }
    return std::move(root_);
  }
  const std::string& damage() const { return damage_; }

 private:
  struct Open {
    ordered_json value;
    std::string key;
  };

  bool put(ordered_json value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().value.is_object()) {
      open_.back().value[open_.back().key] = std::move(value);
    } else {
      open_.back().value.push_back(std::move(value));
    }
    return true;
  }
  bool close() {
    ordered_json done = std::move(open_.back().value);
    open_.pop_back();
    return put(std::move(done));
  }

  std::vector<Open> open_;
  ordered_json root_;
  std::string damage_;
};

}  // namespace

fs::path set_aside_unreadable(const fs::path& path, const KeptFile& kind, std::string_view reason,
                              std::string_view consequence) {
  fs::path kept;
  if (auto earlier = earlier_kept_copy(path)) {
    kept = std::move(*earlier);
  } else {
    const std::string base = path.string() + std::string(ASIDE_MARK) + aside_stamp();
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
      if (fs::exists(candidate, ec)) continue;
      // A copy, never a link: some kept files are appended in place.
      fs::copy_file(path, candidate, fs::copy_options::none, ec);
      if (!ec) {
        kept = std::move(candidate);
      } else if (ec != std::errc::file_exists) {
        // A copy cut short (a full disk) is no copy: left there, it would
        // read as the file kept unchanged.
        std::error_code ignored;
        fs::remove(candidate, ignored);
      }
      break;
    }
    if (kept.empty()) {
      const std::string text = "Could not read " + path.string() + " (" + std::string(kind.holds) + "): " +
                               std::string(reason) + "; nor keep a copy of it aside" +
                               (ec ? " (" + ec.message() + ")" : std::string()) +
                               ". Move the file away to start without what it held, or mend it.";
      throw UnreadableKeptFileError(text);
    }
  }
  std::string notice = "Could not read all of " + path.string() + " (" + std::string(kind.holds) +
                       "): " + std::string(reason) + ". It is kept unchanged as " + kept.string() + "; " +
                       std::string(consequence) + ".";
  kept_log()->warn("{}", notice);
  // The local person sees it on the settings page and corvane_status too.
  raise_notice("kept-file:" + path.string(), notice);
  std::lock_guard lock(kept_notices_mutex());
  auto& list = kept_notices();
  if (std::find(list.begin(), list.end(), notice) == list.end()) list.push_back(std::move(notice));
  return kept;
}

ordered_json salvage_json(std::string_view text, int keep_depth, std::string& damage) {
  SalvagingSax sax;
  const bool whole = ordered_json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
  damage = whole ? std::string() : sax.damage().empty() ? std::string("the file is not valid JSON") : sax.damage();
  return sax.finish(whole ? 0 : keep_depth);
}

KeptJson read_kept_json(const fs::path& path, const KeptFile& kind, int keep_depth, std::string_view consequence) {
  KeptJson read;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return read;
  read.exists = true;
  if (status.type() != fs::file_type::regular) {
    // A write renames a new file over the name and never reaches what is
    // there (a directory refuses it, a link's target stays): no copy needed.
    read.whole = false;
    read.damage = "it is not a regular file";
    kept_log()->warn("Could not read {} ({}): {}", path.string(), kind.holds, read.damage);
    return read;
  }
  const auto bytes = read_kept_bytes(path);
  if (!bytes) {
    read.damage = "the file could not be opened";
    // Nothing of it is known: writing over it would lose it unseen.
    throw UnreadableKeptFileError("Could not read " + path.string() + " (" + std::string(kind.holds) +
                                  "): " + read.damage);
  }
  read.value = salvage_json(*bytes, keep_depth, read.damage);
  if (read.damage.empty()) return read;
  read.whole = false;
  if (!consequence.empty()) read.set_aside = set_aside_unreadable(path, kind, read.damage, consequence);
  return read;
}

void keep_aside_if_cut_short(const fs::path& path, const KeptFile& kind, std::string_view consequence) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
  const auto bytes = read_kept_bytes(path);
  if (!bytes || bytes->empty() || bytes->back() == '\n') return;
  set_aside_unreadable(path, kind, "its last line has no line feed, as a file cut short has", consequence);
}

std::vector<std::string> kept_file_notices() {
  std::lock_guard lock(kept_notices_mutex());
  return kept_notices();
}

}  // namespace corvane
