// Reading the end of an audit week file; see audit_week_end.hpp.
#include "corvane/audit/audit_week_end.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t BLOCK = 64 * 1024;

[[noreturn]] void throw_unreadable(const fs::path& file) {
  throw RuntimeError(fmt::format("Could not read the audit log {}.", file.string()));
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Walks a file's lines from the last to the first, reading blocks from the end.
class BackwardLines {
 public:
  explicit BackwardLines(const fs::path& file) : file_(file), in_(file, std::ios::binary) {
    if (!in_) throw_unreadable(file);
    in_.seekg(0, std::ios::end);
    const auto size = in_.tellg();
    if (size < 0) throw_unreadable(file);
    size_ = static_cast<std::uint64_t>(size);
    ends_with_line_feed_ = size_ > 0 && read(size_ - 1, 1) == "\n";
    end_ = ends_with_line_feed_ ? size_ - 1 : size_;
    done_ = size_ == 0;
  }

  bool ends_with_line_feed() const { return ends_with_line_feed_; }

  // The previous line (the last one first): its start offset and text
  // without the line feed; false once the first line was returned.
  bool previous(std::uint64_t& start, std::string& text) {
    if (done_) return false;
    std::vector<std::string> blocks;  // last block first
    std::uint64_t cursor = end_;
    start = 0;
    while (cursor > 0) {
      const std::uint64_t length = std::min(cursor, BLOCK);
      std::string block = read(cursor - length, length);
      const auto feed = block.rfind('\n');
      if (feed != std::string::npos) {
        start = cursor - length + feed + 1;
        blocks.push_back(block.substr(feed + 1));
        break;
      }
      blocks.push_back(std::move(block));
      cursor -= length;
    }
    text.clear();
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) text += *block;
    if (start == 0) done_ = true;
    else end_ = start - 1;
    return true;
  }

 private:
  std::string read(std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out.data(), static_cast<std::streamsize>(length));
    if (static_cast<std::uint64_t>(in_.gcount()) != length) throw_unreadable(file_);
    return out;
  }

  const fs::path& file_;
  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t end_ = 0;  // one past the current line's last byte (its line feed excluded)
  bool ends_with_line_feed_ = false;
  bool done_ = false;
};

// The line's entry_hash when it is a JSON object; "" when it is one without
// a chain hash; nullopt when it is not readable.
std::optional<std::string> chain_hash_of(std::string_view line) {
  const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto it = value.find("entry_hash");
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

WeekFileEnd read_week_file_end(const fs::path& file) {
  WeekFileEnd end;
  BackwardLines lines(file);
  bool last = true;
  std::uint64_t start = 0;
  std::string text;
  while (lines.previous(start, text)) {
    if (is_blank(text)) {
      last = false;
      continue;
    }
    const auto hash = chain_hash_of(text);
    if (last) {
      last = false;
      if (!hash) {
        end.damaged_offset = start;
        end.damaged_cut_short = !lines.ends_with_line_feed();
        continue;
      }
      // Only the very last line can lack its line feed. One that still reads
      // is whole: JSON cut anywhere before its end does not parse.
      end.missing_line_feed = !lines.ends_with_line_feed();
    }
    // An unreadable line further up is older damage, which verification
    // reports; the chain goes on from the last entry that can be read.
    if (!hash) continue;
    end.has_entries = true;
    if (!hash->empty()) {
      end.last_entry_hash = *hash;
      end.last_entry_offset = start;
    }
    break;
  }
  return end;
}

std::int64_t line_number_at(const fs::path& file, std::uint64_t offset) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw_unreadable(file);
  std::int64_t feeds = 0;
  std::string block(BLOCK, '\0');
  while (offset > 0) {
    const auto length = std::min(offset, BLOCK);
    in.read(block.data(), static_cast<std::streamsize>(length));
    if (static_cast<std::uint64_t>(in.gcount()) != length) throw_unreadable(file);
    feeds += std::count(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length), '\n');
    offset -= length;
  }
  return feeds + 1;
}

}  // namespace corvane
